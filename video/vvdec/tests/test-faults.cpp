// libvvdec's answers that the test streams cannot provoke, reached through a thin wrapper around
// the real library: error codes of decode and flush calls, restarts, decoders that cannot be
// opened, pictures whose frame is gone, and the failure guard.
#include <gtest/gtest.h>

#include <nmb/video/videodecoder.h>

#include "accessunits.h"
#include "decoderharness.h"
#include "faultylibrary.h"
#include "reference.h"

namespace vvdectest {
namespace {

// The stream's pictures are reordered, so some are still inside the decoder when the last unit has
// gone in; the flush tests depend on that.
const char kStream[] = "i420-8bit-reorder.266";

std::vector<AccessUnit> units_of (const char *file)
{
  return split_access_units (read_file (stream_path (file)));
}

/* Decode call number `index` of a unit with data answers `code`. */
Faults decode_answers (size_t index, int code)
{
  Faults f;
  // The match is on the call number, not on the unit: when the element submits a unit again after
  // a restart, that is a later call and gets no injected answer. The values are captured by copy
  // because the closure outlives this function.
  f.before_decode = [index, code] (size_t i, const vvdecAccessUnit &unit) -> std::optional<int> {
    if (unit.payloadUsedSize > 0 && i == index)
      return code;
    return std::nullopt;
  };
  return f;
}

struct DecodeCodeCase {
  int code;
  NmbFlowReturn flow;
  const char *log; /* the element's line, or nullptr */
};

// The codes for undecodable input and for a restart are not in this table, since they lead to a
// warning or a new decoder and have tests of their own. -2 and 77 get the generic text that
// carries the number. -40 is the one row that leaves the flow OK.
const DecodeCodeCase kDecodeCodes[] = {
    {-1, NMB_FLOW_ERROR, "decoder returned error: unspecified malfunction"},
    {-2, NMB_FLOW_ERROR, "decoder returned error: unknown error with code -2"},
    {-3, NMB_FLOW_ERROR, "decoder returned error: internal allocation error"},
    {-5, NMB_FLOW_ERROR, "decoder returned error: allocated memory too small to receive decoded data."},
    {-7, NMB_FLOW_ERROR, "decoder returned error: inconsistent or invalid parameters"},
    {-10, NMB_FLOW_ERROR, "decoder returned error: unsupported request"},
    {-30, NMB_FLOW_ERROR, "decoder returned error: unsupported CPU"},
    {-50, NMB_FLOW_ERROR, "decoder returned error: end of file"},
    {77, NMB_FLOW_ERROR, "decoder returned error: unknown error with code 77"},
    {-40, NMB_FLOW_OK, "Decoder returned TryAgain"},
};

class DecodeCodes : public ::testing::TestWithParam<DecodeCodeCase> {};

TEST_P (DecodeCodes, GiveTheirFlowAndLogLine)
{
  const DecodeCodeCase &c = GetParam ();
  const std::vector<AccessUnit> units = units_of (kStream);
  // Calls count from 0, so units 0 to 2 decode normally and the injected code meets unit 3.
  FaultyLibrary library (decode_answers (3, c.code));
  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units, 0, 3), NMB_FLOW_OK);
  EXPECT_EQ (d.push (units[3], 3 * kFrameDuration), c.flow);
  EXPECT_TRUE (log.has (c.log)) << c.code;
  /* After a failure the same decoder takes the next unit. */
  EXPECT_EQ (d.push (units[4], 4 * kFrameDuration), NMB_FLOW_OK);
  // A single opened decoder shows that none of these codes is answered with a restart.
  EXPECT_EQ (library.record ().opened.size (), 1u);
}

// Test names may hold only letters, digits and underscores, so the sign is spelled out: -40 gives
// code_minus_40 and 77 gives code_77.
INSTANTIATE_TEST_SUITE_P (Codes, DecodeCodes, ::testing::ValuesIn (kDecodeCodes), [] (const auto &info) {
  return "code" + std::string (info.param.code < 0 ? "_minus_" : "_") + std::to_string (std::abs (info.param.code));
});

