/* Built-in actions that set and check properties, define variables, emit signals, drive
 * application sources and sinks, check sinks and pads, run outside commands and run actions on
 * sub-pipelines. */
#include <gio/gio.h>
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/controller/controller.h>
#include <nmb/elementfactory.h>
#include <nmb/iterator.h>
#include <nmb/mutex-guard.h>
#include <nmb/pad.h>
#include <nmb/pluginfeature.h>
#include <nmb/sample.h>
#include <nmb/segment.h>
#include <nmb/value.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/scenario/action-targets.h"
#include "nmb/validate/scenario/actions/builtin-actions-private.h"
#include "nmb/validate/scenario/child-process.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/utils.h"

using nmb::validate::BufferPtr;
using nmb::validate::CapsPtr;
using nmb::validate::GCharPtr;
using nmb::validate::IteratorPtr;
using nmb::validate::NmbObjectPtr;
using nmb::validate::ObjectPtr;
using nmb::validate::pipeline_or_report;
using nmb::validate::report_action;
using nmb::validate::SamplePtr;

namespace {

constexpr NmbValidateActionReturn kOk = NMB_VALIDATE_EXECUTE_ACTION_OK;
constexpr NmbValidateActionReturn kError = NMB_VALIDATE_EXECUTE_ACTION_ERROR;
constexpr NmbValidateActionReturn kReported = NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
constexpr NmbValidateActionReturn kAsync = NMB_VALIDATE_EXECUTE_ACTION_ASYNC;
constexpr NmbValidateActionReturn kNonBlocking = NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING;

/* How long run-command waits for its command when the action sets no "timeout". */
constexpr guint kRunCommandBoundMs = 300000;
/* The largest buffer appsrc-push makes: a size beyond it is a mistake, not a sample. */
constexpr guint64 kMaxPushSize = G_GUINT64_CONSTANT (1) << 30;

#define REPORT(...) report_action (scenario, action, nullptr, __VA_ARGS__)

/* A GValue that unsets itself. */
struct Value {
  GValue v = G_VALUE_INIT;
  Value () = default;
  Value (const Value &) = delete;
  Value &operator= (const Value &) = delete;
  ~Value ()
  {
    if (G_IS_VALUE (&v))
      g_value_unset (&v);
  }
  GValue *get () { return &v; }
};

/* The element list of the target helpers, released with every element. */
struct ElementList {
  GList *list = nullptr;
  explicit ElementList (GList *l) : list (l) {}
  ElementList (const ElementList &) = delete;
  ElementList &operator= (const ElementList &) = delete;
  ~ElementList () { g_list_free_full (list, nmb_object_unref); }
};

bool holds_structure (const GValue *value)
{
  return G_VALUE_HOLDS (value, NMB_TYPE_STRUCTURE);
}

const NmbStructure *boxed_structure (const GValue *value)
{
  return static_cast<const NmbStructure *> (g_value_get_boxed (value));
}

const NmbCaps *boxed_caps (const GValue *value)
{
  return static_cast<const NmbCaps *> (g_value_get_boxed (value));
}

GCharPtr structure_text (const NmbStructure *structure)
{
  return GCharPtr (nmb_structure_to_string (structure));
}

} // namespace

/* ---- Single property ------------------------------------------------------------------------ */

NmbValidateActionReturn nmb::validate::execute_set_or_check_property (NmbValidateScenario *scenario,
                                                                      NmbValidateAction *action)
{
  ElementList targets (nmb::validate::find_elements_defined_in_action (scenario, action));
  if (!targets.list) {
    REPORT ("No element found for action: %p\aA", action->structure);
    return kReported;
  }

  const gboolean check = nmb_structure_has_name (action->structure, "check-property");
  const gchar *property = nmb_structure_get_string (action->structure, "property-name");
  const GValue *value = nmb_structure_get_value (action->structure, "property-value");
  if (!property || !value) {
    REPORT ("Missing `property-name` or `property-value` in %p\aA", action->structure);
    return kReported;
  }

  NmbValidateActionReturn res = kOk;
  for (GList *l = targets.list; l; l = l->next) {
    if (check) {
      res = nmb::validate::check_property (scenario, action, l->data, property, value, TRUE);
    } else if (nmb_validate_object_set_property (NMB_VALIDATE_REPORTER (scenario), G_OBJECT (l->data), property, value,
                                                 action->priv->optional) == kError) {
      res = kError;
    }
  }
  return res;
}

/* ---- Property lists ------------------------------------------------------------------------- */

namespace {

/* The fields of @structure with copies of their values: the walks below look elements up
 * through the action's own structure, which changes it while they go. */
struct FieldCopy {
  std::string name;
  std::unique_ptr<Value> value;
};

std::vector<FieldCopy> copy_fields (const NmbStructure *structure)
{
  std::vector<FieldCopy> fields;
  const gint n = nmb_structure_n_fields (structure);
  for (gint i = 0; i < n; ++i) {
    const gchar *name = nmb_structure_nth_field_name (structure, static_cast<guint> (i));
    FieldCopy f{name, std::make_unique<Value> ()};
    const GValue *v = nmb_structure_get_value (structure, name);
    g_value_init (f.value->get (), G_VALUE_TYPE (v));
    g_value_copy (v, f.value->get ());
    fields.push_back (std::move (f));
  }
  return fields;
}

bool is_one_of (const std::string &name, std::initializer_list<const char *> names)
{
  for (const char *n : names)
    if (name == n)
      return true;
  return false;
}

NmbValidateActionReturn set_or_check_property_field (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                     const gchar *field, const GValue *value)
{
  GParamSpec *pspec = nullptr;
  ObjectPtr<GObject> target (nmb::validate::get_target_object_property (scenario, action, field, &pspec));
  if (!target)
    return kReported;

  if (nmb_structure_has_name (action->structure, "set-properties")) {
    gboolean no_value_check = FALSE;
    nmb_structure_get_boolean (action->structure, "no-value-check", &no_value_check);
    guint flags = 0;
    if (no_value_check)
      flags |= NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK;
    if (action->priv->optional)
      flags |= NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL;
    return nmb_validate_object_set_property_full (NMB_VALIDATE_REPORTER (scenario), target.get (), pspec->name, value,
                                                  static_cast<NmbValidateObjectSetPropertyFlags> (flags));
  }
  return nmb::validate::check_property (scenario, action, target.get (), pspec->name, value, TRUE);
}

} // namespace

