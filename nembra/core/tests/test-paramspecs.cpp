// Which properties hold secrets: by flag, or by a name that reads like a password or key.
#include <gtest/gtest.h>

#include <nmb/paramspecs.h>

namespace {

// Checks the two ways a property counts as secret: by its name alone, and through a GParamSpec,
// where either the name or the NMB_PARAM_SECRET flag is enough. Each case pairs an input with the
// expected answer, and the name is printed when a check fails.
struct NameCase {
  const char *name;
  bool secret;
};

TEST (SecretProperties, NamesThatReadLikeSecretsAreSecret)
{
  // "PROXY_PW" shows that neither letter case nor the separator matters, while "pw-mode" and "pwm"
  // contain pw without ending in it as a separate word.
  for (const NameCase &c :
       {NameCase{"password", true}, NameCase{"passwd", true}, NameCase{"user-pw", true}, NameCase{"proxy-pw", true},
        NameCase{"PROXY_PW", true}, NameCase{"ssh-key-passphrase", true}, NameCase{"client_secret", true},
        NameCase{"access-token", true}, NameCase{"private-key", true}, NameCase{"pw-mode", false},
        NameCase{"pwm", false}, NameCase{"location", false}, NameCase{"user-id", false}, NameCase{"proxy", false},
        NameCase{"sync", false}}) {
    EXPECT_EQ (nmb_param_name_is_secret (c.name), c.secret) << c.name;
  }
}

TEST (SecretProperties, FlagOrNameMakesAParameterSecret)
{
  struct Case {
    const char *name;
    guint extra_flags;
    bool secret;
  };
  // "key" comes with and without the flag, so there the flag alone decides.
  for (const Case &c : {Case{"proxy-pw", 0, true}, Case{"key", NMB_PARAM_SECRET, true}, Case{"key", 0, false}}) {
    GParamSpec *pspec = g_param_spec_string (c.name, nullptr, nullptr, nullptr,
                                             static_cast<GParamFlags> (G_PARAM_READWRITE | c.extra_flags));
    // A new GParamSpec is floating; sinking it makes the reference ours, so the unref below
    // releases it.
    g_param_spec_ref_sink (pspec);
    EXPECT_EQ (nmb_param_spec_is_secret (pspec), c.secret) << c.name;
    g_param_spec_unref (pspec);
  }
}

} // namespace
