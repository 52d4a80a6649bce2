// Writing descriptors: what the writer records by hand and from real files, the XML it writes,
// and that the parser reads it back to an equal descriptor.
#include <gtest/gtest.h>
#include <nmb/base/basetransform.h>
#include <nmb/nmb.h>
#include <nmb/validate/media-descriptor-parser.h>
#include <nmb/validate/media-descriptor-writer.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "helpers/media-files.h"
#include "helpers/validate-fixture.h"

// A parser for raw video that lets everything through: the writer puts a parser of the stream's
// caps between the decoding bin and its sink when one is registered.
struct TestRawParser {
  // The parent instance must be the first member: GObject casts between the element and its base
  // classes use the same address.
  NmbBaseTransform parent;
};
struct TestRawParserClass {
  // For the same reason the parent class struct comes first, so that the casts in class_init reach
  // the base class's function table.
  NmbBaseTransformClass parent_class;
};
// The macro defines test_raw_parser_get_type and declares the class_init and init functions by
// this prefix, so their names below must keep it. The type is registered at the first get_type
// call.
G_DEFINE_TYPE (TestRawParser, test_raw_parser, NMB_TYPE_BASE_TRANSFORM)

static NmbStaticPadTemplate raw_parser_sink =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "video/x-raw");
// Like the sink template, this one names the media type without any fields, so raw video of any
// format and size fits.
static NmbStaticPadTemplate raw_parser_src =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/x-raw");

// Buffers the test parser let through.
static std::atomic<int> raw_parser_buffers{0};

// Hook called for each buffer. It leaves the buffer untouched, so downstream gets what the decoder
// gave and only the count changes.
static NmbFlowReturn test_raw_parser_count (NmbBaseTransform *, NmbBuffer *)
{
  // The counter is atomic because a pipeline may push buffers from another thread than the one on
  // which the test reads the count.
  ++raw_parser_buffers;
  return NMB_FLOW_OK;
}

static void test_raw_parser_class_init (TestRawParserClass *klass)
{
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (element_class, &raw_parser_sink);
  nmb_element_class_add_static_pad_template (element_class, &raw_parser_src);
  // Nothing in this element parses; the "Codec/Parser/Video" classification is what presents it as
  // a parser.
  nmb_element_class_set_static_metadata (element_class, "Raw video test parser", "Codec/Parser/Video",
                                         "Lets raw video through", "validate tests");
  auto *transform_class = NMB_BASE_TRANSFORM_CLASS (klass);
  // With equal caps on both sides the base class works in passthrough, where it calls transform_ip
  // only if transform_ip_on_passthrough is set. Without that flag buffers would still flow, but
  // the count would stay at 0.
  transform_class->passthrough_on_same_caps = TRUE;
  transform_class->transform_ip_on_passthrough = TRUE;
  transform_class->transform_ip = test_raw_parser_count;
}

// The element keeps no state per instance; the count is shared by the whole process.
static void test_raw_parser_init (TestRawParser *) {}

namespace {

// Length of one picture at ten per second, 100000000 in nanoseconds. The times in the expected XML
// are multiples of it, such as 300000000 for the frame with id 3.
constexpr NmbClockTime kStep = 100 * NMB_MSECOND;
// One GRAY8 picture of 4x4 is 16 bytes, the size of a video packet in toy_file, and the frame rate
// of 10/1 makes it last one kStep.
constexpr const char *kVideoCaps =
    "video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4, framerate=(fraction)10/1";
// One byte per sample at 100 samples a second: the 10 bytes of an audio packet in toy_file last
// 100 ms, again one kStep.
constexpr const char *kAudioCaps =
    "audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1, layout=(string)interleaved";

// Splits at line feeds and drops them. What follows the last one is always added, so "a\n" gives
// "a" and an empty string, and an empty text gives one empty line. A closing line feed would
// therefore show up as an extra line.
std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find ('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back (text.substr (start, nl - start));
  lines.push_back (text.substr (start));
  return lines;
}

// Owns the temporary directory and one reference to each object the helpers make, so a test can
// stop at a failed assertion without leaking them.
class WriterTest : public ValidateFixture {
protected:
  static void SetUpTestSuite ()
  {
    // YUV4MPEG2 files are read by the y4m plug-in of the project's small plug-ins.
    g_setenv ("NMB_PLUGIN_PATH", NMB_VALIDATE_TEST_SMALL_PLUGIN_DIR, TRUE);
    // The plug-in path has to be in the environment before this call, because plug-ins are looked
    // up during initialisation.
    nmb_init (nullptr, nullptr);
  }

