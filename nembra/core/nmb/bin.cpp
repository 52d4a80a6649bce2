/*
 * Implements a container element that drives its children as one element and sums up what they
 * report. State changes, clocks, events and queries go down to snapshots of the child list, while
 * messages from the children arrive on a private bus and pass through the bin's message handler.
 * That handler turns the sinks' EOS messages into one EOS and tracks which children are still
 * prerolling; when the last of them is done, a detached thread completes the bin's own state
 * change. The object lock guards the child list, the flags and the private bookkeeping, and is
 * released before children are called or messages posted. The finishing thread also takes the
 * state lock, so code that may be running on a streaming thread hands the work to it instead of
 * finishing the change itself.
 */
#include <nmb/bin.h>

#include <nmb/bus.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>

#include <algorithm>
#include <cstdarg>
#include <functional>
#include <new>
#include <thread>
#include <vector>

void _nmb_element_post_state_changed (NmbElement *element, NmbState old_state, NmbState new_state, NmbState pending);
// Declared ahead because schedule_finish_async, inside the unnamed namespace, calls it before its
// definition further down.
void _nmb_bin_finish_async (NmbBin *bin);

/* `async_children` are the children that announced ASYNC_START and not yet ASYNC_DONE;
 * `eos_children` the sinks that posted EOS. Both hold references, under the object lock. */
struct _NmbBinPrivate {
  // An entry owns one reference, taken when the child is added and dropped by remove_from or
  // unref_all. The vector becoming empty is the signal that the bin's asynchronous change can be
  // completed.
  std::vector<NmbElement *> async_children;
  std::vector<NmbElement *> eos_children;
  // Set by check_eos_locked so that one round of sink EOS messages yields one bin EOS. It is
  // cleared on READY to PAUSED, on the way down, and when a child starts prerolling again.
  gboolean eos_posted = FALSE;
  /* The bin announced PLAYING (its STATE_CHANGED is out): EOS may follow. */
  gboolean playing = FALSE;
  // Seqnum of the latest EOS from a sink, kept so that post_eos_if_done can still use it when the
  // EOS had to wait for PLAYING.
  guint32 eos_seqnum = 0;
  // Flag bits that update_flags_locked must leave alone, whatever the children carry.
  NmbElementFlags suppressed_flags = static_cast<NmbElementFlags> (0);
};

// Indexes into bin_signals; LAST_SIGNAL only sizes the array, so a new signal goes before it.
enum {
  SIGNAL_ELEMENT_ADDED,
  SIGNAL_ELEMENT_REMOVED,
  SIGNAL_DEEP_ELEMENT_ADDED,
  SIGNAL_DEEP_ELEMENT_REMOVED,
  LAST_SIGNAL
};
static guint bin_signals[LAST_SIGNAL];

G_DEFINE_TYPE_WITH_PRIVATE (NmbBin, nmb_bin, NMB_TYPE_ELEMENT)

