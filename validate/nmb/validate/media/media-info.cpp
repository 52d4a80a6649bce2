/*
 * Examines a media file by discovery and by playing it, keeps the findings in an
 * NmbValidateMediaInfo, saves and loads them as key-file text, and compares two such records.
 * Inspection discovers the URI first, because the duration found there sets the time limits of the
 * forward, reverse and track-switching runs after it. Each run builds its own playbin in a
 * TestPipeline, which stops it on the way out, and hands back an error text for the record.
 * Comparison then flags tests that fail now but had no error in the expected record. A record owns
 * its strings and stream tree, so it is initialised before use and cleared afterwards.
 */
#include "nmb/validate/media-info.h"

#include <glib/gstdio.h>
#include <nmb/nmb.h>
#include <nmb/pbutils/pbutils.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "nmb/validate/media/media-descriptor-private.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

using namespace nmb::validate;

namespace {

// Turns the floating reference of a newly made element into one that the returned pointer owns.
// Without the sink, the first object to adopt the element would claim that same reference, and the
// later release here would drop one it does not own. Null gives an empty pointer.
template <typename T>
ObjectPtr<T> sunk (gpointer object)
{
  return ObjectPtr<T> (object ? static_cast<T *> (g_object_ref_sink (object)) : nullptr);
}

// Frees a node together with its whole subtree by recursing through the children list. Null is
// accepted, so a record without stream info needs no check by the caller.
void stream_info_free (NmbValidateStreamInfo *info)
{
  if (!info)
    return;
  if (info->caps)
    nmb_caps_unref (info->caps);
  g_list_free_full (info->children, [] (gpointer p) { stream_info_free (static_cast<NmbValidateStreamInfo *> (p)); });
  g_free (info);
}

// Copies the discoverer's stream tree by recursion: a container gets one child per contained
// stream, in the discoverer's order, and any other stream becomes a leaf. The caller owns the
// result and releases it with stream_info_free.
NmbValidateStreamInfo *stream_info_from_discovered (NmbDiscovererStreamInfo *discovered)
{
  auto *info = g_new0 (NmbValidateStreamInfo, 1);
  // The getter hands over a caps reference, which the node keeps until stream_info_free drops it.
  // It therefore stays valid after the discoverer's objects are gone.
  info->caps = nmb_discoverer_stream_info_get_caps (discovered);
  if (NMB_IS_DISCOVERER_CONTAINER_INFO (discovered)) {
    GList *streams = nmb_discoverer_container_info_get_streams (NMB_DISCOVERER_CONTAINER_INFO (discovered));
    for (GList *l = streams; l; l = l->next)
      info->children = g_list_append (info->children,
                                      stream_info_from_discovered (static_cast<NmbDiscovererStreamInfo *> (l->data)));
    nmb_discoverer_stream_info_list_free (streams);
  }
  return info;
}

// Gives nullopt both for a URI that does not map to a local file name, such as an http one, and
// for a file that cannot be statted. An empty file is different: it gives 0.
std::optional<guint64> local_file_size (const gchar *uri)
{
  GCharPtr filename (g_filename_from_uri (uri, nullptr, nullptr));
  if (!filename)
    return std::nullopt;
  GStatBuf st;
  if (g_stat (filename.get (), &st) != 0)
    return std::nullopt;
  return static_cast<guint64> (st.st_size);
}

// The playbin every playback test runs, with two fake sinks so that nothing is rendered.
struct TestPipeline {
  ObjectPtr<NmbElement> playbin;
  ObjectPtr<NmbBus> bus;

