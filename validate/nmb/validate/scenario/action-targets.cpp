/* Reaching into a pipeline for the built-in actions: element lookup, property paths, probes that
 * finish actions, sink checks, application sink forwarding, chain completion and sub-pipelines. */
#include "nmb/validate/scenario/action-targets.h"

#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/elementfactory.h>
#include <nmb/iterator.h>
#include <nmb/mutex-guard.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>
#include <nmb/sample.h>
#include <nmb/segment.h>
#include <nmb/value.h>
#include <nmb/video/video-event.h>
#include <nmb/video/video-timecode.h>

#include <optional>
#include <string>
#include <string_view>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/output.h"
#include "nmb/validate/pipeline-monitor.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"
#include "nmb/validate/utils.h"

using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;

namespace nmb::validate {

namespace {

// Unsets the value on the way out, but only if it was initialised. Early returns from a loop
// therefore need no cleanup of their own, and neither does a conversion that failed and left the
// value unset. Filling it again in a loop still needs an explicit g_value_unset between rounds.
struct ValueGuard {
  GValue value = G_VALUE_INIT;
  ~ValueGuard ()
  {
    if (G_IS_VALUE (&value))
      g_value_unset (&value);
  }
};

// Owns the iterator for the enclosing scope and frees it on return. It is brace-initialised
// straight from the call that makes the iterator, and a NULL one is left alone.
struct IteratorGuard {
  NmbIterator *it;
  ~IteratorGuard ()
  {
    if (it)
      nmb_iterator_free (it);
  }
};

} // namespace

// Formats the message here and then hands it on through "%s", so that a percent sign inside an
// already expanded name or value is not read as a format directive a second time. A NULL @issue
// falls back to "scenario::execution-error"; another id is passed on as given.
void report_action (NmbValidateScenario *scenario, NmbValidateAction *action, const char *issue,
                    const char *message_format, ...)
{
  va_list args;
  va_start (args, message_format);
  std::string message = vformat (message_format, args);
  va_end (args);
  nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action,
                              NMB_VALIDATE_ISSUE_ID (issue ? issue : "scenario::execution-error"), "%s",
                              message.c_str ());
}

// Returns a new reference the caller must release. On NULL the error has already been reported, so
// the caller should just stop and not report it again.
NmbElement *pipeline_or_report (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  if (!pipeline)
    report_action (scenario, action, nullptr, "Can't execute a '%s' action after the pipeline has been destroyed.",
                   action->type);
  return pipeline;
}

} // namespace nmb::validate

using nmb::validate::IteratorGuard;
using nmb::validate::report_action;
using nmb::validate::ValueGuard;

/* Elements */

NmbElement *nmb::validate::get_target_element (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No pipeline set anymore!");
    return nullptr;
  }
  const gchar *name = nmb_structure_get_string (action->structure, "target-element-name");
  if (!name)
    return nullptr;
  // The pipeline itself can be the target. It is compared first because the lookup below searches
  // inside the bin; release() hands the reference already held to the caller.
  if (g_strcmp0 (NMB_OBJECT_NAME (pipeline.get ()), name) == 0)
    return pipeline.release ();

  NmbElement *target = NMB_IS_BIN (pipeline.get ()) ? nmb_bin_get_by_name (NMB_BIN (pipeline.get ()), name) : nullptr;
  if (!target)
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Target element with given name (%s) not found", name);
  return target;
}

// Either criterion is enough: with both given, an element of the right klass passes even if its
// factory name differs. A NULL criterion is skipped, and an element without a factory can match by
// klass alone.
static gboolean element_matches_klass_or_factory (NmbElement *element, const gchar *klass, const gchar *factory_name)
{
  if (klass && nmb_validate_element_has_klass (element, klass))
    return TRUE;
  if (factory_name) {
    NmbElementFactory *factory = nmb_element_get_factory (element);
    if (factory && g_strcmp0 (nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (factory)), factory_name) == 0)
      return TRUE;
  }
  return FALSE;
}

// Walks the pipeline and its nested bins and returns a list with one reference per element, to be
// freed with g_list_free_full and nmb_object_unref. Matches are prepended, so they come in reverse
// order of the walk. NULL stands for no pipeline, no criterion and no match alike.
GList *nmb::validate::get_target_elements_by_klass_or_factory_name (NmbValidateScenario *scenario,
                                                                    NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline)
    return nullptr;
  const gchar *klass = nmb_structure_get_string (action->structure, "target-element-klass");
  const gchar *factory_name = nmb_structure_get_string (action->structure, "target-element-factory-name");
  if (!klass && !factory_name)
    return nullptr;

  GList *result = nullptr;
  // The recursive walk covers what is inside the bin, so the pipeline is tested on its own here.
  if (element_matches_klass_or_factory (pipeline.get (), klass, factory_name))
    result = g_list_prepend (result, nmb_object_ref (pipeline.get ()));
  if (!NMB_IS_BIN (pipeline.get ()))
    return result;

  IteratorGuard it{nmb_bin_iterate_recurse (NMB_BIN (pipeline.get ()))};
  ValueGuard item;
  bool done = false;
  while (!done) {
    switch (nmb_iterator_next (it.it, &item.value)) {
      case NMB_ITERATOR_OK: {
        auto *child = static_cast<NmbElement *> (g_value_get_object (&item.value));
        // A resync restarts the walk while the matches found so far stay in the list, so elements
        // can come by again. The g_list_find test keeps them from being listed, and referenced,
        // twice.
        if (element_matches_klass_or_factory (child, klass, factory_name) && !g_list_find (result, child))
          result = g_list_prepend (result, nmb_object_ref (child));
        // Drops the reference the item holds, which is why a match needs one of its own above. The
        // value must also be empty again before the next round fills it.
        g_value_unset (&item.value);
        break;
      }
      case NMB_ITERATOR_RESYNC:
        nmb_iterator_resync (it.it);
        break;
      // The end of the walk and an iterator error both land here; after an error the matches
      // gathered so far are still returned.
      default:
        done = true;
        break;
    }
  }
  return result;
}

