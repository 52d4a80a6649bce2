/* NmbObject: the base of elements, pads, clocks, bus, plug-ins. A name, a parent, a plain object
 * lock, flags, and "deep-notify" re-emitted on every ancestor. */
#pragma once

#include <glib-object.h>
#include <nmb/mutex.h>

G_BEGIN_DECLS

#define NMB_TYPE_OBJECT (nmb_object_get_type ())
#define NMB_OBJECT(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_OBJECT, NmbObject))
#define NMB_OBJECT_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_OBJECT, NmbObjectClass))
#define NMB_IS_OBJECT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_OBJECT))
#define NMB_IS_OBJECT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), NMB_TYPE_OBJECT))
#define NMB_OBJECT_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_OBJECT, NmbObjectClass))
#define NMB_OBJECT_CAST(obj) ((NmbObject *)(obj))

typedef struct _NmbObject NmbObject;
typedef struct _NmbObjectClass NmbObjectClass;

typedef enum {
  NMB_OBJECT_FLAG_MAY_BE_LEAKED = (1 << 0),
  /* First flag that subclasses (elements, pads, bins...) may use. */
  NMB_OBJECT_FLAG_LAST = (1 << 4)
} NmbObjectFlags;

struct _NmbObject {
  GInitiallyUnowned object;

  /*< public >*/ /* with LOCK */
  GMutex lock;   /* plain, not recursive: sinks wait on a GCond with it */
  gchar *name;
  NmbObject *parent;
  guint32 flags;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbObjectClass {
  GInitiallyUnownedClass parent_class;

  /* Joins this object's name to its parent's path ("/" by default). */
  const gchar *path_string_separator;

  /* signals */
  void (*deep_notify) (NmbObject *object, NmbObject *orig, GParamSpec *pspec);

  /*< private >*/
  gpointer _nmb_reserved[4];
};

#define NMB_OBJECT_GET_LOCK(obj) (&NMB_OBJECT_CAST (obj)->lock)
#define NMB_OBJECT_LOCK(obj) _nmb_mutex_lock (NMB_OBJECT_GET_LOCK (obj))
#define NMB_OBJECT_TRYLOCK(obj) _nmb_mutex_trylock (NMB_OBJECT_GET_LOCK (obj))
#define NMB_OBJECT_UNLOCK(obj) _nmb_mutex_unlock (NMB_OBJECT_GET_LOCK (obj))
#define NMB_OBJECT_NAME(obj) (NMB_OBJECT_CAST (obj)->name)
#define NMB_OBJECT_PARENT(obj) (NMB_OBJECT_CAST (obj)->parent)
#define NMB_OBJECT_FLAGS(obj) (NMB_OBJECT_CAST (obj)->flags)
/* The flags share one word, and some are read without the object lock (whether a pad is
 * flushing, say) while another is changed under it: each access is one atomic step on the word. */
#define NMB_OBJECT_FLAGS_GET(obj) (__atomic_load_n (&NMB_OBJECT_FLAGS (obj), __ATOMIC_RELAXED))
#define NMB_OBJECT_FLAG_IS_SET(obj, flag) ((NMB_OBJECT_FLAGS_GET (obj) & (flag)) == (flag))
#define NMB_OBJECT_FLAG_SET(obj, flag)                                                                                 \
  ((void)__atomic_fetch_or (&NMB_OBJECT_FLAGS (obj), (guint32)(flag), __ATOMIC_RELAXED))
#define NMB_OBJECT_FLAG_UNSET(obj, flag)                                                                               \
  ((void)__atomic_fetch_and (&NMB_OBJECT_FLAGS (obj), ~(guint32)(flag), __ATOMIC_RELAXED))
#define NMB_OBJECT_REFCOUNT(obj) (((GObject *)(obj))->ref_count)
#define NMB_OBJECT_REFCOUNT_VALUE(obj) g_atomic_int_get ((gint *)&NMB_OBJECT_REFCOUNT (obj))

GType nmb_object_get_type (void);

gpointer nmb_object_ref (gpointer object);
void nmb_object_unref (gpointer object);
gpointer nmb_object_ref_sink (gpointer object);
/* *oldobj = newobj with a new reference, dropping the old one. TRUE when it changed. */
gboolean nmb_object_replace (NmbObject **oldobj, NmbObject *newobj);

/* NULL gives a unique default name: the lower-case type name without its "Nmb" prefix followed by
 * a per-type counter ("pipeline0", "fakesink1"). Refused (FALSE) once the object has a parent,
 * since the parent keeps its children's names unique. */
gboolean nmb_object_set_name (NmbObject *object, const gchar *name);
/* Newly allocated copy, or NULL. */
gchar *nmb_object_get_name (NmbObject *object);

/* Sets the parent once, taking (sinking) a reference on object. FALSE when object already has a
 * parent or would become its own ancestor. */
gboolean nmb_object_set_parent (NmbObject *object, NmbObject *parent);
/* New reference to the parent, or NULL. */
NmbObject *nmb_object_get_parent (NmbObject *object);
/* Clears the parent and drops the reference the parent held. */
void nmb_object_unparent (NmbObject *object);
gboolean nmb_object_has_as_parent (NmbObject *object, NmbObject *parent);
gboolean nmb_object_has_as_ancestor (NmbObject *object, NmbObject *ancestor);

/* "/pipeline0/bin1/fakesink0"; newly allocated. */
gchar *nmb_object_get_path_string (NmbObject *object);

/* TRUE when no object of the list (of NmbObject*) has this name. */
gboolean nmb_object_check_uniqueness (GList *list, const gchar *name);

/* Sets a property from text through the value deserialiser: enums and flags by nick, name or
 * number, booleans, numbers, fractions, caps, structures... A string property takes the text as
 * it is, or unescaped when it is one quoted string. FALSE (and nothing set) when the property does
 * not exist, is not writable, or the text does not read as its type or lies outside its range. */
gboolean nmb_util_set_object_arg (GObject *object, const gchar *name, const gchar *value);

G_END_DECLS

#ifdef __cplusplus
#include <utility>
namespace nmb {
/* Owning handle for one GObject reference, for C++ callers inside the project. */
template <typename T>
class ObjRef {
public:
  ObjRef () = default;
  explicit ObjRef (T *p) : p_ (p) {}
  static ObjRef ref (T *p) { return ObjRef (p ? (T *)g_object_ref (p) : nullptr); }
  ObjRef (const ObjRef &o) : p_ (o.p_ ? (T *)g_object_ref (o.p_) : nullptr) {}
  ObjRef (ObjRef &&o) noexcept : p_ (std::exchange (o.p_, nullptr)) {}
  ObjRef &operator= (ObjRef o) noexcept
  {
    std::swap (p_, o.p_);
    return *this;
  }
  ~ObjRef ()
  {
    if (p_)
      nmb_object_unref (p_);
  }
  T *get () const { return p_; }
  T *release () { return std::exchange (p_, nullptr); }
  explicit operator bool () const { return p_ != nullptr; }

private:
  T *p_ = nullptr;
};

/* Scoped NMB_OBJECT_LOCK. */
class ObjectLock {
public:
  explicit ObjectLock (gpointer obj) : m_ (NMB_OBJECT_GET_LOCK (obj)) { _nmb_mutex_lock (m_); }
  ~ObjectLock () { _nmb_mutex_unlock (m_); }
  ObjectLock (const ObjectLock &) = delete;
  ObjectLock &operator= (const ObjectLock &) = delete;

private:
  GMutex *m_;
};
} // namespace nmb
#endif
