/*
 * Checks how audio metadata describes the sample layout of a buffer. Each test builds an info with
 * a chosen layout, attaches it to an allocated buffer through nmb_buffer_add_audio_meta and reads
 * the result back. The cases cover interleaved data, planar data with computed or given plane
 * offsets, and a copied buffer.
 */
#include <gtest/gtest.h>

#include <nmb/audio/audio-meta.h>

namespace {

NmbAudioInfo stereo (NmbAudioLayout layout)
{
  NmbAudioInfo info;
  // EXPECT rather than ASSERT, because the fatal macros need a function that returns void.
  EXPECT_TRUE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_S16LE, 48000, 2, nullptr));
  info.layout = layout;
  return info;
}

TEST (AudioMeta, InterleavedMetaHasNoPlaneOffsets)
{
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, 40, nullptr));
  NmbAudioInfo info = stereo (NMB_AUDIO_LAYOUT_INTERLEAVED);
  gsize offsets[2] = {0, 20};
  EXPECT_EQ (nmb_buffer_add_audio_meta (buffer.get (), &info, 10, offsets), nullptr);
  NmbAudioMeta *meta = nmb_buffer_add_audio_meta (buffer.get (), &info, 10, nullptr);
  ASSERT_NE (meta, nullptr);
  EXPECT_EQ (meta->offsets, nullptr);
  EXPECT_EQ (meta->samples, 10u);
  EXPECT_EQ (meta->info.rate, 48000);
  EXPECT_EQ (nmb_buffer_get_audio_meta (buffer.get ()), meta);
  EXPECT_STREQ (g_type_name (meta->meta.info->type), "NmbAudioMeta");
}

TEST (AudioMeta, PlanarMetaComputesOrChecksPlaneOffsets)
{
  NmbAudioInfo info = stereo (NMB_AUDIO_LAYOUT_NON_INTERLEAVED);
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, 48, nullptr));
  NmbAudioMeta *meta = nmb_buffer_add_audio_meta (buffer.get (), &info, 10, nullptr);
  ASSERT_NE (meta, nullptr);
  ASSERT_NE (meta->offsets, nullptr);
  EXPECT_EQ (meta->offsets[0], 0u);
  EXPECT_EQ (meta->offsets[1], 20u);

  struct Case {
    // A plane is 10 samples of 2 bytes, so 20 bytes in a 48-byte buffer: offset 28 ends at 48,
    // offset 29 at 49. G_MAXSIZE - 4 plus 20 wraps round to 15, which a plain end check would let
    // through.
    gsize offsets[2];
    bool ok;
  } cases[] = {
      {{28, 0}, true},  /* planes in any order */
      {{0, 28}, true},  /* ends exactly at the buffer's end */
      {{0, 10}, false}, /* overlap */
      {{0, 29}, false}, /* past the end */
      {{G_MAXSIZE - 4, 0}, false},
  };
  for (const auto &c : cases) {
    nmb::BufferRef b (nmb_buffer_new_allocate (nullptr, 48, nullptr));
    EXPECT_EQ (nmb_buffer_add_audio_meta (b.get (), &info, 10, c.offsets) != nullptr, c.ok)
        << c.offsets[0] << "," << c.offsets[1];
  }
}

TEST (AudioMeta, ManyChannelsAndCopiesKeepTheOffsets)
{
  NmbAudioInfo info;
  ASSERT_TRUE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_U8, 8000, 12, nullptr));
  info.layout = NMB_AUDIO_LAYOUT_NON_INTERLEAVED;
  nmb::BufferRef buffer (nmb_buffer_new_allocate (nullptr, 12 * 4, nullptr));
  NmbAudioMeta *meta = nmb_buffer_add_audio_meta (buffer.get (), &info, 4, nullptr);
  ASSERT_NE (meta, nullptr);
  // Twelve channels of 4 one-byte samples give 4-byte planes, so the last starts at 11 * 4 = 44.
  EXPECT_EQ (meta->offsets[11], 44u);
  EXPECT_TRUE (NMB_AUDIO_INFO_IS_UNPOSITIONED (&meta->info));
  nmb::BufferRef copy (nmb_buffer_copy (buffer.get ()));
  NmbAudioMeta *copied = nmb_buffer_get_audio_meta (copy.get ());
  ASSERT_NE (copied, nullptr);
  // The copy needs an offsets array of its own, or it would depend on the first buffer's meta.
  EXPECT_NE (copied->offsets, meta->offsets);
  EXPECT_EQ (copied->offsets[11], 44u);
  EXPECT_EQ (copied->info.channels, 12);
}

} // namespace
