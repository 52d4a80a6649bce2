/*
 * Checks what a sample stores, shares and copies by comparing pointers and counting references,
 * since ownership is the part of this API that is easiest to break.
 */
#include <nmb/sample.h>

#include <gtest/gtest.h>

namespace {

TEST (Sample, HoldsBufferCapsSegmentInfoAndList)
{
  NmbBuffer *buf = nmb_buffer_new_memdup ("abc", 3);
  NmbCaps *caps = nmb_caps_from_string ("video/x-raw");
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_TIME);
  seg.start = 42;
  NmbSample *s = nmb_sample_new (buf, caps, &seg, nmb_structure_new_empty ("info"));
  EXPECT_EQ (nmb_sample_get_buffer (s), buf);
  EXPECT_EQ (nmb_sample_get_caps (s), caps);
  EXPECT_TRUE (nmb_segment_is_equal (nmb_sample_get_segment (s), &seg));
  EXPECT_TRUE (nmb_structure_has_name (nmb_sample_get_info (s), "info"));
  // One reference is the test's, the other the sample's.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (buf), 2);

  NmbBufferList *list = nmb_buffer_list_new ();
  // The list takes over the reference it is given, hence the extra ref.
  nmb_buffer_list_add (list, nmb_buffer_ref (buf));
  nmb_sample_set_buffer_list (s, list);
  nmb_buffer_list_unref (list);
  NmbSample *copy = nmb_sample_copy (s);
  // A copy shares the buffer list but gets an info structure of its own.
  EXPECT_EQ (nmb_sample_get_buffer_list (copy), nmb_sample_get_buffer_list (s));
  EXPECT_NE (nmb_sample_get_info (copy), nmb_sample_get_info (s));

  /* A shared sample refuses new info and frees it. */
  NmbSample *extra = nmb_sample_ref (s);
  EXPECT_FALSE (nmb_sample_set_info (s, nmb_structure_new_empty ("other")));
  nmb_sample_unref (extra);
  EXPECT_TRUE (nmb_sample_set_info (s, nmb_structure_new_empty ("other")));
  EXPECT_TRUE (nmb_structure_has_name (nmb_sample_get_info (s), "other"));

  nmb_sample_unref (copy);
  nmb_sample_unref (s);
  // With sample, copy and list gone, only the test's reference is left.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (buf), 1);
  nmb_buffer_unref (buf);
  nmb_caps_unref (caps);
}

TEST (Sample, EmptySampleHasUndefinedSegment)
{
  NmbSample *s = nmb_sample_new (nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ (nmb_sample_get_buffer (s), nullptr);
  // Even without a segment the getter returns one, so callers can read its format.
  EXPECT_EQ (nmb_sample_get_segment (s)->format, NMB_FORMAT_UNDEFINED);
  EXPECT_EQ (nmb_sample_get_info (s), nullptr);
  nmb_sample_unref (s);
}

} // namespace
