/*
 * Implements a GObject type that adjusts how validation reports and reacts. It maps issue ids to
 * replacement report levels and holds optional callbacks for buffers, events, queries, caps and
 * added elements. Setters store these, and matching calls look them up, falling back to the
 * caller's default level or doing nothing. The type is also a reporter, so its runner and name go
 * through the reporter interface. Subclasses can refuse or follow an attachment through two
 * optional class hooks.
 */
#include "nmb/validate/override.h"

#include "nmb/validate/runner.h"

// GObject property ids start at 1, so PROP_0 only fills the reserved zero.
enum { PROP_0, PROP_RUNNER };

struct _NmbValidateOverridePrivate {
  GHashTable *level_override; // issue id -> level, both stored directly
};

// The body is empty because this type installs no reporter methods of its own.
static void nmb_validate_override_reporter_init (NmbValidateReporterInterface *) {}

// The macro also defines nmb_validate_override_parent_class and
// nmb_validate_override_get_instance_private, which the functions below rely on.
G_DEFINE_TYPE_WITH_CODE (NmbValidateOverride, nmb_validate_override, NMB_TYPE_OBJECT,
                         G_ADD_PRIVATE (NmbValidateOverride)
                             G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, nmb_validate_override_reporter_init))

static void override_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  switch (prop_id) {
    // This is a construct property, so the case also runs inside g_object_new, with a null runner
    // when the caller names none.
    case PROP_RUNNER:
      nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (object),
                                        static_cast<NmbValidateRunner *> (g_value_get_object (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void override_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      // The value takes over the reference that the getter returns and drops it when it is unset,
      // so no further reference is added here.
      g_value_take_object (value, nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (object)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

// Entries are plain numbers, so dropping the table frees everything this class owns. Chaining up
// stays last, after this class has finished with its private data.
static void nmb_validate_override_finalize (GObject *object)
{
  auto *self = NMB_VALIDATE_OVERRIDE (object);
  g_hash_table_unref (self->priv->level_override);
  G_OBJECT_CLASS (nmb_validate_override_parent_class)->finalize (object);
}

// Reports of an override name it: by the name it was given, else by a name of its type.
static void nmb_validate_override_constructed (GObject *object)
{
  G_OBJECT_CLASS (nmb_validate_override_parent_class)->constructed (object);
  NmbObject *self = NMB_OBJECT (object);
  if (!NMB_OBJECT_NAME (self))
    nmb_object_set_name (self, nullptr);
  // This runs once per object, at the end of construction, so a later rename does not reach the
  // reporter through this path.
  nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (object), nmb_object_get_name (self));
}

static void nmb_validate_override_class_init (NmbValidateOverrideClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->constructed = nmb_validate_override_constructed;
  gobject_class->finalize = nmb_validate_override_finalize;
  gobject_class->set_property = override_set_property;
  gobject_class->get_property = override_get_property;
  // G_PARAM_CONSTRUCT makes GObject set the runner before constructed runs, so the reporter is
  // given its runner first and its name second.
  g_object_class_install_property (
      gobject_class, PROP_RUNNER,
      g_param_spec_object ("validate-runner", "VALIDATE Runner", "The Validate runner to report errors to",
                           NMB_TYPE_VALIDATE_RUNNER,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
}

static void nmb_validate_override_init (NmbValidateOverride *self)
{
  // The severity functions and finalize use priv without a check, so it must be set in instance
  // init.
  self->priv = static_cast<NmbValidateOverridePrivate *> (nmb_validate_override_get_instance_private (self));
  // Direct hashing compares the numbers packed into the pointers, and no free functions are needed
  // for keys or values.
  self->priv->level_override = g_hash_table_new (g_direct_hash, g_direct_equal);
}

extern "C" {

// If the new object starts with a floating reference, g_object_ref_sink turns it into a normal one
// that the caller must release.
NmbValidateOverride *nmb_validate_override_new (void)
{
  return static_cast<NmbValidateOverride *> (g_object_ref_sink (g_object_new (NMB_TYPE_VALIDATE_OVERRIDE, nullptr)));
}

// Setting the same issue id again replaces its earlier level, so the last call wins.
void nmb_validate_override_change_severity (NmbValidateOverride *override, NmbValidateIssueId issue_id,
                                            NmbValidateReportLevel new_level)
{
  g_return_if_fail (NMB_IS_VALIDATE_OVERRIDE (override));
  g_hash_table_insert (override->priv->level_override, GUINT_TO_POINTER (issue_id), GINT_TO_POINTER (new_level));
}

// Returns the stored level for the issue, or default_level when none was stored or the override is
// not valid.
NmbValidateReportLevel nmb_validate_override_get_severity (NmbValidateOverride *override, NmbValidateIssueId issue_id,
                                                           NmbValidateReportLevel default_level)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_OVERRIDE (override), default_level);
  gpointer level = nullptr;
  // The extended lookup tells a missing id from a stored level of 0, which a plain lookup would
  // also return as a null pointer.
  if (g_hash_table_lookup_extended (override->priv->level_override, GUINT_TO_POINTER (issue_id), nullptr, &level))
    return static_cast<NmbValidateReportLevel> (GPOINTER_TO_INT (level));
  return default_level;
}

// Generates a setter and a caller for one callback field. The slot name must match a field of
// NmbValidateOverride, since it is used both as the field and in the function names. Setting a
// null handler turns the callback off, because the caller skips an empty slot.
#define HANDLER_FUNCTIONS(slot, HandlerType, ObjectType)                                                               \
  void nmb_validate_override_set_##slot (NmbValidateOverride *override, HandlerType handler)                           \
  {                                                                                                                    \
    g_return_if_fail (NMB_IS_VALIDATE_OVERRIDE (override));                                                            \
    override->slot = handler;                                                                                          \
  }                                                                                                                    \
  void nmb_validate_override_##slot (NmbValidateOverride *override, NmbValidateMonitor *monitor, ObjectType *object)   \
  {                                                                                                                    \
    g_return_if_fail (NMB_IS_VALIDATE_OVERRIDE (override));                                                            \
    if (override->slot)                                                                                                \
      override->slot (override, monitor, object);                                                                      \
  }

// This line, for example, yields nmb_validate_override_set_buffer_handler and
// nmb_validate_override_buffer_handler.
HANDLER_FUNCTIONS (buffer_handler, NmbValidateOverrideBufferHandler, NmbBuffer)
HANDLER_FUNCTIONS (buffer_probe_handler, NmbValidateOverrideBufferHandler, NmbBuffer)
HANDLER_FUNCTIONS (event_handler, NmbValidateOverrideEventHandler, NmbEvent)
HANDLER_FUNCTIONS (query_handler, NmbValidateOverrideQueryHandler, NmbQuery)
HANDLER_FUNCTIONS (getcaps_handler, NmbValidateOverrideGetCapsHandler, NmbCaps)
HANDLER_FUNCTIONS (setcaps_handler, NmbValidateOverrideSetCapsHandler, NmbCaps)
HANDLER_FUNCTIONS (element_added_handler, NmbValidateOverrideElementAddedHandler, NmbElement)

#undef HANDLER_FUNCTIONS

gboolean nmb_validate_override_can_attach (NmbValidateOverride *override, NmbValidateMonitor *monitor)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_OVERRIDE (override), FALSE);
  auto *klass = NMB_VALIDATE_OVERRIDE_GET_CLASS (override);
  // A class without the hook accepts every monitor; an invalid override was already refused above.
  return klass->can_attach ? klass->can_attach (override, monitor) : TRUE;
}

// Passes the news on to the class hook and does nothing if the class has none.
void nmb_validate_override_attached (NmbValidateOverride *override)
{
  g_return_if_fail (NMB_IS_VALIDATE_OVERRIDE (override));
  auto *klass = NMB_VALIDATE_OVERRIDE_GET_CLASS (override);
  if (klass->attached)
    klass->attached (override);
}

} // extern "C"