TEST (UndecodableUnit, IsADecodeWarningUntilTheErrorBudgetIsSpent)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  Faults f;
  f.before_decode = [] (size_t, const vvdecAccessUnit &unit) -> std::optional<int> {
    // Matching on cts makes unit 2 and every later unit fail, whatever the number of the call.
    if (unit.payloadUsedSize > 0 && unit.cts >= 2)
      return VVDEC_ERR_DEC_INPUT;
    return std::nullopt;
  };
  FaultyLibrary library (f);
  DecoderHarness d (true);
  // With a budget of 2, units 2 and 3 use it up as warnings and leave the flow OK; unit 4 is the
  // third failure and turns into an error.
  nmb_video_decoder_set_max_errors (NMB_VIDEO_DECODER (d.element ()), 2);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units, 0, 4), NMB_FLOW_OK);
  std::vector<BusMessage> warnings = d.messages (NMB_MESSAGE_WARNING);
  ASSERT_EQ (warnings.size (), 2u);
  EXPECT_EQ (warnings[0].domain, NMB_STREAM_ERROR);
  EXPECT_EQ (warnings[0].code, NMB_STREAM_ERROR_DECODE);
  // The number in the text is the frame number, which the element also submits as cts, so the
  // first refused unit is frame 2.
  EXPECT_NE (warnings[0].debug.find ("Discarding frame 2 because it's undecodable"), std::string::npos);
  EXPECT_EQ (d.push (units[4], 4 * kFrameDuration), NMB_FLOW_ERROR);
  std::vector<BusMessage> errors = d.messages (NMB_MESSAGE_ERROR);
  ASSERT_EQ (errors.size (), 1u);
  EXPECT_EQ (errors[0].code, NMB_STREAM_ERROR_DECODE);
}

struct FlushCodeCase {
  int code;
  bool error; /* the drain fails with an error line */
};

class FlushCodes : public ::testing::TestWithParam<FlushCodeCase> {};

// At the end of the stream the first flush call answers with the code; the pictures libvvdec
// still held are gone with an error or a restart demand, and the stream ends either way.
TEST_P (FlushCodes, EndTheDrainAsSpecified)
{
  const FlushCodeCase &c = GetParam ();
  const std::vector<AccessUnit> units = units_of (kStream);
  Faults f;
  f.before_flush = [&c] (size_t index) -> std::optional<int> {
    // Later flush calls get no injected answer, so a drain that went on after the first code would
    // bring out the held pictures and break the picture count below.
    if (index == 0)
      return c.code;
    return std::nullopt;
  };
  FaultyLibrary library (f);
  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());
  EXPECT_EQ (log.has ("Decoder returned error while flushing: "), c.error);
  // Fewer pictures than units shows that the drain stopped at the first answer, for the codes
  // without an error line as well.
  EXPECT_LT (d.take_pictures ().size (), units.size ());
  EXPECT_GE (library.record ().flushes, 1u);
}

// VVDEC_TRY_AGAIN is an error here although it is harmless in a decode call: a drain has no
// further input to offer. A restart demand and the end of the data finish the drain without an
// error line.
INSTANTIATE_TEST_SUITE_P (Codes, FlushCodes,
                          ::testing::Values (FlushCodeCase{VVDEC_ERR_UNSPECIFIED, true},
                                             FlushCodeCase{VVDEC_ERR_DEC_INPUT, true},
                                             FlushCodeCase{VVDEC_TRY_AGAIN, true},
                                             FlushCodeCase{VVDEC_ERR_RESTART_REQUIRED, false},
                                             FlushCodeCase{VVDEC_EOF, false}),
                          [] (const auto &info) { return "code_minus_" + std::to_string (-info.param.code); });

TEST (FlushingSeekFault, AFlushErrorIsLoggedAndDecodingGoesOnWithANewDecoder)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  Faults f;
  // Every flush call fails, so the result does not depend on how often the element tries.
  f.before_flush = [] (size_t) -> std::optional<int> { return VVDEC_ERR_UNSPECIFIED; };
  FaultyLibrary library (f);
  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units, 0, 5), NMB_FLOW_OK);
  d.flush ();
  EXPECT_TRUE (log.has ("Decoder returned error while flushing: unspecified malfunction"));
  // Decoding resumes with unit 0 because a new decoder has not seen the parameter sets that unit
  // carries.
  EXPECT_EQ (d.push (units[0], 0), NMB_FLOW_OK);
  // One decoder comes from the start and the second replaces the one whose flush failed.
  EXPECT_EQ (library.record ().opened.size (), 2u);
}

