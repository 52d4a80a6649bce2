/*
 * Creates a uniquely named temporary folder and deletes its tree on destruction, with helpers for
 * whole files.
 */
#include "scratch_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <glib.h>

namespace curltest {

ScratchDir::ScratchDir ()
{
  gchar *dir = g_dir_make_tmp ("curl-test-XXXXXX", nullptr);
  path_ = dir ? dir : "";
  g_free (dir);
}

ScratchDir::~ScratchDir ()
{
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty ())
    std::filesystem::remove_all (path_, ec);
}

std::string ScratchDir::sub (const std::string &name) const
{
  // An absolute name would replace path_, so names must be relative.
  std::filesystem::path p = std::filesystem::path (path_) / name;
  std::filesystem::create_directories (p.parent_path ());
  return p.string ();
}

std::string read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

void write_file (const std::string &path, const std::string &data)
{
  std::ofstream out (path, std::ios::binary);
  out.write (data.data (), (std::streamsize)data.size ());
}

} // namespace curltest
