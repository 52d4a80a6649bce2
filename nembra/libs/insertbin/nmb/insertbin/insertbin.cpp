/*
 * Keeps a chain of one-input, one-output elements between the bin's two ghost pads and lets
 * callers change it while data flows. A public call emits an action signal whose class handler
 * queues the request as a Change. The queue is drained under the sink pad's stream lock: at once
 * on the calling thread if that lock is free, otherwise from a probe on the streaming thread.
 * Applying a change works out the new order on a copy of the chain, then relinks the pads to
 * match. The callback runs on the thread that applied the change.
 */
#include <nmb/insertbin/insertbin.h>

#include <nmb/ghostpad.h>
#include <nmb/padtemplate.h>
#include <nmb/proxypad.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace {

enum class Where { PREPEND, APPEND, BEFORE, AFTER, REMOVE };

// Holds references, so the elements outlive the wait in the queue even if the caller lets go of
// them.
struct Change {
  Where where;
  nmb::ObjRef<NmbElement> element;
  // Given only for BEFORE and AFTER.
  nmb::ObjRef<NmbElement> sibling;
  NmbInsertBinCallback callback;
  gpointer user_data;
};

struct Private {
  std::mutex lock; /* guards pending and probe_id */
  std::deque<Change> pending;
  // Nonzero while a probe is installed and has not yet begun to apply changes.
  gulong probe_id = 0;
  std::vector<NmbElement *> chain; /* children in data order; touched only with the sink pad's stream lock */
  NmbPad *sinkpad = nullptr;
  NmbPad *srcpad = nullptr;
};

enum { SIGNAL_PREPEND, SIGNAL_APPEND, SIGNAL_INSERT_BEFORE, SIGNAL_INSERT_AFTER, SIGNAL_REMOVE, N_SIGNALS };
guint signals[N_SIGNALS];

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

Private &priv_of (NmbInsertBin *self)
{
  return *static_cast<Private *> (self->priv);
}

// Links inside the bin are made on a ghost pad's internal pad, not on the ghost pad that outside
// elements see.
nmb::ObjRef<NmbPad> internal_of (NmbPad *ghost)
{
  return nmb::ObjRef<NmbPad> (NMB_PAD_CAST (nmb_proxy_pad_get_internal (NMB_PROXY_PAD (ghost))));
}

// Null for an element with no pad or several in that direction, which is how add_element turns
// away anything but a simple filter.
NmbPad *only_pad (GList *pads, guint16 count)
{
  return count == 1 ? NMB_PAD_CAST (pads->data) : nullptr;
}

NmbPad *sink_of (NmbElement *e)
{
  return only_pad (e->sinkpads, e->numsinkpads);
}

NmbPad *src_of (NmbElement *e)
{
  return only_pad (e->srcpads, e->numsrcpads);
}

/* The pads each link of the chain joins, from the bin's sink to its source. */
std::vector<std::pair<NmbPad *, NmbPad *>> links_of (Private &p, NmbPad *head, NmbPad *tail)
{
  // A chain of n elements has n + 1 links: for A and B they are head to A, A to B and B to tail.
  // An empty chain gives the single link from head to tail.
  std::vector<std::pair<NmbPad *, NmbPad *>> links;
  NmbPad *from = head;
  for (NmbElement *e : p.chain) {
    links.emplace_back (from, sink_of (e));
    from = src_of (e);
  }
  links.emplace_back (from, tail);
  return links;
}

// Takes all the old links apart, then makes those for next. After a failed link it still goes on
// and leaves p.chain equal to next, so add_element can undo it by calling again with the earlier
// chain.
bool relink (NmbInsertBin *self, const std::vector<NmbElement *> &next)
{
  Private &p = priv_of (self);
  auto head = internal_of (p.sinkpad);
  auto tail = internal_of (p.srcpad);
  // Must come before p.chain is replaced, since links_of reads the old links from it.
  for (auto [a, b] : links_of (p, head.get (), tail.get ()))
    nmb_pad_unlink (a, b);
  p.chain = next;
  bool ok = true;
  for (auto [a, b] : links_of (p, head.get (), tail.get ()))
    if (NMB_PAD_LINK_FAILED (nmb_pad_link (a, b)))
      ok = false;
  return ok;
}

