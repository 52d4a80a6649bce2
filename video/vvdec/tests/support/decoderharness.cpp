#include "decoderharness.h"

#include <mutex>

#include "dec/vvdec.h"

namespace vvdectest {

void init ()
{
  static std::once_flag once;
  std::call_once (once, [] {
    nmb_init (nullptr, nullptr);
    nmb_element_register (nullptr, "vvdec", NMB_RANK_SECONDARY, NMB_TYPE_VVDEC);
    nmb_debug_set_threshold_for_name ("vvdec", NMB_LEVEL_TRACE);
    nmb_debug_set_threshold_for_name ("NMB_PERFORMANCE", NMB_LEVEL_TRACE);
    /* The captures below read the lines; standard error gets them only when asked for. */
    if (!g_getenv ("NMB_DEBUG"))
      nmb_debug_remove_log_function (nmb_debug_log_default);
  });
}

Bytes visible_bytes (NmbBuffer *buffer, const NmbVideoInfo &info)
{
  NmbVideoFrame frame;
  if (!nmb_video_frame_map (&frame, &info, buffer, NMB_MAP_READ))
    throw std::runtime_error ("a decoded picture does not map as video");
  Bytes out;
  const NmbVideoFormatInfo *finfo = frame.info.finfo;
  for (guint p = 0; p < finfo->n_planes; p++) {
    const auto *data = static_cast<const uint8_t *> (frame.data[p]);
    const size_t stride = (size_t)frame.info.stride[p];
    const size_t row =
        (size_t)NMB_VIDEO_INFO_COMP_WIDTH (&frame.info, p) * NMB_VIDEO_INFO_COMP_PSTRIDE (&frame.info, p);
    const size_t rows = (size_t)NMB_VIDEO_INFO_COMP_HEIGHT (&frame.info, p);
    for (size_t r = 0; r < rows; r++)
      out.insert (out.end (), data + r * stride, data + r * stride + row);
  }
  nmb_video_frame_unmap (&frame);
  return out;
}

Bytes concatenated (const std::vector<Picture> &pictures)
{
  Bytes out;
  for (const Picture &p : pictures) {
    Bytes one = visible_bytes (p.buffer.get (), p.info);
    out.insert (out.end (), one.begin (), one.end ());
  }
  return out;
}

LogCapture::LogCapture ()
{
  nmb_debug_add_log_function (log, this, nullptr);
}

LogCapture::~LogCapture ()
{
  nmb_debug_remove_log_function_by_data (this);
}

void LogCapture::log (NmbDebugCategory *category, NmbDebugLevel, const gchar *, const gchar *, gint, gpointer,
                      NmbDebugMessage *message, gpointer user_data)
{
  const std::string name = nmb_debug_category_get_name (category);
  if (name != "vvdec" && name != "NMB_PERFORMANCE")
    return;
  auto *self = static_cast<LogCapture *> (user_data);
  std::lock_guard<std::mutex> lock (self->mutex_);
  self->lines_.emplace_back (nmb_debug_message_get (message));
}

std::vector<std::string> LogCapture::lines () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return lines_;
}

size_t LogCapture::count (const std::string &prefix) const
{
  std::lock_guard<std::mutex> lock (mutex_);
  size_t n = 0;
  for (const auto &line : lines_)
    n += line.rfind (prefix, 0) == 0;
  return n;
}

