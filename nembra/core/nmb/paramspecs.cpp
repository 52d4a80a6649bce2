#include <nmb/paramspecs.h>

#include <string_view>

gboolean nmb_param_spec_is_secret (GParamSpec *pspec)
{
  g_return_val_if_fail (G_IS_PARAM_SPEC (pspec), TRUE);
  if (pspec->flags & NMB_PARAM_SECRET)
    return TRUE;
  // Names are matched without regard to case or "-"/"_" spelling.
  gchar *lower = g_ascii_strdown (g_param_spec_get_name (pspec), -1);
  for (gchar *c = lower; *c; ++c)
    if (*c == '_')
      *c = '-';
  std::string_view name (lower);
  static constexpr std::string_view words[] = {"passw", "passphrase",  "secret",  "credential",
                                               "token", "private-key", "api-key", "auth-key"};
  bool secret = false;
  for (auto word : words)
    secret = secret || name.find (word) != std::string_view::npos;
  g_free (lower);
  return secret;
}
