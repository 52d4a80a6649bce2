/*
 * Implements pads, the link points through which buffers, events and queries travel between
 * elements. nmb_pad_push checks the source pad, replays pending sticky events, runs its probes and
 * calls chain_on_peer, which checks and probes the sink pad and then calls its chain function
 * under the stream lock; events take the same two steps through push_event_full and
 * send_event_full. Links, flags, sticky events, probes and function slots are kept under the pad's
 * object lock, which is dropped before chain, event, query and probe functions are called. A pad
 * starts out flushing and takes data once nmb_pad_activate_mode has given it a mode; deactivation
 * raises flushing, waits for the stream lock and then clears the sticky events. Default event and
 * query handling crosses an element with nmb_pad_forward, and the probe list is published as
 * immutable snapshots so that passing data can read it without the lock.
 */
#include <nmb/pad.h>
#include <nmb/urihandler.h>
#include <nmb/typeregistration-private.h>

#include <nmb/buffer.h>
#include <nmb/bufferlist.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// One installed probe, shared by the pad's list, the published snapshots and the idle waiting
// list. The destructor runs when the last of them lets go, so user_data stays valid for a thread
// still walking a snapshot that holds the probe.
struct Probe {
  gulong id;
  NmbPadProbeType mask;
  NmbPadProbeCallback callback;
  gpointer user_data;
  GDestroyNotify destroy;
  /* Set under the pad's object lock; read without it by the thread about to call the probe. */
  std::atomic<bool> removed{false};
  ~Probe ()
  {
    // Null for a probe added without a notify; user_data then remains the caller's business.
    if (destroy)
      destroy (user_data);
  }
};

/* The pad's probes as data passing through sees them: never changed once published, so that
 * every buffer reads the list without the pad's lock and without a reference of its own. A list
 * replaced by a newer one is kept until no data or event is inside the pad, since one may still
 * walk it. */
struct ProbeSnapshot {
  // Holds its own shared pointers: a probe erased from the pad's list stays in memory until this
  // snapshot is freed, and its `removed` flag is what keeps it from being called again.
  std::vector<std::shared_ptr<Probe>> probes;
};
using RetiredProbes = std::vector<std::unique_ptr<ProbeSnapshot>>;

// An event kept for replay. The entry owns one reference on the event. On a source pad `received`
// says whether the peer has had it; a sink pad stores events it accepted with the flag already
// true.
struct Sticky {
  NmbEvent *event;
  bool received;
};

} // namespace

// Built in place by nmb_pad_init and destroyed by hand in nmb_pad_finalize, because GObject
// supplies the memory but runs no C++ constructor or destructor on it.
struct _NmbPadPrivate {
  std::vector<std::shared_ptr<Probe>> probes; /* object lock */
  /* What run_probes walks (NULL: no probe), a copy of `probes`. Read only by a thread counted in
   * `busy` or `probe_readers`; `current` owns it and `retired` the lists it replaced that such a
   * thread may still walk (both under the object lock). The flag lets a thread leaving the pad
   * skip that lock when nothing waits to be freed. */
  std::atomic<const ProbeSnapshot *> snapshot{nullptr};
  std::unique_ptr<ProbeSnapshot> current;
  RetiredProbes retired;
  std::atomic<bool> retired_pending{false};
  std::atomic<int> probe_readers{0}; /* walks of `snapshot` outside a BusyScope (queries) */
  // Ids start at 1, since nmb_pad_add_probe answers 0 for bad arguments and for an IDLE probe that
  // is already gone when the call returns.
  gulong next_probe_id = 1;
  guint blocking_probes = 0;
  // Waited on, with the object lock, by a thread held at a blocking probe. Probe removal,
  // FLUSH_START and deactivation broadcast it, as these can end the wait; new code that ends a
  // block has to do so too.
  GCond block_cond;
  std::vector<Sticky> sticky; /* object lock, in sticky order */
  // Starts as FLUSHING to match the flushing flag set in nmb_pad_init, and goes back to it on
  // deactivation.
  std::atomic<NmbFlowReturn> last_flowret{NMB_FLOW_FLUSHING};
  /* Bumped (under the object lock) whenever `peer` changes: data that read the peer before its
   * probes or sticky events ran knows from it whether they relinked the pad. */
  std::atomic<guint> link_epoch{0};
  gint64 offset = 0; /* object lock */
  /* Data and events passing through the pad right now, and IDLE probes added meanwhile that wait
   * for it to drop to zero. `idle_waiting` is under the object lock; the flag lets the thread
   * leaving the pad skip that lock when nobody waits. */
  std::atomic<int> busy{0};
  std::atomic<bool> idle_pending{false};
  std::vector<std::shared_ptr<Probe>> idle_waiting;
  /* Set with NMB_PAD_FLAG_NEED_RECONFIGURE: a source asks for every buffer whether to
   * negotiate again, and nearly always the answer is no, which needs no lock. */
  std::atomic<bool> reconfigure_marked{false};
};

enum { SIGNAL_LINKED, SIGNAL_UNLINKED, LAST_SIGNAL };
static guint pad_signals[LAST_SIGNAL];

// PROP_0 only fills the value 0, which GObject does not accept as a property id.
enum { PROP_0, PROP_DIRECTION, PROP_TEMPLATE, PROP_OFFSET, PROP_CAPS };
// Kept so that notify_caps can notify by pspec, without looking the property up by name.
static GParamSpec *caps_pspec = nullptr;

G_DEFINE_TYPE_WITH_PRIVATE (NmbPad, nmb_pad, NMB_TYPE_OBJECT)

namespace {

using nmb::ObjectLock;

/* Order in which sticky events are kept and replayed. */
guint sticky_rank (NmbEventType type)
{
  return nmb_event_type_to_sticky_ordering (type);
}

// Compares by pointer first, then by content. Two events that both lack caps count as equal; one
// with caps and one without count as different.
bool same_caps (NmbEvent *a, NmbEvent *b)
{
  NmbCaps *ca = nullptr, *cb = nullptr;
  nmb_event_parse_caps (a, &ca);
  nmb_event_parse_caps (b, &cb);
  return ca == cb || (ca && cb && nmb_caps_is_equal (ca, cb));
}

/* "caps" is announced outside the pad's lock: handlers may read the pad. */
void notify_caps (NmbPad *pad)
{
  g_object_notify_by_pspec (G_OBJECT (pad), caps_pspec);
}

// Decides whether `b` takes the place of `a` in the sticky list. One event per type is kept,
// except for custom sticky events, which are told apart by structure name: two named "a" and "b"
// live side by side, while a second "a" replaces the first.
bool same_sticky_slot (NmbEvent *a, NmbEvent *b)
{
  if (NMB_EVENT_TYPE (a) != NMB_EVENT_TYPE (b))
    return false;
  if (NMB_EVENT_TYPE (a) == NMB_EVENT_CUSTOM_DOWNSTREAM_STICKY) {
    const NmbStructure *sa = nmb_event_get_structure (a);
    const NmbStructure *sb = nmb_event_get_structure (b);
    // A custom event without a structure matches nothing, so it gets an entry of its own.
    return sa && sb && nmb_structure_has_name (sa, nmb_structure_get_name (sb));
  }
  return true;
}

/* Stores `event` in the pad's sticky list (object lock held): replaces the event of the same
 * kind, keeps the fixed order otherwise. A new STREAM_START or a CAPS change makes what came
 * after it in the old stream meaningless only for the segment's sake; we keep the rest.
 * Answers whether the pad's caps changed (the caller notifies "caps" once the lock is gone). */
bool store_sticky_locked (NmbPad *pad, NmbEvent *event, bool received)
{
  // The list takes its own reference on `event`; the caller's reference is left alone and still
  // has to be released by the caller.
  auto &list = pad->priv->sticky;
  NmbEventType type = NMB_EVENT_TYPE (event);
  if (type == NMB_EVENT_EOS || type == NMB_EVENT_SEGMENT || type == NMB_EVENT_STREAM_START) {
    /* A new segment or stream ends a previous EOS. */
    if (type != NMB_EVENT_EOS) {
      // With SEGMENT and EOS stored, a new SEGMENT first removes the EOS and then replaces the old
      // SEGMENT in its place. If the EOS stayed, a later link would replay the end of the finished
      // stream together with the new segment.
      auto it = std::find_if (list.begin (), list.end (),
                              [] (const Sticky &s) { return NMB_EVENT_TYPE (s.event) == NMB_EVENT_EOS; });
      if (it != list.end ()) {
        nmb_event_unref (it->event);
        list.erase (it);
      }
    }
  }
  for (auto &s : list) {
    if (same_sticky_slot (s.event, event)) {
      bool changed = false;
      // Storing the very event that is already in the slot changes no reference. Its `received`
      // can then go from false to true but not back, so an event the peer has had is not sent
      // again by accident.
      if (s.event != event) {
        // Compared before the old event is released, as its caps are read here. Equal caps in a
        // new event give false, so no "caps" notification follows.
        changed = type == NMB_EVENT_CAPS && !same_caps (s.event, event);
        nmb_event_ref (event);
        nmb_event_unref (s.event);
        s.event = event;
        s.received = received;
      } else if (received) {
        s.received = true;
      }
      return changed;
    }
  }
  // The new entry goes before the first one of a higher rank, and so behind those of equal rank.
  // With ranks 1, 3, 3, 5 in the list, another 3 lands between the second 3 and the 5; custom
  // events thus keep the order in which they arrived.
  guint rank = sticky_rank (type);
  auto pos = std::find_if (list.begin (), list.end (),
                           [&] (const Sticky &s) { return sticky_rank (NMB_EVENT_TYPE (s.event)) > rank; });
  nmb_event_ref (event);
  list.insert (pos, Sticky{event, received});
  // The first CAPS event on a pad counts as a change as well.
  return type == NMB_EVENT_CAPS;
}

void remove_sticky_locked (NmbPad *pad, NmbEventType type)
{
  auto &list = pad->priv->sticky;
  // Walks the whole list, since a type such as custom sticky may have several entries. erase
  // returns the next element, so the iterator advances only when nothing was erased.
  for (auto it = list.begin (); it != list.end ();) {
    if (NMB_EVENT_TYPE (it->event) == type) {
      nmb_event_unref (it->event);
      it = list.erase (it);
    } else {
      ++it;
    }
  }
}

void clear_sticky_locked (NmbPad *pad)
{
  for (auto &s : pad->priv->sticky)
    nmb_event_unref (s.event);
  pad->priv->sticky.clear ();
}

/* After a flush the stream starts again: the segment and EOS are gone, the rest must be sent again
 * before the next data. */
void flush_sticky_locked (NmbPad *pad)
{
  // For example STREAM_START, CAPS, SEGMENT, EOS becomes STREAM_START and CAPS, both marked as not
  // received. On a source pad the pending flag then makes the next serialized event or buffer send
  // them first.
  remove_sticky_locked (pad, NMB_EVENT_SEGMENT);
  remove_sticky_locked (pad, NMB_EVENT_EOS);
  bool pending = false;
  for (auto &s : pad->priv->sticky) {
    s.received = false;
    pending = true;
  }
  // A sink pad does not replay its events to a peer, so it needs no pending flag.
  if (pending && pad->direction == NMB_PAD_SRC)
    NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_PENDING_EVENTS);
}

NmbObject *parent_ref_locked (NmbPad *pad)
{
  // The object lock must be held while the parent pointer is read and referenced, otherwise the
  // parent could go away between the two. Answers null for a pad without a parent; ParentRef gives
  // the reference back.
  NmbObject *parent = NMB_OBJECT_PARENT (pad);
  return parent ? static_cast<NmbObject *> (g_object_ref (parent)) : nullptr;
}

// Keeps the parent alive while a pad function runs without the object lock, and releases it on
// whichever return path is taken.
struct ParentRef {
  NmbObject *p;
  ~ParentRef ()
  {
    if (p)
      nmb_object_unref (p);
  }
};

// Swaps function, data and notify of one slot together under the object lock, so that a reader
// holding the lock does not see a new function with old data. The old notify is called after the
// lock is gone, because it is foreign code that may use the pad. Setting the same data with the
// same notify again keeps the data alive: it now belongs to the new function.
template <typename F>
void replace_slot (NmbPad *pad, F &func_field, gpointer &data_field, GDestroyNotify &notify_field, F func,
                   gpointer data, GDestroyNotify notify)
{
  gpointer old_data;
  GDestroyNotify old_notify;
  {
    ObjectLock guard (pad);
    old_data = data_field;
    old_notify = notify_field;
    func_field = func;
    data_field = data;
    notify_field = notify;
  }
  /* The data moved to the new function when the caller passes it on with the same notify. */
  if (old_notify && !(old_data == data && old_notify == notify))
    old_notify (old_data);
}

NmbPadProbeType data_type_of_event (NmbPad *pad, NmbEvent *event)
{
  // Flush events get only the FLUSH bit here; the callers add the direction, which they know from
  // the pad. Of the others, an event counts as upstream only when it cannot travel downstream too.
  NmbEventType t = NMB_EVENT_TYPE (event);
  if (t == NMB_EVENT_FLUSH_START || t == NMB_EVENT_FLUSH_STOP)
    return NMB_PAD_PROBE_TYPE_EVENT_FLUSH;
  (void)pad;
  return NMB_EVENT_IS_UPSTREAM (event) && !NMB_EVENT_IS_DOWNSTREAM (event) ? NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM
                                                                           : NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM;
}

// Decides whether a probe wants the data described by `type`. The kind has to match first, then
// the scheduling bits if the probe names any.
bool probe_matches (const Probe &probe, guint type)
{
  const guint data_bits = NMB_PAD_PROBE_TYPE_ALL_BOTH | NMB_PAD_PROBE_TYPE_EVENT_FLUSH;
  guint want = probe.mask & data_bits;
  guint have = type & data_bits;
  if (have & NMB_PAD_PROBE_TYPE_EVENT_FLUSH) {
    /* Flush events only reach probes that ask for them. */
    if (!(probe.mask & NMB_PAD_PROBE_TYPE_EVENT_FLUSH))
      return false;
    /* and in their travel direction when the probe names one */
    guint dir = probe.mask & NMB_PAD_PROBE_TYPE_EVENT_BOTH;
    // Example: a mask of EVENT_FLUSH with EVENT_DOWNSTREAM has dir = DOWNSTREAM. A flush going
    // upstream carries UPSTREAM, the two share no bit and the probe is skipped. With EVENT_FLUSH
    // alone dir is 0 and flushes in both directions match.
    guint have_dir = type & NMB_PAD_PROBE_TYPE_EVENT_BOTH;
    if (dir && have_dir && !(dir & have_dir))
      return false;
  } else if (!(want & have)) {
    return false;
  }
  // A mask without scheduling bits takes both pushed and pulled data; one that names some must
  // share at least one with the data.
  guint sched = probe.mask & NMB_PAD_PROBE_TYPE_SCHEDULING;
  if (sched && !(sched & type & NMB_PAD_PROBE_TYPE_SCHEDULING))
    return false;
  return true;
}

