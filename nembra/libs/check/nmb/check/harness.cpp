/*
 * Puts one element between two pads of its own so that a test can feed it, collect its output and
 * steer its negotiation. Data pushed by the test leaves through the harness source pad, and the
 * pad callbacks store whatever the element sends in three locked inboxes, from which the pull
 * calls take it, even if the element streams from other threads. The callbacks find the harness
 * through the pad's element private. Caps and allocation queries from the element are answered
 * from settings that the test may change at run time under config_mutex. The constructor ends by
 * setting the element to PLAYING, and teardown stops it before it releases anything the callbacks
 * use.
 */
#include <nmb/check/harness.h>

#include <nmb/elementfactory.h>
#include <nmb/parse-launch.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/structure.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace {

/* Owned mini objects (buffers or events) waiting to be pulled, with a running total. */
template <typename T>
class Inbox {
public:
  ~Inbox () { clear (); }

  // Takes over the caller's reference. The waiters are notified after the lock is released, so a
  // woken thread does not run straight into a held mutex.
  void put (T *item)
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      items_.push_back (item);
      total_++;
    }
    cond_.notify_all ();
  }

  // Gives the oldest item and its reference to the caller. With wait set, it blocks for at most
  // NMB_HARNESS_PULL_TIMEOUT seconds, and it returns null if nothing has arrived by then. The
  // predicate handles items that came before the call as well as spurious wakeups.
  T *take (bool wait)
  {
    std::unique_lock<std::mutex> lock (mutex_);
    if (wait)
      cond_.wait_for (lock, std::chrono::seconds (NMB_HARNESS_PULL_TIMEOUT), [this] { return !items_.empty (); });
    if (items_.empty ())
      return nullptr;
    T *item = items_.front ();
    items_.pop_front ();
    return item;
  }

  // Counts what was ever put in; neither take nor clear lowers it. After three puts and one take,
  // total is 3 while queued is 2.
  guint total ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return total_;
  }

  guint queued ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return (guint)items_.size ();
  }

  // Also run by the destructor, so items that no test pulled are still released.
  void clear ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (T *item : items_)
      nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (item));
    items_.clear ();
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<T *> items_;
  guint total_ = 0;
};

// params is an owned copy or null. The struct has no destructor because the vector copies it when
// it grows; teardown frees each params once instead.
struct ProposedMeta {
  GType api;
  NmbStructure *params;
};

} // namespace

struct _NmbHarnessPrivate {
  Inbox<NmbBuffer> buffers;
  Inbox<NmbEvent> events;
  Inbox<NmbEvent> upstream_events;

  // Guards the four fields below it, which the test's thread sets while sink_query may read them
  // on a streaming thread.
  std::mutex config_mutex;
  NmbCaps *sink_caps = nullptr;
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params{};
  std::vector<ProposedMeta> metas;

  // These two flags record that the opening events have gone out, whether sent by the harness or
  // by the test through push_event, so they are not sent twice.
  bool stream_started = false;
  bool segment_sent = false;
  guint stream_serial = 0;

  NmbBus *bus = nullptr;
  // Null until use_testclock is called.
  NmbClock *testclock = nullptr;
};

namespace {

// Works only for pads from make_pad, which stores the harness there.
NmbHarness *harness_of (NmbPad *pad)
{
  return static_cast<NmbHarness *> (nmb_pad_get_element_private (pad));
}

NmbFlowReturn sink_chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  // The chain function owns the buffer it is given, and that reference moves into the inbox. The
  // element always gets OK, so it never sees a downstream error from here.
  harness_of (pad)->priv->buffers.put (buffer);
  return NMB_FLOW_OK;
}

gboolean sink_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  harness_of (pad)->priv->events.put (event);
  return TRUE;
}

gboolean src_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  // Events that the element sends upstream from its sink pad arrive at the harness source pad.
  harness_of (pad)->priv->upstream_events.put (event);
  return TRUE;
}

