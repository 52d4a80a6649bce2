// Built against an installed tree with nothing but pkg-config's flags: starts the framework and
// the validation library, finds a plug-in from the installed plug-in folder and runs a monitored
// pipeline to its end.
#include <cstdio>
#include <nmb/nmb.h>
#include <nmb/validate/validate.h>

int main (int argc, char **argv)
{
  nmb_init (&argc, &argv);
  nmb_validate_init ();
  NmbElementFactory *factory = nmb_element_factory_find ("y4menc");
  if (!factory) {
    std::fprintf (stderr, "y4menc is not in the installed plug-in folder\n");
    return 1;
  }
  nmb_object_unref (factory);

  NmbValidateRunner *runner = nmb_validate_runner_new ();
  NmbElement *pipeline = nmb_parse_launch ("fakesrc num-buffers=5 ! fakesink", nullptr);
  NmbValidateMonitor *monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbBus *bus = nmb_element_get_bus (pipeline);
  NmbMessage *msg = nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND,
                                                static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  const bool eos = msg && NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_EOS;
  if (msg)
    nmb_message_unref (msg);
  nmb_object_unref (bus);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  const int reports = nmb_validate_runner_exit (runner, TRUE);
  g_object_unref (monitor);
  nmb_object_unref (pipeline);
  g_object_unref (runner);
  nmb_validate_deinit ();
  std::printf ("eos=%d reports=%d\n", eos, reports);
  return eos && reports == 0 ? 0 : 1;
}
