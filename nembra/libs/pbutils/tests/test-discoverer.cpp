/* The discoverer against a stand-in "uridecodebin" registered by the test itself, so that each
 * case controls exactly what the decoding bin exposes, fails with or stalls on. */
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/ghostpad.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pbutils/discoverer.h>
#include <nmb/plugin.h>
#include <nmb/structure.h>
#include <nmb/urihandler.h>

#include <chrono>
#include <latch>
#include <string>
#include <string_view>
#include <thread>

namespace {

/* A demuxer in miniature (klass "Codec/Demuxer"): each picture goes out on two source pads,
 * exposed when the stream starts, as two streams with ids "<id>/0" and "<id>/1" and caps marked
 * with their track number. */
struct TestDemux {
  // The parent instance must stay the first member, as GObject casts between the two types by
  // address; the same goes for the parent class in the class struct.
  NmbElement parent;
  NmbPad *sinkpad;
  // Created in test_demux_init and held by a reference of the demuxer's own until finalize, so
  // they exist before they are added to the element and even if they never are.
  NmbPad *srcpads[2];
  // Starts false because GObject zeroes instance memory. It keeps a second stream-start from
  // adding the same pads again.
  bool exposed;
};
struct TestDemuxClass {
  NmbElementClass parent_class;
};

GType test_demux_get_type (void);
#define TEST_DEMUX(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), test_demux_get_type (), TestDemux))

// Sends each incoming event out on both source pads. Stream-start and caps are replaced by a
// version for each track, while other events pass on as they are, with one more reference per pad.
gboolean test_demux_sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *self = TEST_DEMUX (parent);
  // Keeps the incoming reference until the function returns, since both rounds of the loop still
  // read from the event.
  nmb::EventRef owned (event);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_STREAM_START && !self->exposed) {
    self->exposed = true;
    // The pads are added before anything is pushed on them. The "pad-added" handler thus has its
    // queue and ghost pad in place when the stream-start below goes out.
    for (NmbPad *pad : self->srcpads)
      nmb_element_add_pad (NMB_ELEMENT (self), pad);
    nmb_element_no_more_pads (NMB_ELEMENT (self));
  }
  gboolean ok = TRUE;
  for (int i = 0; i < 2; i++) {
    NmbEvent *out = nmb_event_ref (event);
    if (NMB_EVENT_TYPE (event) == NMB_EVENT_STREAM_START) {
      const gchar *id = nullptr;
      nmb_event_parse_stream_start (event, &id);
      // An upstream id "abc" becomes "abc/0" and "abc/1"; without an id the results are "/0" and
      // "/1".
      std::string track_id = std::string (id ? id : "") + "/" + std::to_string (i);
      nmb_event_unref (out);
      out = nmb_event_new_stream_start (track_id.c_str ());
    } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS) {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (event, &caps);
      // The caps are copied because the event being split still holds the original and the other
      // track needs its own value. The added field also matters to walk_stream_chain, which merges
      // neighbouring levels with equal caps: without it the container and its track would fall
      // together.
      NmbCaps *track = nmb_caps_copy (caps);
      nmb_caps_set_simple (track, "track", G_TYPE_INT, i, nullptr);
      nmb_event_unref (out);
      out = nmb_event_new_caps (track);
      nmb_caps_unref (track);
    }
    // The push stands before "&& ok" so that the second pad still gets the event when the first
    // one refused it.
    ok = nmb_pad_push_event (self->srcpads[i], out) && ok;
  }
  return ok;
}

// Pushes the same buffer to both pads and reports the first result that is not OK. The second pad
// is served even when the first fails.
NmbFlowReturn test_demux_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *self = TEST_DEMUX (parent);
  // A push uses up one reference, so the first takes an extra one and the second gives away the
  // reference this function received.
  NmbFlowReturn first = nmb_pad_push (self->srcpads[0], nmb_buffer_ref (buffer));
  NmbFlowReturn second = nmb_pad_push (self->srcpads[1], buffer);
  return first == NMB_FLOW_OK ? second : first;
}

