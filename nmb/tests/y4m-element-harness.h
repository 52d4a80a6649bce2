/* A y4m element between two test pads: the test pushes events and buffers in, and collects the
 * buffers, caps and bus messages that come out. Downstream optionally announces video meta
 * support in its answer to allocation queries. */
#pragma once

#include <gtest/gtest.h>

#include <nmb/nmb.h>
#include <nmb/video/video-meta.h>

#include <mutex>
#include <string>
#include <vector>

namespace y4mtest {

/* Registers the y4m plug-in from the build folder once per process. */
inline void init_with_plugin ()
{
  // The flag is a static of an inline function, so all test sources linked into one program share
  // it and initialise the library once between them.
  static std::once_flag once;
  std::call_once (once, [] {
    // Set before nmb_init, so that the path is in place when the library starts; TRUE replaces a
    // value inherited from the environment.
    g_setenv ("NMB_PLUGIN_PATH", NMB_SMALL_PLUGIN_DIR, TRUE);
    nmb_init (nullptr, nullptr);
  });
}

/* Whether the raw-video pad template of the factory takes each raw format of the tag table and
 * refuses one outside it, at an odd size and any frame rate. */
inline void expect_template_takes_tag_table_formats (const char *factory, const char *pad_name)
{
  init_with_plugin ();
  NmbElement *element = nmb_element_factory_make (factory, nullptr);
  ASSERT_NE (element, nullptr);
  nmb_object_ref_sink (element);
  NmbPadTemplate *templ = nmb_element_get_pad_template (element, pad_name);
  ASSERT_NE (templ, nullptr);
  NmbCaps *caps = nmb_pad_template_get_caps (templ);
  ASSERT_NE (caps, nullptr);
  const char *formats[] = {"I420",      "Y42B",      "Y41B",        "Y444",      "A444",
                           "GRAY8",     "I420_12LE", "I422_12LE",   "Y444_12LE", "I420_10LE",
                           "I422_10LE", "Y444_10LE", "GRAY10_LE16", "GRAY16_LE", "NV12"};
  // NV12 is the one format here that the template must refuse; the others must intersect.
  for (const char *format : formats) {
    const std::string text = std::string ("video/x-raw, format=(string)") + format +
                             ", width=(int)3, height=(int)5, framerate=(fraction)30000/1001";
    NmbCaps *probe = nmb_caps_from_string (text.c_str ());
    // The !! turns the gboolean into a bool for the comparison: "I420" makes the right side true,
    // so the caps must meet, while "NV12" makes it false, so they must not.
    EXPECT_EQ (!!nmb_caps_can_intersect (caps, probe), std::string (format) != "NV12") << text;
    nmb_caps_unref (probe);
  }
  nmb_caps_unref (caps);
  nmb_object_unref (element);
}

// A domain of 0 means that no message was found; first_message relies on this to tell an empty
// report from a filled one.
struct ErrorReport {
  GQuark domain = 0;
  gint code = 0;
  std::string message;
  std::string debug;
};

// The constructor links test source, element and test sink and starts the element. A test then
// calls start() before pushing buffers, and reads back what the static pad callbacks stored. Those
// callbacks may run on a streaming thread, so the stored lists are reached under the mutex.
class ElementHarness {
public:
  explicit ElementHarness (const char *factory, bool announce_video_meta = false)
      : announce_video_meta_ (announce_video_meta)
  {
    init_with_plugin ();
    element_ = nmb_element_factory_make (factory, nullptr);
    // ASSERT macros cannot be used in a constructor, so the failure is recorded by hand and the
    // setup stops here.
    if (!element_) {
      ADD_FAILURE () << "no element " << factory;
      return;
    }
    nmb_object_ref_sink (element_);
    bus_ = nmb_bus_new ();
    // The bus is attached before the state change below, so that messages posted while the element
    // starts are kept too.
    nmb_element_set_bus (element_, bus_);

    src_ = nmb_pad_new ("testsrc", NMB_PAD_SRC);
    sink_ = nmb_pad_new ("testsink", NMB_PAD_SINK);
    nmb_object_ref_sink (src_);
    nmb_object_ref_sink (sink_);
    // The callbacks find the harness through this pointer, so it is set before they are installed
    // and before any data can flow.
    nmb_pad_set_element_private (sink_, this);
    nmb_pad_set_element_private (src_, this);
    // An event function on a source pad receives what travels upstream; the one on the sink pad
    // below receives what the element sends downstream.
    nmb_pad_set_event_function (src_, upstream_event);
    nmb_pad_set_chain_function (sink_, chain);
    nmb_pad_set_event_function (sink_, event);
    nmb_pad_set_query_function (sink_, query);

    NmbPad *element_sink = nmb_element_get_static_pad (element_, "sink");
    NmbPad *element_src = nmb_element_get_static_pad (element_, "src");
    EXPECT_EQ (nmb_pad_link (src_, element_sink), NMB_PAD_LINK_OK);
    EXPECT_EQ (nmb_pad_link (element_src, sink_), NMB_PAD_LINK_OK);
    // These references came from the lookups above and are needed only for linking.
    nmb_object_unref (element_sink);
    nmb_object_unref (element_src);
    // The test pads belong to no element, so no state change activates them; it has to be done by
    // hand before data is pushed.
    nmb_pad_set_active (src_, TRUE);
    nmb_pad_set_active (sink_, TRUE);
    EXPECT_NE (nmb_element_set_state (element_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  }

  ~ElementHarness ()
  {
    if (element_) {
      // The element is stopped first, so that it no longer calls into the harness while the pads
      // and lists are taken down.
      nmb_element_set_state (element_, NMB_STATE_NULL);
      nmb_element_set_bus (element_, nullptr);
      nmb_object_unref (element_);
    }
    nmb_pad_set_active (src_, FALSE);
    nmb_pad_set_active (sink_, FALSE);
    nmb_object_unref (src_);
    nmb_object_unref (sink_);
    if (bus_)
      nmb_object_unref (bus_);
    // Each collected buffer and caps holds one reference of the harness, given back here; pointers
    // handed to a test are valid only until then.
    for (NmbBuffer *b : buffers_)
      nmb_buffer_unref (b);
    for (NmbCaps *c : caps_)
      nmb_caps_unref (c);
  }

  // The pads point back to this object, and it owns references, so it must not be copied.
  ElementHarness (const ElementHarness &) = delete;
  ElementHarness &operator= (const ElementHarness &) = delete;

  NmbElement *element () const { return element_; }

  /* stream-start, caps (from text) and a segment of that format. */
  bool start (const char *caps_text, NmbFormat segment_format)
  {
    bool ok = nmb_pad_push_event (src_, nmb_event_new_stream_start ("y4m-test"));
    NmbCaps *caps = nmb_caps_from_string (caps_text);
    // EXPECT_NE does not leave the function, hence the separate check below.
    EXPECT_NE (caps, nullptr) << caps_text;
    if (!caps)
      return false;
    // The push stands before "&& ok", so it is made even when an earlier event was refused; the
    // result is true only if all three were accepted.
    ok = nmb_pad_push_event (src_, nmb_event_new_caps (caps)) && ok;
    nmb_caps_unref (caps);
    NmbSegment segment;
    nmb_segment_init (&segment, segment_format);
    return nmb_pad_push_event (src_, nmb_event_new_segment (&segment)) && ok;
  }

  NmbFlowReturn push (NmbBuffer *buffer) { return nmb_pad_push (src_, buffer); }
  NmbFlowReturn push_bytes (const std::string &bytes)
  {
    return push (nmb_buffer_new_memdup (bytes.data (), bytes.size ()));
  }
  bool push_eos () { return nmb_pad_push_event (src_, nmb_event_new_eos ()); }
  /* Sent upstream from the element's source side, as a downstream peer would. */
  bool send_upstream (NmbEvent *event) { return nmb_pad_push_event (sink_, event); }
  /* Asked of the element's sink pad, as upstream would. */
  bool query_element_sink (NmbQuery *q) { return nmb_pad_peer_query (src_, q); }

  // The list is copied under the lock, but the buffers in it gain no reference: the caller must
  // not unref them.
  std::vector<NmbBuffer *> buffers ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return buffers_;
  }
  /* Types of the events that reached the test source from the element. */
  std::vector<NmbEventType> upstream_events ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return upstream_;
  }
  // One entry for each caps event, in order of arrival, repeated caps included.
  std::vector<NmbCaps *> caps ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return caps_;
  }
  /* The bytes of output buffer i. */
  std::string bytes (size_t i)
  {
    // at() throws std::out_of_range when too few buffers have come out: with two buffers, i = 2
    // throws.
    NmbBuffer *b = buffers ().at (i);
    std::string s (nmb_buffer_get_size (b), '\0');
    nmb_buffer_extract (b, 0, s.data (), s.size ());
    return s;
  }
  /* The first ERROR (or WARNING) message posted so far; empty message when none. */
  ErrorReport first_message (NmbMessageType type)
  {
    ErrorReport report;
    // The timeout of 0 means no waiting. The loop empties the bus of this type but reports just
    // the first: with two errors queued, the second finds a domain already set and is dropped. A
    // later call sees only messages posted since.
    while (NmbMessage *m = nmb_bus_timed_pop_filtered (bus_, 0, type)) {
      if (report.domain == 0) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        // Whatever is not ERROR is parsed as a warning, so callers may pass only these two types.
        if (type == NMB_MESSAGE_ERROR)
          nmb_message_parse_error (m, &error, &debug);
        else
          nmb_message_parse_warning (m, &error, &debug);
        report.domain = error->domain;
        report.code = error->code;
        report.message = error->message;
        report.debug = debug ? debug : "";
        g_error_free (error);
        g_free (debug);
      }
      nmb_message_unref (m);
    }
    return report;
  }