  // Besides giving the variables this makes the temporary directory, so dir can be used only after
  // the fixture has asked for the environment.
  std::map<std::string, std::string> environment () override
  {
    dir = test::make_temp_dir ();
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }

  // Descriptors were built on the base fixture's runner, so they are released before the base is
  // torn down. The files go last, when none of the kept objects can still be using them.
  void TearDown () override
  {
    for (GObject *o : objects)
      g_object_unref (o);
    objects.clear ();
    ValidateFixture::TearDown ();
    test::remove_tree (dir);
  }

  // Takes over the caller's reference without adding one, so an object must be kept only once.
  // Null is passed through unstored, which lets a failed constructor's result be wrapped directly
  // and checked afterwards.
  template <typename T>
  T *keep (T *object)
  {
    if (object)
      objects.push_back (G_OBJECT (object));
    return object;
  }

  // Gives a source pad that carries caps although it has no peer: the two events are sticky and
  // stay on the pad, where its caps can be read back.
  NmbPad *pad_with_caps (const char *name, const char *caps_text)
  {
    // A new pad has a floating reference; sinking it makes the plain reference that TearDown
    // releases.
    NmbPad *pad = keep (static_cast<NmbPad *> (g_object_ref_sink (nmb_pad_new (name, NMB_PAD_SRC))));
    // An inactive pad refuses events, so activation comes first.
    nmb_pad_set_active (pad, TRUE);
    NmbCaps *caps = nmb_caps_from_string (caps_text);
    // Stream-start must precede the caps event, as sticky events have a fixed order.
    EXPECT_TRUE (nmb_pad_push_event (pad, nmb_event_new_stream_start (name)));
    EXPECT_TRUE (nmb_pad_push_event (pad, nmb_event_new_caps (caps)));
    // The event holds its own reference to the caps, so this one is given back.
    nmb_caps_unref (caps);
    return pad;
  }

  // Copies the text and frees the C string. A null result becomes an empty string, so the test
  // fails on the contents and does not crash.
  std::string serialize (NmbValidateMediaDescriptorWriter *writer)
  {
    gchar *xml = nmb_validate_media_descriptor_writer_serialize (writer);
    std::string out = xml ? xml : "";
    g_free (xml);
    return out;
  }

  // Goes through memory only, with no file written. On failure the message and the XML are shown,
  // but the expectation does not stop the test and null is returned, so callers assert the result
  // themselves.
  NmbValidateMediaDescriptorParser *read_back (NmbValidateMediaDescriptorWriter *writer)
  {
    GError *error = nullptr;
    std::string xml = serialize (writer);
    auto *parser = nmb_validate_media_descriptor_parser_new_from_xml (runner, xml.c_str (), &error);
    EXPECT_NE (parser, nullptr) << (error ? error->message : "") << "\n" << xml;
    g_clear_error (&error);
    return keep (parser);
  }