// Drops the references taken in test_demux_init, then chains up. The parent class is looked up
// from the object's own class, which is right only as long as no type derives from this one: a
// subclass would lead back to this same function.
void test_demux_finalize (GObject *object)
{
  auto *self = TEST_DEMUX (object);
  for (NmbPad *pad : self->srcpads)
    nmb_object_unref (pad);
  G_OBJECT_CLASS (g_type_class_peek_parent (G_OBJECT_GET_CLASS (object)))->finalize (object);
}

void test_demux_class_init (TestDemuxClass *klass, gpointer)
{
  G_OBJECT_CLASS (klass)->finalize = test_demux_finalize;
  // The "Demux" in the klass string is what is_demuxer searches for, so it is what makes the
  // element count as a container boundary.
  nmb_element_class_set_metadata (NMB_ELEMENT_CLASS (klass), "Test demuxer", "Codec/Demuxer",
                                  "Splits one stream into two", "test");
}

// Only the sink pad is added here. The source pads are created but stay off the element until the
// first stream-start, as with a real demuxer that learns its tracks from the data.
void test_demux_init (TestDemux *self, gpointer)
{
  self->sinkpad = nmb_pad_new ("sink", NMB_PAD_SINK);
  nmb_pad_set_event_function (self->sinkpad, test_demux_sink_event);
  nmb_pad_set_chain_function (self->sinkpad, test_demux_chain);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  for (int i = 0; i < 2; i++) {
    std::string name = "src_" + std::to_string (i);
    // A new pad has a floating reference, which adding it to an element would take over. Sinking
    // it here makes it the demuxer's, to be released in finalize.
    self->srcpads[i] = NMB_PAD (g_object_ref_sink (nmb_pad_new (name.c_str (), NMB_PAD_SRC)));
  }
}

// Registers the type on the first call. g_once_init_enter lets one thread do it while others wait,
// and 0 stands for not registered yet.
GType test_demux_get_type (void)
{
  static gsize type = 0;
  if (g_once_init_enter (&type)) {
    GTypeInfo info = {sizeof (TestDemuxClass),
                      nullptr,
                      nullptr,
                      (GClassInitFunc)test_demux_class_init,
                      nullptr,
                      nullptr,
                      sizeof (TestDemux),
                      0,
                      (GInstanceInitFunc)test_demux_init,
                      nullptr};
    g_once_init_leave (&type, g_type_register_static (NMB_TYPE_ELEMENT, "TestDemux", &info, (GTypeFlags)0));
  }
  return type;
}

/* "nmbtest://<behaviour>": raw (three test frames), live (a live source that never prerolls),
 * stream-tags / global-tags (raw plus a tag list of that scope), error (a refused start with an
 * error on the bus), missing (a missing-plug-in error), demux (raw pictures through the test
 * demuxer, its pads ghosted as they appear). "file://" URIs are read by filesrc. */
struct TestUriBin {
  // First member for the same reason as in TestDemux.
  NmbBin parent;
  // An owned copy, null until the property is first set; that first set is what builds the
  // children.
  gchar *uri;
  // An owned reference to the pad to be exposed. It stays null for error, missing and demux, which
  // do not use it.
  NmbPad *ghost;
  bool exposed;
};
struct TestUriBinClass {
  NmbBinClass parent_class;
};

GType test_uri_bin_get_type (void);
#define TEST_URI_BIN(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), test_uri_bin_get_type (), TestUriBin))

bool is_file (TestUriBin *self)
{
  return self->uri && g_str_has_prefix (self->uri, "file://");
}

std::string behaviour_of (TestUriBin *self)
{
  std::string_view uri = self->uri ? self->uri : "";
  auto pos = uri.find ("://");
  return pos == std::string_view::npos ? std::string () : std::string (uri.substr (pos + 3));
}