namespace {

using nmb::ObjectLock;

// Copies the child list with one reference per child, so callers can call into the children
// without holding the bin's lock and without a removal freeing one under them. The order is that
// of the list, newest child first. The caller must drop the references, usually with unref_all.
std::vector<NmbElement *> children_snapshot (NmbBin *bin)
{
  std::vector<NmbElement *> out;
  ObjectLock guard (bin);
  for (GList *l = bin->children; l; l = l->next)
    out.push_back (NMB_ELEMENT (nmb_object_ref (l->data)));
  return out;
}

void unref_all (std::vector<NmbElement *> &v)
{
  for (auto *e : v)
    nmb_object_unref (e);
  v.clear ();
}

// Finds e by pointer and drops the reference the vector held. The result tells whether it was
// there, which lets callers ignore an ASYNC_DONE from a child that was not being waited for.
bool remove_from (std::vector<NmbElement *> &v, NmbElement *e)
{
  auto it = std::find (v.begin (), v.end (), e);
  if (it == v.end ())
    return false;
  nmb_object_unref (*it);
  v.erase (it);
  return true;
}

bool contains (const std::vector<NmbElement *> &v, NmbElement *e)
{
  return std::find (v.begin (), v.end (), e) != v.end ();
}

/* The direct child of `bin` that holds `object` (a pad, or an element at any depth). */
NmbElement *child_for (NmbBin *bin, NmbObject *object)
{
  // Climbs from the object to its parents, holding one reference at a time, until the parent is
  // the bin. For a pad of an element in a nested bin the steps are pad, element, nested bin, and
  // the nested bin is returned. The result carries a reference for the caller; null means the
  // object is null, does not live below this bin, or hangs from it without being an element.
  NmbObject *cur = object ? NMB_OBJECT (nmb_object_ref (object)) : nullptr;
  while (cur) {
    NmbObject *parent = nmb_object_get_parent (cur);
    if (parent == NMB_OBJECT (bin)) {
      nmb_object_unref (parent);
      if (NMB_IS_ELEMENT (cur))
        return NMB_ELEMENT (cur);
      nmb_object_unref (cur);
      return nullptr;
    }
    nmb_object_unref (cur);
    cur = parent;
  }
  return nullptr;
}

/* Sinks first, then the elements that feed them: the order of state changes. */
std::vector<NmbElement *> sorted_children (NmbBin *bin)
{
  // The references taken here move into the returned vector: each child is placed exactly once, so
  // nothing is released in this function and the caller must unref what it gets.
  std::vector<NmbElement *> children = children_snapshot (bin);
  /* downstream[i] = children that i pushes to */
  std::vector<std::vector<size_t>> downstream (children.size ());
  for (size_t i = 0; i < children.size (); i++) {
    std::vector<NmbPad *> pads;
    {
      // The pads are collected under the child's lock and examined after it is released, because
      // finding the peer and climbing to its owner involves other objects.
      ObjectLock guard (children[i]);
      for (GList *l = children[i]->srcpads; l; l = l->next)
        pads.push_back (NMB_PAD (nmb_object_ref (l->data)));
    }
    for (auto *pad : pads) {
      NmbPad *peer = nmb_pad_get_peer (pad);
      if (peer) {
        // A peer may sit deep inside a nested bin; child_for maps it to the direct child, so links
        // are compared at this bin's level. A peer outside the bin gives null and adds no
        // dependency.
        NmbElement *owner = child_for (bin, NMB_OBJECT (peer));
        if (owner) {
          auto it = std::find (children.begin (), children.end (), owner);
          // A link from a child back to itself is left out, since the child would otherwise wait
          // for itself and never be ready.
          if (it != children.end () && *it != children[i])
            downstream[i].push_back (static_cast<size_t> (it - children.begin ()));
          nmb_object_unref (owner);
        }
        nmb_object_unref (peer);
      }
      nmb_object_unref (pad);
    }
  }
  std::vector<NmbElement *> order;
  std::vector<bool> done (children.size (), false);
  /* Among equals, sinks before the rest (an element not linked yet, like a decoder bin whose pads
   * come later, would otherwise start streaming into sinks that are not ready), then the oldest
   * children first, so the order is stable. */
  std::vector<size_t> idx (children.size ());
  // Reversed because the list has its newest child at the head. With src, filter and sink added in
  // that order, children is [sink, filter, src] and idx starts as [2, 1, 0]; moving sinks to the
  // front gives [0, 2, 1].
  for (size_t i = 0; i < idx.size (); i++)
    idx[i] = children.size () - 1 - i;
  std::stable_partition (idx.begin (), idx.end (),
                         [&] (size_t k) { return NMB_OBJECT_FLAG_IS_SET (children[k], NMB_ELEMENT_FLAG_SINK); });
  // Each round places the children whose downstream neighbours are all placed. In the src, filter,
  // sink example the first round takes sink, skips src because filter is not done, then takes
  // filter; the second takes src. A round without progress means either that all are placed or
  // that the rest form a loop.
  for (size_t round = 0; round < children.size (); round++) {
    bool progress = false;
    for (size_t k : idx) {
      if (done[k])
        continue;
      bool ready = std::all_of (downstream[k].begin (), downstream[k].end (), [&] (size_t d) { return done[d]; });
      if (ready) {
        done[k] = true;
        order.push_back (children[k]);
        progress = true;
      }
    }
    if (!progress) {
      /* A loop: take what is left in list order. */
      for (size_t k : idx)
        if (!done[k]) {
          done[k] = true;
          order.push_back (children[k]);
        }
      break;
    }
  }
  return order;
}

/* An iterator over a list computed on demand, recomputed on resync; RESYNC is reported when any
 * bin it walked changed its children. */
struct SnapshotIterator {
  // Must stay the first member: the callbacks cast between NmbIterator and SnapshotIterator
  // pointers.
  NmbIterator iterator;
  NmbBin *bin;
  // The C++ members are held through pointers because nmb_iterator_new is given just a size, so
  // their constructors do not run; snapshot_iterator creates them and snapshot_free deletes them.
  std::vector<NmbElement *> *items;
  // One entry per bin that was walked, with a reference and the children_cookie value seen at that
  // time. snapshot_next compares these with the current values.
  std::vector<std::pair<NmbBin *, guint32>> *cookies;
  size_t pos;
  // Fills items and cookies from scratch. It runs once at creation and again on each resync, and
  // expects both to be empty, since some builders assign items outright.
  std::function<void (SnapshotIterator *)> *build;
};

void snapshot_clear (SnapshotIterator *si)
{
  unref_all (*si->items);
  for (auto &c : *si->cookies)
    nmb_object_unref (c.first);
  si->cookies->clear ();
  si->pos = 0;
}

// Must run before the bin's children are read. A change made between the two steps then shows up
// as a cookie mismatch; in the opposite order it would be recorded as already seen and the stale
// list would pass as current.
void note_cookie (SnapshotIterator *si, NmbBin *bin)
{
  ObjectLock guard (bin);
  si->cookies->emplace_back (NMB_BIN (nmb_object_ref (bin)), bin->children_cookie);
}

void snapshot_rebuild (SnapshotIterator *si)
{
  snapshot_clear (si);
  (*si->build) (si);
}

// Checks all recorded bins before handing out an item, so a change anywhere in the walked tree is
// reported at the next step, even when the items are already used up. The value receives its own
// reference to the element, and the snapshot keeps the one it has.
NmbIteratorResult snapshot_next (NmbIterator *it, GValue *elem)
{
  auto *si = reinterpret_cast<SnapshotIterator *> (it);
  for (auto &c : *si->cookies) {
    ObjectLock guard (c.first);
    if (c.first->children_cookie != c.second)
      return NMB_ITERATOR_RESYNC;
  }
  if (si->pos >= si->items->size ())
    return NMB_ITERATOR_DONE;
  g_value_init (elem, NMB_TYPE_ELEMENT);
  g_value_set_object (elem, (*si->items)[si->pos++]);
  return NMB_ITERATOR_OK;
}

void snapshot_resync (NmbIterator *it)
{
  snapshot_rebuild (reinterpret_cast<SnapshotIterator *> (it));
}

void snapshot_free (NmbIterator *it)
{
  auto *si = reinterpret_cast<SnapshotIterator *> (it);
  snapshot_clear (si);
  delete si->items;
  delete si->cookies;
  delete si->build;
  nmb_object_unref (si->bin);
}

// Gives the copy its own containers and references. Sharing the pointers would make both iterators
// free the same vectors in snapshot_free.
void snapshot_copy (const NmbIterator *it, NmbIterator *copy)
{
  auto *src = reinterpret_cast<const SnapshotIterator *> (it);
  auto *dst = reinterpret_cast<SnapshotIterator *> (copy);
  dst->bin = NMB_BIN (nmb_object_ref (src->bin));
  dst->items = new std::vector<NmbElement *> ();
  for (auto *e : *src->items)
    dst->items->push_back (NMB_ELEMENT (nmb_object_ref (e)));
  dst->cookies = new std::vector<std::pair<NmbBin *, guint32>> ();
  for (auto &c : *src->cookies)
    dst->cookies->emplace_back (NMB_BIN (nmb_object_ref (c.first)), c.second);
  dst->build = new std::function<void (SnapshotIterator *)> (*src->build);
}

// Builds the first snapshot at once, so the iterator can be stepped without a resync. The bin is
// referenced for the iterator's life, because a later resync has to read it again.
NmbIterator *snapshot_iterator (NmbBin *bin, std::function<void (SnapshotIterator *)> build)
{
  NmbIterator *it = nmb_iterator_new (sizeof (SnapshotIterator), NMB_TYPE_ELEMENT, nullptr, nullptr, snapshot_copy,
                                      snapshot_next, nullptr, snapshot_resync, snapshot_free);
  auto *si = reinterpret_cast<SnapshotIterator *> (it);
  si->bin = NMB_BIN (nmb_object_ref (bin));
  si->items = new std::vector<NmbElement *> ();
  si->cookies = new std::vector<std::pair<NmbBin *, guint32>> ();
  si->pos = 0;
  si->build = new std::function<void (SnapshotIterator *)> (std::move (build));
  (*si->build) (si);
  return it;
}

// Walks depth first: a nested bin is listed right before its own descendants. The references from
// children_snapshot move into items, so the local vector is not released here.
void collect_recursive (SnapshotIterator *si, NmbBin *bin)
{
  note_cookie (si, bin);
  std::vector<NmbElement *> children = children_snapshot (bin);
  /* Oldest first: the list holds the newest child at its head. */
  std::reverse (children.begin (), children.end ());
  for (auto *child : children) {
    si->items->push_back (child);
    if (NMB_IS_BIN (child))
      collect_recursive (si, NMB_BIN (child));
  }
}

/* Finishes the bin's ASYNC state change once its last async child is done, on a thread of its
 * own: the child's streaming thread that posted ASYNC_DONE must not wait for the bin's state
 * lock. A plain thread rather than a GLib pool: the pool's queue synchronises inside GLib, where
 * thread checkers cannot see it, and an idle pool thread would outlive the pipeline. */
void schedule_finish_async (NmbBin *bin)
{
  // Taken before the thread starts and dropped by the thread, so the bin outlives the caller's own
  // reference for as long as the detached worker needs it.
  auto *ref = NMB_BIN (nmb_object_ref (bin));
  std::thread ([ref] {
    _nmb_bin_finish_async (ref);
    nmb_object_unref (ref);
  }).detach ();
}

// Recomputes the sink and source flags from the whole child list, with the object lock held by the
// caller. A full scan is needed on removal, because another child may still carry the flag that
// the removed one had.
void update_flags_locked (NmbBin *bin)
{
  bool sink = false, source = false;
  for (GList *l = bin->children; l; l = l->next) {
    if (NMB_OBJECT_FLAG_IS_SET (l->data, NMB_ELEMENT_FLAG_SINK))
      sink = true;
    if (NMB_OBJECT_FLAG_IS_SET (l->data, NMB_ELEMENT_FLAG_SOURCE))
      source = true;
  }
  auto suppressed = bin->priv->suppressed_flags;
  if (!(suppressed & NMB_ELEMENT_FLAG_SINK)) {
    if (sink)
      NMB_OBJECT_FLAG_SET (bin, NMB_ELEMENT_FLAG_SINK);
    else
      NMB_OBJECT_FLAG_UNSET (bin, NMB_ELEMENT_FLAG_SINK);
  }
  if (!(suppressed & NMB_ELEMENT_FLAG_SOURCE)) {
    if (source)
      NMB_OBJECT_FLAG_SET (bin, NMB_ELEMENT_FLAG_SOURCE);
    else
      NMB_OBJECT_FLAG_UNSET (bin, NMB_ELEMENT_FLAG_SOURCE);
  }
}

/* TRUE when the bin should post its EOS now: every sink child posted one and the bin is PLAYING
 * with nothing pending (an EOS that comes earlier waits for that). Object lock held. */
bool check_eos_locked (NmbBin *bin)
{
  auto *el = NMB_ELEMENT (bin);
  // Besides testing, this function latches: returning true sets eos_posted, so a caller that gets
  // true must post the EOS, as later calls return false until the latch is cleared.
  if (bin->priv->eos_posted)
    return false;
  if (!bin->priv->playing || el->current_state != NMB_STATE_PLAYING || el->pending_state != NMB_STATE_VOID_PENDING)
    return false;
  bool any_sink = false;
  for (GList *l = bin->children; l; l = l->next) {
    auto *child = NMB_ELEMENT (l->data);
    if (!NMB_OBJECT_FLAG_IS_SET (child, NMB_ELEMENT_FLAG_SINK))
      continue;
    any_sink = true;
    if (!contains (bin->priv->eos_children, child))
      return false;
  }
  // A bin with no sink child has no stream end to collect and does not post an EOS of its own.
  if (!any_sink)
    return false;
  bin->priv->eos_posted = TRUE;
  return true;
}

/* Whether a child that announces ASYNC_START still waits to reach a state (bin lock held): a
 * change upwards, or a lost state. Two announcements must not count:
 * - one of a change downwards (PLAYING to PAUSED): the child's change is taken as done at once
 *   (see nmb_element_change_state), so its ASYNC_DONE may never be needed, and counting it would
 *   keep the next lost state (a flushing seek in PAUSED) from being seen: the bin would wait
 *   for nothing and post no ASYNC_DONE;
 * - one that comes after the child's streaming thread already finished the change.
 * Reading the child's state under the bin's lock orders it with that ASYNC_DONE, which takes the
 * bin's lock after the child's state is committed. */
bool child_change_pending (NmbElement *child)
{
  // Runs with the bin's lock already held, so the order is bin first, then child. Code that took
  // the two in the opposite order could deadlock with this.
  ObjectLock guard (child);
  // READY going to PAUSED counts, as does a lost state with PAUSED both current and pending, hence
  // the equality. PLAYING going to PAUSED does not, because pending is lower than current.
  return child->pending_state != NMB_STATE_VOID_PENDING && child->pending_state >= child->current_state;
}

// Installed as the sync handler of child_bus. Messages go straight to handle_message, and DROP
// keeps them from piling up in a queue that nobody reads.
NmbBusSyncReply child_bus_handler (NmbBus *, NmbMessage *message, gpointer user_data)
{
  auto *bin = NMB_BIN (user_data);
  auto *klass = NMB_BIN_GET_CLASS (bin);
  /* handle_message owns what it is given; the bus drops its own reference. */
  if (klass->handle_message)
    klass->handle_message (bin, nmb_message_ref (message));
  return NMB_BUS_DROP;
}

// Consumes the message reference on every path: the three aggregated types release it here, and
// the default case hands it on to nmb_element_post_message. Posting is done after the guard's
// scope has ended, so the bin's lock is not held while a message climbs the tree.
void default_handle_message (NmbBin *bin, NmbMessage *message)
{
  NmbObject *src = NMB_MESSAGE_SRC (message);
  switch (NMB_MESSAGE_TYPE (message)) {
    case NMB_MESSAGE_EOS: {
      NmbElement *child = child_for (bin, src);
      bool post = false;
      guint32 seqnum = nmb_message_get_seqnum (message);
      {
        ObjectLock guard (bin);
        if (child && NMB_OBJECT_FLAG_IS_SET (child, NMB_ELEMENT_FLAG_SINK)) {
          // A sink that posts EOS twice is stored once, so it holds a single reference and
          // remove_from clears it fully.
          if (!contains (bin->priv->eos_children, child))
            bin->priv->eos_children.push_back (NMB_ELEMENT (nmb_object_ref (child)));
          bin->priv->eos_seqnum = seqnum;
          // If the bin is not settled in PLAYING, this yields false and the entry stays;
          // bin_state_changed runs the check again when PLAYING is reached.
          post = check_eos_locked (bin);
        }
      }
      if (child)
        nmb_object_unref (child);
      nmb_message_unref (message);
      if (post) {
        /* The aggregated EOS keeps the seqnum of the stream that ended. */
        NmbMessage *eos = nmb_message_new_eos (NMB_OBJECT (bin));
        nmb_message_set_seqnum (eos, seqnum);
        nmb_element_post_message (NMB_ELEMENT (bin), eos);
      }
      return;
    }
    case NMB_MESSAGE_ASYNC_START: {
      NmbElement *child = child_for (bin, src);
      bool forward = false, lost = false;
      {
        ObjectLock guard (bin);
        auto *el = NMB_ELEMENT (bin);
        if (child && el->target_state >= NMB_STATE_PAUSED && child_change_pending (child)) {
          bool was_empty = bin->priv->async_children.empty ();
          if (!contains (bin->priv->async_children, child))
            bin->priv->async_children.push_back (NMB_ELEMENT (nmb_object_ref (child)));
          // Only the first waiting child makes the bin announce ASYNC_START, and only if there is
          // a parent to wait for it. Further children join a wait that is already known above.
          forward = was_empty && NMB_OBJECT_PARENT (bin) != nullptr;
          /* A sink prerolling again (after a flush) will end its stream again. */
          remove_from (bin->priv->eos_children, child);
          bin->priv->eos_posted = FALSE;
          // The bin loses its state only if it was settled in PAUSED or higher. If a change is
          // already pending, that change covers the wait and the child is simply added to the
          // list.
          lost = was_empty && el->pending_state == NMB_STATE_VOID_PENDING && el->current_state >= NMB_STATE_PAUSED &&
                 el->last_return != NMB_STATE_CHANGE_FAILURE;
        }
      }
      if (child)
        nmb_object_unref (child);
      nmb_message_unref (message);
      if (lost) {
        /* A child must preroll again (after a flush): the bin waits with it. */
        NmbElement *el = NMB_ELEMENT (bin);
        NmbState old_state, pending;
        {
          ObjectLock guard (bin);
          old_state = el->current_state;
          // The state to return to once preroll ends. A bin settled in PLAYING becomes current
          // PAUSED with pending PLAYING; one settled in PAUSED gets PAUSED for both.
          pending = el->target_state > old_state ? el->target_state : old_state;
          el->current_state = NMB_STATE_PAUSED;
          // Making next_state equal to current_state marks a lost state, as opposed to a step in
          // progress. _nmb_bin_finish_async tells the two apart by this equality.
          el->next_state = NMB_STATE_PAUSED;
          el->pending_state = pending;
          bin->priv->playing = FALSE;
          el->last_return = NMB_STATE_CHANGE_ASYNC;
          el->state_cookie++;
        }
        _nmb_element_post_state_changed (el, old_state, NMB_STATE_PAUSED, pending);
      }
      if (forward)
        nmb_element_post_message (NMB_ELEMENT (bin), nmb_message_new_async_start (NMB_OBJECT (bin)));
      return;
    }
    case NMB_MESSAGE_ASYNC_DONE: {
      NmbElement *child = child_for (bin, src);
      bool done = false;
      {
        ObjectLock guard (bin);
        // Completion is scheduled only when this message removed the last entry. A repeated or
        // uncounted ASYNC_DONE finds nothing to remove and is ignored.
        if (child && remove_from (bin->priv->async_children, child))
          done = bin->priv->async_children.empty ();
      }
      if (child)
        nmb_object_unref (child);
      nmb_message_unref (message);
      if (done)
        schedule_finish_async (bin);
      return;
    }
    default:
      /* Everything else goes up as it is, its source unchanged. */
      nmb_element_post_message (NMB_ELEMENT (bin), message);
      return;
  }
}

// Refuses the bin itself and a name already used by a direct child; names deeper in the tree are
// not compared. On success the child takes over the bin's bus, clock and times, and the signals
// are emitted last, when the child is fully in place.
gboolean default_add_element (NmbBin *bin, NmbElement *element)
{
  if (NMB_OBJECT (element) == NMB_OBJECT (bin))
    return FALSE;
  gchar *name = nmb_object_get_name (NMB_OBJECT (element));
  {
    ObjectLock guard (bin);
    for (GList *l = bin->children; l; l = l->next)
      if (g_strcmp0 (NMB_OBJECT_NAME (l->data), name) == 0) {
        g_free (name);
        return FALSE;
      }
  }
  g_free (name);
  // The parent is set before the child gets the bus, so that child_for can trace the first message
  // it posts back to this bin.
  if (!nmb_object_set_parent (NMB_OBJECT (element), NMB_OBJECT (bin)))
    return FALSE;
  NmbClock *clock;
  NmbClockTime base_time, start_time;
  {
    ObjectLock guard (bin);
    bin->children = g_list_prepend (bin->children, element);
    bin->numchildren++;
    // Makes running iterators report RESYNC. Any code that changes the child list must raise this
    // counter under the same lock.
    bin->children_cookie++;
    if (NMB_OBJECT_FLAG_IS_SET (element, NMB_ELEMENT_FLAG_PROVIDE_CLOCK))
      bin->clock_dirty = TRUE;
    update_flags_locked (bin);
    // Clock and times are read together under the lock but applied after it, because the setters
    // call into the element. The extra reference keeps the clock valid in between.
    clock = NMB_ELEMENT (bin)->clock ? NMB_CLOCK (nmb_object_ref (NMB_ELEMENT (bin)->clock)) : nullptr;
    base_time = static_cast<NmbClockTime> (NMB_ELEMENT (bin)->base_time);
    start_time = NMB_ELEMENT (bin)->start_time;
  }
  nmb_element_set_bus (element, bin->child_bus);
  nmb_element_set_clock (element, clock);
  nmb_element_set_base_time (element, base_time);
  nmb_element_set_start_time (element, start_time);
  if (clock)
    nmb_object_unref (clock);
  g_signal_emit (bin, bin_signals[SIGNAL_ELEMENT_ADDED], 0, element);
  /* Ancestors hear of every element added below them. */
  NmbObject *cur = NMB_OBJECT (nmb_object_ref (bin));
  // Starts at this bin, so it emits the deep signal as well as element-added. Both arguments stay
  // the same all the way up: the direct parent and the new element.
  while (cur) {
    if (NMB_IS_BIN (cur))
      g_signal_emit (cur, bin_signals[SIGNAL_DEEP_ELEMENT_ADDED], 0, bin, element);
    NmbObject *parent = nmb_object_get_parent (cur);
    nmb_object_unref (cur);
    cur = parent;
  }
  return TRUE;
}

// Undoes default_add_element: the child leaves the list and the bookkeeping under one lock, then
// loses bus and clock, and is unparented only after the signals, so handlers still see its parent.
gboolean default_remove_element (NmbBin *bin, NmbElement *element)
{
  bool finish = false;
  {
    ObjectLock guard (bin);
    if (!g_list_find (bin->children, element))
      return FALSE;
    bin->children = g_list_remove (bin->children, element);
    bin->numchildren--;
    bin->children_cookie++;
    update_flags_locked (bin);
    remove_from (bin->priv->eos_children, element);
    // Taking away the last child the bin was waiting for completes the wait, since no ASYNC_DONE
    // from it will be counted any more.
    if (remove_from (bin->priv->async_children, element))
      finish = bin->priv->async_children.empty ();
  }
  // Keeps the element valid through the signals and nmb_object_unparent, whatever references the
  // handlers drop.
  nmb_object_ref (element);
  nmb_element_set_bus (element, nullptr);
  nmb_element_set_clock (element, nullptr);
  g_signal_emit (bin, bin_signals[SIGNAL_ELEMENT_REMOVED], 0, element);
  NmbObject *cur = NMB_OBJECT (nmb_object_ref (bin));
  while (cur) {
    if (NMB_IS_BIN (cur))
      g_signal_emit (cur, bin_signals[SIGNAL_DEEP_ELEMENT_REMOVED], 0, bin, element);
    NmbObject *parent = nmb_object_get_parent (cur);
    nmb_object_unref (cur);
    cur = parent;
  }
  nmb_object_unparent (NMB_OBJECT (element));
  nmb_object_unref (element);
  if (finish)
    schedule_finish_async (bin);
  return TRUE;
}

// Tries every pad even after a failure. A pad that refuses to activate makes the result FALSE,
// while failures during deactivation are ignored so that shutting down can go on.
gboolean activate_own_pads (NmbBin *bin, gboolean active)
{
  std::vector<NmbPad *> pads;
  {
    ObjectLock guard (bin);
    for (GList *l = NMB_ELEMENT (bin)->pads; l; l = l->next)
      pads.push_back (NMB_PAD (nmb_object_ref (l->data)));
  }
  gboolean ok = TRUE;
  for (auto *p : pads) {
    if (!nmb_pad_set_active (p, active) && active)
      ok = FALSE;
    nmb_object_unref (p);
  }
  return ok;
}

// The late counterpart of the EOS case in default_handle_message. The check and the seqnum are
// read under one lock, so they belong to the same round.
void post_eos_if_done (NmbBin *bin)
{
  guint32 seqnum;
  bool post;
  {
    ObjectLock guard (bin);
    post = check_eos_locked (bin);
    seqnum = bin->priv->eos_seqnum;
  }
  if (post) {
    NmbMessage *eos = nmb_message_new_eos (NMB_OBJECT (bin));
    nmb_message_set_seqnum (eos, seqnum);
    nmb_element_post_message (NMB_ELEMENT (bin), eos);
  }
}

void bin_state_changed (NmbElement *element, NmbState, NmbState newstate, NmbState pending)
{
  /* The sinks may have finished while the bin was still on its way to PLAYING. */
  auto *bin = NMB_BIN (element);
  {
    ObjectLock guard (bin);
    // An intermediate report of PLAYING with something still pending does not count, so the EOS
    // cannot overtake the bin's own final state message.
    bin->priv->playing = newstate == NMB_STATE_PLAYING && pending == NMB_STATE_VOID_PENDING;
  }
  if (newstate == NMB_STATE_PLAYING && pending == NMB_STATE_VOID_PENDING)
    post_eos_if_done (bin);
}

// Applies one step to all children, in the order of sorted_children, and folds their results into
// one. An upward failure wins, then NO_PREROLL, then ASYNC, then SUCCESS. Children with a locked
// state are skipped, both for the step and for clock and times.
NmbStateChangeReturn bin_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *bin = NMB_BIN (element);
  NmbState next = NMB_STATE_TRANSITION_NEXT (transition);
  NmbState current = NMB_STATE_TRANSITION_CURRENT (transition);

  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED) {
    {
      ObjectLock guard (bin);
      // A new run starts with no ended sinks; entries left from an earlier run would let the bin
      // post EOS before its streams had ended again.
      unref_all (bin->priv->eos_children);
      bin->priv->eos_posted = FALSE;
    }
    /* The bin's own (ghost) pads open before the children start pushing through them. */
    if (!activate_own_pads (bin, TRUE))
      return NMB_STATE_CHANGE_FAILURE;
  }

  if (transition == NMB_STATE_CHANGE_PLAYING_TO_PAUSED) {
    ObjectLock guard (bin);
    // Cleared before the children are touched, so an EOS arriving during the step down is held
    // back.
    bin->priv->playing = FALSE;
  }

  bool have_async = false, have_no_preroll = false, failed = false;
  NmbClock *clock = nmb_element_get_clock (element);
  NmbClockTime base_time = nmb_element_get_base_time (element);
  NmbClockTime start_time = nmb_element_get_start_time (element);
  std::vector<NmbElement *> order = sorted_children (bin);
  for (auto *child : order) {
    if (!failed && !nmb_element_is_locked_state (child)) {
      /* Children run on the bin's clock and time base. */
      nmb_element_set_clock (child, clock);
      nmb_element_set_base_time (child, base_time);
      nmb_element_set_start_time (child, start_time);
      switch (nmb_element_set_state (child, next)) {
        case NMB_STATE_CHANGE_FAILURE:
          // A failure counts only on the way up. For READY to PAUSED next is greater than current,
          // so the step fails and the remaining children are just released; on the way down the
          // loop carries on, so that one bad child does not keep the others running.
          failed = next > current;
          break;
        case NMB_STATE_CHANGE_ASYNC:
          have_async = true;
          break;
        case NMB_STATE_CHANGE_NO_PREROLL:
          have_no_preroll = true;
          break;
        case NMB_STATE_CHANGE_SUCCESS:
          break;
      }
    }
    nmb_object_unref (child);
  }
  if (clock)
    nmb_object_unref (clock);

  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY || transition == NMB_STATE_CHANGE_READY_TO_NULL) {
    // Closed after the children have been brought down, the reverse of READY to PAUSED, where the
    // pads open first.
    activate_own_pads (bin, FALSE);
    ObjectLock guard (bin);
    // These children have left PAUSED and their ASYNC_DONE may not come. A stale entry would keep
    // the vector from becoming empty and block the next asynchronous change.
    unref_all (bin->priv->async_children);
    unref_all (bin->priv->eos_children);
    bin->priv->eos_posted = FALSE;
  }
  if (failed)
    return NMB_STATE_CHANGE_FAILURE;
  if (have_no_preroll)
    return NMB_STATE_CHANGE_NO_PREROLL;
  if (have_async) {
    /* The last child may have finished already: let the worker check. */
    bool empty;
    {
      ObjectLock guard (bin);
      empty = bin->priv->async_children.empty ();
    }
    // With nothing left in the list, no later ASYNC_DONE would start the worker, so without this
    // call the bin could stay in ASYNC. If entries remain, the last ASYNC_DONE starts it.
    if (empty)
      schedule_finish_async (bin);
    return NMB_STATE_CHANGE_ASYNC;
  }
  return NMB_STATE_CHANGE_SUCCESS;
}

