/* Light reference-counted objects: buffers, events, queries, messages, caps, and the validation
 * library's own reports and actions. Not GObjects: a plain struct with an atomic refcount and
 * copy/dispose/free hooks, exposed to GValue as a boxed type per concrete kind. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct _NmbMiniObject NmbMiniObject;

typedef NmbMiniObject *(*NmbMiniObjectCopyFunction) (const NmbMiniObject *obj);
/* Returns FALSE to keep the object alive (it took a new reference on itself). */
typedef gboolean (*NmbMiniObjectDisposeFunction) (NmbMiniObject *obj);
typedef void (*NmbMiniObjectFreeFunction) (NmbMiniObject *obj);

typedef enum {
  NMB_MINI_OBJECT_FLAG_LOCKABLE = (1 << 0),
  NMB_MINI_OBJECT_FLAG_LOCK_READONLY = (1 << 1),
  /* The object is expected to outlive the checks of a leak tracer (e.g. cached in a global). */
  NMB_MINI_OBJECT_FLAG_MAY_BE_LEAKED = (1 << 2),
  /* First flag that subclasses may use. */
  NMB_MINI_OBJECT_FLAG_LAST = (1 << 4)
} NmbMiniObjectFlags;

struct _NmbMiniObject {
  GType type;
  gint refcount; /* atomic */
  gint lockstate;
  guint flags;

  NmbMiniObjectCopyFunction copy;
  NmbMiniObjectDisposeFunction dispose;
  NmbMiniObjectFreeFunction free;

  /*< private >*/
  gpointer priv_qdata;
  gpointer _nmb_reserved[2];
};

#define NMB_MINI_OBJECT_CAST(obj) ((NmbMiniObject *)(obj))
#define NMB_MINI_OBJECT_CONST_CAST(obj) ((const NmbMiniObject *)(obj))
#define NMB_MINI_OBJECT(obj) NMB_MINI_OBJECT_CAST (obj)
#define NMB_MINI_OBJECT_TYPE(obj) (NMB_MINI_OBJECT_CAST (obj)->type)
#define NMB_IS_MINI_OBJECT_TYPE(obj, type) ((obj) && NMB_MINI_OBJECT_TYPE (obj) == (type))
#define NMB_MINI_OBJECT_FLAGS(obj) (NMB_MINI_OBJECT_CAST (obj)->flags)
#define NMB_MINI_OBJECT_FLAG_IS_SET(obj, flag) (!!(NMB_MINI_OBJECT_FLAGS (obj) & (flag)))
#define NMB_MINI_OBJECT_FLAG_SET(obj, flag) (NMB_MINI_OBJECT_FLAGS (obj) |= (flag))
#define NMB_MINI_OBJECT_FLAG_UNSET(obj, flag) (NMB_MINI_OBJECT_FLAGS (obj) &= ~(flag))
#define NMB_MINI_OBJECT_REFCOUNT(obj) ((NMB_MINI_OBJECT_CAST (obj))->refcount)
#define NMB_MINI_OBJECT_REFCOUNT_VALUE(obj) (g_atomic_int_get (&(NMB_MINI_OBJECT_CAST (obj))->refcount))

/* Sets refcount to 1 and installs the hooks. copy may be NULL for objects that cannot be copied
 * (make_writable then refuses); dispose may be NULL; free must release the memory. */
void nmb_mini_object_init (NmbMiniObject *mini_object, guint flags, GType type, NmbMiniObjectCopyFunction copy_func,
                           NmbMiniObjectDisposeFunction dispose_func, NmbMiniObjectFreeFunction free_func);

NmbMiniObject *nmb_mini_object_ref (NmbMiniObject *mini_object);
void nmb_mini_object_unref (NmbMiniObject *mini_object);
NmbMiniObject *nmb_mini_object_copy (const NmbMiniObject *mini_object);

/* Writable when this is the only reference (and the object is not locked read-only). */
gboolean nmb_mini_object_is_writable (const NmbMiniObject *mini_object);
/* Returns the object itself when writable, else a copy; the reference passed in is consumed. */
NmbMiniObject *nmb_mini_object_make_writable (NmbMiniObject *mini_object);

/* *olddata = newdata (new reference taken, old one dropped). TRUE when the pointer changed. */
gboolean nmb_mini_object_replace (NmbMiniObject **olddata, NmbMiniObject *newdata);
/* Same, but takes over the caller's reference to newdata. */
gboolean nmb_mini_object_take (NmbMiniObject **olddata, NmbMiniObject *newdata);
/* Returns *olddata and sets it to NULL, handing its reference to the caller. */
NmbMiniObject *nmb_mini_object_steal (NmbMiniObject **olddata);

/* Data under a quark, destroyed (by destroy) when replaced or when the object is freed. */
void nmb_mini_object_set_qdata (NmbMiniObject *object, GQuark quark, gpointer data, GDestroyNotify destroy);
gpointer nmb_mini_object_get_qdata (NmbMiniObject *object, GQuark quark);
/* Removes the data without calling its destroy notify. */
gpointer nmb_mini_object_steal_qdata (NmbMiniObject *object, GQuark quark);

/* Boxed-type callbacks shared by every mini-object type: copying a GValue takes a reference. */
gpointer nmb_mini_object_boxed_ref (gpointer object);
void nmb_mini_object_boxed_unref (gpointer object);

/* Defines `type_name ## _get_type` registering the boxed type `TypeName` (thread-safe, does not
 * need nmb_init()). Use once in the source file of the type. */
#define NMB_DEFINE_MINI_OBJECT_TYPE(TypeName, type_name)                                                               \
  GType type_name##_get_type (void)                                                                                    \
  {                                                                                                                    \
    static gsize nmb_type_id = 0;                                                                                      \
    if (g_once_init_enter (&nmb_type_id)) {                                                                            \
      GType t =                                                                                                        \
          g_boxed_type_register_static (g_intern_static_string (#TypeName), (GBoxedCopyFunc)nmb_mini_object_boxed_ref, \
                                        (GBoxedFreeFunc)nmb_mini_object_boxed_unref);                                  \
      g_once_init_leave (&nmb_type_id, t);                                                                             \
    }                                                                                                                  \
    return (GType)nmb_type_id;                                                                                         \
  }

G_END_DECLS

#ifdef __cplusplus
#include <utility>
namespace nmb {
/* Owning handle for one mini-object reference, for C++ callers inside the project. */
template <typename T>
class MiniRef {
public:
  MiniRef () = default;
  /* Adopts a reference the caller owns. */
  explicit MiniRef (T *p) : p_ (p) {}
  static MiniRef ref (T *p) { return MiniRef (p ? (T *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (p)) : nullptr); }
  MiniRef (const MiniRef &o) : p_ (o.p_ ? (T *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (o.p_)) : nullptr) {}
  MiniRef (MiniRef &&o) noexcept : p_ (std::exchange (o.p_, nullptr)) {}
  MiniRef &operator= (MiniRef o) noexcept
  {
    std::swap (p_, o.p_);
    return *this;
  }
  ~MiniRef ()
  {
    if (p_)
      nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (p_));
  }
  T *get () const { return p_; }
  T *release () { return std::exchange (p_, nullptr); }
  explicit operator bool () const { return p_ != nullptr; }

private:
  T *p_ = nullptr;
};
} // namespace nmb
#endif