// Sits on the source's pad and sees each downstream event, but acts only on the first
// stream-start. It then exposes the ghost pad that build_children prepared.
NmbPadProbeReturn expose_on_stream_start (NmbPad *pad, NmbPadProbeInfo *info, gpointer data)
{
  auto *self = TEST_URI_BIN (data);
  auto *event = static_cast<NmbEvent *> (info->data);
  if (NMB_EVENT_TYPE (event) != NMB_EVENT_STREAM_START || self->exposed)
    return NMB_PAD_PROBE_OK;
  self->exposed = true;
  std::string b = behaviour_of (self);
  // The tag event is stored on the source's own pad, ahead of exposure. Walking back from the
  // exposed pad resolves the ghost to this target and reads its sticky tag event, so the tags are
  // in place before the pad can be seen.
  if (b == "stream-tags" || b == "global-tags") {
    NmbTagList *tags = nmb_tag_list_new ("title", "a test title", nullptr);
    nmb_tag_list_set_scope (tags, b == "global-tags" ? NMB_TAG_SCOPE_GLOBAL : NMB_TAG_SCOPE_STREAM);
    NmbEvent *tag = nmb_event_new_tag (tags);
    nmb_pad_store_sticky_event (pad, tag);
    nmb_event_unref (tag);
  }
  /* Exposed from the streaming thread before any data, as a decoding bin does. */
  nmb_element_add_pad (NMB_ELEMENT (self), self->ghost);
  nmb_element_no_more_pads (NMB_ELEMENT (self));
  // Lets the stream-start itself travel on, now through the pad that was just added.
  return NMB_PAD_PROBE_OK;
}

/* Each stream gets its own queue, so one sink waiting in preroll does not starve the other. */
void ghost_demuxed_pad (NmbElement *, NmbPad *pad, gpointer data)
{
  // Runs for each pad the demuxer adds; data is the enclosing TestUriBin. The queue is put in the
  // bin, linked and brought to the bin's state before its output is ghosted, so the new pad has a
  // working path behind it from the start.
  NmbElement *queue = nmb_element_factory_make ("queue", nullptr);
  nmb_bin_add (NMB_BIN (data), queue);
  nmb::ObjRef<NmbPad> qsink (nmb_element_get_static_pad (queue, "sink"));
  nmb::ObjRef<NmbPad> qsrc (nmb_element_get_static_pad (queue, "src"));
  nmb_pad_link (pad, qsink.get ());
  // The bin is already past its own state change when demuxer pads appear, so a queue added now
  // has to be raised explicitly or it would not take data.
  nmb_element_sync_state_with_parent (queue);
  // The ghost takes the demuxer pad's name, which gives src_0 and src_1. The queue carries the
  // same caps as the demuxer pad, so the chain walk folds the two into one level.
  nmb_element_add_pad (NMB_ELEMENT (data), nmb_ghost_pad_new (NMB_OBJECT_NAME (pad), qsrc.get ()));
}

// The demuxer signals this after adding both pads, and each has been ghosted by its "pad-added"
// handler by then, so the bin's own signal also comes last.
void demuxer_done (NmbElement *, gpointer data)
{
  nmb_element_no_more_pads (NMB_ELEMENT (data));
}

// Called on the first set of the URI, before streaming starts. For error and missing the bin stays
// empty, because their failure is produced in the state change.
void build_children (TestUriBin *self)
{
  std::string b = behaviour_of (self);
  if (b == "error" || b == "missing")
    return;
  // Each behaviour other than a file gets the video test source: live without an end, the others
  // limited to three buffers.
  NmbElement *src = nmb_element_factory_make (is_file (self) ? "filesrc" : "testvideosrc", "source");
  if (is_file (self)) {
    gchar *location = nmb_uri_get_location (self->uri);
    g_object_set (src, "location", location, nullptr);
    g_free (location);
  } else if (b == "live")
    g_object_set (src, "is-live", TRUE, nullptr);
  else
    g_object_set (src, "num-buffers", 3, nullptr);
  nmb_bin_add (NMB_BIN (self), src);
  if (b == "demux") {
    auto *demux = NMB_ELEMENT (g_object_new (test_demux_get_type (), nullptr));
    nmb_bin_add (NMB_BIN (self), demux);
    nmb_element_link (src, demux);
    // Connected while the bin is being built, before the demuxer can see a stream-start, so
    // neither signal is missed. No ghost pad is prepared on this path.
    g_signal_connect (demux, "pad-added", G_CALLBACK (ghost_demuxed_pad), self);
    g_signal_connect (demux, "no-more-pads", G_CALLBACK (demuxer_done), self);
    return;
  }
  NmbPad *srcpad = nmb_element_get_static_pad (src, "src");
  // Sunk and kept aside rather than added, since the probe exposes it only once the stream starts.
  self->ghost = NMB_PAD (g_object_ref_sink (nmb_ghost_pad_new ("src_0", srcpad)));
  nmb_pad_add_probe (srcpad, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, expose_on_stream_start, self, nullptr);
  nmb_object_unref (srcpad);
}

