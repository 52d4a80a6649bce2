#include "cache-dir.h"

#include "log.h"
#include "utf8.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nmb::dots {
namespace {

std::optional<std::string> unicode_env (const char *name)
{
  const char *value = std::getenv (name);
  if (value == nullptr || !is_valid_utf8 (value))
    return std::nullopt;
  return std::string (value);
}

std::optional<std::filesystem::path> home_from_user_database ()
{
  long size = sysconf (_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf (size > 0 ? static_cast<std::size_t> (size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  if (getpwuid_r (getuid (), &entry, buf.data (), buf.size (), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path (found->pw_dir);
}

std::filesystem::path home_dir ()
{
  // HOME counts even when empty; USERPROFILE is honoured too so a profile set up the same way
  // everywhere finds the same folder.
  if (auto home = unicode_env ("HOME"))
    return *home;
  if (auto profile = unicode_env ("USERPROFILE"))
    return *profile;
  if (auto home = home_from_user_database ())
    return *home;
  logger ().warn ("Could not find home directory: $HOME is not set, and user database could not be read.");
  return "/";
}

} // namespace

std::filesystem::path default_cache_dir ()
{
  if (auto xdg = unicode_env ("XDG_CACHE_HOME"); xdg && !xdg->empty ())
    return *xdg;
  // There is no system-wide Internet-cache folder here: the home folder's cache is the next rule.
  return home_dir () / ".cache";
}

std::filesystem::path default_dot_dir ()
{
  return default_cache_dir () / "nembra-dots";
}

} // namespace nmb::dots
