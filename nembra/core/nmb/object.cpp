#include <nmb/object.h>
#include <nmb/value.h>

#ifdef NMB_LOCKS_ANNOTATED
#include <dlfcn.h>
#endif

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum { PROP_0, PROP_NAME, PROP_PARENT };
enum { SIGNAL_DEEP_NOTIFY, N_SIGNALS };
guint object_signals[N_SIGNALS];
GParamSpec *prop_parent_pspec;

/* Default names count per type, so every "fakesink" gets its own number sequence. */
std::mutex name_counter_lock;
std::unordered_map<GType, guint> name_counters;

std::string default_name_prefix (GType type)
{
  std::string tn = g_type_name (type);
  if (tn.size () > 3 && tn.compare (0, 3, "Nmb") == 0)
    tn.erase (0, 3);
  for (auto &c : tn)
    c = g_ascii_tolower (c);
  /* "x264" + "0" would read as "x2640": separate a trailing digit from the counter. */
  if (!tn.empty () && g_ascii_isdigit (tn.back ()))
    tn += '-';
  return tn;
}

gchar *make_default_name (GType type)
{
  guint n;
  {
    std::lock_guard<std::mutex> g (name_counter_lock);
    n = name_counters[type]++;
  }
  return g_strdup_printf ("%s%u", default_name_prefix (type).c_str (), n);
}

} // namespace

G_DEFINE_ABSTRACT_TYPE (NmbObject, nmb_object, G_TYPE_INITIALLY_UNOWNED)

