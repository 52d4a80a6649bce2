/*
 * Creates, counts and frees the two boxed objects that codecs pass around. Each starts with one
 * reference that belongs to its creator; ref and unref count atomically, so references may be
 * taken and dropped on different threads without a lock, and whichever call drops the last one
 * releases what the object owns. A frame also carries one user data pointer with a destroy notify,
 * which runs when the data is replaced or when the frame dies.
 */
#include <nmb/video/video-utils.h>

#include <nmb/event.h>

namespace {

// Detaches the data from the frame before calling notify, so a notify that looks at the frame or
// changes its data again finds nothing left to release twice.
void clear_user_data (NmbVideoCodecFrame *frame)
{
  GDestroyNotify notify = frame->user_data_destroy_notify;
  gpointer data = frame->user_data;
  frame->user_data = nullptr;
  frame->user_data_destroy_notify = nullptr;
  if (notify)
    notify (data);
}

} // namespace

extern "C" {

G_DEFINE_BOXED_TYPE (NmbVideoCodecState, nmb_video_codec_state, nmb_video_codec_state_ref, nmb_video_codec_state_unref)
G_DEFINE_BOXED_TYPE (NmbVideoCodecFrame, nmb_video_codec_frame, nmb_video_codec_frame_ref, nmb_video_codec_frame_unref)

GType nmb_video_codec_frame_flags_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GFlagsValue values[] = {
        {NMB_VIDEO_CODEC_FRAME_FLAG_DECODE_ONLY, "NMB_VIDEO_CODEC_FRAME_FLAG_DECODE_ONLY", "decode-only"},
        {NMB_VIDEO_CODEC_FRAME_FLAG_SYNC_POINT, "NMB_VIDEO_CODEC_FRAME_FLAG_SYNC_POINT", "sync-point"},
        {NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME, "NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME", "force-keyframe"},
        {NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME_HEADERS, "NMB_VIDEO_CODEC_FRAME_FLAG_FORCE_KEYFRAME_HEADERS",
         "force-keyframe-headers"},
        {NMB_VIDEO_CODEC_FRAME_FLAG_CORRUPTED, "NMB_VIDEO_CODEC_FRAME_FLAG_CORRUPTED", "corrupted"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave (&type_id, g_flags_register_static ("NmbVideoCodecFrameFlags", values));
  }
  return type_id;
}

NmbVideoCodecState *_nmb_video_codec_state_new (void)
{
  auto *state = g_new0 (NmbVideoCodecState, 1);
  state->ref_count = 1;
  nmb_video_info_init (&state->info);
  return state;
}

NmbVideoCodecState *nmb_video_codec_state_ref (NmbVideoCodecState *state)
{
  g_return_val_if_fail (state != nullptr, nullptr);
  g_atomic_int_inc (&state->ref_count);
  return state;
}

void nmb_video_codec_state_unref (NmbVideoCodecState *state)
{
  g_return_if_fail (state != nullptr);
  if (!g_atomic_int_dec_and_test (&state->ref_count))
    return;
  if (state->caps)
    nmb_caps_unref (state->caps);
  if (state->allocation_caps)
    nmb_caps_unref (state->allocation_caps);
  if (state->codec_data)
    nmb_buffer_unref (state->codec_data);
  g_free (state);
}

NmbVideoCodecFrame *_nmb_video_codec_frame_new (void)
{
  auto *frame = g_new0 (NmbVideoCodecFrame, 1);
  frame->ref_count = 1;
  // Zero is a real time, so the zeroed allocation cannot stand for unknown; likewise
  // distance_from_sync needs -1, because 0 means a sync point.
  frame->dts = NMB_CLOCK_TIME_NONE;
  frame->pts = NMB_CLOCK_TIME_NONE;
  frame->duration = NMB_CLOCK_TIME_NONE;
  frame->deadline = NMB_CLOCK_TIME_NONE;
  frame->distance_from_sync = -1;
  return frame;
}

NmbVideoCodecFrame *nmb_video_codec_frame_ref (NmbVideoCodecFrame *frame)
{
  g_return_val_if_fail (frame != nullptr, nullptr);
  g_atomic_int_inc (&frame->ref_count);
  return frame;
}

void nmb_video_codec_frame_unref (NmbVideoCodecFrame *frame)
{
  g_return_if_fail (frame != nullptr);
  if (!g_atomic_int_dec_and_test (&frame->ref_count))
    return;
  // User data goes first, while the buffers and held events are still in place for a notify that
  // reads them.
  clear_user_data (frame);
  if (frame->input_buffer)
    nmb_buffer_unref (frame->input_buffer);
  if (frame->output_buffer)
    nmb_buffer_unref (frame->output_buffer);
  g_list_free_full (frame->events, (GDestroyNotify)nmb_event_unref);
  g_free (frame);
}

void nmb_video_codec_frame_set_user_data (NmbVideoCodecFrame *frame, gpointer user_data, GDestroyNotify notify)
{
  g_return_if_fail (frame != nullptr);
  // The old notify runs even when the same pointer is set again, so data that this notify frees
  // must not be passed back in.
  clear_user_data (frame);
  frame->user_data = user_data;
  frame->user_data_destroy_notify = notify;
}

gpointer nmb_video_codec_frame_get_user_data (NmbVideoCodecFrame *frame)
{
  g_return_val_if_fail (frame != nullptr, nullptr);
  return frame->user_data;
}

} // extern "C"