/* Hands over the replaced probe lists once no thread can walk them any more: when the pad is idle
 * (object lock held). The caller frees them after dropping the lock, since a probe's destroy
 * notify may run then. Otherwise the last thread to leave the pad does. The flag is raised before
 * the counts are read, and each leaving thread drops its count before it reads the flag (all
 * sequentially consistent), so one side always sees the other. */
RetiredProbes take_retired_locked (NmbPad *pad)
{
  // Works on lists already replaced. A walk that begins later loads the newer snapshot, so only
  // threads already counted can still hold a pointer into a retired list.
  NmbPadPrivate *priv = pad->priv;
  if (priv->retired.empty ())
    return {};
  priv->retired_pending.store (true);
  // The flag stays raised and the lists stay put. With busy at 1 and probe_readers at 1, the first
  // thread to leave comes here, still sees the other count and gets nothing; the second finds both
  // at zero and takes the lists.
  if (priv->busy.load () != 0 || priv->probe_readers.load () != 0)
    return {};
  priv->retired_pending.store (false);
  return std::exchange (priv->retired, {});
}

/* Publishes a copy of the probe list for the data path after the list changed (object lock
 * held); returns the lists to free as take_retired_locked does. */
RetiredProbes publish_probes_locked (NmbPad *pad)
{
  // Copies the list instead of editing the published one, since another thread may be walking that
  // without the lock. Call it after each change to `probes`, or passing data keeps seeing the old
  // set.
  NmbPadPrivate *priv = pad->priv;
  std::unique_ptr<ProbeSnapshot> next;
  // With no probes the published pointer is null, which is what lets push_data and chain_on_peer
  // skip probe handling altogether.
  if (!priv->probes.empty ())
    next.reset (new ProbeSnapshot{priv->probes});
  // The new pointer is out before the old list is retired and the counts are read. In the opposite
  // order a thread could enter after the count was seen as zero and still pick up the list about
  // to be freed.
  priv->snapshot.store (next.get ());
  if (priv->current)
    priv->retired.push_back (std::move (priv->current));
  priv->current = std::move (next);
  return take_retired_locked (pad);
}

/* Frees the replaced lists that nothing walks any more, if any wait: for a thread that just left
 * the pad. */
void free_retired_probes (NmbPad *pad)
{
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the lock
  // is released first and the lists, with any destroy notify they trigger, go afterwards.
  RetiredProbes done;
  ObjectLock guard (pad);
  done = take_retired_locked (pad);
}

/* Counts a walk of the probe list by a call that is not inside a BusyScope of the pad. */
class ProbeReadScope {
public:
  // Counted before the snapshot is loaded, so a writer that sees zero readers knows that a later
  // reader will load its new list.
  explicit ProbeReadScope (NmbPad *pad) : pad_ (pad) { pad_->priv->probe_readers.fetch_add (1); }
  ~ProbeReadScope ()
  {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reader. The
    // count drops before the flag is read; swapping the two could leave retired lists with nobody
    // to free them.
    if (pad_->priv->probe_readers.fetch_sub (1) == 1 && pad_->priv->retired_pending.load ())
      free_retired_probes (pad_);
  }
  ProbeReadScope (const ProbeReadScope &) = delete;
  ProbeReadScope &operator= (const ProbeReadScope &) = delete;

private:
  NmbPad *pad_;
};

/* Runs the probes matching `type` on `info` (no lock held on entry; the caller is counted in the
 * pad's `busy` or `probe_readers`). Returns the last non-OK decision: DROP or HANDLED end the
 * travel of the data, OK lets it go on. Probes added meanwhile wait for the next data; one
 * removed meanwhile, here or elsewhere, is not called any more. */
NmbPadProbeReturn run_probes (NmbPad *pad, NmbPadProbeInfo *info)
{
  // Loaded once, so the whole walk runs over one fixed list even if callbacks add or remove
  // probes. The caller's count is what keeps this pointer valid; calling without it would allow
  // the list to be freed during the walk.
  const ProbeSnapshot *snapshot = pad->priv->snapshot.load ();
  if (!snapshot)
    return NMB_PAD_PROBE_OK;
  NmbPadProbeReturn result = NMB_PAD_PROBE_OK;
  for (const std::shared_ptr<Probe> &p : snapshot->probes) {
    // The snapshot may still hold a probe that an earlier callback or another thread has removed,
    // so the flag is checked right before the call.
    if (!probe_matches (*p, info->type) || p->removed.load (std::memory_order_acquire))
      continue;
    // Lets the callback find its own id, for instance to remove itself through
    // nmb_pad_remove_probe.
    info->id = p->id;
    NmbPadProbeReturn r = p->callback (pad, info, p->user_data);
    if (r == NMB_PAD_PROBE_REMOVE) {
      // Sets `removed` and publishes a new list; the one being walked stays in place because this
      // thread is still counted. The data goes on to the next probe.
      nmb_pad_remove_probe (pad, p->id);
      continue;
    }
    // PASS from a blocking probe lets this piece of data through without waiting; OK is what makes
    // it wait.
    if (r == NMB_PAD_PROBE_OK && (p->mask & NMB_PAD_PROBE_TYPE_BLOCK)) {
      /* A blocking probe holds the data here until it is removed or the pad flushes. */
      ObjectLock guard (pad);
      // This is the state nmb_pad_is_blocked reports: a thread is held here now, not merely that a
      // blocking probe exists.
      NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_BLOCKED);
      // Both conditions are changed under the object lock, which the wait gives up while it
      // sleeps, so a wakeup cannot be lost between check and sleep. The loop checks again after
      // each wakeup, since the broadcast may have been for another probe.
      while (!p->removed && !NMB_PAD_IS_FLUSHING (pad))
        _nmb_cond_wait (&pad->priv->block_cond, NMB_OBJECT_GET_LOCK (pad));
      NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_BLOCKED);
      if (NMB_PAD_IS_FLUSHING (pad)) {
        // Tells the callers that the data was dropped for a flush and not by a probe's decision;
        // push_pending_sticky and run_data_probes pass this flow on.
        info->flow_ret = NMB_FLOW_FLUSHING;
        return NMB_PAD_PROBE_DROP;
      }
      // The block was lifted by removing the probe: the data is not lost but goes on to the
      // remaining probes.
      continue;
    }
    if (r == NMB_PAD_PROBE_DROP || r == NMB_PAD_PROBE_HANDLED)
      return r;
    if (r == NMB_PAD_PROBE_PASS)
      result = NMB_PAD_PROBE_OK;
  }
  return result;
}

// Calls an IDLE probe once, without the object lock. The info carries no data, just type and id. A
// REMOVE answer takes the probe off the pad; otherwise it stays in the list until it is removed.
void fire_idle_probe (NmbPad *pad, const std::shared_ptr<Probe> &probe)
{
  {
    ObjectLock guard (pad);
    // The probe may have been removed between leaving the waiting list and getting here.
    if (probe->removed)
      return;
  }
  NmbPadProbeInfo info{};
  info.type = NMB_PAD_PROBE_TYPE_IDLE;
  info.id = probe->id;
  if (probe->callback (pad, &info, probe->user_data) == NMB_PAD_PROBE_REMOVE)
    nmb_pad_remove_probe (pad, probe->id);
}

/* What the thread leaving a busy pad does when something waits for the pad to go idle: it runs
 * the IDLE probes and frees the replaced probe lists. Apart from the inline path, which every
 * buffer takes. */
[[gnu::noinline]] void leave_busy_pad (NmbPad *pad)
{
  std::vector<std::shared_ptr<Probe>> ready;
  RetiredProbes done;
  {
    ObjectLock guard (pad);
    // Checked again under the lock, because the count was zero only at the moment it was dropped.
    if (pad->priv->busy.load () != 0)
      return; /* another thread entered meanwhile; it does this when it leaves */
    // Emptying the list under the lock makes this thread the sole owner of these probes, so
    // another leaving thread cannot run them a second time.
    ready.swap (pad->priv->idle_waiting);
    pad->priv->idle_pending.store (false);
    done = take_retired_locked (pad);
  }
  // Freed outside the lock, since destroy notifies may run here; then the waiting IDLE probes are
  // called.
  done.clear ();
  for (auto &p : ready)
    fire_idle_probe (pad, p);
}

/* Marks data or an event passing through a pad. The thread that makes the pad idle again runs
 * the IDLE probes that were added while it was busy. The pending flag is raised before `busy` is
 * read on the adding side, and `busy` dropped before the flag is read here (both sequentially
 * consistent), so a waiting probe is always seen by one side; taking it out of the list under the
 * object lock decides which side runs it. */
class BusyScope {
public:
  // Must be entered before the pad's snapshot is read. Where a function declares it first, it is
  // also destroyed last, after the parent reference and the stream lock are gone, so IDLE probes
  // do not run under either of them.
  explicit BusyScope (NmbPad *pad) : pad_ (pad) { pad_->priv->busy.fetch_add (1); }
  ~BusyScope ()
  {
    // Only the thread that takes the count from 1 to 0 looks at the flags. For nested calls on one
    // pad, say 2 to 1, nothing happens until the outer scope ends.
    if (G_UNLIKELY (pad_->priv->busy.fetch_sub (1) == 1) &&
        (pad_->priv->idle_pending.load () || pad_->priv->retired_pending.load ()))
      leave_busy_pad (pad_);
  }
  BusyScope (const BusyScope &) = delete;
  BusyScope &operator= (const BusyScope &) = delete;

private:
  NmbPad *pad_;
};

NmbFlowReturn store_last_flow (NmbPad *pad, NmbFlowReturn ret)
{
  // Relaxed is enough: the value is a status to be read on its own, and no other data is published
  // through it. Returning `ret` lets callers store and return in one statement.
  pad->priv->last_flowret.store (ret, std::memory_order_relaxed);
  return ret;
}

/* A SEGMENT passing `pad` with the pad's running-time offset applied: a new event with the same
 * seqnum and running-time offset, or `event` itself when there is nothing to shift. Consumes
 * `event`. */
NmbEvent *apply_pad_offset (NmbPad *pad, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) != NMB_EVENT_SEGMENT)
    return event;
  // Read in a short lock of its own; the rest works on private copies. On a source pad the shift
  // is applied each time the segment is sent while the sticky list keeps the unshifted event, so a
  // changed offset does not pile up on an earlier one.
  gint64 offset;
  {
    ObjectLock guard (pad);
    offset = pad->priv->offset;
  }
  if (offset == 0)
    return event;
  NmbSegment segment;
  nmb_event_copy_segment (event, &segment);
  // Changes the local copy in `segment`; the incoming event may be shared and is not modified.
  if (!nmb_segment_offset_running_time (&segment, segment.format, offset))
    return event; /* not representable (e.g. a segment without time); leave it as it came */
  NmbEvent *shifted = nmb_event_new_segment (&segment);
  // The seqnum ties the new event to the operation the original belongs to, so it has to survive
  // the replacement.
  nmb_event_set_seqnum (shifted, NMB_EVENT_SEQNUM (event));
  nmb_event_set_running_time_offset (shifted, nmb_event_get_running_time_offset (event));
  nmb_event_unref (event);
  return shifted;
}

// The activation used when an element sets none: push mode. Also what
// nmb_pad_set_activate_function_full installs when it is given null.
gboolean default_activate (NmbPad *pad, NmbObject *)
{
  return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
}

NmbFlowReturn send_event_full (NmbPad *pad, NmbEvent *event);
NmbFlowReturn push_event_full (NmbPad *pad, NmbEvent *event);

/* Sends the source pad's sticky events that the peer has not received, in order: all of them
 * before data, and before an event only those kept ahead of it (`up_to`, a sticky rank). The rest
 * wait: after a flush an old stream collection must not overtake the new segment. */
NmbFlowReturn push_pending_sticky (NmbPad *pad, guint up_to = G_MAXUINT)
{
  // Sends one event per round and looks the list up again under the lock each time, because the
  // push runs foreign code that may change the list or the link. For example, with unreceived
  // events of rank 1, 3 and 5 and `up_to` 3, two rounds send 1 and 3; the third finds 5, leaves it
  // pending and answers OK.
  for (;;) {
    NmbEvent *event = nullptr;
    NmbPad *peer = nullptr;
    {
      ObjectLock guard (pad);
      if (!NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_PENDING_EVENTS))
        return NMB_FLOW_OK;
      bool any = false;
      for (auto &s : pad->priv->sticky)
        if (!s.received) {
          // Set even when the event ranks too high to go now, so the pending flag is not cleared
          // while something still waits.
          any = true;
          if (sticky_rank (NMB_EVENT_TYPE (s.event)) <= up_to)
            event = nmb_event_ref (s.event);
          // Stops at the first unreceived event, whether it may go or not; later ones must not
          // overtake it.
          break;
        }
      if (!any)
        NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_PENDING_EVENTS);
      if (!event)
        return NMB_FLOW_OK;
      // The event stays unreceived and the flag stays set, so it is sent once the pad is linked.
      if (!pad->peer) {
        nmb_event_unref (event);
        return NMB_FLOW_NOT_LINKED;
      }
      peer = NMB_PAD (nmb_object_ref (pad->peer));
    }
    // Remembers the pointer held in the list: applying the offset or a probe may put a different
    // event in its place, and the entry has to be found again afterwards.
    NmbEvent *stored = event;
    event = apply_pad_offset (pad, event);
    NmbPadProbeInfo info{};
    info.type = static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | NMB_PAD_PROBE_TYPE_PUSH);
    info.data = event;
    NmbPadProbeReturn pr = run_probes (pad, &info);
    event = static_cast<NmbEvent *> (info.data);
    NmbFlowReturn ret;
    if (pr == NMB_PAD_PROBE_DROP || pr == NMB_PAD_PROBE_HANDLED) {
      // An event taken by a probe counts as delivered and is marked below; otherwise the loop
      // would offer it to the probe again without end. A flush during a blocking probe is the
      // exception and ends the loop with the event still pending.
      ret = info.flow_ret == NMB_FLOW_FLUSHING ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
      nmb_event_unref (event);
    } else {
      ret = send_event_full (peer, event);
    }
    nmb_object_unref (peer);
    // The event was refused, so it keeps received = false and is tried again before the next data.
    if (ret != NMB_FLOW_OK)
      return ret;
    // The entry may have been replaced while the lock was free. Searching by the stored pointer
    // keeps a newer event of the same kind from being marked as sent.
    ObjectLock guard (pad);
    for (auto &s : pad->priv->sticky)
      if (s.event == stored)
        s.received = true;
  }
}

/* Gives the event to the pad's own event slot. A sink pad checks flushing, EOS and caps first
 * and stores sticky events it accepted. Consumes the event. */
