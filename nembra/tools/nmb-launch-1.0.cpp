// nmb-launch-1.0: builds a pipeline from a launch description and runs it until EOS or an error.
//   nmb-launch-1.0 [-q] [-v] [-e] DESCRIPTION...
// Exit status 0 after EOS; 1 on a description that does not parse or names a missing element,
// on an error from the pipeline, or when the pipeline refuses to play.
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/clocktime.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/structure.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set by the signal handler and polled by run. volatile sig_atomic_t is a type that a handler may
// portably write while the main flow reads it. It is never set back to 0.
volatile std::sig_atomic_t interrupted = 0;

// Does nothing but set the flag, because printing or sending events is not allowed in a signal
// handler; run does that work on its next pass.
void on_interrupt (int)
{
  interrupted = 1;
}

// Filled by main and read by run. eos_on_shutdown decides whether an interrupt stops the loop at
// once or sends EOS and waits for it to come through.
struct Options {
  bool quiet = false;
  bool verbose = false;
  bool eos_on_shutdown = false;
};

void print_usage (const char *prog)
{
  fprintf (stderr,
           "Usage: %s [-q|--quiet] [-v|--verbose] [-e|--eos-on-shutdown] PIPELINE-DESCRIPTION\n"
           "Runs the pipeline until end-of-stream or an error.\n",
           prog);
}

// Returns allocated text in both cases, so the caller must g_free it, even for the "(unknown)"
// placeholder.
gchar *source_path (NmbMessage *message)
{
  NmbObject *src = NMB_MESSAGE_SRC (message);
  return src ? nmb_object_get_path_string (src) : g_strdup ("(unknown)");
}

// Prints an ERROR or WARNING message with its text, debug text and details.
void print_problem (NmbMessage *message, bool is_error)
{
  // All three start as null because the debug text and details are optional. At the end path,
  // debug and error are freed here, while details is only read.
  GError *error = nullptr;
  gchar *debug = nullptr;
  const NmbStructure *details = nullptr;
  if (is_error) {
    nmb_message_parse_error (message, &error, &debug);
    nmb_message_parse_error_details (message, &details);
  } else {
    nmb_message_parse_warning (message, &error, &debug);
    nmb_message_parse_warning_details (message, &details);
  }
  gchar *path = source_path (message);
  fprintf (stderr, "%s: from element %s: %s\n", is_error ? "ERROR" : "WARNING", path,
           error ? error->message : "(no message)");
  if (debug)
    fprintf (stderr, "Additional debug info:\n%s\n", debug);
  if (details) {
    gchar *text = nmb_structure_to_string (details);
    fprintf (stderr, "Details: %s\n", text);
    g_free (text);
  }
  g_free (path);
  g_free (debug);
  if (error)
    g_error_free (error);
}

// Runs the bus until EOS (0) or an error (1).
int run (NmbElement *pipeline, const Options &options)
{
  NmbBus *bus = nmb_element_get_bus (pipeline);
  // A negative status means "keep running". Cases in the switch end the loop by storing 0 or 1, so
  // the message is still unreferenced before the loop condition is checked again.
  int status = -1;
  bool eos_sent = false;
  while (status < 0) {
    // interrupted stays 1 after Ctrl-C, so eos_sent is what keeps EOS from being sent again on
    // every later pass.
    if (interrupted && !eos_sent) {
      if (!options.eos_on_shutdown) {
        fprintf (stderr, "Interrupt: Stopping pipeline ...\n");
        // No message is held at this point, so leaving the loop directly skips no unref; the bus
        // is still released below.
        status = 1;
        break;
      }
      fprintf (stderr, "EOS on shutdown enabled -- Forcing EOS on the pipeline\n");
      nmb_element_send_event (pipeline, nmb_event_new_eos ());
      eos_sent = true;
    }
    // The 100 ms limit lets the loop look at the interrupt flag even when the bus is silent. A
    // timeout gives null and simply starts another pass.
    NmbMessage *message = nmb_bus_timed_pop_filtered (
        bus, 100 * NMB_MSECOND,
        (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR | NMB_MESSAGE_WARNING | NMB_MESSAGE_STATE_CHANGED |
                         NMB_MESSAGE_ELEMENT | NMB_MESSAGE_LATENCY | NMB_MESSAGE_REQUEST_STATE));
    if (!message)
      continue;
    switch (NMB_MESSAGE_TYPE (message)) {
      case NMB_MESSAGE_EOS: {
        NmbObject *src = NMB_MESSAGE_SRC (message);
        if (!options.quiet)
          printf ("Got EOS from element \"%s\".\n", src && NMB_OBJECT_NAME (src) ? NMB_OBJECT_NAME (src) : "(unknown)");
        status = 0;
        break;
      }
      case NMB_MESSAGE_ERROR:
        print_problem (message, true);
        status = 1;
        break;
      // A warning is printed but leaves status at -1, so the pipeline goes on.
      case NMB_MESSAGE_WARNING:
        print_problem (message, false);
        break;
      case NMB_MESSAGE_STATE_CHANGED:
        // Elements inside the pipeline post state changes too; comparing the source limits the
        // output to the pipeline's own.
        if (options.verbose && NMB_MESSAGE_SRC (message) == NMB_OBJECT (pipeline)) {
          NmbState old_state, new_state, pending;
          nmb_message_parse_state_changed (message, &old_state, &new_state, &pending);
          printf ("Pipeline state changed from %s to %s.\n", nmb_element_state_get_name (old_state),
                  nmb_element_state_get_name (new_state));
        }
        break;
      case NMB_MESSAGE_LATENCY:
        nmb_bin_recalculate_latency (NMB_BIN (pipeline));
        break;
      default:
        break;
    }
    nmb_message_unref (message);
  }
  nmb_object_unref (bus);
  return status;
}

} // namespace