// The name takes precedence: if "target-element-name" is present but nothing carries that name,
// the result is NULL and the klass and factory fields are not tried. The list owns one reference
// per element in both cases.
GList *nmb::validate::find_elements_defined_in_action (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  if (nmb_structure_has_field (action->structure, "target-element-name")) {
    NmbElement *target = nmb::validate::get_target_element (scenario, action);
    return target ? g_list_append (nullptr, target) : nullptr;
  }
  if (nmb_structure_has_field (action->structure, "target-element-klass") ||
      nmb_structure_has_field (action->structure, "target-element-factory-name"))
    return nmb::validate::get_target_elements_by_klass_or_factory_name (scenario, action);
  return nullptr;
}

/* Property paths */

static NmbPad *find_pad (NmbElement *element, const gchar *name)
{
  IteratorGuard it{nmb_element_iterate_pads (element)};
  ValueGuard item;
  while (true) {
    switch (nmb_iterator_next (it.it, &item.value)) {
      case NMB_ITERATOR_OK: {
        auto *pad = static_cast<NmbPad *> (g_value_get_object (&item.value));
        if (g_strcmp0 (NMB_PAD_NAME (pad), name) == 0)
          return NMB_PAD (nmb_object_ref (pad));
        g_value_unset (&item.value);
        break;
      }
      case NMB_ITERATOR_RESYNC:
        nmb_iterator_resync (it.it);
        break;
      default:
        return nullptr;
    }
  }
}

// Resolves "element::prop", "element.pad::prop" and longer chains such as "element::child::prop",
// where each property before the last must hold an object. Returns a new reference to the object
// that owns the last property and puts that property's spec in @pspec; the spec belongs to the
// object's class and must not be released. On NULL the error has been reported.
GObject *nmb::validate::get_target_object_property (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                    const gchar *property_path, GParamSpec **pspec)
{
  std::string_view path (property_path ? property_path : "");
  std::string element_part;
  std::string_view rest = path;
  // The first dot separates the element from the pad. "enc.src::caps" gives element "enc" and
  // pieces "src", "caps"; "enc::bitrate" has no dot and gives pieces "enc", "bitrate". In both
  // forms pieces[0] is the owner's name and the properties begin at pieces[1].
  const size_t dot = path.find ('.');
  const bool has_dot = dot != std::string_view::npos;
  if (has_dot) {
    element_part = std::string (path.substr (0, dot));
    rest = path.substr (dot + 1);
  }
  nmb::validate::StrvPtr pieces (g_strsplit (std::string (rest).c_str (), "::", -1));
  if (!pieces || !pieces.get ()[0] || !pieces.get ()[1]) {
    report_action (scenario, action, nullptr, "Property specification %s is missing a `::propename` part",
                   property_path);
    return nullptr;
  }
  gchar **names = pieces.get ();
  std::string element_name = has_dot ? element_part : names[0];
  const gchar *pad_name = has_dot ? names[0] : nullptr;

  // get_target_element reads the name from the action's structure, so the name is lent to it
  // through this field and removed right after. The action must therefore have a writable
  // structure, and a value the field held before is gone once this returns.
  nmb_structure_set (action->structure, "target-element-name", G_TYPE_STRING, element_name.c_str (), nullptr);
  ObjectPtr<NmbElement> element (nmb::validate::get_target_element (scenario, action));
  nmb_structure_remove_field (action->structure, "target-element-name");
  if (!element) {
    report_action (scenario, action, nullptr, "Target element with given name (%s) not found", element_name.c_str ());
    return nullptr;
  }

  // Holds the object reached so far. Moving on to a pad or to a property's value releases the
  // previous object, so no early return below leaks a reference.
  ObjectPtr<GObject> current (G_OBJECT (nmb_object_ref (element.get ())));
  if (pad_name) {
    NmbPad *pad = find_pad (element.get (), pad_name);
    if (!pad) {
      report_action (scenario, action, nullptr, "Could not find pad: %s::%s", element_name.c_str (), pad_name);
      return nullptr;
    }
    current.reset (G_OBJECT (pad));
  }

  for (gchar **name = names + 1; *name; ++name) {
    GParamSpec *spec = g_object_class_find_property (G_OBJECT_GET_CLASS (current.get ()), *name);
    if (!spec) {
      report_action (scenario, action, nullptr, "Object %p\aA doesn't have a property call '%s'", current.get (),
                     *name);
      return nullptr;
    }
    // This is the last name in the path: the object is returned without reading the property,
    // which may have a type that is not an object or may be NULL.
    if (!name[1]) {
      if (pspec)
        *pspec = spec;
      return current.release ();
    }
    if (!g_type_is_a (spec->value_type, G_TYPE_OBJECT)) {
      report_action (scenario, action, nullptr, "Property: %p\aA::%s not a GObject, can't use it.", current.get (),
                     *name);
      return nullptr;
    }
    // g_object_get returns a new reference for an object property, and current takes it over
    // below.
    GObject *next = nullptr;
    g_object_get (current.get (), *name, &next, nullptr);
    if (!next) {
      report_action (scenario, action, nullptr, "Property: %p\aA::%s is NULL can't get %s.", current.get (), *name,
                     name[1]);
      return nullptr;
    }
    current.reset (next);
  }
  return nullptr;
}

/* Brings @expected to @type: a text is read as a value of that type, anything else converted.
 * FALSE when it cannot be. */
