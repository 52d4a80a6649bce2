/*
 * Builds a media description from a discoverer's findings and, when the full flag is set, from
 * playing the URI, then prints it as XML. Discovery creates the stream nodes by stream id; during
 * playback each new pad is bound to its node, and a probe on it records segments and frames. Most
 * nodes carry their finished XML text from the moment they are recorded, and serializing strings
 * those texts together. Streaming threads record at the same time, so pad lookup, segments and
 * frames go under the descriptor's lock. Segments stand newest first until playback has ended.
 */
#include "nmb/validate/media-descriptor-writer.h"

#include <nmb/mutex-guard.h>
#include <nmb/nmb.h>
#include <nmb/pbutils/pbutils.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "nmb/validate/media/media-descriptor-private.h"
#include "nmb/validate/monitor-factory.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

using namespace nmb::validate;

namespace {

// The end of one stream's frame list and its length, so that recording a frame neither walks nor
// counts the frames recorded before it.
struct FrameTail {
  // The list head this record was made from; a different head in the stream shows that the record
  // is out of date.
  GList *head = nullptr;
  GList *last = nullptr;
  // Doubles as the id of the next frame, since ids count up from 0.
  guint64 count = 0;
};

} // namespace

struct _NmbValidateMediaDescriptorWriterPrivate {
  // Borrowed, and set only while run_frame_analysis is running; the pad and bus callbacks reach
  // the pipeline through it.
  NmbElement *pipeline;
  // Owned. The caps of the discovered streams merged together, handed to the decoding bin as the
  // formats to stop at.
  NmbCaps *raw_caps;
  GMainLoop *loop;
  GList *parsers;
  NmbValidateMediaDescriptorWriterFlags flags;
  // A pointer and not a plain member, because GObject provides this struct as zeroed memory and
  // runs no C++ constructor or destructor on it; init creates the map and finalize deletes it.
  std::unordered_map<const NmbValidateMediaStreamNode *, FrameTail> *frame_tails; // under the frame lock
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbValidateMediaDescriptorWriter, nmb_validate_media_descriptor_writer,
                            NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR)

static void writer_finalize (GObject *object)
{
  auto *priv = NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER (object)->priv;
  if (priv->raw_caps)
    nmb_caps_unref (priv->raw_caps);
  nmb_plugin_feature_list_free (priv->parsers);
  delete priv->frame_tails;
  G_OBJECT_CLASS (nmb_validate_media_descriptor_writer_parent_class)->finalize (object);
}

static void nmb_validate_media_descriptor_writer_class_init (NmbValidateMediaDescriptorWriterClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->finalize = writer_finalize;
}

static void nmb_validate_media_descriptor_writer_init (NmbValidateMediaDescriptorWriter *self)
{
  self->priv = static_cast<NmbValidateMediaDescriptorWriterPrivate *> (
      nmb_validate_media_descriptor_writer_get_instance_private (self));
  // Fetched once per writer, then narrowed down for each pad in make_parser_for.
  self->priv->parsers = nmb_element_factory_list_get_elements (NMB_ELEMENT_FACTORY_TYPE_PARSER, NMB_RANK_MARGINAL);
  self->priv->frame_tails = new std::unordered_map<const NmbValidateMediaStreamNode *, FrameTail> ();
}

