/*
 * Tests the text that the flow formatter writes for buffers and events, which has to be identical
 * from run to run to be comparable. Small helpers turn filter strings into structures or string
 * lists, call flow_format_buffer() or flow_format_event(), and copy the returned C string. Most
 * tests build one or more objects and format them under a table of filters, comparing the whole
 * line. The cases cover field order, keep and leave-out lists, content checksums, metas, segments,
 * caps and the choice of which events are written.
 */
#include <gtest/gtest.h>
#include <nmb/audio/audio-meta.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/segment.h>
#include <nmb/structure.h>
#include <nmb/validate/flow/formatting.h>
#include <nmb/video/video-roi-meta.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using nmb::StructurePtr;

// A null text gives an empty pointer, which reaches the formatter as NULL and means that no such
// filter is set.
StructurePtr fields (const char *text)
{
  return StructurePtr (text ? nmb_structure_new_from_string (text) : nullptr);
}

// Takes ownership of the text. NULL becomes "<null>" so that an event that was not written can be
// told from one with an empty text.
std::string take (gchar *text)
{
  std::string s = text ? text : "<null>";
  g_free (text);
  return s;
}

std::string buffer_text (NmbBuffer *buffer, ValidateFlowChecksumType type, const char *logged = nullptr,
                         const char *ignored = nullptr)
{
  // The two structures are owned here and stay alive until the formatter has returned; it is
  // handed plain pointers.
  StructurePtr l = fields (logged), i = fields (ignored);
  return take (nmb::validate::flow_format_buffer (buffer, type, l.get (), i.get ()));
}

// The expected digest is computed with GLib from the same bytes, so the tests need no fixed
// digests.
std::string sha1_of (const std::string &data)
{
  return take (
      g_compute_checksum_for_data (G_CHECKSUM_SHA1, reinterpret_cast<const guchar *> (data.data ()), data.size ()));
}

// The size is passed on explicitly, so contents with zero bytes in them are copied whole.
NmbBuffer *data_buffer (const std::string &data)
{
  return nmb_buffer_new_memdup (data.data (), data.size ());
}

class FlowFormatting : public ::testing::Test {
protected:
  void SetUp () override { nmb_init (nullptr, nullptr); }
};

// A new buffer has no timestamps, flags, metas or memory. The formatter then writes a fixed word
// instead of an empty line.
TEST_F (FlowFormatting, BufferWithNothingToShowIsEmpty)
{
  NmbBuffer *buffer = nmb_buffer_new ();
  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_NONE), "(empty)");
  nmb_buffer_unref (buffer);
}

TEST_F (FlowFormatting, BufferTimestampsAndFlagsFollowTheFilters)
{
  NmbBuffer *buffer = nmb_buffer_new ();
  NMB_BUFFER_DTS (buffer) = 0;
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds (3600 + 120 + 3), and the extra 5 nanoseconds
  // show in the last digit: 1:02:03.000000005.
  NMB_BUFFER_PTS (buffer) = 3723 * NMB_SECOND + 5;
  NMB_BUFFER_DURATION (buffer) = 40 * NMB_MSECOND;
  // Set in the reverse of the table order: the text follows the table.
  NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
  NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DISCONT);

  struct Case {
    const char *what;
    const char *logged;
    const char *ignored;
    std::string expected;
  };
  // Every row formats the same buffer. A filter applies only through its "buffer" field, so the
  // last row, whose lists are for segments and caps, gives the same text as the first. When both
  // lists name dts, it is kept.
  const std::vector<Case> cases = {
      {"everything", nullptr, nullptr,
       "dts=0:00:00.000000000, pts=1:02:03.000000005, dur=0:00:00.040000000, flags=discont delta-unit"},
      {"a keep list keeps only what it names", "logged, buffer={pts, flags}", nullptr,
       "pts=1:02:03.000000005, flags=discont delta-unit"},
      {"a single name keeps that field", "logged, buffer=dur", nullptr, "dur=0:00:00.040000000"},
      {"a leave-out list drops what it names", nullptr, "ignored, buffer={dts, flags}",
       "pts=1:02:03.000000005, dur=0:00:00.040000000"},
      {"the keep list wins over the leave-out list", "logged, buffer={dts}", "ignored, buffer={dts}",
       "dts=0:00:00.000000000"},
      {"entries for other items change nothing", "logged, segment={start}", "ignored, caps={width}",
       "dts=0:00:00.000000000, pts=1:02:03.000000005, dur=0:00:00.040000000, flags=discont delta-unit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_NONE, c.logged, c.ignored), c.expected);
  }
  nmb_buffer_unref (buffer);
}

