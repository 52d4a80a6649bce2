/*
 * Turns the raw argument list into either filled-in settings or a text and status to leave with.
 * The parser writes straight into the result and two local strings; the paths are taken over from
 * those strings once parsing has succeeded. Help, version and usage errors arrive as exceptions
 * and become the second kind of result, so nothing here prints or exits.
 */
#include "args.h"

#include "log.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace nmb::dots {

std::variant<Args, ArgsExit> parse_args (const std::vector<std::string> &argv)
{
  Args args;
  CLI::App app{"Simple web server that watches a directory for Nembra `*.dot` files in a local path and "
               "serves them as a web page allowing you to browse them easily",
               "nmb-dots-viewer"};
  app.set_version_flag ("-V,--version", "nmb-dots-viewer 0.1.0");
  std::string dotdir;
  std::string dot_file;
  app.add_option ("-a,--address", args.address, "Server address")->type_name ("ADDRESS")->capture_default_str ();
  app.add_option ("-p,--port", args.port, "Server port")->type_name ("PORT")->capture_default_str ();
  auto *dotdir_opt =
      app.add_option ("-d,--dotdir", dotdir, "Folder to monitor for new .dot files")->type_name ("DOTDIR");
  auto *dot_file_opt =
      app.add_option ("DOT_FILE", dot_file, "local .dot file to open, can be used to view  a specific `.dot` file")
          ->type_name ("DOT_FILE");
  app.add_flag ("-o,--open", args.open, "Opens the served page in the default web browser");
  app.add_flag ("-v,--verbose", args.verbose);

  // CLI11 takes the vector from its back, so the order is turned round and the program name comes
  // last: {prog, -p, 80} ends up as {80, -p}.
  std::vector<std::string> reversed (argv.rbegin (), argv.rend ());
  if (!reversed.empty ())
    reversed.pop_back (); // the program name
  try {
    app.parse (reversed);
  } catch (const CLI::ParseError &e) {
    std::ostringstream out;
    std::ostringstream err;
    app.exit (e, out, err);
    // Help and version requests are thrown too, with the success code. The library's other codes
    // are replaced by kUsageErrorStatus.
    const bool informational = e.get_exit_code () == static_cast<int> (CLI::ExitCodes::Success);
    if (informational)
      return ArgsExit{0, out.str (), false};
    return ArgsExit{kUsageErrorStatus, err.str (), true};
  }
  // Counting occurrences leaves an option that was not given as nullopt instead of an empty path.
  if (dotdir_opt->count () > 0)
    args.dotdir = std::filesystem::path (dotdir);
  if (dot_file_opt->count () > 0)
    args.dot_file = std::filesystem::path (dot_file);
  return args;
}

std::string debug_text (const Args &args)
{
  const auto opt = [] (const std::optional<std::filesystem::path> &p) {
    return p ? debug_form (*p) : std::string ("none");
  };
  return "Args { address: " + debug_form (args.address) + ", port: " + std::to_string (args.port) +
         ", dotdir: " + opt (args.dotdir) + ", dot_file: " + opt (args.dot_file) +
         ", open: " + (args.open ? "true" : "false") + ", verbose: " + (args.verbose ? "true" : "false") + " }";
}

} // namespace nmb::dots
