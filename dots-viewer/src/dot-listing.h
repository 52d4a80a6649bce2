#pragma once

#include "dot-files.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nmb::dots {

// The graph files a new viewer is sent, oldest first. The files are read one by one as the
// connection is ready for them, so a listing of a large folder never sits in memory whole.
class DotListing {
public:
  DotListing (std::filesystem::path root, std::vector<DotFile> oldest_first, std::string client);

  // Sorts the files of collect_dot_files oldest first (ties keep listing order).
  static std::unique_ptr<DotListing> of_folder (const std::filesystem::path &root, std::string client);

  // The NewDot text of the next readable, non-empty file; nullopt once every file was tried.
  // Files that cannot be read, are not UTF-8 or are empty are logged and skipped.
  std::optional<std::shared_ptr<const std::string>> next ();

private:
  std::filesystem::path root_;
  std::vector<DotFile> files_;
  std::size_t next_ = 0;
  std::string client_;
};

} // namespace nmb::dots
