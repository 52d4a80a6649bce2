/*
 * Copies one picture between two buffers whose layouts may differ. Both are mapped as video
 * frames, the source for reading and the destination for writing, and the library's frame copy
 * does the rest. Each mapping is held by a scope object, so every early return undoes what was
 * mapped so far.
 */
#include "y4mcopy.h"

#include <nmb/debug.h>
#include <nmb/video/video-frame.h>

NMB_DEBUG_CATEGORY_STATIC (y4m_copy_debug);
#define NMB_CAT_DEFAULT y4m_copy_debug

namespace {

void ensure_debug ()
{
  // Callers on several threads may arrive together: one registers the category, the others wait
  // for it.
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    NMB_DEBUG_CATEGORY_INIT (y4m_copy_debug, "y4mcopy", 0, "YUV4MPEG2 picture copies");
    g_once_init_leave (&once, 1);
  }
}

/* A mapped picture, unmapped when it goes out of scope. */
class MappedFrame {
public:
  MappedFrame (const NmbVideoInfo *info, NmbBuffer *buffer, guint flags)
      : mapped_ (nmb_video_frame_map (&frame_, info, buffer, flags))
  {
  }
  ~MappedFrame ()
  {
    if (mapped_)
      nmb_video_frame_unmap (&frame_);
  }
  MappedFrame (const MappedFrame &) = delete;
  MappedFrame &operator= (const MappedFrame &) = delete;

  explicit operator bool () const { return mapped_; }
  NmbVideoFrame *get () { return &frame_; }

private:
  // Must stay declared before mapped_: members are initialised in this order, and mapping fills
  // this frame, which its own initialiser would otherwise clear afterwards.
  NmbVideoFrame frame_{};
  bool mapped_;
};

} // namespace

extern "C" gboolean nmb_y4m_copy_picture (NmbBuffer *dest, const NmbVideoInfo *dest_info, NmbBuffer *src,
                                          const NmbVideoInfo *src_info)
{
  // Comes first because the warnings below log to this category.
  ensure_debug ();
  g_return_val_if_fail (dest != nullptr && dest_info != nullptr && src != nullptr && src_info != nullptr, FALSE);
  // A buffer of one field fills every other row of a picture at most: the rest would go out
  // as whatever the memory held.
  if (NMB_VIDEO_INFO_INTERLACE_MODE (dest_info) == NMB_VIDEO_INTERLACE_MODE_ALTERNATE ||
      NMB_VIDEO_INFO_INTERLACE_MODE (src_info) == NMB_VIDEO_INTERLACE_MODE_ALTERNATE) {
    NMB_WARNING ("Cannot copy one field as a picture");
    return FALSE;
  }
  MappedFrame in (src_info, src, NMB_MAP_READ);
  if (!in) {
    NMB_WARNING ("Cannot map input frame");
    return FALSE;
  }
  MappedFrame out (dest_info, dest, NMB_MAP_WRITE);
  if (!out) {
    NMB_WARNING ("Cannot map output frame");
    return FALSE;
  }
  if (!nmb_video_frame_copy (out.get (), in.get ())) {
    NMB_WARNING ("Cannot copy frame");
    return FALSE;
  }
  return TRUE;
}
