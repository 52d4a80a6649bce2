/*
 * Serves GObject properties that are plain fields of an instance with one shared setter and
 * getter. install_field_property hangs a FieldInfo record on the property's GParamSpec; later
 * calls get that record back from the spec and reach the field by its offset. The functions ending
 * in _unlocked expect the caller to hold the object lock, while the field_set and field_get
 * functions take it themselves. A change is stored first, then logged, then reported to the
 * optional callback.
 */
#include "curlfieldproperty.h"

#include "curlredact.h"

#include <nmb/element.h>
#include <nmb/object.h>

#include <cstring>
#include <string>

namespace nmb::curl {

namespace {

// Belongs to its GParamSpec and is deleted with it. The offset counts from the start of the
// instance; log_name is kept as a pointer, so the text must live as long as the spec.
struct FieldInfo {
  glong offset;
  const char *log_name;
  NmbDebugCategory *category;
  unsigned flags;
  FieldChanged changed;
};

GQuark field_quark ()
{
  static GQuark quark = g_quark_from_static_string ("nmb-curl-field-property");
  return quark;
}

const FieldInfo *info_of (GParamSpec *pspec)
{
  return static_cast<const FieldInfo *> (g_param_spec_get_qdata (pspec, field_quark ()));
}

// Returns a reference, so that callers can replace or clear the pointer inside the instance.
gchar *&string_field (GObject *object, const FieldInfo *info)
{
  return G_STRUCT_MEMBER (gchar *, object, info->offset);
}

/* gboolean, gint and enum fields: an enum field has the size of an int, not its type. */
gint int_field (GObject *object, const FieldInfo *info)
{
  gint v;
  // Copying the bytes avoids reading an enum object through a gint pointer, which the aliasing
  // rules forbid.
  memcpy (&v, G_STRUCT_MEMBER_P (object, info->offset), sizeof v);
  return v;
}

void set_int_field (GObject *object, const FieldInfo *info, gint v)
{
  memcpy (G_STRUCT_MEMBER_P (object, info->offset), &v, sizeof v);
}

/* The field pspec stands for; none (with GLib's warning) for another property. */
const FieldInfo *field_of (GObject *object, GParamSpec *pspec)
{
  const FieldInfo *info = info_of (pspec);
  if (!info)
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, pspec->param_id, pspec);
  return info;
}

void log_change (GObject *object, const FieldInfo *info, GParamSpec *pspec)
{
  // Tested before the value's type, so that a secret string never gets to the branches that print
  // its text.
  if (info->flags & kFieldSecret) {
    NMB_CAT_DEBUG_OBJECT (info->category, object, "%s changed", info->log_name);
  } else if (G_PARAM_SPEC_VALUE_TYPE (pspec) == G_TYPE_STRING) {
    const gchar *text = string_field (object, info);
    if (text && (info->flags & kFieldUrl))
      NMB_CAT_DEBUG_OBJECT (info->category, object, "%s set to %s", info->log_name,
                            url_without_credentials (text).c_str ());
    else
      NMB_CAT_DEBUG_OBJECT (info->category, object, "%s set to %s", info->log_name, text);
  } else {
    NMB_CAT_DEBUG_OBJECT (info->category, object, "%s set to %d", info->log_name, int_field (object, info));
  }
}

} // namespace

void install_field_property (GObjectClass *klass, guint prop_id, GParamSpec *pspec, glong offset, const char *log_name,
                             NmbDebugCategory *category, unsigned flags, FieldChanged changed)
{
  const GType type = G_PARAM_SPEC_VALUE_TYPE (pspec);
  // The accessors can handle just a string pointer or a value the size of an int. For another
  // type, such as a 64-bit integer, this returns before the property is installed.
  g_return_if_fail (type == G_TYPE_STRING || type == G_TYPE_BOOLEAN || type == G_TYPE_INT || G_TYPE_IS_ENUM (type));
  // The record is attached before the class takes the spec, so an installed field property can be
  // looked up from the start.
  g_param_spec_set_qdata_full (pspec, field_quark (), new FieldInfo{offset, log_name, category, flags, changed},
                               [] (gpointer data) { delete static_cast<FieldInfo *> (data); });
  g_object_class_install_property (klass, prop_id, pspec);
}