static gboolean value_as_type (const GValue *expected, GType type, GValue *out)
{
  g_value_init (out, type);
  if (G_VALUE_TYPE (expected) == type) {
    g_value_copy (expected, out);
    return TRUE;
  }
  if (G_VALUE_HOLDS_STRING (expected)) {
    if (nmb_value_deserialize (out, g_value_get_string (expected)))
      return TRUE;
    // A failed parse may have left something in the value, so it is made fresh before the generic
    // conversion is tried.
    g_value_unset (out);
    g_value_init (out, type);
  }
  if (g_value_type_transformable (G_VALUE_TYPE (expected), type) && g_value_transform (expected, out))
    return TRUE;
  g_value_unset (out);
  return FALSE;
}

// Compares in the property's own type: @value is first brought to that type, so a text from a
// scenario can be checked against a number or an enum. With @reporting FALSE a mismatch gives the
// plain ERROR and no report, which lets a caller check repeatedly; with TRUE it is reported and
// ERROR_REPORTED is returned.
NmbValidateActionReturn nmb::validate::check_property (NmbValidateScenario *scenario, NmbValidateAction *action,
                                                       gpointer object, const gchar *property, const GValue *value,
                                                       gboolean reporting)
{
  GParamSpec *spec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!spec || !value) {
    if (!reporting)
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
    report_action (scenario, action, nullptr, "Object %p\aA doesn't have a property call '%s'", object, property);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  ValueGuard observed;
  g_value_init (&observed.value, spec->value_type);
  g_object_get_property (G_OBJECT (object), property, &observed.value);

  ValueGuard expected;
  bool equal = false;
  // A value that cannot be converted counts as different and takes the same path as a real
  // mismatch.
  if (value_as_type (value, spec->value_type, &expected.value))
    equal = nmb_value_compare (&observed.value, &expected.value) == NMB_VALUE_EQUAL;
  if (equal)
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  if (!reporting)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;

  // The expected side is printed as it was given, with its original type, so the report also shows
  // when the types are what differs. Serialising can yield NULL, which is printed as an empty
  // text.
  GCharPtr expected_text (nmb_value_serialize (value));
  GCharPtr observed_text (nmb_value_serialize (&observed.value));
  report_action (scenario, action, nullptr, "%p\aA::%s expected value: '(%s)%s' different than observed: '(%s)%s'",
                 object, property, G_VALUE_TYPE_NAME (value), expected_text ? expected_text.get () : "",
                 G_VALUE_TYPE_NAME (&observed.value), observed_text ? observed_text.get () : "");
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
}

/* Probes */

/* Key-unit requests. Each element a request goes to has a watch of its own: elements answer at
 * their own pace, and one element's units say nothing about another's request. */

struct _NmbValidateKeyUnitRequest {
  gint refcount;
  NmbValidateAction *action; /* one reference */
  // Units with an earlier running time than this are passed over. When it is not a valid time,
  // units are judged as soon as the request has been seen.
  NmbClockTime running_time;
  /* Watches still waiting, plus one until the request is armed. */
  gint pending;
};

// The state of one element, changed by probes that may run in different threads, hence the lock.
// The watch holds its pads and the probes on those pads hold the watch; finishing the watch breaks
// that cycle.
struct _NmbValidateKeyUnitWatch {
  gint refcount;
  NmbValidateKeyUnitRequest *request; /* one reference */
  GMutex lock;
  /* The segment of the element's source pad, to tell the running time of its units. */
  NmbSegment segment;
  // While this is FALSE the running time of a unit cannot be told, and the wanted time holds no
  // unit back.
  gboolean has_segment;
  /* The request passed into the element; the element took it (sending it returned, or it
   * announced its key unit downstream). */
  gboolean requested;
  // Delta units count against the element only once this is set; a key unit is accepted even
  // before.
  gboolean taken;
  /* Delta units since the element took the request. */
  gint deltas;
  // Set once, under the lock. Whoever sets it removes the probes, and later callbacks see it and
  // leave.
  gboolean finished;
  /* The probes to remove once finished: the pads (one reference each) and their ids. */
  GPtrArray *pads;
  // Runs parallel to pads: entry i is the id of a probe on pad i, so both arrays must be changed
  // together under the lock.
  GArray *ids;
};

static NmbValidateKeyUnitRequest *key_unit_request_ref (NmbValidateKeyUnitRequest *request)
{
  g_atomic_int_inc (&request->refcount);
  return request;
}

static void key_unit_request_unref (NmbValidateKeyUnitRequest *request)
{
  if (!g_atomic_int_dec_and_test (&request->refcount))
    return;
  nmb_validate_action_unref (request->action);
  g_free (request);
}

/* One watch (or the arming) less; the last one finishes the action. */
static void key_unit_request_settle (NmbValidateKeyUnitRequest *request)
{
  if (g_atomic_int_dec_and_test (&request->pending))
    nmb_validate_action_set_done (request->action);
}

// The caller owns the returned reference and must end it with key_unit_request_arm or
// key_unit_request_drop. The initial pending count of 1 stands for the arming, so an element that
// answers while other watches are still being set up cannot finish the action early.
NmbValidateKeyUnitRequest *nmb::validate::key_unit_request_new (NmbValidateAction *action, NmbClockTime running_time)
{
  auto *request = g_new0 (NmbValidateKeyUnitRequest, 1);
  request->refcount = 1;
  request->action = nmb_validate_action_ref (action);
  request->running_time = running_time;
  request->pending = 1;
  return request;
}

// Call this after the last watch has been created. It gives up the setup's share of pending and
// the caller's reference, so the request must not be touched afterwards. If the watches have
// settled by then, or there are none, the action is finished right here.
void nmb::validate::key_unit_request_arm (NmbValidateKeyUnitRequest *request)
{
  key_unit_request_settle (request);
  key_unit_request_unref (request);
}

// The way out when setting up fails. The setup's share of pending is not given back, so the count
// cannot reach 0 and the action is not finished from here, even if some watches still settle.
void nmb::validate::key_unit_request_drop (NmbValidateKeyUnitRequest *request)
{
  key_unit_request_unref (request);
}