gboolean sink_query (NmbPad *pad, NmbObject *, NmbQuery *query)
{
  auto *priv = harness_of (pad)->priv;
  // Held for the whole switch, since each answered case reads the guarded settings.
  std::lock_guard<std::mutex> lock (priv->config_mutex);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS: {
      NmbCaps *filter = nullptr;
      nmb_query_parse_caps (query, &filter);
      // Without sink caps the harness takes anything, so the answer starts as ANY, and a filter
      // then narrows it.
      nmb::CapsRef caps (priv->sink_caps ? nmb_caps_ref (priv->sink_caps) : nmb_caps_new_any ());
      if (filter)
        caps = nmb::CapsRef (nmb_caps_intersect (filter, caps.get ()));
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    case NMB_QUERY_ACCEPT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_query_parse_accept_caps (query, &caps);
      // The offered caps must lie entirely within the sink caps; an overlap is not enough. With no
      // sink caps set, any caps are accepted.
      nmb_query_set_accept_caps_result (query,
                                        caps && (!priv->sink_caps || nmb_caps_is_subset (caps, priv->sink_caps)));
      return TRUE;
    }
    case NMB_QUERY_ALLOCATION:
      // Added even when no allocator is set, so the allocation params are still proposed.
      nmb_query_add_allocation_param (query, priv->allocator, &priv->params);
      for (const auto &m : priv->metas)
        nmb_query_add_allocation_meta (query, m.api, m.params);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean src_query (NmbPad *, NmbObject *, NmbQuery *query)
{
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_LATENCY:
      // Reports a source that is not live, adds no latency and has no upper limit.
      nmb_query_set_latency (query, FALSE, 0, NMB_CLOCK_TIME_NONE);
      return TRUE;
    case NMB_QUERY_CAPS: {
      NmbCaps *filter = nullptr;
      nmb_query_parse_caps (query, &filter);
      // The feeding side sets no limits of its own: it returns the filter unchanged, or ANY
      // without one. Caps given to set_src_caps do not affect this answer.
      nmb::CapsRef caps (filter ? nmb_caps_ref (filter) : nmb_caps_new_any ());
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    default:
      return FALSE;
  }
}

NmbPad *make_pad (NmbHarness *h, const char *name, NmbPadDirection dir)
{
  // Sinking the floating reference makes the harness the owner of the pad until teardown.
  NmbPad *pad = NMB_PAD (nmb_object_ref_sink (nmb_pad_new (name, dir)));
  // Has to be set before the pad is activated or linked, since the callbacks dereference it
  // without a check.
  nmb_pad_set_element_private (pad, h);
  if (dir == NMB_PAD_SINK) {
    nmb_pad_set_chain_function_full (pad, sink_chain, nullptr, nullptr);
    nmb_pad_set_event_function_full (pad, sink_event, nullptr, nullptr);
    nmb_pad_set_query_function_full (pad, sink_query, nullptr, nullptr);
  } else {
    // There is no chain function on this side, because buffers only leave through the source pad.
    nmb_pad_set_event_function_full (pad, src_event, nullptr, nullptr);
    nmb_pad_set_query_function_full (pad, src_query, nullptr, nullptr);
  }
  return pad;
}

void ensure_stream_start (NmbHarness *h)
{
  auto *priv = h->priv;
  if (priv->stream_started || !h->srcpad)
    return;
  priv->stream_started = true;
  // The harness address keeps the stream ids of harnesses that exist at the same time apart.
  gchar *id = g_strdup_printf ("harness-%p-%u", (void *)h, priv->stream_serial++);
  nmb_pad_push_event (h->srcpad, nmb_event_new_stream_start (id));
  g_free (id);
}

// Sends a time segment with the initial values unless a segment has already gone out. Callers run
// ensure_stream_start first, since a stream has to be opened before its segment.
void ensure_segment (NmbHarness *h)
{
  auto *priv = h->priv;
  if (priv->segment_sent || !h->srcpad)
    return;
  priv->segment_sent = true;
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  nmb_pad_push_event (h->srcpad, nmb_event_new_segment (&segment));
}

} // namespace