struct RestartCase {
  const char *file;
  size_t unit; /* whose decode call demands the restart */
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

// The unit that made libvvdec demand a restart is decoded by the new decoder: no picture is lost.
TEST_P (Restart, DecodesTheUnitThatAskedForItWithTheNewDecoder)
{
  const RestartCase &c = GetParam ();
  const std::vector<AccessUnit> units = units_of (c.file);
  // Makes the demand happen once. The closure holds a reference to the flag, so the flag is
  // declared before the library that keeps the closure.
  bool demanded = false;
  Faults f;
  f.before_decode = [&] (size_t, const vvdecAccessUnit &unit) -> std::optional<int> {
    if (unit.payloadUsedSize > 0 && unit.cts == c.unit && !demanded) {
      demanded = true;
      return VVDEC_ERR_RESTART_REQUIRED;
    }
    return std::nullopt;
  };
  FaultyLibrary library (f);
  LogCapture log;
  DecoderHarness d (false);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());

  EXPECT_TRUE (log.has ("decoder requires restart"));
  FaultyLibrary::Record record = library.record ();
  EXPECT_EQ (record.opened.size (), 2u);
  // Counts how often the unit reached libvvdec: once in the call that demanded the restart and
  // once more with the new decoder. The comparison yields 0 or 1 and is added up.
  size_t submissions = 0;
  for (const vvdecAccessUnit &unit : record.decoded)
    submissions += unit.payloadUsedSize > 0 && unit.cts == c.unit;
  EXPECT_EQ (submissions, 2u);
  // Equality with vvdecapp's output also covers the pictures that the old decoder still held when
  // the restart was demanded; they have to come out before those of the new one.
  EXPECT_TRUE (concatenated (d.take_pictures ()) == vvdecapp_output (stream_path (c.file)));
}

// Both are units a fresh decoder can begin with: unit 0 opens the stream, and unit 8 is where
// size-change.266 goes over to its second size. A restart at a unit in between could cost later
// units, which would spoil the comparison of the bytes.
INSTANTIATE_TEST_SUITE_P (
    Units, Restart, ::testing::Values (RestartCase{"i420-8bit-reorder.266", 0}, RestartCase{"size-change.266", 8}),
    [] (const auto &info) { return std::string (info.param.unit == 0 ? "first_unit" : "second_stream"); });

TEST (Restart, AUnitThatFailsTwiceIsGivenUpAsUndecodable)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  // The closure matches on cts instead of the call number, so the second submission of unit 2 is
  // refused like the first.
  FaultyLibrary library ([] {
    Faults f;
    f.before_decode = [] (size_t, const vvdecAccessUnit &unit) -> std::optional<int> {
      if (unit.payloadUsedSize > 0 && unit.cts == 2)
        return VVDEC_ERR_RESTART_REQUIRED;
      return std::nullopt;
    };
    return f;
  }());
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  EXPECT_EQ (d.push_all (units, 0, 5), NMB_FLOW_OK);
  // One decoder from the start, one for the first demand, and a third after the second submission
  // has failed too.
  EXPECT_EQ (library.record ().opened.size (), 3u);
  /* Later units may be undecodable too: the decoder that takes them never saw the parameter
   * sets of unit 0. */
  std::vector<BusMessage> warnings = d.messages (NMB_MESSAGE_WARNING);
  // At least one warning is required and just the first is checked, as the number of later ones is
  // left open.
  ASSERT_FALSE (warnings.empty ());
  EXPECT_NE (warnings[0].debug.find ("Discarding frame 2 because it's undecodable"), std::string::npos);
  EXPECT_TRUE (d.messages (NMB_MESSAGE_ERROR).empty ());
}

TEST (Restart, WithoutANewDecoderIsAnError)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  Faults f = decode_answers (1, VVDEC_ERR_RESTART_REQUIRED);
  // Opening number 0 is the one at the start and succeeds; the replacement for unit 1's restart is
  // opening number 1 and is refused.
  f.refuse_open = [] (size_t index) { return index > 0; };
  FaultyLibrary library (f);
  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  EXPECT_EQ (d.push (units[0], 0), NMB_FLOW_OK);
  EXPECT_EQ (d.push (units[1], kFrameDuration), NMB_FLOW_ERROR);
  EXPECT_TRUE (log.has ("Failed to create new decoder instance"));
}

