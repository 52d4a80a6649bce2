/* Bounded random-input run of the header reader over the corpus: mutated headers never crash and
 * everything accepted is consistent. Inputs that once went wrong belong in the corpus folder. */
#include <gtest/gtest.h>

#include "y4mformat.h"
#include "y4mheader.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each file is read whole and in binary, so zero bytes and line ends survive. The directory order
// is unspecified, so seed positions, and with them the mutated inputs, can differ between machines
// even with a fixed random seed.
std::vector<std::string> load_corpus ()
{
  std::vector<std::string> seeds;
  for (const auto &entry : std::filesystem::directory_iterator (Y4M_HEADER_CORPUS)) {
    std::ifstream in (entry.path (), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf ();
    seeds.push_back (ss.str ());
  }
  return seeds;
}

std::string mutate (std::string s, std::mt19937 &rng)
{
  // The array holds a zero byte in the middle, so its length comes from sizeof, less one for the
  // terminator; strlen would stop early. A hex digit placed right after an escape would become
  // part of it.
  static const char tokens[] = "WHCIFAX0123456789:? \n\xff\x00ptbjmeg";
  std::uniform_int_distribution<int> op (0, 4);
  const int edits = 1 + (int)(rng () % 4);
  for (int i = 0; i < edits; i++) {
    // The position may equal the size: three bytes give 0 to 3. Inserting and cutting accept that
    // end position, while replacing and erasing need their own check.
    const size_t pos = s.empty () ? 0 : rng () % (s.size () + 1);
    const char c = (rng () % 3 == 0) ? (char)(rng () & 0xff) : tokens[rng () % (sizeof tokens - 1)];
    switch (op (rng)) {
      case 0:
        s.insert (pos, 1, c);
        break;
      case 1:
        if (pos < s.size ())
          s[pos] = c;
        break;
      case 2:
        if (pos < s.size ())
          s.erase (pos, 1 + rng () % 4);
        break;
      case 3:
        s.insert (pos, std::to_string (rng ()));
        break;
      default:
        s = s.substr (0, pos);
        break;
    }
  }
  return s;
}

// Takes one input through finding the line, parsing it and describing the picture. Each stage must
// either refuse in its defined way or give values within the limits.
void check_one (const std::string &data)
{
  const auto *bytes = reinterpret_cast<const guint8 *> (data.data ());
  const gssize line = nmb_y4m_find_line (bytes, data.size ());
  if (line < 0) {
    ASSERT_EQ (line, -1);
    return;
  }
  ASSERT_LT (line, NMB_Y4M_MAX_STREAM_HEADER_LENGTH);
  NmbY4mHeader header;
  gchar *error = nullptr;
  if (!nmb_y4m_parse_header (data.data (), (gsize)line, &header, &error)) {
    ASSERT_NE (error, nullptr);
    EXPECT_NE (error[0], '\0');
    g_free (error);
    return;
  }
  // Success must leave the error null, as the same pointer is handed to the next call.
  EXPECT_EQ (error, nullptr);
  // There is no lower bound here, because a header without a size parses with zeros and is refused
  // only when described.
  EXPECT_LE (header.width, (guint)NMB_Y4M_MAX_DIMENSION);
  EXPECT_LE (header.height, (guint)NMB_Y4M_MAX_DIMENSION);
  EXPECT_GT (header.fps_n, 0);
  EXPECT_GT (header.fps_d, 0);
  EXPECT_GT (header.par_n, 0);
  EXPECT_GT (header.par_d, 0);
  NmbVideoInfo out, packed;
  if (nmb_y4m_header_to_info (&header, &out, &packed, &error)) {
    EXPECT_GT (packed.size, 0u);
    EXPECT_LE (packed.size, NMB_Y4M_MAX_FRAME_SIZE);
    EXPECT_EQ ((guint)out.width, header.width);
  } else {
    ASSERT_NE (error, nullptr);
    g_free (error);
  }
}

TEST (Y4mHeaderFuzz, MutatedCorpusNeverCrashesAndStaysConsistent)
{
  const auto seeds = load_corpus ();
  ASSERT_FALSE (seeds.empty ());
  // Quiet the reader's warnings: thousands of refused headers are expected here.
  const guint id = g_log_set_handler (
      "Nembra-Y4M", GLogLevelFlags (G_LOG_LEVEL_MASK), [] (const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
      nullptr);
  for (const auto &seed : seeds)
    check_one (seed);
  std::mt19937 rng (0x5934u);
  // A failed ASSERT leaves only check_one, so HasFailure is what ends the loop.
  for (int i = 0; i < 20000 && !HasFailure (); i++)
    check_one (mutate (seeds[rng () % seeds.size ()], rng));
  g_log_remove_handler ("Nembra-Y4M", id);
}

} // namespace