NmbFlowReturn send_event_full (NmbPad *pad, NmbEvent *event)
{
  // Runs in four stages: flag checks under the object lock, caps check, probes, then the event
  // function. The return paths before that function release the event themselves; the event
  // function consumes it.
  BusyScope busy (pad);
  NmbEventType type = NMB_EVENT_TYPE (event);
  const bool serialized = NMB_EVENT_IS_SERIALIZED (event);
  const bool sticky = NMB_EVENT_IS_STICKY (event);
  NmbPadEventFunction eventfunc;
  NmbPadEventFullFunction eventfullfunc;
  ParentRef parent{nullptr};
  {
    ObjectLock guard (pad);
    if (type == NMB_EVENT_FLUSH_START) {
      // Flushing is raised and blocked threads are woken before the event function runs. A thread
      // held in a blocking probe can then let go instead of holding up the flush.
      NMB_PAD_SET_FLUSHING (pad);
      g_cond_broadcast (&pad->priv->block_cond);
    } else if (type == NMB_EVENT_FLUSH_STOP) {
      // A pad that is not active must stay flushing, so the flush stop does not open it.
      if (pad->mode == NMB_PAD_MODE_NONE) {
        nmb_event_unref (event);
        return NMB_FLOW_FLUSHING;
      }
      NMB_PAD_UNSET_FLUSHING (pad);
      NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_EOS);
      // The EOS flag, the segment and the stored EOS go together; a flag left behind would make
      // chain_on_peer refuse the data that follows.
      flush_sticky_locked (pad);
      pad->priv->last_flowret = NMB_FLOW_OK;
    } else {
      if (NMB_PAD_IS_FLUSHING (pad)) {
        nmb_event_unref (event);
        return NMB_FLOW_FLUSHING;
      }
      // After EOS a sink pad takes no more serialized events until a flush stop or a new
      // activation clears the flag. Events that are not serialized still pass.
      if (serialized && NMB_PAD_IS_EOS (pad) && pad->direction == NMB_PAD_SINK) {
        nmb_event_unref (event);
        return NMB_FLOW_EOS;
      }
    }
    eventfunc = pad->eventfunc;
    eventfullfunc = pad->eventfullfunc;
    parent.p = parent_ref_locked (pad);
    // Pads flagged this way have functions that rely on a parent, so without one the event is
    // refused as if the pad were flushing.
    if (!parent.p && NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_NEED_PARENT)) {
      nmb_event_unref (event);
      return NMB_FLOW_FLUSHING;
    }
  }

  // Caps are checked before the stream lock is taken and before probes see the event. Missing or
  // unfixed caps fail at once; fixed ones are put to the pad through an ACCEPT_CAPS query.
  if (type == NMB_EVENT_CAPS && pad->direction == NMB_PAD_SINK) {
    NmbCaps *caps = nullptr;
    nmb_event_parse_caps (event, &caps);
    if (!caps || !nmb_caps_is_fixed (caps)) {
      nmb_event_unref (event);
      return NMB_FLOW_NOT_NEGOTIATED;
    }
    if (!nmb_pad_query_accept_caps (pad, caps)) {
      nmb_event_unref (event);
      return NMB_FLOW_NOT_NEGOTIATED;
    }
  }

  /* The stream lock of a sink pad serialises events with data: whoever sees a serialized event
   * (its probes, then its slot) sees it in the order of the stream, once the data before it is
   * done. */
  const bool take_stream_lock = serialized && pad->direction == NMB_PAD_SINK;
  // The guard struct below unlocks on the several return paths; with a null pad it does nothing.
  if (take_stream_lock)
    NMB_PAD_STREAM_LOCK (pad);
  struct StreamUnlock {
    NmbPad *pad;
    ~StreamUnlock ()
    {
      if (pad)
        NMB_PAD_STREAM_UNLOCK (pad);
    }
  } unlock{take_stream_lock ? pad : nullptr};

  // A source pad shifts its segment when sending it, in push_pending_sticky, so here only sink
  // pads do. Probes, the event function and the stored copy all see the shifted segment.
  if (pad->direction == NMB_PAD_SINK)
    event = apply_pad_offset (pad, event);

  /* Probes of the receiving pad see the event before its slot does. */
  NmbPadProbeInfo info{};
  info.type = static_cast<NmbPadProbeType> (data_type_of_event (pad, event) | NMB_PAD_PROBE_TYPE_PUSH);
  if (info.type & NMB_PAD_PROBE_TYPE_EVENT_FLUSH)
    info.type =
        static_cast<NmbPadProbeType> (info.type | (pad->direction == NMB_PAD_SINK ? NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                                                                  : NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM));
  info.data = event;
  NmbPadProbeReturn pr = run_probes (pad, &info);
  // A probe may have put another event in `info.data`; from here on that one is handled and
  // stored.
  event = static_cast<NmbEvent *> (info.data);
  if (pr == NMB_PAD_PROBE_DROP || pr == NMB_PAD_PROBE_HANDLED) {
    nmb_event_unref (event);
    return NMB_FLOW_OK;
  }

  // The event function consumes one reference, and the event is still needed afterwards to store
  // it. This extra reference is released at the end of the sticky branch.
  if (sticky)
    nmb_event_ref (event);
  NmbFlowReturn ret;
  // The full variant can report an exact flow; the plain one only success or failure, which
  // becomes OK or ERROR. Without either, the default forwards the event across the element.
  if (eventfullfunc) {
    ret = eventfullfunc (pad, parent.p, event);
  } else if (eventfunc) {
    ret = eventfunc (pad, parent.p, event) ? NMB_FLOW_OK : NMB_FLOW_ERROR;
  } else {
    ret = nmb_pad_event_default (pad, parent.p, event) ? NMB_FLOW_OK : NMB_FLOW_ERROR;
  }
  if (sticky) {
    // Stored only after the event function accepted it, so caps the element refused do not show up
    // as the pad's current caps.
    if (ret == NMB_FLOW_OK && pad->direction == NMB_PAD_SINK) {
      bool caps_changed = false;
      {
        ObjectLock guard (pad);
        // A flush may have started while the event function ran; storing now would bring back an
        // event, or an EOS flag, from the stream being flushed.
        if (!NMB_PAD_IS_FLUSHING (pad)) {
          caps_changed = store_sticky_locked (pad, event, true);
          if (type == NMB_EVENT_EOS)
            NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_EOS);
        }
      }
      if (caps_changed)
        notify_caps (pad);
    }
    nmb_event_unref (event);
  }
  return ret;
}

/* Sends an event out of `pad` to its peer. */
NmbFlowReturn push_event_full (NmbPad *pad, NmbEvent *event)
{
  // Sticky events of a source pad are first stored and then sent through push_pending_sticky, so
  // that older unsent ones go first. The rest run through the probes here and go straight to the
  // peer.
  BusyScope busy (pad);
  NmbEventType type = NMB_EVENT_TYPE (event);
  const bool downstream = pad->direction == NMB_PAD_SRC;
  // A source pad sends downstream and a sink pad upstream; an event that cannot travel that way is
  // refused.
  if (downstream ? !NMB_EVENT_IS_DOWNSTREAM (event) : !NMB_EVENT_IS_UPSTREAM (event)) {
    nmb_event_unref (event);
    return NMB_FLOW_ERROR;
  }
  const bool sticky = downstream && NMB_EVENT_IS_STICKY (event);
  const bool serialized = downstream && NMB_EVENT_IS_SERIALIZED (event);
  bool caps_changed = false;
  {
    ObjectLock guard (pad);
    if (type == NMB_EVENT_FLUSH_START) {
      NMB_PAD_SET_FLUSHING (pad);
      g_cond_broadcast (&pad->priv->block_cond);
    } else if (type == NMB_EVENT_FLUSH_STOP) {
      if (pad->mode != NMB_PAD_MODE_NONE) {
        NMB_PAD_UNSET_FLUSHING (pad);
        NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_EOS);
        flush_sticky_locked (pad);
        pad->priv->last_flowret = NMB_FLOW_OK;
      }
    } else {
      // Checked before the sticky store, so a flushing pad does not keep the event either.
      if (NMB_PAD_IS_FLUSHING (pad)) {
        nmb_event_unref (event);
        return NMB_FLOW_FLUSHING;
      }
      if (downstream && serialized && NMB_PAD_IS_EOS (pad)) {
        nmb_event_unref (event);
        return NMB_FLOW_EOS;
      }
    }
    if (sticky) {
      /* Kept before it is sent, so a later link or flush can replay it. */
      if (type == NMB_EVENT_CAPS) {
        NmbCaps *caps = nullptr;
        // Refused before anything is stored: the sticky list must hold fixed caps, since
        // nmb_pad_get_current_caps and later links take them from there.
        nmb_event_parse_caps (event, &caps);
        if (!caps || !nmb_caps_is_fixed (caps)) {
          nmb_event_unref (event);
          return NMB_FLOW_NOT_NEGOTIATED;
        }
      }
      caps_changed = store_sticky_locked (pad, event, false);
      // Makes push_pending_sticky look at the list; without the flag it answers OK at once and the
      // event would sit there unsent.
      NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_PENDING_EVENTS);
    }
  }
  if (caps_changed)
    notify_caps (pad);

  if (sticky) {
    // The list has its own reference by now, and push_pending_sticky takes the event from there.
    nmb_event_unref (event);
    // Sends what ranks up to this event. A stored event of a higher rank stays behind until an
    // event of its rank or data comes by.
    NmbFlowReturn ret = push_pending_sticky (pad, sticky_rank (type));
    if (type == NMB_EVENT_EOS && ret == NMB_FLOW_OK) {
      ObjectLock guard (pad);
      // From now on push_data and further serialized events on this pad answer EOS until a flush
      // stop or a new activation clears the flag.
      NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_EOS);
    }
    /* A sticky event that could not reach an unlinked peer is still kept for later. */
    return ret == NMB_FLOW_NOT_LINKED ? NMB_FLOW_OK : ret;
  }

  // A serialized event has to follow the stream's sticky events, so those go first. FLUSH_STOP is
  // left out: a peer that is still flushing would refuse them before it has seen the flush stop.
  if (serialized && type != NMB_EVENT_FLUSH_STOP) {
    NmbFlowReturn ret = push_pending_sticky (pad);
    // NOT_LINKED is not final here; the probes still see the event before the peer is looked up
    // below.
    if (ret != NMB_FLOW_OK && ret != NMB_FLOW_NOT_LINKED) {
      nmb_event_unref (event);
      return ret;
    }
  }

  NmbPadProbeInfo info{};
  info.type = static_cast<NmbPadProbeType> (data_type_of_event (pad, event) | NMB_PAD_PROBE_TYPE_PUSH);
  if (info.type & NMB_PAD_PROBE_TYPE_EVENT_FLUSH)
    info.type = static_cast<NmbPadProbeType> (
        info.type | (downstream ? NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM : NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM));
  info.data = event;
  NmbPadProbeReturn pr = run_probes (pad, &info);
  event = static_cast<NmbEvent *> (info.data);
  if (pr == NMB_PAD_PROBE_DROP || pr == NMB_PAD_PROBE_HANDLED) {
    nmb_event_unref (event);
    return NMB_FLOW_OK;
  }

  // Looked up after the probes, as a probe may have linked or unlinked the pad.
  NmbPad *peer = nmb_pad_get_peer (pad);
  if (!peer) {
    nmb_event_unref (event);
    return NMB_FLOW_NOT_LINKED;
  }
  NmbFlowReturn ret = send_event_full (peer, event);
  nmb_object_unref (peer);
  return ret;
}

// Releases whichever of the two is set; callers pass one and leave the other null.
void drop_data (NmbBuffer *buffer, NmbBufferList *list)
{
  if (buffer)
    nmb_buffer_unref (buffer);
  if (list)
    nmb_buffer_list_unref (list);
}

/* Runs the buffer or buffer-list probes of @pad on @buffer or @list (one of them is set), which a
 * probe may replace. False when a probe took the data (dropped or handled it): @taken is then the
 * flow to store. */
bool run_data_probes (NmbPad *pad, NmbBuffer *&buffer, NmbBufferList *&list, NmbFlowReturn *taken)
{
  NmbPadProbeInfo info{};
  info.type = static_cast<NmbPadProbeType> ((buffer ? NMB_PAD_PROBE_TYPE_BUFFER : NMB_PAD_PROBE_TYPE_BUFFER_LIST) |
                                            NMB_PAD_PROBE_TYPE_PUSH);
  info.data = buffer ? static_cast<gpointer> (buffer) : static_cast<gpointer> (list);
  // The flow the caller gets if a probe takes the data without setting one: dropping a buffer
  // looks like success to the element that pushed it.
  info.flow_ret = NMB_FLOW_OK;
  NmbPadProbeReturn pr = run_probes (pad, &info);
  if (pr == NMB_PAD_PROBE_DROP || pr == NMB_PAD_PROBE_HANDLED) {
    // DROP leaves the data to be released here, through `info.data` because the probe may have
    // exchanged it. With HANDLED the probe has taken it over, so it must not be released again.
    if (pr == NMB_PAD_PROBE_DROP)
      nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (info.data));
    *taken = info.flow_ret;
    return false;
  }
  if (buffer)
    buffer = static_cast<NmbBuffer *> (info.data);
  else
    list = static_cast<NmbBufferList *> (info.data);
  return true;
}

/* Gives data to a sink pad: its checks, probes and chain slot, under its stream lock. */
NmbFlowReturn chain_on_peer (NmbPad *peer, NmbBuffer *buffer, NmbBufferList *list)
{
  // Used by push_data for the linked peer and by nmb_pad_chain for a direct call. Consumes the
  // data on all paths, by release, by a probe or by the chain function.
  BusyScope busy (peer);
  NmbPadChainFunction chainfunc;
  NmbPadChainListFunction chainlistfunc;
  ParentRef parent{nullptr};
  NMB_OBJECT_LOCK (peer);
  // Tests both flags in one go for the common case; FLUSHING wins over EOS when both are set.
  if (G_UNLIKELY (NMB_OBJECT_FLAGS_GET (peer) & (NMB_PAD_FLAG_FLUSHING | NMB_PAD_FLAG_EOS))) {
    NmbFlowReturn ret = NMB_PAD_IS_FLUSHING (peer) ? NMB_FLOW_FLUSHING : NMB_FLOW_EOS;
    NMB_OBJECT_UNLOCK (peer);
    drop_data (buffer, list);
    return store_last_flow (peer, ret);
  }
  /* One read of the slot per call. */
  chainfunc = peer->chainfunc;
  chainlistfunc = peer->chainlistfunc;
  parent.p = parent_ref_locked (peer);
  NMB_OBJECT_UNLOCK (peer);

  // Only a quick test whether there are probes at all. run_probes loads the pointer again, and if
  // the last probe has gone by then it simply answers OK.
  if (peer->priv->snapshot.load (std::memory_order_acquire) != nullptr) {
    NmbFlowReturn taken = NMB_FLOW_OK;
    if (!run_data_probes (peer, buffer, list, &taken))
      return store_last_flow (peer, taken);
  }

  NmbFlowReturn ret;
  // Taken after the probes, so a thread held by a blocking probe does not hold the stream lock,
  // which deactivation has to get. The lock makes chain calls and serialized events run one at a
  // time.
  NMB_PAD_STREAM_LOCK (peer);
  if (buffer) {
    ret = chainfunc ? chainfunc (peer, parent.p, buffer) : (nmb_buffer_unref (buffer), NMB_FLOW_NOT_SUPPORTED);
  } else if (chainlistfunc) {
    ret = chainlistfunc (peer, parent.p, list);
  } else if (chainfunc) {
    /* No list slot: the list goes buffer by buffer. */
    ret = NMB_FLOW_OK;
    // Each buffer is passed with a reference of its own, since the chain function consumes it
    // while the list keeps its own. The first flow other than OK ends the loop: with three buffers
    // and EOS from the second, the third is not delivered but freed with the list, and EOS is
    // returned.
    guint n = nmb_buffer_list_length (list);
    for (guint i = 0; i < n && ret == NMB_FLOW_OK; i++)
      ret = chainfunc (peer, parent.p, nmb_buffer_ref (nmb_buffer_list_get (list, i)));
    nmb_buffer_list_unref (list);
  } else {
    nmb_buffer_list_unref (list);
    ret = NMB_FLOW_NOT_SUPPORTED;
  }
  NMB_PAD_STREAM_UNLOCK (peer);
  return store_last_flow (peer, ret);
}