// Makes error and missing fail on the way from READY to PAUSED, the step in which a pipeline
// prerolls. Other transitions and behaviours go to the parent bin.
NmbStateChangeReturn test_uri_bin_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *self = TEST_URI_BIN (element);
  std::string b = behaviour_of (self);
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED && (b == "error" || b == "missing")) {
    // The error's domain and code separate the two cases: a stream error is expected as
    // NMB_DISCOVERER_ERROR, the missing plug-in code as NMB_DISCOVERER_MISSING_PLUGINS. The tests
    // also look for these message texts, so they must change together.
    GError *err = b == "error"
                      ? g_error_new (NMB_STREAM_ERROR, NMB_STREAM_ERROR_DECODE, "The test stream is broken")
                      : g_error_new (NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN, "No decoder for video/x-nothing");
    // Posted before the failure is returned, so the reason is already on the bus when the state
    // change is seen to fail.
    nmb_element_post_message (element, nmb_message_new_error (NMB_OBJECT (element), err, "test"));
    g_error_free (err);
    return NMB_STATE_CHANGE_FAILURE;
  }
  return NMB_ELEMENT_CLASS (g_type_class_peek_parent (G_OBJECT_GET_CLASS (element)))
      ->change_state (element, transition);
}

void test_uri_bin_set_property (GObject *object, guint, const GValue *value, GParamSpec *)
{
  auto *self = TEST_URI_BIN (object);
  // Has to be read before the old string is replaced. A later change of URI only stores the new
  // value and leaves the children as they were built.
  bool first = self->uri == nullptr;
  g_free (self->uri);
  self->uri = g_value_dup_string (value);
  if (first)
    build_children (self);
}

void test_uri_bin_get_property (GObject *object, guint, GValue *value, GParamSpec *)
{
  g_value_set_string (value, TEST_URI_BIN (object)->uri);
}

void test_uri_bin_finalize (GObject *object)
{
  auto *self = TEST_URI_BIN (object);
  g_free (self->uri);
  if (self->ghost)
    nmb_object_unref (self->ghost);
  G_OBJECT_CLASS (g_type_class_peek_parent (G_OBJECT_GET_CLASS (object)))->finalize (object);
}

// "uri" is the only property, so the two accessors can ignore the id they are given.
void test_uri_bin_class_init (TestUriBinClass *klass, gpointer)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->set_property = test_uri_bin_set_property;
  oc->get_property = test_uri_bin_get_property;
  oc->finalize = test_uri_bin_finalize;
  g_object_class_install_property (oc, 1, g_param_spec_string ("uri", "URI", "URI", nullptr, G_PARAM_READWRITE));
  NMB_ELEMENT_CLASS (klass)->change_state = test_uri_bin_change_state;
  nmb_element_class_set_metadata (NMB_ELEMENT_CLASS (klass), "Test decoding bin", "Generic/Bin/Decoder",
                                  "Exposes what the test asks for", "test");
}

NmbURIType uri_type (GType)
{
  return NMB_URI_SRC;
}

// Only "nmbtest" is announced through the interface, although the property also takes file URIs.
// The array is static because the caller gets a pointer to it, and null marks its end.
const gchar *const *uri_protocols (GType)
{
  static const gchar *const protocols[] = {"nmbtest", nullptr};
  return protocols;
}

gchar *uri_get (NmbURIHandler *handler)
{
  return g_strdup (TEST_URI_BIN (handler)->uri);
}