NmbValidateActionReturn nmb::validate::execute_set_or_check_properties (NmbValidateScenario *scenario,
                                                                        NmbValidateAction *action)
{
  /* Every field is tried, so one run reports every wrong one; the result is that of the last
   * failing field, and ERROR when there was no property field at all. */
  bool any = false;
  NmbValidateActionReturn res = kError;
  for (const FieldCopy &f : copy_fields (action->structure)) {
    if (is_one_of (f.name, {"__scenario__", "__action__", "__res__", "playback-time", "repeat", "no-value-check"}))
      continue;
    const NmbValidateActionReturn field_res =
        set_or_check_property_field (scenario, action, f.name.c_str (), f.value->get ());
    if (!any || field_res != kOk)
      res = field_res;
    any = true;
  }
  return res;
}

/* ---- Timed values --------------------------------------------------------------------------- */

namespace {

/* The timed-value source feeding @property of @object: the bound one, or a new one bound now.
 * NULL after a report. */
ObjectPtr<NmbControlSource> control_source_for (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                GObject *object, const gchar *property, const gchar *field)
{
  if (!NMB_IS_OBJECT (object)) {
    REPORT ("Could not find timed value control source on %s", field);
    return nullptr;
  }
  NmbObject *owner = NMB_OBJECT (object);

  if (NmbControlBinding *bound = nmb_object_get_control_binding (owner, property)) {
    NmbControlSource *source = nullptr;
    g_object_get (bound, "control-source", &source, nullptr);
    nmb_object_unref (bound);
    if (!source)
      REPORT ("Could not find timed value control source on %s", field);
    return ObjectPtr<NmbControlSource> (source);
  }

  GType type = NMB_TYPE_INTERPOLATION_CONTROL_SOURCE;
  if (const gchar *name = nmb_structure_get_string (action->structure, "source-type")) {
    type = g_type_from_name (name);
    if (!type || !g_type_is_a (type, NMB_TYPE_TIMED_VALUE_CONTROL_SOURCE)) {
      REPORT ("Source type '%s' is not supported", name);
      return nullptr;
    }
  }
  ObjectPtr<NmbControlSource> source (NMB_CONTROL_SOURCE (g_object_ref_sink (g_object_new (type, nullptr))));

  if (NMB_IS_INTERPOLATION_CONTROL_SOURCE (source.get ())) {
    guint mode = NMB_INTERPOLATION_MODE_LINEAR;
    if (const gchar *text = nmb_structure_get_string (action->structure, "interpolation-mode"))
      nmb_validate_utils_enum_from_str (NMB_TYPE_INTERPOLATION_MODE, text, &mode);
    g_object_set (source.get (), "mode", static_cast<gint> (mode), nullptr);
  }

  const gchar *binding_type = nmb_structure_get_string (action->structure, "binding-type");
  NmbControlBinding *binding = g_strcmp0 (binding_type, "direct-absolute") == 0
                                   ? nmb_direct_control_binding_new_absolute (owner, property, source.get ())
                                   : nmb_direct_control_binding_new (owner, property, source.get ());
  /* A property that cannot be controlled would otherwise take values that never reach it. */
  if (!binding || !nmb_object_add_control_binding (owner, binding)) {
    REPORT ("Property '%s' can not be controlled", field);
    return nullptr;
  }
  return source;
}

NmbValidateActionReturn set_timed_value_property_field (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                        const gchar *field, const GValue *value)
{
  gdouble number;
  if (G_VALUE_HOLDS_DOUBLE (value)) {
    number = g_value_get_double (value);
  } else if (G_VALUE_HOLDS_INT (value)) {
    number = g_value_get_int (value);
  } else {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "Invalid value type for property '%s': %s", field, G_VALUE_TYPE_NAME (value));
    return kReported;
  }

  GParamSpec *pspec = nullptr;
  ObjectPtr<GObject> object (nmb::validate::get_target_object_property (scenario, action, field, &pspec));
  if (!object)
    return kReported;

  NmbClockTime timestamp = NMB_CLOCK_TIME_NONE;
  if (!nmb_validate_action_get_clocktime (scenario, action, "timestamp", &timestamp)) {
    REPORT ("Could get timestamp on %p\aA", action->structure);
    return kReported;
  }

  ObjectPtr<NmbControlSource> source = control_source_for (scenario, action, object.get (), pspec->name, field);
  if (!source)
    return kReported;

  if (!NMB_IS_TIMED_VALUE_CONTROL_SOURCE (source.get ())) {
    REPORT ("Could not find timed value control source on %s", field);
    return kReported;
  }
  if (!nmb_timed_value_control_source_set (NMB_TIMED_VALUE_CONTROL_SOURCE (source.get ()), timestamp, number)) {
    REPORT ("Could not set %s=%f at " NMB_TIME_FORMAT, field, number, NMB_TIME_ARGS (timestamp));
    return kReported;
  }
  return kOk;
}

} // namespace

NmbValidateActionReturn nmb::validate::execute_set_timed_value_properties (NmbValidateScenario *scenario,
                                                                           NmbValidateAction *action)
{
  bool any = false;
  NmbValidateActionReturn res = kError;
  for (const FieldCopy &f : copy_fields (action->structure)) {
    if (is_one_of (f.name, {"binding-type", "source-type", "interpolation-mode", "timestamp", "__scenario__",
                            "__action__", "__res__", "repeat", "playback-time"}))
      continue;
    any = true;
    res = set_timed_value_property_field (scenario, action, f.name.c_str (), f.value->get ());
    if (res != kOk)
      break;
  }
  return any ? res : kError;
}