TEST (DecoderOpen, RefusedDecoderRefusesTheCaps)
{
  Faults f;
  // Here even the first opening fails, so the harness cannot get its caps accepted and no unit may
  // reach the library.
  f.refuse_open = [] (size_t) { return true; };
  FaultyLibrary library (f);
  LogCapture log;
  DecoderHarness d (true);
  EXPECT_FALSE (d.start ());
  EXPECT_TRUE (log.has ("Failed to create decoder instance"));
  EXPECT_TRUE (library.record ().decoded.empty ());
}

TEST (AccessUnits, CarryFrameNumberDecodingTimeAndRandomAccess)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  // The checks on rap below need one unit of each kind, so the stream's own properties are
  // asserted first.
  ASSERT_TRUE (units[0].random_access);
  ASSERT_FALSE (units[1].random_access);
  FaultyLibrary library;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  // The timestamps differ from each other and from the frame numbers, so a mix-up shows: cts has
  // to be 0 here, not 80 ms, and dts has to be 5 ms.
  ASSERT_EQ (d.push (units[0], 80 * NMB_MSECOND, 5 * NMB_MSECOND), NMB_FLOW_OK);
  ASSERT_EQ (d.push (units[1], 40 * NMB_MSECOND, NMB_CLOCK_TIME_NONE), NMB_FLOW_OK);
  std::vector<vvdecAccessUnit> decoded = library.record ().decoded;
  ASSERT_EQ (decoded.size (), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ (decoded[i].cts, i);
    EXPECT_TRUE (decoded[i].ctsValid);
    EXPECT_EQ (decoded[i].payloadUsedSize, (int)units[i].bytes.size ());
    EXPECT_EQ (decoded[i].payloadSize, decoded[i].payloadUsedSize);
  }
  EXPECT_EQ (decoded[0].dts, 5 * NMB_MSECOND);
  EXPECT_TRUE (decoded[0].dtsValid);
  EXPECT_TRUE (decoded[0].rap);
  // Unit 1 came without a decoding time. The missing value must appear as 0 with dtsValid off, and
  // not as the NMB_CLOCK_TIME_NONE that was pushed.
  EXPECT_EQ (decoded[1].dts, 0u);
  EXPECT_FALSE (decoded[1].dtsValid);
  EXPECT_FALSE (decoded[1].rap);
}

TEST (Settings, GoIntoEachNewDecoderAndLeaveTheRunningOneAlone)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  // Call 3 is the first submission of unit 3. Its repetition is call 4 and passes, so exactly one
  // more decoder is opened.
  FaultyLibrary library (decode_answers (3, VVDEC_ERR_RESTART_REQUIRED));
  DecoderHarness d (true);
  // The values differ from those set later in both properties, so each opened decoder shows which
  // settings it was given.
  g_object_set (d.element (), "n-threads", 3, "n-parser-threads", 0, nullptr);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units, 0, 2), NMB_FLOW_OK);
  g_object_set (d.element (), "n-threads", -1, "n-parser-threads", 2, nullptr);
  int threads = 0;
  g_object_get (d.element (), "n-threads", &threads, nullptr);
  EXPECT_EQ (threads, -1);
  EXPECT_EQ (library.record ().opened.size (), 1u) << "a property change opens nothing";
  /* The restart demanded at unit 3 opens a decoder with the values set meanwhile. */
  ASSERT_EQ (d.push_all (units, 2, 4), NMB_FLOW_OK);
  std::vector<vvdecParams> opened = library.record ().opened;
  ASSERT_EQ (opened.size (), 2u);
  // n-threads arrives as threads and n-parser-threads as parseDelay. The first decoder keeps 3 and
  // 0, although the properties were changed while it ran.
  EXPECT_EQ (opened[0].threads, 3);
  EXPECT_EQ (opened[0].parseDelay, 0);
  EXPECT_EQ (opened[1].threads, -1);
  EXPECT_EQ (opened[1].parseDelay, 2);
  // Fields without a property checked here must keep what the library itself fills in, so they are
  // compared with a fresh set of defaults instead of fixed numbers.
  vvdecParams defaults;
  vvdec_params_default (&defaults);
  EXPECT_EQ (opened[1].logLevel, defaults.logLevel);
  EXPECT_EQ (opened[1].errHandlingFlags, defaults.errHandlingFlags);
}