// Goes through the property, so a URI set by way of the interface also builds the children.
gboolean uri_set (NmbURIHandler *handler, const gchar *uri, GError **)
{
  g_object_set (handler, "uri", uri, nullptr);
  return TRUE;
}

void uri_iface_init (gpointer g_iface, gpointer)
{
  auto *iface = static_cast<NmbURIHandlerInterface *> (g_iface);
  iface->get_type = uri_type;
  iface->get_protocols = uri_protocols;
  iface->get_uri = uri_get;
  iface->set_uri = uri_set;
}

// Registers the bin in the same way as the demuxer, but without an instance init function: the
// zeroed memory already means no URI, no ghost pad and nothing exposed.
GType test_uri_bin_get_type (void)
{
  static gsize type = 0;
  if (g_once_init_enter (&type)) {
    GTypeInfo info = {sizeof (TestUriBinClass),
                      nullptr,
                      nullptr,
                      (GClassInitFunc)test_uri_bin_class_init,
                      nullptr,
                      nullptr,
                      sizeof (TestUriBin),
                      0,
                      nullptr,
                      nullptr};
    GType t = g_type_register_static (NMB_TYPE_BIN, "TestUriBin", &info, (GTypeFlags)0);
    GInterfaceInfo iface = {uri_iface_init, nullptr, nullptr};
    // Added before g_once_init_leave publishes the type, so no other thread can get the type
    // without its URI interface.
    g_type_add_interface_static (t, NMB_TYPE_URI_HANDLER, &iface);
    g_once_init_leave (&type, t);
  }
  return type;
}

gboolean register_test_elements (NmbPlugin *plugin)
{
  /* Replaces any "uridecodebin" a plug-in provided, in this process only. */
  return nmb_element_register (plugin, "uridecodebin", NMB_RANK_NONE, test_uri_bin_get_type ());
}

class Discoverer : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    nmb_init (nullptr, nullptr);
    ASSERT_TRUE (nmb_plugin_register_static (NMB_VERSION_MAJOR, NMB_VERSION_MINOR, "discoverertest",
                                             "Test decoding bin", register_test_elements, "1.0", "LGPL", "tests",
                                             "tests", "https://example.invalid"));
  }

  // Owns the outcome of one discovery. The destructor releases it even when a failed ASSERT leaves
  // the test early.
  struct Run {
    NmbDiscovererInfo *info = nullptr;
    GError *error = nullptr;
    ~Run ()
    {
      g_clear_object (&info);
      g_clear_error (&error);
    }
  };

  // Fills run instead of returning a value, because the ASSERT macros need a function returning
  // void. A failed ASSERT in here only leaves this helper, not the calling test.
  static void discover (Run &run, const char *uri, NmbClockTime timeout = 10 * NMB_SECOND)
  {
    GError *err = nullptr;
    NmbDiscoverer *d = nmb_discoverer_new (timeout, &err);
    ASSERT_NE (d, nullptr);
    run.info = nmb_discoverer_discover_uri (d, uri, &run.error);
    // Released before the tests look at the result, so they also rely on the info staying valid
    // without its discoverer.
    g_object_unref (d);
    ASSERT_NE (run.info, nullptr);
  }
};