/* ---- Variables ------------------------------------------------------------------------------ */

NmbValidateActionReturn nmb::validate::execute_set_vars (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  for (const FieldCopy &f : copy_fields (action->structure))
    nmb_structure_set_value (scenario->priv->vars, f.name.c_str (), f.value->get ());
  return kOk;
}

/* ---- Signals -------------------------------------------------------------------------------- */

NmbValidateActionReturn nmb::validate::execute_emit_signal (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbObjectPtr<NmbElement> element (nmb::validate::get_target_element (scenario, action));
  if (!element) {
    REPORT ("No element found");
    return kReported;
  }

  const gchar *signal_name = nmb_structure_get_string (action->structure, "signal-name");
  const guint signal_id = signal_name ? g_signal_lookup (signal_name, G_OBJECT_TYPE (element.get ())) : 0;
  if (!signal_id) {
    REPORT ("Invalid signal `%s::%s`", G_OBJECT_TYPE_NAME (element.get ()), signal_name ? signal_name : "(null)");
    return kReported;
  }
  GSignalQuery query;
  g_signal_query (signal_id, &query);

  Value params;
  if (const GValue *given = nmb_structure_get_value (action->structure, "params")) {
    if (G_VALUE_HOLDS_STRING (given)) {
      g_value_init (params.get (), NMB_TYPE_ARRAY);
      if (!nmb_value_deserialize (params.get (), g_value_get_string (given))) {
        REPORT ("\"params\" argument should be a value array or a string deserializable as value "
                "array, got string %s",
                g_value_get_string (given));
        return kReported;
      }
    } else if (NMB_VALUE_HOLDS_ARRAY (given)) {
      g_value_init (params.get (), NMB_TYPE_ARRAY);
      g_value_copy (given, params.get ());
    } else {
      REPORT ("\"params\" argument should be a value array, got %s", G_VALUE_TYPE_NAME (given));
      return kReported;
    }
  }

  const guint n_params = G_IS_VALUE (params.get ()) ? nmb_value_array_get_size (params.get ()) : 0;
  if (n_params != query.n_params) {
    REPORT ("Expected %d `params` got %d", query.n_params, n_params);
    return kReported;
  }

  std::vector<std::unique_ptr<Value>> args;
  args.push_back (std::make_unique<Value> ());
  g_value_init (args[0]->get (), G_OBJECT_TYPE (element.get ()));
  g_value_set_object (args[0]->get (), element.get ());
  for (guint i = 0; i < n_params; ++i) {
    const GValue *param = nmb_value_array_get_value (params.get (), i);
    const GType wanted = query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    auto arg = std::make_unique<Value> ();
    g_value_init (arg->get (), wanted);
    if (wanted == G_TYPE_BYTES && G_VALUE_HOLDS_STRING (param)) {
      const gchar *text = g_value_get_string (param);
      g_value_take_boxed (arg->get (), g_bytes_new (text, text ? strlen (text) : 0));
    } else if (!g_value_type_transformable (G_VALUE_TYPE (param), wanted) || !g_value_transform (param, arg->get ())) {
      REPORT ("Could not transform param %d from %s to %s", i, G_VALUE_TYPE_NAME (param), g_type_name (wanted));
      return kReported;
    }
    args.push_back (std::move (arg));
  }

  std::vector<GValue> instance_and_params (args.size ());
  for (std::size_t i = 0; i < args.size (); ++i)
    instance_and_params[i] = *args[i]->get ();
  /* The result is not wanted, but a signal with one needs somewhere to put it. */
  Value ignored;
  const GType return_type = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
  if (return_type != G_TYPE_NONE)
    g_value_init (ignored.get (), return_type);
  g_signal_emitv (instance_and_params.data (), signal_id, 0, return_type != G_TYPE_NONE ? ignored.get () : nullptr);
  return kOk;
}

/* ---- Application source push ---------------------------------------------------------------- */