// Returns a watch with one reference for the caller and adds one to the request's pending count.
// That share is given back when a probe reaches a verdict; cancelling the watch does not give it
// back.
NmbValidateKeyUnitWatch *nmb::validate::key_unit_watch_new (NmbValidateKeyUnitRequest *request, NmbPad *srcpad)
{
  auto *watch = g_new0 (NmbValidateKeyUnitWatch, 1);
  watch->refcount = 1;
  watch->request = key_unit_request_ref (request);
  g_atomic_int_inc (&request->pending);
  g_mutex_init (&watch->lock);
  watch->pads = g_ptr_array_new_with_free_func (nmb_object_unref);
  watch->ids = g_array_new (FALSE, FALSE, sizeof (gulong));
  nmb_segment_init (&watch->segment, NMB_FORMAT_TIME);

  // The whole segment (its base too) is the one the pad carries; a query tells only part of it.
  if (NmbEvent *sticky = nmb_pad_get_sticky_event (srcpad, NMB_EVENT_SEGMENT, 0)) {
    const NmbSegment *segment = nullptr;
    nmb_event_parse_segment (sticky, &segment);
    if (segment && segment->format == NMB_FORMAT_TIME) {
      nmb_segment_copy_into (segment, &watch->segment);
      watch->has_segment = TRUE;
    }
    nmb_event_unref (sticky);
  }
  // Without a time segment on the pad the element is asked instead. The base stays at its initial
  // 0, so with a start of 5 s a unit stamped 5 s gets running time 0 at rate 1. A negative start
  // becomes 0 and a negative stop means no end. If this fails too, the probe still picks up a
  // later segment event.
  if (!watch->has_segment) {
    NmbQuery *query = nmb_query_new_segment (NMB_FORMAT_TIME);
    if (nmb_pad_query (srcpad, query)) {
      gdouble rate = 1.0;
      NmbFormat format = NMB_FORMAT_TIME;
      gint64 start = 0, stop = -1;
      nmb_query_parse_segment (query, &rate, &format, &start, &stop);
      if (format == NMB_FORMAT_TIME) {
        watch->segment.rate = rate;
        watch->segment.start = start < 0 ? 0 : static_cast<guint64> (start);
        watch->segment.stop = stop < 0 ? NMB_CLOCK_TIME_NONE : static_cast<guint64> (stop);
        watch->segment.time = watch->segment.start;
        watch->segment.position = watch->segment.start;
        watch->has_segment = TRUE;
      }
    }
    nmb_query_unref (query);
  }
  return watch;
}

static NmbValidateKeyUnitWatch *key_unit_watch_ref (NmbValidateKeyUnitWatch *watch)
{
  g_atomic_int_inc (&watch->refcount);
  return watch;
}

// The last reference frees the watch and then lets go of the request, which may in turn release
// the action. Do not call it with the watch's lock held, as the lock is destroyed here.
void nmb::validate::key_unit_watch_unref (NmbValidateKeyUnitWatch *watch)
{
  if (!g_atomic_int_dec_and_test (&watch->refcount))
    return;
  g_ptr_array_unref (watch->pads);
  g_array_unref (watch->ids);
  _nmb_mutex_clear (&watch->lock);
  key_unit_request_unref (watch->request);
  g_free (watch);
}

static void key_unit_watch_destroy (gpointer watch)
{
  nmb::validate::key_unit_watch_unref (static_cast<NmbValidateKeyUnitWatch *> (watch));
}

// The probe owns one reference to the watch, given back through key_unit_watch_destroy when the
// probe is removed. The lock is taken only after the probe is installed because the probe can run
// at once, in another thread, and takes the same lock.
void nmb::validate::key_unit_watch_add_probe (NmbValidateKeyUnitWatch *watch, NmbPad *pad, NmbPadProbeType type)
{
  const gulong id =
      nmb_pad_add_probe (pad, type, reinterpret_cast<NmbPadProbeCallback> (nmb::validate::check_is_key_unit_cb),
                         key_unit_watch_ref (watch), key_unit_watch_destroy);
  nmb::ScopedLock lock (&watch->lock);
  g_ptr_array_add (watch->pads, nmb_object_ref (pad));
  g_array_append_val (watch->ids, id);
}

// For the caller to say that sending the request into the element has returned. The probe sets the
// same flag when the element announces its key unit downstream, whichever comes first.
void nmb::validate::key_unit_watch_taken (NmbValidateKeyUnitWatch *watch)
{
  nmb::ScopedLock lock (&watch->lock);
  watch->taken = TRUE;
}

/* Marks the watch finished (FALSE when it already was) and removes its probes but the one
 * running now (@running on @running_pad, which its caller removes by its result). */
static gboolean key_unit_watch_finish (NmbValidateKeyUnitWatch *watch, NmbPad *running_pad, gulong running)
{
  GPtrArray *pads;
  GArray *ids;
  {
    nmb::ScopedLock lock (&watch->lock);
    if (watch->finished)
      return FALSE;
    watch->finished = TRUE;
    pads = watch->pads;
    ids = watch->ids;
    // The old arrays are taken away under the lock and walked without it, since removing a probe
    // runs its destroy function. Fresh empty arrays keep the fields valid for a late
    // key_unit_watch_add_probe and for the final unref.
    watch->pads = g_ptr_array_new_with_free_func (nmb_object_unref);
    watch->ids = g_array_new (FALSE, FALSE, sizeof (gulong));
  }

  // Removing a probe drops the reference it held: the caller holds one of its own.
  for (guint i = 0; i < ids->len; ++i) {
    auto *pad = static_cast<NmbPad *> (g_ptr_array_index (pads, i));
    const gulong id = g_array_index (ids, gulong, i);
    // Pad and id must both match for a probe to be spared: it is the one executing now, and its
    // return value removes it. With a NULL @running_pad, as when cancelling, nothing is spared.
    if (pad != running_pad || id != running)
      nmb_pad_remove_probe (pad, id);
  }
  g_ptr_array_unref (pads);
  g_array_unref (ids);
  return TRUE;
}