bool set_field_property_unlocked (GObject *object, GParamSpec *pspec, const GValue *value)
{
  const FieldInfo *info = field_of (object, pspec);
  if (!info)
    return false;
  const GType type = G_PARAM_SPEC_VALUE_TYPE (pspec);
  if (type == G_TYPE_STRING) {
    gchar *&text = string_field (object, info);
    // The field owns its string: the old one is freed and a copy of the new one stored. A null
    // value leaves the field null.
    g_free (text);
    text = g_value_dup_string (value);
  } else if (type == G_TYPE_BOOLEAN) {
    set_int_field (object, info, g_value_get_boolean (value));
  } else if (type == G_TYPE_INT) {
    set_int_field (object, info, g_value_get_int (value));
  } else {
    // The check at installation leaves enums as the one remaining type.
    set_int_field (object, info, g_value_get_enum (value));
  }
  // Has to follow the store, since log_change reads the new value from the field.
  log_change (object, info, pspec);
  if (info->changed)
    info->changed (object);
  return true;
}

bool get_field_property_unlocked (GObject *object, GParamSpec *pspec, GValue *value)
{
  const FieldInfo *info = field_of (object, pspec);
  if (!info)
    return false;
  const GType type = G_PARAM_SPEC_VALUE_TYPE (pspec);
  if (type == G_TYPE_STRING) {
    const gchar *text = string_field (object, info);
    /* Read back (and so shown in graphs) without the user information it may carry. */
    if (text && (info->flags & kFieldUrl))
      g_value_set_string (value, url_without_credentials (text).c_str ());
    else
      g_value_set_string (value, text);
  } else if (type == G_TYPE_BOOLEAN) {
    g_value_set_boolean (value, int_field (object, info));
  } else if (type == G_TYPE_INT) {
    g_value_set_int (value, int_field (object, info));
  } else {
    g_value_set_enum (value, int_field (object, info));
  }
  return true;
}

// The class's property list includes inherited ones; properties without a record are passed over.
// Cleared pointers become null, so a second call does no harm. Just the list array is freed at the
// end, as the specs belong to their classes.
void free_field_properties (GObject *object)
{
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties (G_OBJECT_GET_CLASS (object), &n);
  for (guint i = 0; i < n; i++) {
    const FieldInfo *info = info_of (specs[i]);
    if (info && G_PARAM_SPEC_VALUE_TYPE (specs[i]) == G_TYPE_STRING)
      g_clear_pointer (&string_field (object, info), g_free);
  }
  g_free (specs);
}

bool refused_while_running (GObject *object, GParamSpec *pspec, bool running)
{
  // A property without a record is not refused here; the setter that follows gives GLib's warning
  // for it.
  const FieldInfo *info = info_of (pspec);
  if (!running || !info || (info->flags & kFieldWhileRunning))
    return false;
  NMB_CAT_WARNING_OBJECT (info->category, object, "cannot set property when PLAYING");
  return true;
}

static bool running (GObject *object)
{
  // PAUSED counts as running too. The state starts as NULL, in case the query stores nothing.
  NmbState state = NMB_STATE_NULL;
  nmb_element_get_state (NMB_ELEMENT (object), &state, nullptr, 0);
  return state == NMB_STATE_PLAYING || state == NMB_STATE_PAUSED;
}

void field_set_property (GObject *object, guint, const GValue *value, GParamSpec *pspec)
{
  if (running (object))
    return;
  nmb::ObjectLock lock (object);
  set_field_property_unlocked (object, pspec, value);
}

void field_set_property_while_running (GObject *object, guint, const GValue *value, GParamSpec *pspec)
{
  const bool now_running = running (object);
  // One lock spans both the check and the store; the state was read before it was taken.
  nmb::ObjectLock lock (object);
  if (!refused_while_running (object, pspec, now_running))
    set_field_property_unlocked (object, pspec, value);
}

void field_get_property (GObject *object, guint, GValue *value, GParamSpec *pspec)
{
  nmb::ObjectLock lock (object);
  get_field_property_unlocked (object, pspec, value);
}

} // namespace nmb::curl