private:
  static ElementHarness *self (NmbPad *pad)
  {
    return static_cast<ElementHarness *> (nmb_pad_get_element_private (pad));
  }

  static NmbFlowReturn chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
  {
    auto *h = self (pad);
    std::lock_guard<std::mutex> lock (h->mutex_);
    // The reference that came with the buffer is kept as it is, without another one, until the
    // destructor.
    h->buffers_.push_back (buffer);
    return NMB_FLOW_OK;
  }

  static gboolean event (NmbPad *pad, NmbObject *, NmbEvent *ev)
  {
    auto *h = self (pad);
    if (NMB_EVENT_TYPE (ev) == NMB_EVENT_CAPS) {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (ev, &caps);
      std::lock_guard<std::mutex> lock (h->mutex_);
      // The caps belong to the event, which is released below, so the list needs a reference of
      // its own.
      h->caps_.push_back (nmb_caps_ref (caps));
    }
    nmb_event_unref (ev);
    return TRUE;
  }

  static gboolean upstream_event (NmbPad *pad, NmbObject *, NmbEvent *ev)
  {
    auto *h = self (pad);
    {
      std::lock_guard<std::mutex> lock (h->mutex_);
      // Only the type is kept. TRUE is returned whatever the event, so a seek counts as handled
      // although nothing moves.
      h->upstream_.push_back (NMB_EVENT_TYPE (ev));
    }
    nmb_event_unref (ev);
    return TRUE;
  }

  static gboolean query (NmbPad *pad, NmbObject *parent, NmbQuery *q)
  {
    auto *h = self (pad);
    // The answer names no pool or allocator, so an element that wants a pool has to make its own;
    // video meta is the one thing that varies.
    if (NMB_QUERY_TYPE (q) == NMB_QUERY_ALLOCATION) {
      if (h->announce_video_meta_)
        nmb_query_add_allocation_meta (q, NMB_VIDEO_META_API_TYPE, nullptr);
      return TRUE;
    }
    // Any caps are accepted, so that negotiation never fails on the side of the test sink.
    if (NMB_QUERY_TYPE (q) == NMB_QUERY_ACCEPT_CAPS) {
      nmb_query_set_accept_caps_result (q, TRUE);
      return TRUE;
    }
    return nmb_pad_query_default (pad, parent, q);
  }

  // Set before the pads exist and not changed later, so query() reads it without the lock.
  bool announce_video_meta_;
  NmbElement *element_ = nullptr;
  NmbBus *bus_ = nullptr;
  NmbPad *src_ = nullptr;
  NmbPad *sink_ = nullptr;
  // Guards the three lists below.
  std::mutex mutex_;
  std::vector<NmbBuffer *> buffers_;
  std::vector<NmbCaps *> caps_;
  std::vector<NmbEventType> upstream_;
};

} // namespace y4mtest