// Stops watching without settling the request, so the action does not count this element as having
// answered. The extra reference keeps the watch alive while its probes, and the references they
// hold, go away.
void nmb::validate::key_unit_watch_cancel (NmbValidateKeyUnitWatch *watch)
{
  key_unit_watch_ref (watch);
  key_unit_watch_finish (watch, nullptr, 0);
  nmb::validate::key_unit_watch_unref (watch);
}

/* What a unit of the watched element means: nothing yet, the key unit, or a unit too many. */
enum class KeyUnitVerdict { kWait, kKeyUnit, kMissing };

// Runs under the watch's lock and changes the delta count. One delta unit after the request was
// taken is tolerated: the first makes deltas 1 and waits, a second makes it 2 and the verdict is
// kMissing. A key unit after that first delta is accepted with a latency of 1.
static KeyUnitVerdict judge_unit (NmbValidateKeyUnitWatch *watch, NmbBuffer *buffer, gint *latency)
{
  if (!watch->requested)
    return KeyUnitVerdict::kWait;
  const NmbClockTime wanted = watch->request->running_time;
  // With a wanted time of 2 s, a unit at running time 1.96 s is ignored, whether delta or key, and
  // does not use up the tolerance. The test needs a valid wanted time, a known segment and a
  // timestamp; without one of them the unit is judged right away.
  if (NMB_CLOCK_TIME_IS_VALID (wanted) && watch->has_segment && NMB_BUFFER_PTS_IS_VALID (buffer)) {
    const guint64 running = nmb_segment_to_running_time (&watch->segment, NMB_FORMAT_TIME, NMB_BUFFER_PTS (buffer));
    if (NMB_CLOCK_TIME_IS_VALID (running) && running < wanted)
      return KeyUnitVerdict::kWait;
  }
  *latency = watch->deltas;
  if (!NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT))
    return KeyUnitVerdict::kKeyUnit;
  // A unit the element made before it took the request says nothing about its answer.
  if (!watch->taken)
    return KeyUnitVerdict::kWait;
  return ++watch->deltas > 1 ? KeyUnitVerdict::kMissing : KeyUnitVerdict::kWait;
}

// Serves the probes on both sides of the element: events tell when the request goes in and comes
// out and keep the segment current, and buffers are judged. The state is read and changed under
// the lock, while reporting, removing probes and settling happen after it is released.
NmbPadProbeReturn nmb::validate::check_is_key_unit_cb (NmbPad *pad, NmbPadProbeInfo *info,
                                                       NmbValidateKeyUnitWatch *watch)
{
  // Another thread may finish or cancel the watch meanwhile and drop the probe's reference, so the
  // callback holds its own until it returns.
  key_unit_watch_ref (watch);
  KeyUnitVerdict verdict = KeyUnitVerdict::kWait;
  gint latency = 0;
  gboolean finished;
  {
    nmb::ScopedLock lock (&watch->lock);
    finished = watch->finished;
    if (finished) {
      // A unit that raced with the finish.
    } else if (info->type & NMB_PAD_PROBE_TYPE_EVENT_BOTH) {
      NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
      if (nmb_video_event_is_force_key_unit (event)) {
        watch->requested = TRUE;
        // Leaving the element downstream, it announces the key unit that follows: the units
        // before it were on their way already.
        if (NMB_PAD_IS_SRC (pad) && NMB_EVENT_IS_DOWNSTREAM (event)) {
          watch->taken = TRUE;
          // Units seen before the announcement no longer count, so the one-unit tolerance starts
          // again from here.
          watch->deltas = 0;
        }
      } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT && NMB_PAD_IS_SRC (pad)) {
        const NmbSegment *segment = nullptr;
        nmb_event_parse_segment (event, &segment);
        if (segment && segment->format == NMB_FORMAT_TIME) {
          nmb_segment_copy_into (segment, &watch->segment);
          watch->has_segment = TRUE;
        }
      }
    } else if (info->type & NMB_PAD_PROBE_TYPE_BUFFER) {
      verdict = judge_unit (watch, NMB_PAD_PROBE_INFO_BUFFER (info), &latency);
    }
  }

  if (finished) {
    nmb::validate::key_unit_watch_unref (watch);
    return NMB_PAD_PROBE_REMOVE;
  }
  if (verdict == KeyUnitVerdict::kWait) {
    nmb::validate::key_unit_watch_unref (watch);
    return NMB_PAD_PROBE_OK;
  }

  NmbValidateKeyUnitRequest *request = watch->request;
  // Two probes may reach a verdict at nearly the same time. The one that gets FALSE here neither
  // logs nor settles, so the request is counted down once per watch.
  if (key_unit_watch_finish (watch, pad, info->id)) {
    if (verdict == KeyUnitVerdict::kKeyUnit) {
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO,
                        "Properly got keyframe after \"force-keyframe\" event with running_time " NMB_TIME_FORMAT
                        " (latency %d frame(s))",
                        NMB_TIME_ARGS (request->running_time), latency);
    } else {
      // The action may outlive its scenario, in which case there is nobody to report to and the
      // request is just settled.
      ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (request->action));
      if (scenario)
        report_action (scenario.get (), request->action, nullptr,
                       "Did not receive a key frame after requested one, at running_time " NMB_TIME_FORMAT
                       " (with a %i frame tolerance)",
                       NMB_TIME_ARGS (request->running_time), 1);
    }
    // A missing key unit settles the request as well: the failure has been reported, and the
    // action must still come to an end for the scenario to go on.
    key_unit_request_settle (request);
  }
  nmb::validate::key_unit_watch_unref (watch);
  return NMB_PAD_PROBE_REMOVE;
}

