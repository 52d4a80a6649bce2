/*
 * Guesses the caps of a stream by running a fixed table of checks over its first bytes. Each check
 * answers with a caps string and a probability, and find() turns the best answer into caps.
 */
#include "typefindfunctions.h"

#include "toycontainer.h"

#include <string_view>

namespace nmb::typefind {

namespace {

struct Match {
  const char *caps = nullptr;
  guint probability = kNone;
};

using Function = Match (*) (std::string_view data, bool complete);

Match yuv4mpeg (std::string_view data, bool)
{
  if (data.starts_with ("YUV4MPEG2 "))
    return {"application/x-yuv4mpeg, y4mversion=(int)2", kMaximum};
  return {};
}

Match toy_container (std::string_view data, bool)
{
  if (nmb::toy::has_magic (reinterpret_cast<const uint8_t *> (data.data ()), data.size ()))
    return {"application/x-nmb-toy", kMaximum};
  return {};
}

/* Printable UTF-8 without control characters other than white space. A sequence cut by the end
 * of the bytes read so far is fine unless the stream is complete. */
Match plain_text (std::string_view data, bool complete)
{
  if (data.empty ())
    return {};
  const gchar *end = nullptr;
  if (!g_utf8_validate (data.data (), (gssize)data.size (), &end)) {
    size_t valid = (size_t)(end - data.data ());
    // A UTF-8 character has at most four bytes, so a cut leaves at most three behind: "é" cut
    // after its first byte leaves one, and the part before it is judged alone.
    if (complete || data.size () - valid >= 4)
      return {};
    data = data.substr (0, valid);
    if (data.empty ())
      return {};
  }
  for (unsigned char c : data)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f)
      return {};
  return {"text/plain", kLikely};
}

constexpr Function kFunctions[] = {yuv4mpeg, toy_container, plain_text};

} // namespace

NmbCaps *find (const uint8_t *data, size_t size, bool complete, guint *probability)
{
  std::string_view bytes (reinterpret_cast<const char *> (data), size);
  Match best;
  for (Function f : kFunctions) {
    Match m = f (bytes, complete);
    // The comparison is strict: on a tie the earlier table entry stays, and an answer of kNone
    // never replaces the empty start.
    if (m.probability > best.probability)
      best = m;
  }
  if (probability)
    *probability = best.probability;
  return best.caps ? nmb_caps_from_string (best.caps) : nullptr;
}

} // namespace nmb::typefind