namespace {

/* Shared by every appsrc-push of the process, so that counter-filled buffers keep counting. */
std::atomic<guint64> fill_counter{0};

guint64 uint64_field (const NmbStructure *structure, const gchar *name)
{
  const GValue *value = nmb_structure_get_value (structure, name);
  if (!value)
    return 0;
  Value converted;
  g_value_init (converted.get (), G_TYPE_UINT64);
  if (!g_value_type_transformable (G_VALUE_TYPE (value), G_TYPE_UINT64) || !g_value_transform (value, converted.get ()))
    return 0;
  return g_value_get_uint64 (converted.get ());
}

/* Whether a buffer of @size bytes may be made; reports when not. */
bool push_size_allowed (NmbValidateScenario *scenario, NmbValidateAction *action, guint64 size)
{
  if (size <= kMaxPushSize)
    return true;
  REPORT ("Can't push %llu bytes: a buffer of appsrc-push holds at most %llu bytes",
          static_cast<unsigned long long> (size), static_cast<unsigned long long> (kMaxPushSize));
  return false;
}

/* The bytes of "file-name" from "offset", "size" of them (all of the file when 0). */
BufferPtr buffer_from_file (NmbValidateScenario *scenario, NmbValidateAction *action, guint64 offset, guint64 size)
{
  const gchar *file_name = nmb_structure_get_string (action->structure, "file-name");
  if (!file_name) {
    REPORT ("Missing file-name property.");
    return nullptr;
  }
  ObjectPtr<GFile> file (g_file_new_for_path (file_name));
  GError *error = nullptr;
  ObjectPtr<GFileInputStream> stream (g_file_read (file.get (), nullptr, &error));
  if (!stream) {
    REPORT ("Could not open file for action. Error: %s", error->message);
    g_error_free (error);
    return nullptr;
  }
  if (offset) {
    const gssize skipped = g_input_stream_skip (G_INPUT_STREAM (stream.get ()), offset, nullptr, &error);
    if (skipped < 0) {
      REPORT ("Could not skip to offset. Error: %s", error->message);
      g_error_free (error);
      return nullptr;
    }
    if (static_cast<guint64> (skipped) < offset) {
      REPORT ("Could not skip to offset, only skipped: %llu", static_cast<unsigned long long> (skipped));
      return nullptr;
    }
  }
  if (!size) {
    ObjectPtr<GFileInfo> info (
        g_file_query_info (file.get (), G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE, nullptr, &error));
    if (!info) {
      REPORT ("Could not query file size. Error: %s", error->message);
      g_error_free (error);
      return nullptr;
    }
    size = static_cast<guint64> (g_file_info_get_size (info.get ()));
  }
  if (!push_size_allowed (scenario, action, size))
    return nullptr;

  BufferPtr buffer (nmb_buffer_new_allocate (nullptr, size, nullptr));
  NmbMapInfo map;
  if (!buffer || !nmb_buffer_map (buffer.get (), &map, NMB_MAP_WRITE)) {
    REPORT ("Could not read input file. Error: %s", "no memory for the data");
    return nullptr;
  }
  gsize read = 0;
  const gboolean ok = g_input_stream_read_all (G_INPUT_STREAM (stream.get ()), map.data, size, &read, nullptr, &error);
  nmb_buffer_unmap (buffer.get (), &map);
  if (!ok) {
    REPORT ("Could not read input file. Error: %s", error->message);
    g_error_free (error);
    return nullptr;
  }
  if (read < size) {
    REPORT ("Could read enough data, only read: %llu", static_cast<unsigned long long> (read));
    return nullptr;
  }
  return buffer;
}

/* A buffer made as "fill-mode" says; NULL after a report. Invalid modes end the run. */
BufferPtr make_buffer (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const guint64 offset = uint64_field (action->structure, "offset");
  guint64 size = uint64_field (action->structure, "size");
  const gchar *mode = nmb_structure_get_string (action->structure, "fill-mode");

  if (!mode || g_strcmp0 (mode, "file") == 0)
    return buffer_from_file (scenario, action, offset, size);

  const bool nothing = g_strcmp0 (mode, "nothing") == 0;
  const bool zero = g_strcmp0 (mode, "zero") == 0;
  const bool counter = g_strcmp0 (mode, "counter") == 0;
  if (!nothing && !zero && !counter)
    nmb_validate_error_structure (action, "Invalid value for 'fill-mode': '%s'", mode);
  if (!size)
    size = 1000;
  if (counter && size < sizeof (guint64))
    nmb_validate_error_structure (action, "Can't fill with counter size > %llu required",
                                  static_cast<unsigned long long> (sizeof (guint64)));
  if (!push_size_allowed (scenario, action, size))
    return nullptr;

  BufferPtr buffer (nmb_buffer_new_allocate (nullptr, size, nullptr));
  NmbMapInfo map;
  if (!buffer || !nmb_buffer_map (buffer.get (), &map, NMB_MAP_WRITE)) {
    REPORT ("Could not allocate a buffer of %llu bytes", static_cast<unsigned long long> (size));
    return nullptr;
  }
  // Every mode starts from zeros: no byte of the process's memory goes out as data.
  memset (map.data, 0, map.size);
  if (counter) {
    /* Whole words only: the bytes after the last one stay zero. */
    for (gsize i = 0; i + sizeof (guint64) <= map.size; i += sizeof (guint64)) {
      const guint64 word = fill_counter.fetch_add (1);
      memcpy (map.data + i, &word, sizeof word);
    }
  }
  nmb_buffer_unmap (buffer.get (), &map);
  return buffer;
}

/* "caps" and "segment" of the action around @buffer; NULL after a report. */
SamplePtr make_sample (NmbValidateScenario *scenario, NmbValidateAction *action, NmbElement *appsrc, NmbBuffer *buffer)
{
  CapsPtr caps;
  if (const GValue *value = nmb_structure_get_value (action->structure, "caps")) {
    if (G_VALUE_HOLDS_STRING (value)) {
      caps.reset (nmb_caps_from_string (g_value_get_string (value)));
      if (!caps) {
        REPORT ("Invalid caps string: %s", g_value_get_string (value));
        return nullptr;
      }
    } else {
      const NmbCaps *given = NMB_VALUE_HOLDS_CAPS (value) ? boxed_caps (value) : nullptr;
      if (!given) {
        REPORT ("Could not get caps value");
        return nullptr;
      }
      caps.reset (nmb_caps_copy (given));
    }
  }

  SamplePtr sample (nmb_sample_new (buffer, caps.get (), nullptr, nullptr));

  if (const GValue *value = nmb_structure_get_value (action->structure, "segment")) {
    if (!holds_structure (value)) {
      REPORT ("Segment field not in right format (expected NmbStructure).");
      return nullptr;
    }
    NmbStructure *fields = const_cast<NmbStructure *> (boxed_structure (value));
    gint format = NMB_FORMAT_UNDEFINED;
    if (const gchar *text = nmb_structure_get_string (fields, "format")) {
      guint parsed = NMB_FORMAT_UNDEFINED;
      nmb_validate_utils_enum_from_str (NMB_TYPE_FORMAT, text, &parsed);
      format = static_cast<gint> (parsed);
    } else if (!nmb_structure_get_enum (fields, "format", NMB_TYPE_FORMAT, &format)) {
      NmbFormat from_src = NMB_FORMAT_UNDEFINED;
      if (g_object_class_find_property (G_OBJECT_GET_CLASS (appsrc), "format"))
        g_object_get (appsrc, "format", &from_src, nullptr);
      format = from_src;
    }
    NmbSegment segment;
    nmb_segment_init (&segment, static_cast<NmbFormat> (format));
    const struct {
      const char *name;
      guint64 *field;
    } times[] = {{"base", &segment.base},         {"offset", &segment.offset},     {"time", &segment.time},
                 {"position", &segment.position}, {"duration", &segment.duration}, {"start", &segment.start},
                 {"stop", &segment.stop}};
    for (const auto &t : times) {
      NmbClockTime time;
      if (nmb_validate_utils_get_clocktime (fields, t.name, &time))
        *t.field = time;
    }
    nmb_structure_get_double (fields, "rate", &segment.rate);
    nmb_sample_set_segment (sample.get (), &segment);
  }
  return sample;
}

/* The appsink named @text: "name" in the scenario's pipeline, "pipeline/name" in a running
 * sub-pipeline. @pipeline_out receives the pipeline searched. NULL after a report only when the
 * sub-pipeline is unknown (@reported set); otherwise the caller reports. */
NmbElement *element_in_pipeline_path (NmbValidateScenario *scenario, NmbValidateAction *action, const gchar *text,
                                      NmbObjectPtr<NmbElement> &pipeline_out, bool &reported)
{
  reported = false;
  std::string_view path (text);
  std::string name (path);
  const auto slash = path.find ('/');
  if (slash != std::string_view::npos) {
    std::string pipeline_name (path.substr (0, slash));
    name = std::string (path.substr (slash + 1));
    pipeline_out.reset (nmb_validate_scenario_get_sub_pipeline (scenario, pipeline_name.c_str ()));
    if (!pipeline_out) {
      REPORT ("Could not find subpipeline `%s`", pipeline_name.c_str ());
      reported = true;
      return nullptr;
    }
  } else {
    pipeline_out.reset (nmb_validate_scenario_get_pipeline (scenario));
  }
  if (!pipeline_out || !NMB_IS_BIN (pipeline_out.get ()))
    return nullptr;
  return nmb_bin_get_by_name (NMB_BIN (pipeline_out.get ()), name.c_str ());
}

} // namespace

