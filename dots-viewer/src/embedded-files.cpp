#include "embedded-files.h"

#include <algorithm>

namespace nmb::dots {
namespace {

constexpr std::string_view kPlaceholderIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>NmbDots</title>
</head>
<body>
<h1>Nembra Pipeline graphs</h1>
<p>This build of nmb-dots-viewer carries no page yet. The graphs of the watched folder are
served as JSON messages on the WebSocket route <code>/ws/</code>.</p>
</body>
</html>
)";

std::vector<EmbeddedFile> with_placeholder ()
{
  std::vector<EmbeddedFile> files = generated_embedded_files ();
  const bool has_index =
      std::any_of (files.begin (), files.end (), [] (const EmbeddedFile &f) { return f.path == "index.html"; });
  if (!has_index)
    files.push_back ({"index.html", "text/html", kPlaceholderIndex});
  return files;
}

} // namespace

const std::vector<EmbeddedFile> &embedded_files ()
{
  // Initialised once, even with several threads calling. The vector is const and lives until exit,
  // so pointers handed out by find_embedded_file stay valid.
  static const std::vector<EmbeddedFile> files = with_placeholder ();
  return files;
}

const EmbeddedFile *find_embedded_file (std::string_view request_path)
{
  if (!request_path.starts_with ('/'))
    return nullptr;
  // Stored paths have no leading slash: "/js/nmbdots.js" is looked up as "js/nmbdots.js", and "/"
  // leaves an empty path.
  request_path.remove_prefix (1);
  if (request_path.empty ())
    request_path = "index.html";
  for (const EmbeddedFile &file : embedded_files ()) {
    if (file.path == request_path)
      return &file;
  }
  return nullptr;
}

} // namespace nmb::dots