NmbFlowReturn push_data (NmbPad *pad, NmbBuffer *buffer, NmbBufferList *list)
{
  // Sends data from a source pad to its peer and consumes it on all paths. The flags, the peer and
  // the link epoch are read in one lock, so the usual case needs no second one on this pad.
  BusyScope busy (pad);
  NMB_OBJECT_LOCK (pad);
  guint32 flags = NMB_OBJECT_FLAGS_GET (pad);
  // Checked in the order FLUSHING, EOS, pull mode, and that decides which flow is reported when
  // several apply. In pull mode the peer asks for data, so pushing is an error.
  if (G_UNLIKELY (flags & (NMB_PAD_FLAG_FLUSHING | NMB_PAD_FLAG_EOS) || pad->mode == NMB_PAD_MODE_PULL)) {
    NmbFlowReturn ret = (flags & NMB_PAD_FLAG_FLUSHING) ? NMB_FLOW_FLUSHING
                        : (flags & NMB_PAD_FLAG_EOS)    ? NMB_FLOW_EOS
                                                        : NMB_FLOW_ERROR;
    NMB_OBJECT_UNLOCK (pad);
    drop_data (buffer, list);
    return store_last_flow (pad, ret);
  }
  const bool pending = flags & NMB_PAD_FLAG_PENDING_EVENTS;
  const bool probes = pad->priv->snapshot.load (std::memory_order_acquire) != nullptr;
  /* The peer is taken in the same lock; sticky events or probes on the way may relink the pad,
   * so then it is read again when they did. */
  const bool direct = !pending && !probes;
  // The reference keeps the peer alive once the lock is dropped, even if another thread unlinks it
  // meanwhile. It is released on each path below.
  NmbPad *peer = pad->peer ? NMB_PAD_CAST (g_object_ref (pad->peer)) : nullptr;
  const guint epoch = pad->priv->link_epoch.load (std::memory_order_relaxed);
  NMB_OBJECT_UNLOCK (pad);
  if (G_UNLIKELY (pending)) {
    // The peer must have the stream's sticky events, such as caps and segment, before the data. If
    // one of them cannot be delivered, the data is dropped and that flow is returned.
    NmbFlowReturn ret = push_pending_sticky (pad);
    if (ret != NMB_FLOW_OK) {
      if (peer)
        g_object_unref (peer);
      drop_data (buffer, list);
      return store_last_flow (pad, ret);
    }
  }

  if (probes) {
    NmbFlowReturn taken = NMB_FLOW_OK;
    if (!run_data_probes (pad, buffer, list, &taken)) {
      if (peer)
        g_object_unref (peer);
      return store_last_flow (pad, taken);
    }
  }

  // Sticky events and probes run foreign code. If the epoch was 4 at the first read and is 5 now,
  // the link changed in between, so the old peer is released and the current one, which may be
  // null, is taken instead.
  if (G_UNLIKELY (!direct) && pad->priv->link_epoch.load (std::memory_order_acquire) != epoch) {
    if (peer)
      g_object_unref (peer);
    NMB_OBJECT_LOCK (pad);
    peer = pad->peer ? NMB_PAD_CAST (g_object_ref (pad->peer)) : nullptr;
    NMB_OBJECT_UNLOCK (pad);
  }
  if (!peer) {
    drop_data (buffer, list);
    return store_last_flow (pad, NMB_FLOW_NOT_LINKED);
  }
  NmbFlowReturn ret = chain_on_peer (peer, buffer, list);
  g_object_unref (peer);
  return store_last_flow (pad, ret);
}

} // namespace

/* GObject */

static void nmb_pad_dispose (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  NmbPad *pad = NMB_PAD (object);
  // Undoes what the pad holds on to in this order: link, task, sticky events, probes, function
  // slots, template. GObject may call dispose more than once, so each step leaves the pad in a
  // state where repeating it finds nothing to do.
  NmbPad *peer = nmb_pad_get_peer (pad);
  if (peer) {
    // nmb_pad_unlink expects the source pad first.
    if (pad->direction == NMB_PAD_SRC)
      nmb_pad_unlink (pad, peer);
    else
      nmb_pad_unlink (peer, pad);
    nmb_object_unref (peer);
  }
  if (pad->task) {
    nmb_pad_stop_task (pad);
  }
  {
    // Events are released while the lock is held; the list is empty afterwards.
    ObjectLock guard (pad);
    clear_sticky_locked (pad);
  }
  // The probes are moved to a local, so that neither they nor their user data are destroyed while
  // the lock is held.
  std::vector<std::shared_ptr<Probe>> probes;
  RetiredProbes done;
  {
    ObjectLock guard (pad);
    probes.swap (pad->priv->probes);
    // With an empty list this publishes null, and data still arriving sees no probes.
    done = publish_probes_locked (pad);
    // Dropping these entries runs no destroy notify, because the local vector above still refers
    // to the same probes.
    pad->priv->idle_waiting.clear ();
    pad->priv->idle_pending.store (false);
  }
  // Now outside the lock: the replaced snapshots go first, then the last references to the probes,
  // which may run their destroy notifies.
  done.clear ();
  probes.clear ();
  // Setting null runs the notify of the data each slot still holds. The activate slot falls back
  // to default_activate and does not stay empty.
  nmb_pad_set_activate_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_activatemode_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_chain_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_chain_list_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_getrange_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_event_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_query_function_full (pad, nullptr, nullptr, nullptr);
  nmb_pad_set_iterate_internal_links_function_full (pad, nullptr, nullptr, nullptr);
  if (pad->padtemplate) {
    nmb_object_unref (pad->padtemplate);
    pad->padtemplate = nullptr;
  }
  G_OBJECT_CLASS (nmb_pad_parent_class)->dispose (object);
}

static void nmb_pad_finalize (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  NmbPad *pad = NMB_PAD (object);
  if (pad->task) {
    nmb_object_unref (pad->task);
    pad->task = nullptr;
  }
  _nmb_rec_mutex_clear (&pad->stream_rec_lock);
  g_cond_clear (&pad->priv->block_cond);
  // GObject frees the private memory itself, so the destructor is called directly and not through
  // delete. It comes after the condition variable is cleared, as that lives inside the struct.
  pad->priv->~NmbPadPrivate ();
  G_OBJECT_CLASS (nmb_pad_parent_class)->finalize (object);
}

static void nmb_pad_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  NmbPad *pad = NMB_PAD (object);
  switch (prop_id) {
    case PROP_DIRECTION:
      pad->direction = static_cast<NmbPadDirection> (g_value_get_enum (value));
      break;
    case PROP_TEMPLATE: {
      auto *templ = static_cast<NmbPadTemplate *> (g_value_get_object (value));
      // A null template leaves the current one in place.
      if (templ) {
        ObjectLock guard (pad);
        if (pad->padtemplate)
          nmb_object_unref (pad->padtemplate);
        // Sinks a floating reference or adds a new one; either way the pad owns one, released in
        // dispose.
        pad->padtemplate = NMB_PAD_TEMPLATE (nmb_object_ref_sink (templ));
      }
      break;
    }
    case PROP_OFFSET:
      // Goes through the setter and not to the field, because a new offset also has to make the
      // segment go out again.
      nmb_pad_set_offset (pad, g_value_get_int64 (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void nmb_pad_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  NmbPad *pad = NMB_PAD (object);
  switch (prop_id) {
    case PROP_DIRECTION:
      g_value_set_enum (value, pad->direction);
      break;
    case PROP_TEMPLATE: {
      ObjectLock guard (pad);
      g_value_set_object (value, pad->padtemplate);
      break;
    }
    case PROP_OFFSET: {
      ObjectLock guard (pad);
      g_value_set_int64 (value, pad->priv->offset);
      break;
    }
    case PROP_CAPS:
      // nmb_pad_get_current_caps returns a reference of its own, or null, and the value takes it
      // over without another copy.
      g_value_take_boxed (value, nmb_pad_get_current_caps (pad));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void nmb_pad_class_init (NmbPadClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->dispose = nmb_pad_dispose;
  gobject_class->finalize = nmb_pad_finalize;
  gobject_class->set_property = nmb_pad_set_property;
  gobject_class->get_property = nmb_pad_get_property;

  g_object_class_install_property (
      gobject_class, PROP_DIRECTION,
      g_param_spec_enum (
          "direction", "Direction", "The direction of the pad", NMB_TYPE_PAD_DIRECTION, NMB_PAD_UNKNOWN,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      gobject_class, PROP_TEMPLATE,
      g_param_spec_object ("template", "Template", "The template this pad was created from", NMB_TYPE_PAD_TEMPLATE,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      gobject_class, PROP_OFFSET,
      g_param_spec_int64 ("offset", "Offset", "The running time offset of the pad", G_MININT64, G_MAXINT64, 0,
                          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  caps_pspec = g_param_spec_boxed ("caps", "Caps", "The caps of the pad (its last CAPS event)", NMB_TYPE_CAPS,
                                   static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_CAPS, caps_pspec);

  pad_signals[SIGNAL_LINKED] =
      g_signal_new ("linked", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbPadClass, linked),
                    nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_PAD);
  pad_signals[SIGNAL_UNLINKED] =
      g_signal_new ("unlinked", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbPadClass, unlinked),
                    nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_PAD);
}

static void nmb_pad_init (NmbPad *pad)
{
  pad->priv = static_cast<NmbPadPrivate *> (nmb_pad_get_instance_private (pad));
  // Runs the member constructors in the memory GObject provides, and gives non-zero defaults such
  // as the first probe id. Must come before any other use of `priv`.
  new (pad->priv) NmbPadPrivate ();
  g_cond_init (&pad->priv->block_cond);
  g_rec_mutex_init (&pad->stream_rec_lock);
  pad->direction = NMB_PAD_UNKNOWN;
  pad->mode = NMB_PAD_MODE_NONE;
  pad->activatefunc = default_activate;
  // Refuses data until nmb_pad_activate_mode clears the flag.
  NMB_PAD_SET_FLUSHING (pad);
}

/* Enums */

GType nmb_pad_direction_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_PAD_UNKNOWN, "unknown"), NMB_ENUM_VALUE (NMB_PAD_SRC, "src"),
                                      NMB_ENUM_VALUE (NMB_PAD_SINK, "sink"), NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbPadDirection", values);
}

GType nmb_pad_presence_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_PAD_ALWAYS, "always"),
                                      NMB_ENUM_VALUE (NMB_PAD_SOMETIMES, "sometimes"),
                                      NMB_ENUM_VALUE (NMB_PAD_REQUEST, "request"), NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbPadPresence", values);
}

GType nmb_pad_mode_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_PAD_MODE_NONE, "none"),
                                      NMB_ENUM_VALUE (NMB_PAD_MODE_PUSH, "push"),
                                      NMB_ENUM_VALUE (NMB_PAD_MODE_PULL, "pull"), NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbPadMode", values);
}

GType nmb_pad_link_return_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_PAD_LINK_OK, "ok"),
                                      NMB_ENUM_VALUE (NMB_PAD_LINK_WRONG_HIERARCHY, "wrong-hierarchy"),
                                      NMB_ENUM_VALUE (NMB_PAD_LINK_WAS_LINKED, "was-linked"),
                                      NMB_ENUM_VALUE (NMB_PAD_LINK_WRONG_DIRECTION, "wrong-direction"),
                                      NMB_ENUM_VALUE (NMB_PAD_LINK_NOFORMAT, "noformat"),
                                      NMB_ENUM_VALUE (NMB_PAD_LINK_NOSCHED, "nosched"),
                                      NMB_ENUM_VALUE (NMB_PAD_LINK_REFUSED, "refused"),
                                      NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbPadLinkReturn", values);
}

GType nmb_pad_probe_type_get_type (void)
{
  static gsize id = 0;
  static const GFlagsValue values[] = {NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_INVALID, "invalid"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_IDLE, "idle"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_BLOCK, "block"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_BUFFER, "buffer"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_BUFFER_LIST, "buffer-list"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, "event-downstream"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM, "event-upstream"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_EVENT_FLUSH, "event-flush"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, "query-downstream"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_QUERY_UPSTREAM, "query-upstream"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_PUSH, "push"),
                                       NMB_ENUM_VALUE (NMB_PAD_PROBE_TYPE_PULL, "pull"),
                                       NMB_ENUM_VALUES_END};
  return nmb::priv::flags_type_once (id, "NmbPadProbeType", values);
}

GType nmb_pad_probe_return_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {
      NMB_ENUM_VALUE (NMB_PAD_PROBE_DROP, "drop"),       NMB_ENUM_VALUE (NMB_PAD_PROBE_OK, "ok"),
      NMB_ENUM_VALUE (NMB_PAD_PROBE_REMOVE, "remove"),   NMB_ENUM_VALUE (NMB_PAD_PROBE_PASS, "pass"),
      NMB_ENUM_VALUE (NMB_PAD_PROBE_HANDLED, "handled"), NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbPadProbeReturn", values);
}

const gchar *nmb_pad_mode_get_name (NmbPadMode mode)
{
  // There is no default label, so a compiler with switch warnings can point out a mode that was
  // forgotten; values outside the enum fall through to "unknown".
  switch (mode) {
    case NMB_PAD_MODE_NONE:
      return "none";
    case NMB_PAD_MODE_PUSH:
      return "push";
    case NMB_PAD_MODE_PULL:
      return "pull";
  }
  return "unknown";
}

const gchar *nmb_pad_link_get_name (NmbPadLinkReturn ret)
{
  // As above, values that are not in the enum reach the final "unknown". The strings are static
  // and must not be freed.
  switch (ret) {
    case NMB_PAD_LINK_OK:
      return "ok";
    case NMB_PAD_LINK_WRONG_HIERARCHY:
      return "wrong hierarchy";
    case NMB_PAD_LINK_WAS_LINKED:
      return "was linked";
    case NMB_PAD_LINK_WRONG_DIRECTION:
      return "wrong direction";
    case NMB_PAD_LINK_NOFORMAT:
      return "no common format";
    case NMB_PAD_LINK_NOSCHED:
      return "incompatible scheduling";
    case NMB_PAD_LINK_REFUSED:
      return "refused";
  }
  return "unknown";
}