  // An element has to be in the NULL state before its last reference goes, and this body runs
  // before the members are released. That lets the tests return early at any point. The playbin is
  // empty when make_test_pipeline failed.
  ~TestPipeline ()
  {
    if (playbin)
      nmb_element_set_state (playbin.get (), NMB_STATE_NULL);
  }
};

// Fills p only on success; on failure p stays empty and error says why. With sync set, the fake
// sinks consume buffers at playback speed instead of as fast as they arrive.
bool make_test_pipeline (const gchar *uri, bool sync, TestPipeline &p, std::string &error)
{
  auto playbin = sunk<NmbElement> (nmb_element_factory_make ("playbin", "fc-playbin"));
  auto videosink = sunk<NmbElement> (nmb_element_factory_make ("fakesink", "fc-videosink"));
  auto audiosink = sunk<NmbElement> (nmb_element_factory_make ("fakesink", "fc-audiosink"));
  if (!playbin || !videosink || !audiosink) {
    error = "Playbin and/or fakesink not available";
    return false;
  }
  if (sync) {
    g_object_set (videosink.get (), "sync", TRUE, nullptr);
    g_object_set (audiosink.get (), "sync", TRUE, nullptr);
  }
  g_object_set (playbin.get (), "video-sink", videosink.get (), "audio-sink", audiosink.get (), "uri", uri, nullptr);
  p.bus.reset (nmb_element_get_bus (playbin.get ()));
  p.playbin = std::move (playbin);
  return true;
}

// The discoverer's own limit: a file that prerolled for it prerolls again well within it.
constexpr NmbClockTime kPrerollTimeout = 60 * NMB_SECOND;

// How long playing a file to its end may take. The sinks do not keep time, so playing is
// usually much faster than the media's duration; four times it leaves room for slow decoding.
// A media without a known duration gets the preroll limit.
NmbClockTime playback_timeout (NmbClockTime duration)
{
  // For a 10 s file the limit is 4 * 10 + 5 = 45 s. The margin keeps very short files from getting
  // a limit close to zero.
  constexpr NmbClockTime kMargin = 5 * NMB_SECOND;
  // The division bounds the duration so that 4 * duration + kMargin can neither wrap around nor
  // reach NMB_CLOCK_TIME_NONE, which as a timeout would mean waiting forever.
  if (!NMB_CLOCK_TIME_IS_VALID (duration) || duration > (NMB_CLOCK_TIME_NONE - 1 - kMargin) / 4)
    return kPrerollTimeout;
  return 4 * duration + kMargin;
}

// Converts to double before dividing, so that the tenths survive: 2500 ms gives "2.5".
std::string seconds_text (NmbClockTime t)
{
  return format ("%.1f", static_cast<double> (t) / NMB_SECOND);
}

// Brings the pipeline to PAUSED and returns once it has prerolled, which the seek and the selector
// lookup rely on.
bool go_paused (TestPipeline &p, std::string &error)
{
  NmbStateChangeReturn ret = nmb_element_set_state (p.playbin.get (), NMB_STATE_PAUSED);
  if (ret == NMB_STATE_CHANGE_FAILURE) {
    error = "Failed to change pipeline to paused";
    return false;
  }
  // Only an asynchronous change has to be waited for; with the other non-failure results there is
  // no ASYNC_DONE to expect, and waiting would run into the timeout. The filtered pop discards
  // messages of other types that it meets on the way.
  if (ret == NMB_STATE_CHANGE_ASYNC) {
    MessagePtr msg (nmb_bus_timed_pop_filtered (
        p.bus.get (), kPrerollTimeout,
        static_cast<NmbMessageType> (NMB_MESSAGE_ASYNC_DONE | NMB_MESSAGE_ERROR | NMB_MESSAGE_EOS)));
    if (!msg) {
      error = "Timed out after " + seconds_text (kPrerollTimeout) + " s waiting for the pipeline to pause";
      return false;
    }
    // An error or end of stream that arrives before ASYNC_DONE means that the preroll never
    // completed.
    if (NMB_MESSAGE_TYPE (msg.get ()) != NMB_MESSAGE_ASYNC_DONE) {
      error = "Playback finihshed unexpectedly";
      return false;
    }
  }
  return true;
}

// Does not wait for the change to finish. Failures that occur later arrive as error messages on
// the bus, where the callers look for them.
bool go_playing (TestPipeline &p, std::string &error)
{
  if (nmb_element_set_state (p.playbin.get (), NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE) {
    error = "Failed to set pipeline to playing";
    return false;
  }
  return true;
}

std::string playback_error_text (NmbMessage *msg)
{
  GError *gerror = nullptr;
  gchar *debug = nullptr;
  nmb_message_parse_error (msg, &gerror, &debug);
  // Parsing hands over both the error and the debug string, so they are wrapped at once and freed
  // on return. Either may be null, hence the "(NULL)" fallbacks.
  ErrorPtr error (gerror);
  GCharPtr debug_text (debug);
  return format ("Playback error: %s : %s", error ? error->message : "(NULL)", debug ? debug : "(NULL)");
}

// NULL text: the test passed.
std::optional<std::string> run_playback_test (const gchar *uri, NmbClockTime duration, bool reverse)
{
  // Every return below destroys p and so stops the pipeline.
  TestPipeline p;
  std::string error;
  if (!make_test_pipeline (uri, false, p, error) || !go_paused (p, error))
    return error;
  // The seek comes after the preroll, since a pipeline that is not yet paused may be unable to
  // carry it out. Rate -1.0 with a start of 0 and an unchanged stop plays from the end back to the
  // beginning, where EOS is expected as in forward play.
  if (reverse && !nmb_element_seek (p.playbin.get (), -1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0,
                                    NMB_SEEK_TYPE_NONE, -1))
    return std::string ("Reverse playback seek failed");
  if (!go_playing (p, error))
    return error;
  const NmbClockTime timeout = playback_timeout (duration);
  MessagePtr msg (nmb_bus_timed_pop_filtered (p.bus.get (), timeout,
                                              static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR)));
  if (!msg)
    return "Playback timed out: no end of stream within " + seconds_text (timeout) + " s";
  if (NMB_MESSAGE_TYPE (msg.get ()) == NMB_MESSAGE_ERROR)
    return playback_error_text (msg.get ());
  return std::nullopt;
}

// Buffers seen on one pad of the selector, kept as the pad's object data.
struct BufferCount {
  // The counters are atomic because the probes raise them from streaming threads while the test
  // runs in another thread.
  std::atomic<guint64> through_pad{0};
  std::atomic<guint64> sent_while_active{0}; // left the selector while this sink pad was active
  gulong probe_id = 0;
  // A borrowed pointer. The pad owns this struct through its object data, so a reference held here
  // would form a cycle and keep both alive.
  NmbPad *pad = nullptr;
};

constexpr const char *kBufferCountKey = "buffer-count-data";

// Runs for each buffer on a selector pad. A buffer reaching a sink pad does not show that the
// selector passed it on, so sent_while_active is raised only from the source side, on the counter
// of whichever sink pad is active at that moment.
NmbPadProbeReturn count_buffer (NmbPad *pad, NmbPadProbeInfo *, gpointer user_data)
{
  auto *selector = static_cast<NmbElement *> (user_data);
  auto *count = static_cast<BufferCount *> (g_object_get_data (G_OBJECT (pad), kBufferCountKey));
  if (!count) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No buffer-count-data found");
    return NMB_PAD_PROBE_OK;
  }
  ++count->through_pad;
  if (NMB_PAD_DIRECTION (pad) == NMB_PAD_SRC) {
    NmbPad *active = nullptr;
    // Reading the property returns a new reference, which is dropped below. Without that, each
    // outgoing buffer would leak one.
    g_object_get (selector, "active-pad", &active, nullptr);
    if (active) {
      auto *active_count = static_cast<BufferCount *> (g_object_get_data (G_OBJECT (active), kBufferCountKey));
      if (active_count)
        ++active_count->sent_while_active;
      else
        NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "No buffer-count-data found");
      g_object_unref (active);
    }
  }
  return NMB_PAD_PROBE_OK;
}