NmbValidateActionReturn nmb::validate::execute_appsrc_push (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const NmbState target_state = scenario->priv->target_state;

  NmbObjectPtr<NmbElement> appsrc (nmb::validate::get_target_element (scenario, action));
  if (!appsrc) {
    REPORT ("No element found.");
    return kReported;
  }

  SamplePtr sample;
  if (const gchar *from = nmb_structure_get_string (action->structure, "from-appsink")) {
    NmbObjectPtr<NmbElement> pipeline;
    bool reported = false;
    NmbObjectPtr<NmbElement> appsink (element_in_pipeline_path (scenario, action, from, pipeline, reported));
    if (reported)
      return kReported;
    const char *name = strchr (from, '/') ? strchr (from, '/') + 1 : from;
    if (!appsink || !NMB_IS_APP_SINK (appsink.get ())) {
      REPORT ("Couldn't find appsink %s in %p\aA", name, pipeline.get ());
      return kReported;
    }
    NmbSample *pulled = nullptr;
    g_signal_emit_by_name (appsink.get (), "pull-sample", &pulled);
    sample.reset (pulled);
    /* An appsink at its end has no sample: pushing nothing would never complete the action. */
    if (!sample) {
      REPORT ("Could not pull a sample from appsink %s", name);
      return kReported;
    }
  } else {
    BufferPtr buffer = make_buffer (scenario, action);
    if (!buffer)
      return kReported;
    const struct {
      const char *name;
      NmbClockTime *field;
    } times[] = {{"pts", &NMB_BUFFER_PTS (buffer.get ())},
                 {"dts", &NMB_BUFFER_DTS (buffer.get ())},
                 {"duration", &NMB_BUFFER_DURATION (buffer.get ())}};
    for (const auto &t : times) {
      NmbClockTime time = NMB_CLOCK_TIME_NONE;
      if (nmb_validate_action_get_clocktime (scenario, action, t.name, &time) == TRUE)
        *t.field = time;
    }
    sample = make_sample (scenario, action, appsrc.get (), buffer.get ());
    if (!sample)
      return kReported;
  }

  /* Also for a pulled sample: without the peer the action could never be finished. */
  NmbObjectPtr<NmbPad> src (nmb_element_get_static_pad (appsrc.get (), "src"));
  NmbObjectPtr<NmbPad> peer (src ? nmb_pad_get_peer (src.get ()) : nullptr);
  if (!peer) {
    REPORT ("Action failed, pad not linked");
    return kReported;
  }

  if (!g_signal_lookup ("push-sample", G_OBJECT_TYPE (appsrc.get ()))) {
    REPORT ("push-buffer signal failed in action.");
    return kReported;
  }
  nmb::validate::scenario_chain_data_add_action (peer.get (), action);

  NmbFlowReturn flow = NMB_FLOW_OK;
  g_signal_emit_by_name (appsrc.get (), "push-sample", sample.get (), &flow);
  if (flow != NMB_FLOW_OK) {
    REPORT ("push-buffer signal failed in action.");
    return kReported;
  }

  if (target_state == NMB_STATE_PAUSED || target_state == NMB_STATE_PLAYING)
    return kAsync;
  nmb_validate_printf (nullptr, "Pipeline is not ready to push buffers, interlacing appsrc-push action...\n");
  return kNonBlocking;
}

/* ---- Application source end ----------------------------------------------------------------- */

NmbValidateActionReturn nmb::validate::execute_appsrc_eos (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  GCharPtr text = structure_text (action->structure);
  NmbObjectPtr<NmbElement> appsrc (nmb::validate::get_target_element (scenario, action));
  if (!appsrc) {
    REPORT ("No element found for action: %s", text.get ());
    return kReported;
  }
  NmbFlowReturn flow = NMB_FLOW_ERROR;
  if (g_signal_lookup ("end-of-stream", G_OBJECT_TYPE (appsrc.get ())))
    g_signal_emit_by_name (appsrc.get (), "end-of-stream", &flow);
  if (flow != NMB_FLOW_OK) {
    REPORT ("Failed to emit end-of-stream signal for action: %s", text.get ());
    return kReported;
  }
  return kOk;
}

