/*
 * Tests the format table, the conversion between audio info and caps, and the nicks of the
 * registered enums. Most cases are tables of caps text parsed by one helper, with the text added
 * to each failure message so that the failing row can be identified. Accepted caps are checked
 * field by field and by a full round trip. Refused caps are checked for leaving the info as it
 * was, whereas a refused set_format must reset it.
 */
#include <gtest/gtest.h>

#include <nmb/audio/audio-info.h>
#include <nmb/caps.h>
#include <nmb/enums.h>

#include <cstring>

namespace {

nmb::CapsRef caps (const char *text)
{
  nmb::CapsRef c (nmb_caps_from_string (text));
  // A non-fatal check: text that does not parse is reported, and the test goes on with an empty
  // reference.
  EXPECT_TRUE (c) << text;
  return c;
}

TEST (AudioFormat, NamesRoundTripAndDescribeTheSamples)
{
  // Starts at S8 because UNKNOWN and ENCODED have no width, so their names deliberately do not map
  // back.
  for (int f = NMB_AUDIO_FORMAT_S8; f < NMB_AUDIO_FORMAT_LAST; f++) {
    const NmbAudioFormatInfo *info = nmb_audio_format_get_info ((NmbAudioFormat)f);
    ASSERT_NE (info, nullptr);
    EXPECT_EQ (nmb_audio_format_from_string (info->name), f) << info->name;
    // Bytes per sample are computed as width / 8, so a width that is not a multiple of 8 would be
    // cut short.
    EXPECT_EQ (info->width % 8, 0) << info->name;
    EXPECT_LE (info->depth, info->width) << info->name;
  }
  const NmbAudioFormatInfo *s24 = nmb_audio_format_get_info (NMB_AUDIO_FORMAT_S24_32BE);
  EXPECT_EQ (s24->width, 32);
  EXPECT_EQ (s24->depth, 24);
  EXPECT_EQ (s24->endianness, G_BIG_ENDIAN);
  EXPECT_TRUE (NMB_AUDIO_FORMAT_INFO_IS_FLOAT (nmb_audio_format_get_info (NMB_AUDIO_FORMAT_F64LE)));
  // Name lookup is case-sensitive, and ENCODED is in the table but is not a raw format.
  EXPECT_EQ (nmb_audio_format_from_string ("s16le"), NMB_AUDIO_FORMAT_UNKNOWN);
  EXPECT_EQ (nmb_audio_format_from_string ("ENCODED"), NMB_AUDIO_FORMAT_UNKNOWN);
}

TEST (AudioFormat, SilenceIsTheMidValueForUnsignedFormats)
{
  guint8 buf[6];
  nmb_audio_format_info_fill_silence (nmb_audio_format_get_info (NMB_AUDIO_FORMAT_U8), buf, 3);
  EXPECT_EQ (buf[0], 0x80);
  EXPECT_EQ (buf[2], 0x80);
  // Four bytes are two big-endian samples, so the 0x80 must come back at index 2; a pattern
  // written only once would fail there.
  nmb_audio_format_info_fill_silence (nmb_audio_format_get_info (NMB_AUDIO_FORMAT_U16BE), buf, 4);
  EXPECT_EQ (buf[0], 0x80);
  EXPECT_EQ (buf[1], 0x00);
  EXPECT_EQ (buf[2], 0x80);
  // The buffer is set to 0xff first, so the zeros checked below can only come from the silence
  // call.
  memset (buf, 0xff, sizeof buf);
  nmb_audio_format_info_fill_silence (nmb_audio_format_get_info (NMB_AUDIO_FORMAT_S16LE), buf, 6);
  for (guint8 b : buf)
    EXPECT_EQ (b, 0);
}

TEST (AudioInfo, ReadsPositionsFromTheChannelMask)
{
  // The rows cover a missing mask for one, two and three channels, an explicit mask and an
  // explicit zero. Mask 0x3f sets bits 0 to 5, so the sixth channel is REAR_RIGHT, which is
  // position 5. The two-channel row with mask 0x0 shows that an explicit zero overrides the stereo
  // default.
  struct Case {
    const char *caps;
    gint channels;
    bool unpositioned;
    NmbAudioChannelPosition first, last;
  } cases[] = {
      {"audio/x-raw, format=S16LE, rate=48000, channels=1", 1, false, NMB_AUDIO_CHANNEL_POSITION_MONO,
       NMB_AUDIO_CHANNEL_POSITION_MONO},
      {"audio/x-raw, format=S16LE, rate=48000, channels=2", 2, false, NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
       NMB_AUDIO_CHANNEL_POSITION_FRONT_RIGHT},
      {"audio/x-raw, format=F32LE, layout=interleaved, rate=48000, channels=6, channel-mask=(bitmask)0x3f", 6, false,
       NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT, NMB_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
      {"audio/x-raw, format=F32LE, rate=48000, channels=2, channel-mask=(bitmask)0x0", 2, true,
       NMB_AUDIO_CHANNEL_POSITION_NONE, NMB_AUDIO_CHANNEL_POSITION_NONE},
      {"audio/x-raw, format=U8, rate=8000, channels=3", 3, true, NMB_AUDIO_CHANNEL_POSITION_NONE,
       NMB_AUDIO_CHANNEL_POSITION_NONE},
  };
  for (const auto &tc : cases) {
    auto c = caps (tc.caps);
    NmbAudioInfo info;
    ASSERT_TRUE (nmb_audio_info_from_caps (&info, c.get ())) << tc.caps;
    EXPECT_EQ (info.channels, tc.channels) << tc.caps;
    EXPECT_EQ ((bool)NMB_AUDIO_INFO_IS_UNPOSITIONED (&info), tc.unpositioned) << tc.caps;
    EXPECT_EQ (info.position[0], tc.first) << tc.caps;
    EXPECT_EQ (info.position[tc.channels - 1], tc.last) << tc.caps;
    // For the six-channel F32LE row this is 6 * 4 = 24 bytes.
    EXPECT_EQ (info.bpf, tc.channels * NMB_AUDIO_INFO_BPS (&info)) << tc.caps;
  }
}

TEST (AudioInfo, RefusesCapsThatAreNotOneRawStream)
{
  // Each row breaks one requirement: a missing or unknown format, a missing, zero or ranged rate,
  // a channel count of 0 or 65, an unknown layout, a mask with three bits for two channels, a mask
  // of the wrong type, and caps that are not raw audio.
  const char *bad[] = {
      "audio/x-raw, rate=48000, channels=2",
      "audio/x-raw, format=S17LE, rate=48000, channels=2",
      "audio/x-raw, format=S16LE, channels=2",
      "audio/x-raw, format=S16LE, rate=0, channels=2",
      "audio/x-raw, format=S16LE, rate=48000, channels=0",
      "audio/x-raw, format=S16LE, rate=48000, channels=65",
      "audio/x-raw, format=S16LE, rate=[ 1, 48000 ], channels=2",
      "audio/x-raw, format=S16LE, layout=planar, rate=48000, channels=2",
      "audio/x-raw, format=S16LE, rate=48000, channels=2, channel-mask=(bitmask)0x7",
      "audio/x-raw, format=S16LE, rate=48000, channels=2, channel-mask=3",
      "video/x-raw, format=I420, width=4, height=4",
  };
  for (const char *text : bad) {
    NmbAudioInfo info;
    // Starts from a valid U8 info, so that the format check after the failed read proves the info
    // was not touched.
    ASSERT_TRUE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_U8, 8000, 1, nullptr));
    auto c = caps (text);
    EXPECT_FALSE (nmb_audio_info_from_caps (&info, c.get ())) << text;
    EXPECT_EQ (NMB_AUDIO_INFO_FORMAT (&info), NMB_AUDIO_FORMAT_U8) << text;
  }
}