// Offers the clock to all children even after one refuses; a single refusal makes the result
// FALSE, but the others keep the clock they were given.
gboolean bin_set_clock (NmbElement *element, NmbClock *clock)
{
  auto *parent_class = NMB_ELEMENT_CLASS (nmb_bin_parent_class);
  gboolean res = parent_class->set_clock ? parent_class->set_clock (element, clock) : TRUE;
  std::vector<NmbElement *> children = children_snapshot (NMB_BIN (element));
  for (auto *child : children) {
    if (!nmb_element_set_clock (child, clock))
      res = FALSE;
  }
  unref_all (children);
  return res;
}

// Asks the children in sorted order, so a clock near the sinks is preferred over one from a
// source. Nested bins are asked even without the flag, as a provider may sit inside them. The loop
// runs on after a hit only to release the references.
NmbClock *bin_provide_clock (NmbElement *element)
{
  auto *bin = NMB_BIN (element);
  std::vector<NmbElement *> order = sorted_children (bin);
  NmbClock *result = nullptr;
  for (auto *child : order) {
    if (!result && (NMB_OBJECT_FLAG_IS_SET (child, NMB_ELEMENT_FLAG_PROVIDE_CLOCK) || NMB_IS_BIN (child)))
      result = nmb_element_provide_clock (child);
    nmb_object_unref (child);
  }
  return result;
}