// Finishes the action at the first stream-start event and removes itself, so later stream-starts
// do not finish it again. Other data passes untouched.
NmbPadProbeReturn nmb::validate::check_stream_start_cb (NmbPad *, NmbPadProbeInfo *info, NmbValidateAction *action)
{
  if ((info->type & NMB_PAD_PROBE_TYPE_EVENT_BOTH) &&
      NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) == NMB_EVENT_STREAM_START) {
    nmb_validate_action_set_done (action);
    return NMB_PAD_PROBE_REMOVE;
  }
  return NMB_PAD_PROBE_OK;
}

// Finishes the action at the first buffer flagged as discontinuous. For a buffer list only the
// first buffer is looked at, so a flag further inside the list goes unnoticed; an empty list is
// let through.
NmbPadProbeReturn nmb::validate::check_discont_cb (NmbPad *, NmbPadProbeInfo *info, NmbValidateAction *action)
{
  NmbBuffer *buffer = nullptr;
  if (info->type & NMB_PAD_PROBE_TYPE_BUFFER) {
    buffer = NMB_PAD_PROBE_INFO_BUFFER (info);
  } else if (info->type & NMB_PAD_PROBE_TYPE_BUFFER_LIST) {
    NmbBufferList *list = NMB_PAD_PROBE_INFO_BUFFER_LIST (info);
    if (nmb_buffer_list_length (list) > 0)
      buffer = nmb_buffer_list_get (list, 0);
  }
  if (buffer && NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT)) {
    nmb_validate_action_set_done (action);
    return NMB_PAD_PROBE_REMOVE;
  }
  return NMB_PAD_PROBE_OK;
}

/* Last sample */

