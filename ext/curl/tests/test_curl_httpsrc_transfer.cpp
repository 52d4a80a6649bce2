// The HTTP source downloading from a real nginx: bodies arrive byte for byte over every route
// (plain, HTTPS, HTTP/2, chunked, compressed, authenticated, redirected), the headers it posts
// describe the answer, and seeks ask for exactly the range they name, also while a request runs.
#include <gtest/gtest.h>

#include "source_pipeline.h"
#include "test_servers.h"

#include <string>

namespace {

using namespace curltest;

// 3 MiB plus 4321 bytes, 3150049 in all. The odd remainder keeps the size off any round block
// size, so a lost or padded tail shows in the comparisons.
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 4321;

// GoogleTest builds a new fixture for each test, so every test has its own nginx and its own
// request list. Pipelines are locals of the test bodies and are therefore gone before the server
// member is destroyed.
class HttpSrcTransfer : public ::testing::Test {
protected:
  static void SetUpTestSuite () { init_framework (); }

  void SetUp () override
  {
    ASSERT_TRUE (nginx.ok ()) << "nginx did not start";
    data = test_bytes (kFileSize, 7);
    nginx.put ("data.bin", data);
  }

  static std::string source (const std::string &url, const std::string &props = {})
  {
    // The names src and sink are what the tests later pass to element() and received(), so they
    // must stay in step with them. With sync=false the sink does not hold buffers back for the
    // clock.
    return "curlhttpsrc name=src location=\"" + url + "\" " + props + " ! fakesink name=sink sync=false";
  }

  NginxServer nginx;
  std::string data;
};

TEST_F (HttpSrcTransfer, BodiesArriveByteForByteOverEveryRoute)
{
  // One run of the source: where it reads, with which extra properties, and what must stand in the
  // nginx log afterwards.
  struct Case {
    std::string name;
    std::string url;
    std::string props;
    std::string protocol; // of the last request nginx served
  };
  const std::string ca = "ssl-ca-file=\"" + nginx.ca_file () + "\"";
  const std::string auth = std::string ("user-id=") + NginxServer::kUser + " user-pw=" + NginxServer::kPassword;
  // All cases share one server, so its request list keeps growing from case to case. That is why
  // the checks below look at the last entry and not at a fixed index.
  for (const Case &c : {
           Case{"plain", nginx.url ("/data.bin"), "", "HTTP/1.1"},
           Case{"http 1.0", nginx.url ("/data.bin"), "http-version=1.0", "HTTP/1.0"},
           Case{"https over HTTP/2", nginx.https_url ("/data.bin"), ca, "HTTP/2.0"},
           Case{"https over HTTP/1.1", nginx.https_url ("/data.bin"), ca + " http-version=1.1", "HTTP/1.1"},
           Case{"chunked", nginx.url ("/chunked/data.bin"), "", "HTTP/1.1"},
           Case{"gzip, chunked", nginx.url ("/gzip/data.bin"), "compress=true", "HTTP/1.1"},
           Case{"basic authentication", nginx.url ("/private/data.bin"), auth, "HTTP/1.1"},
           Case{"basic authentication over HTTP/2", nginx.https_url ("/private/data.bin"), ca + " " + auth, "HTTP/2.0"},
           Case{"relative redirect", nginx.url ("/redirect/rel/data.bin"), "", "HTTP/1.1"},
           Case{"absolute redirect", nginx.url ("/redirect/abs/data.bin"), "", "HTTP/1.1"},
           Case{"chain of three redirects", nginx.url ("/redirect/chain3/data.bin"), "", "HTTP/1.1"},
       }) {
    SCOPED_TRACE (c.name);
    Pipeline p (source (c.url, c.props));
    ASSERT_TRUE (p.ok ());
    Outcome o = p.play_to_end ();
    ASSERT_TRUE (o.eos);
    ASSERT_TRUE (o.errors.empty ()) << o.errors[0].message << " / " << o.errors[0].debug;
    Received r = p.received ("sink");
    EXPECT_EQ (r.bytes.size (), data.size ());
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MB. The size
    // check before it gives the readable numbers.
    EXPECT_TRUE (r.bytes == data);
    auto requests = nginx.requests ();
    ASSERT_FALSE (requests.empty ());
    // A redirected case leaves several entries, for example four for the chain of three. Only the
    // last one is the answer whose body reached the sink, so that one must carry the expected
    // protocol and status 200.
    EXPECT_EQ (requests.back ().protocol, c.protocol);
    EXPECT_EQ (requests.back ().status, 200);
  }
}

// Plays each body to its end first, so that the source has seen the answer, then asks the source
// itself whether it can seek in bytes. The same file is seekable when sent with its length and not
// when sent chunked.
TEST_F (HttpSrcTransfer, ABodyWithoutLengthMakesTheSourceUnseekable)
{
  for (const char *path : {"/data.bin", "/chunked/data.bin"}) {
    SCOPED_TRACE (path);
    Pipeline p (source (nginx.url (path)));
    ASSERT_EQ (p.play_to_end ().errors.size (), 0u);
    NmbQuery *q = nmb_query_new_seeking (NMB_FORMAT_BYTES);
    ASSERT_TRUE (nmb_element_query (p.element ("src"), q));
    gboolean seekable = FALSE;
    nmb_query_parse_seeking (q, nullptr, &seekable, nullptr, nullptr);
    nmb_query_unref (q);
    // The path decides the expectation: TRUE for /data.bin, FALSE for the chunked route. Both
    // sides are 0 or 1, so they compare as plain integers.
    EXPECT_EQ (seekable, g_str_equal (path, "/data.bin"));
  }
}

TEST_F (HttpSrcTransfer, HeadersDescribeTheAnswerAndTheRedirect)
{
  // The chain passes through "localhost", so the final location names that host.
  const std::string final_url = "http://localhost:" + std::to_string (nginx.port ()) + "/data.bin";
  // The property value is a serialized structure named request-headers with one field. The check
  // below expects that structure back in the header message, with the field's type spelled out as
  // (string).
  Pipeline p (source (nginx.url ("/redirect/chain3/data.bin"), "extra-headers=\"request-headers, X-Trace=abc\""));
  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.eos);
  ASSERT_FALSE (o.headers.empty ());
  const std::string &h = o.headers.back ();
  // The comma after the address pins the end of the value; without it a longer address that merely
  // begins this way would match too. The redirection-uri check uses the same trick.
  EXPECT_NE (h.find ("uri=(string)" + nginx.url ("/redirect/chain3/data.bin") + ","), std::string::npos) << h;
  EXPECT_NE (h.find ("request-headers=[request-headers, X-Trace=(string)abc]"), std::string::npos) << h;
  EXPECT_NE (h.find ("http-status-code=(uint)200"), std::string::npos) << h;
  EXPECT_NE (h.find ("content-length=(string)" + std::to_string (kFileSize)), std::string::npos) << h;
  EXPECT_NE (h.find ("redirection-uri=(string)" + final_url + ","), std::string::npos) << h;
  // Only the final answer's headers: the redirects' Location headers are gone.
  EXPECT_EQ (h.find ("location="), std::string::npos) << h;
  EXPECT_GE (o.duration_changes, 1);