// Despite its name it selects by whatever flag is passed, sources included. The result is in the
// order the children were added and holds one reference per element.
std::vector<NmbElement *> sinks_of (NmbBin *bin, NmbElementFlags flag)
{
  std::vector<NmbElement *> out = children_snapshot (bin);
  std::reverse (out.begin (), out.end ());
  auto it = std::remove_if (out.begin (), out.end (), [&] (NmbElement *e) {
    if (NMB_OBJECT_FLAG_IS_SET (e, flag))
      return false;
    // Released inside the predicate because the values remove_if leaves behind the new end are
    // unspecified, so the rejected elements could no longer be found there.
    nmb_object_unref (e);
    return true;
  });
  out.erase (it, out.end ());
  return out;
}

gboolean bin_send_event (NmbElement *element, NmbEvent *event)
{
  auto *bin = NMB_BIN (element);
  /* Upstream events (a seek) go to every sink as the same object; downstream ones to every
   * source. */
  std::vector<NmbElement *> targets =
      sinks_of (bin, NMB_EVENT_IS_UPSTREAM (event) ? NMB_ELEMENT_FLAG_SINK : NMB_ELEMENT_FLAG_SOURCE);
  gboolean res = FALSE;
  for (auto *child : targets) {
    /* Without the child's state lock: a seek travels on up to a source that waits for its
     * streaming thread, and that thread, holding its stream lock, may be changing the state of
     * this very child (a player bringing up the sink of a stream it just found). */
    auto *klass = NMB_ELEMENT_GET_CLASS (child);
    // send_event consumes a reference, so each target gets its own, and the one passed to this
    // function is dropped at the end. One target accepting the event is enough for TRUE.
    if (klass->send_event && klass->send_event (child, nmb_event_ref (event)))
      res = TRUE;
  }
  unref_all (targets);
  nmb_event_unref (event);
  return res;
}