// The pads of an iterator in order; nullopt when the iteration fails.
std::optional<std::vector<ObjectPtr<NmbPad>>> collect_pads (NmbIterator *it)
{
  // Takes over the iterator and frees it on both ways out. The pads are returned with references
  // of their own, so they outlive the iteration.
  std::vector<ObjectPtr<NmbPad>> pads;
  GValue item = G_VALUE_INIT;
  for (;;) {
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK:
        pads.emplace_back (static_cast<NmbPad *> (g_value_dup_object (&item)));
        g_value_unset (&item);
        break;
      case NMB_ITERATOR_RESYNC:
        // After a resync the iteration starts again from the beginning, so keeping the pads
        // gathered so far would list them twice.
        pads.clear ();
        nmb_iterator_resync (it);
        break;
      case NMB_ITERATOR_DONE:
        g_value_unset (&item);
        nmb_iterator_free (it);
        return pads;
      case NMB_ITERATOR_ERROR:
      default:
        g_value_unset (&item);
        nmb_iterator_free (it);
        return std::nullopt;
    }
  }
}

// Returns the first input selector with more than one pad, searching nested bins as well, or an
// empty pointer if there is none or the iteration fails. Further selectors are not looked at.
ObjectPtr<NmbElement> find_selector (NmbBin *bin)
{
  NmbIterator *it = nmb_bin_iterate_recurse (bin);
  GValue item = G_VALUE_INIT;
  ObjectPtr<NmbElement> found;
  bool done = false;
  while (!done && !found) {
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK: {
        auto *element = static_cast<NmbElement *> (g_value_get_object (&item));
        guint n_pads = 0;
        // The element is recognised by the name that automatic naming gives it, such as
        // "inputselector0". The property check comes before the read because GObject warns when an
        // unknown property is read.
        if (g_str_has_prefix (NMB_OBJECT_NAME (element), "inputselector") &&
            g_object_class_find_property (G_OBJECT_GET_CLASS (element), "n-pads")) {
          g_object_get (element, "n-pads", &n_pads, nullptr);
          if (n_pads > 1)
            found.reset (static_cast<NmbElement *> (g_object_ref (element)));
        }
        g_value_unset (&item);
        break;
      }
      case NMB_ITERATOR_RESYNC:
        nmb_iterator_resync (it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset (&item);
  nmb_iterator_free (it);
  return found;
}

// Switches the selector through all its sink pads, one after the other once the current one
// has gone quiet, and checks that each of them got buffers out of the selector.
bool run_track_switch_test (const gchar *uri, NmbClockTime duration, std::string &error)
{
  // Declared first so that it is destroyed last, after the selector and pad references below have
  // been released.
  TestPipeline p;
  if (!make_test_pipeline (uri, true, p, error) || !go_paused (p, error) || !go_playing (p, error))
    return false;

  // The search has to follow the preroll, because playbin creates its inner elements while it is
  // prerolling.
  ObjectPtr<NmbElement> selector = find_selector (NMB_BIN (p.playbin.get ()));
  if (!selector)
    return true; // nothing to switch

  // Remembers the pad that was active at the start; the test is complete when the rotation would
  // return to it.
  ObjectPtr<NmbPad> start_pad;
  {
    NmbPad *active = nullptr;
    g_object_get (selector.get (), "active-pad", &active, nullptr);
    start_pad.reset (active);
  }
  if (!start_pad)
    return false;

  auto pads = collect_pads (nmb_element_iterate_pads (selector.get ()));
  if (!pads) {
    error = "Failed to iterate through pads";
    return false;
  }
  for (auto &pad : *pads) {
    // The counter is attached before the probe is added, because a buffer may pass as soon as the
    // probe exists and count_buffer looks the counter up on the pad. The pad's object data owns it
    // from here on.
    auto *count = new BufferCount;
    count->pad = pad.get ();
    g_object_set_data_full (G_OBJECT (pad.get ()), kBufferCountKey, count,
                            [] (gpointer data) { delete static_cast<BufferCount *> (data); });
    count->probe_id = nmb_pad_add_probe (pad.get (), NMB_PAD_PROBE_TYPE_BUFFER, count_buffer, selector.get (), nullptr);
  }

  bool ok = true;
  // Each track may play for as long as the whole file may; a selector that ignores the switch
  // would otherwise keep the loop from ever coming back to the first track.
  const NmbClockTime track_timeout = playback_timeout (duration);
  // Bounds the number of switches, since a selector that ignores them would never lead back to
  // start_pad.
  std::size_t switches = 0;
  for (;;) {
    // Wait until the bus has been quiet for a while: the active track has played out.
    const gint64 track_deadline = g_get_monotonic_time () + static_cast<gint64> (track_timeout / NMB_USECOND);
    for (;;) {
      // The deadline is checked only between pops, so a wait can overrun it by up to the 5 s of
      // one pop.
      if (g_get_monotonic_time () >= track_deadline) {
        error = "Track switching timed out: the bus did not go quiet within " + seconds_text (track_timeout) + " s";
        ok = false;
        break;
      }
      // Five seconds without EOS or an error end the wait. An EOS merely starts another five
      // seconds, while an error ends the test once the bus has gone quiet or the deadline has
      // passed.
      MessagePtr msg (nmb_bus_timed_pop_filtered (p.bus.get (), 5 * NMB_SECOND,
                                                  static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR)));
      if (!msg)
        break;
      if (NMB_MESSAGE_TYPE (msg.get ()) == NMB_MESSAGE_ERROR) {
        error = playback_error_text (msg.get ());
        ok = false;
      }
    }
    if (!ok)
      break;

    ObjectPtr<NmbPad> active;
    {
      NmbPad *pad = nullptr;
      g_object_get (selector.get (), "active-pad", &pad, nullptr);
      active.reset (pad);
    }
    if (!active) {
      error = "Failed to get active-pad from input-selector";
      ok = false;
      break;
    }
    // The sink pads are collected anew in each round, so the successor is chosen from the pads the
    // selector has now.
    auto sinks = collect_pads (nmb_element_iterate_sink_pads (selector.get ()));
    if (!sinks || sinks->empty ()) {
      ok = false;
      break;
    }
    // The modulo wraps from the last pad to the first. With three pads and the middle one active
    // at the start, the order is 1, 2, 0, and the test ends when pad 1 is next again. If the
    // active pad is not in the list, next stays null and the test fails.
    NmbPad *next = nullptr;
    for (size_t i = 0; i < sinks->size (); ++i)
      if ((*sinks)[i].get () == active.get ())
        next = (*sinks)[(i + 1) % sinks->size ()].get ();
    if (!next) {
      ok = false;
      break;
    }
    if (next == start_pad.get ())
      break;
    // With three sink pads, a full round needs two switches. If the selector stays on its first
    // pad, the same successor is chosen each time and the fourth attempt gives up.
    if (++switches > sinks->size ()) {
      error = "Track switching never came back to the first track";
      ok = false;
      break;
    }
    g_object_set (selector.get (), "active-pad", next, nullptr);
  }

  // Holds the name of the last silent sink pad found, so one pad is reported even when several
  // stayed silent. Source pads are skipped because sent_while_active is not raised for them.
  std::string silent_pad;
  for (auto &pad : *pads) {
    auto *count = static_cast<BufferCount *> (g_object_get_data (G_OBJECT (pad.get ()), kBufferCountKey));
    nmb_pad_remove_probe (pad.get (), count->probe_id);
    if (NMB_PAD_DIRECTION (pad.get ()) == NMB_PAD_SINK && count->sent_while_active == 0)
      silent_pad = NMB_PAD_NAME (pad.get ());
  }
  // A failure met while switching says more than the silent pads it left behind.
  if (!silent_pad.empty () && error.empty ())
    error = format ("No buffer was sent while sink pad %s was active", silent_pad.c_str ());
  if (!silent_pad.empty ())
    ok = false;
  // The pipeline stops before the counters go, so no probe can still be running on them.
  nmb_element_set_state (p.playbin.get (), NMB_STATE_NULL);
  // Replacing the data with null runs the destroy function and so deletes the BufferCount.
  for (auto &pad : *pads)
    g_object_set_data (G_OBJECT (pad.get ()), kBufferCountKey, nullptr);
  return ok;
}

// Replaces the text in a record's slot, freeing the old one so that a record can be inspected
// again. The copy is made with g_strdup because the record releases it with g_free.
void store_error (gchar **slot, const std::optional<std::string> &error)
{
  g_free (*slot);
  *slot = error ? g_strdup (error->c_str ()) : nullptr;
}

// Empty texts in the key file mean "no error".
gchar *read_error (GKeyFile *kf, const char *key)
{
  // A missing key yields null as well, so it also reads as "no error". The returned text belongs
  // to the caller.
  gchar *text = g_key_file_get_string (kf, "playback-tests", key, nullptr);
  if (text && !*text) {
    g_free (text);
    return nullptr;
  }
  return text;
}

} // namespace