int main (int argc, char **argv)
{
  GError *error = nullptr;
  if (!nmb_init_check (&argc, &argv, &error)) {
    fprintf (stderr, "Error initializing: %s\n", error->message);
    g_error_free (error);
    return 1;
  }
  Options options;
  std::vector<const gchar *> words;
  bool options_done = false;
  // Known options are accepted anywhere before "--", even between description words. An unknown
  // dash word is an error only before the first description word: "-x a" fails, while "a -x" keeps
  // "-x" as part of the description. A lone "-" always counts as a word.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "-q" || arg == "--quiet")) {
      options.quiet = true;
    } else if (!options_done && (arg == "-v" || arg == "--verbose")) {
      options.verbose = true;
    } else if (!options_done && (arg == "-e" || arg == "--eos-on-shutdown")) {
      options.eos_on_shutdown = true;
    } else if (!options_done && (arg == "-h" || arg == "--help")) {
      print_usage (argv[0]);
      return 0;
    } else if (!options_done && arg.size () > 1 && arg[0] == '-' && words.empty ()) {
      fprintf (stderr, "Unknown option %s\n", arg.c_str ());
      print_usage (argv[0]);
      return 1;
    } else {
      // Stores the argv pointer, not arg.c_str (), because arg is destroyed at the end of each
      // pass.
      words.push_back (argv[i]);
    }
  }
  if (words.empty ()) {
    print_usage (argv[0]);
    return 1;
  }
  // The vector form of the parser needs a terminating null. It also counts in size (), so 2 below
  // means a single word, typically a whole description quoted in the shell.
  words.push_back (nullptr);

  NmbElement *pipeline =
      words.size () == 2 ? nmb_parse_launch (words[0], &error) : nmb_parse_launchv (words.data (), &error);
  if (!pipeline) {
    fprintf (stderr, "ERROR: pipeline could not be constructed: %s.\n", error ? error->message : "unknown error");
    g_clear_error (&error);
    nmb_deinit ();
    return 1;
  }
  // Turns a floating reference into one owned here, so that every exit path can release it with a
  // plain unref.
  nmb_object_ref_sink (pipeline);
  if (error) {
    // A missing element or a bad property: running a partial pipeline would only mislead.
    fprintf (stderr, "ERROR: erroneous pipeline: %s\n", error->message);
    g_clear_error (&error);
    nmb_object_unref (pipeline);
    nmb_deinit ();
    return 1;
  }
  // A description may produce a lone element or another bin. Wrapping it gives run a real pipeline
  // for its bus, latency and state handling. The local reference is dropped once the wrapper holds
  // the element.
  if (!NMB_IS_PIPELINE (pipeline)) {
    NmbElement *wrapper = nmb_pipeline_new (nullptr);
    nmb_object_ref_sink (wrapper);
    nmb_bin_add (NMB_BIN (wrapper), pipeline);
    nmb_object_unref (pipeline);
    pipeline = wrapper;
  }

  // Installed before PLAYING is requested, so an interrupt during start-up is remembered and
  // handled on the first pass of run.
  std::signal (SIGINT, on_interrupt);
  // Stays 1 if the state change fails; otherwise the result of run replaces it.
  int status = 1;
  if (!options.quiet)
    printf ("Setting pipeline to PLAYING ...\n");
  NmbStateChangeReturn ret = nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  if (ret == NMB_STATE_CHANGE_FAILURE) {
    fprintf (stderr, "ERROR: Pipeline doesn't want to play.\n");
    // The reason, if an element posted one.
    NmbBus *bus = nmb_element_get_bus (pipeline);
    if (NmbMessage *message = nmb_bus_pop_filtered (bus, NMB_MESSAGE_ERROR)) {
      print_problem (message, true);
      nmb_message_unref (message);
    }
    nmb_object_unref (bus);
  } else {
    if (ret == NMB_STATE_CHANGE_NO_PREROLL && !options.quiet)
      printf ("Pipeline is live.\n");
    status = run (pipeline, options);
  }
  if (!options.quiet)
    printf ("Setting pipeline to NULL ...\n");
  // Both outcomes pass through here: the pipeline has to reach NULL before its last reference
  // goes, and get_state without a time limit waits for that.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_element_get_state (pipeline, nullptr, nullptr, NMB_CLOCK_TIME_NONE);
  nmb_object_unref (pipeline);
  nmb_deinit ();
  return status;
}