TEST_F (FlowFormatting, BufferContentIsWrittenFirstInTheChosenForm)
{
  // The length is needed because the data begins with a zero byte; without it the string would end
  // up empty.
  const std::string data ("\x00\x01\xab\xff", 4);
  NmbBuffer *buffer = data_buffer (data);
  // Zero is a valid timestamp, unlike an unset one, so the pts is written after the content.
  NMB_BUFFER_PTS (buffer) = 0;
  const std::string pts = ", pts=0:00:00.000000000";

  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_RAW_HEX), "content=0x00 0x01 0xab 0xff" + pts);
  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_SHA1), "checksum=" + sha1_of (data) + pts);
  // The same bytes as in the SHA-1 check, so the two lines differ in the digest alone and carry
  // the same label.
  const std::string md5 = take (
      g_compute_checksum_for_data (G_CHECKSUM_MD5, reinterpret_cast<const guchar *> (data.data ()), data.size ()));
  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_MD5), "checksum=" + md5 + pts);
  // The content is not subject to the keep list: asking for it without a kind gives SHA-1.
  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_NONE, "logged, buffer={checksum}"),
             "checksum=" + sha1_of (data));
  nmb_buffer_unref (buffer);

  // With no bytes to print the label is still written, so an empty buffer formatted with a content
  // form does not become "(empty)".
  NmbBuffer *empty = data_buffer ("");
  EXPECT_EQ (buffer_text (empty, VALIDATE_FLOW_CHECKSUM_TYPE_RAW_HEX), "content=");
  nmb_buffer_unref (empty);
}

TEST_F (FlowFormatting, EqualContentsShareOneIdNumberedInOrderOfFirstSight)
{
  // The first and third buffers are separate objects with equal bytes, so a shared id can come
  // only from the content and not from the buffer's address.
  NmbBuffer *a = data_buffer ("first content");
  NmbBuffer *b = data_buffer ("second content");
  NmbBuffer *a_again = data_buffer ("first content");
  auto id_of = [] (NmbBuffer *buffer) {
    std::string text = buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_AS_ID);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // check for a prefix.
    EXPECT_EQ (text.rfind ("content-id=", 0), 0u) << text;
    return std::stoi (text.substr (strlen ("content-id=")));
  };
  // Ids are compared with the first one seen rather than with a fixed number, because the
  // numbering may already have advanced earlier in the process.
  const int first = id_of (a);
  EXPECT_EQ (id_of (b), first + 1);
  EXPECT_EQ (id_of (a_again), first);
  EXPECT_EQ (id_of (b), first + 1);
  nmb_buffer_unref (a);
  nmb_buffer_unref (b);
  nmb_buffer_unref (a_again);
}