namespace {

constexpr const char *kNoStreamId = "file-checking::no-stream-id";

NmbValidateMediaFileNode *file_node (NmbValidateMediaDescriptorWriter *self)
{
  return NMB_VALIDATE_MEDIA_DESCRIPTOR (self)->priv->filenode;
}

// Guard for the public functions: the type is checked before file_node casts the object.
bool has_file_node (NmbValidateMediaDescriptorWriter *writer)
{
  return NMB_IS_VALIDATE_MEDIA_DESCRIPTOR_WRITER (writer) && file_node (writer);
}

NmbValidateReporter *reporter (NmbValidateMediaDescriptorWriter *self)
{
  return NMB_VALIDATE_REPORTER (self);
}

// Doubles in the C locale whatever the process locale is: the parser reads them that way.
std::string double_text (gdouble value)
{
  // The "%f" format keeps six decimals: a rate of 1 is written as 1.000000, and 0.12345678 as
  // 0.123457.
  gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd (buf, sizeof (buf), "%f", value);
}

// The stream's frame tail, taken again from the list itself when the list is not the one it
// describes (a list changed by anyone but the recording below). Called under the frame lock.
FrameTail &frame_tail (NmbValidateMediaDescriptorWriter *self, const NmbValidateMediaStreamNode *stream)
{
  // The first use for a stream creates an empty record, whose null head agrees with an empty frame
  // list, so nothing needs to be walked. A frame linked on behind the known last one also makes
  // the record stale.
  FrameTail &tail = (*self->priv->frame_tails)[stream];
  if (tail.head != stream->frames || (tail.last && tail.last->next)) {
    tail.head = stream->frames;
    tail.last = g_list_last (stream->frames);
    tail.count = g_list_length (stream->frames);
  }
  return tail;
}

// Links the frame at the end in constant time, whatever the length of the list. The caller must
// hold the frame lock and gives up the frame, which then belongs to the stream.
void append_frame (NmbValidateMediaDescriptorWriter *self, NmbValidateMediaStreamNode *stream,
                   NmbValidateMediaFrameNode *frame)
{
  FrameTail &tail = frame_tail (self, stream);
  GList *link = g_list_alloc ();
  link->data = frame;
  link->prev = tail.last;
  link->next = nullptr;
  if (tail.last)
    tail.last->next = link;
  else
    stream->frames = link;
  // For the first frame the head has just changed from null, so it is stored again; otherwise the
  // next call would take the list for a foreign one and count it anew.
  tail.head = stream->frames;
  tail.last = link;
  ++tail.count;
}

// The probes identify their stream by pad alone, so the pad stored in the node has to be the one
// that is probed.
NmbValidateMediaStreamNode *stream_with_pad (NmbValidateMediaDescriptorWriter *self, NmbPad *pad)
{
  for (GList *l = file_node (self)->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    if (stream->pad == pad)
      return stream;
  }
  return nullptr;
}

NmbValidateMediaStreamNode *stream_with_id (NmbValidateMediaDescriptorWriter *self, const gchar *id)
{
  for (GList *l = file_node (self)->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    // g_strcmp0 accepts null, which is needed because nodes made by the add_pad function have no
    // id.
    if (g_strcmp0 (stream->id, id) == 0)
      return stream;
  }
  return nullptr;
}

// Adds @taglist to @slot's tags node (created on first use); TRUE when an equal one was there.
gboolean add_tag_to (NmbValidateMediaTagsNode **slot, const NmbTagList *taglist)
{
  // The node brings its own opening and closing text, which serialize prints around the tags.
  if (!*slot) {
    *slot = media_tags_node_new ();
    (*slot)->str_open = g_strdup ("<tags>");
    (*slot)->str_close = g_strdup ("</tags>");
  }
  for (GList *l = (*slot)->tags; l; l = l->next) {
    auto *tag = static_cast<NmbValidateMediaTagNode *> (l->data);
    if (!taglists_equal (tag->taglist, taglist))
      continue;
    // An equal list is marked and not stored twice, so adding the same tags again leaves the
    // output unchanged.
    tag->found = TRUE;
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Tag already in... not adding again %p\aA", taglist);
    return TRUE;
  }
  auto *tag = media_tag_node_new ();
  // Stores a copy, so the caller keeps its list and may change or release it.
  tag->taglist = nmb_tag_list_copy (taglist);
  tag->str_open = g_markup_printf_escaped ("<tag content=\"%s\"/>", taglist_text (taglist).c_str ());
  (*slot)->tags = g_list_prepend ((*slot)->tags, tag);
  return FALSE;
}

const char *stream_type_name (NmbDiscovererStreamInfo *info)
{
  if (NMB_IS_DISCOVERER_AUDIO_INFO (info))
    return "audio";
  // A still picture is reported through the video type too, so the two are told apart only here.
  if (NMB_IS_DISCOVERER_VIDEO_INFO (info))
    return nmb_discoverer_video_info_is_image (NMB_DISCOVERER_VIDEO_INFO (info)) ? "image" : "video";
  if (NMB_IS_DISCOVERER_SUBTITLE_INFO (info))
    return "subtitle";
  return "Unknown";
}

// Caps with only the structure names: stops the decoding bin at any stream of these kinds.
NmbCaps *names_only (const NmbCaps *caps)
{
  // For example, caps of "video/x-h264, width=320" become plain "video/x-h264", which then matches
  // that format at any size.
  NmbCaps *result = nmb_caps_new_empty ();
  for (guint i = 0; i < nmb_caps_get_size (caps); ++i)
    nmb_caps_append_structure (result,
                               nmb_structure_new_empty (nmb_structure_get_name (nmb_caps_get_structure (caps, i))));
  return result;
}

// Turns one discovered stream into a node and adds its caps to raw_caps. The writer's flags must
// be set before this, because the no-parser flag decides which form of the caps is added.
void add_discovered_stream (NmbValidateMediaDescriptorWriter *self, NmbDiscovererStreamInfo *info)
{
  CapsPtr caps (nmb_discoverer_stream_info_get_caps (info));
  const gchar *stream_id = nmb_discoverer_stream_info_get_stream_id (info);
  // Playback finds the node again by stream id, so a stream without one is reported and left out
  // of the description.
  if (!stream_id) {
    nmb_validate_report (reporter (self), g_quark_from_static_string (kNoStreamId),
                         "Stream with caps: %s has no stream ID", caps_text (caps.get ()).c_str ());
    return;
  }
  auto *stream = media_stream_node_new ();
  stream->id = g_strdup (stream_id);
  stream->caps = caps ? nmb_caps_ref (caps.get ()) : nullptr;
  stream->str_open = g_markup_printf_escaped ("<stream type=\"%s\" caps=\"%s\" id=\"%s\">", stream_type_name (info),
                                              caps_text (caps.get ()).c_str (), stream_id);
  stream->str_close = g_strdup ("</stream>");
  NmbValidateMediaFileNode *file = file_node (self);
  // Must come before the tags are added, because that call looks the stream up by its id in this
  // very list.
  file->streams = g_list_prepend (file->streams, stream);

  if (const NmbTagList *tags = nmb_discoverer_stream_info_get_tags (info))
    nmb_validate_media_descriptor_writer_add_tags (self, stream_id, tags);

  if (!caps)
    return;
  auto *priv = self->priv;
  // With the no-parser flag only the format names count; otherwise the full caps are kept, so the
  // bin stops only where the details fit as well.
  NmbCaps *addition = (priv->flags & NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER)
                          ? names_only (caps.get ())
                          : nmb_caps_copy (caps.get ());
  // Both operands are handed over to the merge and not released here; the first stream with caps
  // simply becomes the starting value.
  priv->raw_caps = priv->raw_caps ? nmb_caps_merge (priv->raw_caps, addition) : addition;
}

// ---- Frame analysis -------------------------------------------------------------------------

NmbPadProbeReturn analysis_probe (NmbPad *pad, NmbPadProbeInfo *info, gpointer user_data)
{
  auto *self = static_cast<NmbValidateMediaDescriptorWriter *> (user_data);
  if (NMB_PAD_PROBE_INFO_TYPE (info) & NMB_PAD_PROBE_TYPE_BUFFER) {
    // add_frame takes the descriptor's lock itself, which is why this call stands before the lock
    // is taken here.
    nmb_validate_media_descriptor_writer_add_frame (self, pad, NMB_PAD_PROBE_INFO_BUFFER (info));
    return NMB_PAD_PROBE_OK;
  }
  NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
  if (!(NMB_PAD_PROBE_INFO_TYPE (info) & NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) ||
      NMB_EVENT_TYPE (event) != NMB_EVENT_SEGMENT)
    return NMB_PAD_PROBE_OK;

  nmb::ScopedLock lock (&NMB_VALIDATE_MEDIA_DESCRIPTOR (self)->lock);
  // A pad that got no stream node is let through unrecorded; the probe returns OK in each case, so
  // it does not hold back the data.
  NmbValidateMediaStreamNode *stream = stream_with_pad (self, pad);
  if (!stream)
    return NMB_PAD_PROBE_OK;
  const NmbSegment *segment = nullptr;
  nmb_event_parse_segment (event, &segment);
  auto *node = media_segment_node_new ();
  // The parsed segment belongs to the event, so its values are copied into the node before the
  // event moves on.
  nmb_segment_copy_into (segment, &node->segment);
  // Counts the frames recorded so far: after 25 frames, with ids 0 to 24, the segment gets 25, the
  // id of the first frame that follows it.
  node->next_frame_id = static_cast<gint> (frame_tail (self, stream).count);
  const NmbSegment &s = node->segment;
  node->str_open = g_markup_printf_escaped (
      "<segment next-frame-id=\"%d\" flags=\"%d\" rate=\"%s\" applied-rate=\"%s\" format=\"%d\" "
      "base=\"%" G_GUINT64_FORMAT "\" offset=\"%" G_GUINT64_FORMAT "\" start=\"%" G_GUINT64_FORMAT
      "\" stop=\"%" G_GUINT64_FORMAT "\" time=\"%" G_GUINT64_FORMAT "\" position=\"%" G_GUINT64_FORMAT
      "\" duration=\"%" G_GUINT64_FORMAT "\"/>",
      node->next_frame_id, static_cast<gint> (s.flags), double_text (s.rate).c_str (),
      double_text (s.applied_rate).c_str (), static_cast<gint> (s.format), s.base, s.offset, s.start, s.stop, s.time,
      s.position, s.duration);
  // Put at the head so that add_frame finds the segment in force without a search;
  // run_frame_analysis turns the list round at the end.
  stream->segments = g_list_prepend (stream->segments, node);
  return NMB_PAD_PROBE_OK;
}

// Carries the writer and the new pad into the sticky event walk, and brings back whether a stream
// accepted the pad.
struct StickyContext {
  NmbValidateMediaDescriptorWriter *self;
  NmbPad *pad;
  bool taken = false;
};

// Reads the stream id from the pad's stream-start event and binds the pad to the node with that
// id. Runs under the lock that on_pad_added holds. Returning TRUE keeps the walk going.
gboolean take_stream_start (NmbPad *, NmbEvent **event, gpointer user_data)
{
  auto *ctx = static_cast<StickyContext *> (user_data);
  if (NMB_EVENT_TYPE (*event) != NMB_EVENT_STREAM_START)
    return TRUE;
  const gchar *stream_id = nullptr;
  nmb_event_parse_stream_start (*event, &stream_id);
  NmbValidateMediaStreamNode *stream = stream_with_id (ctx->self, stream_id);
  // A node that already has a pad keeps it; taken then stays false and on_pad_added reports the
  // newcomer.
  if (stream && !stream->pad) {
    stream->pad = static_cast<NmbPad *> (g_object_ref (ctx->pad));
    ctx->taken = true;
  }
  return TRUE;
}

// Picks a parser that can both accept and produce the pad's caps, so that it can sit between the
// pad and the sink. Returns null when there is none, and the caller then links the pad directly.
ObjectPtr<NmbElement> make_parser_for (NmbValidateMediaDescriptorWriter *self, NmbPad *pad)
{
  CapsPtr caps (nmb_pad_get_current_caps (pad));
  // A pad that has not settled on a format yet has no current caps, so the formats it could carry
  // are used instead.
  if (!caps)
    caps.reset (nmb_pad_query_caps (pad, nullptr));
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Getting list of parsers for format %p\aA", caps.get ());
  // Two passes over the factories: the first keeps those whose output fits the caps, the second
  // those among them whose input fits too.
  GList *producing = nmb_element_factory_list_filter (self->priv->parsers, caps.get (), NMB_PAD_SRC, FALSE);
  GList *usable = nmb_element_factory_list_filter (producing, caps.get (), NMB_PAD_SINK, FALSE);
  ObjectPtr<NmbElement> parser;
  // The first candidate is taken. Sinking its floating reference gives the pointer a reference of
  // its own, next to the one the bin will hold.
  if (usable)
    parser.reset (static_cast<NmbElement *> (
        g_object_ref_sink (nmb_element_factory_create (NMB_ELEMENT_FACTORY (usable->data), nullptr))));
  else
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Couldn't find any compatible parsers");
  nmb_plugin_feature_list_free (usable);
  nmb_plugin_feature_list_free (producing);
  return parser;
}

// Ends each new pad in a fakesink, with a parser in between when one is wanted and found, binds
// the pad to its stream node and starts recording on it.
void on_pad_added (NmbElement *, NmbPad *pad, gpointer user_data)
{
  auto *self = static_cast<NmbValidateMediaDescriptorWriter *> (user_data);
  auto *priv = self->priv;
  NmbBin *pipeline = NMB_BIN (priv->pipeline);
  NmbElement *sink = nmb_element_factory_make ("fakesink", nullptr);
  nmb_bin_add (pipeline, sink);

  ObjectPtr<NmbElement> parser;
  if (!(priv->flags & NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER))
    parser = make_parser_for (self, pad);

  ObjectPtr<NmbPad> sinkpad (nmb_element_get_static_pad (sink, "sink"));
  ObjectPtr<NmbPad> feeding;
  // The feeding pad is the last one before the sink: the parser's output when there is a parser,
  // else the decoded pad itself. Frames are recorded there, so with a parser they are counted as
  // the parser cuts them.
  if (parser) {
    nmb_bin_add (pipeline, parser.get ());
    // Elements added to a pipeline that is already running do not follow its state by themselves;
    // the sink needs the same call further down.
    nmb_element_sync_state_with_parent (parser.get ());
    ObjectPtr<NmbPad> parser_sink (nmb_element_get_static_pad (parser.get (), "sink"));
    feeding.reset (nmb_element_get_static_pad (parser.get (), "src"));
    nmb_pad_link (pad, parser_sink.get ());
    nmb_pad_link (feeding.get (), sinkpad.get ());
  } else {
    feeding.reset (static_cast<NmbPad *> (g_object_ref (pad)));
    nmb_pad_link (pad, sinkpad.get ());
  }
  nmb_element_sync_state_with_parent (sink);

  // Other streams' threads look streams up by pad while this one is handed its pad.
  StickyContext ctx{self, pad};
  {
    nmb::ScopedLock lock (&NMB_VALIDATE_MEDIA_DESCRIPTOR (self)->lock);
    // The stream-start event is kept on the pad, so the id can still be read although the event
    // has already passed.
    nmb_pad_sticky_events_foreach (pad, take_stream_start, &ctx);
    if (parser) {
      // The stream id was read from the decoded pad, but the probe sits on the parser's output.
      // The node is moved to that pad, since otherwise no buffer would find its stream.
      if (NmbValidateMediaStreamNode *stream = stream_with_pad (self, pad)) {
        g_object_unref (stream->pad);
        stream->pad = static_cast<NmbPad *> (g_object_ref (feeding.get ()));
      }
    }
  }
  // The pad stays linked and probed so that playback can go on, but add_frame finds no stream for
  // it and records nothing.
  if (!ctx.taken) {
    ObjectPtr<NmbElement> parent (nmb_pad_get_parent_element (pad));
    nmb_validate_report (reporter (self), g_quark_from_static_string (kNoStreamId),
                         "Got pad %s:%s where Discoverer found no stream ID",
                         parent ? NMB_OBJECT_NAME (parent.get ()) : "", NMB_PAD_NAME (pad));
  }
  // Added after the node has its final pad: a buffer probed before that would find no stream and
  // be lost to the description.
  nmb_pad_add_probe (feeding.get (),
                     static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                     analysis_probe, self, nullptr);
}

// Runs from the main loop of run_frame_analysis and ends that loop on end of stream or on an
// error.
void on_bus_message (NmbBus *, NmbMessage *message, gpointer user_data)
{
  auto *self = static_cast<NmbValidateMediaDescriptorWriter *> (user_data);
  auto *priv = self->priv;
  switch (NMB_MESSAGE_TYPE (message)) {
    case NMB_MESSAGE_EOS:
      NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Got EOS!");
      g_main_loop_quit (priv->loop);
      break;
    // Ends the analysis just as end of stream does: what was recorded up to the error stays in the
    // description.
    case NMB_MESSAGE_ERROR:
      nmb_debug_bin_to_dot_file (NMB_BIN (priv->pipeline), NMB_DEBUG_GRAPH_SHOW_ALL, "nmb-validate-media-check.error");
      g_main_loop_quit (priv->loop);
      break;
    case NMB_MESSAGE_BUFFERING: {
      gint percent = 0;
      nmb_message_parse_buffering (message, &percent);
      // Playback waits while the buffer fills: 40 percent pauses the pipeline, and only 100 lets
      // it play again.
      nmb_element_set_state (priv->pipeline, percent == 100 ? NMB_STATE_PLAYING : NMB_STATE_PAUSED);
      break;
    }
    case NMB_MESSAGE_STATE_CHANGED: {
      // The elements inside the pipeline post state changes on the same bus; only those of the
      // pipeline itself matter here.
      if (NMB_MESSAGE_SRC (message) != NMB_OBJECT (priv->pipeline))
        break;
      NmbState oldstate, newstate, pending;
      nmb_message_parse_state_changed (message, &oldstate, &newstate, &pending);
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "State changed (old: %s, new: %s, pending: %s)",
                        nmb_element_state_get_name (oldstate), nmb_element_state_get_name (newstate),
                        nmb_element_state_get_name (pending));
      if (newstate == NMB_STATE_PLAYING)
        nmb_debug_bin_to_dot_file (NMB_BIN (priv->pipeline), NMB_DEBUG_GRAPH_SHOW_ALL,
                                   "nmb-validate-media-descriptor-writer.playing");
      break;
    }
    default:
      break;
  }
}

