/*
 * Decides whether a property's value must be hidden, by its flag first and its name second. A
 * failed argument check answers TRUE, so a mistake hides a value instead of showing it.
 */
#include <nmb/paramspecs.h>

#include <string_view>

gboolean nmb_param_spec_is_secret (GParamSpec *pspec)
{
  g_return_val_if_fail (G_IS_PARAM_SPEC (pspec), TRUE);
  if (pspec->flags & NMB_PARAM_SECRET)
    return TRUE;
  return nmb_param_name_is_secret (g_param_spec_get_name (pspec));
}

gboolean nmb_param_name_is_secret (const gchar *name)
{
  g_return_val_if_fail (name != nullptr, TRUE);
  // Names are matched without regard to case or "-"/"_" spelling.
  gchar *lower = g_ascii_strdown (name, -1);
  for (gchar *c = lower; *c; ++c)
    if (*c == '_')
      *c = '-';
  std::string_view text (lower);
  static constexpr std::string_view words[] = {"passw", "passphrase",  "secret",  "credential",
                                               "token", "private-key", "api-key", "auth-key"};
  bool secret = false;
  // Words match anywhere in the name: "Proxy_Password" becomes "proxy-password", which contains
  // "passw".
  for (auto word : words)
    secret = secret || text.find (word) != std::string_view::npos;
  // The project's plug-ins shorten password to "pw" ("user-pw", "proxy-pw").
  constexpr std::string_view short_password = "-pw";
  secret = secret || (text.size () >= short_password.size () &&
                      text.substr (text.size () - short_password.size ()) == short_password);
  // The view points into this buffer, so it is freed after the last test.
  g_free (lower);
  return secret;
}
