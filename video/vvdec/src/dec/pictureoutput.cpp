/* Decoded pictures out: the raw format and output state of a picture, renegotiation when they
 * change, the codec frame the picture belongs to, and its output buffer, either wrapping
 * libvvdec's planes (zero-copy) or copied into a buffer of the negotiated pool. */
#include <nmb/buffer.h>
#include <nmb/memory.h>
#include <nmb/video/video-frame.h>
#include <nmb/video/video-meta.h>

#include "category.h"
#include "element.h"
#include "failure.h"
#include "formats.h"
#include "planecopy.h"

namespace nmb::vvdec {

namespace {

/* The picture's planes as if they lay one after the other in one block. */
struct PlaneLayout {
  unsigned n_planes = 0;
  gsize offset[NMB_VIDEO_MAX_PLANES] = {};
  gint stride[NMB_VIDEO_MAX_PLANES] = {};
};

// Offsets grow by height times stride of each plane before. An 8-bit 4:2:0 picture of 1920x1080
// with strides 1920, 960 and 960 gets the offsets 0, 2073600 and 2592000. They also hold for the
// zero-copy buffer, whose memories are appended in the same plane order with the same lengths.
PlaneLayout layout_of (const vvdecFrame &picture)
{
  PlaneLayout layout;
  layout.n_planes = used_planes (color_format_code (picture));
  gsize offset = 0;
  for (unsigned p = 0; p < layout.n_planes; p++) {
    const vvdecPlane &plane = picture.planes[p];
    ensure (plane.ptr != nullptr, "frame contains the requested plane");
    layout.offset[p] = offset;
    layout.stride[p] = (gint)plane.stride;
    // The cast widens the product to gsize before the multiplication takes place.
    offset += (gsize)plane.height * plane.stride;
  }
  return layout;
}

/* Whether buffers laid out like the picture need no video meta to be read with `info`. */
bool matches_default_layout (const NmbVideoInfo &info, const PlaneLayout &layout)
{
  if (info.finfo->n_planes != layout.n_planes)
    return false;
  // The comparison is exact, so padding counts: a picture stride of 2048 where the info expects
  // 1920 already means that the buffer cannot be read without a video meta.
  for (unsigned p = 0; p < layout.n_planes; p++)
    if (info.offset[p] != layout.offset[p] || info.stride[p] != layout.stride[p])
      return false;
  return true;
}

/* With the state lock held: sets a new output state and negotiates when the picture's format,
 * size or interlacing differ from what was negotiated last. On OK the lock is held again. */
NmbFlowReturn handle_resolution_changes (NmbVVdeC *self, StateLock &lock, const vvdecFrame &picture,
                                         NmbVideoFormat format, const FrameLayout &frame_layout)
{
  Instance &inst = instance_of (self);
  // The state is gone once the decoder has been stopped. As on every path here that does not
  // return OK, the lock is released first, because the caller relies on that.
  if (!inst.state) {
    lock.unlock ();
    return NMB_FLOW_FLUSHING;
  }
  const guint width = picture.width, height = picture.height * frame_layout.height_factor;
  // Refers into the guarded state, so it may be used no further than the unlock below.
  const auto &current = inst.state->output_info;
  if (current && (guint)current->width == width && (guint)current->height == height &&
      NMB_VIDEO_INFO_FORMAT (&*current) == format && current->interlace_mode == frame_layout.interlace_mode)
    return NMB_FLOW_OK;

  NMB_INFO_OBJECT (self, "Negotiating format %s frame dimensions %ux%u", nmb_video_format_to_string (format),
                   picture.width, picture.height);
  // An own reference, taken under the lock, keeps the input state alive when another thread
  // replaces or drops the decoder state during negotiation.
  nmb::VideoCodecStatePtr input (nmb_video_codec_state_ref (inst.state->input_state.get ()));
  // Negotiation must run without the state lock: it can lead to vvdec_decide_allocation, which
  // takes this non-recursive mutex itself and would deadlock.
  lock.unlock ();

  auto *dec = NMB_VIDEO_DECODER (self);
  nmb::VideoCodecStatePtr output (nmb_video_decoder_set_interlaced_output_state (
      dec, format, frame_layout.interlace_mode, width, height, input.get ()));
  if (!output)
    return NMB_FLOW_NOT_NEGOTIATED;
  {
    StreamHold hold (self);
    if (!nmb_video_decoder_negotiate (dec))
      return NMB_FLOW_NOT_NEGOTIATED;
  }
  nmb::VideoCodecStatePtr negotiated (nmb_video_decoder_get_output_state (dec));
  ensure (negotiated != nullptr, "the negotiated output state is set");

  lock.lock ();
  // The state may have been dropped while the lock was free, so the check from the start is
  // repeated before anything is written.
  if (!inst.state) {
    lock.unlock ();
    return NMB_FLOW_FLUSHING;
  }
  // From here on a picture with the same size, format and interlace mode takes the early return
  // above and skips negotiation.
  inst.state->output_info = negotiated->info;
  NMB_TRACE_OBJECT (self, "Negotiated format");
  return NMB_FLOW_OK;
}

// Destroy callback of a wrapped plane memory; it deletes the heap copy of the PicturePtr that was
// made for that one memory.
void drop_picture_reference (gpointer data)
{
  delete static_cast<PicturePtr *> (data);
}

/* Wraps each used plane in a read-only memory that keeps the picture alive. */
void set_decoded_frame_as_output_buffer (NmbVideoCodecFrame *frame, NmbBuffer *buffer, const PicturePtr &picture,
                                         const PlaneLayout &layout, const NmbVideoInfo &info, bool video_meta,
                                         NmbVideoFrameFlags frame_flags)
{
  // The plane offsets in the meta count from the start of the buffer, so a memory already present
  // would shift all of them.
  ensure (nmb_buffer_n_memory (buffer) == 0, "the zero-copy buffer is empty");
  const vvdecFrame &pic = picture->frame ();
  for (unsigned p = 0; p < layout.n_planes; p++) {
    const gsize length = (gsize)pic.planes[p].height * pic.planes[p].stride;
    // Each memory owns a PicturePtr of its own, because downstream may free the memories at
    // different times. A three-plane picture therefore stays alive until the last of the three is
    // gone.
    nmb_buffer_append_memory (buffer,
                              nmb_memory_new_wrapped (NMB_MEMORY_FLAG_READONLY, pic.planes[p].ptr, length, 0, length,
                                                      new PicturePtr (picture), drop_picture_reference));
  }
  if (video_meta) {
    NmbVideoMeta *meta =
        nmb_buffer_add_video_meta_full (buffer, frame_flags, NMB_VIDEO_INFO_FORMAT (&info), (guint)info.width,
                                        (guint)info.height, layout.n_planes, layout.offset, layout.stride);
    ensure (meta != nullptr, "the video meta is added");
  }
  ensure (frame->output_buffer == nullptr, "the codec frame has no output buffer yet");
  // The codec frame takes over the buffer. Nothing after this can throw, so the caller can give up
  // its own hold right after the call without a double release.
  frame->output_buffer = buffer;
}

/* Bytes that may be written from a mapped plane's first byte on. */
gsize plane_capacity (const NmbVideoFrame &mapped, unsigned plane)
{
  // With a video meta each plane has its own mapping, otherwise mapping 0 covers the whole buffer.
  // In a mapping of 3110400 bytes with plane 1 at 2073600, that plane's capacity is 1036800, which
  // runs to the end of the mapping and so includes plane 2.
  const NmbMapInfo &map = mapped.map[mapped.meta ? plane : 0];
  return (gsize)(map.data + map.size - static_cast<guint8 *> (mapped.data[plane]));
}

void copy_to_output_buffer (NmbBuffer *buffer, const vvdecFrame &picture, const NmbVideoInfo &info, unsigned n_planes)
{
  /* Made before the log macro, which tests the level of categories that exist. */
  static NmbDebugCategory *const performance = NMB_CAT_PERFORMANCE;
  NMB_CAT_TRACE (performance, "Copying decoded video frame to output");
  ensure (nmb_buffer_n_memory (buffer) > 0, "the output buffer has memory");
  NmbVideoFrame mapped;
  ensure (nmb_video_frame_map (&mapped, &info, buffer, NMB_MAP_WRITE), "the output buffer maps as a video frame");
  const NmbVideoFormatInfo *finfo = mapped.info.finfo;
  for (unsigned p = 0; p < n_planes; p++) {
    gint components[NMB_VIDEO_MAX_COMPONENTS];
    nmb_video_format_info_component (finfo, p, components);
    // The first component stored in the plane supplies the subsampling and pixel stride from which
    // the plane's rows and row bytes are worked out.
    const gint c = components[0];
    const vvdecPlane &plane = picture.planes[p];
    // Row bytes count picture data without padding: 960 chroma samples of 2 bytes make 1920,
    // whatever the stride is.
    const SourcePlane source{plane.ptr, plane.stride, plane.height, (size_t)plane.width * plane.bytesPerSample};
    // Rows come from the field height, since for single-field pictures the negotiated height is
    // twice that of the picture.
    const TargetPlane target{
        static_cast<uint8_t *> (mapped.data[p]),
        (size_t)mapped.info.stride[p],
        (size_t)NMB_VIDEO_FORMAT_INFO_SCALE_HEIGHT (finfo, c, NMB_VIDEO_INFO_FIELD_HEIGHT (&mapped.info)),
        (size_t)NMB_VIDEO_FORMAT_INFO_SCALE_WIDTH (finfo, c, mapped.info.width) * (size_t)finfo->pixel_stride[c],
        plane_capacity (mapped, p),
    };
    // The mapping has no destructor to undo it, and copy_plane throws when the sizes do not fit,
    // so the unmap is done here before the failure travels on to the guard.
    try {
      copy_plane (source, target);
    } catch (...) {
      nmb_video_frame_unmap (&mapped);
      throw;
    }
  }
  nmb_video_frame_unmap (&mapped);
}

} // namespace

// Finds the raw format and frame layout, renegotiates if needed, looks up the codec frame,
// attaches a wrapped or copied buffer and finishes the frame. The state lock is dropped around
// calls into the base class, so nothing read from the state before such a call may be relied on
// after it.
NmbFlowReturn handle_decoded_frame (NmbVVdeC *self, StateLock &lock, PicturePtr picture)
{
  Instance &inst = instance_of (self);
  auto *dec = NMB_VIDEO_DECODER (self);
  const vvdecFrame &pic = picture->frame ();
  // The cts is not used as a time here: it carries the system frame number by which the codec
  // frame is found again.
  ensure (pic.ctsValid, "frames were pushed with cts");
  const guint64 system_frame_number = pic.cts;
  NMB_TRACE_OBJECT (self, "Handling decoded frame %" G_GUINT64_FORMAT, system_frame_number);

  std::optional<NmbVideoFormat> format = raw_format (color_format_code (pic), pic.bitDepth);
  if (!format) {
    NMB_WARNING_OBJECT (self, "Unsupported VVdeC format %s/%u", color_format_name (color_format_code (pic)).c_str (),
                        pic.bitDepth);
    lock.unlock ();
    return NMB_FLOW_NOT_NEGOTIATED;
  }
  std::optional<FrameLayout> frame_layout_opt = frame_layout (frame_format_code (pic));
  if (!frame_layout_opt) {
    NMB_ERROR_OBJECT (self, "Unsupported VVdeC frame format %s", frame_format_name (frame_format_code (pic)).c_str ());
    lock.unlock ();
    return NMB_FLOW_NOT_NEGOTIATED;
  }
  const FrameLayout frame_layout = *frame_layout_opt;
  NmbFlowReturn ret = handle_resolution_changes (self, lock, pic, *format, frame_layout);
  if (ret != NMB_FLOW_OK)
    return ret;

  // Checked before the cast to int below, which would turn a larger number into that of another
  // frame.
  ensure (system_frame_number <= (guint64)G_MAXINT32, "the system frame number fits in a frame number");
  nmb::VideoCodecFramePtr frame (nmb_video_decoder_get_frame (dec, (int)system_frame_number));
  // A picture without a codec frame is dropped and decoding goes on; the lock is still held, as OK
  // requires.
  if (!frame) {
    NMB_WARNING_OBJECT (self, "No frame found for system frame number %" G_GUINT64_FORMAT, system_frame_number);
    return NMB_FLOW_OK;
  }
  /* The element's own hold of the stream lock while it has the codec frame. */
  StreamHold hold (self);
  ensure (inst.state.has_value (), "state is set");
  ensure (inst.state->output_info.has_value (), "output_info is set");
  // Copied, because the state may change or vanish as soon as the lock is released.
  const NmbVideoInfo info = *inst.state->output_info;
  const bool video_meta = inst.state->video_meta_supported;
  const PlaneLayout layout = layout_of (pic);
  // Wrapping works when downstream reads strides and offsets from the meta, or when the picture
  // already has the layout that the info implies. Otherwise the planes are copied into a buffer
  // allocated by the base.
  const bool zero_copy = video_meta || matches_default_layout (info, layout);
  lock.unlock ();

  NmbBuffer *buffer;
  if (zero_copy) {
    buffer = nmb_buffer_new ();
  } else {
    ret = nmb_video_decoder_allocate_output_frame_with_params (dec, frame.get (), nullptr);
    if (ret != NMB_FLOW_OK)
      return ret;
    ensure (frame->output_buffer != nullptr, "output_buffer is set");
    buffer = frame->output_buffer;
  }
  NMB_BUFFER_FLAG_SET (buffer, frame_layout.buffer_flags);
  if (zero_copy) {
    // Frees the new buffer if attaching it fails; after success the codec frame owns it, so this
    // hold is given up without an unref.
    nmb::BufferRef owned (buffer);
    set_decoded_frame_as_output_buffer (frame.get (), buffer, picture, layout, info, video_meta,
                                        frame_layout.frame_flags);
    owned.release ();
  } else {
    copy_to_output_buffer (buffer, pic, info, layout.n_planes);
  }

  // The element's level of the recursive stream lock goes before the frame is pushed, so that the
  // base does not run downstream code with an extra level held.
  hold.release ();
  ret = nmb_video_decoder_finish_frame (dec, frame.release ());
  if (ret != NMB_FLOW_OK)
    return ret;
  NMB_TRACE_OBJECT (self, "Finished frame %" G_GUINT64_FORMAT, system_frame_number);
  // Taken again to meet the contract for OK. The state may have changed in between, so a caller
  // has to check it anew.
  lock.lock ();
  return NMB_FLOW_OK;
}

} // namespace nmb::vvdec