// Plays the URI to its end and blocks the caller meanwhile, while on_pad_added and analysis_probe
// fill in the segments and frames. Needs the stream nodes and raw_caps from discovery. Failures
// are only printed, and the writer stays usable without frames.
void run_frame_analysis (NmbValidateMediaDescriptorWriter *self, const gchar *uri)
{
  auto *priv = self->priv;
  ObjectPtr<NmbElement> pipeline (static_cast<NmbElement *> (g_object_ref_sink (nmb_pipeline_new ("frame-analysis"))));
  NmbElement *decodebin = nmb_element_factory_make ("uridecodebin", nullptr);
  if (!decodebin) {
    nmb_validate_printf (nullptr, "Pipeline failed to go to PLAYING state\n");
    return;
  }
  // The caps make the bin hand out a stream as soon as it has one of these formats, so the
  // recorded frames are those of the file and not decoded pictures or samples.
  g_object_set (decodebin, "uri", uri, "caps", priv->raw_caps, nullptr);
  nmb_bin_add (NMB_BIN (pipeline.get ()), decodebin);
  // Set before the state change, because the pad and bus callbacks use it as soon as playback
  // starts.
  priv->pipeline = pipeline.get ();

  // The analysis runs under a monitor of its own, so that a faulty file shows in the reports.
  ObjectPtr<NmbValidateMonitor> monitor (nmb_validate_monitor_factory_create (
      NMB_OBJECT (pipeline.get ()), nmb_validate_reporter_get_runner (reporter (self)), nullptr));
  if (monitor)
    nmb_validate_reporter_set_handle_g_logs (NMB_VALIDATE_REPORTER (monitor.get ()));

  g_signal_connect (decodebin, "pad-added", G_CALLBACK (on_pad_added), self);
  priv->loop = g_main_loop_new (nullptr, FALSE);
  ObjectPtr<NmbBus> bus (nmb_pipeline_get_bus (NMB_PIPELINE (pipeline.get ())));
  nmb_bus_add_signal_watch (bus.get ());
  gulong handler = g_signal_connect (bus.get (), "message", G_CALLBACK (on_bus_message), self);

  // When the start fails the loop is not entered, since no end of stream would come to leave it.
  if (nmb_element_set_state (pipeline.get (), NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE)
    nmb_validate_printf (nullptr, "Pipeline failed to go to PLAYING state\n");
  else
    g_main_loop_run (priv->loop);

  // Going to NULL ends the streaming threads, so no probe is still recording when the lists below
  // are changed without the lock.
  nmb_element_set_state (pipeline.get (), NMB_STATE_NULL);
  // Segments were put at the head as they came; the file lists them in arrival order.
  for (GList *l = file_node (self)->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    // Must wait until recording is over: add_frame takes the head for the current segment, and
    // after this the head is the oldest one.
    stream->segments = g_list_reverse (stream->segments);
  }
  // The handler and the signal watch go before the loop is released, because on_bus_message quits
  // that loop.
  g_signal_handler_disconnect (bus.get (), handler);
  nmb_bus_remove_signal_watch (bus.get ());
  g_main_loop_unref (priv->loop);
  priv->loop = nullptr;
  priv->pipeline = nullptr;
  if (monitor)
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (monitor.get ()));
}