static void nmb_object_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  NmbObject *self = NMB_OBJECT (object);
  switch (prop_id) {
    case PROP_NAME:
      nmb_object_set_name (self, g_value_get_string (value));
      break;
    case PROP_PARENT:
      nmb_object_set_parent (self, static_cast<NmbObject *> (g_value_get_object (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void nmb_object_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  NmbObject *self = NMB_OBJECT (object);
  switch (prop_id) {
    case PROP_NAME:
      g_value_take_string (value, nmb_object_get_name (self));
      break;
    case PROP_PARENT:
      g_value_take_object (value, nmb_object_get_parent (self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

/* Every property change of an object is re-emitted as "deep-notify" on the object and each of
 * its ancestors, so a pipeline can watch any property of any child. */
static void nmb_object_dispatch_properties_changed (GObject *object, guint n_pspecs, GParamSpec **pspecs)
{
  G_OBJECT_CLASS (nmb_object_parent_class)->dispatch_properties_changed (object, n_pspecs, pspecs);

  NmbObject *cur = NMB_OBJECT (g_object_ref (object));
  while (cur) {
    for (guint i = 0; i < n_pspecs; i++)
      g_signal_emit (cur, object_signals[SIGNAL_DEEP_NOTIFY], g_param_spec_get_name_quark (pspecs[i]), object,
                     pspecs[i]);
    NmbObject *parent = nmb_object_get_parent (cur);
    g_object_unref (cur);
    cur = parent;
  }
}

static void nmb_object_finalize (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  NmbObject *self = NMB_OBJECT (object);
  g_free (self->name);
  _nmb_mutex_clear (&self->lock);
  G_OBJECT_CLASS (nmb_object_parent_class)->finalize (object);
}

static void nmb_object_class_init (NmbObjectClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = nmb_object_set_property;
  gobject_class->get_property = nmb_object_get_property;
  gobject_class->dispatch_properties_changed = nmb_object_dispatch_properties_changed;
  gobject_class->finalize = nmb_object_finalize;
  klass->path_string_separator = "/";

  g_object_class_install_property (
      gobject_class, PROP_NAME,
      g_param_spec_string ("name", "Name", "The name of the object", NULL,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
  prop_parent_pspec = g_param_spec_object ("parent", "Parent", "The parent of the object", NMB_TYPE_OBJECT,
                                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_PARENT, prop_parent_pspec);

  object_signals[SIGNAL_DEEP_NOTIFY] = g_signal_new (
      "deep-notify", G_TYPE_FROM_CLASS (klass),
      (GSignalFlags)(G_SIGNAL_RUN_FIRST | G_SIGNAL_NO_RECURSE | G_SIGNAL_DETAILED | G_SIGNAL_NO_HOOKS),
      G_STRUCT_OFFSET (NmbObjectClass, deep_notify), NULL, NULL, NULL, G_TYPE_NONE, 2, NMB_TYPE_OBJECT, G_TYPE_PARAM);
}

static void nmb_object_init (NmbObject *self)
{
  g_mutex_init (&self->lock);
  self->name = nullptr;
  self->parent = nullptr;
  self->flags = 0;
}

extern "C" {

gpointer nmb_object_ref (gpointer object)
{
  g_return_val_if_fail (object != NULL, NULL);
  return g_object_ref (object);
}

void nmb_object_unref (gpointer object)
{
  g_return_if_fail (object != NULL);
  g_object_unref (object);
}

#ifdef NMB_LOCKS_ANNOTATED
/* GLib's reference count is invisible to the thread checker. In a thread-checked build every
 * reference drop of the process is announced, those of applications, tests and plug-ins that call
 * g_object_unref too: the thread that drops the last reference (a bin's async-finish thread, say)
 * is then known to come after everything the others did before they let go (see
 * _NMB_TSAN_LAST_REF). The programs load this library before GObject's, so this definition is the
 * one their calls find; it hands on to GObject's own. */
void g_object_unref (gpointer object)
{
  static const auto gobject_unref = reinterpret_cast<void (*) (gpointer)> (dlsym (RTLD_NEXT, "g_object_unref"));
  if (object) {
    __tsan_release (object);
    __tsan_acquire (object);
  }
  gobject_unref (object);
}
#endif

gpointer nmb_object_ref_sink (gpointer object)
{
  g_return_val_if_fail (object != NULL, NULL);
  return g_object_ref_sink (object);
}

gboolean nmb_object_replace (NmbObject **oldobj, NmbObject *newobj)
{
  g_return_val_if_fail (oldobj != NULL, FALSE);
  NmbObject *old = *oldobj;
  if (old == newobj)
    return FALSE;
  if (newobj)
    g_object_ref (newobj);
  *oldobj = newobj;
  if (old)
    nmb_object_unref (old);
  return TRUE;
}

gboolean nmb_object_set_name (NmbObject *object, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  gchar *new_name = name ? g_strdup (name) : make_default_name (G_OBJECT_TYPE (object));
  {
    nmb::ObjectLock lock (object);
    if (object->parent) {
      g_free (new_name);
      return FALSE;
    }
    g_free (object->name);
    object->name = new_name;
  }
  return TRUE;
}

gchar *nmb_object_get_name (NmbObject *object)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), NULL);
  nmb::ObjectLock lock (object);
  return g_strdup (object->name);
}

gboolean nmb_object_set_parent (NmbObject *object, NmbObject *parent)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  g_return_val_if_fail (NMB_IS_OBJECT (parent), FALSE);
  if (object == parent || nmb_object_has_as_ancestor (parent, object))
    return FALSE;
  {
    nmb::ObjectLock lock (object);
    if (object->parent)
      return FALSE;
    /* The parent owns its children: a floating child is sunk, a plain one gains a reference. */
    g_object_ref_sink (object);
    object->parent = parent;
  }
  g_object_notify_by_pspec (G_OBJECT (object), prop_parent_pspec);
  return TRUE;
}

NmbObject *nmb_object_get_parent (NmbObject *object)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), NULL);
  nmb::ObjectLock lock (object);
  return object->parent ? NMB_OBJECT (g_object_ref (object->parent)) : nullptr;
}

void nmb_object_unparent (NmbObject *object)
{
  g_return_if_fail (NMB_IS_OBJECT (object));
  NmbObject *parent;
  {
    nmb::ObjectLock lock (object);
    parent = object->parent;
    object->parent = nullptr;
  }
  if (!parent)
    return;
  g_object_notify_by_pspec (G_OBJECT (object), prop_parent_pspec);
  g_object_unref (object);
}

gboolean nmb_object_has_as_parent (NmbObject *object, NmbObject *parent)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  nmb::ObjectLock lock (object);
  return parent != nullptr && object->parent == parent;
}

gboolean nmb_object_has_as_ancestor (NmbObject *object, NmbObject *ancestor)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  if (!ancestor)
    return FALSE;
  NmbObject *cur = NMB_OBJECT (g_object_ref (object));
  gboolean found = FALSE;
  while (cur && !found) {
    found = cur == ancestor;
    NmbObject *parent = nmb_object_get_parent (cur);
    g_object_unref (cur);
    cur = parent;
  }
  if (cur)
    g_object_unref (cur);
  return found;
}

gchar *nmb_object_get_path_string (NmbObject *object)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), NULL);
  /* Collect names from the object up, then print from the top. */
  std::vector<std::pair<std::string, std::string>> parts;
  NmbObject *cur = NMB_OBJECT (g_object_ref (object));
  while (cur) {
    gchar *name = nmb_object_get_name (cur);
    parts.emplace_back (name ? name : "", NMB_OBJECT_GET_CLASS (cur)->path_string_separator);
    g_free (name);
    NmbObject *parent = nmb_object_get_parent (cur);
    g_object_unref (cur);
    cur = parent;
  }
  std::string path;
  for (auto it = parts.rbegin (); it != parts.rend (); ++it) {
    /* The separator belongs to the object it introduces (pads use ':'), the root gets "/". */
    path += (it == parts.rbegin ()) ? std::string ("/") : it->second;
    path += it->first;
  }
  return g_strdup (path.c_str ());
}

gboolean nmb_object_check_uniqueness (GList *list, const gchar *name)
{
  g_return_val_if_fail (name != NULL, FALSE);
  for (GList *l = list; l; l = l->next) {
    NmbObject *child = NMB_OBJECT (l->data);
    nmb::ObjectLock lock (child);
    if (child->name && g_strcmp0 (child->name, name) == 0)
      return FALSE;
  }
  return TRUE;
}

gboolean nmb_util_set_object_arg (GObject *object, const gchar *name, const gchar *value)
{
  g_return_val_if_fail (G_IS_OBJECT (object), FALSE);
  g_return_val_if_fail (name != NULL, FALSE);
  g_return_val_if_fail (value != NULL, FALSE);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), name);
  if (!pspec || !(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY))
    return FALSE;
  nmb::AutoValue v;
  if (!nmb_value_deserialize_with_pspec (v.get (), value, pspec))
    return FALSE;
  /* Out-of-range text is refused here rather than clamped with a GLib warning. */
  if (g_param_value_validate (pspec, v.get ()))
    return FALSE;
  g_object_set_property (object, pspec->name, v.get ());
  return TRUE;
}

} // extern "C"