DecoderHarness::DecoderHarness (bool video_meta)
{
  init ();
  h_ = nmb_harness_new ("vvdec");
  if (!h_)
    throw std::runtime_error ("no vvdec element");
  if (video_meta)
    nmb_harness_add_propose_allocation_meta (h_, nmb_video_meta_api_get_type (), nullptr);
  nmb_pad_add_probe (h_->sinkpad, (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                     on_output, this, nullptr);
}

DecoderHarness::~DecoderHarness ()
{
  nmb_harness_teardown (h_);
}

NmbPadProbeReturn DecoderHarness::on_output (NmbPad *, NmbPadProbeInfo *info, gpointer user_data)
{
  auto *self = static_cast<DecoderHarness *> (user_data);
  std::lock_guard<std::mutex> lock (self->mutex_);
  if (NMB_PAD_PROBE_INFO_TYPE (info) & NMB_PAD_PROBE_TYPE_BUFFER) {
    NmbBuffer *buffer = NMB_PAD_PROBE_INFO_BUFFER (info);
    self->pictures_.push_back ({nmb::BufferRef::ref (buffer), self->current_, visible_bytes (buffer, self->current_)});
  } else if (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) == NMB_EVENT_CAPS) {
    NmbCaps *caps = nullptr;
    nmb_event_parse_caps (NMB_PAD_PROBE_INFO_EVENT (info), &caps);
    nmb_video_info_from_caps (&self->current_, caps);
    self->caps_events_++;
  }
  return NMB_PAD_PROBE_OK;
}

bool DecoderHarness::start (int width, int height)
{
  gchar *caps = g_strdup_printf ("video/x-h266, stream-format=(string)byte-stream, alignment=(string)au, "
                                 "width=(int)%d, height=(int)%d, framerate=(fraction)25/1",
                                 width, height);
  bool ok = nmb_harness_set_src_caps_str (h_, caps);
  g_free (caps);
  return ok;
}

NmbFlowReturn DecoderHarness::push (const AccessUnit &unit, NmbClockTime pts, NmbClockTime dts, NmbClockTime duration,
                                    bool discont)
{
  NmbBuffer *buffer = nmb_buffer_new_memdup (unit.bytes.data (), unit.bytes.size ());
  NMB_BUFFER_PTS (buffer) = pts;
  NMB_BUFFER_DTS (buffer) = dts;
  NMB_BUFFER_DURATION (buffer) = duration;
  if (!unit.random_access)
    NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
  if (discont)
    NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DISCONT);
  /* The harness keeps its own queue; the probe has the pictures already. */
  NmbFlowReturn ret = nmb_harness_push (h_, buffer);
  while (NmbBuffer *out = nmb_harness_try_pull (h_))
    nmb_buffer_unref (out);
  return ret;
}

NmbFlowReturn DecoderHarness::push_all (const std::vector<AccessUnit> &units, size_t first, size_t end)
{
  for (size_t i = first; i < units.size () && i < end; i++) {
    NmbFlowReturn ret = push (units[i], i * kFrameDuration);
    if (ret != NMB_FLOW_OK)
      return ret;
  }
  return NMB_FLOW_OK;
}

bool DecoderHarness::eos ()
{
  bool ok = nmb_harness_push_event (h_, nmb_event_new_eos ());
  while (NmbBuffer *out = nmb_harness_try_pull (h_))
    nmb_buffer_unref (out);
  return ok;
}

void DecoderHarness::flush ()
{
  nmb_harness_push_event (h_, nmb_event_new_flush_start ());
  nmb_harness_push_event (h_, nmb_event_new_flush_stop (TRUE));
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  nmb_harness_push_event (h_, nmb_event_new_segment (&segment));
}

std::vector<Picture> DecoderHarness::take_pictures ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return std::exchange (pictures_, {});
}

size_t DecoderHarness::caps_events () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return caps_events_;
}

std::vector<BusMessage> DecoderHarness::messages (NmbMessageType type)
{
  std::vector<BusMessage> out;
  NmbBus *bus = nmb_harness_get_bus (h_);
  while (NmbMessage *message = nmb_bus_pop_filtered (bus, type)) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    if (NMB_MESSAGE_TYPE (message) == NMB_MESSAGE_ERROR)
      nmb_message_parse_error (message, &error, &debug);
    else
      nmb_message_parse_warning (message, &error, &debug);
    out.push_back ({NMB_MESSAGE_TYPE (message), error ? error->domain : 0, error ? error->code : 0,
                    error ? error->message : "", debug ? debug : ""});
    g_clear_error (&error);
    g_free (debug);
    nmb_message_unref (message);
  }
  nmb_object_unref (bus);
  return out;
}

} // namespace vvdectest