TEST (AudioInfo, CapsRoundTrip)
{
  // The mono text has no channel-mask because none is written for a single channel. The stereo
  // text spells its mask out, since to_caps writes one for two channels even when it equals the
  // default.
  const char *texts[] = {
      "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)44100, channels=(int)1",
      "audio/x-raw, format=(string)F32BE, layout=(string)non-interleaved, rate=(int)48000, channels=(int)2, "
      "channel-mask=(bitmask)0x0000000000000003",
  };
  for (const char *text : texts) {
    auto c = caps (text);
    NmbAudioInfo info;
    ASSERT_TRUE (nmb_audio_info_from_caps (&info, c.get ())) << text;
    nmb::CapsRef out (nmb_audio_info_to_caps (&info));
    ASSERT_TRUE (out);
    NmbAudioInfo again;
    ASSERT_TRUE (nmb_audio_info_from_caps (&again, out.get ()));
    EXPECT_TRUE (nmb_audio_info_is_equal (&info, &again)) << text;
    // Comparing the caps as well catches a field that to_caps adds or drops but from_caps would
    // fill with a default.
    EXPECT_TRUE (nmb_caps_is_equal (c.get (), out.get ())) << text;
  }
}

TEST (AudioInfo, SetFormatRefusesRepeatedPositions)
{
  NmbAudioInfo info;
  // The second FRONT_LEFT finds bit 0 already set in the mask, which makes the whole array
  // invalid.
  NmbAudioChannelPosition twice[] = {NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT, NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT};
  EXPECT_FALSE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_S16LE, 48000, 2, twice));
  // info was never initialised here, so UNKNOWN can only come from the reset on failure.
  EXPECT_EQ (NMB_AUDIO_INFO_FORMAT (&info), NMB_AUDIO_FORMAT_UNKNOWN);
  NmbAudioChannelPosition swapped[] = {NMB_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT};
  // Right before left is a legal channel order for set_format, which does not ask for increasing
  // positions.
  ASSERT_TRUE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_S16LE, 48000, 2, swapped));
  guint64 mask = 0;
  // Under force_order the same array fails, as position 0 follows position 1. Without it both bits
  // are set, giving 0x3.
  EXPECT_FALSE (nmb_audio_channel_positions_to_mask (swapped, 2, TRUE, &mask));
  ASSERT_TRUE (nmb_audio_channel_positions_to_mask (swapped, 2, FALSE, &mask));
  EXPECT_EQ (mask, 0x3u);
  // ENCODED is a valid enum value but has zero width, so it is refused like an unknown format.
  EXPECT_FALSE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_ENCODED, 48000, 2, nullptr));
  EXPECT_FALSE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_S16LE, -1, 2, nullptr));
}