TEST (WithoutCaps, FramesAreFlushingAndLibvvdecIsNotTouched)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  FaultyLibrary library;
  DecoderHarness d (true);
  // start() is left out on purpose: without caps there is no decoder, and the unit is turned away
  // before any library call.
  EXPECT_EQ (d.push (units[0], 0), NMB_FLOW_FLUSHING);
  // The end of the stream still succeeds, and flushes staying at 0 shows that it does not try to
  // drain a decoder that was not opened.
  EXPECT_TRUE (d.eos ());
  FaultyLibrary::Record record = library.record ();
  EXPECT_TRUE (record.opened.empty ());
  EXPECT_TRUE (record.decoded.empty ());
  EXPECT_EQ (record.flushes, 0u);
}

TEST (PictureWithoutFrame, IsDroppedWithAWarningAndDecodingGoesOn)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  bool moved = false;
  Faults f;
  f.after_picture = [&] (vvdecFrame &picture, int &) {
    if (!moved) {
      moved = true;
      // The element finds a picture's frame by its cts. 9999 matches no pending frame, so this
      // picture cannot be given to one. The flag limits the change to the first picture.
      picture.cts = 9999;
    }
  };
  FaultyLibrary library (f);
  LogCapture log;
  DecoderHarness d (true);
  ASSERT_TRUE (d.start ());
  ASSERT_EQ (d.push_all (units), NMB_FLOW_OK);
  ASSERT_TRUE (d.eos ());
  EXPECT_TRUE (log.has ("No frame found for system frame number 9999"));
  // Just the altered picture is missing; the frame it belonged to must not hold back the others or
  // come out without a picture.
  EXPECT_EQ (d.take_pictures ().size (), units.size () - 1);
}

// An internal failure posts "Panicked: <what>" once, and then every operation of that element
// posts "Panicked" and fails; another element is not affected.
TEST (FailureGuard, IsStickyForTheElementAndItsStateChanges)
{
  const std::vector<AccessUnit> units = units_of (kStream);
  Faults f;
  // Without a valid cts a picture cannot be matched to its frame at all. Unlike an unknown number,
  // this trips the guard.
  f.after_picture = [] (vvdecFrame &picture, int &) { picture.ctsValid = false; };
  {
    // The inner scope ends the library wrapper and the failed element together, so the element
    // made afterwards works with the unaltered library.
    FaultyLibrary library (f);
    DecoderHarness d (true);
    // With no parser threads pictures already come out while units are pushed. Otherwise the
    // failure might show up first at the drain, and push_all would return OK.
    g_object_set (d.element (), "n-parser-threads", 0, nullptr);
    ASSERT_TRUE (d.start ());
    NmbFlowReturn ret = d.push_all (units);
    EXPECT_EQ (ret, NMB_FLOW_ERROR);
    std::vector<BusMessage> errors = d.messages (NMB_MESSAGE_ERROR);
    ASSERT_EQ (errors.size (), 1u);
    EXPECT_EQ (errors[0].domain, NMB_LIBRARY_ERROR);
    EXPECT_EQ (errors[0].code, NMB_LIBRARY_ERROR_FAILED);
    EXPECT_EQ (errors[0].text, "Panicked: frames were pushed with cts");

    EXPECT_EQ (d.push (units[0], 0), NMB_FLOW_ERROR);
    // The guard also covers state changes, so even going down to READY fails.
    EXPECT_EQ (nmb_element_set_state (d.element (), NMB_STATE_READY), NMB_STATE_CHANGE_FAILURE);
    // The message with the reason was taken by the earlier call, so what is collected here comes
    // from the later push and the state change: at least two messages, both without the reason.
    errors = d.messages (NMB_MESSAGE_ERROR);
    ASSERT_GE (errors.size (), 2u);
    for (const BusMessage &e : errors)
      EXPECT_EQ (e.text, "Panicked");
  }
  // The failure belongs to one element instance. A second one in the same process has to decode
  // the whole stream.
  DecoderHarness fresh (true);
  ASSERT_TRUE (fresh.start ());
  ASSERT_EQ (fresh.push_all (units), NMB_FLOW_OK);
  ASSERT_TRUE (fresh.eos ());
  EXPECT_EQ (fresh.take_pictures ().size (), units.size ());
}

} // namespace
} // namespace vvdectest
