/*
 * Declares the table of built-in scenario actions, registers each row as an action type, and runs
 * the actions that the configuration asks for at startup. Parameter arrays feed the rows of kRows,
 * which register_action_types hands to the registry after filling in a few descriptions from
 * embedded resources. init_scenarios registers first, then walks the configuration entries, looks
 * up the type each one names, and builds an action from those that qualify. The executors are
 * declared elsewhere, so a row links a scenario keyword to its function, its documented parameters
 * and its flags. Two small helpers at the end turn clock times into millisecond timeouts.
 */
#include "nmb/validate/builtin-actions.h"

#include <gio/gio.h>
#include <nmb/debug.h>

#include <array>
#include <string>

#include "nmb/validate/scenario/action-private.h"
#include "nmb/validate/action-type.h"
#include "nmb/validate/scenario/actions/builtin-actions-private.h"
#include "nmb/validate/scenario/actions/config-reporter.h"
#include "nmb/validate/config.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

// The category starts out as a null pointer and is set up in register_action_types, so logging
// through it has to come after that call. init_scenarios keeps this order by registering before it
// logs anything.
NMB_DEBUG_CATEGORY_STATIC (nmb_validate_scenario_debug);

namespace {

using Param = NmbValidateActionParameter;

// Builds one parameter entry at compile time. The argument order differs from the field order of
// the struct: the default value comes before the description here, and both are plain C strings,
// so swapping them compiles without complaint. Strings are kept as pointers, which is why literals
// or other static text must be passed. A null default means that none is documented.
constexpr Param param (const char *name, gboolean mandatory, const char *types, const char *def,
                       const char *description, const char *possible_variables = nullptr)
{
  return Param{.name = name,
               .description = description,
               .mandatory = mandatory,
               .types = types,
               .possible_variables = possible_variables,
               .def = def,
               .free = nullptr,
               ._nmb_reserved = {}};
}

// Terminator for the parameter arrays. Its name is null, and the loops over these arrays stop on a
// null name instead of using a length, so an array without it as last element would be read past
// its end. Entries placed after it would not be seen.
constexpr Param kEnd = Param{};

// Variables that may appear in an expression for a field. The seek table uses this text for both
// `start` and `stop`, so the two stay in step when it is edited.
constexpr const char *kPositionVariables =
    "`position`: The current position in the stream\n`duration`: The duration of the stream";

// The meta entries that document the embedded texts get their descriptions at registration.
Param meta_params[] = {
    param ("summary", FALSE, "string", "'Nothing'", "A human readable summary of what the test/scenario does"),
    param ("is-config", FALSE, "boolean", "false", "Whether the scenario is a config only scenario"),
    param ("handles-states", FALSE, "boolean", "false",
           "Whether the scenario handles pipeline state changes from the beginning\n"
           "in that case the application should not set the state of the pipeline to anything\n"
           "and the scenario action will be executed from the beginning"),
    param ("seek", FALSE, "boolean", "false", "Whether the scenario executes seek actions or not"),
    param ("reverse-playback", FALSE, "boolean", "false", "Whether the scenario plays the stream backward"),
    param ("need-clock-sync", FALSE, "boolean", "true if some action requires a playback-time false otherwise",
           "Whether the scenario needs the execution to be synchronized with the pipeline's\n"
           "clock. Letting the user know if it can be used with a 'fakesink sync=false' sink"),
    param ("min-media-duration", FALSE, "double", "0.0",
           "Lets the user know the minimum duration of the stream for the scenario\nto be usable"),
    param ("min-audio-track", FALSE, "int", "0",
           "Lets the user know the minimum number of audio tracks the stream needs to contain\n"
           "for the scenario to be usable"),
    param ("min-video-track", FALSE, "int", "0",
           "Lets the user know the minimum number of video tracks the stream needs to contain\n"
           "for the scenario to be usable"),
    param ("duration", FALSE, "double, int", "infinite (NMB_CLOCK_TIME_NONE)",
           "Lets the user know the time the scenario needs to be fully executed"),
    param ("pipeline-name", FALSE, "string", "NULL",
           "The name of the NmbPipeline on which the scenario should be executed.\n"
           "It has the same effect as setting the pipeline using pipeline_name->scenario_name."),
    param ("max-latency", FALSE, "double, int", "infinite (NMB_CLOCK_TIME_NONE)",
           "The maximum latency in nanoseconds allowed for this pipeline.\n"
           "It can be overridden using core configuration, like for example by defining the "
           "env variable NMB_VALIDATE_CONFIG=core,max-latency=33000000"),
    param ("max-dropped", FALSE, "int", "infinite (-1)",
           "The maximum number of buffers which can be dropped by the QoS system allowed for this "
           "pipeline.\nIt can be overridden using core configuration, like for example by defining "
           "the env variable NMB_VALIDATE_CONFIG=core,max-dropped=100"),
    param ("ignore-eos", FALSE, "boolean", "false",
           "Ignore EOS and keep executing the scenario when it happens.\n By default a 'stop' "
           "action is generated one EOS"),
    param ("allow-errors", FALSE, "boolean", "false",
           "Ignore error messages and keep executing the\nscenario when it happens.\n By default a "
           "'stop' action is generated on ERROR messages"),
    param ("base-time", FALSE, "double or string (NmbClockTime)", "None", "The `base-time` to set on the pipeline"),
    param ("start-time", FALSE, "double or string (NmbClockTime)", "None", "The `start-time` to set on the pipeline"),
    param ("use-system-clock", FALSE, "bool", "false", "Use the system clock for the pipeline"),
    param ("configs", FALSE, "{NmbStructure as string}", "{}", nullptr),
    param ("expected-issues", FALSE, "{NmbStructure as string}", "{}", nullptr),
    param ("features-rank", FALSE, "bool", "false", nullptr),
    param ("monitor-all-pipelines", FALSE, "bool", "false",
           "Monitor all pipelines, not only the one the tool monitors. Only usable in test files"),
    kEnd,
};

// Names of the meta parameters whose description is null in meta_params and is loaded from a
// resource instead. Each name pairs with the path at the same index in kMetaDocPaths. A name that
// matches no entry is passed over silently, leaving that entry's null description in place, so
// renaming a parameter means renaming it here too.
constexpr std::array<const char *, 3> kMetaDocParams = {"configs", "expected-issues", "features-rank"};
// Resource paths, in the same order as kMetaDocParams: index 1, for instance, gives
// `expected-issues` the text of meta-expected-issues.md. Both arrays have to grow together, since
// the loop in register_action_types takes its bound from the names and uses the same index here.
constexpr std::array<const char *, 3> kMetaDocPaths = {
    "/validate/doc/meta-configs.md", "/validate/doc/meta-expected-issues.md", "/validate/doc/meta-features-rank.md"};

// Like the other parameter tables, this one is not const because Row::parameters is a plain
// pointer to Param. Defaults are written as text, even for numbers such as "1.0", because the
// field that holds them is a string.
Param seek_params[] = {
    param ("start", TRUE, "double or string (NmbClockTime)", nullptr, "The starting value of the seek",
           kPositionVariables),
    param ("flags", TRUE, "string describing the NmbSeekFlags to set", nullptr, "The NmbSeekFlags to use"),
    param ("rate", FALSE, "double", "1.0", "The rate value of the seek"),
    param ("start_type", FALSE, "string", "set",
           "The NmbSeekType to use for the start of the seek, in:\n  [none, set, end]"),
    param ("stop_type", FALSE, "string", "set",
           "The NmbSeekType to use for the stop of the seek, in:\n  [none, set, end]"),
    param ("stop", FALSE, "double or string (NmbClockTime)", "NMB_CLOCK_TIME_NONE", "The stop value of the seek",
           kPositionVariables),
    kEnd,
};

// Without a duration the default is "0.0"; the row's description ties going back to playing to the
// presence of this field.
Param pause_params[] = {
    param ("duration", FALSE, "double or string (NmbClockTime)", "0.0",
           "The duration during which the stream will be paused"),
    kEnd,
};

// `n-calls` has two special values beside the usual count: 0 keeps the action from ever being
// removed, and -1 turns off the check on the number of events. With the default of 1, a single
// select-streams event is expected.
Param select_streams_params[] = {
    param ("indexes", TRUE, "[int]", nullptr, "Indexes of the streams in the StreamCollection to select"),
    param ("n-calls", FALSE, "int", "1",
           "Number select-streams events that are expected to be executed. 0 means the action "
           "is never removed; -1 means the expected number is not checked"),
    kEnd,
};

// The type of the `index` value decides its meaning: a string such as "+1" or "-1" moves relative
// to the current track, while an integer picks the track by its number. The default is the string
// form, so an action without an index asks for the next track.
Param switch_track_params[] = {
    param ("type", FALSE, "string", "audio",
           "Selects which track type to change (can be 'audio', 'video', or 'text')."),
    param ("index", FALSE, "string: to switch track relatively\nint: To use the actual index to use", "+1",
           "Selects which track of this type to use: it can be either a number,\n"
           "which will be the Nth track of the given type, or a number with a '+' or\n"
           "'-' prefix, which means a relative change (eg, '+1' means 'next track',\n"
           "'-1' means 'previous track')"),
    kEnd,
};

// No entry is mandatory, because the fields describe alternative things to wait for: a duration, a
// signal, a property value, a message, the test clock or a sub-pipeline. The table therefore
// cannot express that one of them is needed; that choice is left to execute_wait.
Param wait_params[] = {
    param ("duration", FALSE, "double or string (NmbClockTime)", nullptr,
           "the duration while no other action will be executed"),
    param ("target-element-name", FALSE, "string", nullptr, "The name of the NmbElement to wait @signal-name on."),
    param ("target-element-factory-name", FALSE, "string", nullptr,
           "The name factory for which to wait @signal-name on"),
    param ("signal-name", FALSE, "string", nullptr,
           "The name of the signal to wait for on @target-element-name. To ensure that the "
           "signal is executed without blocking while waiting for it, set non-blocking=true."),
    param ("property-name", FALSE, "string", nullptr,
           "The name of the property to wait for value to be set to what is specified by "
           "@property-value."),
    param ("property-value", FALSE, "string", nullptr,
           "The value of property to wait for the value of @property-name to be set to"),
    param ("non-blocking", FALSE, "string", nullptr,
           "**Only for signals**: Make the action non blocking meaning that next actions will be\n"
           "executed without waiting for the signal to be emitted."),
    param ("message-type", FALSE, "string", nullptr, "The type of message as defined in NmbMessageType to wait for."),
    param ("expected-values", FALSE, "structure", nullptr,
           "Expected values in the message structure (valid only when `message-type`)."),
    param ("on-clock", FALSE, "boolean", nullptr, "Wait until the test clock gets a new pending entry."),
    param ("subpipeline-done", FALSE, "string", nullptr, "Wait until the sub pipeline of that name is done."),
    param ("check", FALSE, "structure", nullptr, "The check action to execute when non blocking signal is received"),
    param ("deep-property-path", FALSE, "string", nullptr,
           "The property to wait for, written element-name.padname::property-name, deep in the "
           "pipeline."),
    kEnd,
};

// Shares its executor with the two tables that follow. Here the target is given in `name` and may
// be a feature or a plugin, whereas set_feature_rank_params names it in `feature-name`.
Param set_rank_params[] = {
    param ("name", TRUE, "string", nullptr, "The name of a NmbFeature or NmbPlugin"),
    param ("rank", TRUE, "string, int", nullptr, "The NmbRank to set on @name"),
    kEnd,
};

Param remove_feature_params[] = {
    param ("name", TRUE, "string", nullptr, "The name of a NmbFeature or NmbPlugin to remove"),
    kEnd,
};

// The key is `feature-name` and not `name`, although the same executor serves `set-rank`. Changing
// either key affects scenario files as well as execute_set_rank_or_remove_feature.
Param set_feature_rank_params[] = {
    param ("feature-name", TRUE, "string", nullptr, "The name of a NmbFeature"),
    param ("rank", TRUE, "string, int", nullptr, "The NmbRank to set on @feature-name"),
    kEnd,
};

Param set_state_params[] = {
    param ("state", TRUE, "string", nullptr,
           "A NmbState as a string, should be in:\n    * ['null', 'ready', 'paused', 'playing']"),
    kEnd,
};

// An empty but non-null table, for actions whose field names are chosen by the scenario, such as
// variable names in `set-vars` or property paths in `set-properties`. Rows that take no documented
// parameters may also use a null pointer, so code that walks a type's parameters has to cope with
// both forms.
Param no_params[] = {kEnd};

// Lists the fixed fields only. The properties to set are extra fields named after the element and
// property, as kTimedValueDoc explains, so they cannot be listed here.
Param set_timed_value_params[] = {
    param ("binding-type", FALSE, "string", "direct", "The name of the type of binding to use"),
    param ("source-type", FALSE, "string", "NmbInterpolationControlSource",
           "The name of the type of ControlSource to use"),
    param ("interpolation-mode", FALSE, "string", "linear",
           "The name of the NmbInterpolationMode to set on the source"),
    param ("timestamp", TRUE, "string or float (NmbClockTime)", nullptr, "The timestamp of the keyframe"),
    kEnd,
};

// The three target fields are each optional because they are alternatives; the row's description
// says which of them have to be given. `property-value` takes the type of the property itself, so
// its type is given in words.
Param set_property_params[] = {
    param ("target-element-name", FALSE, "string", nullptr, "The name of the NmbElement to set a property on"),
    param ("target-element-factory-name", FALSE, "string", nullptr,
           "The name factory for which to set a property on built elements"),
    param ("target-element-klass", FALSE, "string", nullptr, "The klass of the NmbElements to set a property on"),
    param ("property-name", TRUE, "string", nullptr, "The name of the property to set on @target-element-name"),
    param ("property-value", TRUE, "The same type of @property-name", nullptr,
           "The value of @property-name to be set on the element"),
    param ("on-all-instances", FALSE, "boolean", nullptr,
           "Whether to set property on all instances matching the requirements"),
    kEnd,
};

// Counterpart of set_property_params for the same executor, execute_set_or_check_property. It has
// no `on-all-instances` entry, and its row carries the CHECK flag.
Param check_property_params[] = {
    param ("target-element-name", FALSE, "string", nullptr, "The name of the NmbElement to check a property value"),
    param ("target-element-factory-name", FALSE, "string", nullptr,
           "The name factory for which to check a property value on built elements"),
    param ("target-element-klass", FALSE, "string", nullptr, "The klass of the NmbElements to check a property on"),
    param ("property-name", TRUE, "string", nullptr, "The name of the property to check"),
    param ("property-value", TRUE, "The same type of @property-name", nullptr, "The expected value of @property-name"),
    kEnd,
};

Param set_debug_threshold_params[] = {
    param ("debug-threshold", TRUE, "string", nullptr,
           "String defining debug threshold\nSee nmb_debug_set_threshold_from_string"),
    kEnd,
};

Param emit_signal_params[] = {
    param ("target-element-name", TRUE, "string", nullptr, "The name of the NmbElement to emit a signal on"),
    param ("signal-name", TRUE, "string", nullptr, "The name of the signal to emit on @target-element-name"),
    param ("params", FALSE, "ValueArray", nullptr, "The signal parameters"),
    kEnd,
};

// Data can come from several sources: a generated fill, a file, or a sample pulled from an
// appsink. `fill-mode` defaults to "file", so `file-name` goes with the default mode even though
// it is not marked mandatory.
Param appsrc_push_params[] = {
    param ("target-element-name", TRUE, "string", nullptr, "The name of the appsrc to push data on"),
    param ("fill-mode", FALSE, "string", "file", "How to fill the buffer, in:\n  * nothing, zero, counter, file"),
    param ("file-name", FALSE, "string", nullptr, "Relative path to a file whose contents will be pushed as a buffer"),
    param ("offset", FALSE, "uint64", nullptr, "Offset within the file where the buffer will start"),
    param ("size", FALSE, "uint64", nullptr, "Number of bytes from the file that will be pushed as a buffer"),
    param ("caps", FALSE, "caps", nullptr, "Caps for the buffer to be pushed"),
    param ("pts", FALSE, "NmbClockTime", nullptr, "Buffer PTS"),
    param ("dts", FALSE, "NmbClockTime", nullptr, "Buffer DTS"),
    param ("duration", FALSE, "NmbClockTime", nullptr, "Buffer duration"),
    param ("segment", FALSE,
           "(NmbStructure)segment,[start=(NmbClockTime)][stop=(NmbClockTime)][base=(NmbClockTime)]"
           "[offset=(NmbClockTime)][time=(NmbClockTime)][postion=(NmbClockTime)]"
           "[duration=(NmbClockTime)]",
           nullptr, "The NmbSegment to configure as part of the NmbSample"),
    param ("from-appsink", FALSE, "string", nullptr,
           "Pull a sample from the named appsink instead; other-pipeline-name/name names one in a "
           "sub-pipeline"),
    kEnd,
};

Param appsrc_eos_params[] = {
    param ("target-element-name", TRUE, "string", nullptr, "The name of the appsrc to emit EOS on"),
    kEnd,
};

// Both ends are mandatory and are given by element name. The end of stream is forwarded by
// default, so a scenario that wants to send its own has to set `forward-eos` to false.
Param appsink_forward_params[] = {
    param ("sink", TRUE, "string", nullptr, "The name of the appsink to forward samples from"),
    param ("src", TRUE, "string", nullptr, "The name of the appsrc to forward samples to"),
    param ("forward-eos", FALSE, "bool", "true", "Whether to forward the EOS too"),
    kEnd,
};

Param flush_params[] = {
    param ("target-element-name", TRUE, "string", nullptr, "The name of the appsrc to flush on"),
    param ("reset-time", FALSE, "boolean", "TRUE", "Whether the flush should reset running time"),
    kEnd,
};

// The `as-config` entry does more than document a field: documents_as_config searches for that
// exact name, and finding it is what lets `disable-plugin` be used from configuration files
// although its row has no CONFIG flag. Removing or renaming the entry would make init_scenarios
// report such a configuration as an error.
Param disable_plugin_params[] = {
    param ("plugin-name", TRUE, "string", nullptr, "The name of the NmbPlugin to disable"),
    param ("as-config", FALSE, "boolean", "false",
           "Execute action as a config action (meaning when loading the scenario)"),
    kEnd,
};

// The sink can be picked by name, by factory or by the caps of its pad, and the sample compared by
// checksum or by time code frame number. None of these is mandatory in the table.
Param check_last_sample_params[] = {
    param ("sink-name", FALSE, "string", nullptr, "The name of the sink element to check sample on."),
    param ("sink-factory-name", FALSE, "string", nullptr,
           "The name of the factory of the sink element to check sample on."),
    param ("sinkpad-caps", FALSE, "string", nullptr, "The caps (as string) of the sink to check."),
    param ("checksum", FALSE, "string", nullptr, "The reference checksum of the buffer."),
    param ("timecode-frame-number", FALSE, "string", nullptr,
           "The frame number of the buffer as specified on its time code meta"),
    kEnd,
};

// Both fields are expectations to compare against and neither sets how far the clock moves, so an
// action without them cranks the clock with no check on time.
Param crank_clock_params[] = {
    param ("expected-time", FALSE, "NmbClockTime", nullptr, "Expected clock time after cranking"),
    param ("expected-elapsed-time", FALSE, "NmbClockTime", nullptr, "Check time elapsed during the clock cranking"),
    kEnd,
};

// Only `direction` is mandatory. When no target is named, the documented klass default points at
// video encoders. The variables for `running-time` are written out here, without the backquotes of
// kPositionVariables, so a change to that constant does not reach this entry.
Param request_key_unit_params[] = {
    param ("direction", TRUE, "string", nullptr,
           "The direction for the event to travel, should be in\n  * [upstream, downstream]"),
    param ("running-time", FALSE, "double or string", nullptr,
           "The running_time can be set to request a new key unit at a specific running_time.\n"
           "If not set, NMB_CLOCK_TIME_NONE will be used so upstream elements will produce a new "
           "key unit as soon as possible.",
           "position: The current position in the stream\nduration: The duration of the stream"),
    param ("all-headers", FALSE, "boolean", "FALSE", "TRUE to produce headers when starting a new key unit"),
    param ("count", FALSE, "int", "0", "integer that can be used to number key units"),
    param ("target-element-name", FALSE, "string", nullptr,
           "The name of the NmbElement to send a send force-key-unit to"),
    param ("target-element-factory-name", FALSE, "string", nullptr,
           "The factory name of the NmbElements to send a send force-key-unit to"),
    param ("target-element-klass", FALSE, "string", "Video/Encoder",
           "The klass of the NmbElements to send a send force-key-unit to"),
    param ("pad", FALSE, "string", "sink", "The name of the NmbPad to send a send force-key-unit to"),
    param ("srcpad", FALSE, "string", "src", "The name of the NmbPad to send a send force-key-unit to"),
    kEnd,
};

Param check_position_params[] = {
    param ("expected-position", TRUE, "NmbClockTime", nullptr, "The expected pipeline position"),
    kEnd,
};

// Leaving out `expected-caps` is itself a check: it states that the pad should have no caps set. A
// scenario that drops the field by mistake therefore asks for something different and does not
// merely skip the comparison.
Param check_pad_caps_params[] = {
    param ("expected-caps", FALSE, "caps,structure", nullptr,
           "The expected caps. If not present, expected no caps to be set"),
    param ("target-element-name", FALSE, "string", nullptr,
           "The name of the NmbElement to send a send force-key-unit to"),
    param ("target-element-factory-name", FALSE, "string", nullptr,
           "The factory name of the NmbElements to get pad from"),
    param ("target-element-klass", FALSE, "string", nullptr, "The klass of the NmbElements to get pad from"),
    param ("pad", FALSE, "string", nullptr, "The name of the NmbPad to get pad from"),
    param ("comparison-type", FALSE, "string in [intersect, equal]", nullptr, ""),
    kEnd,
};

Param run_command_params[] = {
    param ("argv", TRUE, "(string){array,}", nullptr, "The subprocess arguments, including the program name itself"),
    param ("env", FALSE, "structure", nullptr, "Extra environment variables to set"),
    kEnd,
};

// The iterator is not listed because its field name is up to the scenario, as in `i=[start, end,
// step]`. For that reason only the `actions` array can be declared mandatory here.
Param foreach_params[] = {
    param ("actions", TRUE, "{array of [structures]}", nullptr, "The array of actions to repeat"),
    kEnd,
};

// `pipeline-name` refers to the name given to `create-sub-pipeline`, and that sub-pipeline must
// have been created with a scenario for actions to be run on it.
Param run_on_sub_pipeline_params[] = {
    param ("pipeline-name", TRUE, "(string)", nullptr, "The name of the sub scenario pipeline"),
    param ("action", FALSE, "[structures]", nullptr, "The action to execute"),
    kEnd,
};

// Only the pipeline description is mandatory. Without `scenario` the new pipeline runs but cannot
// be driven through `run-on-sub-pipeline`, and without `name` there is no chosen name to refer to
// it by later.
Param create_sub_pipeline_params[] = {
    param ("name", FALSE, "(string)", nullptr, "The name of the new pipeline"),
    param ("desc", TRUE, "string", nullptr, "The pipeline description as used in nmb-launch"),
    param ("scenario", FALSE, "{array of [structures]}", nullptr,
           "A scenario (as an array of structures, including the metadata) to run on the "
           "new pipeline"),
    kEnd,
};

// Despite its plural name, `headers` holds a single value, the Content-Type of the request, with
// "application/json" as its default. `expected-response` is compared with the whole body, so a
// partial text does not match.
Param http_request_params[] = {
    param ("uri", TRUE, "string", nullptr, "The URI to send the request to"),
    param ("method", TRUE, "string", nullptr, "The HTTP method to use (GET, POST, PUT, DELETE)"),
    param ("body", FALSE, "string", nullptr, "The body of the request"),
    param ("headers", FALSE, "string", "application/json", "The Content-Type header of the request"),
    param ("expected-response", FALSE, "string", nullptr, "The expected response body, exactly"),
    kEnd,
};

Param start_http_server_params[] = {
    param ("working-directory", TRUE, "string", nullptr, "The directory the server runs in and serves files from"),
    param ("no-pipe", FALSE, "bool", "false", "Do not pipe the server's standard error"),
    kEnd,
};

// Short aliases for the action type flags, which keep the rows of kRows readable. They have
// internal linkage through the unnamed namespace, so these generic names cannot clash with symbols
// of other sources at link time.
constexpr auto NONE = NMB_VALIDATE_ACTION_TYPE_NONE;
constexpr auto CONFIG = NMB_VALIDATE_ACTION_TYPE_CONFIG;
constexpr auto ASYNC = NMB_VALIDATE_ACTION_TYPE_ASYNC;
constexpr auto NEEDS_CLOCK = NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK;
constexpr auto NON_BLOCKING = NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING;
constexpr auto CHECK = NMB_VALIDATE_ACTION_TYPE_CHECK;
constexpr auto NO_EXECUTION_NOT_FATAL = NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL;
constexpr auto DOESNT_NEED_PIPELINE = NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE;
constexpr auto CAN_BE_OPTIONAL = NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL;

// One built-in action. `execute` may be null for a type that has no executor, `parameters` may be
// null when nothing is documented, and `description` may be null too. `flags` is an int because
// combining C enumerators with | yields an integer; register_action_types casts it back to the
// enum type.
struct Row {
  const char *name;
  NmbValidateExecuteAction execute;
  Param *parameters;
  const char *description;
  int flags;
};

// In the example, a stream of 60 seconds seeks at min(5, 7.5) = 5 seconds to min(10, 15) = 10
// seconds. A stream of 16 seconds is too short for those limits, so it seeks at 16/8 = 2 seconds
// to 2*2 = 4 seconds.
constexpr const char kSeekDoc[] =
    "Seeks into the stream. This is an example of a seek happening when the stream reaches 5 "
    "seconds\nor 1 eighth of its duration and seeks to 10s or 2 eighths of its duration:\n"
    "  seek, playback-time=\"min(5.0, (duration/8))\", start=\"min(10, 2*(duration/8))\", "
    "flags=accurate+flush";

constexpr const char kSetVarsDoc[] =
    "Define vars to be used in other actions.\nFor example you can define vars for buffer "
    "checksum to be used in the \"check-last-sample\" action type as follow:\n\n```\n"
    " set-vars, frame1=SomeRandomHash1,frame2=Anotherhash...\n check-last-sample, "
    "checksum=frame1\n```\n";

constexpr const char kTimedValueDoc[] =
    "Sets timed values on object properties using control bindings and control sources.\n"
    "The properties are set as fields named element-name.padname::property-name=new-value; "
    "the binding and the source are added to the object when it has none yet.\n"
    "For example:\n\n"
    "  set-timed-value-properties, timestamp=0.0, videotestsrc.pattern=snow\n";

constexpr const char kHttpRequestDoc[] =
    "Sends an HTTP request. Only meant to talk to the server started by `start-http-server`.\n"
    "For example:\n\n"
    "  http-request, uri=\"http://127.0.0.1:$(http_server_port)/test\", method=POST, "
    "body=\"Some text\", headers=\"text/plain\"\n";

// The first server sets the variable without a suffix and the second one sets the variable ending
// in _1, so the suffix is one less than the position of the server in start order.
constexpr const char kStartHttpServerDoc[] =
    "Starts an HTTP server process serving the files of $(working-directory) on a free port.\n"
    "The port is set in $(http_server_port) for the first server, then in "
    "$(http_server_port_1), $(http_server_port_2), ... for the servers started later.\n"
    "The program is the one NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH names; it is expected to "
    "support range requests, folder listings and test POST requests.\nFor example:\n\n"
    "  start-http-server, working-directory=\"$(test_dir)/medias\"\n"
    "  set-property, target-element-name=playbin, property-name=uri, "
    "property-value=\"http://127.0.0.1:$(http_server_port)/file.mp4\"\n";

constexpr const char kAppsrcEosDoc[] = "Queues a EOS event in an appsrc.";

constexpr const char kCrankClockDoc[] =
    "Crank the clock, possibly checking how much time was supposed to be waited on the clock\n"
    "and/or the clock running time after the crank. Using one `crank-clock` action in a "
    "scenario implies that the scenario is driving the pipeline clock with a test clock, which "
    "is cranked as often as needed: use \"repeat\" to crank it several times.";

// The rows are registered in this order. Several share an executor: the three rank and feature
// rows use one function, and the set and check variants of a property action use another, so a
// change in such a function touches each of its keywords. `meta` and `foreach` have no executor;
// `foreach` gets a prepare function at registration instead. `set-property` alone has the
// HANDLED_IN_CONFIG flag, which makes init_scenarios leave it out. The names are what scenario
// files use, and two of them are also compared as strings in register_action_types.
const Row kRows[] = {
    {"meta", nullptr, meta_params, "Scenario metadata.\nNB: it was previously called \"description\"", CONFIG},
    {"seek", nmb::validate::execute_seek, seek_params, kSeekDoc, NEEDS_CLOCK},
    {"pause", nmb::validate::execute_pause, pause_params,
     "Sets pipeline to PAUSED. You can add a 'duration'\nparameter so the pipeline goes back to "
     "playing after that duration\n(in second)",
     NEEDS_CLOCK | ASYNC},
    {"play", nmb::validate::execute_play, nullptr, "Sets the pipeline state to PLAYING", NONE},
    {"stop", nmb::validate::execute_stop, nullptr,
     "Stops the execution of the scenario. It will post a 'request-state' message on the bus "
     "with NULL as a requested state and the application is responsible for stopping itself. If "
     "you override that action type, make sure to link up.",
     NO_EXECUTION_NOT_FATAL},
    {"eos", nmb::validate::execute_eos, nullptr, "Sends an EOS event to the pipeline", NO_EXECUTION_NOT_FATAL},
    {"select-streams", nmb::validate::execute_select_streams, select_streams_params,
     "Select the stream on next `NMB_STREAM_COLLECTION` message on the bus.", NON_BLOCKING},
    {"switch-track", nmb::validate::execute_switch_track, switch_track_params,
     "The 'switch-track' command can be used to switch tracks.", NONE},
    {"wait", nmb::validate::execute_wait, wait_params,
     "Waits for signal 'signal-name', message 'message-type', or during 'duration' seconds", DOESNT_NEED_PIPELINE},
    {"dot-pipeline", nmb::validate::execute_dot_pipeline, nullptr,
     "Dots the pipeline (the 'name' property will be used in the dot filename).\n"
     "For more information have a look at the nmb_debug_bin_to_dot_file documentation.\n"
     "Note that the environment variable NMB_DEBUG_DUMP_DOT_DIR must be set",
     NONE},
    {"set-rank", nmb::validate::execute_set_rank_or_remove_feature, set_rank_params,
     "Changes the ranking of a particular plugin feature(s)", CONFIG},
    {"remove-feature", nmb::validate::execute_set_rank_or_remove_feature, remove_feature_params,
     "Remove a plugin feature(s) or a plugin from the registry", CONFIG},
    {"set-feature-rank", nmb::validate::execute_set_rank_or_remove_feature, set_feature_rank_params,
     "Changes the ranking of a particular plugin feature", CONFIG},
    {"set-state", nmb::validate::execute_set_state, set_state_params,
     "Changes the state of the pipeline to any NmbState", NONE},
    {"set-vars", nmb::validate::execute_set_vars, no_params, kSetVarsDoc, NONE},
    {"set-timed-value-properties", nmb::validate::execute_set_timed_value_properties, set_timed_value_params,
     kTimedValueDoc, NONE},
    {"check-properties", nmb::validate::execute_set_or_check_properties, no_params,
     "Check elements and pads properties values.\nThe properties are checked on fields named "
     "element-name.padname::property-name, with the expected values as field values.\n"
     "For example:\n\n  check-properties, videotestsrc.pattern=snow, "
     "videotestsrc.src::caps=\"video/x-raw\"\n",
     CHECK},
    {"set-properties", nmb::validate::execute_set_or_check_properties, no_params,
     "Set elements and pads properties values.\nThe properties are set from fields named "
     "element-name.padname::property-name=new-value.\nFor example:\n\n  set-properties, "
     "videotestsrc.pattern=snow, encoder.bitrate=1000\n",
     NONE},
    {"set-property", nmb::validate::execute_set_or_check_property, set_property_params,
     "Sets a property of an element or klass of elements in the pipeline.\nBesides "
     "property-name and value, either 'target-element-name' or\n'target-element-klass' needs to "
     "be defined",
     NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION | CAN_BE_OPTIONAL | NMB_VALIDATE_ACTION_TYPE_HANDLED_IN_CONFIG},
    {"check-property", nmb::validate::execute_set_or_check_property, check_property_params,
     "Check the value of property of an element or klass of elements in the pipeline.\nBesides "
     "property-name and value, either 'target-element-name' or\n'target-element-klass' needs to "
     "be defined",
     CHECK},
    {"set-debug-threshold", nmb::validate::execute_set_debug_threshold, set_debug_threshold_params,
     "Sets the debug level to be used, same format as\nsetting the NMB_DEBUG env variable", NONE},
    {"emit-signal", nmb::validate::execute_emit_signal, emit_signal_params,
     "Emits a signal to an element in the pipeline", NONE},
    {"appsrc-push", nmb::validate::execute_appsrc_push, appsrc_push_params,
     "Queues a sample in an appsrc. If the pipeline state allows flow of buffers,  the next "
     "action is not run until the buffer has been pushed.",
     NONE},
    {"appsrc-eos", nmb::validate::execute_appsrc_eos, appsrc_eos_params, kAppsrcEosDoc, NONE},
    {"appsink-forward-to-appsrc", nmb::validate::execute_appsink_forward_to_appsrc, appsink_forward_params,
     kAppsrcEosDoc, NONE},
    {"flush", nmb::validate::execute_flush, flush_params, "Sends FLUSH_START and FLUSH_STOP events.", NONE},
    {"disable-plugin", nmb::validate::execute_disable_plugin, disable_plugin_params, "Disables a NmbPlugin", NONE},
    {"check-last-sample", nmb::validate::execute_check_last_sample, check_last_sample_params,
     "Checks the last-sample checksum or frame number (set on its  NmbVideoTimeCodeMeta) on "
     "declared Sink element. This allows checking the checksum of a buffer after a 'seek' or "
     "after a NMB_EVENT_GAP for example.",
     NON_BLOCKING | CHECK},
    {"crank-clock", nmb::validate::execute_crank_clock, crank_clock_params, kCrankClockDoc, NEEDS_CLOCK},
    {"video-request-key-unit", nmb::validate::execute_request_key_unit, request_key_unit_params,
     "Request a video key unit", NONE},
    {"check-position", nmb::validate::execute_check_position, check_position_params,
     "Check current pipeline position.\n", NONE},
    {"check-current-pad-caps", nmb::validate::execute_check_pad_caps, check_pad_caps_params,
     "Check currently set caps on a particular pad.\n", CHECK},
    {"run-command", nmb::validate::execute_run_command, run_command_params, "Run an external command.\n",
     CAN_BE_OPTIONAL},
    {"foreach", nullptr, foreach_params,
     "Run actions defined in the `actions` array the number of times specified\nwith an iterator "
     "parameter passed in. The iterator can be a range like: `i=[start, end, step]` or array "
     "like: `values=<value1, value2>`.\nOnly one iterator field is supported.",
     NONE},
    {"run-on-sub-pipeline", nmb::validate::execute_on_sub_scenario, run_on_sub_pipeline_params,
     "Execute `action` on a sub scenario\n\nThis will execute the action on the scenario of the "
     "sub-pipeline named @pipeline-name.",
     NONE},
    {"create-sub-pipeline", nmb::validate::execute_create_sub_pipeline, create_sub_pipeline_params,
     "Start another pipeline potentially passing a scenario to it.\n\nThe sub pipeline can "
     "then be driven with `run-on-sub-pipeline` when it was given a scenario.",
     NONE},
    {"http-request", nmb::validate::execute_http_request, http_request_params, kHttpRequestDoc, NONE},
    {"start-http-server", nmb::validate::execute_start_http_server, start_http_server_params, kStartHttpServerDoc,
     NONE},
    {"priv_check-action-type-calls", nmb::validate::execute_check_action_type_calls, nullptr, nullptr, NONE},
    {"priv_check-subaction-level", nmb::validate::execute_check_subaction_level, nullptr, nullptr, NONE},
};

// The texts live in the library's resource data for the library's life; only referenced here.
const char *embedded_text (const char *path)
{
  // Has to start as null: GLib expects an unset error on entry, and the assertion below tests this
  // same pointer.
  GError *error = nullptr;
  GBytes *bytes = g_resources_lookup_data (path, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  // A lookup that fails ends the process here with the GLib error message. The texts are part of
  // the library, so a missing one means that a path and the resource bundle disagree, and the null
  // bytes are not touched.
  g_assert_no_error (error);
  // The length is not requested because GLib places a zero byte after resource data, which lets it
  // be used as a C string. The pointer outlives the reference dropped below as long as the
  // resource is stored uncompressed: a compressed one would be expanded into memory owned by the
  // bytes object and freed with it.
  const char *text = static_cast<const char *> (g_bytes_get_data (bytes, nullptr));
  // The bytes of a compiled-in resource point into the library's own data.
  g_bytes_unref (bytes);
  // Borrowed text: the caller stores the pointer directly as a parameter description and must not
  // free it.
  return text;
}

} // namespace

// Fills the missing meta descriptions first and registers the rows afterwards, so that the `meta`
// type is registered with complete documentation. Names are looked up by init_scenarios once this
// has returned. The function takes no lock while it writes to meta_params and the debug category,
// so it is meant to run during initialisation.
void nmb::validate::register_action_types (void)
{
  // The category is created just once, even if this function is called again.
  if (!nmb_validate_scenario_debug)
    NMB_DEBUG_CATEGORY_INIT (nmb_validate_scenario_debug, "nmbvalidatescenario", NMB_DEBUG_FG_YELLOW,
                             "Nmb validate scenarios");
  // Forces both types to be registered with the GObject type system before any row is added.
  // g_type_ensure is used because a bare call to a get_type function whose result is ignored may
  // be dropped by the compiler.
  g_type_ensure (nmb_validate_action_get_type ());
  g_type_ensure (nmb_validate_action_type_get_type ());

  // For every name, the whole meta table is scanned up to its terminator. With i = 0 the name is
  // `configs`, and the entry of that name receives the text of meta-configs.md. The scan does not
  // stop at a match, and running it again stores the same text.
  for (gsize i = 0; i < kMetaDocParams.size (); ++i) {
    for (Param *p = meta_params; p->name; ++p) {
      if (g_strcmp0 (p->name, kMetaDocParams[i]) == 0)
        p->description = embedded_text (kMetaDocPaths[i]);
    }
  }

  // Adding an action takes a new row and, if it needs a prepare function, a matching name test at
  // the end of this loop, because Row has no column for one.
  for (const Row &row : kRows) {
    NmbValidateActionType *type =
        nmb_validate_register_action_type (row.name, "core", row.execute, row.parameters, row.description,
                                           static_cast<NmbValidateActionTypeFlags> (row.flags));
    // A same-named type of higher rank may have been kept: it is the one that becomes "core".
    g_free (type->implementer_namespace);
    // The old string is released and replaced by a fresh g_strdup copy because the type owns this
    // field. Assigning the literal directly would make a later g_free act on static memory,
    // including the one above if registration runs again and returns the same type.
    type->implementer_namespace = g_strdup ("core");
    // The prepare function is set on whichever type the registration returned, so a type that was
    // kept in place of the built-in one gets it as well.
    if (g_strcmp0 (row.name, "set-property") == 0)
      type->prepare = nmb::validate::set_property_prepare;
    // This row has a null executor, so the prepare function is the only code the table side
    // attaches to `foreach`.
    if (g_strcmp0 (row.name, "foreach") == 0)
      type->prepare = nmb_validate_foreach_prepare;
  }
}

namespace {

// Tells whether an action type lists `as-config` among its parameters. init_scenarios uses this as
// a second way to qualify for configuration files, next to the type being a config type. Of the
// built-in rows, `disable-plugin` qualifies this way.
bool documents_as_config (NmbValidateActionType *type)
{
  // Types such as `play` or `stop` are registered with a null table, which the loop below could
  // not walk.
  if (!type->parameters)
    return false;
  // Ends at the entry with a null name, so an empty table such as no_params gives no iteration at
  // all.
  for (NmbValidateActionParameter *p = type->parameters; p->name; ++p) {
    if (g_strcmp0 (p->name, "as-config") == 0)
      return true;
  }
  // Reached when the terminator came before any match, including for an empty table.
  return false;
}

} // namespace

// Converts nanoseconds to whole milliseconds, rounding down: 5000000000 gives 5000, 1500000 gives
// 1, and anything below one millisecond gives 0. An invalid time, meaning no limit, becomes
// G_MAXUINT, the largest value a guint can hold. Callers should be ready for both ends of that
// range.
guint nmb::validate::clock_time_to_timeout_ms (NmbClockTime time)
{
  // The division is done in 64 bits, and the invalid marker is replaced before it, since dividing
  // the marker would produce a large but meaningless number of milliseconds.
  const NmbClockTime ms = NMB_CLOCK_TIME_IS_VALID (time) ? time / G_GUINT64_CONSTANT (1000000) : G_MAXUINT;
  // Clamping has to happen before the narrowing cast. With a 32-bit guint, 4294967297 ms would
  // otherwise wrap round to 1 ms and turn a very long wait into an almost immediate timeout.
  return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint> (ms);
}

// Gives the time limit of an action in milliseconds, taking the action's own timeout when it has
// one and `fallback_ms` otherwise. A timeout of zero counts as valid, so it yields 0 and not the
// fallback. The fallback is already in milliseconds and is returned unchanged.
guint nmb::validate::action_time_bound_ms (NmbValidateAction *action, guint fallback_ms)
{
  const NmbClockTime timeout = action->priv->timeout;
  return NMB_CLOCK_TIME_IS_VALID (timeout) ? nmb::validate::clock_time_to_timeout_ms (timeout) : fallback_ms;
}

// Prepares the action types and runs the configuration's actions. The order matters: types must
// exist before entries can be looked up by name, and the reporter is reset before the loop because
// failed actions are reported through it. Entries are handled one after the other in list order,
// so a later entry acts on the state left by an earlier one.
void nmb::validate::init_scenarios (void)
{
  nmb::validate::register_action_types ();
  nmb::validate::config_reporter_reset ();

  // Neither the list nor its structures are freed here. The structures are modified in place
  // further down, with a new field and a new name, so an entry that was run no longer looks as it
  // did in the configuration.
  for (GList *l = nmb_validate_plugin_get_config (nullptr); l; l = l->next) {
    auto *structure = static_cast<NmbStructure *> (l->data);
    // The string is borrowed from the structure, and it is null when the entry has no `action`
    // field or holds something other than a string there. Such entries, for example
    // `core,max-latency=33000000`, are plain settings and are skipped.
    const gchar *action_name = nmb_structure_get_string (structure, "action");
    // A "dot-pipeline" entry is the runner's: it dumps the pipeline for the reports it matches.
    if (!action_name || g_strcmp0 (action_name, "dot-pipeline") == 0)
      continue;

    // The lookup covers every registered type and not just the rows above, so an action registered
    // elsewhere can be named in the configuration too.
    NmbValidateActionType *type = nmb::validate::find_action_type (action_name);
    if (!type)
      nmb_validate_error_structure (structure, "[CONFIG ERROR] Action type %s not found", action_name);

    // This test has to come before the config check. `set-property` has neither the CONFIG flag
    // nor an `as-config` parameter, so it would be reported as an error there, although using it
    // in configuration files is legitimate and is dealt with by other code.
    if (type->flags & NMB_VALIDATE_ACTION_TYPE_HANDLED_IN_CONFIG) {
      NMB_CAT_INFO (nmb_validate_scenario_debug, "Action type %s from configuration files is handled.", action_name);
      continue;
    }
    // An entry passes if its type is a config type, like `set-rank`, or if it documents
    // `as-config`, like `disable-plugin`. An action such as `seek` meets neither condition and is
    // reported.
    if (!nmb::validate::action_type_is_config (type) && !documents_as_config (type))
      nmb_validate_error_structure (structure, "[CONFIG ERROR] Action '%s' is not a config action", action_name);
    // A config type without an execute function ("meta") has nothing to run here.
    if (!type->execute)
      continue;

    // The action name may point into the structure being renamed: keep a copy.
    std::string name = action_name;
    // Marks the action as run from the configuration, which is the field that `disable-plugin`
    // documents. It is set here, so the author of the configuration does not have to write it, and
    // a value given there is overwritten.
    nmb_structure_set (structure, "as-config", G_TYPE_BOOLEAN, TRUE, nullptr);
    // The entry arrives under its configuration name, with the action as a mere field. Renaming
    // gives it the form of a scenario line: `core, action=set-rank, name=x, rank=1` becomes a
    // `set-rank` structure that keeps the other fields and gains `as-config`.
    nmb_structure_set_name (structure, name.c_str ());
    // No scenario exists at this stage, hence the null first argument; an executor that can be
    // used from the configuration must therefore cope without one. No separate call to execute
    // follows: the state read just below is already the outcome of the action.
    NmbValidateAction *action = nmb_validate_action_new (nullptr, type, structure, FALSE);
    // A failure that its executor did not report itself still fails the run.
    if (action->priv->state == NMB_VALIDATE_EXECUTE_ACTION_ERROR)
      nmb_validate_report_action (nmb::validate::config_reporter (), action,
                                  NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"), "Configuration action %s failed",
                                  name.c_str ());
    // Drops the reference obtained from the constructor. It comes after the report because the
    // report still needs the action.
    nmb_validate_action_unref (action);
  }
}
