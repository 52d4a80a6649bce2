// Costs of the validation library's hot paths: a report repeated on a reporter that already holds
// one of that issue (dropped under the default details, folded under ALL), and reading a large
// structure file.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <nmb/validate/init.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>
#include <nmb/validate/structure-file.h>

#include <fstream>
#include <string>

namespace {

// Measures repeated reports through a minimal GObject that implements the reporter interface, then
// the parsing of a generated structure file. The interface method returns the details stored in
// the object, so one class serves both report benchmarks: repeated_report sets the field, files a
// first report and times the later ones. The file benchmark writes its input to a temporary folder
// before timing and removes it afterwards.
struct BenchReporter {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  GObject parent;
  NmbValidateReportingDetails details;
};
struct BenchReporterClass {
  GObjectClass parent_class;
};

NmbValidateReportingDetails bench_details (NmbValidateReporter *r)
{
  return reinterpret_cast<BenchReporter *> (r)->details;
}
void bench_iface_init (NmbValidateReporterInterface *iface)
{
  iface->get_reporting_level = bench_details;
}

G_DEFINE_TYPE_WITH_CODE (BenchReporter, bench_reporter, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, bench_iface_init))
void bench_reporter_class_init (BenchReporterClass *klass)
{
  // The runner lives in the reporter's private record; the property only has to exist.
  G_OBJECT_CLASS (klass)->set_property = [] (GObject *, guint, const GValue *, GParamSpec *) {};
  G_OBJECT_CLASS (klass)->get_property = [] (GObject *, guint, GValue *, GParamSpec *) {};
  // GObject refuses a readable or writable property if the class lacks the matching accessor, so
  // both stubs are set before this call.
  g_object_class_override_property (G_OBJECT_CLASS (klass), 1, "validate-runner");
}
void bench_reporter_init (BenchReporter *self)
{
  self->details = NMB_VALIDATE_SHOW_UNKNOWN;
}

void repeated_report (benchmark::State &state, NmbValidateReportingDetails details)
{
  // Set before the library is initialised, so the value is in place whenever the library reads it.
  g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
  nmb_validate_init ();
  NmbValidateRunner *runner = nmb_validate_runner_new ();
  auto *reporter = static_cast<BenchReporter *> (g_object_new (bench_reporter_get_type (), nullptr));
  reporter->details = details;
  auto *r = NMB_VALIDATE_REPORTER (reporter);
  nmb_validate_reporter_set_name (r, g_strdup ("fakesink0:sink"));
  nmb_validate_reporter_set_runner (r, runner);
  const NmbValidateIssueId id = g_quark_from_static_string ("buffer::before-segment");
  // This untimed report makes every timed one a repeat. The loop counts from 1, so the message
  // text changes while the issue id stays the same.
  nmb_validate_report (r, id, "buffer %d arrived before any segment", 0);
  int i = 0;
  for (auto _ : state)
    nmb_validate_report (r, id, "buffer %d arrived before any segment", ++i);
  g_object_unref (reporter);
  g_object_unref (runner);
  nmb_validate_deinit ();
}

void BM_RepeatedReportDropped (benchmark::State &state)
{
  repeated_report (state, NMB_VALIDATE_SHOW_UNKNOWN);
}
void BM_RepeatedReportFolded (benchmark::State &state)
{
  repeated_report (state, NMB_VALIDATE_SHOW_ALL);
}
BENCHMARK (BM_RepeatedReportDropped)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_RepeatedReportFolded)->Unit (benchmark::kMicrosecond);

void BM_LoadStructureFile (benchmark::State &state)
{
  const int lines = static_cast<int> (state.range (0));
  gchar *dir = g_dir_make_tmp ("nmbvalidate-bench-XXXXXX", nullptr);
  std::string path = std::string (dir) + "/big.scenario";
  {
    // The inner scope closes the stream, which flushes the text to disk before the file is read.
    std::ofstream out (path);
    for (int i = 0; i < lines;) {
      // Each ten lines hold one comment, one seek spread over two lines and seven set-property
      // lines: 8 structures, so 8000 for 10000 lines.
      if (i % 10 == 0) {
        out << "# section " << i << "\n";
        // The seek needs a second line. With 12 lines, i = 11 fails the test and gets the one-line
        // form, which keeps the line count exact.
        ++i;
      } else if (i % 10 == 1 && i + 1 < lines) {
        out << "seek, playback-time=" << i << ".0, start=\"expr(" << i << " * 2)\",\n"
            << "    flags=accurate+flush, stop=(double)-1\n";
        i += 2;
      } else {
        out << "set-property, target-element-name=sink" << i << ", property-name=sync, property-value=false\n";
        ++i;
      }
    }
  }
  GFile *file = g_file_new_for_path (path.c_str ());
  for (auto _ : state) {
    gchar *errors = nullptr;
    GList *structures = nmb::validate::file_get_structures (file, &errors, nullptr);
    benchmark::DoNotOptimize (structures);
    if (errors)
      state.SkipWithError (errors);
    // Each pass frees its own error text and list, so memory does not build up; the text is freed
    // only after SkipWithError has read it.
    g_free (errors);
    g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
  }
  g_object_unref (file);
  // The file goes first, because a folder must be empty to be removed.
  g_unlink (path.c_str ());
  g_rmdir (dir);
  g_free (dir);
}
BENCHMARK (BM_LoadStructureFile)->Arg (10000)->Unit (benchmark::kMillisecond);

} // namespace