/* Construction and accessors */

NmbPad *nmb_pad_new (const gchar *name, NmbPadDirection direction)
{
  return NMB_PAD (g_object_new (NMB_TYPE_PAD, "name", name, "direction", direction, nullptr));
}

NmbPad *nmb_pad_new_from_template (NmbPadTemplate *templ, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_PAD_TEMPLATE (templ), nullptr);
  // The template is set as a property, whose setter takes the pad's own reference; the direction
  // comes from the template, so the two agree.
  NmbPad *pad =
      NMB_PAD (g_object_new (NMB_TYPE_PAD, "name", name, "direction", templ->direction, "template", templ, nullptr));
  return pad;
}

NmbPad *nmb_pad_new_from_static_template (NmbStaticPadTemplate *templ, const gchar *name)
{
  g_return_val_if_fail (templ != nullptr, nullptr);
  NmbPadTemplate *t = nmb_static_pad_template_get (templ);
  if (!t)
    return nullptr;
  // Holds the template for the duration of the call, whether it came floating or not. The new pad
  // takes its own reference, so this one can be dropped afterwards.
  nmb_object_ref_sink (t);
  NmbPad *pad = nmb_pad_new_from_template (t, name);
  nmb_object_unref (t);
  return pad;
}

NmbPadDirection nmb_pad_get_direction (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), NMB_PAD_UNKNOWN);
  return pad->direction;
}

NmbElement *nmb_pad_get_parent_element (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  // The parent comes with a reference, which is passed to the caller on success and given back
  // when the parent is no element, as with a pad inside another pad.
  NmbObject *p = nmb_object_get_parent (NMB_OBJECT (pad));
  if (p && !NMB_IS_ELEMENT (p)) {
    nmb_object_unref (p);
    return nullptr;
  }
  return NMB_ELEMENT_CAST (p);
}

NmbPadTemplate *nmb_pad_get_pad_template (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  // The lock covers reading and referencing, so the template cannot be replaced in between. The
  // caller releases the result.
  ObjectLock guard (pad);
  return pad->padtemplate ? NMB_PAD_TEMPLATE (nmb_object_ref (pad->padtemplate)) : nullptr;
}

void nmb_pad_set_element_private (NmbPad *pad, gpointer priv)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  // Just a pointer for the element: the pad takes no lock for it and does not free it.
  pad->element_private = priv;
}

gpointer nmb_pad_get_element_private (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  return pad->element_private;
}

/* Slots */

void nmb_pad_set_activate_function_full (NmbPad *pad, NmbPadActivateFunction func, gpointer data, GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  // The slot is not left empty: null brings back default_activate.
  replace_slot (pad, pad->activatefunc, pad->activatedata, pad->activatenotify, func ? func : default_activate, data,
                notify);
}

void nmb_pad_set_activatemode_function_full (NmbPad *pad, NmbPadActivateModeFunction func, gpointer data,
                                             GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  replace_slot (pad, pad->activatemodefunc, pad->activatemodedata, pad->activatemodenotify, func, data, notify);
}

void nmb_pad_set_chain_function_full (NmbPad *pad, NmbPadChainFunction func, gpointer data, GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  replace_slot (pad, pad->chainfunc, pad->chaindata, pad->chainnotify, func, data, notify);
}

void nmb_pad_set_chain_list_function_full (NmbPad *pad, NmbPadChainListFunction func, gpointer data,
                                           GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  replace_slot (pad, pad->chainlistfunc, pad->chainlistdata, pad->chainlistnotify, func, data, notify);
}

void nmb_pad_set_getrange_function_full (NmbPad *pad, NmbPadGetRangeFunction func, gpointer data, GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  replace_slot (pad, pad->getrangefunc, pad->getrangedata, pad->getrangenotify, func, data, notify);
}

void nmb_pad_set_event_function_full (NmbPad *pad, NmbPadEventFunction func, gpointer data, GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  {
    // send_event_full prefers the full variant, so it has to be cleared or the new function would
    // not be called.
    ObjectLock guard (pad);
    pad->eventfullfunc = nullptr;
  }
  replace_slot (pad, pad->eventfunc, pad->eventdata, pad->eventnotify, func, data, notify);
}

void nmb_pad_set_event_full_function_full (NmbPad *pad, NmbPadEventFullFunction func, gpointer data,
                                           GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  // Both event variants share one data and notify field, and only one of them may be set. The
  // plain slot is therefore cleared in the same lock that installs the full one, which
  // replace_slot, made for a single function field, cannot do.
  NmbPadEventFunction none = nullptr;
  gpointer old_data;
  GDestroyNotify old_notify;
  {
    ObjectLock guard (pad);
    old_data = pad->eventdata;
    old_notify = pad->eventnotify;
    pad->eventfunc = none;
    pad->eventfullfunc = func;
    pad->eventdata = data;
    pad->eventnotify = notify;
  }
  // As in replace_slot: called without the lock, and left out when the same data is carried over
  // with the same notify.
  if (old_notify && !(old_data == data && old_notify == notify))
    old_notify (old_data);
}

void nmb_pad_set_query_function_full (NmbPad *pad, NmbPadQueryFunction func, gpointer data, GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  replace_slot (pad, pad->queryfunc, pad->querydata, pad->querynotify, func, data, notify);
}

void nmb_pad_set_iterate_internal_links_function_full (NmbPad *pad, NmbPadIterIntLinkFunction func, gpointer data,
                                                       GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  replace_slot (pad, pad->iterintlinkfunc, pad->iterintlinkdata, pad->iterintlinknotify, func, data, notify);
}

/* Linking */

static bool pads_in_same_hierarchy (NmbPad *src, NmbPad *sink)
{
  // Compares the grandparents: two elements in the same container may be linked, as may two
  // elements that both have none. If either pad has no parent there is nothing to compare and the
  // answer is true. Each parent looked up here is a reference that is given back below.
  NmbObject *psrc = nmb_object_get_parent (NMB_OBJECT (src));
  NmbObject *psink = nmb_object_get_parent (NMB_OBJECT (sink));
  bool ok = true;
  if (psrc && psink) {
    NmbObject *gsrc = nmb_object_get_parent (psrc);
    NmbObject *gsink = nmb_object_get_parent (psink);
    /* Elements link to siblings; a ghost pad's inner pad is the exception (its parent is a pad). */
    if (!NMB_IS_PAD (psrc) && !NMB_IS_PAD (psink))
      ok = gsrc == gsink;
    if (gsrc)
      nmb_object_unref (gsrc);
    if (gsink)
      nmb_object_unref (gsink);
  }
  if (psrc)
    nmb_object_unref (psrc);
  if (psink)
    nmb_object_unref (psink);
  return ok;
}

NmbPadLinkReturn nmb_pad_link_full (NmbPad *srcpad, NmbPad *sinkpad, NmbPadLinkCheck flags)
{
  g_return_val_if_fail (NMB_IS_PAD (srcpad), NMB_PAD_LINK_REFUSED);
  g_return_val_if_fail (NMB_IS_PAD (sinkpad), NMB_PAD_LINK_REFUSED);
  // The direction test also rules out linking a pad to itself, which matters below, where both
  // pads' locks are taken.
  if (srcpad->direction != NMB_PAD_SRC || sinkpad->direction != NMB_PAD_SINK)
    return NMB_PAD_LINK_WRONG_DIRECTION;
  if ((flags & NMB_PAD_LINK_CHECK_HIERARCHY) && !pads_in_same_hierarchy (srcpad, sinkpad))
    return NMB_PAD_LINK_WRONG_HIERARCHY;
  if (flags & (NMB_PAD_LINK_CHECK_TEMPLATE_CAPS | NMB_PAD_LINK_CHECK_CAPS)) {
    // With CHECK_CAPS the pads are asked what they can handle now; otherwise the caps of their
    // templates are compared. If both flags are set, the query is used. It runs before the locks
    // are taken, since query functions use the pads.
    NmbCaps *scaps = (flags & NMB_PAD_LINK_CHECK_CAPS) ? nmb_pad_query_caps (srcpad, nullptr)
                                                       : nmb_pad_get_pad_template_caps (srcpad);
    NmbCaps *kcaps = (flags & NMB_PAD_LINK_CHECK_CAPS) ? nmb_pad_query_caps (sinkpad, nullptr)
                                                       : nmb_pad_get_pad_template_caps (sinkpad);
    bool ok = scaps && kcaps && nmb_caps_can_intersect (scaps, kcaps);
    if (scaps)
      nmb_caps_unref (scaps);
    if (kcaps)
      nmb_caps_unref (kcaps);
    if (!ok)
      return NMB_PAD_LINK_NOFORMAT;
  }
  {
    // Source first, then sink, as in nmb_pad_unlink. Keep this order wherever both are held, or
    // two threads could wait for each other.
    ObjectLock src_guard (srcpad);
    ObjectLock sink_guard (sinkpad);
    // Tested under both locks, because another thread may have linked one of the pads while the
    // checks above ran.
    if (srcpad->peer || sinkpad->peer)
      return NMB_PAD_LINK_WAS_LINKED;
    // Each pad holds a reference on the other, so a linked pair stays alive until nmb_pad_unlink
    // releases both.
    srcpad->peer = NMB_PAD (nmb_object_ref (sinkpad));
    sinkpad->peer = NMB_PAD (nmb_object_ref (srcpad));
    // Makes a push_data call that is running sticky events or probes at this moment read the peer
    // again.
    srcpad->priv->link_epoch.fetch_add (1, std::memory_order_release);
    sinkpad->priv->link_epoch.fetch_add (1, std::memory_order_release);
    /* The new peer has seen nothing of the stream yet. */
    for (auto &s : srcpad->priv->sticky)
      s.received = false;
    // An empty list needs no replay, and leaving the flag clear keeps push_data on its short path.
    if (!srcpad->priv->sticky.empty ())
      NMB_OBJECT_FLAG_SET (srcpad, NMB_PAD_FLAG_PENDING_EVENTS);
  }
  // Emitted after the locks are released, so handlers may use both pads.
  g_signal_emit (srcpad, pad_signals[SIGNAL_LINKED], 0, sinkpad);
  g_signal_emit (sinkpad, pad_signals[SIGNAL_LINKED], 0, srcpad);
  return NMB_PAD_LINK_OK;
}

NmbPadLinkReturn nmb_pad_link (NmbPad *srcpad, NmbPad *sinkpad)
{
  return nmb_pad_link_full (srcpad, sinkpad, NMB_PAD_LINK_CHECK_DEFAULT);
}

gboolean nmb_pad_unlink (NmbPad *srcpad, NmbPad *sinkpad)
{
  g_return_val_if_fail (NMB_IS_PAD (srcpad) && NMB_IS_PAD (sinkpad), FALSE);
  {
    ObjectLock src_guard (srcpad);
    ObjectLock sink_guard (sinkpad);
    // Both directions must agree; if the pads are not linked to each other nothing is changed and
    // no signal goes out.
    if (srcpad->peer != sinkpad || sinkpad->peer != srcpad)
      return FALSE;
    srcpad->peer = nullptr;
    sinkpad->peer = nullptr;
    srcpad->priv->link_epoch.fetch_add (1, std::memory_order_release);
    sinkpad->priv->link_epoch.fetch_add (1, std::memory_order_release);
  }
  g_signal_emit (srcpad, pad_signals[SIGNAL_UNLINKED], 0, sinkpad);
  g_signal_emit (sinkpad, pad_signals[SIGNAL_UNLINKED], 0, srcpad);
  // Gives back the references taken when linking, after the signals, so that both pads live
  // through their handlers.
  nmb_object_unref (srcpad);
  nmb_object_unref (sinkpad);
  return TRUE;
}

gboolean nmb_pad_is_linked (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  ObjectLock guard (pad);
  return pad->peer != nullptr;
}

gboolean nmb_pad_can_link (NmbPad *srcpad, NmbPad *sinkpad)
{
  g_return_val_if_fail (NMB_IS_PAD (srcpad) && NMB_IS_PAD (sinkpad), FALSE);
  // Cheap tests first, queries last. The answer is a snapshot: nmb_pad_link_full checks for an
  // existing link again under the locks.
  if (srcpad->direction != NMB_PAD_SRC || sinkpad->direction != NMB_PAD_SINK)
    return FALSE;
  if (nmb_pad_is_linked (srcpad) || nmb_pad_is_linked (sinkpad))
    return FALSE;
  NmbCaps *a = nmb_pad_query_caps (srcpad, nullptr);
  NmbCaps *b = nmb_pad_query_caps (sinkpad, nullptr);
  gboolean ok = nmb_caps_can_intersect (a, b);
  nmb_caps_unref (a);
  nmb_caps_unref (b);
  return ok;
}

NmbPad *nmb_pad_get_peer (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  // Read and referenced in one lock; the caller has to release the peer.
  ObjectLock guard (pad);
  return pad->peer ? NMB_PAD (nmb_object_ref (pad->peer)) : nullptr;
}

/* Activation */

gboolean nmb_pad_set_active (NmbPad *pad, gboolean active)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  NmbPadMode old;
  NmbPadActivateFunction activatefunc;
  ParentRef parent{nullptr};
  {
    // Mode, function and parent are read together, and the activation then runs without the lock
    // because it calls into the element.
    ObjectLock guard (pad);
    old = pad->mode;
    activatefunc = pad->activatefunc;
    parent.p = parent_ref_locked (pad);
  }
  if (active) {
    // Activating an active pad succeeds and changes nothing, whichever mode it is in.
    if (old != NMB_PAD_MODE_NONE)
      return TRUE;
    // The activate function picks the mode and is expected to call nmb_pad_activate_mode, as
    // default_activate does with push.
    return activatefunc ? activatefunc (pad, parent.p) : nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
  }
  if (old == NMB_PAD_MODE_NONE)
    return TRUE;
  // Deactivation has to name the mode the pad is in; nmb_pad_activate_mode refuses another one.
  return nmb_pad_activate_mode (pad, old, FALSE);
}