// The parent-buffer meta is attached between the other two, so the expected text also shows that
// skipping it leaves no gap or stray comma in the list.
TEST_F (FlowFormatting, MetasAreDescribedInBufferOrderWithoutParentBufferMetas)
{
  NmbBuffer *buffer = nmb_buffer_new ();
  NmbBuffer *parent = nmb_buffer_new ();
  nmb_buffer_add_video_region_of_interest_meta (buffer, "face", 1, 2, 30, 40);
  nmb_buffer_add_parent_buffer_meta (buffer, parent);
  NmbAudioInfo info;
  nmb_audio_info_init (&info);
  // No positions are given, and for two channels the info falls back to front-left and
  // front-right. Two bytes per S16 sample times 2 channels gives the bpf of 4.
  ASSERT_TRUE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_S16LE, 48000, 2, nullptr));
  // The buffer has no memory, so the meta has to describe zero samples.
  ASSERT_NE (nmb_buffer_add_audio_meta (buffer, &info, 0, nullptr), nullptr);

  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_NONE),
             "meta=NmbVideoRegionOfInterestMeta[x=1, y=2, width=30, height=40], "
             "NmbAudioMeta[format=S16LE, layout=interleaved, rate=48000, bpf=4, flags=, channels=2, "
             "position=[front-left, front-right]]");
  // The metas were the only thing this buffer had to show, so leaving them out brings back the
  // text for an empty buffer.
  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_NONE, nullptr, "ignored, buffer=meta"), "(empty)");
  nmb_buffer_unref (buffer);
  nmb_buffer_unref (parent);

  // Only a parent-buffer meta: nothing to show.
  NmbBuffer *child = nmb_buffer_new ();
  NmbBuffer *other = nmb_buffer_new ();
  nmb_buffer_add_parent_buffer_meta (child, other);
  EXPECT_EQ (buffer_text (child, VALIDATE_FLOW_CHECKSUM_TYPE_NONE), "(empty)");
  nmb_buffer_unref (child);
  nmb_buffer_unref (other);
}

TEST_F (FlowFormatting, UnpositionedAudioChannelsListNoPosition)
{
  // 3 channels times 6 samples times 2 bytes is 36 bytes, matching the 6 samples declared in the
  // audio meta below.
  NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, 3 * 6 * 2, nullptr);
  NmbAudioInfo info;
  nmb_audio_info_init (&info);
  // There is no default layout for three channels without positions, so the info is flagged as
  // unpositioned and the position list stays empty. The bpf is 3 * 2 = 6.
  ASSERT_TRUE (nmb_audio_info_set_format (&info, NMB_AUDIO_FORMAT_S16LE, 8000, 3, nullptr));
  ASSERT_NE (nmb_buffer_add_audio_meta (buffer, &info, 6, nullptr), nullptr);
  EXPECT_EQ (buffer_text (buffer, VALIDATE_FLOW_CHECKSUM_TYPE_NONE, "logged, buffer=meta"),
             "meta=NmbAudioMeta[format=S16LE, layout=interleaved, rate=8000, bpf=6, flags=unpositioned, "
             "channels=3, position=[]]");
  nmb_buffer_unref (buffer);
}

// A member left at nullptr means that this filter is not set. The lists are split at commas
// without trimming, so they must not contain spaces.
struct EventFilters {
  const char *caps_properties = nullptr; // comma separated
  const char *logged = nullptr;
  const char *ignored = nullptr;
  const char *ignored_types = nullptr;
  const char *logged_types = nullptr;
  const char *logged_upstream_types = nullptr;
};

// The event stays with the caller, which lets one event be formatted under many filters.
std::string event_text (NmbEvent *event, const EventFilters &f)
{
  // A null text stays a null list, which is different from an empty one. The -1 puts no limit on
  // the number of parts.
  auto split = [] (const char *text) { return text ? g_strsplit (text, ",", -1) : nullptr; };
  gchar **caps_properties = split (f.caps_properties), **ignored_types = split (f.ignored_types),
        **logged_types = split (f.logged_types), **upstream_types = split (f.logged_upstream_types);
  StructurePtr logged = fields (f.logged), ignored = fields (f.ignored);
  std::string text = take (nmb::validate::flow_format_event (event, caps_properties, logged.get (), ignored.get (),
                                                             ignored_types, logged_types, upstream_types));
  // The lists are freed only after the text has been made; g_strfreev() accepts the null ones.
  g_strfreev (caps_properties);
  g_strfreev (ignored_types);
  g_strfreev (logged_types);
  g_strfreev (upstream_types);
  return text;
}

const std::string kZero = "0:00:00.000000000";