  // Builds a writer from a real file through its URI. As in read_back, a failure is reported with
  // its message and null is returned.
  NmbValidateMediaDescriptorWriter *discover (const std::string &path, NmbValidateMediaDescriptorWriterFlags flags)
  {
    GError *error = nullptr;
    auto *writer =
        nmb_validate_media_descriptor_writer_new_discover (runner, test::uri_of (path).c_str (), flags, &error);
    EXPECT_NE (writer, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    return keep (writer);
  }

  // Writes a container with video as track 0 and audio as track 1, four packets each, interleaved
  // by time from 0 to 300 ms.
  std::string toy_file (const std::string &name)
  {
    std::vector<test::ToyPacket> packets;
    for (int i = 0; i < 4; ++i) {
      // Packets 0 and 2 are keyframes, 1 and 3 delta units. The bytes are filled with the index,
      // and with 100 plus the index for audio, so no two packets have the same content.
      packets.push_back ({0, i * kStep, kStep, (i % 2) != 0, std::vector<uint8_t> (16, static_cast<uint8_t> (i))});
      packets.push_back ({1, i * kStep, kStep, false, std::vector<uint8_t> (10, static_cast<uint8_t> (100 + i))});
    }
    std::string path = dir + "/" + name;
    // Four packets of 100 ms make the declared duration of 400 ms.
    EXPECT_TRUE (test::write_toy_file (path, 4 * kStep, {kVideoCaps, kAudioCaps}, packets));
    return path;
  }

  // @frames 4x4 pictures at ten per second, each filled with its index.
  std::string y4m_file (const std::string &name, int frames)
  {
    // C420jpeg stores a quarter-size plane for each of the two chroma components: 16 + 4 + 4 = 24
    // bytes for a 4x4 picture. Each picture below must have exactly that size, or the next FRAME
    // marker would be read at the wrong place.
    std::string content = "YUV4MPEG2 W4 H4 F10:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < frames; ++i)
      content += "FRAME\n" + std::string (24, static_cast<char> (i));
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  // Issues the runner got from descriptors; the analysis pipeline's own monitor may report on
  // the playback, which is not what these tests look at.
  std::vector<std::string> descriptor_issues ()
  {
    std::vector<std::string> issues;
    GList *list = nmb_validate_runner_get_reports (runner);
    for (GList *l = list; l; l = l->next) {
      auto *report = static_cast<NmbValidateReport *> (l->data);
      // Keeps only reports whose reporter is a descriptor, each as "issue-id: message", the form
      // the tests compare with.
      if (NMB_IS_VALIDATE_MEDIA_DESCRIPTOR (report->reporter))
        issues.push_back (g_quark_to_string (nmb_validate_report_get_issue_id (report)) + std::string (": ") +
                          report->message);
    }
    // The list and the report references belong to the caller; the texts were copied above, so
    // they outlive this.
    g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return issues;
  }

  // Made in environment() and removed with its contents in TearDown.
  std::string dir;
  // One owned reference per entry, filled by keep.
  std::vector<GObject *> objects;
};

TEST_F (WriterTest, EmptyDescriptorLayout)
{
  // The URI holds all five characters that XML must escape, and the duration is unset.
  auto *writer =
      keep (nmb_validate_media_descriptor_writer_new (runner, "file:///a\"<b>&'.toy", NMB_CLOCK_TIME_NONE, TRUE));
  std::vector<std::string> lines = lines_of (serialize (writer));
  // Asserted and not merely expected, since the lines are indexed below.
  ASSERT_EQ (lines.size (), 4u);
  // An unset duration is written as the plain unsigned number 2^64-1. Frame detection is 0, as no
  // frame was analysed.
  EXPECT_EQ (lines[0], "<file duration=\"18446744073709551615\" frame-detection=\"0\" skip-parsers=\"0\" "
                       "uri=\"file:///a&quot;&lt;b&gt;&amp;&apos;.toy\" seekable=\"true\">");
  // With nothing discovered there are no container caps, yet the attribute and the empty element
  // are still written.
  EXPECT_EQ (lines[1], "  <streams caps=\"\">");
  EXPECT_EQ (lines[2], "  </streams>");
  EXPECT_EQ (lines[3], "</file>") << "the text ends without a line feed";
}

TEST_F (WriterTest, PadsFramesAndTagsRecordedByHandReadBack)
{
  auto *writer = keep (nmb_validate_media_descriptor_writer_new (runner, "file:///clip.toy", 4 * kStep, FALSE));
  NmbPad *video = pad_with_caps ("video_0", kVideoCaps);
  NmbPad *audio = pad_with_caps ("audio_0", kAudioCaps);
  // The result is FALSE for a new pad and for a repeated one alike, so the repeat is judged by the
  // number of streams below.
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_add_pad (writer, video));
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_add_pad (writer, audio));
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_add_pad (writer, video));
  NmbValidateMediaFileNode *file = nmb_validate_media_descriptor_get_file_node (NMB_VALIDATE_MEDIA_DESCRIPTOR (writer));
  EXPECT_EQ (g_list_length (file->streams), 2u) << "a pad is added once";