// Combines the answers of the direct sink children. How they are merged depends on the query type:
// the largest value for position and duration, the strictest bounds for latency, and the first
// success for the rest.
gboolean bin_query (NmbElement *element, NmbQuery *query)
{
  auto *bin = NMB_BIN (element);
  std::vector<NmbElement *> sinks = sinks_of (bin, NMB_ELEMENT_FLAG_SINK);
  gboolean res = FALSE;
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION:
    case NMB_QUERY_DURATION: {
      /* The furthest sink answers for the bin. */
      const bool duration = NMB_QUERY_TYPE (query) == NMB_QUERY_DURATION;
      NmbFormat format;
      gint64 best = -1;
      if (duration)
        nmb_query_parse_duration (query, &format, nullptr);
      else
        nmb_query_parse_position (query, &format, nullptr);
      for (auto *sink : sinks) {
        // Each sink gets a fresh query in the requested format, so the caller's query is written
        // once, with the combined value. Sinks answering 5 s and 7 s give 7 s; if they succeed but
        // know no value, the answer is -1.
        NmbQuery *q = duration ? nmb_query_new_duration (format) : nmb_query_new_position (format);
        if (nmb_element_query (sink, q)) {
          gint64 v = -1;
          if (duration)
            nmb_query_parse_duration (q, nullptr, &v);
          else
            nmb_query_parse_position (q, nullptr, &v);
          if (v >= 0 || !res)
            best = std::max (best, v);
          res = TRUE;
        }
        nmb_query_unref (q);
      }
      if (res) {
        if (duration)
          nmb_query_set_duration (query, format, best);
        else
          nmb_query_set_position (query, format, best);
      }
      break;
    }
    case NMB_QUERY_LATENCY: {
      gboolean live = FALSE;
      NmbClockTime min = 0, max = NMB_CLOCK_TIME_NONE;
      for (auto *sink : sinks) {
        NmbQuery *q = nmb_query_new_latency ();
        if (nmb_element_query (sink, q)) {
          gboolean l = FALSE;
          NmbClockTime mn = 0, mx = NMB_CLOCK_TIME_NONE;
          nmb_query_parse_latency (q, &l, &mn, &mx);
          if (l) {
            live = TRUE;
            // All live sinks must be satisfied together, so the largest minimum and the smallest
            // maximum win. Sinks reporting 20 ms with no limit and 50 ms with a 200 ms limit
            // combine to a minimum of 50 ms and a maximum of 200 ms. NONE means unlimited and so
            // never lowers the maximum.
            min = std::max (min, mn);
            if (mx != NMB_CLOCK_TIME_NONE)
              max = max == NMB_CLOCK_TIME_NONE ? mx : std::min (max, mx);
          }
          res = TRUE;
        }
        nmb_query_unref (q);
      }
      /* A bin without live sinks still answers: no latency. */
      if (!res && sinks.empty ())
        res = TRUE;
      nmb_query_set_latency (query, live, min, max);
      if (sinks.empty ())
        res = TRUE;
      break;
    }
    default:
      for (auto *sink : sinks) {
        // Here the caller's own query goes to the sinks in turn, and the first that answers ends
        // the search.
        if (nmb_element_query (sink, query)) {
          res = TRUE;
          break;
        }
      }
      if (!res) {
        /* A bin without sinks (a source bin) asks through its own pads. */
        auto *parent_class = NMB_ELEMENT_CLASS (nmb_bin_parent_class);
        res = parent_class->query ? parent_class->query (element, query) : FALSE;
      }
      break;
  }
  unref_all (sinks);
  return res;
}