TEST_F (FlowFormatting, SegmentsListTheirFieldsInAFixedOrder)
{
  NmbSegment time_segment;
  nmb_segment_init (&time_segment, NMB_FORMAT_TIME);
  NmbSegment busy;
  nmb_segment_init (&busy, NMB_FORMAT_BYTES);
  // These values differ from the defaults of a new segment, so that fields normally omitted appear
  // in the text: rate and applied rate other than 1, non-zero flags and a known duration.
  busy.rate = 2.0;
  busy.applied_rate = 0.5;
  // The raw number is cast because the text shows the flags in hexadecimal, not by name.
  busy.flags = static_cast<NmbSegmentFlags> (0x11);
  busy.start = 100;
  busy.stop = 200;
  busy.duration = 1000;

  struct Case {
    const char *what;
    // Points at the local segments above, which live until the end of the test.
    const NmbSegment *segment;
    EventFilters filters;
    std::string expected;
  };
  // An unset stop is written as "none", while an unset duration is dropped. In the last row the
  // keep list names just start: format and flags disappear, yet the two rates remain. Times are
  // written as clock values for the TIME format and as plain numbers for BYTES.
  const std::vector<Case> cases = {
      {"a default time segment",
       &time_segment,
       {},
       "segment: format=TIME, start=" + kZero + ", offset=" + kZero + ", stop=none, time=" + kZero + ", base=" + kZero +
           ", position=" + kZero},
      {"rates, flags and duration when they differ from the defaults; other formats in numbers",
       &busy,
       {},
       "segment: format=BYTES, start=100, offset=0, stop=200, rate=2.000000, applied_rate=0.500000, "
       "flags=0x11, time=0, base=0, position=0, duration=1000"},
      {"a leave-out list",
       &busy,
       {.ignored = "ignored, segment={offset, flags, base, position, duration}"},
       "segment: format=BYTES, start=100, stop=200, rate=2.000000, applied_rate=0.500000, time=0"},
      {"a keep list does not hide the rates",
       &busy,
       {.logged = "logged, segment={start}"},
       "segment: start=100, rate=2.000000, applied_rate=0.500000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    NmbEvent *event = nmb_event_new_segment (c.segment);
    EXPECT_EQ (event_text (event, c.filters), c.expected);
    nmb_event_unref (event);
  }
}

TEST_F (FlowFormatting, CapsFieldsAreSortedAndFiltered)
{
  // The capital in "Height" is deliberate: in plain byte order it would come before "format", but
  // sorting without regard to case places it between "format" and "width". The second structure
  // shows that filters apply to each one and that its memory feature is kept.
  nmb::CapsRef caps (nmb_caps_from_string ("video/x-raw, width=(int)320, Height=(int)240, format=(string)I420; "
                                           "video/x-raw(memory:Special), framerate=(fraction)30/1, width=(int)16"));
  ASSERT_TRUE (caps);
  struct Case {
    const char *what;
    EventFilters filters;
    std::string expected;
  };
  // Sorting ignores case but the filters do not: leaving out "height" keeps "Height". A filter
  // that removes each field of a structure still leaves its name, as in the third row.
  const std::vector<Case> cases = {
      {"sorted without regard to case",
       {},
       "caps: video/x-raw, format=(string)I420, Height=(int)240, width=(int)320; "
       "video/x-raw(memory:Special), framerate=(fraction)30/1, width=(int)16;"},
      {"caps properties keep the named fields",
       {.caps_properties = "width,format"},
       "caps: video/x-raw, format=(string)I420, width=(int)320; video/x-raw(memory:Special), width=(int)16;"},
      {"a logged caps entry takes the place of the caps properties",
       {.caps_properties = "width", .logged = "logged, caps={framerate}"},
       "caps: video/x-raw; video/x-raw(memory:Special), framerate=(fraction)30/1;"},
      {"a leave-out list",
       {.ignored = "ignored, caps={width, height}"},
       "caps: video/x-raw, format=(string)I420, Height=(int)240; video/x-raw(memory:Special), "
       "framerate=(fraction)30/1;"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    NmbEvent *event = nmb_event_new_caps (caps.get ());
    EXPECT_EQ (event_text (event, c.filters), c.expected);
    nmb_event_unref (event);
  }
}

TEST_F (FlowFormatting, EventSelectionFollowsDirectionAndTypeLists)
{
  // The three events differ in direction: flush-start travels both ways, qos goes upstream only,
  // and eos goes downstream. Which type list applies depends on that.
  NmbEvent *flush_start = nmb_event_new_flush_start ();
  NmbEvent *qos = nmb_event_new_qos (NMB_QOS_TYPE_UNDERFLOW, 0.5, 10, 0);
  NmbEvent *eos = nmb_event_new_eos ();
  struct Case {
    const char *what;
    NmbEvent *event;
    EventFilters filters;
    bool logged;
  };
  // Upstream-only events have to be asked for in their own list, while the others are written
  // unless a list excludes them. The ignored types win over the lists that select.
  const std::vector<Case> cases = {
      {"flush-start goes both ways and is logged by default", flush_start, {}, true},
      {"flush-start follows the logged event types", flush_start, {.logged_types = "eos"}, false},
      {"flush-start named in the logged event types", flush_start, {.logged_types = "eos,flush-start"}, true},
      {"an ignored type is left out", flush_start, {.ignored_types = "flush-start"}, false},
      {"an upstream-only event is left out by default", qos, {}, false},
      {"the downstream list does not bring upstream-only events", qos, {.logged_types = "qos"}, false},
      {"upstream-only events named in their own list", qos, {.logged_upstream_types = "seek,qos"}, true},
      {"ignoring beats the upstream list", qos, {.ignored_types = "qos", .logged_upstream_types = "qos"}, false},
      {"eos", eos, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    std::string got = event_text (c.event, c.filters);
    // "<null>" is what take() makes of a NULL result, so this tells whether the event was written
    // at all.
    EXPECT_EQ (got != "<null>", c.logged) << got;
    if (c.logged) {
      // A written event starts with its type name and a colon. The name is taken from the library,
      // so the check holds for each event in the table.
      const std::string name = nmb_event_type_get_name (NMB_EVENT_TYPE (c.event));
      EXPECT_EQ (got.rfind (name + ": ", 0), 0u) << got;
    }
  }
  nmb_event_unref (flush_start);
  nmb_event_unref (qos);
  nmb_event_unref (eos);
}

TEST_F (FlowFormatting, EventStructuresAreFilteredAndSorted)
{
  NmbEvent *start = nmb_event_new_stream_start ("the-stream-id");
  // The group id is set explicitly because it would otherwise be missing from the event or differ
  // between runs.
  nmb_event_set_group_id (start, 7);
  // These checks search for single fields instead of comparing the whole line, so any further
  // fields of the event do not matter.
  std::string with_default = event_text (start, {.ignored = "ignored, stream-start={stream-id}"});
  EXPECT_EQ (with_default.find ("the-stream-id"), std::string::npos) << with_default;
  EXPECT_NE (with_default.find ("group-id=(uint)7"), std::string::npos) << with_default;
  std::string unfiltered = event_text (start, {});
  EXPECT_NE (unfiltered.find ("stream-id=(string)the-stream-id"), std::string::npos) << unfiltered;
  nmb_event_unref (start);

  // The filter for this event goes by the event type's name, "custom-downstream", and not by the
  // name of its structure, "marker". The structure name is written even when a keep list is set.
  NmbEvent *custom = nmb_event_new_custom (
      NMB_EVENT_CUSTOM_DOWNSTREAM, nmb_structure_new_from_string ("marker, zeta=(int)1, Beta=(int)2, alpha=(int)3"));
  // The fields were given as zeta, Beta, alpha and come out in alphabetical order without regard
  // to case; byte order would have put Beta first.
  EXPECT_EQ (event_text (custom, {}), "custom-downstream: marker, alpha=(int)3, Beta=(int)2, zeta=(int)1");
  EXPECT_EQ (event_text (custom, {.logged = "logged, custom-downstream={zeta}"}),
             "custom-downstream: marker, zeta=(int)1");
  nmb_event_unref (custom);
}

} // namespace