TEST_F (Discoverer, ReportsTheVideoStreamOfARawSource)
{
  Run run;
  discover (run, "nmbtest://raw");
  ASSERT_EQ (nmb_discoverer_info_get_result (run.info), NMB_DISCOVERER_OK) << (run.error ? run.error->message : "");
  EXPECT_EQ (run.error, nullptr);
  EXPECT_STREQ (nmb_discoverer_info_get_uri (run.info), "nmbtest://raw");

  NmbDiscovererStreamInfo *top = nmb_discoverer_info_get_stream_info (run.info);
  ASSERT_NE (top, nullptr);
  ASSERT_TRUE (NMB_IS_DISCOVERER_VIDEO_INFO (top));
  auto *video = NMB_DISCOVERER_VIDEO_INFO (top);
  /* testvideosrc's default output. */
  EXPECT_EQ (nmb_discoverer_video_info_get_width (video), 320u);
  EXPECT_EQ (nmb_discoverer_video_info_get_height (video), 240u);
  EXPECT_EQ (nmb_discoverer_video_info_get_framerate_num (video), 30u);
  EXPECT_EQ (nmb_discoverer_video_info_get_framerate_denom (video), 1u);
  EXPECT_FALSE (nmb_discoverer_video_info_is_image (video));
  NmbCaps *caps = nmb_discoverer_stream_info_get_caps (top);
  ASSERT_NE (caps, nullptr);
  EXPECT_STREQ (nmb_structure_get_name (nmb_caps_get_structure (caps, 0)), "video/x-raw");
  nmb_caps_unref (caps);
  EXPECT_NE (nmb_discoverer_stream_info_get_stream_id (top), nullptr);
  // Without a demuxer there is a single level: the video stream is itself the top and nothing
  // hangs below it.
  EXPECT_EQ (nmb_discoverer_stream_info_get_next (top), nullptr);
  EXPECT_STREQ (nmb_discoverer_stream_info_get_stream_type_nick (top), "video");

  GList *videos = nmb_discoverer_info_get_video_streams (run.info);
  EXPECT_EQ (g_list_length (videos), 1u);
  // The list and the tree must hand out the same object; the conditional avoids reading through an
  // empty list.
  EXPECT_EQ (videos ? videos->data : nullptr, (gpointer)top);
  nmb_discoverer_stream_info_list_free (videos);
  GList *audios = nmb_discoverer_info_get_audio_streams (run.info);
  EXPECT_EQ (audios, nullptr);
  EXPECT_FALSE (nmb_discoverer_info_is_image (run.info));
  g_object_unref (top);
}

TEST_F (Discoverer, DemuxedStreamsHangBelowTheirContainer)
{
  Run run;
  discover (run, "nmbtest://demux");
  ASSERT_EQ (nmb_discoverer_info_get_result (run.info), NMB_DISCOVERER_OK) << (run.error ? run.error->message : "");
  NmbDiscovererStreamInfo *top = nmb_discoverer_info_get_stream_info (run.info);
  ASSERT_NE (top, nullptr);
  ASSERT_TRUE (NMB_IS_DISCOVERER_CONTAINER_INFO (top));
  EXPECT_STREQ (nmb_discoverer_stream_info_get_stream_type_nick (top), "container");
  NmbCaps *container_caps = nmb_discoverer_stream_info_get_caps (top);
  ASSERT_NE (container_caps, nullptr);
  EXPECT_FALSE (nmb_structure_has_field (nmb_caps_get_structure (container_caps, 0), "track"))
      << "the container has the caps of what went into the demuxer";
  nmb_caps_unref (container_caps);

  GList *streams = nmb_discoverer_container_info_get_streams (NMB_DISCOVERER_CONTAINER_INFO (top));
  ASSERT_EQ (g_list_length (streams), 2u);
  std::vector<std::string> ids;
  for (GList *l = streams; l; l = l->next) {
    auto *stream = NMB_DISCOVERER_STREAM_INFO (l->data);
    ASSERT_TRUE (NMB_IS_DISCOVERER_VIDEO_INFO (stream));
    NmbDiscovererStreamInfo *previous = nmb_discoverer_stream_info_get_previous (stream);
    EXPECT_EQ (previous, top);
    g_clear_object (&previous);
    NmbCaps *caps = nmb_discoverer_stream_info_get_caps (stream);
    gint track = -1;
    EXPECT_TRUE (nmb_structure_get_int (nmb_caps_get_structure (caps, 0), "track", &track));
    // ids grows by one per round, so its size is the index of the current stream: the first must
    // be track 0 and the second track 1.
    EXPECT_EQ (track, (gint)ids.size ());
    nmb_caps_unref (caps);
    ids.emplace_back (nmb_discoverer_stream_info_get_stream_id (stream));
  }
  nmb_discoverer_stream_info_list_free (streams);
  ASSERT_EQ (ids.size (), 2u);
  // Only the suffix is checked, as the part before it comes from the source and is not set by the
  // test.
  EXPECT_TRUE (g_str_has_suffix (ids[0].c_str (), "/0")) << ids[0];
  EXPECT_TRUE (g_str_has_suffix (ids[1].c_str (), "/1")) << ids[1];

  GList *list = nmb_discoverer_info_get_stream_list (run.info);
  EXPECT_EQ (g_list_length (list), 2u) << "the container itself is not a stream of the list";
  nmb_discoverer_stream_info_list_free (list);
  GList *containers = nmb_discoverer_info_get_container_streams (run.info);
  EXPECT_EQ (g_list_length (containers), 1u);
  nmb_discoverer_stream_info_list_free (containers);
  GList *videos = nmb_discoverer_info_get_video_streams (run.info);
  EXPECT_EQ (g_list_length (videos), 2u);
  nmb_discoverer_stream_info_list_free (videos);
  g_object_unref (top);
}

