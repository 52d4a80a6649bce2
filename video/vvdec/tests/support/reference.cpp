/*
 * Gets reference results by two routes. One runs the vvdecapp program as a child process and reads
 * back the file it wrote; the other drives libvvdec directly and notes the timestamps on the
 * pictures it returns. A stream given as bytes is first stored in a temporary folder and then
 * takes the route for a path, which makes a folder of its own for the output.
 */
#include "reference.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <vvdec/vvdec.h>

#include <stdexcept>

namespace vvdectest {

namespace {

struct TempDir {
  TempDir ()
  {
    gchar *made = g_dir_make_tmp ("vvdec-reference-XXXXXX", nullptr);
    if (!made)
      throw std::runtime_error ("no temporary folder");
    path = made;
    g_free (made);
  }
  // g_rmdir removes only an empty folder, so the files go first. Usually just one of the two names
  // exists; the failed removal of the other is ignored.
  ~TempDir ()
  {
    for (const char *name : {"in.266", "out.yuv"})
      g_remove ((path + "/" + name).c_str ());
    g_rmdir (path.c_str ());
  }
  std::string path;
};

} // namespace

Bytes vvdecapp_output (const std::string &stream, int threads)
{
  TempDir dir;
  const std::string out = dir.path + "/out.yuv";
  const std::string thread_count = std::to_string (threads);
  // The array borrows these strings, so out and thread_count have to live until the spawn call
  // returns.
  const gchar *argv[] = {VVDECAPP_PATH, "-b", stream.c_str (),       "-o",
                         out.c_str (),  "-t", thread_count.c_str (), nullptr};
  GError *error = nullptr;
  /* Damaged or cut streams may end vvdecapp with a failure status; what it wrote still counts. */
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr,
                     (GSpawnFlags)(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, nullptr,
                     nullptr, nullptr, &error)) {
    std::string why = error->message;
    g_error_free (error);
    throw std::runtime_error ("cannot run vvdecapp: " + why);
  }
  return g_file_test (out.c_str (), G_FILE_TEST_EXISTS) ? read_file (out) : Bytes ();
}

Bytes vvdecapp_output (const Bytes &stream, int threads)
{
  TempDir dir;
  const std::string in = dir.path + "/in.266";
  write_file (in, stream);
  return vvdecapp_output (in, threads);
}

std::vector<uint64_t> output_order (const std::vector<AccessUnit> &units)
{
  vvdecParams params;
  vvdec_params_default (&params);
  vvdecDecoder *decoder = vvdec_decoder_open (&params);
  if (!decoder)
    throw std::runtime_error ("libvvdec refused to open a decoder");
  std::vector<uint64_t> order;
  auto take = [&] (vvdecFrame *frame) {
    if (!frame)
      return false;
    order.push_back (frame->cts);
    vvdec_frame_unref (decoder, frame);
    return true;
  };
  for (size_t i = 0; i < units.size (); i++) {
    vvdecAccessUnit au;
    vvdec_accessUnit_default (&au);
    Bytes payload = units[i].bytes;
    au.payload = payload.data ();
    au.payloadSize = au.payloadUsedSize = (int)payload.size ();
    // The index serves as timestamp, so the values collected in order are positions in units.
    au.cts = i;
    au.ctsValid = true;
    au.rap = units[i].random_access;
    vvdecFrame *frame = nullptr;
    vvdec_decode (decoder, &au, &frame);
    take (frame);
  }
  for (;;) {
    vvdecFrame *frame = nullptr;
    int code = vvdec_flush (decoder, &frame);
    // take runs before the code is looked at, so a picture that arrives together with a final code
    // is still counted.
    if (!take (frame) || code != VVDEC_OK)
      break;
  }
  vvdec_decoder_close (decoder);
  return order;
}

} // namespace vvdectest