extern "C" {

// Overwrites the record without freeing anything, so it suits fresh memory but would leak the
// contents of a record in use. The duration starts as "unknown" because 0 would be a real value.
void nmb_validate_media_info_init (NmbValidateMediaInfo *mi)
{
  g_return_if_fail (mi != nullptr);
  *mi = NmbValidateMediaInfo{};
  mi->duration = NMB_CLOCK_TIME_NONE;
}

// Frees what the record owns but not the record itself, which suits one on the stack. The pointers
// are reset to null, so clearing twice is harmless; plain values such as the duration are kept.
void nmb_validate_media_info_clear (NmbValidateMediaInfo *mi)
{
  g_return_if_fail (mi != nullptr);
  g_clear_pointer (&mi->uri, g_free);
  g_clear_pointer (&mi->playback_error, g_free);
  g_clear_pointer (&mi->reverse_playback_error, g_free);
  g_clear_pointer (&mi->track_switch_error, g_free);
  stream_info_free (mi->stream_info);
  mi->stream_info = nullptr;
}

// For records allocated with GLib, such as those from nmb_validate_media_info_load. Null is
// ignored.
void nmb_validate_media_info_free (NmbValidateMediaInfo *mi)
{
  if (!mi)
    return;
  nmb_validate_media_info_clear (mi);
  g_free (mi);
}

// Returns newly allocated text that the caller frees with g_free. Of the stream tree only the
// top-level caps are written, so the children do not survive saving and loading.
gchar *nmb_validate_media_info_to_string (NmbValidateMediaInfo *mi, gsize *length)
{
  g_return_val_if_fail (mi != nullptr, nullptr);
  KeyFilePtr kf (g_key_file_new ());
  g_key_file_set_string (kf.get (), "file-info", "uri", mi->uri ? mi->uri : "");
  g_key_file_set_uint64 (kf.get (), "file-info", "file-size", mi->file_size);
  // An unknown duration is written as the number behind NMB_CLOCK_TIME_NONE and reads back as the
  // same value.
  g_key_file_set_uint64 (kf.get (), "media-info", "file-duration", mi->duration);
  g_key_file_set_boolean (kf.get (), "media-info", "seekable", mi->seekable);
  g_key_file_set_boolean (kf.get (), "media-info", "is-image", mi->is_image);
  if (mi->stream_info && mi->stream_info->caps)
    g_key_file_set_string (kf.get (), "media-info", "caps", caps_text (mi->stream_info->caps).c_str ());
  g_key_file_set_string (kf.get (), "playback-tests", "playback-error", mi->playback_error ? mi->playback_error : "");
  g_key_file_set_string (kf.get (), "playback-tests", "reverse-playback-error",
                         mi->reverse_playback_error ? mi->reverse_playback_error : "");
  g_key_file_set_string (kf.get (), "playback-tests", "track-switch-error",
                         mi->track_switch_error ? mi->track_switch_error : "");
  return g_key_file_to_data (kf.get (), length, nullptr);
}

gboolean nmb_validate_media_info_save (NmbValidateMediaInfo *mi, const gchar *path, GError **err)
{
  g_return_val_if_fail (mi != nullptr && path != nullptr, FALSE);
  gsize length = 0;
  GCharPtr text (nmb_validate_media_info_to_string (mi, &length));
  // Passes on the exact length, so the text is not measured again. An existing file at path is
  // replaced.
  return g_file_set_contents (path, text.get (), static_cast<gssize> (length), err);
}

// Returns null only when path is null or the key file cannot be read or parsed. If uri or
// file-size is missing, err is set but the partly filled record is still returned, and the caller
// has to free it.
NmbValidateMediaInfo *nmb_validate_media_info_load (const gchar *path, GError **err)
{
  g_return_val_if_fail (path != nullptr, nullptr);
  KeyFilePtr kf (g_key_file_new ());
  if (!g_key_file_load_from_file (kf.get (), path, G_KEY_FILE_NONE, err))
    return nullptr;

  auto *mi = g_new0 (NmbValidateMediaInfo, 1);
  nmb_validate_media_info_init (mi);
  GError *error = nullptr;
  mi->uri = g_key_file_get_string (kf.get (), "file-info", "uri", &error);
  if (error) {
    g_propagate_error (err, error);
    return mi;
  }
  mi->file_size = g_key_file_get_uint64 (kf.get (), "file-info", "file-size", &error);
  if (error) {
    g_propagate_error (err, error);
    return mi;
  }

  // The duration is optional: the getter returns 0 on failure, so the value is taken over only
  // without an error, and otherwise NMB_CLOCK_TIME_NONE from the init stays.
  guint64 duration = g_key_file_get_uint64 (kf.get (), "media-info", "file-duration", &error);
  if (error)
    g_clear_error (&error);
  else
    mi->duration = duration;
  mi->seekable = g_key_file_get_boolean (kf.get (), "media-info", "seekable", nullptr);
  mi->is_image = g_key_file_get_boolean (kf.get (), "media-info", "is-image", nullptr);
  GCharPtr caps (g_key_file_get_string (kf.get (), "media-info", "caps", nullptr));
  // Stream info is created only if caps were saved, and it consists of a single node without
  // children.
  if (caps) {
    mi->stream_info = g_new0 (NmbValidateStreamInfo, 1);
    mi->stream_info->caps = nmb_caps_from_string (caps.get ());
  }
  mi->playback_error = read_error (kf.get (), "playback-error");
  mi->reverse_playback_error = read_error (kf.get (), "reverse-playback-error");
  mi->track_switch_error = read_error (kf.get (), "track-switch-error");
  return mi;
}

gboolean nmb_validate_media_info_inspect_uri (NmbValidateMediaInfo *mi, const gchar *uri, gboolean discover_only,
                                              GError **err)
{
  g_return_val_if_fail (mi != nullptr, FALSE);
  g_return_val_if_fail (uri != nullptr, FALSE);
  ObjectPtr<NmbDiscoverer> discoverer (nmb_discoverer_new (60 * NMB_SECOND, err));
  g_free (mi->uri);
  mi->uri = g_strdup (uri);
  if (!discoverer)
    return FALSE;

  ObjectPtr<NmbDiscovererInfo> info (nmb_discoverer_discover_uri (discoverer.get (), uri, err));
  if (!info || nmb_discoverer_info_get_result (info.get ()) != NMB_DISCOVERER_OK)
    return FALSE;

  mi->is_image = nmb_discoverer_info_is_image (info.get ());
  std::optional<guint64> size = local_file_size (uri);
  mi->file_size = size.value_or (0);
  // A URI without a readable local file makes the result FALSE but does not stop the inspection,
  // so the remaining fields are still filled in, with a file size of 0.
  gboolean ret = size.has_value ();

  stream_info_free (mi->stream_info);
  mi->stream_info = nullptr;
  if (ObjectPtr<NmbDiscovererStreamInfo> top{nmb_discoverer_info_get_stream_info (info.get ())})
    mi->stream_info = stream_info_from_discovered (top.get ());
  mi->duration = nmb_discoverer_info_get_duration (info.get ());

  // An image has no timeline to play, reverse or switch tracks on, so it skips the seekable query
  // and the playback tests.
  if (mi->is_image)
    return ret;
  mi->seekable = nmb_discoverer_info_get_seekable (info.get ());
  if (discover_only)
    return ret;

  // The tests run one after the other whatever the earlier ones gave, so a single inspection
  // records all their errors.
  std::optional<std::string> playback = run_playback_test (uri, mi->duration, false);
  store_error (&mi->playback_error, playback);
  std::optional<std::string> reverse = run_playback_test (uri, mi->duration, true);
  store_error (&mi->reverse_playback_error, reverse);
  std::string switch_error;
  // The result is kept apart from the text because this test can fail without giving one.
  bool switched = run_track_switch_test (uri, mi->duration, switch_error);
  store_error (&mi->track_switch_error,
               switch_error.empty () ? std::nullopt : std::optional<std::string> (switch_error));
  return ret && !playback && !reverse && switched;
}

// Prints each difference it finds instead of stopping at the first, and returns TRUE only if there
// was none. The order of the arguments matters, since some checks look only for things that got
// worse.
gboolean nmb_validate_media_info_compare (NmbValidateMediaInfo *expected, NmbValidateMediaInfo *extracted)
{
  g_return_val_if_fail (expected != nullptr && extracted != nullptr, FALSE);
  gboolean ret = TRUE;
  if (expected->duration != extracted->duration) {
    nmb_validate_printf (nullptr, "Duration changed: " NMB_TIME_FORMAT " -> " NMB_TIME_FORMAT "\n",
                         NMB_TIME_ARGS (expected->duration), NMB_TIME_ARGS (extracted->duration));
    ret = FALSE;
  }
  if (expected->file_size != extracted->file_size) {
    nmb_validate_printf (nullptr, "File size changed: %llu -> %llu\n", (unsigned long long)expected->file_size,
                         (unsigned long long)extracted->file_size);
    ret = FALSE;
  }
  // Only losing seekability counts; a file that has become seekable passes.
  if (expected->seekable && !extracted->seekable) {
    nmb_validate_printf (nullptr, "File isn't seekable anymore\n");
    ret = FALSE;
  }
  if (!extracted->discover_only) {
    struct Test {
      gchar *NmbValidateMediaInfo::*error;
      const char *message;
    };
    static constexpr Test tests[] = {
        {&NmbValidateMediaInfo::playback_error, "Playback is now failing with: %s\n"},
        {&NmbValidateMediaInfo::reverse_playback_error, "Reverse playback is now failing with: %s\n"},
        {&NmbValidateMediaInfo::track_switch_error, "Track switching is now failing with: %s\n"},
    };
    for (const Test &t : tests) {
      // A test that already failed in the expected record is passed over, even if its error text
      // has changed, and so is one that passes now.
      if (expected->*t.error || !(extracted->*t.error))
        continue;
      nmb_validate_printf (nullptr, t.message, extracted->*t.error);
      ret = FALSE;
    }
  }
  // Only the top-level caps are compared. Stream info missing on either side, or on both, counts
  // as a difference.
  if (expected->stream_info && extracted->stream_info) {
    const NmbCaps *a = expected->stream_info->caps;
    const NmbCaps *b = extracted->stream_info->caps;
    bool equal;
    // Caps missing on both sides are equal, and caps missing on one side are not. The fixed
    // comparison is used only when both are fixed, as it requires.
    if (!a || !b)
      equal = a == b;
    else if (nmb_caps_is_fixed (a) && nmb_caps_is_fixed (b))
      equal = nmb_caps_is_equal_fixed (a, b);
    else
      equal = nmb_caps_is_equal (a, b);
    if (!equal) {
      nmb_validate_printf (nullptr, "Media caps changed: '%s' -> '%s'\n", caps_text (a).c_str (),
                           caps_text (b).c_str ());
      ret = FALSE;
    }
  } else {
    nmb_validate_printf (nullptr, "Stream infos could not be retrieved, an error occured\n");
    ret = FALSE;
  }
  return ret;
}

} // extern "C"