gboolean nmb_pad_activate_mode (NmbPad *pad, NmbPadMode mode, gboolean active)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  NmbPadMode old;
  {
    ObjectLock guard (pad);
    // Four cases follow: already in the wanted state gives TRUE, switching off a mode the pad is
    // not in gives FALSE, a change from one mode to another first switches the old one off, and
    // the rest goes on below.
    old = pad->mode;
  }
  if (active && old == mode)
    return TRUE;
  if (!active && old == NMB_PAD_MODE_NONE)
    return TRUE;
  if (!active && old != mode)
    return FALSE;
  // Going from PUSH to PULL first runs a full deactivation of PUSH through this same function, so
  // the sticky events are cleared and streaming has stopped before PULL begins.
  if (active && old != NMB_PAD_MODE_NONE && !nmb_pad_activate_mode (pad, old, FALSE))
    return FALSE;

  if (!active) {
    /* Stop the data first: streaming threads see FLUSHING and leave the stream lock. */
    ObjectLock guard (pad);
    // Must come before the wait for the stream lock further down: a thread held by a blocking
    // probe wakes up through the broadcast, sees the flag and leaves.
    NMB_PAD_SET_FLUSHING (pad);
    g_cond_broadcast (&pad->priv->block_cond);
  }

  /* A sink pad pulling data makes its peer a pulled source pad. */
  if (pad->direction == NMB_PAD_SINK && mode == NMB_PAD_MODE_PULL) {
    // The peer follows before this pad's own function is called, so that it is ready to serve
    // nmb_pad_get_range. Activation needs a peer; deactivation goes on without one and does not
    // depend on the peer's answer.
    NmbPad *peer = nmb_pad_get_peer (pad);
    if (!peer) {
      if (active)
        return FALSE;
    } else {
      gboolean ok = nmb_pad_activate_mode (peer, NMB_PAD_MODE_PULL, active);
      nmb_object_unref (peer);
      if (!ok && active)
        return FALSE;
    }
  }

  NmbPadActivateModeFunction func;
  ParentRef parent{nullptr};
  {
    ObjectLock guard (pad);
    func = pad->activatemodefunc;
    parent.p = parent_ref_locked (pad);
    if (active) {
      /* The pad is live before the activation function runs: a task that function starts may
       * push at once and must not find the pad still flushing. */
      pad->mode = mode;
      NMB_PAD_UNSET_FLUSHING (pad);
      NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_EOS);
      pad->priv->last_flowret = NMB_FLOW_OK;
    }
  }
  if (func && !func (pad, parent.p, mode, active)) {
    // Takes back what was set before the call: no mode, flushing again, so that data is refused as
    // before.
    if (active) {
      ObjectLock guard (pad);
      pad->mode = NMB_PAD_MODE_NONE;
      NMB_PAD_SET_FLUSHING (pad);
      pad->priv->last_flowret = NMB_FLOW_FLUSHING;
    }
    return FALSE;
  }

  if (!active) {
    /* Wait for a streaming thread still inside the pad. */
    NMB_PAD_STREAM_LOCK (pad);
    NMB_PAD_STREAM_UNLOCK (pad);
  }
  // Only now, with streaming over, are the sticky events cleared. Done earlier, an event still
  // being handled could be stored again after the clearing.
  ObjectLock guard (pad);
  if (!active) {
    pad->mode = NMB_PAD_MODE_NONE;
    NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_EOS);
    clear_sticky_locked (pad);
    NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_PENDING_EVENTS);
    pad->priv->last_flowret = NMB_FLOW_FLUSHING;
  }
  return TRUE;
}

gboolean nmb_pad_is_active (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  ObjectLock guard (pad);
  return pad->mode != NMB_PAD_MODE_NONE;
}

NmbPadMode nmb_pad_get_mode (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), NMB_PAD_MODE_NONE);
  ObjectLock guard (pad);
  return pad->mode;
}

/* Data */

NmbFlowReturn nmb_pad_push (NmbPad *pad, NmbBuffer *buffer)
{
  // The checks return without taking ownership of the data; past them the push consumes it
  // whatever the result.
  g_return_val_if_fail (NMB_IS_PAD (pad) && pad->direction == NMB_PAD_SRC, NMB_FLOW_ERROR);
  g_return_val_if_fail (buffer != nullptr, NMB_FLOW_ERROR);
  return push_data (pad, buffer, nullptr);
}

NmbFlowReturn nmb_pad_push_list (NmbPad *pad, NmbBufferList *list)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && pad->direction == NMB_PAD_SRC, NMB_FLOW_ERROR);
  g_return_val_if_fail (list != nullptr, NMB_FLOW_ERROR);
  return push_data (pad, nullptr, list);
}

NmbFlowReturn nmb_pad_chain (NmbPad *pad, NmbBuffer *buffer)
{
  // Delivers to this pad directly, as if its peer had pushed; the checks, probes and stream lock
  // of chain_on_peer apply.
  g_return_val_if_fail (NMB_IS_PAD (pad) && pad->direction == NMB_PAD_SINK, NMB_FLOW_ERROR);
  return chain_on_peer (pad, buffer, nullptr);
}

NmbFlowReturn nmb_pad_chain_list (NmbPad *pad, NmbBufferList *list)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && pad->direction == NMB_PAD_SINK, NMB_FLOW_ERROR);
  return chain_on_peer (pad, nullptr, list);
}

NmbFlowReturn nmb_pad_get_range (NmbPad *pad, guint64 offset, guint size, NmbBuffer **buffer)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && pad->direction == NMB_PAD_SRC, NMB_FLOW_ERROR);
  g_return_val_if_fail (buffer != nullptr, NMB_FLOW_ERROR);
  // Serves a pull on the source side: checks flushing and mode, calls the getrange function under
  // this pad's stream lock and then shows the result to the probes.
  BusyScope busy (pad);
  NmbPadGetRangeFunction func;
  ParentRef parent{nullptr};
  {
    ObjectLock guard (pad);
    if (NMB_PAD_IS_FLUSHING (pad)) {
      pad->priv->last_flowret = NMB_FLOW_FLUSHING;
      return NMB_FLOW_FLUSHING;
    }
    if (pad->mode != NMB_PAD_MODE_PULL) {
      pad->priv->last_flowret = NMB_FLOW_ERROR;
      return NMB_FLOW_ERROR;
    }
    func = pad->getrangefunc;
    parent.p = parent_ref_locked (pad);
  }
  if (!func)
    return store_last_flow (pad, NMB_FLOW_NOT_SUPPORTED);
  // A copy of the pointer, so that the caller's *buffer stays as it was when the function fails.
  NmbBuffer *res = *buffer;
  NMB_PAD_STREAM_LOCK (pad);
  NmbFlowReturn ret = func (pad, parent.p, offset, size, &res);
  NMB_PAD_STREAM_UNLOCK (pad);
  if (ret != NMB_FLOW_OK)
    return store_last_flow (pad, ret);

  NmbPadProbeInfo info{};
  // Marked as PULL, so probes that name only pushed data do not see it; offset and size tell a
  // probe which range was asked for.
  info.type = static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_PULL);
  info.data = res;
  info.offset = offset;
  info.size = size;
  info.flow_ret = NMB_FLOW_OK;
  NmbPadProbeReturn pr = run_probes (pad, &info);
  res = static_cast<NmbBuffer *> (info.data);
  if (pr == NMB_PAD_PROBE_DROP) {
    /* A dropped pulled buffer cannot be skipped: the puller asked for this range. */
    if (res && res != *buffer)
      nmb_buffer_unref (res);
    return store_last_flow (pad, NMB_FLOW_CUSTOM_SUCCESS_1 == info.flow_ret ? NMB_FLOW_OK : NMB_FLOW_NOT_SUPPORTED);
  }
  *buffer = res;
  return store_last_flow (pad, NMB_FLOW_OK);
}

NmbFlowReturn nmb_pad_pull_range (NmbPad *pad, guint64 offset, guint size, NmbBuffer **buffer)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && pad->direction == NMB_PAD_SINK, NMB_FLOW_ERROR);
  g_return_val_if_fail (buffer != nullptr, NMB_FLOW_ERROR);
  // The sink side of a pull. It has the same flushing and mode checks as nmb_pad_get_range, needs
  // a peer, and lets the peer do the reading.
  BusyScope busy (pad);
  NmbPad *peer;
  {
    ObjectLock guard (pad);
    if (NMB_PAD_IS_FLUSHING (pad)) {
      pad->priv->last_flowret = NMB_FLOW_FLUSHING;
      return NMB_FLOW_FLUSHING;
    }
    if (pad->mode != NMB_PAD_MODE_PULL) {
      pad->priv->last_flowret = NMB_FLOW_ERROR;
      return NMB_FLOW_ERROR;
    }
    if (!pad->peer) {
      pad->priv->last_flowret = NMB_FLOW_NOT_LINKED;
      return NMB_FLOW_NOT_LINKED;
    }
    // Referenced so that the peer stays alive during the read, which runs without this pad's lock.
    peer = NMB_PAD (nmb_object_ref (pad->peer));
  }
  NmbFlowReturn ret = nmb_pad_get_range (peer, offset, size, buffer);
  nmb_object_unref (peer);
  if (ret == NMB_FLOW_OK) {
    NmbPadProbeInfo info{};
    info.type = static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_PULL);
    info.data = *buffer;
    info.offset = offset;
    info.size = size;
    // This pad's probes come after those of the peer and see the buffer the peer let through.
    NmbPadProbeReturn pr = run_probes (pad, &info);
    *buffer = static_cast<NmbBuffer *> (info.data);
    if (pr == NMB_PAD_PROBE_DROP) {
      // The range was asked for and cannot be skipped, so a drop leaves no buffer and gives an
      // error flow.
      nmb_buffer_unref (*buffer);
      *buffer = nullptr;
      ret = NMB_FLOW_NOT_SUPPORTED;
    }
  }
  return store_last_flow (pad, ret);
}

void nmb_pad_set_offset (NmbPad *pad, gint64 offset)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  // The source pad whose segment must go out again: the pad itself or, for a sink pad, its peer.
  // Both ways work because the sink applies its own offset when the segment arrives in
  // send_event_full.
  NmbPad *srcpad = nullptr;
  {
    ObjectLock guard (pad);
    // An unchanged offset sends nothing again.
    if (pad->priv->offset == offset)
      return;
    pad->priv->offset = offset;
    if (pad->direction == NMB_PAD_SRC)
      srcpad = NMB_PAD (nmb_object_ref (pad));
    else if (pad->peer)
      srcpad = NMB_PAD (nmb_object_ref (pad->peer));
  }
  // A sink pad without a peer: the offset is kept and applied to the next segment that arrives.
  if (!srcpad)
    return;
  /* The segment goes again, shifted, before the next data; the other sticky events stay sent. */
  {
    // A second, separate lock, taken after the first is released, so the pad and its peer are not
    // held together here. A segment that has not been sent yet needs no marking; it will pick up
    // the new offset when it goes.
    ObjectLock guard (srcpad);
    for (auto &s : srcpad->priv->sticky)
      if (NMB_EVENT_TYPE (s.event) == NMB_EVENT_SEGMENT && s.received) {
        s.received = false;
        NMB_OBJECT_FLAG_SET (srcpad, NMB_PAD_FLAG_PENDING_EVENTS);
      }
  }
  nmb_object_unref (srcpad);
}

gint64 nmb_pad_get_offset (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), 0);
  ObjectLock guard (pad);
  return pad->priv->offset;
}

NmbFlowReturn nmb_pad_get_last_flow_return (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), NMB_FLOW_ERROR);
  return pad->priv->last_flowret.load (std::memory_order_relaxed);
}

/* Events */

gboolean nmb_pad_push_event (NmbPad *pad, NmbEvent *event)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  g_return_val_if_fail (event != nullptr, FALSE);
  NmbEventType type = NMB_EVENT_TYPE (event);
  NmbFlowReturn ret = push_event_full (pad, event);
  /* Sticky events count as sent when they were stored, even if the peer could not take them yet
   * (flushing or no peer); only a refusal of the peer fails. */
  if (ret == NMB_FLOW_OK)
    return TRUE;
  (void)type;
  return FALSE;
}

gboolean nmb_pad_send_event (NmbPad *pad, NmbEvent *event)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  g_return_val_if_fail (event != nullptr, FALSE);
  // Hands the event to this pad itself, not to its peer. A source pad therefore takes events going
  // upstream and a sink pad those going downstream; others are released and refused.
  if (pad->direction == NMB_PAD_SRC ? !NMB_EVENT_IS_UPSTREAM (event) : !NMB_EVENT_IS_DOWNSTREAM (event)) {
    nmb_event_unref (event);
    return FALSE;
  }
  return send_event_full (pad, event) == NMB_FLOW_OK;
}

namespace {
// Carried through nmb_pad_forward; result starts as TRUE and is turned to FALSE by the first pad
// that fails.
struct ForwardEvent {
  NmbEvent *event;
  gboolean result;
};
} // namespace

static gboolean event_forward_func (NmbPad *pad, gpointer user_data)
{
  auto *data = static_cast<ForwardEvent *> (user_data);
  // Each pad gets a reference of its own, because pushing consumes one and the event is needed for
  // the next pad.
  if (!nmb_pad_push_event (pad, nmb_event_ref (data->event)))
    data->result = FALSE;
  // TRUE would end the forwarding, so FALSE is returned to reach all the linked pads, also after a
  // failure.
  return FALSE;
}

gboolean nmb_pad_event_default (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  (void)parent;
  // Consumes `event` after all pushes are done. The result is TRUE if no push failed, and so also
  // when there was no pad to push to.
  ForwardEvent data{event, TRUE};
  /* A sink pad that ends here (no internal link) accepts the event. */
  nmb_pad_forward (pad, event_forward_func, &data);
  nmb_event_unref (event);
  return data.result;
}

NmbEvent *nmb_pad_get_sticky_event (NmbPad *pad, gint event_type, guint idx)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  ObjectLock guard (pad);
  // Counts only events of the wanted type, as n++ is reached only after the type matched. With two
  // custom sticky events stored, idx 0 gives the first, idx 1 the second and idx 2 null. The
  // caller owns the result.
  guint n = 0;
  for (auto &s : pad->priv->sticky)
    if (NMB_EVENT_TYPE (s.event) == event_type && n++ == idx)
      return nmb_event_ref (s.event);
  return nullptr;
}

void nmb_pad_sticky_events_foreach (NmbPad *pad, NmbPadStickyEventsForeachFunction func, gpointer user_data)
{
  g_return_if_fail (NMB_IS_PAD (pad) && func != nullptr);
  // Collects references under the lock and calls `func` without it, so the function may use the
  // pad. Events stored meanwhile are not visited.
  std::vector<NmbEvent *> events;
  {
    ObjectLock guard (pad);
    for (auto &s : pad->priv->sticky)
      events.push_back (nmb_event_ref (s.event));
  }
  bool go_on = true;
  for (auto *e : events) {
    // Once `func` has returned FALSE the loop goes on only to release the remaining references.
    if (go_on) {
      NmbEvent *ev = e;
      go_on = func (pad, &ev, user_data);
    }
    nmb_event_unref (e);
  }
}

NmbFlowReturn nmb_pad_store_sticky_event (NmbPad *pad, NmbEvent *event)
{
  // Stores the event without sending it and without taking the caller's reference.
  g_return_val_if_fail (NMB_IS_PAD (pad) && event != nullptr, NMB_FLOW_ERROR);
  if (!NMB_EVENT_IS_STICKY (event))
    return NMB_FLOW_ERROR;
  bool caps_changed;
  {
    ObjectLock guard (pad);
    if (NMB_PAD_IS_FLUSHING (pad))
      return NMB_FLOW_FLUSHING;
    if (NMB_PAD_IS_EOS (pad))
      return NMB_FLOW_EOS;
    // A sink pad keeps the event as received. A source pad keeps it as unsent and raises the
    // pending flag, so it goes out before the next data.
    caps_changed = store_sticky_locked (pad, event, pad->direction == NMB_PAD_SINK);
    if (pad->direction == NMB_PAD_SRC)
      NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_PENDING_EVENTS);
  }
  if (caps_changed)
    notify_caps (pad);
  return NMB_FLOW_OK;
}

