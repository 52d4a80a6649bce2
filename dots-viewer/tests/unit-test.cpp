// The viewer's pieces on their own: texts, filters, names, folders and files.
#include "args.h"
#include "browser.h"
#include "cache-dir.h"
#include "dot-files.h"
#include "file-handover.h"
#include "host-check.h"
#include "log.h"
#include "origin-check.h"
#include "protocol.h"
#include "utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nmb::dots {
namespace {

class ScratchDir {
public:
  ScratchDir ()
  {
    std::string tmpl = (std::filesystem::temp_directory_path () / "nmb-dots-unit-XXXXXX").native ();
    path_ = ::mkdtemp (tmpl.data ());
  }
  ~ScratchDir () { std::filesystem::remove_all (path_); }
  const std::filesystem::path &path () const { return path_; }

private:
  std::filesystem::path path_;
};

void write (const std::filesystem::path &path, const std::string &content)
{
  std::filesystem::create_directories (path.parent_path ());
  std::ofstream (path, std::ios::binary) << content;
}

std::string slurp (const std::filesystem::path &path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

// Sets environment variables for one test and puts the old values back.
class EnvOverride {
public:
  void set (const char *name, const char *value)
  {
    if (!saved_.count (name)) {
      const char *old = std::getenv (name);
      saved_[name] = old ? std::optional<std::string> (old) : std::nullopt;
    }
    if (value)
      ::setenv (name, value, 1);
    else
      ::unsetenv (name);
  }
  ~EnvOverride ()
  {
    for (const auto &[name, value] : saved_) {
      if (value)
        ::setenv (name.c_str (), value->c_str (), 1);
      else
        ::unsetenv (name.c_str ());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST (Utf8, ValidatesAndReplacesIllFormedSequences)
{
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\xef\xbf\xbdz"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                                 // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                 // surrogate
      {"\xe6\xbc", false, "\xef\xbf\xbd"},                                             // truncated at the end
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // past U+10FFFF
  };
  for (const auto &c : cases) {
    EXPECT_EQ (is_valid_utf8 (c.bytes), c.valid) << c.bytes;
    EXPECT_EQ (to_utf8_lossy (c.bytes), c.lossy) << c.bytes;
  }
}

TEST (LogFilter, GivesTheLevelOfTheMostSpecificDirective)
{
  using L = spdlog::level::level_enum;
  struct Case {
    std::string filter;
    std::optional<L> level;
  };
  const std::vector<Case> cases = {
      {"warn,nmb_dots_viewer=info", L::info},
      {"warn,nmb_dots_viewer=trace", L::trace},
      {"error", L::err},
      {"debug", L::debug},
      {"nmb_dots_viewer=debug,nmb=error", L::debug},
      {"nmb=error", L::err}, // a prefix of the target applies to it
      {"other=debug", L::off},
      {"nmb_dots_viewer", L::trace},
      {"warn, nmb_dots_viewer = DEBUG ,", L::debug},
      {"nmb_dots_viewer=loud", std::nullopt},
      {"not a filter!", std::nullopt},
      {"[span]=info", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ (parse_log_filter (c.filter), c.level) << c.filter;
  EXPECT_EQ (default_log_filter (false), "warn,nmb_dots_viewer=info");
  EXPECT_EQ (default_log_filter (true), "warn,nmb_dots_viewer=trace");
}

TEST (DebugForm, EscapesQuotesBackslashesAndControls)
{
  EXPECT_EQ (debug_form (std::filesystem::path ("/tmp/a \"b\"\\c")), R"("/tmp/a \"b\"\\c")");
  EXPECT_EQ (debug_form (std::string ("line\nbreak\x01")), "\"line\\nbreak\\u{1}\"");
}

TEST (LogExcerpt, KeepsShortTextsAndCutsLongOnesBeforeAWholeCharacter)
{
  struct Case {
    std::string text;
    std::size_t max;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"abcdefghij", 4, "abcd\u2026 (10 bytes)"},
      // "\xc3\xa9" is one character: cutting after its first byte would leave half of it.
      {"abc\xc3\xa9xyz", 4, "abc\u2026 (8 bytes)"},
      {"abc\xc3\xa9xyz", 5, "abc\xc3\xa9\u2026 (8 bytes)"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 6, "\xf0\x9f\x98\x80\u2026 (8 bytes)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ (log_excerpt (c.text, c.max), c.excerpt) << c.text << " / " << c.max;
}

TEST (Protocol, OutgoingMessagesAreCompactWithMembersInByteOrder)
{
  EXPECT_EQ (new_dot_message ("sub/a.dot", "x\"\n", 12),
             R"({"content":"x\"\n","creation_time":12,"name":"sub/a.dot","type":"NewDot"})");
  EXPECT_EQ (dot_removed_message ("a.dot", 0), R"({"creation_time":0,"name":"a.dot","type":"DotRemoved"})");
  EXPECT_EQ (snapshot_message (), R"({"type":"Snapshot"})");
  EXPECT_EQ (new_dot_message ("n", "", 18446744073709551615ull),
             R"({"content":"","creation_time":18446744073709551615,"name":"n","type":"NewDot"})");
}

TEST (Protocol, ContentSurvivesAJsonRoundTrip)
{
  std::string every_control;
  for (int c = 0; c < 0x20; ++c)
    every_control += static_cast<char> (c);
  const std::vector<std::string> contents = {
      "",
      "digraph { a -> b }",
      every_control + "\x7f",
      "\"\\/\b\f\n\r\t",
      "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
      std::string (100000, 'x') + "\"" + std::string (3, '\\'),
  };
  for (const auto &content : contents) {
    const auto parsed = nlohmann::json::parse (new_dot_message ("n.dot", content, 7));
    EXPECT_EQ (parsed["content"], content);
    EXPECT_EQ (parsed["name"], "n.dot");
    EXPECT_EQ (parsed["creation_time"], 7u);
  }
  EXPECT_EQ (new_dot_message ("\xff.dot", "\x01", 0), // names are made valid
             "{\"content\":\"\\u0001\",\"creation_time\":0,\"name\":\"\xef\xbf\xbd.dot\",\"type\":\"NewDot\"}");
}

TEST (Protocol, IncomingMessagesParseOnlyWithOneKnownType)
{
  struct Case {
    std::string text;
    std::optional<IncomingMessageType> type; // nullopt: a parse failure
  };
  const std::vector<Case> cases = {
      {R"({"type":"Hello"})", IncomingMessageType::Hello},
      {R"({"type":"Snapshot"})", IncomingMessageType::Snapshot},
      {R"( { "page" : {"type":"x"}, "type" : "Hello", "n": [1,2] } )", IncomingMessageType::Hello},
      {R"({"type":"hello"})", std::nullopt},
      {R"({"kind":"Hello"})", std::nullopt},
      {R"({"type":"Hello","type":"Hello"})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"("Hello")", std::nullopt},
      {"Hello", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"Hello"} trailing)", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto result = parse_incoming_message (c.text);
    if (c.type) {
      ASSERT_TRUE (std::holds_alternative<IncomingMessageType> (result)) << c.text;
      EXPECT_EQ (std::get<IncomingMessageType> (result), *c.type) << c.text;
    } else {
      ASSERT_TRUE (std::holds_alternative<IncomingParseError> (result)) << c.text;
      EXPECT_FALSE (std::get<IncomingParseError> (result).message.empty ());
    }
  }
}

TEST (OriginCheck, AcceptsOnlyTheServedHostOrNoOrigin)
{
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1:3000", true},
      {std::nullopt, std::nullopt, true},
      {"http://127.0.0.1:3000", "127.0.0.1:3000", true},
      {"http://LocalHost:3000", "localhost:3000", true},
      {"http://example.org", "example.org:80", true},
      {"http://example.org:80", "example.org", true},
      {"http://[::1]:3000", "[::1]:3000", true},
      {"http://[::1]", "[::1]:3000", false},
      {"http://evil.example:3000", "127.0.0.1:3000", false},
      {"http://127.0.0.1:3001", "127.0.0.1:3000", false},
      {"http://127.0.0.1:3000@evil", "127.0.0.1:3000", false},
      {"null", "127.0.0.1:3000", false},
      {"file://", "127.0.0.1:3000", false},
      {"http://127.0.0.1:3000", std::nullopt, false},
  };
  for (const auto &c : cases) {
    const auto origin = c.origin ? std::optional<std::string_view> (*c.origin) : std::nullopt;
    const auto host = c.host ? std::optional<std::string_view> (*c.host) : std::nullopt;
    EXPECT_EQ (origin_allowed (origin, host), c.allowed) << c.origin.value_or ("-") << " / " << c.host.value_or ("-");
  }
}

TEST (HostCheck, AcceptsOnlyNamesThatCannotBeRepointed)
{
  struct Case {
    std::optional<std::string> host;
    std::string configured;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:3000", "0.0.0.0", true},
      {"192.168.1.20", "0.0.0.0", true},
      {"[::1]:3000", "0.0.0.0", true},
      {"[fe80::1]", "::", true},
      {"localhost:3000", "0.0.0.0", true},
      {"LOCALHOST", "0.0.0.0", true},
      {"viewer.lan:3000", "viewer.lan", true},
      {"Viewer.LAN:3000", "viewer.lan", true},
      // Names anyone can point at this machine.
      {"evil.example:3000", "0.0.0.0", false},
      {"viewer.lan:3000", "0.0.0.0", false},
      {"localhost.evil.example:3000", "0.0.0.0", false},
      {"127.0.0.1.evil.example", "0.0.0.0", false},
      {"localhost.", "0.0.0.0", false},
      // Malformed or missing.
      {"127.0.0.1:80x", "0.0.0.0", false},
      {"[::1", "0.0.0.0", false},
      {"[::1]x", "0.0.0.0", false},
      {"[evil.example]", "0.0.0.0", false},
      {":3000", "0.0.0.0", false},
      {"", "", false},
      {std::nullopt, "0.0.0.0", false},
  };
  for (const auto &c : cases) {
    const auto host = c.host ? std::optional<std::string_view> (*c.host) : std::nullopt;
    EXPECT_EQ (host_allowed (host, c.configured), c.allowed) << c.host.value_or ("-") << " / " << c.configured;
  }
}

TEST (PercentEncode, KeepsOnlyUnreservedCharacters)
{
  EXPECT_EQ (percent_encode ("my graph&x=1?.dot"), "my%20graph%26x%3D1%3F.dot");
  EXPECT_EQ (percent_encode ("a/b#c;rm -rf"), "a%2Fb%23c%3Brm%20-rf");
  EXPECT_EQ (percent_encode ("caf\xc3\xa9~_"), "caf%C3%A9~_");
  EXPECT_EQ (percent_encode ("[::1]:80", ":[]"), "[::1]:80");
}

TEST (DefaultCacheDir, FollowsXdgThenHome)
{
  EnvOverride env;
  env.set ("XDG_CACHE_HOME", "/tmp/c");
  EXPECT_EQ (default_dot_dir (), std::filesystem::path ("/tmp/c/nembra-dots"));
  env.set ("XDG_CACHE_HOME", "");
  env.set ("HOME", "/home/someone");
  EXPECT_EQ (default_cache_dir (), std::filesystem::path ("/home/someone/.cache"));
  env.set ("XDG_CACHE_HOME", "/tmp/\xff"); // not valid UTF-8: ignored
  EXPECT_EQ (default_cache_dir (), std::filesystem::path ("/home/someone/.cache"));
  env.set ("XDG_CACHE_HOME", nullptr);
  env.set ("HOME", nullptr);
  env.set ("USERPROFILE", "/profiles/p");
  EXPECT_EQ (default_cache_dir (), std::filesystem::path ("/profiles/p/.cache"));
  env.set ("USERPROFILE", nullptr);
  // Without either variable the user database names the home folder.
  EXPECT_FALSE (default_cache_dir ().empty ());
}

TEST (DotFiles, NamesAndExtensions)
{
  EXPECT_TRUE (is_dot_file ("a.dot"));
  EXPECT_TRUE (is_dot_file ("dir/a.dot.dot"));
  EXPECT_FALSE (is_dot_file ("x.DOT"));
  EXPECT_FALSE (is_dot_file ("x.dot.txt"));
  EXPECT_FALSE (is_dot_file (".dot"));
  EXPECT_EQ (dot_name ("/w", "/w/pipeline.dot"), "pipeline.dot");
  EXPECT_EQ (dot_name ("/w", "/w/run1/pipeline.dot"), "run1/pipeline.dot");
  EXPECT_EQ (dot_name ("/w", "/w/bad\xff.dot"), "bad\xef\xbf\xbd.dot");
}

TEST (DotFiles, CreationTimeIsZeroWhenUnreadable)
{
  ScratchDir dir;
  EXPECT_EQ (file_creation_time (dir.path () / "gone.dot"), 0u);
  write (dir.path () / "here.dot", "x");
  const auto now_ms = static_cast<std::uint64_t> (
      std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now ().time_since_epoch ())
          .count ());
  const auto created = file_creation_time (dir.path () / "here.dot");
  EXPECT_LE (created, now_ms + 1000);
  EXPECT_GE (created + 60'000, now_ms);
  EXPECT_EQ (to_epoch_millis ({-5, 0}), 0u);
  EXPECT_EQ (to_epoch_millis ({1, 999'999'999}), 1999u);
}

TEST (DotFiles, CollectWalksFoldersAndSurvivesLinkCycles)
{
  ScratchDir dir;
  write (dir.path () / "a.dot", "a");
  write (dir.path () / "sub" / "b.dot", "b");
  write (dir.path () / "y.dot" / "c.dot", "c");
  write (dir.path () / "x.DOT", "no");
  std::filesystem::create_directory_symlink (dir.path (), dir.path () / "sub" / "loop");
  std::vector<DotFile> found;
  collect_dot_files (dir.path (), found);
  std::vector<std::string> names;
  for (const auto &f : found)
    names.push_back (dot_name (dir.path (), f.path));
  std::sort (names.begin (), names.end ());
  EXPECT_EQ (names, (std::vector<std::string>{"a.dot", "sub/b.dot", "y.dot/c.dot"}));

  std::vector<DotFile> none;
  collect_dot_files (dir.path () / "missing", none);
  EXPECT_TRUE (none.empty ());
}

TEST (DotFiles, ReadRefusesNonUtf8AndNonRegularFiles)
{
  ScratchDir dir;
  write (dir.path () / "ok.dot", "caf\xc3\xa9");
  write (dir.path () / "bad.dot", "\xff");
  ASSERT_EQ (::mkfifo ((dir.path () / "pipe.dot").c_str (), 0644), 0);
  std::string error;
  EXPECT_EQ (read_utf8_file (dir.path () / "ok.dot", error), "caf\xc3\xa9");
  for (const char *name : {"bad.dot", "pipe.dot", "missing.dot", "."}) {
    error.clear ();
    EXPECT_FALSE (read_utf8_file (dir.path () / name, error)) << name;
    EXPECT_FALSE (error.empty ()) << name;
  }
}

TEST (CopyIntoPlace, ReplacesTheDestinationWholeAndLeavesNoTemporaryFile)
{
  ScratchDir dir;
  write (dir.path () / "src" / "g.dot", "new graph");
  write (dir.path () / "dst" / "g.dot", "old graph that is longer");
  ASSERT_FALSE (copy_into_place (dir.path () / "src" / "g.dot", dir.path () / "dst" / "g.dot"));
  EXPECT_EQ (slurp (dir.path () / "dst" / "g.dot"), "new graph");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator (dir.path () / "dst"))
    ++entries;
  EXPECT_EQ (entries, 1u);
}

TEST (CopyIntoPlace, OntoItselfLeavesTheFileIntact)
{
  ScratchDir dir;
  write (dir.path () / "g.dot", "keep me");
  // Reached through another spelling of the same path, too.
  ASSERT_FALSE (copy_into_place (dir.path () / "g.dot", dir.path () / "g.dot"));
  ASSERT_FALSE (copy_into_place (dir.path () / "." / "g.dot", dir.path () / "g.dot"));
  EXPECT_EQ (slurp (dir.path () / "g.dot"), "keep me");
}

TEST (CopyIntoPlace, FailuresLeaveTheDestinationAlone)
{
  ScratchDir dir;
  write (dir.path () / "dst" / "g.dot", "old");
  EXPECT_TRUE (copy_into_place (dir.path () / "missing.dot", dir.path () / "dst" / "g.dot"));
  EXPECT_TRUE (copy_into_place (dir.path () / "dst", dir.path () / "dst" / "g.dot")); // a folder
  EXPECT_TRUE (copy_into_place (dir.path () / "dst" / "g.dot", dir.path () / "nowhere" / "g.dot"));
  EXPECT_EQ (slurp (dir.path () / "dst" / "g.dot"), "old");
}

TEST (Args, ParsesOptionsAndRejectsBadValues)
{
  const auto parsed =
      parse_args ({"nmb-dots-viewer", "-a", "127.0.0.1", "-p", "8080", "-d", "/tmp/d", "-o", "-v", "x.dot"});
  ASSERT_TRUE (std::holds_alternative<Args> (parsed));
  const Args &args = std::get<Args> (parsed);
  EXPECT_EQ (args.address, "127.0.0.1");
  EXPECT_EQ (args.port, 8080);
  EXPECT_EQ (args.dotdir, std::filesystem::path ("/tmp/d"));
  EXPECT_EQ (args.dot_file, std::filesystem::path ("x.dot"));
  EXPECT_TRUE (args.open);
  EXPECT_TRUE (args.verbose);

  const auto defaults = std::get<Args> (parse_args ({"nmb-dots-viewer"}));
  EXPECT_EQ (defaults.address, "0.0.0.0");
  EXPECT_EQ (defaults.port, 3000);
  EXPECT_FALSE (defaults.dotdir || defaults.dot_file || defaults.open || defaults.verbose);

  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"v", "-p", "70000"}, {"v", "-p", "-1"}, {"v", "-x"}, {"v", "a.dot", "b.dot"}}) {
    const auto result = parse_args (bad);
    ASSERT_TRUE (std::holds_alternative<ArgsExit> (result)) << bad[1];
    EXPECT_EQ (std::get<ArgsExit> (result).status, kUsageErrorStatus) << bad[1];
    EXPECT_TRUE (std::get<ArgsExit> (result).to_stderr);
  }
}

} // namespace
} // namespace nmb::dots