  NmbQuery *q = nmb_query_new_uri ();
  ASSERT_TRUE (nmb_element_query (p.element ("src"), q));
  gchar *redirect = nullptr;
  nmb_query_parse_uri_redirection (q, &redirect);
  // The query hands out a string that the test frees. EXPECT_STREQ also copes with a null pointer,
  // so a missing redirection fails the test instead of crashing it.
  EXPECT_STREQ (redirect, final_url.c_str ());
  g_free (redirect);
  nmb_query_unref (q);

  auto requests = nginx.requests (4);
  // Three redirects and the final answer make four requests: index 0 is the address given to the
  // source, index 3 the file itself.
  ASSERT_EQ (requests.size (), 4u);
  EXPECT_EQ (requests[0].uri, "/redirect/chain3/data.bin");
  EXPECT_EQ (requests[3].uri, "/data.bin");
}

TEST_F (HttpSrcTransfer, HeadersOfOneNameBecomeOneField)
{
  Pipeline p (source (nginx.url ("/twice/data.bin")));
  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.errors.empty ()) << o.errors[0].message << " / " << o.errors[0].debug;
  ASSERT_FALSE (o.headers.empty ());
  // The two values are joined with a comma and a space, in the order sent, under a lower-case
  // field name. The quotes belong to the serialized form of a string with such characters.
  EXPECT_NE (o.headers.back ().find ("x-twice=(string)\"first, second\""), std::string::npos) << o.headers.back ();
}