/* ---- Application sink forwarding ------------------------------------------------------------ */

NmbValidateActionReturn nmb::validate::execute_appsink_forward_to_appsrc (NmbValidateScenario *scenario,
                                                                          NmbValidateAction *action)
{
  const gchar *sink_text = nmb_structure_get_string (action->structure, "sink");
  const gchar *src_text = nmb_structure_get_string (action->structure, "src");

  NmbObjectPtr<NmbElement> sink_pipeline, src_pipeline;
  bool reported = false;
  NmbObjectPtr<NmbElement> appsink (
      sink_text ? element_in_pipeline_path (scenario, action, sink_text, sink_pipeline, reported) : nullptr);
  if (reported)
    return kReported;
  NmbObjectPtr<NmbElement> appsrc (
      src_text ? element_in_pipeline_path (scenario, action, src_text, src_pipeline, reported) : nullptr);
  if (reported)
    return kReported;

  if (!appsink || !NMB_IS_APP_SINK (appsink.get ())) {
    REPORT ("Could not find appsink '%s' (%p\aA"
            ") in %p\aA",
            sink_text ? sink_text : "(null)", appsink.get (), sink_pipeline.get ());
    return kReported;
  }
  if (!appsrc || !NMB_IS_APP_SRC (appsrc.get ())) {
    REPORT ("Could not find appsrc '%s' (%p\aA"
            ") in %p\aA",
            src_text ? src_text : "(null)", appsrc.get (), src_pipeline.get ());
    return kReported;
  }

  gboolean forward_eos = TRUE;
  nmb_structure_get_boolean (action->structure, "forward-eos", &forward_eos);

  NmbAppSinkCallbacks callbacks = {};
  if (forward_eos)
    callbacks.eos = nmb::validate::appsink_forward_eos;
  callbacks.new_sample = nmb::validate::appsink_forward_sample;
  nmb_app_sink_set_callbacks (NMB_APP_SINK (appsink.get ()), &callbacks, nmb_object_ref (appsrc.get ()),
                              nmb_object_unref);
  return kOk;
}

/* ---- Last sample ---------------------------------------------------------------------------- */

namespace {

/* What the "notify::last-sample" handler holds: the action, and who finishes it (the handler or
 * the executor seeing a sample already there), decided once. Shared between the handler's
 * closure and the executor, which may still look at it after the handler went. */
struct LastSampleWait {
  explicit LastSampleWait (NmbValidateAction *a) : action (nmb_validate_action_ref (a)) {}
  LastSampleWait (const LastSampleWait &) = delete;
  LastSampleWait &operator= (const LastSampleWait &) = delete;
  ~LastSampleWait () { nmb_validate_action_unref (action); }
  NmbValidateAction *action;
  std::atomic<bool> claimed{false};
};
using LastSampleHandle = std::shared_ptr<LastSampleWait>;

void last_sample_handle_free (gpointer data, GClosure *)
{
  delete static_cast<LastSampleHandle *> (data);
}

void last_sample_notify_cb (NmbElement *sink, GParamSpec *, LastSampleHandle *handle)
{
  LastSampleHandle wait = *handle;
  if (wait->claimed.exchange (true))
    return;
  NmbValidateAction *action = wait->action;
  if (ObjectPtr<NmbValidateScenario> scenario{nmb_validate_action_get_scenario (action)})
    nmb::validate::check_last_sample_checksum (scenario.get (), action, sink);
  else
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No pipeline anymore, can't check last sample");
  /* Releases @handle once this emission ends. */
  g_signal_handlers_disconnect_by_data (sink, handle);
  nmb_validate_action_set_done (action);
}

bool sink_matches_last_sample_specs (NmbElement *sink, const gchar *name, const gchar *factory_name, NmbCaps *caps)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (sink), "last-sample");
  if (!pspec || !g_type_is_a (pspec->value_type, NMB_TYPE_SAMPLE))
    return false;
  if (!name && !factory_name && !caps)
    return true;
  if (name && g_strcmp0 (NMB_OBJECT_NAME (sink), name) == 0)
    return true;
  if (factory_name) {
    NmbElementFactory *factory = nmb_element_get_factory (sink);
    if (factory && g_strcmp0 (nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (factory)), factory_name) == 0)
      return true;
  }
  if (caps) {
    NmbObjectPtr<NmbPad> pad (nmb_element_get_static_pad (sink, "sink"));
    CapsPtr current (pad ? nmb_pad_get_current_caps (pad.get ()) : nullptr);
    if (!current) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "No caps set yet, can't check it.");
      return false;
    }
    if (nmb_caps_can_intersect (current.get (), caps)) {
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Matches caps: %p\aA", current.get ());
      return true;
    }
  }
  return false;
}

} // namespace

