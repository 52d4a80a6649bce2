// Reading descriptor XML: the node tree it gives, what it refuses, and the matching of live pads
// and tag lists against what it recorded.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/media-descriptor-parser.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers/media-descriptor-xml.h"
#include "helpers/validate-fixture.h"

namespace {

using test::XmlFile;
using test::XmlFrame;
using test::XmlSegment;
using test::XmlStream;

constexpr const char *kVideoCaps = "video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4";
constexpr const char *kAudioCaps = "audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1";

// Owns the parsers and pads that its helpers create, so a test that ends early through a failed
// assertion still releases them.
class ParserTest : public ValidateFixture {
protected:
  void TearDown () override
  {
    for (auto *p : parsers)
      g_object_unref (p);
    parsers.clear ();
    for (NmbPad *pad : pads)
      g_object_unref (pad);
    pads.clear ();
    // Comes last, because the parsers were created with the runner and are released before the
    // base fixture takes its own state down.
    ValidateFixture::TearDown ();
  }

  // Parses text that is expected to be valid. A failure is recorded with the error and the XML but
  // does not stop the test, so callers must check for null before using the result. The parser is
  // released in TearDown and must not be unreffed by the test.
  NmbValidateMediaDescriptorParser *parse (const std::string &xml)
  {
    GError *error = nullptr;
    auto *parser = nmb_validate_media_descriptor_parser_new_from_xml (runner, xml.c_str (), &error);
    EXPECT_NE (parser, nullptr) << (error ? error->message : "") << "\n" << xml;
    if (error)
      g_error_free (error);
    if (parser)
      parsers.push_back (parser);
    return parser;
  }

  // The node is the parser's own and is not released by the tests, so it is used only while the
  // parser lives.
  static NmbValidateMediaFileNode *file_of (NmbValidateMediaDescriptorParser *parser)
  {
    return nmb_validate_media_descriptor_get_file_node (NMB_VALIDATE_MEDIA_DESCRIPTOR (parser));
  }

  // The index follows the list and not the file: the stream read last is at 0. An index past the
  // end gives null.
  static NmbValidateMediaStreamNode *stream (NmbValidateMediaDescriptorParser *parser, guint index)
  {
    return static_cast<NmbValidateMediaStreamNode *> (g_list_nth_data (file_of (parser)->streams, index));
  }

  // A pad whose caps queries answer @caps.
  NmbPad *pad_answering (const char *caps_text)
  {
    NmbCaps *caps = nmb_caps_from_string (caps_text);
    NmbPadTemplate *templ = nmb_pad_template_new ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, caps);
    // The template has been created by now, so the helper's own reference to the caps can go.
    nmb_caps_unref (caps);
    NmbPad *pad = nmb_pad_new_from_template (templ, "src");
    // Sinking turns the floating reference into one that the fixture owns and drops in TearDown.
    g_object_ref_sink (pad);
    // The template's reference is floating too, so it is sunk first and then dropped. This must
    // follow the pad's creation, which needs the template.
    g_object_unref (g_object_ref_sink (templ));
    pads.push_back (pad);
    return pad;
  }

  std::vector<NmbValidateMediaDescriptorParser *> parsers;
  std::vector<NmbPad *> pads;
};

// The fields not given here keep the defaults of XmlStream, and a test overrides those it is
// about.
XmlStream stream_with (const std::string &id, const char *caps, const std::string &padname)
{
  XmlStream s;
  s.id = id;
  s.caps = caps;
  s.padname = padname;
  return s;
}