TEST_F (Discoverer, PutsTagsWhereTheirScopeSays)
{
  for (bool global : {false, true}) {
    Run run;
    discover (run, global ? "nmbtest://global-tags" : "nmbtest://stream-tags");
    ASSERT_EQ (nmb_discoverer_info_get_result (run.info), NMB_DISCOVERER_OK);
    NmbDiscovererStreamInfo *top = nmb_discoverer_info_get_stream_info (run.info);
    ASSERT_NE (top, nullptr);
    // The two rounds swap the roles: a global tag belongs to the info as a whole, a stream tag to
    // the video stream.
    const NmbTagList *holder =
        global ? nmb_discoverer_info_get_tags (run.info) : nmb_discoverer_stream_info_get_tags (top);
    const NmbTagList *other =
        global ? nmb_discoverer_stream_info_get_tags (top) : nmb_discoverer_info_get_tags (run.info);
    const gchar *title = nullptr;
    ASSERT_NE (holder, nullptr) << (global ? "global" : "stream");
    EXPECT_TRUE (nmb_tag_list_peek_string_index (holder, "title", 0, &title));
    EXPECT_STREQ (title, "a test title");
    // The other place may have no tag list at all or one without the title; both are right.
    EXPECT_TRUE (other == nullptr || !nmb_tag_list_peek_string_index (other, "title", 0, &title));
    g_object_unref (top);
  }
}

TEST_F (Discoverer, ResultsOfFailuresCarryAClearReason)
{
  // One row per kind of failure. The missing plug-in row expects no error to be set, as that
  // result carries its reason in the installer details.
  struct Case {
    const char *uri;
    NmbDiscovererResult result;
    const char *error_text; // part of the error message, or nullptr when no error is set
  } cases[] = {
      {"nosuchprotocol://x", NMB_DISCOVERER_URI_INVALID, "nosuchprotocol"},
      {"not a uri", NMB_DISCOVERER_URI_INVALID, "not a uri"},
      {"nmbtest://error", NMB_DISCOVERER_ERROR, "The test stream is broken"},
      {"nmbtest://missing", NMB_DISCOVERER_MISSING_PLUGINS, nullptr},
      {"file:///nonexistent-folder/missing.y4m", NMB_DISCOVERER_ERROR, "missing.y4m"},
  };
  for (const Case &c : cases) {
    Run run;
    discover (run, c.uri);
    EXPECT_EQ (nmb_discoverer_info_get_result (run.info), c.result) << c.uri;
    // No failed discovery in the table may give a stream tree. The expected null also means there
    // is nothing to release.
    EXPECT_EQ (nmb_discoverer_info_get_stream_info (run.info), nullptr) << c.uri;
    if (c.error_text) {
      ASSERT_NE (run.error, nullptr) << c.uri;
      EXPECT_NE (std::string_view (run.error->message).find (c.error_text), std::string_view::npos)
          << c.uri << ": " << run.error->message;
    } else {
      EXPECT_EQ (run.error, nullptr) << c.uri;
    }
  }
}