gchar *nmb_pad_get_stream_id (NmbPad *pad)
{
  // The string belongs to the event, so it is copied before the event is released. The caller
  // frees the copy with g_free; null means there is no stream start yet.
  NmbEvent *event = nmb_pad_get_sticky_event (pad, NMB_EVENT_STREAM_START, 0);
  if (!event)
    return nullptr;
  const gchar *id = nullptr;
  nmb_event_parse_stream_start (event, &id);
  gchar *res = g_strdup (id);
  nmb_event_unref (event);
  return res;
}

gboolean nmb_pad_check_reconfigure (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  // Answers the usual case without the lock. The mark is set after the object flag, both under the
  // lock, so a mark seen here leads to a flag found below.
  if (!pad->priv->reconfigure_marked.load (std::memory_order_acquire))
    return FALSE;
  ObjectLock guard (pad);
  // Reading and clearing share one lock: one mark is reported once, and of two callers at the same
  // time only one gets TRUE.
  gboolean res = NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_NEED_RECONFIGURE);
  NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_NEED_RECONFIGURE);
  pad->priv->reconfigure_marked.store (false, std::memory_order_relaxed);
  return res;
}

void nmb_pad_mark_reconfigure (NmbPad *pad)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  ObjectLock guard (pad);
  NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_NEED_RECONFIGURE);
  pad->priv->reconfigure_marked.store (true, std::memory_order_release);
}

gboolean nmb_pad_needs_reconfigure (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  ObjectLock guard (pad);
  return NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_NEED_RECONFIGURE);
}

/* Queries */

gboolean nmb_pad_query (NmbPad *pad, NmbQuery *query)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  g_return_val_if_fail (query != nullptr, FALSE);
  // Runs the probes, then the pad's query function or the default. The query stays the caller's,
  // whatever the outcome, and the answer is written into it.
  NmbPadQueryFunction func;
  ParentRef parent{nullptr};
  {
    ObjectLock guard (pad);
    func = pad->queryfunc;
    parent.p = parent_ref_locked (pad);
  }
  NmbPadProbeInfo info{};
  // A query reaching a sink pad travels downstream, one reaching a source pad upstream.
  info.type = static_cast<NmbPadProbeType> (
      (pad->direction == NMB_PAD_SINK ? NMB_PAD_PROBE_TYPE_QUERY_DOWNSTREAM : NMB_PAD_PROBE_TYPE_QUERY_UPSTREAM) |
      NMB_PAD_PROBE_TYPE_PUSH);
  info.data = query;
  NmbPadProbeReturn pr;
  {
    // The query path has no BusyScope, so the walk is counted here. The braces end the count
    // before the query function runs, which may take long and would hold back the freeing of old
    // probe lists.
    ProbeReadScope reading (pad);
    pr = run_probes (pad, &info);
  }
  // DROP means that the query failed, HANDLED that the probe wrote the answer itself.
  if (pr == NMB_PAD_PROBE_DROP)
    return FALSE;
  if (pr == NMB_PAD_PROBE_HANDLED)
    return TRUE;
  return func ? func (pad, parent.p, query) : nmb_pad_query_default (pad, parent.p, query);
}

gboolean nmb_pad_peer_query (NmbPad *pad, NmbQuery *query)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  // Without a peer there is nobody to answer, so the result is FALSE.
  NmbPad *peer = nmb_pad_get_peer (pad);
  if (!peer)
    return FALSE;
  gboolean res = nmb_pad_query (peer, query);
  nmb_object_unref (peer);
  return res;
}

namespace {
// Carried through nmb_pad_forward; result ends up as the answer of the last pad asked, which is
// the first that succeeded, if there was one.
struct ForwardQuery {
  NmbQuery *query;
  gboolean result;
};
} // namespace

// Called for each internally linked pad and asks that pad's peer, the next element in the
// direction of travel.
static gboolean query_forward_func (NmbPad *pad, gpointer user_data)
{
  auto *data = static_cast<ForwardQuery *> (user_data);
  data->result = nmb_pad_peer_query (pad, data->query);
  return data->result; /* the first that answers wins */
}

static gboolean query_caps_default (NmbPad *pad, NmbQuery *query)
{
  // Tries in turn the proxied caps of the pads across the element, the current caps of a pad with
  // fixed caps, and the template caps. The last step always gives something, so the query is
  // always answered.
  NmbCaps *filter = nullptr;
  nmb_query_parse_caps (query, &filter);
  if (NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_PROXY_CAPS) && nmb_pad_proxy_query_caps (pad, query))
    return TRUE;
  NmbCaps *caps = nullptr;
  if (NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_FIXED_CAPS))
    caps = nmb_pad_get_current_caps (pad);
  if (!caps)
    caps = nmb_pad_get_pad_template_caps (pad);
  // Keeps to what the caller asked for. The filter comes first in the intersection; the result
  // replaces `caps`, whose old reference is released.
  if (filter) {
    NmbCaps *tmp = nmb_caps_intersect (filter, caps);
    nmb_caps_unref (caps);
    caps = tmp;
  }
  nmb_query_set_caps_result (query, caps);
  nmb_caps_unref (caps);
  return TRUE;
}

static gboolean query_accept_caps_default (NmbPad *pad, NmbQuery *query)
{
  NmbCaps *caps = nullptr;
  nmb_query_parse_accept_caps (query, &caps);
  if (!caps)
    return FALSE;
  // The flags share one word with the flushing flag that streaming threads set under the lock.
  bool proxy_caps, accept_template, intersect;
  {
    // The three flags are copied out in one lock, and the queries that follow run without it, as
    // they take the lock again.
    ObjectLock guard (pad);
    proxy_caps = NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_PROXY_CAPS);
    accept_template = NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_ACCEPT_TEMPLATE);
    intersect = NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_ACCEPT_INTERSECT);
  }
  // FALSE means no peer could be asked, and the pad then judges by its own caps.
  if (proxy_caps && nmb_pad_proxy_query_accept_caps (pad, query))
    return TRUE;
  // The caps in question serve as filter for the query, so the pad reports just the part that
  // matters here.
  NmbCaps *allowed = accept_template ? nmb_pad_get_pad_template_caps (pad) : nmb_pad_query_caps (pad, caps);
  gboolean ok;
  // Intersect is the looser test: a range of 1 to 10 against an allowed 5 to 20 overlaps and
  // passes it, but it is no subset, because 1 to 4 are not allowed.
  if (intersect)
    ok = nmb_caps_can_intersect (caps, allowed);
  else
    ok = nmb_caps_is_subset (caps, allowed);
  nmb_caps_unref (allowed);
  nmb_query_set_accept_caps_result (query, ok);
  // TRUE says that the query was answered; the verdict itself is in the query.
  return TRUE;
}

gboolean nmb_pad_query_default (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  (void)parent;
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS:
      return query_caps_default (pad, query);
    case NMB_QUERY_ACCEPT_CAPS:
      return query_accept_caps_default (pad, query);
    case NMB_QUERY_SCHEDULING: {
      ForwardQuery data{query, FALSE};
      // Asks across the element first. If nobody answers, or the pad does not proxy, push mode
      // alone is offered, which needs no support from upstream.
      if (NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_PROXY_SCHEDULING)) {
        nmb_pad_forward (pad, query_forward_func, &data);
        if (data.result)
          return TRUE;
      }
      nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PUSH);
      return TRUE;
    }
    case NMB_QUERY_POSITION:
    case NMB_QUERY_DURATION:
    case NMB_QUERY_SEEKING:
    case NMB_QUERY_SEGMENT:
    case NMB_QUERY_CONVERT:
    case NMB_QUERY_URI:
      /* An element that reads or writes a URI answers with it; others ask their peers. */
      if (parent && NMB_IS_URI_HANDLER (parent)) {
        if (gchar *uri = nmb_uri_handler_get_uri (NMB_URI_HANDLER (parent))) {
          nmb_query_set_uri (query, uri);
          g_free (uri);
          return TRUE;
        }
      }
      {
        ForwardQuery data{query, FALSE};
        nmb_pad_forward (pad, query_forward_func, &data);
        return data.result;
      }
    case NMB_QUERY_LATENCY:
    case NMB_QUERY_ALLOCATION:
    case NMB_QUERY_CUSTOM:
    default: {
      // Anything without a default of its own is passed across the element, and the first peer
      // that answers ends the search.
      ForwardQuery data{query, FALSE};
      nmb_pad_forward (pad, query_forward_func, &data);
      return data.result;
    }
  }
}

NmbCaps *nmb_pad_query_caps (NmbPad *pad, NmbCaps *filter)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  // Turns the query into a plain call. The result is referenced before the query that owns it is
  // released, and the caller has to release it. A failed query gives empty caps rather than null,
  // so that callers can intersect without a test.
  NmbQuery *query = nmb_query_new_caps (filter);
  NmbCaps *result = nullptr;
  if (nmb_pad_query (pad, query)) {
    nmb_query_parse_caps_result (query, &result);
    if (result)
      nmb_caps_ref (result);
  }
  nmb_query_unref (query);
  return result ? result : nmb_caps_new_empty ();
}

NmbCaps *nmb_pad_peer_query_caps (NmbPad *pad, NmbCaps *filter)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  NmbPad *peer = nmb_pad_get_peer (pad);
  // With no peer there is no restriction: the filter itself comes back, or ANY without one.
  if (!peer)
    return filter ? nmb_caps_ref (filter) : nmb_caps_new_any ();
  NmbCaps *caps = nmb_pad_query_caps (peer, filter);
  nmb_object_unref (peer);
  return caps;
}

gboolean nmb_pad_query_accept_caps (NmbPad *pad, NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && caps != nullptr, FALSE);
  // `result` stays FALSE when the query is not answered, so silence counts as a refusal.
  NmbQuery *query = nmb_query_new_accept_caps (caps);
  gboolean result = FALSE;
  if (nmb_pad_query (pad, query))
    nmb_query_parse_accept_caps_result (query, &result);
  nmb_query_unref (query);
  return result;
}

gboolean nmb_pad_peer_query_accept_caps (NmbPad *pad, NmbCaps *caps)
{
  NmbPad *peer = nmb_pad_get_peer (pad);
  // An unlinked pad has nobody to object, so any caps are accepted.
  if (!peer)
    return TRUE;
  gboolean res = nmb_pad_query_accept_caps (peer, caps);
  nmb_object_unref (peer);
  return res;
}

// Shared by the four position and duration calls below: `peer` picks the pad that is asked and
// `duration` the kind of query. `out` may be null and is written only when the query succeeded.
static gboolean position_like (NmbPad *pad, bool peer, bool duration, NmbFormat format, gint64 *out)
{
  NmbQuery *query = duration ? nmb_query_new_duration (format) : nmb_query_new_position (format);
  gboolean res = peer ? nmb_pad_peer_query (pad, query) : nmb_pad_query (pad, query);
  if (res) {
    NmbFormat f;
    gint64 v = -1;
    if (duration)
      nmb_query_parse_duration (query, &f, &v);
    else
      nmb_query_parse_position (query, &f, &v);
    if (out)
      *out = v;
  }
  nmb_query_unref (query);
  return res;
}

gboolean nmb_pad_query_position (NmbPad *pad, NmbFormat format, gint64 *cur)
{
  return position_like (pad, false, false, format, cur);
}
gboolean nmb_pad_peer_query_position (NmbPad *pad, NmbFormat format, gint64 *cur)
{
  return position_like (pad, true, false, format, cur);
}
gboolean nmb_pad_query_duration (NmbPad *pad, NmbFormat format, gint64 *duration)
{
  return position_like (pad, false, true, format, duration);
}
gboolean nmb_pad_peer_query_duration (NmbPad *pad, NmbFormat format, gint64 *duration)
{
  return position_like (pad, true, true, format, duration);
}

gboolean nmb_pad_query_convert (NmbPad *pad, NmbFormat src_format, gint64 src_val, NmbFormat dest_format,
                                gint64 *dest_val)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  // The same format on both sides needs no query, so this works even on a pad that cannot convert.
  if (src_format == dest_format) {
    if (dest_val)
      *dest_val = src_val;
    return TRUE;
  }
  NmbQuery *query = nmb_query_new_convert (src_format, src_val, dest_format);
  gboolean res = nmb_pad_query (pad, query);
  if (res && dest_val)
    nmb_query_parse_convert (query, nullptr, nullptr, nullptr, dest_val);
  nmb_query_unref (query);
  return res;
}

NmbCaps *nmb_pad_get_current_caps (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  // The pad's caps are those of its stored CAPS event. The caps are referenced before the event
  // that holds them is released; the caller releases the result, and null means no caps yet.
  NmbEvent *event = nmb_pad_get_sticky_event (pad, NMB_EVENT_CAPS, 0);
  if (!event)
    return nullptr;
  NmbCaps *caps = nullptr;
  nmb_event_parse_caps (event, &caps);
  if (caps)
    nmb_caps_ref (caps);
  nmb_event_unref (event);
  return caps;
}

gboolean nmb_pad_has_current_caps (NmbPad *pad)
{
  NmbCaps *caps = nmb_pad_get_current_caps (pad);
  if (!caps)
    return FALSE;
  nmb_caps_unref (caps);
  return TRUE;
}

NmbCaps *nmb_pad_get_pad_template_caps (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  ObjectLock guard (pad);
  // ANY stands for "no restriction" when there is no template or it has no caps, so the result is
  // not null for a valid pad.
  if (pad->padtemplate && pad->padtemplate->caps)
    return nmb_caps_ref (pad->padtemplate->caps);
  return nmb_caps_new_any ();
}

gboolean nmb_pad_set_caps (NmbPad *pad, NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && caps != nullptr, FALSE);
  // Caps that still leave a choice cannot describe a running stream and are refused before an
  // event is made.
  if (!nmb_caps_is_fixed (caps))
    return FALSE;
  NmbEvent *event = nmb_event_new_caps (caps);
  // A source pad sends the event on to its peer and keeps it if there is none; a sink pad takes it
  // as if it had arrived from upstream.
  if (pad->direction == NMB_PAD_SRC)
    return nmb_pad_push_event (pad, event);
  return nmb_pad_send_event (pad, event);
}

void nmb_pad_use_fixed_caps (NmbPad *pad)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  ObjectLock guard (pad);
  // From now on query_caps_default answers with the current caps, once there are some, instead of
  // the wider template caps.
  NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_FIXED_CAPS);
}

namespace {
// `result` owns a reference and is narrowed step by step by proxy_caps_func.
struct ProxyCaps {
  NmbQuery *query;
  NmbCaps *result;
};
} // namespace