/* What logs print of an audio meta: layout nick, flag nick, position nicks. */
TEST (AudioTypes, NicksAreTheTextsLogsPrint)
{
  // The enum and flags helpers return strings that are freed here, unlike
  // nmb_audio_channel_position_to_string below, which returns a static nick.
  gchar *layout = nmb_enum_to_string (NMB_TYPE_AUDIO_LAYOUT, NMB_AUDIO_LAYOUT_NON_INTERLEAVED);
  EXPECT_STREQ (layout, "non-interleaved");
  g_free (layout);
  gchar *flags = nmb_flags_to_string (NMB_TYPE_AUDIO_FLAGS, NMB_AUDIO_FLAG_UNPOSITIONED);
  EXPECT_STREQ (flags, "unpositioned");
  g_free (flags);
  EXPECT_STREQ (nmb_audio_channel_position_to_string (NMB_AUDIO_CHANNEL_POSITION_LFE1), "lfe1");
  EXPECT_STREQ (nmb_audio_channel_position_to_string (NMB_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER),
                "front-left-of-center");
  // 99 matches no row, so the search runs to the closing entry and returns null.
  EXPECT_STREQ (nmb_audio_channel_position_to_string ((NmbAudioChannelPosition)99), nullptr);
  gchar *pos = nmb_enum_to_string (NMB_TYPE_AUDIO_CHANNEL_POSITION, NMB_AUDIO_CHANNEL_POSITION_MONO);
  EXPECT_STREQ (pos, "mono");
  g_free (pos);
}

} // namespace