TEST_F (Discoverer, MissingPluginsListsWhatIsMissing)
{
  Run run;
  discover (run, "nmbtest://missing");
  ASSERT_EQ (nmb_discoverer_info_get_result (run.info), NMB_DISCOVERER_MISSING_PLUGINS);
  // Owned by the info and read in place. The test expects the caps name from the posted error to
  // turn up in the first entry.
  const gchar *const *details = nmb_discoverer_info_get_missing_elements_installer_details (run.info);
  ASSERT_NE (details, nullptr);
  ASSERT_NE (details[0], nullptr);
  EXPECT_NE (std::string_view (details[0]).find ("video/x-nothing"), std::string_view::npos) << details[0];
}

TEST_F (Discoverer, AStalledStreamEndsWithTimeout)
{
  Run run;
  auto start = std::chrono::steady_clock::now ();
  // The live source never prerolls, so this discovery can end only by its 200 ms timeout.
  discover (run, "nmbtest://live", 200 * NMB_MSECOND);
  auto spent = std::chrono::steady_clock::now () - start;
  EXPECT_EQ (nmb_discoverer_info_get_result (run.info), NMB_DISCOVERER_TIMEOUT);
  // A timeout is told by the result alone, without a GError.
  EXPECT_EQ (run.error, nullptr);
  /* Bounded by the timeout plus tear-down, far below the test's own limit. */
  EXPECT_LT (spent, std::chrono::seconds (30));
}

TEST_F (Discoverer, RefusesTimeoutsOutsideItsRange)
{
  // The two values lie on either side of the range: zero, and 7200 s, which is two hours. Each
  // must give null together with an error.
  for (NmbClockTime timeout : {NmbClockTime (0), NmbClockTime (7200) * NMB_SECOND}) {
    GError *err = nullptr;
    EXPECT_EQ (nmb_discoverer_new (timeout, &err), nullptr);
    ASSERT_NE (err, nullptr);
    g_error_free (err);
  }
  GError *err = nullptr;
  NmbDiscoverer *d = nmb_discoverer_new (5 * NMB_SECOND, &err);
  ASSERT_NE (d, nullptr);
  // Has to be 64 bits wide, because g_object_get writes the value through an untyped pointer.
  guint64 timeout = 0;
  g_object_get (d, "timeout", &timeout, nullptr);
  EXPECT_EQ (timeout, 5 * NMB_SECOND);
  g_object_unref (d);
}

TEST_F (Discoverer, ASecondDiscoveryWhileOneRunsIsBusy)
{
  // One second is both how long the first discovery occupies the discoverer and how long the test
  // takes.
  NmbDiscoverer *d = nmb_discoverer_new (NMB_SECOND, nullptr);
  ASSERT_NE (d, nullptr);
  /* Both start together; the live case holds the discoverer for the whole timeout, so whichever
   * comes second finds it busy. */
  std::latch go (2);
  NmbDiscovererInfo *infos[2] = {nullptr, nullptr};
  auto discover_one = [&] (int i) {
    go.arrive_and_wait ();
    // Each thread writes only its own slot, and the slots are read after both joins, so they need
    // no lock.
    infos[i] = nmb_discoverer_discover_uri (d, "nmbtest://live", nullptr);
  };
  std::thread a (discover_one, 0), b (discover_one, 1);
  a.join ();
  b.join ();
  ASSERT_NE (infos[0], nullptr);
  ASSERT_NE (infos[1], nullptr);
  NmbDiscovererResult r0 = nmb_discoverer_info_get_result (infos[0]);
  NmbDiscovererResult r1 = nmb_discoverer_info_get_result (infos[1]);
  // Which thread gets in first is left open, so both orders are accepted, but exactly one may be
  // busy while the other runs into its timeout.
  EXPECT_TRUE ((r0 == NMB_DISCOVERER_BUSY && r1 == NMB_DISCOVERER_TIMEOUT) ||
               (r1 == NMB_DISCOVERER_BUSY && r0 == NMB_DISCOVERER_TIMEOUT))
      << r0 << " " << r1;
  g_object_unref (infos[0]);
  g_object_unref (infos[1]);
  g_object_unref (d);
}

} // namespace
