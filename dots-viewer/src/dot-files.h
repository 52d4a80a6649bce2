#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nmb::dots {

// A graph file: anything whose extension is exactly "dot" (x.DOT does not count).
bool is_dot_file (const std::filesystem::path &path);

// When a file came to be, with sub-millisecond precision for ordering. Birth time where the file
// system records it; where it does not, the modification time, which for graphs written once and
// renamed into place is when they were written.
struct CreationStamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=> (const CreationStamp &) const = default;
};
std::optional<CreationStamp> creation_stamp (const std::filesystem::path &path);

// Milliseconds since the Unix epoch of creation_stamp, 0 when it cannot be read or lies before it.
std::uint64_t file_creation_time (const std::filesystem::path &path);
std::uint64_t to_epoch_millis (const CreationStamp &stamp);

// Name of a graph below `root` as shown to pages: its relative path with "/" between levels,
// invalid UTF-8 replaced by U+FFFD.
std::string dot_name (const std::filesystem::path &root, const std::filesystem::path &path);

struct DotFile {
  std::filesystem::path path;
  CreationStamp created;
};

// Appends every graph file below `dir`, depth first in listing order. Folders and entries that
// cannot be read are skipped; a folder reached again through a link cycle is not re-entered.
void collect_dot_files (const std::filesystem::path &dir, std::vector<DotFile> &out);

// Whole file as UTF-8 text; nullopt and `error` filled when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file (const std::filesystem::path &path, std::string &error);

} // namespace nmb::dots