extern "C" {

// A floating element becomes the harness's own; for any other, the harness adds a reference. A pad
// name that is null or not found leaves that side out, and the calls that need the missing pad
// then fail. For a pure source srcpad stays null, so nmb_harness_push returns NOT_LINKED.
NmbHarness *nmb_harness_new_with_element (NmbElement *element, const gchar *element_sinkpad_name,
                                          const gchar *element_srcpad_name)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  auto *h = g_new0 (NmbHarness, 1);
  h->priv = new NmbHarnessPrivate ();
  nmb_allocation_params_init (&h->priv->params);
  h->element = NMB_ELEMENT (nmb_object_ref_sink (element));
  h->priv->bus = nmb_bus_new ();
  nmb_element_set_bus (h->element, h->priv->bus);

  if (element_sinkpad_name) {
    if (NmbPad *target = nmb_element_get_static_pad (element, element_sinkpad_name)) {
      h->srcpad = make_pad (h, "src", NMB_PAD_SRC);
      nmb_pad_set_active (h->srcpad, TRUE);
      // A failed link is only printed. The harness is still returned, with a pad that has no peer.
      if (NMB_PAD_LINK_FAILED (nmb_pad_link (h->srcpad, target)))
        g_printerr ("harness: could not link to the element's %s pad\n", element_sinkpad_name);
      nmb_object_unref (target);
    }
  }
  if (element_srcpad_name) {
    if (NmbPad *target = nmb_element_get_static_pad (element, element_srcpad_name)) {
      h->sinkpad = make_pad (h, "sink", NMB_PAD_SINK);
      nmb_pad_set_active (h->sinkpad, TRUE);
      if (NMB_PAD_LINK_FAILED (nmb_pad_link (target, h->sinkpad)))
        g_printerr ("harness: could not link to the element's %s pad\n", element_srcpad_name);
      nmb_object_unref (target);
    }
  }
  // Comes last because a source may start pushing as soon as it plays, and by then the pads and
  // the bus have to be in place.
  nmb_element_set_state (h->element, NMB_STATE_PLAYING);
  return h;
}

// Returns null if the factory cannot make the element. The fixed names fit sources and sinks too,
// since a missing pad is simply left out.
NmbHarness *nmb_harness_new (const gchar *factory_name)
{
  g_return_val_if_fail (factory_name != nullptr, nullptr);
  NmbElement *element = nmb_element_factory_make (factory_name, nullptr);
  if (!element)
    return nullptr;
  return nmb_harness_new_with_element (element, "sink", "src");
}

NmbHarness *nmb_harness_new_parse (const gchar *launchline)
{
  g_return_val_if_fail (launchline != nullptr, nullptr);
  GError *error = nullptr;
  NmbElement *bin = nmb_parse_bin_from_description (launchline, TRUE, &error);
  // An error counts as failure even if a bin came back with it. That bin is still floating, so it
  // is sunk first and then released.
  if (error) {
    g_error_free (error);
    if (bin)
      nmb_object_unref (nmb_object_ref_sink (bin));
    return nullptr;
  }
  if (!bin)
    return nullptr;
  return nmb_harness_new_with_element (bin, "sink", "src");
}

void nmb_harness_teardown (NmbHarness *h)
{
  if (!h)
    return;
  // Stopping the element first ends its streaming, so no callback reaches a pad or priv while they
  // are being released.
  nmb_element_set_state (h->element, NMB_STATE_NULL);
  if (h->srcpad) {
    nmb_pad_set_active (h->srcpad, FALSE);
    if (NmbPad *peer = nmb_pad_get_peer (h->srcpad)) {
      nmb_pad_unlink (h->srcpad, peer);
      nmb_object_unref (peer);
    }
    nmb_object_unref (h->srcpad);
  }
  if (h->sinkpad) {
    nmb_pad_set_active (h->sinkpad, FALSE);
    if (NmbPad *peer = nmb_pad_get_peer (h->sinkpad)) {
      // Unlinking takes the source pad first, so here the peer leads, the reverse of the case
      // above.
      nmb_pad_unlink (peer, h->sinkpad);
      nmb_object_unref (peer);
    }
    nmb_object_unref (h->sinkpad);
  }
  nmb_element_set_bus (h->element, nullptr);
  nmb_object_unref (h->element);
  auto *priv = h->priv;
  if (priv->sink_caps)
    nmb_caps_unref (priv->sink_caps);
  if (priv->allocator)
    nmb_object_unref (priv->allocator);
  for (auto &m : priv->metas) {
    if (m.params)
      nmb_structure_free (m.params);
  }
  // get_bus hands out references, so the bus may outlive the harness; flushing empties it whether
  // or not this unref is the last.
  nmb_bus_set_flushing (priv->bus, TRUE);
  nmb_object_unref (priv->bus);
  if (priv->testclock)
    nmb_object_unref (priv->testclock);
  // Created with new, so it needs delete: the inbox destructors release the items that were never
  // pulled.
  delete priv;
  g_free (h);
}