// Names the failure in the log. The results handled are the same four for which new_discover gives
// up.
void log_discovery_failure (NmbDiscovererInfo *info)
{
  switch (nmb_discoverer_info_get_result (info)) {
    case NMB_DISCOVERER_URI_INVALID:
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "URI is not valid");
      break;
    case NMB_DISCOVERER_TIMEOUT:
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Analyzing URI timed out\n");
      break;
    case NMB_DISCOVERER_BUSY:
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Discoverer was busy\n");
      break;
    case NMB_DISCOVERER_MISSING_PLUGINS: {
      NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Missing plugins");
      const gchar *const *details = nmb_discoverer_info_get_missing_elements_installer_details (info);
      // The list ends with null and may itself be null, hence both tests.
      for (; details && *details; ++details)
        NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "(%s)", *details);
      break;
    }
    default:
      break;
  }
}

// A null text still gives a line, made of the indent and the line break alone, so nodes without a
// stored text can be passed in.
void append_line (std::string &out, int indent, const gchar *text)
{
  out.append (static_cast<size_t> (indent), ' ');
  out += text ? text : "";
  out += '\n';
}

} // namespace

extern "C" {

// Makes a writer without streams, to be filled through the add functions. The floating reference
// is sunk, so the caller owns the result.
NmbValidateMediaDescriptorWriter *nmb_validate_media_descriptor_writer_new (NmbValidateRunner *runner, const gchar *uri,
                                                                            NmbClockTime duration, gboolean seekable)
{
  auto *writer = static_cast<NmbValidateMediaDescriptorWriter *> (
      g_object_ref_sink (g_object_new (NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_WRITER, "validate-runner", runner, nullptr)));
  NmbValidateMediaFileNode *file = file_node (writer);
  file->uri = g_strdup (uri);
  file->duration = duration;
  file->seekable = seekable;
  file->str_close = g_strdup ("</file>");
  return writer;
}

// Discovers the URI, creates one node per stream and, with the full flag, plays the file as well.
// Check the result for NULL rather than err: several failures are only logged or reported and
// leave err unset.
NmbValidateMediaDescriptorWriter *
nmb_validate_media_descriptor_writer_new_discover (NmbValidateRunner *runner, const gchar *uri,
                                                   NmbValidateMediaDescriptorWriterFlags flags, GError **err)
{
  g_return_val_if_fail (uri != nullptr, nullptr);
  // Discovery may take up to 60 seconds before it is given up as timed out.
  ObjectPtr<NmbDiscoverer> discoverer (nmb_discoverer_new (60 * NMB_SECOND, err));
  if (!discoverer) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Could not create discoverer");
    return nullptr;
  }
  // A local error shows a failure even when the caller passed a null err; g_propagate_error then
  // hands it over, or frees it when there is nobody to take it.
  GError *error = nullptr;
  ObjectPtr<NmbDiscovererInfo> info (nmb_discoverer_discover_uri (discoverer.get (), uri, &error));
  if (error) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Could not discover URI: %s (error: %s)", uri, error->message);
    g_propagate_error (err, error);
    return nullptr;
  }
  if (!info)
    return nullptr;
  switch (nmb_discoverer_info_get_result (info.get ())) {
    case NMB_DISCOVERER_URI_INVALID:
    case NMB_DISCOVERER_TIMEOUT:
    case NMB_DISCOVERER_BUSY:
    case NMB_DISCOVERER_MISSING_PLUGINS:
      log_discovery_failure (info.get ());
      return nullptr;
    default:
      break;
  }

  ObjectPtr<NmbDiscovererStreamInfo> top (nmb_discoverer_info_get_stream_info (info.get ()));
  ObjectPtr<NmbValidateMediaDescriptorWriter> writer (nmb_validate_media_descriptor_writer_new (
      runner, nmb_discoverer_info_get_uri (info.get ()), nmb_discoverer_info_get_duration (info.get ()),
      nmb_discoverer_info_get_seekable (info.get ())));
  if (!top) {
    // The writer exists only so that this report reaches the runner; the result stays NULL.
    nmb_validate_report (reporter (writer.get ()), g_quark_from_static_string ("file-checking::no-stream-info"),
                         "Discoverer info, does not contain the stream info");
    return nullptr;
  }
  auto *priv = writer->priv;
  // Has to be stored before the streams are added, because add_discovered_stream reads it to
  // choose the form of the caps.
  priv->flags = flags;
  if (flags & NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS)
    nmb_validate_reporter_set_handle_g_logs (reporter (writer.get ()));
  if (const NmbTagList *tags = nmb_discoverer_info_get_tags (info.get ()))
    nmb_validate_media_descriptor_writer_add_taglist (writer.get (), tags);

  NmbValidateMediaFileNode *file = file_node (writer.get ());
  // In a container the top entry describes the container: its caps become the file's, and only the
  // listed streams get nodes.
  if (NMB_IS_DISCOVERER_CONTAINER_INFO (top.get ())) {
    file->caps = nmb_discoverer_stream_info_get_caps (top.get ());
    GList *streams = nmb_discoverer_info_get_stream_list (info.get ());
    for (GList *l = streams; l; l = l->next)
      add_discovered_stream (writer.get (), static_cast<NmbDiscovererStreamInfo *> (l->data));
    nmb_discoverer_stream_info_list_free (streams);
  } else {
    ObjectPtr<NmbDiscovererStreamInfo> current (static_cast<NmbDiscovererStreamInfo *> (g_object_ref (top.get ())));
    // Without a container, a top entry that is neither audio nor video but has a successor is
    // treated as a wrapper: it gives the file its caps, and the streams start at the next entry.
    // Without a successor it is recorded as a stream itself.
    if (!NMB_IS_DISCOVERER_AUDIO_INFO (top.get ()) && !NMB_IS_DISCOVERER_VIDEO_INFO (top.get ())) {
      if (ObjectPtr<NmbDiscovererStreamInfo> next{nmb_discoverer_stream_info_get_next (top.get ())}) {
        file->caps = nmb_discoverer_stream_info_get_caps (top.get ());
        current = std::move (next);
      }
    }
    while (current) {
      add_discovered_stream (writer.get (), current.get ());
      // The successor is fetched while the current entry is still held; only then does reset drop
      // the current one.
      current.reset (nmb_discoverer_stream_info_get_next (current.get ()));
    }
    // With a wrapper, its caps replace those merged from the streams, so playback stops at the
    // wrapper's format.
    if (file->caps) {
      if (priv->raw_caps)
        nmb_caps_unref (priv->raw_caps);
      priv->raw_caps = nmb_caps_copy (file->caps);
    }
  }

  if (flags & NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL)
    run_frame_analysis (writer.get (), uri);
  return writer.release ();
}