/* State lock held, once the bin's children are all done prerolling. A child that lost its state (a
 * flush) after the bin had set it to PLAYING, while the bin was still busy going there, could not
 * make the bin lose its own state; it prerolled again and stays in PAUSED, its stream blocked,
 * while the bin ends its change in PLAYING without setting its children again. Take it back up. */
void resume_children_left_behind (NmbBin *bin)
{
  NmbElement *element = NMB_ELEMENT (bin);
  {
    ObjectLock guard (bin);
    // Only a bin settled in PLAYING pulls children up. While a change is pending, or when the
    // target is lower, a child in PAUSED may be just where it should be.
    if (element->pending_state != NMB_STATE_VOID_PENDING || element->last_return == NMB_STATE_CHANGE_FAILURE ||
        element->current_state != NMB_STATE_PLAYING || element->target_state != NMB_STATE_PLAYING)
      return;
  }
  std::vector<NmbElement *> children = children_snapshot (bin);
  for (NmbElement *child : children) {
    bool behind;
    {
      ObjectLock guard (child);
      // All these must hold for a child to count as left behind: it rests in PAUSED, was itself
      // asked to play, did not fail and is not locked. A child whose own target is PAUSED is left
      // alone.
      behind = child->current_state == NMB_STATE_PAUSED && child->pending_state == NMB_STATE_VOID_PENDING &&
               child->target_state == NMB_STATE_PLAYING && child->last_return != NMB_STATE_CHANGE_FAILURE &&
               !NMB_OBJECT_FLAG_IS_SET (child, NMB_ELEMENT_FLAG_LOCKED_STATE);
    }
    if (behind)
      nmb_element_set_state (child, NMB_STATE_PLAYING);
  }
  unref_all (children);
}

} // namespace