bool add_element (NmbInsertBin *self, Change &c)
{
  Private &p = priv_of (self);
  NmbElement *e = c.element.get ();
  if (NMB_OBJECT_PARENT (e) || !sink_of (e) || !src_of (e) || std::count (p.chain.begin (), p.chain.end (), e))
    return false;
  std::vector<NmbElement *> next = p.chain;
  auto at = next.end ();
  if (c.where == Where::PREPEND)
    at = next.begin ();
  else if (c.where == Where::BEFORE || c.where == Where::AFTER) {
    // For a chain A, B, inserting C before B or after A both mean position 1 and give A, C, B. If
    // an earlier change took the sibling out, it is not found and the insertion fails.
    at = std::find (next.begin (), next.end (), c.sibling.get ());
    if (at == next.end ())
      return false;
    if (c.where == Where::AFTER)
      ++at;
  }
  next.insert (at, e);
  if (!nmb_bin_add (NMB_BIN (self), e))
    return false;
  std::vector<NmbElement *> before = p.chain;
  if (!relink (self, next)) {
    // The old links come back first, so e is unlinked by the time it leaves the bin.
    relink (self, before);
    nmb_bin_remove (NMB_BIN (self), e);
    return false;
  }
  nmb_element_sync_state_with_parent (e);
  return true;
}

bool remove_element (NmbInsertBin *self, Change &c)
{
  Private &p = priv_of (self);
  NmbElement *e = c.element.get ();
  std::vector<NmbElement *> next = p.chain;
  auto it = std::find (next.begin (), next.end (), e);
  if (it == next.end ())
    return false;
  next.erase (it);
  // The neighbours are joined around e before it is shut down, so it is out of the data path when
  // it goes to the NULL state.
  relink (self, next);
  nmb_element_set_state (e, NMB_STATE_NULL);
  // c still holds a reference, so e stays valid for the callback after the bin has let go.
  return nmb_bin_remove (NMB_BIN (self), e);
}

/* Runs with the sink pad's stream lock held, so no data is inside the chain. */
void apply_pending (NmbInsertBin *self)
{
  Private &p = priv_of (self);
  for (;;) {
    Change c;
    {
      // The lock covers only the pop. Changes and callbacks run without it, so a callback can
      // queue another change, which this loop then picks up if it is still pending.
      std::lock_guard<std::mutex> guard (p.lock);
      if (p.pending.empty ())
        return;
      c = std::move (p.pending.front ());
      p.pending.pop_front ();
    }
    bool ok = c.where == Where::REMOVE ? remove_element (self, c) : add_element (self, c);
    if (!ok)
      g_warning ("insert bin %s: could not %s element %s", NMB_OBJECT_NAME (self),
                 c.where == Where::REMOVE ? "remove" : "insert", NMB_OBJECT_NAME (c.element.get ()));
    if (c.callback)
      c.callback (self, c.element.get (), ok, c.user_data);
  }
}

NmbPadProbeReturn apply_before_data (NmbPad *, NmbPadProbeInfo *, gpointer user_data)
{
  auto *self = NMB_INSERT_BIN (user_data);
  {
    std::lock_guard<std::mutex> guard (priv_of (self).lock);
    // Cleared before draining, because this probe goes away on return. A change queued from here
    // on sees 0 and installs a new probe; clearing it afterwards could strand one that arrived
    // just after the last look at the queue.
    priv_of (self).probe_id = 0;
  }
  apply_pending (self);
  return NMB_PAD_PROBE_REMOVE;
}

void schedule (NmbInsertBin *self, Change c)
{
  Private &p = priv_of (self);
  {
    std::lock_guard<std::mutex> guard (p.lock);
    p.pending.push_back (std::move (c));
  }
  // Trying the lock instead of waiting for it keeps the caller from blocking behind the streaming
  // thread. Once it is held, no data can enter, and the change is applied before this returns.
  if (NMB_PAD_STREAM_TRYLOCK (p.sinkpad)) {
    apply_pending (self);
    NMB_PAD_STREAM_UNLOCK (p.sinkpad);
    return;
  }
  // Data is flowing: the streaming thread applies the change before the next item goes in.
  auto head = internal_of (p.sinkpad);
  std::lock_guard<std::mutex> guard (p.lock);
  // One probe serves the changes queued before it fires. Holding the lock across the call makes a
  // probe that fires at once wait until its id is stored, so its reset to 0 comes last.
  if (p.probe_id == 0)
    p.probe_id = nmb_pad_add_probe (head.get (), NMB_PAD_PROBE_TYPE_DATA_DOWNSTREAM, apply_before_data, self, nullptr);
}