// Adds a stream known only by its pad. The node has no id, so tags cannot be added to it by stream
// id, and its text carries the id 0. A pad that already has a node is not added twice.
gboolean nmb_validate_media_descriptor_writer_add_pad (NmbValidateMediaDescriptorWriter *writer, NmbPad *pad)
{
  g_return_val_if_fail (has_file_node (writer), FALSE);
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  if (stream_with_pad (writer, pad))
    return FALSE;
  auto *stream = media_stream_node_new ();
  // The node keeps its own reference, so comparing pads by address stays valid for as long as the
  // node holds the pad.
  stream->pad = static_cast<NmbPad *> (g_object_ref (pad));
  stream->caps = nmb_pad_get_current_caps (pad);
  stream->str_open = g_markup_printf_escaped ("<stream padname=\"%s\" caps=\"%s\" id=\"%i\">", NMB_PAD_NAME (pad),
                                              caps_text (stream->caps).c_str (), 0);
  stream->str_close = g_strdup ("</stream>");
  NmbValidateMediaFileNode *file = file_node (writer);
  file->streams = g_list_prepend (file->streams, stream);
  return FALSE;
}

// Adds to the tags of the file itself. TRUE means that an equal list was already there, FALSE that
// this one is new.
gboolean nmb_validate_media_descriptor_writer_add_taglist (NmbValidateMediaDescriptorWriter *writer,
                                                           const NmbTagList *taglist)
{
  g_return_val_if_fail (has_file_node (writer), FALSE);
  g_return_val_if_fail (NMB_IS_TAG_LIST (taglist), FALSE);
  return add_tag_to (&file_node (writer)->tags, taglist);
}

