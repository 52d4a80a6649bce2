/* Buffers per second through the stand-in's own elements, and what each element in the middle
 * of a pipeline costs. Every pipeline runs with the same number of buffers, the runs taking turns
 * (A B C D A B C D ...) so that a machine whose speed drifts slows them alike; medians are quoted.
 *
 *   pipeline_hops [--buffers N] [--runs R]      (defaults: 1000000 buffers, 5 runs each)
 *
 * Pipelines, all ending in "fakesink sync=false":
 *   direct          fakesrc ! fakesink                 (nothing in between: the reference)
 *   identity        fakesrc ! identity ! fakesink
 *   queue           fakesrc ! queue ! fakesink
 *   identity+queue  fakesrc ! identity ! queue ! fakesink
 *
 * Printed per pipeline: median wall time from PLAYING to EOS, buffers per second and nanoseconds
 * per buffer (wall and CPU time of all threads). Then the cost of one hop: identity against
 * direct, and the queue against the same pipeline without it. Build with
 * -DCMAKE_BUILD_TYPE=Release; the plug-ins are found beside the core library of the build. */
#include <nmb/nmb.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Pipeline {
  const char *name;
  const char *middle; /* the elements between source and sink, "" for none */
  std::vector<double> wall_s;
  std::vector<double> cpu_s;
};

double cpu_seconds ()
{
  rusage usage{};
  getrusage (RUSAGE_SELF, &usage);
  auto seconds = [] (const timeval &tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; };
  return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

double median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  const size_t n = values.size ();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* One run from PLAYING to EOS; false when the pipeline does not build or fails. */
bool run_once (Pipeline &p, long buffers)
{
  std::string line = "fakesrc num-buffers=" + std::to_string (buffers) + " ! " + p.middle + (*p.middle ? " ! " : "") +
                     "fakesink sync=false";
  GError *error = nullptr;
  NmbElement *pipeline = nmb_parse_launch (line.c_str (), &error);
  if (!pipeline || error) {
    std::fprintf (stderr, "%s: %s\n", line.c_str (), error ? error->message : "does not build");
    g_clear_error (&error);
    if (pipeline)
      nmb_object_unref (nmb_object_ref_sink (pipeline));
    return false;
  }
  nmb_object_ref_sink (pipeline);
  NmbBus *bus = nmb_element_get_bus (pipeline);
  nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
  nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND);

  const gint64 start = g_get_monotonic_time ();
  const double cpu_start = cpu_seconds ();
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg = nmb_bus_timed_pop_filtered (bus, 600 * NMB_SECOND,
                                                static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  const double cpu_end = cpu_seconds ();
  const gint64 end = g_get_monotonic_time ();

  const bool ok = msg && NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_EOS;
  if (!ok)
    std::fprintf (stderr, "%s: %s\n", line.c_str (), msg ? "error from the pipeline" : "no EOS in time");
  if (msg)
    nmb_message_unref (msg);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (bus);
  nmb_object_unref (pipeline);
  if (ok) {
    p.wall_s.push_back ((double)(end - start) / 1e6);
    p.cpu_s.push_back (cpu_end - cpu_start);
  }
  return ok;
}

long arg_value (int &i, int argc, char **argv)
{
  if (i + 1 >= argc) {
    std::fprintf (stderr, "%s needs a value\n", argv[i]);
    std::exit (2);
  }
  char *end = nullptr;
  long v = std::strtol (argv[++i], &end, 10);
  if (!end || *end || v <= 0) {
    std::fprintf (stderr, "%s: not a positive number: %s\n", argv[i - 1], argv[i]);
    std::exit (2);
  }
  return v;
}

} // namespace

int main (int argc, char **argv)
{
  nmb_init (&argc, &argv);
  long buffers = 1000000;
  long runs = 5;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp (argv[i], "--buffers"))
      buffers = arg_value (i, argc, argv);
    else if (!std::strcmp (argv[i], "--runs"))
      runs = arg_value (i, argc, argv);
    else {
      std::fprintf (stderr, "usage: %s [--buffers N] [--runs R]\n", argv[0]);
      return 2;
    }
  }

  std::vector<Pipeline> pipelines = {
      {"direct", "", {}, {}},
      {"identity", "identity", {}, {}},
      {"queue", "queue", {}, {}},
      {"identity+queue", "identity ! queue", {}, {}},
  };
  /* One warm-up run each (page faults, plug-in loading), then the counted runs in turns. */
  for (auto &p : pipelines) {
    if (!run_once (p, std::min (buffers, 100000L)))
      return 1;
    p.wall_s.clear ();
    p.cpu_s.clear ();
  }
  for (long r = 0; r < runs; r++)
    for (auto &p : pipelines)
      if (!run_once (p, buffers))
        return 1;

  std::printf ("%ld buffers per run, median of %ld runs\n\n", buffers, runs);
  std::printf ("%-16s %10s %14s %12s %12s\n", "pipeline", "wall s", "buffers/s", "ns/buf wall", "ns/buf cpu");
  auto ns_wall = [&] (const Pipeline &p) { return median (p.wall_s) * 1e9 / (double)buffers; };
  auto ns_cpu = [&] (const Pipeline &p) { return median (p.cpu_s) * 1e9 / (double)buffers; };
  for (const auto &p : pipelines)
    std::printf ("%-16s %10.3f %14.0f %12.1f %12.1f\n", p.name, median (p.wall_s), (double)buffers / median (p.wall_s),
                 ns_wall (p), ns_cpu (p));

  const Pipeline &direct = pipelines[0], &identity = pipelines[1], &queue = pipelines[2], &both = pipelines[3];
  std::printf ("\ncost of one hop (ns per buffer)    %12s %12s\n", "wall", "cpu");
  std::printf ("%-34s %12.1f %12.1f\n", "identity (identity - direct)", ns_wall (identity) - ns_wall (direct),
               ns_cpu (identity) - ns_cpu (direct));
  std::printf ("%-34s %12.1f %12.1f\n", "queue (queue - direct)", ns_wall (queue) - ns_wall (direct),
               ns_cpu (queue) - ns_cpu (direct));
  std::printf ("%-34s %12.1f %12.1f\n", "queue (identity+queue - identity)", ns_wall (both) - ns_wall (identity),
               ns_cpu (both) - ns_cpu (identity));
  return 0;
}