TEST_F (ParserTest, ReadsFileStreamSegmentAndFrameValues)
{
  XmlFile file;
  // The "&" has to be escaped in the XML and must come back as a plain character.
  file.uri = "file:///media/a&b.toy";
  file.duration = "0x10"; // numbers may come in any C base
  XmlStream s = stream_with ("id/0", kVideoCaps, "src_0");
  XmlSegment seg;
  seg.next_frame_id = 0;
  seg.flags = 9;
  seg.rate = "-1.500000";
  seg.applied_rate = "0.250000";
  seg.format = 3;
  // Seven different values, so two attributes read into each other's fields would show up in the
  // comparison below.
  seg.base = 1, seg.offset = 2, seg.start = 3, seg.stop = "4", seg.time = 5, seg.position = 6, seg.duration = "7";
  s.segments = {seg};
  // Out of order in the file: the parser keeps frames in id order.
  s.frames = {test::frame_at (2), test::frame_at (0), test::frame_at (1)};
  // Index 0 is the frame with id 2, so these values are looked for in the third frame after
  // sorting. The word "unknown" and the number 18446744073709551615, the largest 64-bit value,
  // must both come back as NMB_CLOCK_TIME_NONE.
  s.frames[0].pts = "unknown";
  s.frames[0].dts = "18446744073709551615";
  s.frames[0].offset = "42";
  s.frames[0].offset_end = "043"; // octal
  file.streams = {s};

  NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
  ASSERT_NE (parser, nullptr);
  NmbValidateMediaFileNode *node = file_of (parser);
  EXPECT_STREQ (node->uri, "file:///media/a&b.toy");
  EXPECT_EQ (node->duration, 16u);
  EXPECT_TRUE (node->seekable);
  EXPECT_EQ (node->frame_detection, 1);

  ASSERT_EQ (g_list_length (node->streams), 1u);
  NmbValidateMediaStreamNode *st = stream (parser, 0);
  EXPECT_STREQ (st->id, "id/0");
  EXPECT_STREQ (st->padname, "src_0");
  // The caps are compared as parsed objects, so the result does not depend on how they are written
  // as text.
  NmbCaps *expected_caps = nmb_caps_from_string (kVideoCaps);
  EXPECT_TRUE (nmb_caps_is_equal (st->caps, expected_caps));
  nmb_caps_unref (expected_caps);

  ASSERT_EQ (g_list_length (st->segments), 1u);
  const NmbSegment &sg = static_cast<NmbValidateSegmentNode *> (st->segments->data)->segment;
  EXPECT_EQ (sg.flags, 9);
  EXPECT_DOUBLE_EQ (sg.rate, -1.5);
  EXPECT_DOUBLE_EQ (sg.applied_rate, 0.25);
  EXPECT_EQ (sg.format, NMB_FORMAT_TIME);
  EXPECT_EQ (std::vector<guint64> ({sg.base, sg.offset, sg.start, sg.stop, sg.time, sg.position, sg.duration}),
             std::vector<guint64> ({1, 2, 3, 4, 5, 6, 7}));

  std::vector<guint64> ids;
  for (GList *l = st->frames; l; l = l->next)
    ids.push_back (static_cast<NmbValidateMediaFrameNode *> (l->data)->id);
  EXPECT_EQ (ids, (std::vector<guint64>{0, 1, 2}));
  // The current-frame pointer must be at the head of the sorted list, not at the frame that was
  // read first, which has id 2 here.
  EXPECT_EQ (st->cframe, st->frames);

  auto *third = static_cast<NmbValidateMediaFrameNode *> (g_list_nth_data (st->frames, 2));
  EXPECT_EQ (third->pts, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (third->dts, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (third->offset, 42u);
  // The leading zero makes "043" octal: 4 * 8 + 3 = 35.
  EXPECT_EQ (third->offset_end, 35u);
  EXPECT_EQ (third->running_time, 200000000u);
  EXPECT_STREQ (third->checksum, "frame-2");
  // The expected buffer carries the frame's values and its checksum text with the NUL.
  ASSERT_NE (third->buf, nullptr);
  EXPECT_EQ (NMB_BUFFER_PTS (third->buf), NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (NMB_BUFFER_OFFSET (third->buf), 42u);
  EXPECT_EQ (NMB_BUFFER_OFFSET_END (third->buf), 35u);
  EXPECT_EQ (NMB_BUFFER_DURATION (third->buf), 100000000u);
  EXPECT_EQ (nmb_buffer_get_size (third->buf), strlen ("frame-2") + 1);
  EXPECT_EQ (nmb_buffer_memcmp (third->buf, 0, "frame-2", strlen ("frame-2") + 1), 0);
}

// The attribute has three results: 1 for "true", -1 for "unknown", both in any of the cases tried,
// and 0 for other text such as "yes". Only 0 sets the delta flag on the expected buffer; an
// unknown frame leaves it clear.
TEST_F (ParserTest, KeyframeTextsAndTheDeltaFlag)
{
  struct Case {
    const char *text;
    int is_keyframe;
    bool delta;
  };
  const Case cases[] = {
      {"true", 1, false},     {"TRUE", 1, false},     {"false", 0, true},
      {"unknown", -1, false}, {"Unknown", -1, false}, {"yes", 0, true},
  };
  for (const Case &c : cases) {
    XmlFile file;
    XmlStream s = stream_with ("v", kVideoCaps, "src_0");
    s.frames = {test::frame_at (0)};
    s.frames[0].is_keyframe = c.text;
    file.streams = {s};
    NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
    ASSERT_NE (parser, nullptr);
    auto *frame = static_cast<NmbValidateMediaFrameNode *> (stream (parser, 0)->frames->data);
    EXPECT_EQ (frame->is_keyframe, c.is_keyframe) << c.text;
    EXPECT_EQ (NMB_BUFFER_FLAG_IS_SET (frame->buf, NMB_BUFFER_FLAG_DELTA_UNIT), c.delta) << c.text;
  }
}

// The same element is used inside a stream and at file level, and the title tells which list it
// ended up in. A tag whose text cannot be read does not make parsing fail: it stays in the list
// with a null taglist, so code that walks the list must allow for null.
TEST_F (ParserTest, TagsBelongToTheStreamTheyAreIn)
{
  XmlFile file;
  XmlStream s = stream_with ("v", kVideoCaps, "src_0");
  s.tags = {"taglist, title=(string)Inner"};
  file.streams = {s};
  file.tags = {"taglist, title=(string)Outer", "not a tag list ("};
  NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
  ASSERT_NE (parser, nullptr);

  NmbValidateMediaStreamNode *st = stream (parser, 0);
  ASSERT_NE (st->tags, nullptr);
  ASSERT_EQ (g_list_length (st->tags->tags), 1u);
  gchar *title = nullptr;
  auto *inner = static_cast<NmbValidateMediaTagNode *> (st->tags->tags->data);
  ASSERT_TRUE (nmb_tag_list_get_string (inner->taglist, "title", &title));
  EXPECT_STREQ (title, "Inner");
  // The getter hands out a copy of the string, which the caller frees.
  g_free (title);

  NmbValidateMediaFileNode *node = file_of (parser);
  ASSERT_NE (node->tags, nullptr);
  ASSERT_EQ (g_list_length (node->tags->tags), 2u);
  // Each tag goes to the head: the unreadable one, read last, comes first.
  EXPECT_EQ (static_cast<NmbValidateMediaTagNode *> (node->tags->tags->data)->taglist, nullptr);
  EXPECT_NE (static_cast<NmbValidateMediaTagNode *> (node->tags->tags->next->data)->taglist, nullptr);
}

// The attributes are inserted as they are, into a document that is otherwise valid, so a refusal
// can be put down to them. For example, flags="-1" format="3" leaves only the flags to object to.
std::string segment_xml (const std::string &attributes)
{
  return "<file><streams><stream id=\"a\" caps=\"x/y\"><segments><segment next-frame-id=\"0\" " + attributes +
         "/></segments></stream></streams></file>";
}

// Frames come back in id order whatever the file's order, frames of one id in the order a sorted
// insertion gives (the later one first), and segments in file order.
TEST_F (ParserTest, FramesAreOrderedByIdAndSegmentsKeepFileOrder)
{
  XmlStream s = stream_with ("id/0", kVideoCaps, "src_0");
  for (int i = 0; i < 3; ++i) {
    XmlSegment seg;
    seg.next_frame_id = i * 2;
    seg.start = static_cast<uint64_t> (i);
    s.segments.push_back (seg);
  }
  // Indexes 1 and 2 both have id 1 and are told apart by the checksums set below. Sorting 3, 1, 1,
  // 0, 2 puts 0 first, then the two with id 1 in reverse order of reading, then 2 and 3.
  s.frames = {test::frame_at (3), test::frame_at (1), test::frame_at (1), test::frame_at (0), test::frame_at (2)};
  s.frames[1].checksum = "first-one";
  s.frames[2].checksum = "second-one";
  XmlFile file;
  file.streams = {s};
  NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
  ASSERT_NE (parser, nullptr);
  NmbValidateMediaStreamNode *st = stream (parser, 0);

  std::vector<std::string> frames;
  for (GList *l = st->frames; l; l = l->next)
    frames.emplace_back (static_cast<NmbValidateMediaFrameNode *> (l->data)->checksum);
  EXPECT_EQ (frames, (std::vector<std::string>{"frame-0", "second-one", "first-one", "frame-2", "frame-3"}));
  EXPECT_EQ (st->cframe, st->frames);

  std::vector<guint64> starts;
  for (GList *l = st->segments; l; l = l->next)
    starts.push_back (static_cast<NmbValidateSegmentNode *> (l->data)->segment.start);
  // Each segment's start is its position in the file, so 0, 1, 2 shows that the order was kept.
  EXPECT_EQ (starts, (std::vector<guint64>{0, 1, 2}));
}

// Broken XML, elements in the wrong place, a missing attribute and numbers out of range are all
// reported alike: no parser and an error in the G_MARKUP_ERROR domain. The flags value 4294967297
// is 2^32 + 1, which would turn into a harmless-looking 1 if it were cut to 32 bits before being
// checked.
TEST_F (ParserTest, MalformedInputIsRefusedWithAnError)
{
  struct Case {
    const char *name;
    std::string xml;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not closed", "<file duration=\"1\">"},
      {"not xml", "duration=1"},
      {"mismatched tags", "<file><streams></file></streams>"},
      {"bad attribute", "<file duration=1/>"},
      {"frame before any stream", "<file><frame id=\"0\" checksum=\"x\"/></file>"},
      {"segment before any stream", "<file><segment next-frame-id=\"0\"/></file>"},
      {"frame without checksum",
       "<file><streams><stream id=\"a\" caps=\"x/y\"><frame id=\"0\"/></stream></streams></file>"},
      {"tag outside tags", "<file><streams><stream id=\"a\" caps=\"x/y\"><tag content=\"taglist\"/></stream>"
                           "</streams></file>"},
      // Numbers that no segment flag set or format has are refused before they reach those types.
      {"negative segment flags", segment_xml ("flags=\"-1\" format=\"3\"")},
      {"unknown segment flag", segment_xml ("flags=\"0x40000000\" format=\"3\"")},
      {"segment flags past 32 bits", segment_xml ("flags=\"4294967297\" format=\"3\"")},
      {"segment flags not a number", segment_xml ("flags=\"reset\" format=\"3\"")},
      {"unknown format", segment_xml ("flags=\"0\" format=\"77\"")},
      {"negative format", segment_xml ("flags=\"0\" format=\"-3\"")},
  };
  for (const Case &c : cases) {
    // Declared inside the loop so that each call starts with a null error, as GError reporting
    // requires.
    GError *error = nullptr;
    NmbValidateMediaDescriptorParser *parser =
        nmb_validate_media_descriptor_parser_new_from_xml (runner, c.xml.c_str (), &error);
    EXPECT_EQ (parser, nullptr) << c.name;
    // Fatal, since the following checks read the error's fields.
    ASSERT_NE (error, nullptr) << c.name;
    EXPECT_EQ (error->domain, G_MARKUP_ERROR) << c.name;
    EXPECT_NE (error->message[0], '\0') << c.name;
    g_error_free (error);
    // Only reached with a parser when a case was wrongly accepted; it is then released here, as it
    // is not in the fixture's list.
    if (parser)
      g_object_unref (parser);
  }
}

TEST_F (ParserTest, ReadsFromAFileAndKeepsItsPath)
{
  std::string dir = test::make_temp_dir ();
  std::string path = dir + "/clip.media_info";
  XmlFile file;
  file.streams = {stream_with ("v", kVideoCaps, "src_0")};
  test::write_file (path, test::to_xml (file));

  GError *error = nullptr;
  // Created without the parse helper, so the test releases this parser itself.
  NmbValidateMediaDescriptorParser *parser = nmb_validate_media_descriptor_parser_new (runner, path.c_str (), &error);
  ASSERT_NE (parser, nullptr) << (error ? error->message : "");
  gchar *kept = nmb_validate_media_descriptor_parser_get_xml_path (parser);
  EXPECT_EQ (kept, path);
  // The path is returned as a copy that the caller frees.
  g_free (kept);
  EXPECT_EQ (g_list_length (file_of (parser)->streams), 1u);
  g_object_unref (parser);

  // The error variable can be used again because the successful call above left it null. A file
  // that cannot be read is reported in the G_FILE_ERROR domain, unlike bad content, which gives a
  // markup error.
  NmbValidateMediaDescriptorParser *missing =
      nmb_validate_media_descriptor_parser_new (runner, (dir + "/missing").c_str (), &error);
  EXPECT_EQ (missing, nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, G_FILE_ERROR);
  g_error_free (error);
  test::remove_tree (dir);
}

// Matching goes by caps alone: every pad here is named "src", while the streams record "src_0" to
// "src_2". A stream takes one pad, so a third video pad is refused although its caps fit. All
// streams count as found only once the audio pad has been added too.
TEST_F (ParserTest, PadsAreGivenToStreamsWithEqualCapsOnce)
{
  XmlFile file;
  file.streams = {stream_with ("v0", kVideoCaps, "src_0"), stream_with ("a", kAudioCaps, "src_1"),
                  stream_with ("v1", kVideoCaps, "src_2")};
  NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
  ASSERT_NE (parser, nullptr);
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_all_stream_found (parser));

  NmbPad *first = pad_answering (kVideoCaps);
  NmbPad *second = pad_answering (kVideoCaps);
  NmbPad *third = pad_answering (kVideoCaps);
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_add_stream (parser, first));
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_add_stream (parser, second));
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_add_stream (parser, third)) << "no video stream is left";
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_add_stream (parser, pad_answering ("text/x-raw")));
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_all_stream_found (parser));

  // Streams are held most recent first: "v1" is the first video stream of the list.
  EXPECT_EQ (stream (parser, 0)->pad, first);
  // The list runs "v1", "a", "v0", so the second video pad skips the audio stream and lands at
  // index 2.
  EXPECT_EQ (stream (parser, 2)->pad, second);
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_add_stream (parser, pad_answering (kAudioCaps)));
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_all_stream_found (parser));
}