// Works as add_taglist does, but for one stream. FALSE has two meanings here: the tags were new,
// or no stream has that id, in which case a warning is logged.
gboolean nmb_validate_media_descriptor_writer_add_tags (NmbValidateMediaDescriptorWriter *writer,
                                                        const gchar *stream_id, const NmbTagList *taglist)
{
  g_return_val_if_fail (has_file_node (writer), FALSE);
  g_return_val_if_fail (NMB_IS_TAG_LIST (taglist), FALSE);
  NmbValidateMediaStreamNode *stream = stream_with_id (writer, stream_id);
  if (!stream) {
    NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Could not find stream with id: %s", stream_id);
    return FALSE;
  }
  return add_tag_to (&stream->tags, taglist);
}

// Records one buffer as the next frame of the stream bound to the pad. analysis_probe calls this
// from streaming threads, so the caller must not already hold the descriptor's lock. FALSE means
// that no stream has this pad.
gboolean nmb_validate_media_descriptor_writer_add_frame (NmbValidateMediaDescriptorWriter *writer, NmbPad *pad,
                                                         NmbBuffer *buf)
{
  g_return_val_if_fail (has_file_node (writer), FALSE);
  g_return_val_if_fail (NMB_IS_BUFFER (buf), FALSE);
  // Every stream's thread records here: the file's marks too go under the lock.
  nmb::ScopedLock lock (&NMB_VALIDATE_MEDIA_DESCRIPTOR (writer)->lock);
  NmbValidateMediaFileNode *file = file_node (writer);
  file->frame_detection = 1;
  file->skip_parsers = (writer->priv->flags & NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER) ? 1 : 0;
  NmbValidateMediaStreamNode *stream = stream_with_pad (writer, pad);
  if (!stream)
    return FALSE;
  auto *frame = media_frame_node_new ();
  // The length of the list before appending, so the first frame gets 0 and ids have no gaps.
  frame->id = frame_tail (writer, stream).count;
  frame->offset = NMB_BUFFER_OFFSET (buf);
  frame->offset_end = NMB_BUFFER_OFFSET_END (buf);
  frame->duration = NMB_BUFFER_DURATION (buf);
  frame->pts = NMB_BUFFER_PTS (buf);
  frame->dts = NMB_BUFFER_DTS (buf);
  // Buffers carry only the opposite mark: a frame that is not a delta unit counts as a keyframe.
  frame->is_keyframe = !NMB_BUFFER_FLAG_IS_SET (buf, NMB_BUFFER_FLAG_DELTA_UNIT);
  // A buffer that comes before any segment has no running time to give.
  frame->running_time =
      stream->segments
          ? nmb_segment_to_running_time (&static_cast<NmbValidateSegmentNode *> (stream->segments->data)->segment,
                                         NMB_FORMAT_TIME, frame->pts)
          : NMB_CLOCK_TIME_NONE;

  GCharPtr checksum;
  NmbMapInfo map;
  if (nmb_buffer_map (buf, &map, NMB_MAP_READ)) {
    checksum.reset (g_compute_checksum_for_data (G_CHECKSUM_MD5, map.data, map.size));
    nmb_buffer_unmap (buf, &map);
  } else {
    // A buffer that cannot be mapped gets the MD5 of no data. The frame thus still has a checksum
    // attribute, without which the parser refuses it.
    checksum.reset (g_compute_checksum_for_data (G_CHECKSUM_MD5, nullptr, 0));
  }
  // The text is made here while the checksum still exists; the node does not store the checksum in
  // a field of its own. Unknown 64-bit values go out as 18446744073709551615, which the parser
  // reads back as the same number.
  frame->str_open = g_markup_printf_escaped (
      " <frame duration=\"%" G_GUINT64_FORMAT "\" id=\"%i\" is-keyframe=\"%s\" offset=\"%" G_GUINT64_FORMAT
      "\" offset-end=\"%" G_GUINT64_FORMAT "\" pts=\"%" G_GUINT64_FORMAT "\" dts=\"%" G_GUINT64_FORMAT
      "\" running-time=\"%" G_GUINT64_FORMAT "\" checksum=\"%s\"/>",
      frame->duration, static_cast<gint> (frame->id), frame->is_keyframe ? "true" : "false", frame->offset,
      frame->offset_end, frame->pts, frame->dts, frame->running_time, checksum.get ());
  append_frame (writer, stream, frame);
  return TRUE;
}