  for (int i = 0; i < 3; ++i) {
    NmbBuffer *buf = nmb_buffer_new_memdup ("abcd", 4);
    // Frame 0 is a keyframe at 0, frame 1 a delta unit without a pts, frame 2 a delta unit at 200
    // ms.
    NMB_BUFFER_PTS (buf) = i == 1 ? NMB_CLOCK_TIME_NONE : i * kStep;
    NMB_BUFFER_DURATION (buf) = kStep;
    if (i)
      NMB_BUFFER_FLAG_SET (buf, NMB_BUFFER_FLAG_DELTA_UNIT);
    EXPECT_TRUE (nmb_validate_media_descriptor_writer_add_frame (writer, video, buf));
    nmb_buffer_unref (buf);
  }
  // This pad has caps but was never added to the writer, so there is no stream to put its frame
  // in.
  NmbPad *stranger = pad_with_caps ("other", kAudioCaps);
  NmbBuffer *buf = nmb_buffer_new ();
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_add_frame (writer, stranger, buf));
  nmb_buffer_unref (buf);

  // The ampersand has to be escaped in the XML and come back as a single character.
  NmbTagList *tags = nmb_tag_list_new_from_string ("taglist, title=(string)\"A & B\"");
  // Here FALSE means that the list was new and TRUE that an equal one was already there. For
  // add_tags below, FALSE means that no stream has the given id.
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_add_taglist (writer, tags));
  EXPECT_TRUE (nmb_validate_media_descriptor_writer_add_taglist (writer, tags)) << "an equal tag list is kept once";
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_add_tags (writer, "no-such-stream", tags));
  nmb_tag_list_unref (tags);

  std::string xml = serialize (writer);
  // A frame line: six spaces of indent and the frame's own leading space.
  EXPECT_NE (xml.find ("\n       <frame duration=\"100000000\" id=\"1\" is-keyframe=\"false\""), std::string::npos)
      << xml;
  EXPECT_NE (xml.find ("pts=\"18446744073709551615\""), std::string::npos) << "a frame without pts";
  // The checksum is the MD5 of the buffer's bytes.
  gchar *md5 = g_compute_checksum_for_string (G_CHECKSUM_MD5, "abcd", 4);
  EXPECT_NE (xml.find (std::string ("checksum=\"") + md5 + "\""), std::string::npos);
  g_free (md5);

  NmbValidateMediaDescriptorParser *parser = read_back (writer);
  ASSERT_NE (parser, nullptr);
  auto *parsed = NMB_VALIDATE_MEDIA_DESCRIPTOR (parser);
  EXPECT_EQ (nmb_validate_media_descriptor_get_duration (parsed), 4 * kStep);
  EXPECT_FALSE (nmb_validate_media_descriptor_get_seekable (parsed));
  EXPECT_TRUE (nmb_validate_media_descriptor_detects_frames (parsed));
  NmbValidateMediaFileNode *node = nmb_validate_media_descriptor_get_file_node (parsed);
  ASSERT_EQ (g_list_length (node->streams), 2u);
  std::vector<std::string> padnames;
  for (GList *l = node->streams; l; l = l->next)
    padnames.push_back (static_cast<NmbValidateMediaStreamNode *> (l->data)->padname);
  // Written most recent first, read back in the reverse order of the file.
  EXPECT_EQ (padnames, (std::vector<std::string>{"video_0", "audio_0"}));
  // The check above makes video_0 the head of the list.
  auto *video_node = static_cast<NmbValidateMediaStreamNode *> (node->streams->data);
  std::vector<std::pair<NmbClockTime, int>> frames;
  for (GList *l = video_node->frames; l; l = l->next) {
    auto *f = static_cast<NmbValidateMediaFrameNode *> (l->data);
    frames.emplace_back (f->pts, f->is_keyframe);
  }
  // Frames keep the order in which they were recorded, and the missing pts of frame 1 survives the
  // round trip as NMB_CLOCK_TIME_NONE.
  EXPECT_EQ (frames, (std::vector<std::pair<NmbClockTime, int>>{{0, 1}, {NMB_CLOCK_TIME_NONE, 0}, {2 * kStep, 0}}));
  // Tags given without a stream id belong to the file node, not to a stream.
  ASSERT_NE (node->tags, nullptr);
  ASSERT_EQ (g_list_length (node->tags->tags), 1u);
  gchar *title = nullptr;
  EXPECT_TRUE (nmb_tag_list_get_string (static_cast<NmbValidateMediaTagNode *> (node->tags->tags->data)->taglist,
                                        "title", &title));
  EXPECT_STREQ (title, "A & B");
  g_free (title);
}

