/*
 * Picks the expected frame to start from after a segment, and spells out how a received buffer
 * differs from its expected one. The two functions share no state: the cursor is a link of the
 * caller's own list, and the comparison looks at one pair of buffers at a time. Differences come
 * back as message texts, so nothing here reports them or takes a monitor lock.
 */
#include "nmb/validate/monitor/pad-monitor-expected.h"

#include <nmb/memory.h>

#include "nmb/validate/base/private.h"

namespace nmb::validate::pad {

namespace {

/* A read mapping that is released with its scope. */
class ReadMapping {
public:
  explicit ReadMapping (NmbBuffer *buffer) : buffer_ (buffer)
  {
    mapped_ = nmb_buffer_map (buffer, &info_, NMB_MAP_READ);
  }
  ~ReadMapping ()
  {
    if (mapped_)
      nmb_buffer_unmap (buffer_, &info_);
  }
  // A copy would unmap the same mapping a second time.
  ReadMapping (const ReadMapping &) = delete;
  ReadMapping &operator= (const ReadMapping &) = delete;

  bool mapped () const { return mapped_; }
  const guint8 *data () const { return info_.data; }
  gsize size () const { return info_.size; }

private:
  NmbBuffer *buffer_;
  NmbMapInfo info_{};
  bool mapped_ = false;
};

bool is_key_unit (NmbBuffer *buffer)
{
  return !NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
}

const char *true_false (bool value)
{
  return value ? "True" : "False";
}

} // namespace

// Walks back from the tail by DTS, or PTS where there is no DTS; untimed buffers are skipped. With
// key units at 0 and 50 and delta units at 25 and 75, a start of 60 gives 50. A start of 30 passes
// 75 and 50, meets the delta unit 25 and goes on back to 0.
GList *expected_cursor_for_segment (GList *buffers, guint64 start)
{
  bool want_key_unit = false;
  for (GList *l = g_list_last (buffers); l; l = l->prev) {
    auto *buffer = static_cast<NmbBuffer *> (l->data);
    const NmbClockTime time = NMB_BUFFER_DTS_OR_PTS (buffer);
    if (!NMB_CLOCK_TIME_IS_VALID (time))
      continue;
    if (time <= start) {
      if (is_key_unit (buffer))
        return l;
      // A delta unit depends on a key unit before it, so from here on the next key unit met ends
      // the walk, even one timed after the start.
      want_key_unit = true;
    } else if (want_key_unit && is_key_unit (buffer)) {
      return l;
    }
  }
  return buffers;
}

std::vector<std::string> compare_with_expected (NmbBuffer *buffer, NmbBuffer *expected)
{
  std::vector<std::string> out;
  auto compare_time = [&] (const char *what, NmbClockTime got, NmbClockTime want) {
    out.push_back (format ("buffer %p\aA %s " NMB_TIME_FORMAT " different than expected: " NMB_TIME_FORMAT, buffer,
                           what, NMB_TIME_ARGS (got), NMB_TIME_ARGS (want)));
  };
  // A PTS missing on either side is no difference, whereas DTS and duration are compared even when
  // one side is unset.
  if (NMB_BUFFER_PTS_IS_VALID (buffer) && NMB_BUFFER_PTS_IS_VALID (expected) &&
      NMB_BUFFER_PTS (buffer) != NMB_BUFFER_PTS (expected))
    compare_time ("PTS", NMB_BUFFER_PTS (buffer), NMB_BUFFER_PTS (expected));
  if (NMB_BUFFER_DTS (buffer) != NMB_BUFFER_DTS (expected))
    compare_time ("DTS", NMB_BUFFER_DTS (buffer), NMB_BUFFER_DTS (expected));
  if (NMB_BUFFER_DURATION (buffer) != NMB_BUFFER_DURATION (expected))
    compare_time ("DURATION", NMB_BUFFER_DURATION (buffer), NMB_BUFFER_DURATION (expected));
  const bool delta = !is_key_unit (buffer);
  const bool expected_delta = !is_key_unit (expected);
  if (delta != expected_delta)
    out.push_back (format ("buffer %p\aA  Delta unit is set to %s but expected %s", buffer, true_false (delta),
                           true_false (expected_delta)));

  /* A buffer that cannot be read is not compared by content rather than reported falsely. */
  ReadMapping got (buffer);
  ReadMapping want (expected);
  if (got.mapped () && want.mapped ()) {
    GCharPtr checksum{g_compute_checksum_for_data (G_CHECKSUM_MD5, got.data (), got.size ())};
    // The mapped bytes need not end in a terminator, so the length is passed along.
    std::string expected_text (reinterpret_cast<const char *> (want.data ()), want.size ());
    /* The expected content is checksum text, possibly stored with its terminator. */
    while (!expected_text.empty () && expected_text.back () == '\0')
      expected_text.pop_back ();
    if (expected_text != checksum.get ())
      out.push_back (format ("buffer %p\aA checksum %s different from expected: %s", buffer, checksum.get (),
                             expected_text.c_str ()));
  }
  return out;
}

} // namespace nmb::validate::pad