// Joins the texts stored in the nodes into one document; only the file and streams lines are
// formatted here. Changing a field of a node after it was recorded therefore does not change the
// output. Takes no lock, so recording should be over.
gchar *nmb_validate_media_descriptor_writer_serialize (NmbValidateMediaDescriptorWriter *writer)
{
  g_return_val_if_fail (has_file_node (writer), nullptr);
  const NmbValidateMediaFileNode *file = file_node (writer);
  std::string out;
  GCharPtr line (g_markup_printf_escaped ("<file duration=\"%" G_GUINT64_FORMAT
                                          "\" frame-detection=\"%i\" skip-parsers=\"%i\" uri=\"%s\" "
                                          "seekable=\"%s\">",
                                          file->duration, file->frame_detection, file->skip_parsers,
                                          file->uri ? file->uri : "", file->seekable ? "true" : "false"));
  append_line (out, 0, line.get ());
  // The caps text may hold quotes, which are escaped here so that they do not end the attribute
  // early.
  line.reset (g_markup_printf_escaped ("<streams caps=\"%s\">", file->caps ? caps_text (file->caps).c_str () : ""));
  append_line (out, 2, line.get ());

  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    append_line (out, 4, stream->str_open);
    append_line (out, 6, "<segments>");
    // Printed in list order, which is arrival order only once run_frame_analysis has reversed the
    // list.
    for (GList *s = stream->segments; s; s = s->next)
      append_line (out, 8, static_cast<NmbValidateSegmentNode *> (s->data)->str_open);
    append_line (out, 6, "</segments>");
    for (GList *f = stream->frames; f; f = f->next)
      append_line (out, 6, static_cast<NmbValidateMediaFrameNode *> (f->data)->str_open);
    // Streams without tags have no node and get no tags element, unlike segments, whose element is
    // written even when empty.
    if (stream->tags) {
      append_line (out, 6, stream->tags->str_open);
      for (GList *t = stream->tags->tags; t; t = t->next)
        append_line (out, 8, static_cast<NmbValidateMediaTagNode *> (t->data)->str_open);
      append_line (out, 6, stream->tags->str_close);
    }
    append_line (out, 4, stream->str_close);
  }
  append_line (out, 2, "</streams>");
  if (file->tags) {
    append_line (out, 2, file->tags->str_open);
    for (GList *t = file->tags->tags; t; t = t->next)
      append_line (out, 4, static_cast<NmbValidateMediaTagNode *> (t->data)->str_open);
    append_line (out, 2, file->tags->str_close);
  }
  out += "</file>";
  // Copied into GLib memory, because the string object ends with this function; the caller
  // releases the copy with g_free.
  return g_strdup (out.c_str ());
}

gboolean nmb_validate_media_descriptor_writer_write (NmbValidateMediaDescriptorWriter *writer, const gchar *filename)
{
  g_return_val_if_fail (has_file_node (writer), FALSE);
  g_return_val_if_fail (filename != nullptr, FALSE);
  GCharPtr text (nmb_validate_media_descriptor_writer_serialize (writer));
  // The length -1 means that the text ends at its NUL. No GError is asked for, so a failed write
  // shows only as FALSE.
  return g_file_set_contents (filename, text.get (), -1, nullptr);
}

} // extern "C"