TEST_F (WriterTest, WritesTheFile)
{
  auto *writer = keep (nmb_validate_media_descriptor_writer_new (runner, "file:///clip.toy", kStep, TRUE));
  std::string path = dir + "/clip.xml";
  // An existing file must be replaced as a whole, with nothing of the old text left.
  test::write_file (path, "old content");
  ASSERT_TRUE (nmb_validate_media_descriptor_writer_write (writer, path.c_str ()));
  EXPECT_EQ (test::read_file (path), serialize (writer));
  // A missing directory makes the write fail with FALSE; the writer does not create it.
  EXPECT_FALSE (nmb_validate_media_descriptor_writer_write (writer, (dir + "/no/such/dir/x.xml").c_str ()));
}

TEST_F (WriterTest, DiscoveredStreamsAreWrittenInReverseOrder)
{
  NmbValidateMediaDescriptorWriter *writer =
      discover (toy_file ("two.toy"), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE);
  ASSERT_NE (writer, nullptr);
  std::vector<std::string> lines = lines_of (serialize (writer));
  std::vector<std::string> stream_types;
  // The prefix, four spaces and <stream type=", is 18 characters long, and "audio" and "video"
  // both have five letters, hence substr (18, 5). The indent keeps the <streams> line out.
  for (const std::string &line : lines)
    if (line.rfind ("    <stream type=\"", 0) == 0)
      stream_types.push_back (line.substr (18, 5));
  EXPECT_EQ (stream_types, (std::vector<std::string>{"audio", "video"}));
  // The second line carries the container's caps, which the hand-made descriptor left empty.
  EXPECT_NE (lines[1].find ("<streams caps=\"application/x-nmb-toy"), std::string::npos) << lines[1];
  // Without the full flag no frames are analysed, so streams are known but frame detection is off.
  EXPECT_FALSE (nmb_validate_media_descriptor_detects_frames (NMB_VALIDATE_MEDIA_DESCRIPTOR (writer)));
}