NmbValidateActionReturn nmb::validate::execute_check_last_sample (NmbValidateScenario *scenario,
                                                                  NmbValidateAction *action)
{
  const gchar *name = nmb_structure_get_string (action->structure, "sink-name");
  const gchar *factory_name = nmb_structure_get_string (action->structure, "sink-factory-name");
  CapsPtr caps;
  if (const gchar *text = nmb_structure_get_string (action->structure, "sinkpad-caps")) {
    caps.reset (nmb_caps_from_string (text));
    /* Walking with no caps would match any sink: refuse instead. */
    if (!caps) {
      REPORT ("Invalid caps string: %s", text);
      return kReported;
    }
  }

  NmbObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return kReported;

  NmbObjectPtr<NmbElement> sink;
  if (NMB_IS_BIN (pipeline.get ())) {
    IteratorPtr it (nmb_bin_iterate_recurse (NMB_BIN (pipeline.get ())));
    bool done = false;
    while (!done) {
      Value item;
      switch (nmb_iterator_next (it.get (), item.get ())) {
        case NMB_ITERATOR_OK: {
          auto *element = static_cast<NmbElement *> (g_value_get_object (item.get ()));
          if (!sink_matches_last_sample_specs (element, name, factory_name, caps.get ()))
            break;
          if (sink && !nmb_object_has_as_ancestor (NMB_OBJECT (element), NMB_OBJECT (sink.get ()))) {
            GCharPtr text = structure_text (action->structure);
            REPORT ("Could not \"check-last-sample\" as several elements were found from describing "
                    "string: '%s' (%s and %s match)",
                    text.get (), NMB_OBJECT_NAME (sink.get ()), NMB_OBJECT_NAME (element));
          }
          sink.reset (NMB_ELEMENT (nmb_object_ref (element)));
          break;
        }
        case NMB_ITERATOR_RESYNC:
          nmb_iterator_resync (it.get ());
          sink.reset ();
          break;
        default:
          done = true;
          break;
      }
    }
  }
  if (!sink) {
    REPORT ("Could not \"check-last-sample\" as no sink was found from description: '%p\aA"
            "'",
            action->structure);
    return kReported;
  }

  auto wait = std::make_shared<LastSampleWait> (action);
  auto *handle = new LastSampleHandle (wait);
  g_signal_connect_data (sink.get (), "notify::last-sample", G_CALLBACK (last_sample_notify_cb), handle,
                         last_sample_handle_free, static_cast<GConnectFlags> (0));
  NmbSample *sample = nullptr;
  g_object_get (sink.get (), "last-sample", &sample, nullptr);
  if (!sample)
    return kAsync;
  nmb_sample_unref (sample);
  /* A notification racing with this read may have taken the action already. */
  if (wait->claimed.exchange (true))
    return kAsync;
  g_signal_handlers_disconnect_by_data (sink.get (), handle);
  return nmb::validate::check_last_sample_checksum (scenario, action, sink.get ());
}

/* ---- Pad caps ------------------------------------------------------------------------------- */

NmbValidateActionReturn nmb::validate::execute_check_pad_caps (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const gchar *mode = nmb_structure_get_string (action->structure, "comparision-mode");
  NmbObjectPtr<NmbElement> pipeline (pipeline_or_report (scenario, action));
  if (!pipeline)
    return kReported;

  ElementList elements (nmb::validate::find_elements_defined_in_action (scenario, action));
  if (!elements.list) {
    REPORT ("Could not find any element from %p\aA", action->structure);
    return kReported;
  }
  if (elements.list->next) {
    REPORT ("More than one element found from %p\aA", action->structure);
    return kReported;
  }
  auto *element = static_cast<NmbElement *> (elements.list->data);

  const gchar *pad_name = nmb_structure_get_string (action->structure, "pad");
  NmbObjectPtr<NmbPad> pad (pad_name ? nmb_element_get_static_pad (element, pad_name) : nullptr);
  if (!pad) {
    REPORT ("Could not find pad %s in %p\aA", pad_name ? pad_name : "(null)", element);
    return kReported;
  }
  CapsPtr current (nmb_pad_get_current_caps (pad.get ()));

  CapsPtr expected;
  if (const GValue *value = nmb_structure_get_value (action->structure, "expected-caps")) {
    if (holds_structure (value)) {
      expected.reset (nmb_caps_new_empty ());
      nmb_caps_append_structure (expected.get (), nmb_structure_copy (boxed_structure (value)));
    } else if (NMB_VALUE_HOLDS_CAPS (value) && boxed_caps (value)) {
      expected.reset (nmb_caps_ref (const_cast<NmbCaps *> (boxed_caps (value))));
    } else if (G_VALUE_HOLDS_STRING (value) && g_value_get_string (value)) {
      // Caps written as plain text ("expected-caps=\"video/x-raw, width=(int)320\"").
      expected.reset (nmb_caps_from_string (g_value_get_string (value)));
      if (!expected) {
        REPORT ("Invalid caps string: %s", g_value_get_string (value));
        return kReported;
      }
    } else {
      // Taken as absent, it would pass an "equal" check against a pad without caps.
      REPORT ("`expected-caps` must be caps, a structure or caps text, got %s", G_VALUE_TYPE_NAME (value));
      return kReported;
    }
  }

  if (!mode || g_strcmp0 (mode, "intersect") == 0) {
    if (!expected) {
      REPORT ("Can't intersect with NULL expected caps");
      return kReported;
    }
    if (!current || !nmb_caps_can_intersect (expected.get (), current.get ())) {
      REPORT ("Caps can't intesect. Expected: \n - %p\aA"
              "\nGot:\n - %p\aA",
              expected.get (), current.get ());
      return kReported;
    }
    return kOk;
  }
  if (g_strcmp0 (mode, "equal") == 0) {
    const bool equal =
        (!expected && !current) || (expected && current && nmb_caps_is_equal (expected.get (), current.get ()));
    if (!equal) {
      REPORT ("Caps do not match. Expected: %p\aA"
              " got %p\aA",
              expected.get (), current.get ());
      return kReported;
    }
    return kOk;
  }
  REPORT ("Invalid caps `comparision-type`: '%s'", mode);
  return kReported;
}

/* ---- Outside command ------------------------------------------------------------------------ */

