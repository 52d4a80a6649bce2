/*
 * Turns a folder of graph files into a sequence of messages for one client. of_folder collects and
 * sorts only paths and stamps; each call to next then reads files from the current position until
 * one gives a message. Content thus reflects the file at sending time, and a file deleted since
 * the listing is merely skipped. The listing runs once, front to back, and cannot be rewound.
 */
#include "dot-listing.h"

#include "log.h"
#include "protocol.h"

#include <algorithm>

namespace nmb::dots {

DotListing::DotListing (std::filesystem::path root, std::vector<DotFile> oldest_first, std::string client)
    : root_ (std::move (root)), files_ (std::move (oldest_first)), client_ (std::move (client))
{
}

std::unique_ptr<DotListing> DotListing::of_folder (const std::filesystem::path &root, std::string client)
{
  logger ().debug ("Listing dot files in {}", debug_form (root));
  std::vector<DotFile> files;
  collect_dot_files (root, files);
  std::stable_sort (files.begin (), files.end (),
                    [] (const DotFile &a, const DotFile &b) { return a.created < b.created; });
  return std::make_unique<DotListing> (root, std::move (files), std::move (client));
}

std::optional<std::shared_ptr<const std::string>> DotListing::next ()
{
  while (next_ < files_.size ()) {
    // The position moves on before the read, so a file that fails is not tried again.
    const DotFile &file = files_[next_++];
    std::string error;
    auto content = read_utf8_file (file.path, error);
    if (!content) {
      logger ().error ("===>Error reading file: {}: {}", debug_form (file.path), error);
      continue;
    }
    if (content->empty ()) {
      logger ().error ("===>Empty file: {}", debug_form (file.path));
      continue;
    }
    const std::string name = dot_name (root_, file.path);
    logger ().debug ("Sending `{}` to client: {}", name, client_);
    return std::make_shared<const std::string> (new_dot_message (name, *content, file_creation_time (file.path)));
  }
  return std::nullopt;
}

} // namespace nmb::dots
