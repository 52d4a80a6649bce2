// A folder of its own under the system's temporary folder, removed with everything in it when the
// object goes.
#pragma once

#include <string>

namespace curltest {

class ScratchDir {
public:
  ScratchDir ();
  ~ScratchDir ();
  ScratchDir (const ScratchDir &) = delete;
  ScratchDir &operator= (const ScratchDir &) = delete;

  const std::string &path () const { return path_; }
  /* path/name, with the folders on the way created. */
  std::string sub (const std::string &name) const;

private:
  std::string path_;
};

/* Reads or writes a whole file; reading a missing file gives an empty text. */
std::string read_file (const std::string &path);
void write_file (const std::string &path, const std::string &data);

} // namespace curltest
