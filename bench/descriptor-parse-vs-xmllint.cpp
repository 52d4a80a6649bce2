// Reading a large media descriptor and comparing it with itself, against `xmllint --noout` reading
// the same file, in one run: the descriptor side must grow linearly with the number of frames.
// Usage: descriptor_parse_vs_xmllint [FRAMES...]   (default 12500 50000 200000; Release build)
#include <glib.h>
#include <glib/gstdio.h>
#include <nmb/nmb.h>
#include <nmb/validate/media-descriptor-parser.h>
#include <nmb/validate/media-descriptor.h>
#include <nmb/validate/runner.h>
#include <nmb/validate/validate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Two streams sharing the frames, each frame with every attribute the writer records.
std::string descriptor_text (guint64 frames)
{
  // Each stream holds half the frames at 20000000 apiece, so the whole lasts frames * 10000000:
  // for 12500 frames, 6250 * 20000000 = 125000000000.
  std::string xml = "<file duration=\"" + std::to_string (frames * 10000000) +
                    "\" frame-detection=\"1\" skip-parsers=\"0\" uri=\"file:///media/bench.toy\" seekable=\"true\">\n"
                    "  <streams caps=\"video/x-toy\">\n";
  for (int s = 0; s < 2; ++s) {
    xml += "    <stream caps=\"video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4\" id=\"bench/" +
           std::to_string (s) + "\" padname=\"src_" + std::to_string (s) + "\">\n      <segments>\n";
    xml += "        <segment next-frame-id=\"0\" flags=\"0\" rate=\"1.000000\" applied-rate=\"1.000000\" "
           "format=\"3\" base=\"0\" offset=\"0\" start=\"0\" stop=\"18446744073709551615\" time=\"0\" "
           "position=\"0\" duration=\"18446744073709551615\"/>\n      </segments>\n";
    // An odd frame goes to the first stream, so the two add up to exactly the requested number: 5
    // becomes 3 and 2.
    const guint64 per_stream = frames / 2 + (s == 0 ? frames % 2 : 0);
    for (guint64 i = 0; i < per_stream; ++i) {
      const std::string t = std::to_string (i * 20000000);
      // Ids and timestamps restart at 0 in each stream. Frame 30, for instance, has id 30, starts
      // at 600000000 and is a keyframe.
      xml += "       <frame duration=\"20000000\" id=\"" + std::to_string (i) + "\" is-keyframe=\"" +
             (i % 30 == 0 ? "true" : "false") +
             "\" offset=\"18446744073709551615\" offset-end=\"18446744073709551615\" pts=\"" + t + "\" dts=\"" + t +
             "\" running-time=\"" + t + "\" checksum=\"d41d8cd98f00b204e9800998ecf8427e\"/>\n";
    }
    xml += "    </stream>\n";
  }
  xml += "  </streams>\n</file>";
  return xml;
}

double seconds_since (Clock::time_point start)
{
  return std::chrono::duration<double> (Clock::now () - start).count ();
}

// Parse the file and compare the result with itself; seconds, or a negative value on failure.
double descriptor_run (NmbValidateRunner *runner, const std::string &path)
{
  Clock::time_point start = Clock::now ();
  GError *error = nullptr;
  NmbValidateMediaDescriptorParser *parser = nmb_validate_media_descriptor_parser_new (runner, path.c_str (), &error);
  if (!parser) {
    fprintf (stderr, "parse failed: %s\n", error ? error->message : "?");
    g_clear_error (&error);
    return -1;
  }
  auto *descriptor = NMB_VALIDATE_MEDIA_DESCRIPTOR (parser);
  // Both arguments are the same object, so a false result counts as a failed run and turns into
  // -1.
  gboolean same = nmb_validate_media_descriptors_compare (descriptor, descriptor);
  // Read before the unref, so the time covers parsing and comparing but not freeing the parser.
  double elapsed = seconds_since (start);
  g_object_unref (parser);
  return same ? elapsed : -1;
}

// The time includes starting the process and waiting for its end, which weighs more on small
// files. A negative value reports a failed start or an unsuccessful exit.
double xmllint_run (const std::string &path)
{
  const gchar *argv[] = {"xmllint", "--noout", path.c_str (), nullptr};
  Clock::time_point start = Clock::now ();
  gint status = 0;
  GError *error = nullptr;
  // The exit status is looked at once the spawn has succeeded. That check gets no error pointer,
  // so error stays null there and the message falls back to the fixed text.
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     nullptr, &status, &error) ||
      !g_spawn_check_wait_status (status, nullptr)) {
    fprintf (stderr, "xmllint failed: %s\n", error ? error->message : "non-zero exit");
    g_clear_error (&error);
    return -1;
  }
  return seconds_since (start);
}

// The best of a few runs each, taken in turns so that both see the same machine load.
constexpr int kRounds = 3;

} // namespace

int main (int argc, char **argv)
{
  nmb_init (nullptr, nullptr);
  nmb_validate_init ();
  // Looked up before any file is written; a missing tool ends the program with 2, apart from the 1
  // of a failed run.
  gchar *program = g_find_program_in_path ("xmllint");
  if (!program) {
    fprintf (stderr, "xmllint is not installed (Debian: libxml2-utils)\n");
    return 2;
  }
  g_free (program);

  std::vector<guint64> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back (g_ascii_strtoull (argv[i], nullptr, 10));
  if (sizes.empty ())
    sizes = {12500, 50000, 200000};

  NmbValidateRunner *runner = nmb_validate_runner_new ();
  gchar *dir = g_dir_make_tmp ("descriptor-bench-XXXXXX", nullptr);
  int status = 0;
  printf ("%10s %14s %14s %8s\n", "frames", "descriptor s", "xmllint s", "ratio");
  for (guint64 frames : sizes) {
    const std::string path = std::string (dir) + "/bench.media_info";
    const std::string text = descriptor_text (frames);
    if (!g_file_set_contents (path.c_str (), text.c_str (), static_cast<gssize> (text.size ()), nullptr)) {
      status = 1;
      break;
    }
    // Start values far above a real run, so the first round replaces them and std::min keeps the
    // fastest afterwards.
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      double a = descriptor_run (runner, path);
      double b = xmllint_run (path);
      if (a < 0 || b < 0) {
        status = 1;
        // Leaves the loop over rounds; the status test after it ends the loop over sizes, so a
        // failed size prints no row.
        break;
      }
      ours = std::min (ours, a);
      theirs = std::min (theirs, b);
    }
    if (status)
      break;
    // From 12500 to 50000 frames, linear growth means about four times the seconds. The ratio
    // divides our time by xmllint's: 0.300 against 0.150 prints 2.00, so a higher figure means a
    // slower descriptor side.
    printf ("%10" G_GUINT64_FORMAT " %14.3f %14.3f %8.2f\n", frames, ours, theirs, ours / theirs);
    fflush (stdout);
    g_unlink (path.c_str ());
  }
  g_rmdir (dir);
  g_free (dir);
  g_object_unref (runner);
  return status;
}