gboolean nmb_harness_set_src_caps (NmbHarness *h, NmbCaps *caps)
{
  g_return_val_if_fail (h != nullptr && caps != nullptr, FALSE);
  // Takes over the caller's reference and drops it on every return from here on.
  nmb::CapsRef owned (caps);
  if (!h->srcpad)
    return FALSE;
  // The order matters: stream start, then caps, then segment. If the element refuses the caps, no
  // segment is sent here, and a later push or set_src_caps still sends it.
  ensure_stream_start (h);
  if (!nmb_pad_push_event (h->srcpad, nmb_event_new_caps (caps)))
    return FALSE;
  ensure_segment (h);
  return TRUE;
}

gboolean nmb_harness_set_src_caps_str (NmbHarness *h, const gchar *str)
{
  g_return_val_if_fail (str != nullptr, FALSE);
  NmbCaps *caps = nmb_caps_from_string (str);
  return caps ? nmb_harness_set_src_caps (h, caps) : FALSE;
}

void nmb_harness_set_sink_caps (NmbHarness *h, NmbCaps *caps)
{
  g_return_if_fail (h != nullptr);
  {
    std::lock_guard<std::mutex> lock (h->priv->config_mutex);
    // After the swap, caps holds the old value, which is released outside the lock. The
    // reconfigure event must also stay outside: the element may query caps while handling it, and
    // sink_query locks the same mutex, which is not recursive.
    std::swap (h->priv->sink_caps, caps);
  }
  if (caps)
    nmb_caps_unref (caps);
  /* Downstream changed: let the element renegotiate. */
  if (h->sinkpad)
    nmb_pad_push_event (h->sinkpad, nmb_event_new_reconfigure ());
}

void nmb_harness_set_sink_caps_str (NmbHarness *h, const gchar *str)
{
  g_return_if_fail (str != nullptr);
  nmb_harness_set_sink_caps (h, nmb_caps_from_string (str));
}

// Takes over the buffer, also when there is no pad to push it to. The first push opens the stream
// and sends the segment if needed, but no caps, so a test that needs them calls set_src_caps
// beforehand.
NmbFlowReturn nmb_harness_push (NmbHarness *h, NmbBuffer *buffer)
{
  g_return_val_if_fail (h != nullptr && buffer != nullptr, NMB_FLOW_ERROR);
  if (!h->srcpad) {
    nmb_buffer_unref (buffer);
    return NMB_FLOW_NOT_LINKED;
  }
  ensure_stream_start (h);
  ensure_segment (h);
  return nmb_pad_push (h->srcpad, buffer);
}

gboolean nmb_harness_push_event (NmbHarness *h, NmbEvent *event)
{
  g_return_val_if_fail (h != nullptr && event != nullptr, FALSE);
  if (!h->srcpad) {
    nmb_event_unref (event);
    return FALSE;
  }
  // Records opening events that the test sends itself, so that the next push does not repeat them.
  // Nothing is sent ahead of the event here, which leaves the order to the test.
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_STREAM_START:
      h->priv->stream_started = true;
      break;
    case NMB_EVENT_SEGMENT:
      h->priv->segment_sent = true;
      break;
    default:
      break;
  }
  return nmb_pad_push_event (h->srcpad, event);
}

gboolean nmb_harness_push_upstream_event (NmbHarness *h, NmbEvent *event)
{
  g_return_val_if_fail (h != nullptr && event != nullptr, FALSE);
  if (!h->sinkpad) {
    nmb_event_unref (event);
    return FALSE;
  }
  // An event pushed on a sink pad travels to its peer, the element's source pad, and so goes
  // upstream.
  return nmb_pad_push_event (h->sinkpad, event);
}