TEST_F (HttpSrcTransfer, ContentTypeGivesCapsWhenDownstreamTakesThem)
{
  nginx.put ("notes.txt", "some text\n");
  Pipeline p (source (nginx.url ("/notes.txt")));
  ASSERT_TRUE (p.play_to_end ().eos);
  NmbPad *pad = nmb_element_get_static_pad (p.element ("src"), "src");
  NmbCaps *caps = nmb_pad_get_current_caps (pad);
  // Must stop the test here, because the conversion to text below needs real caps.
  ASSERT_NE (caps, nullptr);
  gchar *text = nmb_caps_to_string (caps);
  EXPECT_STREQ (text, "text/plain");
  g_free (text);
  nmb_caps_unref (caps);
  g_object_unref (pad);

  // An unnamed byte stream announces nothing.
  Pipeline bin (source (nginx.url ("/data.bin")));
  ASSERT_TRUE (bin.play_to_end ().eos);
  pad = nmb_element_get_static_pad (bin.element ("src"), "src");
  EXPECT_FALSE (nmb_pad_has_current_caps (pad));
  g_object_unref (pad);
}

// A flushing seek in PAUSED: what plays afterwards is exactly the range asked for, and nginx saw
// that range. A server that ignores it sends everything; the source drops what comes before.
TEST_F (HttpSrcTransfer, SeekAsksForTheRangeAndDeliversExactlyThoseBytes)
{
  // What to seek to, and what nginx must log for it. A stop of -1 means an open end.
  struct Case {
    std::string path;
    gint64 start, stop;
    std::string range;
    int status;
  };
  // The stop of a seek is exclusive while the end of an HTTP range is inclusive, so 1000 to 2000
  // becomes bytes=1000-1999. The third case asks for the last ten bytes, from 3150039. The last
  // route answers 200 with the whole file, and the source has to skip the first 1000 bytes itself.
  for (const Case &c :
       {Case{"/data.bin", 1000, -1, "bytes=1000-", 206}, Case{"/data.bin", 1000, 2000, "bytes=1000-1999", 206},
        Case{"/data.bin", (gint64)kFileSize - 10, -1, "bytes=" + std::to_string (kFileSize - 10) + "-", 206},
        Case{"/norange/data.bin", 1000, -1, "bytes=1000-", 200}}) {
    SCOPED_TRACE (c.path + " " + c.range);
    // Earlier cases have left entries on the shared server. This pipeline's own start at index
    // before, the first without a range, followed by the one the seek caused.
    const std::size_t before = nginx.requests ().size ();
    Pipeline p (source (nginx.url (c.path)));
    ASSERT_NE (p.set_state (NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    // Waits until PAUSED is really reached, at most ten seconds, so that the first request has
    // been made before the seek. Otherwise the two log entries checked below could not be told
    // apart.
    ASSERT_EQ (nmb_element_get_state (p.get (), nullptr, nullptr, 10 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE (nmb_element_seek (p.get (), 1.0, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, c.start,
                                   c.stop < 0 ? NMB_SEEK_TYPE_NONE : NMB_SEEK_TYPE_SET, c.stop));
    p.clear ("sink");
    Outcome o = p.play_to_end ();
    ASSERT_TRUE (o.eos);
    ASSERT_TRUE (o.errors.empty ()) << o.errors[0].message;
    Received r = p.received ("sink");
    const std::size_t end = c.stop < 0 ? kFileSize : (std::size_t)c.stop;
    // For 1000 to 2000 this is substr (1000, 1000); with an open end it is everything from the
    // start on. Too many bytes fail as surely as too few.
    EXPECT_TRUE (r.bytes == data.substr (c.start, end - c.start)) << r.bytes.size ();
    ASSERT_FALSE (r.offsets.empty ());
    EXPECT_EQ (r.offsets[0], (guint64)c.start);
    auto requests = nginx.requests (before + 2);
    ASSERT_EQ (requests.size (), before + 2);
    EXPECT_EQ (requests[before].range, "");
    EXPECT_EQ (requests[before + 1].range, c.range);
    EXPECT_EQ (requests[before + 1].status, c.status);

    // The size of the resource, not the length of the range.
    gint64 duration = -1;
    EXPECT_TRUE (nmb_element_query_duration (p.element ("src"), NMB_FORMAT_BYTES, &duration));
    // For bytes=1000-1999 the answer's own length is 1000, yet the duration must still be 3150049.
    EXPECT_EQ (duration, (gint64)kFileSize);
  }
}

TEST_F (HttpSrcTransfer, SeekToTheEndEndsTheStreamWithoutAnotherRequest)
{
  Pipeline p (source (nginx.url ("/data.bin")));
  ASSERT_NE (p.set_state (NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (p.get (), nullptr, nullptr, 10 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (nmb_element_seek_simple (p.get (), NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, (gint64)kFileSize));
  p.clear ("sink");
  Outcome o = p.play_to_end ();
  EXPECT_TRUE (o.eos);
  EXPECT_TRUE (o.errors.empty ());
  EXPECT_TRUE (p.received ("sink").bytes.empty ());
  // The one request is the one made for PAUSED. A range starting at 3150049 would lie past the
  // last byte, so the source has to end the stream on its own.
  EXPECT_EQ (nginx.requests (1).size (), 1u);
}

// The request under way when the seek comes is dropped, and the new range is asked for and
// delivered: the stream does not end early, and no byte of the old range follows the seek.
TEST_F (HttpSrcTransfer, SeekWhileARequestRunsAsksForTheNewRange)
{
  const std::size_t big = 24 * 1024 * 1024;
  const std::string bytes = test_bytes (big, 11);
  nginx.put ("big.bin", bytes);
  Pipeline p (source (nginx.url ("/big.bin")));
  // A slow consumer keeps the first request running.
  NmbPad *pad = nmb_element_get_static_pad (p.element ("sink"), "sink");
  // Sleeps 20 ms for each buffer in the streaming thread. The pad belongs to the sink, so the
  // probe stays in place after the test drops its own reference.
  nmb_pad_add_probe (
      pad, NMB_PAD_PROBE_TYPE_BUFFER,
      [] (NmbPad *, NmbPadProbeInfo *, gpointer) {
        g_usleep (20 * 1000);
        return NMB_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  g_object_unref (pad);
  ASSERT_NE (p.set_state (NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (p.wait_for_bytes ("sink", 256 * 1024));
  // Byte 10485883, far beyond the 256 KiB waited for and on no round boundary.
  const gint64 target = 10 * 1024 * 1024 + 123;
  ASSERT_TRUE (nmb_element_seek_simple (p.get (), NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, target));
  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.eos);
  ASSERT_TRUE (o.errors.empty ()) << o.errors[0].message;

  Received r = p.received ("sink");
  // Everything from the first buffer that starts at the target on is the new range, in order.
  std::size_t at = 0, pos = 0;
  bool found = false;
  // The sink's record still holds bytes from before the seek, so the new range has to be found in
  // it. The running sum pos is the index in r.bytes where buffer i begins. Offset and
  // discontinuity flag must both match, because the old range could also reach the target offset.
  // If several buffers match, the last one counts.
  for (std::size_t i = 0; i < r.offsets.size (); ++i) {
    if (r.offsets[i] == (guint64)target && r.discont[i]) {
      at = pos;
      found = true;
    }
    pos += r.sizes[i];
  }
  ASSERT_TRUE (found);
  // Compares up to the end of the record, 14679941 bytes, so an early end and a stray old buffer
  // after the seek both fail.
  EXPECT_TRUE (r.bytes.substr (at) == bytes.substr (target)) << r.bytes.size () - at;
  auto requests = nginx.requests (2);
  ASSERT_EQ (requests.size (), 2u);
  EXPECT_EQ (requests[1].range, "bytes=" + std::to_string (target) + "-");
}

// After the whole body, a seek back asks again on the same kept-alive connection.
TEST_F (HttpSrcTransfer, SeekAfterTheEndReusesTheConnection)
{
  nginx.put ("small.bin", data.substr (0, 5000));
  Pipeline p (source (nginx.url ("/small.bin")));
  ASSERT_TRUE (p.play_to_end ().eos);
  ASSERT_TRUE (nmb_element_seek_simple (p.get (), NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, 100));
  p.clear ("sink");
  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.eos);
  // Bytes 100 to 4999 of the 5000, hence a length of 4900.
  EXPECT_TRUE (p.received ("sink").bytes == data.substr (100, 4900));
  auto requests = nginx.requests (2);
  ASSERT_EQ (requests.size (), 2u);
  EXPECT_EQ (requests[1].connection, requests[0].connection);
  // nginx counts the requests on each connection, so 2 shows that the second one came over the
  // first one's connection.
  EXPECT_EQ (requests[1].connection_requests, 2);
}

TEST_F (HttpSrcTransfer, PlayingAgainAfterReadyReadsFromTheStart)
{
  Pipeline p (source (nginx.url ("/data.bin")));
  ASSERT_TRUE (p.play_to_end ().eos);
  ASSERT_EQ (p.set_state (NMB_STATE_READY), NMB_STATE_CHANGE_SUCCESS);
  // The first run has recorded the whole file already; kept, it would stand in front of the second
  // copy and the comparison would fail.
  p.clear ("sink");
  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.eos);
  EXPECT_TRUE (p.received ("sink").bytes == data);
}

} // namespace