Change make_change (Where where, NmbElement *element, NmbElement *sibling, NmbInsertBinCallback callback,
                    gpointer user_data)
{
  Change c{where, nmb::ObjRef<NmbElement>::ref (element), nmb::ObjRef<NmbElement>::ref (sibling), callback, user_data};
  // An element to insert may come in floating. ref_sink then claims that initial reference and
  // unref drops it, leaving the one held by c; if it is not floating, the two calls cancel out.
  if (where != Where::REMOVE)
    g_object_ref_sink (element), g_object_unref (element);
  return c;
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbInsertBin, nmb_insert_bin, NMB_TYPE_BIN)

static void do_prepend (NmbInsertBin *self, NmbElement *e, NmbInsertBinCallback cb, gpointer ud)
{
  schedule (self, make_change (Where::PREPEND, e, nullptr, cb, ud));
}
static void do_append (NmbInsertBin *self, NmbElement *e, NmbInsertBinCallback cb, gpointer ud)
{
  schedule (self, make_change (Where::APPEND, e, nullptr, cb, ud));
}
static void do_insert_before (NmbInsertBin *self, NmbElement *e, NmbElement *sibling, NmbInsertBinCallback cb,
                              gpointer ud)
{
  schedule (self, make_change (Where::BEFORE, e, sibling, cb, ud));
}
static void do_insert_after (NmbInsertBin *self, NmbElement *e, NmbElement *sibling, NmbInsertBinCallback cb,
                             gpointer ud)
{
  schedule (self, make_change (Where::AFTER, e, sibling, cb, ud));
}
static void do_remove (NmbInsertBin *self, NmbElement *e, NmbInsertBinCallback cb, gpointer ud)
{
  schedule (self, make_change (Where::REMOVE, e, nullptr, cb, ud));
}

static void insert_bin_finalize (GObject *object)
{
  auto *self = NMB_INSERT_BIN (object);
  delete static_cast<Private *> (self->priv);
  G_OBJECT_CLASS (nmb_insert_bin_parent_class)->finalize (object);
}

// Reports FALSE for changes still waiting in the queue. They are swapped out under the lock and
// their callbacks run without it; if dispose runs again, those changes are no longer there.
static void insert_bin_dispose (GObject *object)
{
  auto *self = NMB_INSERT_BIN (object);
  Private &p = priv_of (self);
  std::deque<Change> dropped;
  {
    std::lock_guard<std::mutex> guard (p.lock);
    dropped.swap (p.pending);
  }
  for (Change &c : dropped)
    if (c.callback)
      c.callback (self, c.element.get (), FALSE, c.user_data);
  G_OBJECT_CLASS (nmb_insert_bin_parent_class)->dispose (object);
}