TEST_F (ParserTest, FileTagsAreFoundByEqualTagLists)
{
  XmlFile file;
  file.streams = {stream_with ("v", kVideoCaps, "src_0")};
  NmbValidateMediaDescriptorParser *untagged = parse (test::to_xml (file));
  ASSERT_NE (untagged, nullptr);
  // With no file tags recorded there is nothing left to find, so this holds from the start, while
  // adding a tag list still fails.
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_all_tags_found (untagged));
  NmbTagList *title = nmb_tag_list_new_from_string ("taglist, title=(string)Clip");
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_add_taglist (untagged, title));

  // Two file tags are recorded, so finding the title alone is not enough. The stream's own tag is
  // neither needed for the result nor accepted as a match.
  file.tags = {"taglist, title=(string)Clip", "taglist, artist=(string)Someone"};
  file.streams[0].tags = {"taglist, title=(string)Stream"};
  NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
  ASSERT_NE (parser, nullptr);
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_all_tags_found (parser));
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_add_taglist (parser, title));
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_all_tags_found (parser));
  NmbTagList *stream_tags = nmb_tag_list_new_from_string ("taglist, title=(string)Stream");
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_add_taglist (parser, stream_tags))
      << "stream tags are not file tags";
  NmbTagList *artist = nmb_tag_list_new_from_string ("taglist, artist=(string)Someone");
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_add_taglist (parser, artist));
  EXPECT_TRUE (nmb_validate_media_descriptor_parser_all_tags_found (parser));
  // Adding a tag list to a parser does not hand it over, so the test releases each one itself.
  for (NmbTagList *t : {title, stream_tags, artist})
    nmb_tag_list_unref (t);
}

// The unreadable tag is kept with a null taglist, which equals no list, not even an empty one. It
// still counts as a recorded tag, so a descriptor that contains one never reports all its tags as
// found.
TEST_F (ParserTest, UnreadableFileTagIsNeverFound)
{
  XmlFile file;
  file.streams = {stream_with ("v", kVideoCaps, "src_0")};
  file.tags = {"not a tag list ("};
  NmbValidateMediaDescriptorParser *parser = parse (test::to_xml (file));
  ASSERT_NE (parser, nullptr);
  NmbTagList *empty = nmb_tag_list_new_empty ();
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_add_taglist (parser, empty));
  EXPECT_FALSE (nmb_validate_media_descriptor_parser_all_tags_found (parser));
  nmb_tag_list_unref (empty);
}

} // namespace
