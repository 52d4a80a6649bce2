/* Where the pictures of a YUV4MPEG2 stream start. A picture costs its frame line plus its
 * fixed size, so one known position predicts all those after it as long as the frame lines are
 * the plain "FRAME\n": only the positions that break the prediction are kept (a stream header,
 * a frame line with parameters), which keeps a plain stream's index at one entry however long
 * it is. Positions are byte offsets of a picture's frame line, or of the stream header that
 * comes before it. */
#pragma once

#include <glib.h>

#include <optional>
#include <vector>

namespace nmb::y4m {

class PictureIndex {
public:
  /* Forgets everything. */
  void clear ()
  {
    entries_.clear ();
    contiguous_ = 0;
    irregular_ = false;
  }
  bool empty () const { return entries_.empty (); }

  /* A stream header of `header_bytes` bytes at `offset` comes before `picture`, and pictures
   * from there on cost `stride` bytes each with a plain frame line. */
  void add_header (guint64 picture, guint64 offset, guint64 header_bytes, guint64 stride);
  /* `picture`'s frame line starts at `offset`, and the picture with its frame line takes
   * `bytes`. */
  void add_picture (guint64 picture, guint64 offset, guint64 bytes);

  /* Where to start reading for `picture`: exact for pictures seen and for those that follow a
   * seen one through plain frame lines; a guess that is never past the picture otherwise. None
   * before any header is known. */
  std::optional<guint64> offset_of (guint64 picture) const;
  /* Where a seek to `picture` should start reading: offset_of while the stream has shown only
   * plain frame lines; once frame lines carried parameters, guesses past the pictures seen from
   * the start on could land inside a picture, so reading starts at the first picture not seen
   * yet (or at `picture` itself when it was seen). */
  std::optional<guint64> seek_offset (guint64 picture) const;

  /* The picture whose frame line (or stream header) starts exactly at `offset`, when the index
   * places one there. */
  std::optional<guint64> picture_at (guint64 offset) const;
  /* The last picture starting at or before `offset`, as offset_of would place it. */
  std::optional<guint64> picture_before (guint64 offset) const;

private:
  struct Entry {
    guint64 picture;
    guint64 offset; /* where reading for the picture starts: its stream header or frame line */
    guint64 next;   /* where the following picture starts */
    guint64 stride; /* bytes of a picture with a plain frame line */
  };
  /* The entry with the greatest picture number not above `picture`, or null. */
  const Entry *governing (guint64 picture) const;
  /* The entry with the greatest offset not above `offset`, or null. */
  const Entry *governing_offset (guint64 offset) const;
  /* Where a picture after the entry's own starts, when the frame lines in between are plain;
   * G_MAXUINT64 for a position past what 64 bits count. */
  static guint64 predict (const Entry &e, guint64 picture)
  {
    guint64 bytes, offset;
    if (__builtin_mul_overflow (picture - e.picture - 1, e.stride, &bytes) ||
        __builtin_add_overflow (e.next, bytes, &offset))
      return G_MAXUINT64;
    return offset;
  }
  void put (const Entry &entry);

  std::vector<Entry> entries_; /* sorted by picture number, and so by offset */
  guint64 contiguous_ = 0;     /* pictures 0 .. contiguous_ - 1 were all seen */
  bool irregular_ = false;     /* some frame line was not the plain one */
};

} // namespace nmb::y4m