static void nmb_insert_bin_class_init (NmbInsertBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  gobject_class->dispose = insert_bin_dispose;
  gobject_class->finalize = insert_bin_finalize;
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_static_metadata (element_class, "Insert Bin", "Generic/Bin/Filter",
                                         "A bin whose chain of filters changes while data flows", "Nembra developers");
  const GSignalFlags action = (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
  GType t = G_TYPE_FROM_CLASS (klass);
  signals[SIGNAL_PREPEND] =
      g_signal_new_class_handler ("prepend", t, action, G_CALLBACK (do_prepend), nullptr, nullptr, nullptr, G_TYPE_NONE,
                                  3, NMB_TYPE_ELEMENT, G_TYPE_POINTER, G_TYPE_POINTER);
  signals[SIGNAL_APPEND] =
      g_signal_new_class_handler ("append", t, action, G_CALLBACK (do_append), nullptr, nullptr, nullptr, G_TYPE_NONE,
                                  3, NMB_TYPE_ELEMENT, G_TYPE_POINTER, G_TYPE_POINTER);
  signals[SIGNAL_INSERT_BEFORE] =
      g_signal_new_class_handler ("insert-before", t, action, G_CALLBACK (do_insert_before), nullptr, nullptr, nullptr,
                                  G_TYPE_NONE, 4, NMB_TYPE_ELEMENT, NMB_TYPE_ELEMENT, G_TYPE_POINTER, G_TYPE_POINTER);
  signals[SIGNAL_INSERT_AFTER] =
      g_signal_new_class_handler ("insert-after", t, action, G_CALLBACK (do_insert_after), nullptr, nullptr, nullptr,
                                  G_TYPE_NONE, 4, NMB_TYPE_ELEMENT, NMB_TYPE_ELEMENT, G_TYPE_POINTER, G_TYPE_POINTER);
  signals[SIGNAL_REMOVE] =
      g_signal_new_class_handler ("remove", t, action, G_CALLBACK (do_remove), nullptr, nullptr, nullptr, G_TYPE_NONE,
                                  3, NMB_TYPE_ELEMENT, G_TYPE_POINTER, G_TYPE_POINTER);
}

// priv and both pads must be in place before relink, which reads them. The ghost pads are made
// without a target because relink connects their internal pads itself.
static void nmb_insert_bin_init (NmbInsertBin *self)
{
  auto *p = new Private ();
  self->priv = p;
  NmbElementClass *klass = NMB_ELEMENT_GET_CLASS (self);
  p->sinkpad = nmb_ghost_pad_new_no_target_from_template ("sink", nmb_element_class_get_pad_template (klass, "sink"));
  p->srcpad = nmb_ghost_pad_new_no_target_from_template ("src", nmb_element_class_get_pad_template (klass, "src"));
  nmb_element_add_pad (NMB_ELEMENT (self), p->sinkpad);
  nmb_element_add_pad (NMB_ELEMENT (self), p->srcpad);
  // Empty, the bin passes data straight from its sink to its source.
  relink (self, {});
}

NmbElement *nmb_insert_bin_new (const gchar *name)
{
  return NMB_ELEMENT (g_object_new (NMB_TYPE_INSERT_BIN, "name", name, nullptr));
}

void nmb_insert_bin_prepend (NmbInsertBin *self, NmbElement *element, NmbInsertBinCallback callback, gpointer user_data)
{
  g_return_if_fail (NMB_IS_INSERT_BIN (self) && NMB_IS_ELEMENT (element));
  g_signal_emit (self, signals[SIGNAL_PREPEND], 0, element, callback, user_data);
}

void nmb_insert_bin_append (NmbInsertBin *self, NmbElement *element, NmbInsertBinCallback callback, gpointer user_data)
{
  g_return_if_fail (NMB_IS_INSERT_BIN (self) && NMB_IS_ELEMENT (element));
  g_signal_emit (self, signals[SIGNAL_APPEND], 0, element, callback, user_data);
}

void nmb_insert_bin_insert_before (NmbInsertBin *self, NmbElement *element, NmbElement *sibling,
                                   NmbInsertBinCallback callback, gpointer user_data)
{
  g_return_if_fail (NMB_IS_INSERT_BIN (self) && NMB_IS_ELEMENT (element) && NMB_IS_ELEMENT (sibling));
  g_signal_emit (self, signals[SIGNAL_INSERT_BEFORE], 0, element, sibling, callback, user_data);
}

void nmb_insert_bin_insert_after (NmbInsertBin *self, NmbElement *element, NmbElement *sibling,
                                  NmbInsertBinCallback callback, gpointer user_data)
{
  g_return_if_fail (NMB_IS_INSERT_BIN (self) && NMB_IS_ELEMENT (element) && NMB_IS_ELEMENT (sibling));
  g_signal_emit (self, signals[SIGNAL_INSERT_AFTER], 0, element, sibling, callback, user_data);
}

// Waits its turn behind queued changes, so an element whose insertion is still pending can already
// be named here. If it is not in the chain when its turn comes, the callback gets FALSE.
void nmb_insert_bin_remove (NmbInsertBin *self, NmbElement *element, NmbInsertBinCallback callback, gpointer user_data)
{
  g_return_if_fail (NMB_IS_INSERT_BIN (self) && NMB_IS_ELEMENT (element));
  g_signal_emit (self, signals[SIGNAL_REMOVE], 0, element, callback, user_data);
}

} // extern "C"