// Completes an asynchronous change or a lost state, normally on the thread started by
// schedule_finish_async. It holds the state lock throughout, so it waits for a change in progress
// on another thread and keeps new ones out until it is done.
void _nmb_bin_finish_async (NmbBin *bin)
{
  NmbElement *element = NMB_ELEMENT (bin);
  NMB_STATE_LOCK (element);
  NmbState cur, next, pending;
  bool proceed;
  {
    ObjectLock guard (bin);
    // Looked at afresh, because much can happen between scheduling and getting the state lock: a
    // child may preroll again, the bin may be set to another state, or an earlier worker may have
    // finished the job. In those cases only the children left behind are looked after.
    proceed = bin->priv->async_children.empty () && element->pending_state != NMB_STATE_VOID_PENDING &&
              element->last_return == NMB_STATE_CHANGE_ASYNC;
    cur = element->current_state;
    next = element->next_state;
    pending = element->pending_state;
  }
  if (!proceed) {
    resume_children_left_behind (bin);
    NMB_STATE_UNLOCK (element);
    return;
  }
  // For a bin inside another bin, this message removes it from the parent's async_children, so
  // completion travels up level by level.
  nmb_element_post_message (element, nmb_message_new_async_done (NMB_OBJECT (bin), NMB_CLOCK_TIME_NONE));
  if (cur == next) {
    /* The end of a lost state: back to where the bin was going. */
    if (pending == cur) {
      {
        // Nowhere further to go: PAUSED was lost and PAUSED is reached again. The fields are
        // settled under the lock before the broadcast, so threads waiting on state_cond wake to a
        // finished state.
        ObjectLock guard (bin);
        element->pending_state = NMB_STATE_VOID_PENDING;
        element->next_state = NMB_STATE_VOID_PENDING;
        element->last_return = NMB_STATE_CHANGE_SUCCESS;
        g_cond_broadcast (&element->state_cond);
      }
      _nmb_element_post_state_changed (element, cur, cur, NMB_STATE_VOID_PENDING);
    } else {
      // One step towards the pending state. After losing PLAYING, cur is PAUSED and pending is
      // PLAYING, so step is PLAYING and the normal change_state path takes the children up again.
      NmbState step = static_cast<NmbState> (cur < pending ? cur + 1 : cur - 1);
      {
        ObjectLock guard (bin);
        element->next_state = step;
      }
      nmb_element_change_state (element, NMB_STATE_TRANSITION (cur, step));
    }
  } else {
    // An ordinary step was in progress, so its delayed result is now reported as success and the
    // element code carries on from there.
    nmb_element_continue_state (element, NMB_STATE_CHANGE_SUCCESS);
  }
  resume_children_left_behind (bin);
  NMB_STATE_UNLOCK (element);
}

static void nmb_bin_dispose (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  auto *bin = NMB_BIN (object);
  // Takes the head of the list afresh each time, since removal changes the list and may run signal
  // handlers that change it too. The loop ends only because remove_element unlinks the child,
  // which a subclass overriding it has to keep true.
  for (;;) {
    NmbElement *child = nullptr;
    {
      ObjectLock guard (bin);
      if (bin->children)
        child = NMB_ELEMENT (nmb_object_ref (bin->children->data));
    }
    if (!child)
      break;
    nmb_bin_remove (bin, child);
    nmb_object_unref (child);
  }
  {
    ObjectLock guard (bin);
    unref_all (bin->priv->async_children);
    unref_all (bin->priv->eos_children);
  }
  if (bin->child_bus) {
    // The handler holds a plain pointer to the bin, and others may still have references to the
    // bus, so it is detached before the bin lets go. Clearing child_bus makes a second dispose
    // harmless.
    nmb_bus_set_sync_handler (bin->child_bus, nullptr, nullptr, nullptr);
    nmb_object_unref (bin->child_bus);
    bin->child_bus = nullptr;
  }
  G_OBJECT_CLASS (nmb_bin_parent_class)->dispose (object);
}

static void nmb_bin_finalize (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  // GObject releases the private memory without running C++ destructors, so the one matching the
  // placement new in nmb_bin_init is called by hand.
  NMB_BIN (object)->priv->~NmbBinPrivate ();
  G_OBJECT_CLASS (nmb_bin_parent_class)->finalize (object);
}

static void nmb_bin_class_init (NmbBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->dispose = nmb_bin_dispose;
  gobject_class->finalize = nmb_bin_finalize;
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  // These overrides make the bin answer the element interface on behalf of its children. A
  // subclass that replaces one must chain up to keep that behaviour.
  element_class->change_state = bin_change_state;
  element_class->state_changed = bin_state_changed;
  element_class->set_clock = bin_set_clock;
  element_class->provide_clock = bin_provide_clock;
  element_class->send_event = bin_send_event;
  element_class->query = bin_query;
  nmb_element_class_set_metadata (element_class, "Generic bin", "Generic/Bin", "Simple container object",
                                  "Nembra developers");
  klass->add_element = default_add_element;
  klass->remove_element = default_remove_element;
  klass->handle_message = default_handle_message;

  // RUN_FIRST runs a class handler before the connected ones. The deep variants below carry two
  // arguments, the direct parent bin and the element.
  bin_signals[SIGNAL_ELEMENT_ADDED] = g_signal_new ("element-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST,
                                                    G_STRUCT_OFFSET (NmbBinClass, element_added), nullptr, nullptr,
                                                    nullptr, G_TYPE_NONE, 1, NMB_TYPE_ELEMENT);
  bin_signals[SIGNAL_ELEMENT_REMOVED] = g_signal_new ("element-removed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST,
                                                      G_STRUCT_OFFSET (NmbBinClass, element_removed), nullptr, nullptr,
                                                      nullptr, G_TYPE_NONE, 1, NMB_TYPE_ELEMENT);
  bin_signals[SIGNAL_DEEP_ELEMENT_ADDED] =
      g_signal_new ("deep-element-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (NmbBinClass, deep_element_added), nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                    NMB_TYPE_BIN, NMB_TYPE_ELEMENT);
  bin_signals[SIGNAL_DEEP_ELEMENT_REMOVED] =
      g_signal_new ("deep-element-removed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (NmbBinClass, deep_element_removed), nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                    NMB_TYPE_BIN, NMB_TYPE_ELEMENT);
}

static void nmb_bin_init (NmbBin *bin)
{
  bin->priv = static_cast<NmbBinPrivate *> (nmb_bin_get_instance_private (bin));
  // Instance memory is only zero-filled by GObject, so the vectors must be constructed in place
  // before anything uses them.
  new (bin->priv) NmbBinPrivate ();
  bin->child_bus = nmb_bus_new ();
  nmb_object_set_name (NMB_OBJECT (bin->child_bus), "child_bus");
  nmb_bus_set_sync_handler (bin->child_bus, child_bus_handler, bin, nullptr);
}

NmbElement *nmb_bin_new (const gchar *name)
{
  return NMB_ELEMENT (g_object_new (NMB_TYPE_BIN, "name", name, nullptr));
}

// Goes through the class's add_element, so subclasses can take part. After a FALSE result a
// floating element has lost its only claim and may be gone; a caller that wants to keep it must
// own a reference beforehand.
gboolean nmb_bin_add (NmbBin *bin, NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), FALSE);
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  auto *klass = NMB_BIN_GET_CLASS (bin);
  if (!klass->add_element)
    return FALSE;
  gboolean res = klass->add_element (bin, element);
  if (!res && g_object_is_floating (element)) {
    /* A floating element that could not be added is nobody's: drop it. */
    nmb_object_ref_sink (element);
    nmb_object_unref (element);
  }
  return res;
}

// The list must end with a null pointer, as va_arg has no other way to find its end. Results of
// the single additions are not reported, and a failed one does not stop the rest.
void nmb_bin_add_many (NmbBin *bin, NmbElement *element_1, ...)
{
  g_return_if_fail (NMB_IS_BIN (bin));
  va_list args;
  va_start (args, element_1);
  while (element_1) {
    nmb_bin_add (bin, element_1);
    element_1 = va_arg (args, NmbElement *);
  }
  va_end (args);
}