TEST_F (WriterTest, FullAnalysisRecordsEveryFrameAndReadsBackEqual)
{
  std::string path = y4m_file ("clip.y4m", 4);
  NmbValidateMediaDescriptorWriter *writer = discover (path, NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  ASSERT_NE (writer, nullptr);
  auto *written = NMB_VALIDATE_MEDIA_DESCRIPTOR (writer);
  EXPECT_TRUE (nmb_validate_media_descriptor_detects_frames (written));
  // Four pictures at ten per second.
  EXPECT_EQ (nmb_validate_media_descriptor_get_duration (written), 4 * kStep);
  NmbValidateMediaFileNode *file = nmb_validate_media_descriptor_get_file_node (written);
  ASSERT_EQ (g_list_length (file->streams), 1u);
  auto *stream = static_cast<NmbValidateMediaStreamNode *> (file->streams->data);
  EXPECT_NE (stream->pad, nullptr) << "the analysis found the discovered stream by its id";
  EXPECT_EQ (g_list_length (stream->segments), 1u);
  std::vector<std::string> frame_lines;
  for (const std::string &line : lines_of (serialize (writer)))
    if (line.find ("<frame ") != std::string::npos)
      frame_lines.push_back (line);
  ASSERT_EQ (frame_lines.size (), 4u);
  // Ids count from 0, so the fourth line has id 3. Its pts is 3 * 100 ms, and its running time is
  // the same. Each picture of raw video is a keyframe.
  EXPECT_NE (frame_lines[3].find ("id=\"3\" is-keyframe=\"true\""), std::string::npos) << frame_lines[3];
  EXPECT_NE (frame_lines[3].find ("pts=\"300000000\""), std::string::npos) << frame_lines[3];
  EXPECT_NE (frame_lines[3].find ("running-time=\"300000000\""), std::string::npos) << frame_lines[3];

  NmbValidateMediaDescriptorParser *parser = read_back (writer);
  ASSERT_NE (parser, nullptr);
  auto *parsed = NMB_VALIDATE_MEDIA_DESCRIPTOR (parser);
  EXPECT_TRUE (nmb_validate_media_descriptor_has_frame_info (parsed));
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (parsed, written));
  // A TRUE result only says that the streams were matched; differences inside them are raised as
  // issues. The empty list is what proves the two descriptors equal.
  EXPECT_EQ (descriptor_issues (), std::vector<std::string>{});
}