NmbValidateActionReturn nmb::validate::check_last_sample_checksum (NmbValidateScenario *scenario,
                                                                   NmbValidateAction *action, NmbElement *sink)
{
  NmbSample *raw_sample = nullptr;
  g_object_get (sink, "last-sample", &raw_sample, nullptr);
  if (!raw_sample) {
    report_action (scenario, action, nullptr,
                   "Could not \"check-last-sample\" as %p\aA 'last-sample' property is NULL. MAKE "
                   "SURE THE 'enable-last-sample' PROPERTY IS SET TO 'TRUE'!",
                   sink);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Takes over the reference from g_object_get. The buffer fetched next belongs to the sample, so
  // the sample must stay alive until the checks are over.
  nmb::validate::SamplePtr sample (raw_sample);
  NmbBuffer *buffer = nmb_sample_get_buffer (sample.get ());

  if (const gchar *checksum = nmb_structure_get_string (action->structure, "checksum")) {
    NmbMapInfo map;
    if (!buffer || !nmb_buffer_map (buffer, &map, NMB_MAP_READ)) {
      report_action (scenario, action, nullptr, "Last sample buffer could not be mapped, action can't run.");
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    // The SHA-1 of the mapped bytes as lowercase hex digits. The comparison is case-sensitive, so
    // an expected checksum in uppercase does not match.
    GCharPtr sum (g_compute_checksum_for_data (G_CHECKSUM_SHA1, map.data, map.size));
    nmb_buffer_unmap (buffer, &map);
    if (g_strcmp0 (sum.get (), checksum) != 0) {
      report_action (scenario, action, nullptr, "Last buffer checksum '%s' is different than the expected one: '%s'",
                     sum.get (), checksum);
      return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  }

  guint64 frame_number = 0;
  gint small_number = 0;
  // The field may be an unsigned 64-bit number or a plain int. The first lookup already stores
  // into frame_number, hence the empty branch.
  if (nmb_structure_get_uint64 (action->structure, "timecode-frame-number", &frame_number)) {
  } else if (nmb_structure_get_int (action->structure, "timecode-frame-number", &small_number)) {
    frame_number = static_cast<guint64> (small_number);
  } else {
    report_action (scenario, action, nullptr,
                   "The 'checksum' or 'time-code-frame-number' parameters of the "
                   "`check-last-sample` action type needs to be specified, none found");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  NmbVideoTimeCodeMeta *meta = buffer ? nmb_buffer_get_video_time_code_meta (buffer) : nullptr;
  if (!meta) {
    report_action (scenario, nullptr, nullptr,
                   "Could not \"check-last-sample\" as the buffer doesn't contain a TimeCode meta");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  const guint64 frames = nmb_video_time_code_frames_since_daily_jam (&meta->tc);
  if (frames != frame_number) {
    report_action (scenario, nullptr, nullptr,
                   "Last buffer frame number '%" G_GINT64_FORMAT
                   "' is different than the expected one: '%" G_GINT64_FORMAT "'",
                   static_cast<gint64> (frames), static_cast<gint64> (frame_number));
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

/* Input selectors */

gint nmb::validate::find_input_selector (const GValue *value, const gchar *type)
{
  auto *element = static_cast<NmbElement *> (g_value_get_object (value));
  if (!element || g_strcmp0 (G_OBJECT_TYPE_NAME (element), "NmbInputSelector") != 0)
    return 1;
  ObjectPtr<NmbPad> src (nmb_element_get_static_pad (element, "src"));
  if (!src)
    return 1;
  NmbCaps *caps = nmb_pad_query_caps (src.get (), nullptr);
  if (!caps)
    return 1;
  gint result = 1;
  if (nmb_caps_get_size (caps) > 0) {
    const gchar *name = nmb_structure_get_name (nmb_caps_get_structure (caps, 0));
    const std::string_view kind (type ? type : "");
    // DVD subpictures carry a "video/" name but are subtitles to the user. With
    // "video/x-dvd-subpicture" a search for "video" gives 1 and one for "text" gives 0.
    const bool dvd = g_str_has_prefix (name, "video/x-dvd-subpicture");
    if (kind == "audio")
      result = g_str_has_prefix (name, "audio/") ? 0 : 1;
    else if (kind == "video")
      result = g_str_has_prefix (name, "video/") && !dvd ? 0 : 1;
    else if (kind == "text")
      result = g_str_has_prefix (name, "text/") || g_str_has_prefix (name, "subtitle/") || dvd ? 0 : 1;
  }
  nmb_caps_unref (caps);
  return result;
}

/* Application sink forwarding */

void nmb::validate::appsink_forward_eos (NmbAppSink *, gpointer appsrc)
{
  nmb_app_src_end_of_stream (NMB_APP_SRC (appsrc));
}

// Moves one sample from the sink to the source and returns the source's flow result, so a source
// that is flushing or at its end stops the sink's upstream too. No sample to pull is treated as a
// flow error.
NmbFlowReturn nmb::validate::appsink_forward_sample (NmbAppSink *appsink, gpointer appsrc)
{
  NmbSample *sample = nmb_app_sink_pull_sample (appsink);
  if (!sample)
    return NMB_FLOW_ERROR;
  NmbFlowReturn ret = nmb_app_src_push_sample (NMB_APP_SRC (appsrc), sample);
  nmb_sample_unref (sample);
  return ret;
}

/* Completion after chaining */

namespace {

constexpr const char *kChainDataKey = "__validate_scenario_chain_data";

// Attached to a pad as object data under kChainDataKey and freed with it. own_chain is the
// function the pad had before the wrapper replaced it, and the mutex guards the pending list.
struct ChainData {
  NmbPadChainFunction own_chain;
  NmbFlowReturn (*wrapper) (NmbPad *, NmbObject *, NmbBuffer *, ChainData *);
  GMutex mutex;
  GList *pending; /* NmbValidateAction, one reference each */
};

} // namespace

static void chain_data_free (gpointer data)
{
  auto *chain = static_cast<ChainData *> (data);
  g_list_free_full (chain->pending, reinterpret_cast<GDestroyNotify> (nmb_validate_action_unref));
  _nmb_mutex_clear (&chain->mutex);
  delete chain;
}

// Each buffer finishes at most one action, the oldest pending one, and only after the pad's own
// chain function has returned. Without a pending action the buffer goes straight to that function.
// The action finishes whatever the flow result, which is returned unchanged.
static NmbFlowReturn appsrc_push_chain (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer, ChainData *chain)
{
  NmbValidateAction *action = nullptr;
  {
    nmb::ScopedLock lock (&chain->mutex);
    if (chain->pending) {
      action = static_cast<NmbValidateAction *> (chain->pending->data);
      chain->pending = g_list_delete_link (chain->pending, chain->pending);
    }
  }
  if (!action)
    return chain->own_chain (pad, parent, buffer);

  ObjectPtr<NmbValidateScenario> scenario (nmb_validate_action_get_scenario (action));
  // Held over both the chaining and the completion, so that an EOS or error caused by this very
  // buffer cannot generate the stop action in between. It is declared after the scenario reference
  // and so is released before it; the other order could unlock a mutex in a freed scenario.
  std::optional<nmb::ScopedLock<GMutex>> eos_lock;
  if (scenario)
    eos_lock.emplace (&scenario->eos_lock);
  NmbFlowReturn ret = chain->own_chain (pad, parent, buffer);
  nmb_validate_action_set_done (action);
  nmb_validate_action_unref (action);
  return ret;
}

NmbFlowReturn nmb::validate::scenario_chain_wrapper (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer)
{
  auto *chain = static_cast<ChainData *> (g_object_get_data (G_OBJECT (pad), kChainDataKey));
  // A chain function owns its buffer, so it must be released even when there is nothing to pass it
  // to.
  if (!chain) {
    nmb_buffer_unref (buffer);
    return NMB_FLOW_ERROR;
  }
  return chain->wrapper (pad, parent, buffer, chain);
}

// Queues @action, with a reference of its own, to be finished by a coming buffer. The wrapper is
// installed on first use and stays; installing it twice would record the wrapper as own_chain and
// make it call itself without end.
void nmb::validate::scenario_chain_data_add_action (NmbPad *pad, NmbValidateAction *action)
{
  auto *chain = static_cast<ChainData *> (g_object_get_data (G_OBJECT (pad), kChainDataKey));
  if (!chain) {
    chain = new ChainData{};
    g_mutex_init (&chain->mutex);
    chain->wrapper = appsrc_push_chain;
    NMB_OBJECT_LOCK (pad);
    chain->own_chain = NMB_PAD_CHAINFUNC (pad);
    NMB_OBJECT_UNLOCK (pad);
    // The data must be complete and attached before the wrapper is installed, because a buffer
    // arriving at the wrapper without it is dropped with a flow error.
    g_object_set_data_full (G_OBJECT (pad), kChainDataKey, chain, chain_data_free);
    nmb_pad_set_chain_function (pad, nmb::validate::scenario_chain_wrapper);
  }
  nmb::ScopedLock lock (&chain->mutex);
  // Appended at the end while the wrapper takes from the front, so actions finish in the order
  // they were added, one buffer each.
  chain->pending = g_list_append (chain->pending, nmb_validate_action_ref (action));
}

/* Sub-scenario completion */

NmbValidateSubScenarioDone *nmb::validate::sub_scenario_done_new (NmbValidateAction *action)
{
  auto *record = g_new0 (NmbValidateSubScenarioDone, 1);
  record->action = nmb_validate_action_ref (action);
  g_mutex_init (&record->mutex);
  return record;
}

void nmb::validate::sub_scenario_done_free (gpointer data, GClosure *)
{
  auto *record = static_cast<NmbValidateSubScenarioDone *> (data);
  nmb_validate_action_unref (record->action);
  _nmb_mutex_clear (&record->mutex);
  g_free (record);
}

// Finishes the parent action once an action of the sub-scenario is done, then disconnects itself.
// The id is taken out and zeroed under the lock so that it is disconnected once, and the
// disconnect runs after the lock is released because it may free the record along with its mutex.
void nmb::validate::on_sub_scenario_action_done (NmbValidateScenario *sub_scenario, NmbValidateAction *,
                                                 NmbValidateSubScenarioDone *record)
{
  nmb_validate_action_set_done (record->action);
  gulong id;
  {
    nmb::ScopedLock lock (&record->mutex);
    id = record->handler_id;
    record->handler_id = 0;
  }
  if (id)
    g_signal_handler_disconnect (sub_scenario, id);
}

/* Sub-pipelines */

namespace {

// Keeps the monitor, the action and the pipeline alive as long as the sub-pipeline runs. It owns
// one reference to each, and the signal connection on the pipeline's bus owns the record;
// disconnecting the handler lets all of it go.
struct SubPipeline {
  gint refcount;
  NmbValidatePipelineMonitor *monitor;
  NmbValidateAction *action;
  NmbElement *pipeline;
  gulong handler_id;
};

SubPipeline *sub_pipeline_ref (SubPipeline *record)
{
  g_atomic_int_inc (&record->refcount);
  return record;
}

void sub_pipeline_unref (SubPipeline *record)
{
  if (!g_atomic_int_dec_and_test (&record->refcount))
    return;
  if (record->monitor)
    g_object_unref (record->monitor);
  nmb_validate_action_unref (record->action);
  nmb_object_unref (record->pipeline);
  delete record;
}

void sub_pipeline_closure_free (gpointer data, GClosure *)
{
  sub_pipeline_unref (static_cast<SubPipeline *> (data));
}

// Handles the request to go to NULL, which marks the end of the sub-pipeline: it is shut down and
// its action finished. Requests for other states are ignored.
void sub_pipeline_request_state_cb (NmbBus *bus, NmbMessage *message, SubPipeline *record)
{
  NmbState state = NMB_STATE_VOID_PENDING;
  nmb_message_parse_request_state (message, &state);
  if (state != NMB_STATE_NULL || !record->handler_id)
    return;
  const gulong id = record->handler_id;
  // Cleared before the state change so that a further request arriving meanwhile returns early
  // instead of finishing the action again.
  record->handler_id = 0;
  nmb_element_set_state (record->pipeline, NMB_STATE_NULL);
  nmb_validate_action_set_done (record->action);
  /* The closure keeps the record alive until this emission returns. */
  g_signal_handler_disconnect (bus, id);
}

} // namespace

// Builds a pipeline from "desc", puts a monitor with the optional "scenario" structures on it and
// starts it. It returns NON_BLOCKING once the sub-pipeline is set up; the action itself is marked
// done later, from sub_pipeline_request_state_cb.
NmbValidateActionReturn nmb::validate::execute_create_sub_pipeline (NmbValidateScenario *scenario,
                                                                    NmbValidateAction *action)
{
  const gchar *desc = nmb_structure_get_string (action->structure, "desc");
  if (!desc) {
    report_action (scenario, action, nullptr, "Couldn't find `pipeline` as string in %p\aA", action->structure);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  GError *error = nullptr;
  NmbElement *parsed = nmb_parse_launch (desc, &error);
  // The parser may return an element and still set an error, for instance when only part of the
  // description worked. That counts as a failure, so both the element and the error are released.
  if (!parsed || error) {
    report_action (scenario, action, nullptr, "Couldn't create pipeline: %s", error ? error->message : "unknown error");
    g_clear_error (&error);
    if (parsed)
      nmb_object_unref (parsed);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Turns the floating reference of the new element into a real one, which the record later takes
  // over. From here each failure path has to release it.
  nmb_object_ref_sink (parsed);
  if (!NMB_IS_PIPELINE (parsed)) {
    report_action (scenario, action, nullptr, "Couldn't create pipeline: %s",
                   "the description does not make a pipeline");
    nmb_object_unref (parsed);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  if (const gchar *name = nmb_structure_get_string (action->structure, "name"))
    nmb_object_set_name (NMB_OBJECT (parsed), name);

  GList *structures = nmb::validate::get_structures_from_field (action, action->structure, "scenario");
  const gchar *action_name = nmb_structure_get_string (action->structure, "name");
  const gchar *names = action_name ? action_name : "unnamed-subscenario";

  // Starts with one reference for this function and takes over the one on parsed. After this line
  // failures release the record, not the pipeline directly.
  auto *record = new SubPipeline{1, nullptr, nmb_validate_action_ref (action), parsed, 0};
  ObjectPtr<NmbValidateRunner> runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (scenario)));
  record->monitor =
      nmb_validate_pipeline_monitor_new_full (NMB_PIPELINE (parsed), runner.get (), nullptr, names, structures, TRUE);

  // When the sub-scenario drives the states itself, setting PLAYING here would interfere with it,
  // so the pipeline is started only when the monitor says it does not.
  gboolean handles_states = FALSE;
  g_object_get (record->monitor, "handles-states", &handles_states, nullptr);
  if (!handles_states && nmb_element_set_state (parsed, NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE) {
    report_action (scenario, action, nullptr, "Could not set pipeline to PLAYING");
    sub_pipeline_unref (record);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  ObjectPtr<NmbBus> bus (nmb_element_get_bus (parsed));
  nmb_bus_enable_sync_message_emission (bus.get ());
  record->handler_id =
      g_signal_connect_data (bus.get (), "sync-message::request-state", G_CALLBACK (sub_pipeline_request_state_cb),
                             sub_pipeline_ref (record), sub_pipeline_closure_free, static_cast<GConnectFlags> (0));
  // A weak reference, so the action can find its sub-pipeline without keeping it alive; the record
  // is what owns it.
  g_weak_ref_set (&action->priv->sub_pipeline, parsed);
  sub_pipeline_unref (record);
  return NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING;
}
