#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nmb::dots {

// One file of the page, compiled into the program.
struct EmbeddedFile {
  std::string_view path; // relative, e.g. "js/nmbdots.js"
  std::string_view mime;
  std::string_view data;
};

// The files the build found under static/ (generated).
std::vector<EmbeddedFile> generated_embedded_files ();
// When the files were embedded, in seconds since the Unix epoch: their modification time.
std::int64_t embedded_files_build_time ();

// The served files: the embedded ones, plus a plain index page when the build had none.
const std::vector<EmbeddedFile> &embedded_files ();

// The file served for a request path ("/" serves index.html); nullptr when there is none.
const EmbeddedFile *find_embedded_file (std::string_view request_path);

} // namespace nmb::dots