TEST_F (WriterTest, ParserOfTheStreamCapsIsPutBeforeTheSink)
{
  // The element becomes available here, so analyses run before this point cannot have added to
  // raw_parser_buffers, which is not reset. It stays registered for the rest of the process.
  ASSERT_TRUE (nmb_element_register (nullptr, "testrawparser", NMB_RANK_MARGINAL, test_raw_parser_get_type ()));
  NmbValidateMediaDescriptorWriter *writer =
      discover (y4m_file ("parsed.y4m", 3), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  ASSERT_NE (writer, nullptr);
  NmbValidateMediaFileNode *file = nmb_validate_media_descriptor_get_file_node (NMB_VALIDATE_MEDIA_DESCRIPTOR (writer));
  ASSERT_EQ (g_list_length (file->streams), 1u);
  auto *stream = static_cast<NmbValidateMediaStreamNode *> (file->streams->data);
  ASSERT_NE (stream->pad, nullptr);
  // Every picture went through the parser, and the stream follows the parser's source pad.
  EXPECT_EQ (raw_parser_buffers, 3);
  // A permanent pad takes its template's name, so "src" is the name of the test parser's own
  // source pad.
  EXPECT_STREQ (NMB_PAD_NAME (stream->pad), "src");
  EXPECT_EQ (g_list_length (stream->frames), 3u);
  EXPECT_NE (serialize (writer).find ("skip-parsers=\"0\""), std::string::npos);
}

TEST_F (WriterTest, SameMediaElsewhereMatchesItsReference)
{
  NmbValidateMediaDescriptorWriter *reference =
      discover (y4m_file ("here.y4m", 4), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  // Same bytes under another name: the URI and the hash made from it differ, while frames, caps
  // and duration agree.
  NmbValidateMediaDescriptorWriter *moved =
      discover (y4m_file ("there.y4m", 4), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  ASSERT_TRUE (reference && moved);
  NmbValidateMediaDescriptorParser *parsed = read_back (reference);
  ASSERT_NE (parsed, nullptr);
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (NMB_VALIDATE_MEDIA_DESCRIPTOR (parsed),
                                                       NMB_VALIDATE_MEDIA_DESCRIPTOR (moved)));
  EXPECT_EQ (descriptor_issues (), std::vector<std::string>{});
}

// A container's tracks are told apart by the part of their ids after the URI hash, so the same
// file at another place matches its reference track by track.
TEST_F (WriterTest, EveryTrackOfAContainerIsAnalysedAndMatchedElsewhere)
{
  NmbValidateMediaDescriptorWriter *reference =
      discover (toy_file ("here.toy"), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  NmbValidateMediaDescriptorWriter *moved =
      discover (toy_file ("there.toy"), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  ASSERT_TRUE (reference && moved);
  NmbValidateMediaFileNode *file =
      nmb_validate_media_descriptor_get_file_node (NMB_VALIDATE_MEDIA_DESCRIPTOR (reference));
  ASSERT_EQ (g_list_length (file->streams), 2u);
  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    EXPECT_EQ (g_list_length (stream->segments), 1u) << stream->id;
    // The toy file marks every other video packet as a delta unit, and no audio packet.
    const bool video = g_str_has_prefix (nmb_structure_get_name (nmb_caps_get_structure (stream->caps, 0)), "video/");
    std::vector<int> keyframes;
    for (GList *f = stream->frames; f; f = f->next)
      keyframes.push_back (static_cast<NmbValidateMediaFrameNode *> (f->data)->is_keyframe);
    // Delta units at packets 1 and 3 give 1, 0, 1, 0 for video.
    EXPECT_EQ (keyframes, video ? std::vector<int> ({1, 0, 1, 0}) : std::vector<int> ({1, 1, 1, 1})) << stream->id;
  }

  NmbValidateMediaDescriptorParser *parsed = read_back (reference);
  ASSERT_NE (parsed, nullptr);
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (NMB_VALIDATE_MEDIA_DESCRIPTOR (parsed),
                                                       NMB_VALIDATE_MEDIA_DESCRIPTOR (moved)));
  EXPECT_EQ (descriptor_issues (), std::vector<std::string>{});
}

TEST_F (WriterTest, ShorterMediaDiffersFromItsReference)
{
  NmbValidateMediaDescriptorWriter *reference =
      discover (y4m_file ("long.y4m", 4), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  NmbValidateMediaDescriptorWriter *shorter =
      discover (y4m_file ("short.y4m", 3), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL);
  ASSERT_TRUE (reference && shorter);
  NmbValidateMediaDescriptorParser *parsed = read_back (reference);
  ASSERT_NE (parsed, nullptr);
  // Still TRUE, because the one stream found its counterpart; the missing picture shows only in
  // the issues.
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (NMB_VALIDATE_MEDIA_DESCRIPTOR (parsed),
                                                       NMB_VALIDATE_MEDIA_DESCRIPTOR (shorter)));
  std::vector<std::string> issues = descriptor_issues ();
  // Sorted so that the test does not depend on the order in which the reports were raised.
  std::sort (issues.begin (), issues.end ());
  // One missing picture raises two issues: the duration drops from 400 ms to 300 ms, and the frame
  // count from 4 to 3.
  EXPECT_EQ (issues, (std::vector<std::string>{
                         "file-checking::duration-incorrect: Duration 0:00:00.300000000 is different from the "
                         "reference 0:00:00.400000000",
                         "file-checking::frames-incorrect: Stream reference has 4 frames, compared one has 3 frames"}));
}

TEST_F (WriterTest, NoParserFlagIsWrittenOnTheFile)
{
  // Combining two flags gives an integer in C++, so it must be cast back. The full flag shows as
  // frame-detection 1 and the no-parser flag as skip-parsers 1.
  NmbValidateMediaDescriptorWriter *writer = discover (
      toy_file ("two.toy"),
      static_cast<NmbValidateMediaDescriptorWriterFlags> (NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL |
                                                          NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER));
  ASSERT_NE (writer, nullptr);
  EXPECT_NE (serialize (writer).find ("frame-detection=\"1\" skip-parsers=\"1\""), std::string::npos);
}

TEST_F (WriterTest, UndiscoverableUriGivesNothing)
{
  // The path is never created, so discovery has nothing to open.
  std::string path = dir + "/missing.toy";
  GError *error = nullptr;
  // Called directly, because discover() would count the null result as a failure.
  auto *writer = nmb_validate_media_descriptor_writer_new_discover (
      runner, test::uri_of (path).c_str (), NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL, &error);
  EXPECT_EQ (writer, nullptr);
  EXPECT_NE (error, nullptr) << "a discoverer error goes to the caller";
  g_clear_error (&error);
  // Reached with a writer only if the expectation above failed; it was not kept, so it is released
  // here.
  if (writer)
    g_object_unref (writer);
}

} // namespace