gboolean nmb_bin_remove (NmbBin *bin, NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), FALSE);
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  auto *klass = NMB_BIN_GET_CLASS (bin);
  return klass->remove_element ? klass->remove_element (bin, element) : FALSE;
}

void nmb_bin_remove_many (NmbBin *bin, NmbElement *element_1, ...)
{
  g_return_if_fail (NMB_IS_BIN (bin));
  va_list args;
  va_start (args, element_1);
  while (element_1) {
    nmb_bin_remove (bin, element_1);
    element_1 = va_arg (args, NmbElement *);
  }
  va_end (args);
}

// Looks through all direct children before descending, so a match at this level wins over one
// inside a nested bin. The result is a new reference, or null if nothing matches.
NmbElement *nmb_bin_get_by_name (NmbBin *bin, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  std::vector<NmbElement *> children = children_snapshot (bin);
  NmbElement *found = nullptr;
  for (auto *child : children)
    if (!found && g_strcmp0 (NMB_OBJECT_NAME (child), name) == 0)
      found = NMB_ELEMENT (nmb_object_ref (child));
  for (auto *child : children)
    if (!found && NMB_IS_BIN (child))
      found = nmb_bin_get_by_name (NMB_BIN (child), name);
  unref_all (children);
  return found;
}

// Tries this bin's whole subtree, then the parent's, and so on up to the top, so the nearest match
// wins. A parent's search covers this subtree once more.
NmbElement *nmb_bin_get_by_name_recurse_up (NmbBin *bin, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  NmbElement *found = nmb_bin_get_by_name (bin, name);
  if (found)
    return found;
  NmbObject *parent = nmb_object_get_parent (NMB_OBJECT (bin));
  if (parent && NMB_IS_BIN (parent))
    found = nmb_bin_get_by_name_recurse_up (NMB_BIN (parent), name);
  if (parent)
    nmb_object_unref (parent);
  return found;
}

NmbElement *nmb_bin_get_by_interface (NmbBin *bin, GType iface)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  NmbIterator *it = nmb_bin_iterate_all_by_interface (bin, iface);
  GValue v = G_VALUE_INIT;
  NmbElement *found = nullptr;
  for (;;) {
    // RESYNC restarts with a fresh snapshot and leaves the value unset, so it can be reused. OK
    // and DONE both leave the loop, the latter with found still null.
    NmbIteratorResult r = nmb_iterator_next (it, &v);
    if (r == NMB_ITERATOR_RESYNC) {
      nmb_iterator_resync (it);
      continue;
    }
    if (r == NMB_ITERATOR_OK) {
      // Takes a reference for the caller before the value drops its own.
      found = NMB_ELEMENT (g_value_dup_object (&v));
      g_value_unset (&v);
    }
    break;
  }
  nmb_iterator_free (it);
  return found;
}

// Walks the live list, newest child first, without a snapshot. It is tied to the object lock and
// children_cookie, which is why each change to the list has to raise the cookie.
NmbIterator *nmb_bin_iterate_elements (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return nmb_iterator_new_list (NMB_TYPE_ELEMENT, NMB_OBJECT_GET_LOCK (bin), &bin->children_cookie, &bin->children,
                                G_OBJECT (bin), nullptr);
}

NmbIterator *nmb_bin_iterate_recurse (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return snapshot_iterator (bin, [] (SnapshotIterator *si) { collect_recursive (si, si->bin); });
}

static NmbIterator *iterate_flag (NmbBin *bin, NmbElementFlags flag)
{
  return snapshot_iterator (bin, [flag] (SnapshotIterator *si) {
    // Noted before sinks_of reads the children, as note_cookie requires. The assignment replaces
    // an empty vector, since a rebuild clears items first, so no references are lost.
    note_cookie (si, si->bin);
    *si->items = sinks_of (si->bin, flag);
  });
}

NmbIterator *nmb_bin_iterate_sinks (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return iterate_flag (bin, NMB_ELEMENT_FLAG_SINK);
}

NmbIterator *nmb_bin_iterate_sources (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return iterate_flag (bin, NMB_ELEMENT_FLAG_SOURCE);
}

NmbIterator *nmb_bin_iterate_sorted (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return snapshot_iterator (bin, [] (SnapshotIterator *si) {
    note_cookie (si, si->bin);
    *si->items = sorted_children (si->bin);
  });
}

NmbIterator *nmb_bin_iterate_all_by_interface (NmbBin *bin, GType iface)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return snapshot_iterator (bin, [iface] (SnapshotIterator *si) {
    // Records a cookie for each bin in the tree before filtering, so a change in a nested bin
    // triggers a resync even if none of its children matched.
    collect_recursive (si, si->bin);
    auto &items = *si->items;
    auto it = std::remove_if (items.begin (), items.end (), [&] (NmbElement *e) {
      if (G_TYPE_CHECK_INSTANCE_TYPE (e, iface))
        return false;
      nmb_object_unref (e);
      return true;
    });
    items.erase (it, items.end ());
  });
}

// Asks the sinks for their combined latency through bin_query and sends the resulting minimum back
// down through bin_send_event. The result covers the query and the bounds, not whether a child
// accepted the event.
gboolean nmb_bin_recalculate_latency (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), FALSE);
  NmbQuery *query = nmb_query_new_latency ();
  gboolean res = nmb_element_query (NMB_ELEMENT (bin), query);
  if (res) {
    gboolean live = FALSE;
    NmbClockTime min = 0, max = NMB_CLOCK_TIME_NONE;
    nmb_query_parse_latency (query, &live, &min, &max);
    // A minimum of 50 ms with a maximum of 30 ms cannot be met by any setting, so the call returns
    // FALSE and sends no event.
    if (max != NMB_CLOCK_TIME_NONE && min > max)
      res = FALSE;
    else
      nmb_element_send_event (NMB_ELEMENT (bin), nmb_event_new_latency (min));
  }
  nmb_query_unref (query);
  return res;
}

// Clears the given flags now and keeps update_flags_locked from setting them again. Lifting a
// suppression does not rescan the children; the flags are recomputed at the next add or remove.
void nmb_bin_set_suppressed_flags (NmbBin *bin, NmbElementFlags flags)
{
  g_return_if_fail (NMB_IS_BIN (bin));
  ObjectLock guard (bin);
  bin->priv->suppressed_flags = flags;
  NMB_OBJECT_FLAG_UNSET (bin, flags);
}

NmbElementFlags nmb_bin_get_suppressed_flags (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), static_cast<NmbElementFlags> (0));
  ObjectLock guard (bin);
  return bin->priv->suppressed_flags;
}

// Brings the children to the bin's state in sorted order, so receivers are up before the elements
// that push to them. Locked children are skipped without counting as failures, and a failure does
// not keep the others from being synced.
gboolean nmb_bin_sync_children_states (NmbBin *bin)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), FALSE);
  std::vector<NmbElement *> order = sorted_children (bin);
  gboolean res = TRUE;
  for (auto *child : order) {
    if (!nmb_element_is_locked_state (child) && !nmb_element_sync_state_with_parent (child))
      res = FALSE;
    nmb_object_unref (child);
  }
  return res;
}
