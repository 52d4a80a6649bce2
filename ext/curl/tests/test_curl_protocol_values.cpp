// Values placed into protocol lines must not end them, and file names must stay inside the
// target folder.
#include "curlfilename.h"
#include "curlprotocolline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST (ProtocolLine, RefusesLineBreaksAndNul)
{
  const struct {
    std::string value;
    bool fits;
  } cases[] = {
      {"image/jpeg", true},
      {"multipart/form-data; boundary=xyz", true},
      {"caf\xc3\xa9 \t tab", true},
      {"", true},
      {"a\r\nX-Injected: 1", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string ("a\0b", 3), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ (nmb::curl::fits_protocol_line (c.value), c.fits) << c.value;
}

TEST (ProtocolLine, ErrorNamesTheValueWithItsControlCharactersEscaped)
{
  EXPECT_EQ (nmb::curl::protocol_line_error ("content type", "a\r\nb"),
             "content type must not hold CR, LF or NUL characters: \"a\\r\\nb\"");
}

TEST (FileName, StaysInsideTheTargetFolder)
{
  const struct {
    const char *name;
    bool inside;
  } cases[] = {
      {"img.jpg", true},     {"a/b.raw", true},        {"dir/.tmp.1234ABCD", true},
      {"..data", true},      {"a/..b/c", true},        {"", true},
      {"../x", false},       {"a/../../x", false},     {"a/..", false},
      {"..", false},         {"/etc/passwd", false},   {"%2e%2e/x", false},
      {"%2E%2e%2Fx", false}, {"%2fetc/passwd", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ (nmb::curl::file_name_stays_inside (c.name), c.inside) << c.name;
}

} // namespace