NmbValidateActionReturn nmb::validate::execute_run_command (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  nmb::validate::StrvPtr argv (nmb_validate_utils_get_strv (action->structure, "argv"));
  if (!argv || !argv.get ()[0]) {
    REPORT ("Couldn't find `argv` as array of strings in %p\aA", action->structure);
    return kReported;
  }

  ObjectPtr<GSubprocessLauncher> launcher (g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_PIPE));
  /* The child is no part of this run: it must not play our scenarios or read our configuration. */
  g_subprocess_launcher_unsetenv (launcher.get (), "NMB_VALIDATE_SCENARIO");
  g_subprocess_launcher_unsetenv (launcher.get (), "NMB_VALIDATE_CONFIG");

  if (const GValue *env = nmb_structure_get_value (action->structure, "env")) {
    if (!holds_structure (env)) {
      REPORT ("The `env` parameter should be a NmbStructure, got %s", G_VALUE_TYPE_NAME (env));
      return kReported;
    }
    for (const FieldCopy &f : copy_fields (boxed_structure (env))) {
      /* Values that are not text are given as their text form: env=[e, COUNT=3] sets "3". */
      GCharPtr text (G_VALUE_HOLDS_STRING (f.value->get ()) ? g_value_dup_string (f.value->get ())
                                                            : nmb_value_serialize (f.value->get ()));
      g_subprocess_launcher_setenv (launcher.get (), f.name.c_str (), text ? text.get () : "", TRUE);
    }
  }

  nmb::validate::child_launcher_prepare (launcher.get ());
  GError *error = nullptr;
  ObjectPtr<GSubprocess> child (g_subprocess_launcher_spawnv (launcher.get (), argv.get (), &error));
  if (!child) {
    REPORT ("Couldn't start subprocess: %s", error->message);
    g_error_free (error);
    return kReported;
  }

  // Bounded: a command that never ends would hold the whole run, as the main loop waits for it.
  const guint bound_ms = nmb::validate::action_time_bound_ms (action, kRunCommandBoundMs);
  nmb::validate::ChildOutcome outcome = nmb::validate::child_process_wait_bounded (child.get (), bound_ms);
  // Standard error is whatever bytes the command wrote: only its exit status tells success.
  GCharPtr text (g_utf8_make_valid (outcome.error_output.data (), static_cast<gssize> (outcome.error_output.size ())));
  if (outcome.timed_out) {
    REPORT ("Sub command did not end within %u ms and was killed. Stderr: %s", bound_ms, text.get ());
    return kReported;
  }
  /* A child killed by a signal has no exit status but has not succeeded either. */
  if (!outcome.successful) {
    REPORT ("Sub command failed. Stderr: %s", text.get ());
    return kReported;
  }
  return kOk;
}

/* ---- Sub-pipeline action -------------------------------------------------------------------- */

NmbValidateActionReturn nmb::validate::execute_on_sub_scenario (NmbValidateScenario *scenario,
                                                                NmbValidateAction *action)
{
  NmbValidateScenario *sub_scenario_raw = nullptr;
  const NmbValidateActionReturn found = nmb_validate_action_get_execution_scenario (action, &sub_scenario_raw);
  ObjectPtr<NmbValidateScenario> sub_scenario (sub_scenario_raw);
  if (found != kOk) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR,
                      "Action %p\aA"
                      " could not get execution scenario",
                      action->structure);
    return found;
  }

  const GValue *value = nmb_structure_get_value (action->structure, "action");
  const NmbStructure *sub_structure = value && holds_structure (value) ? boxed_structure (value) : nullptr;
  if (!sub_structure) {
    REPORT ("Could not get `action` structure");
    return kReported;
  }
  NmbValidateActionType *type = nmb::validate::find_action_type (nmb_structure_get_name (sub_structure));
  if (!type) {
    REPORT ("Action type %s no found", nmb_structure_get_name (sub_structure));
    return kReported;
  }

  NmbValidateAction *sub_action =
      nmb::validate::create_sub_action (sub_scenario.get (), nullptr, action, nmb_structure_copy (sub_structure), 0, 0);
  {
    NmbValidateScenarioPrivate *priv = sub_scenario->priv;
    nmb::ScopedLock lock (&priv->lock);
    /* The list takes the sub-action's first reference. */
    priv->actions = g_list_prepend (priv->actions, sub_action);
  }

  NmbValidateSubScenarioDone *record = nmb::validate::sub_scenario_done_new (action);
  NmbValidateActionReturn res;
  gulong handler;
  {
    /* Held until the result is known, so that the completion cannot run before it. */
    nmb::ScopedLock lock (&record->mutex);
    record->handler_id = g_signal_connect_data (sub_scenario.get (), "action-done",
                                                G_CALLBACK (nmb::validate::on_sub_scenario_action_done), record,
                                                nmb::validate::sub_scenario_done_free, static_cast<GConnectFlags> (0));
    nmb_validate_print_action (action, nullptr);
    res = nmb_validate_execute_action (type, sub_action);
    sub_action->priv->state = res;

    if (res == kAsync || res == kNonBlocking)
      return res;
    /* Disconnecting frees the record: leave its mutex first. */
    handler = record->handler_id;
    record->handler_id = 0;
  }
  if (handler)
    g_signal_handler_disconnect (sub_scenario.get (), handler);
  nmb_validate_action_set_done (sub_action);
  return res;
}

/* ---- Registry checks ------------------------------------------------------------------------ */

NmbValidateActionReturn nmb::validate::execute_check_action_type_calls (NmbValidateScenario *scenario,
                                                                        NmbValidateAction *action)
{
  gint n = 0;
  if (!nmb_structure_get_int (action->structure, "n", &n)) {
    REPORT ("No `n`!");
    return kReported;
  }
  const gchar *type_name = nmb_structure_get_string (action->structure, "type");
  if (!type_name) {
    REPORT ("No `type`!");
    return kReported;
  }
  NmbValidateActionType *type = nmb::validate::find_action_type (type_name);
  if (!type) {
    REPORT ("Can't find `%s`!", type_name);
    return kReported;
  }
  const gint calls = nmb::validate::action_type_get_n_calls (type);
  if (calls != n) {
    REPORT ("%s called %d times instead of expected %d", type_name, calls, n);
    return kReported;
  }
  return kOk;
}

NmbValidateActionReturn nmb::validate::execute_check_subaction_level (NmbValidateScenario *scenario,
                                                                      NmbValidateAction *action)
{
  gint level = 0;
  if (!nmb_structure_get_int (action->structure, "level", &level)) {
    REPORT ("No `n`!");
    return kReported;
  }
  const guint actual = action->priv->subaction_level;
  if (level < 0 || static_cast<guint> (level) != actual) {
    REPORT ("Expected subaction level %d, got %d", level, static_cast<gint> (actual));
    return kReported;
  }
  return kOk;
}