static gboolean proxy_caps_func (NmbPad *pad, gpointer user_data)
{
  auto *data = static_cast<ProxyCaps *> (user_data);
  NmbCaps *filter = nullptr;
  nmb_query_parse_caps (data->query, &filter);
  // An internal pad without a peer yields the filter or ANY, and so adds no limit beyond the
  // filter.
  NmbCaps *peercaps = nmb_pad_peer_query_caps (pad, filter);
  NmbCaps *tmp = nmb_caps_intersect (data->result, peercaps);
  nmb_caps_unref (data->result);
  nmb_caps_unref (peercaps);
  // Example: with 8 to 48 from the template and peers that offer 16 to 96 and 8 to 32, the result
  // goes from 8-48 to 16-48 and then to 16-32.
  data->result = tmp;
  // FALSE keeps the forwarding going, since the caps must suit all the peers and not just the
  // first.
  return FALSE;
}

gboolean nmb_pad_proxy_query_caps (NmbPad *pad, NmbQuery *query)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  // Starts from the pad's own template caps, which are also the answer when there are no internal
  // links.
  ProxyCaps data{query, nmb_pad_get_pad_template_caps (pad)};
  nmb_pad_forward (pad, proxy_caps_func, &data);
  nmb_query_set_caps_result (query, data.result);
  nmb_caps_unref (data.result);
  return TRUE;
}

namespace {
// `answered` tells a real verdict from the case where no peer was there to give one.
struct ProxyAccept {
  NmbQuery *query;
  gboolean answered;
  gboolean result;
};
} // namespace

static gboolean proxy_accept_func (NmbPad *pad, gpointer user_data)
{
  auto *data = static_cast<ProxyAccept *> (user_data);
  NmbCaps *caps = nullptr;
  nmb_query_parse_accept_caps (data->query, &caps);
  NmbPad *peer = nmb_pad_get_peer (pad);
  // A pad without a peer is passed over and leaves `answered` as it was.
  if (!peer)
    return FALSE;
  data->answered = TRUE;
  data->result = nmb_pad_query_accept_caps (peer, caps);
  nmb_object_unref (peer);
  // TRUE ends the forwarding, so the search stops at the first peer that refuses. With one peer
  // accepting and the next refusing, the final result is FALSE.
  return !data->result;
}

gboolean nmb_pad_proxy_query_accept_caps (NmbPad *pad, NmbQuery *query)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  ProxyAccept data{query, FALSE, TRUE};
  nmb_pad_forward (pad, proxy_accept_func, &data);
  // Leaves the query untouched, so query_accept_caps_default can go on with the pad's own caps.
  if (!data.answered)
    return FALSE;
  nmb_query_set_accept_caps_result (query, data.result);
  return TRUE;
}

/* Internal links */

NmbIterator *nmb_pad_iterate_internal_links (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  NmbPadIterIntLinkFunction func;
  ParentRef parent{nullptr};
  {
    // Function and parent are read in one lock; the parent stays referenced while the function
    // builds the iterator.
    ObjectLock guard (pad);
    func = pad->iterintlinkfunc;
    parent.p = parent_ref_locked (pad);
  }
  return func ? func (pad, parent.p) : nmb_pad_iterate_internal_links_default (pad, parent.p);
}

NmbIterator *nmb_pad_iterate_internal_links_default (NmbPad *pad, NmbObject *parent)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  // Without an element as parent there are no other pads to link to, and nmb_pad_forward treats
  // null as nothing to do.
  if (!parent || !NMB_IS_ELEMENT (parent))
    return nullptr;
  NmbElement *element = NMB_ELEMENT (parent);
  // Assumes that data from each sink pad may go to each source pad of the element. An element with
  // separate streams has to set its own function.
  return pad->direction == NMB_PAD_SRC ? nmb_element_iterate_sink_pads (element)
                                       : nmb_element_iterate_src_pads (element);
}

gboolean nmb_pad_forward (NmbPad *pad, NmbPadForwardFunction forward, gpointer user_data)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && forward != nullptr, FALSE);
  // Calls `forward` for each internally linked pad until it returns TRUE or the pads run out. The
  // result is TRUE only if a call returned TRUE, so callbacks that want to reach all pads return
  // FALSE and report through `user_data`.
  NmbIterator *it = nmb_pad_iterate_internal_links (pad);
  if (!it)
    return FALSE;
  gboolean result = FALSE;
  // Holds a reference on each pad visited. This keeps the pointers unique: a pad freed in the
  // middle of the walk could otherwise have its address taken over by a new pad, which would then
  // be skipped as done.
  std::vector<NmbPad *> done;
  bool finished = false;
  while (!finished) {
    GValue item = G_VALUE_INIT;
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK: {
        auto *intpad = NMB_PAD (g_value_get_object (&item));
        if (std::find (done.begin (), done.end (), intpad) == done.end ()) {
          done.push_back (NMB_PAD (nmb_object_ref (intpad)));
          if (forward (intpad, user_data)) {
            result = TRUE;
            finished = true;
          }
        }
        // Releases what the iterator put in the value; the pad itself stays alive through the
        // reference in `done`.
        g_value_unset (&item);
        break;
      }
      case NMB_ITERATOR_RESYNC:
        /* Pads already handled are remembered, so a resync does not forward twice. */
        nmb_iterator_resync (it);
        // The walk starts over after a change to the pad list; nmb_iterator_next then returns
        // earlier pads again, and the search above skips them.
        break;
      case NMB_ITERATOR_ERROR:
      case NMB_ITERATOR_DONE:
        finished = true;
        break;
    }
  }
  for (auto *p : done)
    nmb_object_unref (p);
  nmb_iterator_free (it);
  return result;
}

/* Probes */

NmbEvent *nmb_pad_probe_info_get_event (NmbPadProbeInfo *info)
{
  // `data` is an untyped pointer, and only the type bits tell what it points to; the check comes
  // before the cast for that reason. The result is borrowed, no reference is added. The three
  // functions that follow work the same way.
  g_return_val_if_fail (info && (info->type & (NMB_PAD_PROBE_TYPE_EVENT_BOTH | NMB_PAD_PROBE_TYPE_EVENT_FLUSH)),
                        nullptr);
  return static_cast<NmbEvent *> (info->data);
}

NmbQuery *nmb_pad_probe_info_get_query (NmbPadProbeInfo *info)
{
  g_return_val_if_fail (info && (info->type & NMB_PAD_PROBE_TYPE_QUERY_BOTH), nullptr);
  return static_cast<NmbQuery *> (info->data);
}

NmbBuffer *nmb_pad_probe_info_get_buffer (NmbPadProbeInfo *info)
{
  g_return_val_if_fail (info && (info->type & NMB_PAD_PROBE_TYPE_BUFFER), nullptr);
  return static_cast<NmbBuffer *> (info->data);
}

NmbBufferList *nmb_pad_probe_info_get_buffer_list (NmbPadProbeInfo *info)
{
  g_return_val_if_fail (info && (info->type & NMB_PAD_PROBE_TYPE_BUFFER_LIST), nullptr);
  return static_cast<NmbBufferList *> (info->data);
}

gulong nmb_pad_add_probe (NmbPad *pad, NmbPadProbeType mask, NmbPadProbeCallback callback, gpointer user_data,
                          GDestroyNotify destroy_data)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), 0);
  g_return_val_if_fail (callback != nullptr, 0);
  // Installs a probe and returns its id. An IDLE probe is also called once: right here if nothing
  // passes through the pad, else by the thread that leaves the pad last.
  auto probe = std::make_shared<Probe> ();
  probe->mask = mask;
  probe->callback = callback;
  probe->user_data = user_data;
  probe->destroy = destroy_data;
  bool idle_now = false;
  // Outlives the lock scope below, so replaced lists are freed without the lock.
  RetiredProbes done;
  {
    ObjectLock guard (pad);
    probe->id = pad->priv->next_probe_id++;
    /* Kept until removed, IDLE-only probes too, so their id and destroy notify behave like any
     * other probe's. */
    pad->priv->probes.push_back (probe);
    // Data that enters the pad from now on sees the probe; a walk already under way keeps its
    // older list.
    done = publish_probes_locked (pad);
    if (mask & NMB_PAD_PROBE_TYPE_IDLE) {
      auto &waiting = pad->priv->idle_waiting;
      waiting.push_back (probe);
      // Raised before `busy` is read. The leaving thread does it the other way round, dropping
      // `busy` and then reading the flag, so at least one of the two notices the other.
      pad->priv->idle_pending.store (true);
      if (pad->priv->busy.load () == 0) {
        /* Nothing passes through the pad: the probe runs at once, in this thread. */
        waiting.pop_back ();
        // The lock has been held since the push_back, so the last entry is this probe. Others may
        // still wait for a leaving thread that has not got the lock yet; the flag must stay up for
        // them.
        pad->priv->idle_pending.store (!waiting.empty ());
        idle_now = true;
      }
    }
  }
  if (idle_now) {
    // Called without the lock, as the callback may use the pad and may even remove the probe.
    fire_idle_probe (pad, probe);
    ObjectLock guard (pad);
    // The probe removed itself during the call, so there is no id left to hand out.
    if (probe->removed)
      return 0;
  }
  return probe->id;
}

void nmb_pad_remove_probe (NmbPad *pad, gulong id)
{
  g_return_if_fail (NMB_IS_PAD (pad));
  // Both locals live outside the lock scope. If they hold the last references, the probe and its
  // user data are destroyed once the lock is released.
  std::shared_ptr<Probe> removed;
  RetiredProbes done;
  {
    ObjectLock guard (pad);
    auto &list = pad->priv->probes;
    auto it = std::find_if (list.begin (), list.end (), [&] (const auto &p) { return p->id == id; });
    // An unknown id is ignored, so removing a probe twice does no harm.
    if (it == list.end ())
      return;
    removed = *it;
    // Stops threads that still walk an older snapshot from calling the probe, and ends the wait in
    // run_probes if it is the one blocking.
    removed->removed = true;
    list.erase (it);
    auto &waiting = pad->priv->idle_waiting;
    // An IDLE probe that has not had its turn must not be called any more either.
    waiting.erase (std::remove (waiting.begin (), waiting.end (), removed), waiting.end ());
    pad->priv->idle_pending.store (!waiting.empty ());
    done = publish_probes_locked (pad);
    // Wakes all blocked threads; those held by another probe find their own condition unchanged
    // and go back to sleep.
    g_cond_broadcast (&pad->priv->block_cond);
  }
  /* The destroy notify runs here when nothing passes through the pad, else once the last data or
   * event inside it has left (the list it walks holds the probe). */
}

gboolean nmb_pad_is_blocked (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  ObjectLock guard (pad);
  // TRUE while run_probes holds a thread at a blocking probe; nmb_pad_is_blocking tells instead
  // whether such a probe is installed, with or without data arriving.
  return NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_BLOCKED);
}

gboolean nmb_pad_is_blocking (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  ObjectLock guard (pad);
  // Reads the master list under the lock and not the snapshot, so the thread need not be counted
  // as a reader.
  for (auto &p : pad->priv->probes)
    if (p->mask & NMB_PAD_PROBE_TYPE_BLOCK)
      return TRUE;
  return FALSE;
}

/* Tasks */

gboolean nmb_pad_start_task (NmbPad *pad, NmbTaskFunction func, gpointer user_data, GDestroyNotify notify)
{
  g_return_val_if_fail (NMB_IS_PAD (pad) && func != nullptr, FALSE);
  // Creates the task on first use and starts it; later calls start the existing task again. It is
  // started after the object lock is released, with a reference of its own in case another thread
  // stops it.
  NmbTask *task;
  {
    ObjectLock guard (pad);
    if (!pad->task) {
      pad->task = nmb_task_new (func, user_data, notify);
      // The task runs under the pad's stream lock. Pausing, stopping and deactivating rely on
      // this: whoever gets the lock knows that the current iteration is over.
      nmb_task_set_lock (pad->task, &pad->stream_rec_lock);
      // A pad "src" of an element "a" gives "a:src"; without a parent the first half is a pair of
      // quotes.
      gchar *name = g_strdup_printf (
          "%s:%s", NMB_OBJECT_PARENT (pad) ? NMB_OBJECT_NAME (NMB_OBJECT_PARENT (pad)) : "''", NMB_OBJECT_NAME (pad));
      nmb_object_set_name (NMB_OBJECT (pad->task), name);
      g_free (name);
    } else if (notify) {
      /* The task keeps its first function; the new data is not used. */
      notify (user_data);
    }
    task = NMB_TASK (nmb_object_ref (pad->task));
  }
  gboolean res = nmb_task_start (task);
  nmb_object_unref (task);
  return res;
}

extern "C" gboolean _nmb_task_pause_unless_stopped (NmbTask *task);

gboolean nmb_pad_pause_task (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  // Referenced under the lock and used outside it, so that another thread stopping the task cannot
  // free it during the call.
  NmbTask *task;
  {
    ObjectLock guard (pad);
    if (!pad->task)
      return FALSE;
    task = NMB_TASK (nmb_object_ref (pad->task));
  }
  gboolean res = _nmb_task_pause_unless_stopped (task);
  nmb_object_unref (task);
  /* Wait for the current iteration to finish (at once from the task's own thread: the lock is
   * recursive). */
  NMB_PAD_STREAM_LOCK (pad);
  NMB_PAD_STREAM_UNLOCK (pad);
  return res;
}

gboolean nmb_pad_stop_task (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  // Stops and joins the task and takes it off the pad. A pad without a task answers FALSE.
  NmbTask *task;
  {
    ObjectLock guard (pad);
    if (!pad->task)
      return FALSE;
    task = NMB_TASK (nmb_object_ref (pad->task));
  }
  nmb_task_stop (task);
  bool own_thread;
  {
    ObjectLock guard (task);
    // Tells whether the task is stopping itself from its own function.
    own_thread = task->thread == g_thread_self ();
  }
  if (!own_thread) {
    // Waits for the current iteration and then for the thread to end. From the task's own thread
    // the join would wait for itself, so all of this is skipped there.
    NMB_PAD_STREAM_LOCK (pad);
    NMB_PAD_STREAM_UNLOCK (pad);
    nmb_task_join (task);
  }
  {
    ObjectLock guard (pad);
    // The lock was free in between, so another thread may have removed this task already or set a
    // new one; only the one stopped here is released.
    if (pad->task == task) {
      pad->task = nullptr;
      nmb_object_unref (task);
    }
  }
  // The reference taken at the start; the one released above was the pad's own.
  nmb_object_unref (task);
  return TRUE;
}

NmbTaskState nmb_pad_get_task_state (NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), NMB_TASK_STOPPED);
  // A pad that has no task reports STOPPED, just as after nmb_pad_stop_task.
  NmbTask *task;
  {
    ObjectLock guard (pad);
    if (!pad->task)
      return NMB_TASK_STOPPED;
    task = NMB_TASK (nmb_object_ref (pad->task));
  }
  NmbTaskState st = nmb_task_get_state (task);
  nmb_object_unref (task);
  return st;
}
