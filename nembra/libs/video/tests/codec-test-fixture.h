/* What the video decoder and encoder base tests share: a count of the codec frames alive, a
 * trace of what leaves the element, and a harness fixture that fails a test leaking a frame. */
#pragma once

#include <gtest/gtest.h>

#include <nmb/check/harness.h>
#include <nmb/video/video-event.h>
#include <nmb/video/video-utils.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace codec_test {

/* Codec frames alive right now that a toy subclass took in (a leak keeps this above 0). */
inline std::atomic<int> live_frames{0};

inline void track_frame (NmbVideoCodecFrame *frame)
{
  live_frames++;
  nmb_video_codec_frame_set_user_data (frame, nullptr, [] (gpointer) { live_frames--; });
}

/* Hands the oldest of `frames` (a get_frames list, taken over) to `output` until at most `keep`
 * remain; stops at the first failure. */
template <typename Output>
NmbFlowReturn output_oldest (GList *frames, guint keep, Output &&output)
{
  guint n = g_list_length (frames);
  NmbFlowReturn ret = NMB_FLOW_OK;
  for (GList *l = frames; l && n > keep && ret == NMB_FLOW_OK; l = l->next, n--)
    ret = output (nmb_video_codec_frame_ref (static_cast<NmbVideoCodecFrame *> (l->data)));
  g_list_free_full (frames, (GDestroyNotify)nmb_video_codec_frame_unref);
  return ret;
}

/* Buffers (as `describe` words them) and event names, in the order a pad saw them; downstream
 * force-key-unit events are kept for a closer look. */
struct Trace {
  using Describe = std::string (*) (NmbBuffer *);
  explicit Trace (Describe d) : describe (d) {}
  ~Trace ()
  {
    for (NmbEvent *e : key_unit_events)
      nmb_event_unref (e);
  }
  Trace (const Trace &) = delete;
  Trace &operator= (const Trace &) = delete;

  void attach (NmbPad *pad)
  {
    nmb_pad_add_probe (pad, (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), probe,
                       this, nullptr);
  }

  static NmbPadProbeReturn probe (NmbPad *, NmbPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<Trace *> (data);
    std::lock_guard<std::mutex> lock (self->mutex);
    if (info->type & NMB_PAD_PROBE_TYPE_BUFFER) {
      self->items.push_back (self->describe (nmb_pad_probe_info_get_buffer (info)));
    } else if (info->type & NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
      NmbEvent *event = nmb_pad_probe_info_get_event (info);
      if (nmb_video_event_is_force_key_unit (event)) {
        self->items.push_back ("force-key-unit");
        self->key_unit_events.push_back (nmb_event_ref (event));
      } else {
        self->items.push_back (nmb_event_type_get_name (NMB_EVENT_TYPE (event)));
      }
    }
    return NMB_PAD_PROBE_OK;
  }

  Describe describe;
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<NmbEvent *> key_unit_events;
};

/* The first byte of a buffer. */
inline guint8 first_byte (NmbBuffer *buf)
{
  guint8 v = 0;
  nmb_buffer_extract (buf, 0, &v, 1);
  return v;
}

/* A harness around one toy codec element; TearDown checks that no codec frame outlived it. */
template <typename Element>
struct CodecTest : ::testing::Test {
  NmbHarness *h = nullptr;
  Element *element = nullptr;

  void wrap (Element *e)
  {
    element = e;
    h = nmb_harness_new_with_element (NMB_ELEMENT (e), "sink", "src");
  }

  void TearDown () override
  {
    if (h)
      nmb_harness_teardown (h);
    EXPECT_EQ (live_frames.load (), 0) << "codec frames leaked";
  }
};

} // namespace codec_test