// Blocks until a buffer arrives or the timeout passes, which gives null. The caller owns the
// result; try_pull is the version that does not wait.
NmbBuffer *nmb_harness_pull (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->buffers.take (true);
}

NmbBuffer *nmb_harness_try_pull (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->buffers.take (false);
}

// Events come out in order of arrival, including stream start, caps and segment if the element
// forwards them, so a test after a later one has to pull those first.
NmbEvent *nmb_harness_pull_event (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->events.take (true);
}

NmbEvent *nmb_harness_try_pull_event (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->events.take (false);
}

NmbEvent *nmb_harness_pull_upstream_event (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->upstream_events.take (true);
}

NmbEvent *nmb_harness_try_pull_upstream_event (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->upstream_events.take (false);
}

guint nmb_harness_buffers_received (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, 0);
  return h->priv->buffers.total ();
}

guint nmb_harness_buffers_in_queue (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, 0);
  return h->priv->buffers.queued ();
}

guint nmb_harness_events_received (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, 0);
  return h->priv->events.total ();
}

guint nmb_harness_events_in_queue (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, 0);
  return h->priv->events.queued ();
}

guint nmb_harness_upstream_events_received (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, 0);
  return h->priv->upstream_events.total ();
}

// Keeps its own reference to the allocator and a copy of params. Null params restore the defaults,
// and a null allocator removes the earlier one.
void nmb_harness_set_propose_allocator (NmbHarness *h, NmbAllocator *allocator, const NmbAllocationParams *params)
{
  g_return_if_fail (h != nullptr);
  auto *priv = h->priv;
  std::lock_guard<std::mutex> lock (priv->config_mutex);
  if (priv->allocator)
    nmb_object_unref (priv->allocator);
  priv->allocator = allocator ? NMB_ALLOCATOR (nmb_object_ref (allocator)) : nullptr;
  if (params)
    priv->params = *params;
  else
    nmb_allocation_params_init (&priv->params);
}

void nmb_harness_add_propose_allocation_meta (NmbHarness *h, GType api, const NmbStructure *params)
{
  g_return_if_fail (h != nullptr);
  std::lock_guard<std::mutex> lock (h->priv->config_mutex);
  // Each call adds another entry and replaces none. The copy leaves the caller's structure with
  // the caller, and teardown frees it.
  h->priv->metas.push_back ({api, params ? nmb_structure_copy (params) : nullptr});
}

NmbBus *nmb_harness_get_bus (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  // The caller gets a reference of its own and has to release it.
  return NMB_BUS (nmb_object_ref (h->priv->bus));
}

void nmb_harness_use_testclock (NmbHarness *h)
{
  g_return_if_fail (h != nullptr);
  auto *priv = h->priv;
  // Calling this again keeps the same clock. With a base time of 0, running time equals the
  // clock's time, so a test can use the clock values directly.
  if (!priv->testclock)
    priv->testclock = NMB_CLOCK (nmb_object_ref_sink (nmb_test_clock_new ()));
  nmb_element_set_base_time (h->element, 0);
  nmb_element_set_clock (h->element, priv->testclock);
}

// Gives a new reference for the caller to release, or null before use_testclock.
NmbTestClock *nmb_harness_get_testclock (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, nullptr);
  return h->priv->testclock ? NMB_TEST_CLOCK (nmb_object_ref (h->priv->testclock)) : nullptr;
}

gboolean nmb_harness_crank_single_clock_wait (NmbHarness *h)
{
  g_return_val_if_fail (h != nullptr, FALSE);
  if (!h->priv->testclock)
    return FALSE;
  auto *clock = NMB_TEST_CLOCK (h->priv->testclock);
  // The timeout macro is in seconds, as in Inbox::take, and this call takes milliseconds, hence
  // the factor of 1000. If the element registers no wait in that time, the clock is not cranked
  // and the result is FALSE.
  if (!nmb_test_clock_timed_wait_for_next_pending_id (clock, nullptr, NMB_HARNESS_PULL_TIMEOUT * 1000))
    return FALSE;
  nmb_test_clock_crank (clock);
  return TRUE;
}

} // extern "C"
