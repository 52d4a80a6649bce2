/*
 * Implements the base element: class-wide metadata and pad templates, the pad lists of an
 * instance, links between elements, and the state machine. A state request walks one state at a
 * time: default_set_state starts the first step, nmb_element_change_state runs the class handler,
 * and nmb_element_continue_state commits the step and starts the next. The walk ends at the goal
 * or on a failure; after an ASYNC answer it rests until nmb_element_continue_state is called
 * again. default_set_state holds the recursive state lock throughout, while the object lock guards
 * lists and state fields briefly and is released before handlers, signals and messages.
 */
#include <nmb/element.h>
#include <nmb/typeregistration-private.h>

#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/debug.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/structure.h>
#include <nmb/tracer.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using nmb::ObjectLock;

/* Class metadata: the four standard keys plus any others, in the order they were added. */
struct Metadata {
  // A vector keeps the order of insertion, which nmb_element_class_get_metadata_keys hands out;
  // lookups scan it from the front.
  std::vector<std::pair<std::string, std::string>> entries;
  // Returns the stored text itself, not a copy, so the pointer is good until the entries change.
  const char *get (const char *key) const
  {
    for (auto &e : entries)
      if (e.first == key)
        return e.second.c_str ();
    return nullptr;
  }
  // Overwrites in place, so an inherited key that a subclass changes keeps its position. A null
  // value is stored as an empty string: get then answers "", and null is left to mean that the key
  // is absent.
  void set (const char *key, const char *value)
  {
    for (auto &e : entries)
      if (e.first == key) {
        e.second = value ? value : "";
        return;
      }
    entries.emplace_back (key, value ? value : "");
  }
};

Metadata *class_metadata (NmbElementClass *klass)
{
  return static_cast<Metadata *> (klass->metadata);
}

} // namespace

// Set by nmb_element_change_state and nmb_element_lost_state, read and cleared by
// nmb_element_continue_state, in each case under the object lock.
struct _NmbElementPrivate {
  /* The change in progress answered ASYNC (or the state was lost): its end is announced even
   * when the state number does not change. */
  gboolean async_change;
};

enum { SIGNAL_PAD_ADDED, SIGNAL_PAD_REMOVED, SIGNAL_NO_MORE_PADS, LAST_SIGNAL };
static guint element_signals[LAST_SIGNAL];

static void nmb_element_base_class_init (gpointer g_class);
static void nmb_element_class_init (NmbElementClass *klass);
static void nmb_element_init (NmbElement *element);
static gpointer nmb_element_parent_class = nullptr;
static gint nmb_element_private_offset = 0;

// Registered by hand because G_DEFINE_TYPE offers no place for a base init, which has to run for
// this class and again for each subclass.
GType nmb_element_get_type (void)
{
  static gsize id = 0;
  if (g_once_init_enter (&id)) {
    const GTypeInfo info = {
        sizeof (NmbElementClass),
        nmb_element_base_class_init,
        nullptr,
        [] (gpointer klass, gpointer) { nmb_element_class_init (static_cast<NmbElementClass *> (klass)); },
        nullptr,
        nullptr,
        sizeof (NmbElement),
        0,
        [] (GTypeInstance *instance, gpointer) { nmb_element_init (reinterpret_cast<NmbElement *> (instance)); },
        nullptr};
    GType t = g_type_register_static (NMB_TYPE_OBJECT, "NmbElement", &info, G_TYPE_FLAG_ABSTRACT);
    // Added before g_once_init_leave publishes the id, so no thread can create an instance that
    // lacks the private part.
    nmb_element_private_offset = g_type_add_instance_private (t, sizeof (NmbElementPrivate));
    g_once_init_leave (&id, t);
  }
  return id;
}

/* Every subclass starts with a copy of its parent's metadata and pad templates. */
static void nmb_element_base_class_init (gpointer g_class)
{
  auto *klass = static_cast<NmbElementClass *> (g_class);
  // GObject fills a new class struct with a byte copy of the parent's, so both pointers still
  // belong to the parent here. Sharing them would let a subclass that sets metadata or adds a
  // template change its parent. For NmbElement itself the pointer is null and an empty set is
  // created.
  auto *parent = klass->metadata ? class_metadata (klass) : nullptr;
  klass->metadata = parent ? new Metadata (*parent) : new Metadata ();
  GList *templates = nullptr;
  // The new list holds its own reference to each template, so a subclass that replaces one drops
  // just its own reference. numpadtemplates came over with the byte copy and already matches.
  for (GList *l = klass->padtemplates; l; l = l->next)
    templates = g_list_append (templates, nmb_object_ref (l->data));
  klass->padtemplates = templates;
  // Clears the pointer copied from the parent, whose factory does not stand for the subclass.
  klass->elementfactory = nullptr;
}

namespace {

// One step towards the target, up or down: NULL to PLAYING gives READY, PLAYING to NULL gives
// PAUSED. This relies on the states being consecutive numbers. Equal arguments give the same state
// back, which leads to transitions such as PAUSED->PAUSED.
NmbState next_step (NmbState current, NmbState target)
{
  if (current == target)
    return current;
  return static_cast<NmbState> (current < target ? current + 1 : current - 1);
}

NmbStateChangeReturn default_set_state (NmbElement *element, NmbState state);
NmbStateChangeReturn default_get_state (NmbElement *element, NmbState *state, NmbState *pending, NmbClockTime timeout);

// Works on a referenced snapshot, because activating a pad can run code that needs the element's
// lock or changes its lists. Switching on stops at the first pad that refuses; switching off
// ignores a refusal and goes on to the rest, so its result is TRUE.
gboolean activate_pads (NmbElement *element, gboolean active)
{
  std::vector<NmbPad *> pads;
  {
    ObjectLock guard (element);
    /* Source pads first: a pulling sink pad activates its peer itself. */
    for (GList *l = element->srcpads; l; l = l->next)
      pads.push_back (NMB_PAD (nmb_object_ref (l->data)));
    for (GList *l = element->sinkpads; l; l = l->next)
      pads.push_back (NMB_PAD (nmb_object_ref (l->data)));
  }
  gboolean ok = TRUE;
  for (auto *pad : pads) {
    // After a failure the loop still runs on, to drop the references to the remaining pads.
    if (ok && !nmb_pad_set_active (pad, active))
      ok = active ? FALSE : ok;
    nmb_object_unref (pad);
  }
  return ok;
}

// A subclass that overrides this has to chain up, or the pads it already has are not switched on
// and off with the state. Steps not named here, such as PAUSED->PLAYING, need no work and succeed.
NmbStateChangeReturn default_change_state (NmbElement *element, NmbStateChange transition)
{
  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      // Pads switched on before the failing one stay active; the element remains in READY, and its
      // later step to NULL shuts them down.
      if (!activate_pads (element, TRUE))
        return NMB_STATE_CHANGE_FAILURE;
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_READY:
      activate_pads (element, FALSE);
      break;
    case NMB_STATE_CHANGE_READY_TO_NULL:
      /* Anything still active (a pad added in READY) is shut down too. */
      activate_pads (element, FALSE);
      break;
    default:
      break;
  }
  return NMB_STATE_CHANGE_SUCCESS;
}

gboolean default_set_clock (NmbElement *element, NmbClock *clock)
{
  // Swapping under the object lock means that nmb_element_get_clock can't pick up a clock that is
  // just being dropped.
  ObjectLock guard (element);
  nmb_object_replace (reinterpret_cast<NmbObject **> (&element->clock), NMB_OBJECT_CAST (clock));
  return TRUE;
}

void default_set_bus (NmbElement *element, NmbBus *bus)
{
  ObjectLock guard (element);
  nmb_object_replace (reinterpret_cast<NmbObject **> (&element->bus), NMB_OBJECT_CAST (bus));
}

// Gives the first pad of that direction with a reference for the caller, or null if there is none.
// Anything but NMB_PAD_SRC selects the sink list.
NmbPad *first_pad (NmbElement *element, NmbPadDirection dir)
{
  ObjectLock guard (element);
  GList *list = dir == NMB_PAD_SRC ? element->srcpads : element->sinkpads;
  return list ? NMB_PAD (nmb_object_ref (list->data)) : nullptr;
}

// Takes over the event: with no pad to carry it, the event is dropped here and the answer is
// FALSE. Just the first pad carries it, so an element that must reach several outputs needs a
// handler of its own.
gboolean default_send_event (NmbElement *element, NmbEvent *event)
{
  NmbPad *pad = first_pad (element, NMB_EVENT_IS_UPSTREAM (event) ? NMB_PAD_SINK : NMB_PAD_SRC);
  if (!pad) {
    nmb_event_unref (event);
    return FALSE;
  }
  /* Upstream events leave through a sink pad; downstream ones through a source pad. */
  gboolean res = nmb_pad_push_event (pad, event);
  nmb_object_unref (pad);
  return res;
}

// A source pad can answer for the element itself. An element with sink pads alone asks whatever
// its first sink pad is linked to, so the answer comes from upstream. With no pads at all the
// query fails.
gboolean default_query (NmbElement *element, NmbQuery *query)
{
  NmbPad *pad = first_pad (element, NMB_PAD_SRC);
  gboolean res = FALSE;
  if (pad) {
    res = nmb_pad_query (pad, query);
  } else if ((pad = first_pad (element, NMB_PAD_SINK))) {
    res = nmb_pad_peer_query (pad, query);
  }
  if (pad)
    nmb_object_unref (pad);
  return res;
}

// Posts with its own reference to the bus, so the object lock is free meanwhile and a concurrent
// nmb_element_set_bus can't take the bus away. Without a bus the message is consumed all the same.
gboolean default_post_message (NmbElement *element, NmbMessage *message)
{
  NmbBus *bus = nmb_element_get_bus (element);
  if (!bus) {
    nmb_message_unref (message);
    return FALSE;
  }
  gboolean res = nmb_bus_post (bus, message);
  nmb_object_unref (bus);
  return res;
}

} // namespace

static void nmb_element_dispose (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  NmbElement *element = NMB_ELEMENT (object);
  /* Pads go with their element. Request pads go through the class's release_pad, which frees
   * what the class keeps for them; if it leaves the pad in place we remove it ourselves. */
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  // Fetches the head of the list anew in each round instead of walking it, because release_pad and
  // nmb_element_remove_pad edit the list while the lock is open. Each round takes one pad out, and
  // an empty list ends the loop.
  for (;;) {
    NmbPad *pad = nullptr;
    {
      ObjectLock guard (element);
      if (element->pads)
        pad = NMB_PAD (nmb_object_ref (element->pads->data));
    }
    if (!pad)
      break;
    // Deactivated while the element still owns it, before release_pad frees what the class keeps
    // for it.
    nmb_pad_set_active (pad, FALSE);
    NmbPadTemplate *templ = nmb_pad_get_pad_template (pad);
    if (templ && templ->presence == NMB_PAD_REQUEST && klass->release_pad)
      klass->release_pad (element, pad);
    if (templ)
      nmb_object_unref (templ);
    // The list decides, since a class's release_pad may or may not have removed the pad. The
    // reference taken above keeps the pad alive even if it did.
    bool still_there;
    {
      ObjectLock guard (element);
      still_there = g_list_find (element->pads, pad) != nullptr;
    }
    if (still_there)
      nmb_element_remove_pad (element, pad);
    nmb_object_unref (pad);
  }
  {
    // GObject may run dispose more than once; replacing with null leaves nothing for a second pass
    // to release.
    ObjectLock guard (element);
    nmb_object_replace (reinterpret_cast<NmbObject **> (&element->clock), nullptr);
    nmb_object_replace (reinterpret_cast<NmbObject **> (&element->bus), nullptr);
  }
  G_OBJECT_CLASS (nmb_element_parent_class)->dispose (object);
}

static void nmb_element_finalize (GObject *object)
{
  _NMB_TSAN_LAST_REF (object);
  NmbElement *element = NMB_ELEMENT (object);
  // Torn down here and not in dispose, because an object may still be used after dispose.
  g_cond_clear (&element->state_cond);
  _nmb_rec_mutex_clear (&element->state_lock);
  G_OBJECT_CLASS (nmb_element_parent_class)->finalize (object);
}

static void nmb_element_constructed (GObject *object)
{
  G_OBJECT_CLASS (nmb_element_parent_class)->constructed (object);
  /* Tracers see every element in the thread that created it. */
  _nmb_tracer_element_new (NMB_ELEMENT (object));
}

static void nmb_element_class_init (NmbElementClass *klass)
{
  nmb_element_parent_class = g_type_class_peek_parent (klass);
  // g_type_add_instance_private left the size of the private part in this variable; the call turns
  // it into the offset that nmb_element_init adds to the instance pointer, so it has to come
  // before the first instance.
  if (nmb_element_private_offset)
    g_type_class_adjust_private_offset (klass, &nmb_element_private_offset);
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->dispose = nmb_element_dispose;
  gobject_class->finalize = nmb_element_finalize;
  gobject_class->constructed = nmb_element_constructed;

  // request_new_pad, release_pad, provide_clock and state_changed get no default here, so their
  // callers test them for null.
  klass->set_state = default_set_state;
  klass->get_state = default_get_state;
  klass->change_state = default_change_state;
  klass->set_clock = default_set_clock;
  klass->set_bus = default_set_bus;
  klass->send_event = default_send_event;
  klass->query = default_query;
  klass->post_message = default_post_message;

  // G_SIGNAL_RUN_LAST runs the class's own handler after the handlers connected with plain
  // g_signal_connect.
  element_signals[SIGNAL_PAD_ADDED] = g_signal_new ("pad-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                    G_STRUCT_OFFSET (NmbElementClass, pad_added), nullptr, nullptr,
                                                    nullptr, G_TYPE_NONE, 1, NMB_TYPE_PAD);
  element_signals[SIGNAL_PAD_REMOVED] = g_signal_new ("pad-removed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                      G_STRUCT_OFFSET (NmbElementClass, pad_removed), nullptr, nullptr,
                                                      nullptr, G_TYPE_NONE, 1, NMB_TYPE_PAD);
  element_signals[SIGNAL_NO_MORE_PADS] =
      g_signal_new ("no-more-pads", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                    G_STRUCT_OFFSET (NmbElementClass, no_more_pads), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void nmb_element_init (NmbElement *element)
{
  element->priv = static_cast<NmbElementPrivate *> (G_STRUCT_MEMBER_P (element, nmb_element_private_offset));
  g_rec_mutex_init (&element->state_lock);
  g_cond_init (&element->state_cond);
  element->current_state = NMB_STATE_NULL;
  element->target_state = NMB_STATE_NULL;
  // VOID_PENDING in both fields means that no change is in progress. During a change pending_state
  // is the goal and next_state the step being made towards it.
  element->next_state = NMB_STATE_VOID_PENDING;
  element->pending_state = NMB_STATE_VOID_PENDING;
  element->last_return = NMB_STATE_CHANGE_SUCCESS;
  element->base_time = 0;
  element->start_time = 0;
}

/* Enums and names */

GType nmb_state_get_type (void)
{
  static gsize id = 0;
  // The table has to be static, because GObject keeps a pointer to it instead of a copy.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_STATE_VOID_PENDING, "void-pending"),
                                      NMB_ENUM_VALUE (NMB_STATE_NULL, "null"),
                                      NMB_ENUM_VALUE (NMB_STATE_READY, "ready"),
                                      NMB_ENUM_VALUE (NMB_STATE_PAUSED, "paused"),
                                      NMB_ENUM_VALUE (NMB_STATE_PLAYING, "playing"),
                                      NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbState", values);
}

GType nmb_state_change_return_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_STATE_CHANGE_FAILURE, "failure"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_SUCCESS, "success"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_ASYNC, "async"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_NO_PREROLL, "no-preroll"), NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbStateChangeReturn", values);
}

GType nmb_state_change_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_STATE_CHANGE_NULL_TO_READY, "null-to-ready"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_READY_TO_PAUSED, "ready-to-paused"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_PAUSED_TO_PLAYING, "paused-to-playing"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_PLAYING_TO_PAUSED, "playing-to-paused"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_PAUSED_TO_READY, "paused-to-ready"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_READY_TO_NULL, "ready-to-null"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_NULL_TO_NULL, "null-to-null"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_READY_TO_READY, "ready-to-ready"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_PAUSED_TO_PAUSED, "paused-to-paused"),
                                      NMB_ENUM_VALUE (NMB_STATE_CHANGE_PLAYING_TO_PLAYING, "playing-to-playing"),
                                      NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbStateChange", values);
}

GType nmb_element_flags_get_type (void)
{
  static gsize id = 0;
  static const GFlagsValue values[] = {NMB_ENUM_VALUE (NMB_ELEMENT_FLAG_LOCKED_STATE, "locked-state"),
                                       NMB_ENUM_VALUE (NMB_ELEMENT_FLAG_SINK, "sink"),
                                       NMB_ENUM_VALUE (NMB_ELEMENT_FLAG_SOURCE, "source"),
                                       NMB_ENUM_VALUE (NMB_ELEMENT_FLAG_PROVIDE_CLOCK, "provide-clock"),
                                       NMB_ENUM_VALUE (NMB_ELEMENT_FLAG_REQUIRE_CLOCK, "require-clock"),
                                       NMB_ENUM_VALUE (NMB_ELEMENT_FLAG_INDEXABLE, "indexable"),
                                       NMB_ENUM_VALUES_END};
  return nmb::priv::flags_type_once (id, "NmbElementFlags", values);
}

const gchar *nmb_element_state_get_name (NmbState state)
{
  switch (state) {
    case NMB_STATE_VOID_PENDING:
      return "VOID_PENDING";
    case NMB_STATE_NULL:
      return "NULL";
    case NMB_STATE_READY:
      return "READY";
    case NMB_STATE_PAUSED:
      return "PAUSED";
    case NMB_STATE_PLAYING:
      return "PLAYING";
  }
  /* Interned so the caller never frees it, like the known names. */
  gchar *tmp = g_strdup_printf ("UNKNOWN!(%d)", static_cast<int> (state));
  // The intern table keeps its own copy, so tmp can be freed. State 9 gives "UNKNOWN!(9)", and
  // asking again returns the same pointer.
  const gchar *res = g_intern_string (tmp);
  g_free (tmp);
  return res;
}

const gchar *nmb_element_state_change_return_get_name (NmbStateChangeReturn state_ret)
{
  switch (state_ret) {
    case NMB_STATE_CHANGE_FAILURE:
      return "FAILURE";
    case NMB_STATE_CHANGE_SUCCESS:
      return "SUCCESS";
    case NMB_STATE_CHANGE_ASYNC:
      return "ASYNC";
    case NMB_STATE_CHANGE_NO_PREROLL:
      return "NO PREROLL";
  }
  return "UNKNOWN!";
}

const gchar *nmb_state_change_get_name (NmbStateChange transition)
{
  switch (transition) {
    case NMB_STATE_CHANGE_NULL_TO_READY:
      return "NULL->READY";
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      return "READY->PAUSED";
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING:
      return "PAUSED->PLAYING";
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED:
      return "PLAYING->PAUSED";
    case NMB_STATE_CHANGE_PAUSED_TO_READY:
      return "PAUSED->READY";
    case NMB_STATE_CHANGE_READY_TO_NULL:
      return "READY->NULL";
    case NMB_STATE_CHANGE_NULL_TO_NULL:
      return "NULL->NULL";
    case NMB_STATE_CHANGE_READY_TO_READY:
      return "READY->READY";
    case NMB_STATE_CHANGE_PAUSED_TO_PAUSED:
      return "PAUSED->PAUSED";
    case NMB_STATE_CHANGE_PLAYING_TO_PLAYING:
      return "PLAYING->PLAYING";
  }
  return "Unknown state return";
}

/* Metadata and templates */

void nmb_element_class_set_metadata (NmbElementClass *klass, const gchar *longname, const gchar *classification,
                                     const gchar *description, const gchar *author)
{
  g_return_if_fail (NMB_IS_ELEMENT_CLASS (klass));
  auto *md = class_metadata (klass);
  // Overrides these four inherited values; other inherited keys stay as they are.
  md->set ("long-name", longname);
  md->set ("klass", classification);
  md->set ("description", description);
  md->set ("author", author);
}

void nmb_element_class_add_metadata (NmbElementClass *klass, const gchar *key, const gchar *value)
{
  g_return_if_fail (NMB_IS_ELEMENT_CLASS (klass));
  g_return_if_fail (key != nullptr);
  class_metadata (klass)->set (key, value);
}

const gchar *nmb_element_class_get_metadata (NmbElementClass *klass, const gchar *key)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_CLASS (klass), nullptr);
  g_return_val_if_fail (key != nullptr, nullptr);
  // The text belongs to the class, so the caller must not free it; an absent key gives null.
  return class_metadata (klass)->get (key);
}

gchar **nmb_element_class_get_metadata_keys (NmbElementClass *klass)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_CLASS (klass), nullptr);
  auto *md = class_metadata (klass);
  // One slot more than there are keys, zeroed by g_new0, ends the array with null. The array and
  // its strings belong to the caller, who can free them with g_strfreev.
  auto **keys = g_new0 (gchar *, md->entries.size () + 1);
  for (size_t i = 0; i < md->entries.size (); i++)
    keys[i] = g_strdup (md->entries[i].first.c_str ());
  return keys;
}

const gchar *nmb_element_get_metadata (NmbElement *element, const gchar *key)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  return nmb_element_class_get_metadata (NMB_ELEMENT_GET_CLASS (element), key);
}

void nmb_element_class_add_pad_template (NmbElementClass *klass, NmbPadTemplate *templ)
{
  g_return_if_fail (NMB_IS_ELEMENT_CLASS (klass));
  g_return_if_fail (NMB_IS_PAD_TEMPLATE (templ));
  // A floating reference becomes the class's own; a template that is already owned gains one.
  // Either way the list holds a reference.
  nmb_object_ref_sink (templ);
  /* A template of the same name (from a parent class) is replaced. */
  for (GList *l = klass->padtemplates; l; l = l->next) {
    auto *old = NMB_PAD_TEMPLATE (l->data);
    if (g_strcmp0 (old->name_template, templ->name_template) == 0) {
      // Swapping the data in place keeps the position and numpadtemplates as they were. The list
      // is the class's own since its base init, so the parent goes on offering its template.
      l->data = templ;
      nmb_object_unref (old);
      klass->pad_templ_cookie++;
      return;
    }
  }
  klass->padtemplates = g_list_append (klass->padtemplates, templ);
  klass->numpadtemplates++;
  klass->pad_templ_cookie++;
}

void nmb_element_class_add_static_pad_template (NmbElementClass *klass, NmbStaticPadTemplate *static_templ)
{
  g_return_if_fail (static_templ != nullptr);
  NmbPadTemplate *templ = nmb_static_pad_template_get (static_templ);
  if (templ)
    nmb_element_class_add_pad_template (klass, templ);
}

NmbPadTemplate *nmb_element_class_get_pad_template (NmbElementClass *element_class, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_CLASS (element_class), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  // Compares names literally: "sink_%u" finds that template, "sink_3" does not. The result is
  // borrowed from the class.
  for (GList *l = element_class->padtemplates; l; l = l->next)
    if (g_strcmp0 (NMB_PAD_TEMPLATE (l->data)->name_template, name) == 0)
      return NMB_PAD_TEMPLATE (l->data);
  return nullptr;
}

GList *nmb_element_class_get_pad_template_list (NmbElementClass *element_class)
{
  g_return_val_if_fail (NMB_IS_ELEMENT_CLASS (element_class), nullptr);
  // This is the class's own list; the caller must neither free nor change it.
  return element_class->padtemplates;
}

NmbPadTemplate *nmb_element_get_pad_template (NmbElement *element, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  return nmb_element_class_get_pad_template (NMB_ELEMENT_GET_CLASS (element), name);
}

GList *nmb_element_get_pad_template_list (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  return nmb_element_class_get_pad_template_list (NMB_ELEMENT_GET_CLASS (element));
}

/* Pads */

gboolean nmb_element_add_pad (NmbElement *element, NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  gchar *name = nmb_object_get_name (NMB_OBJECT (pad));
  bool active;
  {
    // Names have to be unique because nmb_element_get_static_pad answers with the first match. The
    // check covers all directions, so a sink and a source pad can't share a name.
    ObjectLock guard (element);
    for (GList *l = element->pads; l; l = l->next) {
      if (g_strcmp0 (NMB_OBJECT_NAME (l->data), name) == 0) {
        g_critical ("Padname %s is not unique in element %s, not adding", name, NMB_OBJECT_NAME (element));
        g_free (name);
        return FALSE;
      }
    }
  }
  /* Setting the parent takes the element's lock itself. */
  if (!nmb_object_set_parent (NMB_OBJECT (pad), NMB_OBJECT (element))) {
    g_critical ("Pad %s already has parent", name);
    g_free (name);
    return FALSE;
  }
  {
    ObjectLock guard (element);
    // A pad with neither direction goes into pads but into neither of the two direction lists.
    switch (pad->direction) {
      case NMB_PAD_SRC:
        element->srcpads = g_list_append (element->srcpads, pad);
        element->numsrcpads++;
        break;
      case NMB_PAD_SINK:
        element->sinkpads = g_list_append (element->sinkpads, pad);
        element->numsinkpads++;
        break;
      default:
        break;
    }
    element->pads = g_list_append (element->pads, pad);
    element->numpads++;
    element->pads_cookie++;
    // next_state counts too, because a class may add pads while it handles READY->PAUSED:
    // current_state still says READY then, and default_change_state may already have taken its
    // snapshot of the pads.
    active = element->current_state > NMB_STATE_READY || element->next_state == NMB_STATE_PAUSED;
  }
  g_free (name);
  /* A pad added to a running element is activated before anyone sees it. */
  if (active)
    nmb_pad_set_active (pad, TRUE);
  // Emitted with the lock released, so a handler can link the new pad at once.
  g_signal_emit (element, element_signals[SIGNAL_PAD_ADDED], 0, pad);
  return TRUE;
}

gboolean nmb_element_remove_pad (NmbElement *element, NmbPad *pad)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  {
    // A pad that belongs elsewhere, or was already removed, is left alone. The parent field is
    // read under the pad's own lock.
    ObjectLock guard (pad);
    if (NMB_OBJECT_PARENT (pad) != NMB_OBJECT (element))
      return FALSE;
  }
  NmbPad *peer = nmb_pad_get_peer (pad);
  if (peer) {
    // nmb_pad_unlink takes the source pad first, hence the two orders.
    if (pad->direction == NMB_PAD_SRC)
      nmb_pad_unlink (pad, peer);
    else
      nmb_pad_unlink (peer, pad);
    nmb_object_unref (peer);
  }
  // Without this reference the pad could be freed by a signal handler or by nmb_object_unparent
  // while it is still in use here.
  nmb_object_ref (pad);
  {
    ObjectLock guard (element);
    if (pad->direction == NMB_PAD_SRC) {
      element->srcpads = g_list_remove (element->srcpads, pad);
      element->numsrcpads--;
    } else if (pad->direction == NMB_PAD_SINK) {
      element->sinkpads = g_list_remove (element->sinkpads, pad);
      element->numsinkpads--;
    }
    element->pads = g_list_remove (element->pads, pad);
    element->numpads--;
    element->pads_cookie++;
  }
  // The pad is out of the lists by now but keeps its parent until after the signal, so handlers
  // can still ask which element it belonged to.
  g_signal_emit (element, element_signals[SIGNAL_PAD_REMOVED], 0, pad);
  nmb_object_unparent (NMB_OBJECT (pad));
  nmb_object_unref (pad);
  return TRUE;
}

void nmb_element_no_more_pads (NmbElement *element)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  g_signal_emit (element, element_signals[SIGNAL_NO_MORE_PADS], 0);
}

// Finds a pad by its exact name, request pads that already exist included. The caller owns the
// returned reference.
NmbPad *nmb_element_get_static_pad (NmbElement *element, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  ObjectLock guard (element);
  for (GList *l = element->pads; l; l = l->next)
    if (g_strcmp0 (NMB_OBJECT_NAME (l->data), name) == 0)
      return NMB_PAD (nmb_object_ref (l->data));
  return nullptr;
}

/* Does `name` fit `templ` ("sink_%u" takes "sink_3", "src_%s" any suffix)? */
static bool name_fits_template (const gchar *templ, const gchar *name)
{
  const gchar *pct = strchr (templ, '%');
  if (!pct)
    return strcmp (templ, name) == 0;
  // The text before the percent sign has to match literally: for "sink_%u" that is "sink_", five
  // characters.
  size_t prefix = pct - templ;
  if (strncmp (templ, name, prefix) != 0)
    return false;
  const gchar *rest = name + prefix;
  const gchar *after = pct + 2;
  // With "sink_%u", the name "sink_3" leaves "3" to parse; end stops at the terminator and after
  // is empty, so it fits. "sink_" has no digits (end == rest) and "sink_3x" leaves "x", so both
  // are refused.
  if (pct[1] == 'u' || pct[1] == 'd') {
    gchar *end = nullptr;
    g_ascii_strtoll (rest, &end, 10);
    if (end == rest)
      return false;
    return strcmp (end, after) == 0;
  }
  // For the other placeholders at least one character has to stand in the gap: "src_%s" refuses
  // "src_", where rl and al are both 0. Text after the placeholder has to close the name.
  size_t rl = strlen (rest), al = strlen (after);
  return rl > al && strcmp (rest + rl - al, after) == 0;
}

NmbPad *nmb_element_request_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *name, const NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  g_return_val_if_fail (NMB_IS_PAD_TEMPLATE (templ), nullptr);
  if (templ->presence != NMB_PAD_REQUEST)
    return nullptr;
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  if (!klass->request_new_pad)
    return nullptr;
  // A taken name is refused before the class is asked, so it does not build a pad that
  // nmb_element_add_pad would turn down. A null name leaves the choice to the class.
  if (name) {
    NmbPad *existing = nmb_element_get_static_pad (element, name);
    if (existing) {
      nmb_object_unref (existing);
      return nullptr;
    }
  }
  NmbPad *pad = klass->request_new_pad (element, templ, name, caps);
  // The pad from the class is treated as borrowed, held by the element; the caller gets this extra
  // reference and has to release it.
  if (pad)
    nmb_object_ref (pad);
  return pad;
}

NmbPad *nmb_element_request_pad_simple (NmbElement *element, const gchar *name)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  // First the name is taken as that of a template. "sink_%u" finds one and req_name becomes null,
  // so the class picks the pad's name; a template name without a percent sign is also the name of
  // the pad to make.
  NmbPadTemplate *templ = nmb_element_class_get_pad_template (klass, name);
  const gchar *req_name = nullptr;
  if (templ) {
    req_name = strchr (name, '%') ? nullptr : name;
  } else {
    // Next it is taken as the name of a pad: "sink_3" is tried against the request templates, and
    // the first that fits is asked for a pad of exactly that name.
    for (GList *l = klass->padtemplates; l; l = l->next) {
      auto *t = NMB_PAD_TEMPLATE (l->data);
      if (t->presence == NMB_PAD_REQUEST && name_fits_template (t->name_template, name)) {
        templ = t;
        req_name = name;
        break;
      }
    }
  }
  // A template found by its exact name may have another presence, which can't be requested.
  if (!templ || templ->presence != NMB_PAD_REQUEST)
    return nullptr;
  return nmb_element_request_pad (element, templ, req_name, nullptr);
}

void nmb_element_release_request_pad (NmbElement *element, NmbPad *pad)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  g_return_if_fail (NMB_IS_PAD (pad));
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  // Without a release_pad the class has nothing to clean up, so taking the pad out is enough.
  if (klass->release_pad)
    klass->release_pad (element, pad);
  else
    nmb_element_remove_pad (element, pad);
}

static NmbIterator *iterate_list (NmbElement *element, GList **list)
{
  // Passes the address of the list head, since adding or removing pads can change the head itself.
  // One cookie serves all three lists, so adding a sink pad also counts as a change for an
  // iterator over source pads.
  return nmb_iterator_new_list (NMB_TYPE_PAD, NMB_OBJECT_GET_LOCK (element), &element->pads_cookie, list,
                                G_OBJECT (element), nullptr);
}

NmbIterator *nmb_element_iterate_pads (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  return iterate_list (element, &element->pads);
}

NmbIterator *nmb_element_iterate_src_pads (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  return iterate_list (element, &element->srcpads);
}

NmbIterator *nmb_element_iterate_sink_pads (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  return iterate_list (element, &element->sinkpads);
}

NmbPad *nmb_element_get_compatible_pad (NmbElement *element, NmbPad *pad, NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element) && NMB_IS_PAD (pad), nullptr);
  NmbPadDirection want = pad->direction == NMB_PAD_SRC ? NMB_PAD_SINK : NMB_PAD_SRC;
  NmbCaps *padcaps = nmb_pad_query_caps (pad, caps);
  NmbPad *found = nullptr;
  {
    std::vector<NmbPad *> pads;
    {
      // Candidates are collected with references first, because a caps query can reach into other
      // code and must not run under this element's lock.
      ObjectLock guard (element);
      for (GList *l = want == NMB_PAD_SRC ? element->srcpads : element->sinkpads; l; l = l->next)
        pads.push_back (NMB_PAD (nmb_object_ref (l->data)));
    }
    for (auto *p : pads) {
      // Once a match is found, the remaining rounds just release the snapshot's references; found
      // holds one of its own for the caller.
      if (!found && !nmb_pad_is_linked (p)) {
        NmbCaps *pc = nmb_pad_query_caps (p, nullptr);
        if (nmb_caps_can_intersect (pc, padcaps))
          found = NMB_PAD (nmb_object_ref (p));
        nmb_caps_unref (pc);
      }
      nmb_object_unref (p);
    }
  }
  // An existing free pad is preferred. Otherwise the fitting request templates are tried in turn
  // until one yields a pad, since a class may refuse.
  if (!found) {
    /* Try a request pad of a template that fits. */
    for (GList *l = NMB_ELEMENT_GET_CLASS (element)->padtemplates; l && !found; l = l->next) {
      auto *t = NMB_PAD_TEMPLATE (l->data);
      if (t->direction == want && t->presence == NMB_PAD_REQUEST && t->caps &&
          nmb_caps_can_intersect (t->caps, padcaps))
        found = nmb_element_request_pad (element, t, nullptr, caps);
    }
  }
  nmb_caps_unref (padcaps);
  return found;
}

/* Links */

static NmbPad *find_unlinked_pad (NmbElement *element, NmbPadDirection dir)
{
  // Takes the first pad without a peer, whatever its caps; comparing those is left to the link
  // step.
  ObjectLock guard (element);
  for (GList *l = dir == NMB_PAD_SRC ? element->srcpads : element->sinkpads; l; l = l->next)
    if (!NMB_PAD (l->data)->peer)
      return NMB_PAD (nmb_object_ref (l->data));
  return nullptr;
}

static NmbPad *pad_by_name_or_request (NmbElement *element, const gchar *name, NmbPadDirection dir, NmbCaps *filter)
{
  // A name leaves no fallback: the answer is the existing pad of that name, a request pad made for
  // it, or null. dir and filter play no part then.
  if (name) {
    NmbPad *pad = nmb_element_get_static_pad (element, name);
    if (!pad)
      pad = nmb_element_request_pad_simple (element, name);
    return pad;
  }
  NmbPad *pad = find_unlinked_pad (element, dir);
  if (pad)
    return pad;
  // The first request template of the direction decides; if the class refuses it, no other is
  // tried.
  for (GList *l = NMB_ELEMENT_GET_CLASS (element)->padtemplates; l; l = l->next) {
    auto *t = NMB_PAD_TEMPLATE (l->data);
    if (t->direction == dir && t->presence == NMB_PAD_REQUEST)
      return nmb_element_request_pad (element, t, nullptr, filter);
  }
  return nullptr;
}

gboolean nmb_element_link_pads_full (NmbElement *src, const gchar *srcpadname, NmbElement *dest,
                                     const gchar *destpadname, NmbPadLinkCheck flags)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (src) && NMB_IS_ELEMENT (dest), FALSE);
  NmbPad *srcpad = pad_by_name_or_request (src, srcpadname, NMB_PAD_SRC, nullptr);
  if (!srcpad)
    return FALSE;
  NmbPad *sinkpad = nullptr;
  // A named sink pad is taken as it is. Without a name the choice depends on the caps of the
  // source pad, which is why the source side is settled first.
  if (destpadname) {
    sinkpad = pad_by_name_or_request (dest, destpadname, NMB_PAD_SINK, nullptr);
  } else {
    sinkpad = nmb_element_get_compatible_pad (dest, srcpad, nullptr);
  }
  gboolean res = FALSE;
  if (sinkpad) {
    res = NMB_PAD_LINK_SUCCESSFUL (nmb_pad_link_full (srcpad, sinkpad, flags));
    nmb_object_unref (sinkpad);
  }
  nmb_object_unref (srcpad);
  return res;
}

gboolean nmb_element_link_pads (NmbElement *src, const gchar *srcpadname, NmbElement *dest, const gchar *destpadname)
{
  return nmb_element_link_pads_full (src, srcpadname, dest, destpadname, NMB_PAD_LINK_CHECK_DEFAULT);
}

gboolean nmb_element_link (NmbElement *src, NmbElement *dest)
{
  return nmb_element_link_pads (src, nullptr, dest, nullptr);
}

gboolean nmb_element_link_many (NmbElement *element_1, NmbElement *element_2, ...)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element_1) && NMB_IS_ELEMENT (element_2), FALSE);
  va_list args;
  va_start (args, element_2);
  gboolean res = TRUE;
  // The arguments have to end with a null pointer. Each destination becomes the next source: (a,
  // b, c) links a to b, then b to c. Links made before a failure stay.
  while (element_2) {
    if (!nmb_element_link (element_1, element_2)) {
      res = FALSE;
      break;
    }
    element_1 = element_2;
    element_2 = va_arg (args, NmbElement *);
  }
  va_end (args);
  return res;
}

gboolean nmb_element_link_pads_filtered (NmbElement *src, const gchar *srcpadname, NmbElement *dest,
                                         const gchar *destpadname, NmbCaps *filter)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (src) && NMB_IS_ELEMENT (dest), FALSE);
  if (!filter)
    return nmb_element_link_pads (src, srcpadname, dest, destpadname);
  /* The caps are enforced by a capsfilter placed between the two, in the bin that holds them. */
  NmbObject *parent = nmb_object_get_parent (NMB_OBJECT (src));
  // nmb_object_get_parent gave a reference, so each exit from here on has to release it.
  if (!parent || !NMB_IS_BIN (parent)) {
    NMB_CAT_ERROR_OBJECT (NMB_CAT_DEFAULT, src, "a filtered link needs the elements in a bin to hold the capsfilter");
    if (parent)
      nmb_object_unref (parent);
    return FALSE;
  }
  NmbBin *bin = NMB_BIN (parent);
  NmbElement *capsfilter = nmb_element_factory_make ("capsfilter", nullptr);
  if (!capsfilter) {
    NMB_CAT_ERROR_OBJECT (NMB_CAT_DEFAULT, src, "cannot link with a filter: no \"capsfilter\" element in the registry");
    nmb_object_unref (parent);
    return FALSE;
  }
  g_object_set (capsfilter, "caps", filter, nullptr);
  // Added before linking, so the capsfilter already has the same parent as src when its pads are
  // joined.
  gboolean ok = nmb_bin_add (bin, capsfilter);
  if (ok) {
    ok = nmb_element_link_pads (src, srcpadname, capsfilter, "sink") &&
         nmb_element_link_pads (capsfilter, "src", dest, destpadname);
    if (!ok) {
      /* Leaves the bin as it was: no half link, no stray capsfilter. */
      nmb_element_unlink (src, capsfilter);
      // Brought to NULL before the removal, which may drop the last reference to it.
      nmb_element_set_state (capsfilter, NMB_STATE_NULL);
      nmb_bin_remove (bin, capsfilter);
    }
  } else {
    nmb_object_unref (capsfilter);
  }
  nmb_object_unref (parent);
  return ok;
}

gboolean nmb_element_link_filtered (NmbElement *src, NmbElement *dest, NmbCaps *filter)
{
  return nmb_element_link_pads_filtered (src, nullptr, dest, nullptr, filter);
}

void nmb_element_unlink (NmbElement *src, NmbElement *dest)
{
  g_return_if_fail (NMB_IS_ELEMENT (src) && NMB_IS_ELEMENT (dest));
  // Unlinking must run with the element's lock free, so the pads are copied out with references
  // first.
  std::vector<NmbPad *> pads;
  {
    ObjectLock guard (src);
    for (GList *l = src->srcpads; l; l = l->next)
      pads.push_back (NMB_PAD (nmb_object_ref (l->data)));
  }
  for (auto *pad : pads) {
    NmbPad *peer = nmb_pad_get_peer (pad);
    if (peer) {
      NmbObject *parent = nmb_object_get_parent (NMB_OBJECT (peer));
      // Comparing the peer's parent leaves links from src to other elements alone, while all
      // source pads linked straight to a pad of dest are unlinked.
      if (parent == NMB_OBJECT (dest))
        nmb_pad_unlink (pad, peer);
      if (parent)
        nmb_object_unref (parent);
      nmb_object_unref (peer);
    }
    nmb_object_unref (pad);
  }
}

void nmb_element_unlink_many (NmbElement *element_1, NmbElement *element_2, ...)
{
  g_return_if_fail (NMB_IS_ELEMENT (element_1) && NMB_IS_ELEMENT (element_2));
  va_list args;
  va_start (args, element_2);
  // The same null-terminated walk as in nmb_element_link_many, but with no result that could end
  // it early.
  while (element_2) {
    nmb_element_unlink (element_1, element_2);
    element_1 = element_2;
    element_2 = va_arg (args, NmbElement *);
  }
  va_end (args);
}

void nmb_element_unlink_pads (NmbElement *src, const gchar *srcpadname, NmbElement *dest, const gchar *destpadname)
{
  NmbPad *srcpad = nmb_element_get_static_pad (src, srcpadname);
  NmbPad *sinkpad = nmb_element_get_static_pad (dest, destpadname);
  // Both names have to find an existing pad, otherwise nothing is unlinked; no pad is requested
  // here.
  if (srcpad && sinkpad)
    nmb_pad_unlink (srcpad, sinkpad);
  if (srcpad)
    nmb_object_unref (srcpad);
  if (sinkpad)
    nmb_object_unref (sinkpad);
}

/* States */

void _nmb_element_post_state_changed (NmbElement *element, NmbState old_state, NmbState new_state, NmbState pending);
// Called with the object lock released, since the bus and the class handler may need it. A pending
// of VOID_PENDING tells listeners that the goal is reached; any other value says that the change
// goes on.
void _nmb_element_post_state_changed (NmbElement *element, NmbState old_state, NmbState new_state, NmbState pending)
{
  nmb_element_post_message (element,
                            nmb_message_new_state_changed (NMB_OBJECT (element), old_state, new_state, pending));
  /* After the message, so what the class does next (an EOS) is seen after the state. */
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  if (klass->state_changed)
    klass->state_changed (element, old_state, new_state, pending);
}

namespace {

NmbStateChangeReturn default_set_state (NmbElement *element, NmbState state)
{
  // Held until the walk stops, so requests from two threads can't interleave; being recursive, it
  // lets a class handler call back from the same thread. The object lock is always taken second
  // here.
  NMB_STATE_LOCK (element);
  NMB_OBJECT_LOCK (element);
  NmbState old_pending = element->pending_state;
  NmbState current = element->current_state;
  // Stored even if the change later fails or is folded into a running one;
  // nmb_element_sync_state_with_parent reads it from the parent.
  element->target_state = state;
  if (old_pending != NMB_STATE_VOID_PENDING) {
    /* Busy with an ASYNC change: an upward request just moves the goal. */
    if (old_pending <= state || element->next_state == state) {
      // No step starts here: whoever completes the pending one calls nmb_element_continue_state,
      // which reads the new goal. With READY->PAUSED under way, asking for PLAYING makes
      // PAUSED->PLAYING follow. With the goal PLAYING and next_state PAUSED, asking for PAUSED
      // ends the walk there.
      element->pending_state = state;
      NMB_OBJECT_UNLOCK (element);
      NMB_STATE_UNLOCK (element);
      return NMB_STATE_CHANGE_ASYNC;
    }
    /* Going back down from the middle of an upward ASYNC step: start from where it was going. */
    if (element->next_state > state && element->last_return == NMB_STATE_CHANGE_ASYNC)
      current = element->next_state;
  }
  element->pending_state = state;
  // For example, READY->PAUSED answered ASYNC and READY is asked for: current was set to PAUSED,
  // so the step is PAUSED->READY and the pads are switched off. Starting from READY would give
  // READY->READY and leave them on.
  NmbState next = next_step (current, state);
  element->next_state = next;
  if (current != next)
    element->state_cookie++;
  // ASYNC while the handler runs makes a default_get_state in another thread wait, instead of
  // returning the result of an earlier change.
  element->last_return = NMB_STATE_CHANGE_ASYNC;
  NMB_OBJECT_UNLOCK (element);
  NmbStateChangeReturn ret = nmb_element_change_state (element, NMB_STATE_TRANSITION (current, next));
  NMB_STATE_UNLOCK (element);
  return ret;
}

NmbStateChangeReturn default_get_state (NmbElement *element, NmbState *state, NmbState *pending, NmbClockTime timeout)
{
  // Takes the object lock but not the state lock, so one thread can ask or wait while another is
  // inside default_set_state.
  ObjectLock guard (element);
  NmbStateChangeReturn ret = element->last_return;
  // A finished or failed change answers at once, and a timeout of 0 is a plain poll.
  if (ret == NMB_STATE_CHANGE_ASYNC && element->pending_state != NMB_STATE_VOID_PENDING && timeout != 0) {
    guint32 cookie = element->state_cookie;
    // Nanoseconds become the microseconds of the monotonic clock: 1500000 gives 1500.
    // NMB_CLOCK_TIME_NONE turns into -1, no deadline, and the cap at a quarter of G_MAXINT64 keeps
    // the sum from overflowing.
    gint64 end =
        timeout == NMB_CLOCK_TIME_NONE
            ? -1
            : g_get_monotonic_time () + static_cast<gint64> (std::min<NmbClockTime> (timeout / 1000, G_MAXINT64 / 4));
    // Tested again after each wake-up, since a condition variable can wake without cause. The
    // deadline is absolute, so repeated wake-ups don't lengthen the wait.
    while (element->last_return == NMB_STATE_CHANGE_ASYNC && element->pending_state != NMB_STATE_VOID_PENDING) {
      if (end < 0) {
        _nmb_cond_wait (&element->state_cond, NMB_OBJECT_GET_LOCK (element));
      } else if (!_nmb_cond_wait_until (&element->state_cond, NMB_OBJECT_GET_LOCK (element), end)) {
        break;
      }
      if (cookie != element->state_cookie && element->pending_state != NMB_STATE_VOID_PENDING)
        cookie = element->state_cookie; /* a newer change: wait for that one */
    }
    ret = element->last_return;
    // If nothing is pending any more but the stored result still reads ASYNC, the change is over
    // and counts as success. After a timeout pending_state is still set and ASYNC is returned.
    if (ret == NMB_STATE_CHANGE_ASYNC && element->pending_state == NMB_STATE_VOID_PENDING)
      ret = NMB_STATE_CHANGE_SUCCESS;
  }
  // Read under the same lock as the result, so all three describe one moment.
  if (state)
    *state = element->current_state;
  if (pending)
    *pending = element->pending_state;
  return ret;
}

} // namespace

NmbStateChangeReturn nmb_element_set_state (NmbElement *element, NmbState state)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), NMB_STATE_CHANGE_FAILURE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  return klass->set_state ? klass->set_state (element, state) : NMB_STATE_CHANGE_FAILURE;
}

NmbStateChangeReturn nmb_element_get_state (NmbElement *element, NmbState *state, NmbState *pending,
                                            NmbClockTime timeout)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), NMB_STATE_CHANGE_FAILURE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  return klass->get_state ? klass->get_state (element, state, pending, timeout) : NMB_STATE_CHANGE_FAILURE;
}

NmbStateChangeReturn nmb_element_change_state (NmbElement *element, NmbStateChange transition)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), NMB_STATE_CHANGE_FAILURE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  // next_state has to match the transition already, as default_set_state and
  // nmb_element_continue_state see to before they call. A class without a handler counts as having
  // done the step.
  NmbStateChangeReturn ret = klass->change_state ? klass->change_state (element, transition) : NMB_STATE_CHANGE_SUCCESS;
  switch (ret) {
    case NMB_STATE_CHANGE_FAILURE:
      nmb_element_abort_state (element);
      return ret;
    case NMB_STATE_CHANGE_ASYNC: {
      // The braces end the lock before nmb_element_continue_state, which takes it itself. An equal
      // pair such as PAUSED->PAUSED passes the test below and may stay ASYNC.
      ObjectLock guard (element);
      /* A downward ASYNC makes no sense: nothing waits for it, take it as done. */
      if (NMB_STATE_TRANSITION_CURRENT (transition) <= NMB_STATE_TRANSITION_NEXT (transition)) {
        // The walk rests here with next_state and pending_state still set, so that
        // nmb_element_continue_state can pick it up once the element has finished the step.
        element->last_return = ret;
        element->priv->async_change = TRUE;
        return ret;
      }
    }
      return nmb_element_continue_state (element, NMB_STATE_CHANGE_SUCCESS);
    case NMB_STATE_CHANGE_SUCCESS:
    case NMB_STATE_CHANGE_NO_PREROLL:
      return nmb_element_continue_state (element, ret);
  }
  // A return value outside the enum is treated as a failure.
  nmb_element_abort_state (element);
  return NMB_STATE_CHANGE_FAILURE;
}

// Commits the step that just ended and decides what follows. NULL to PLAYING passes through three
// times: current_state becomes READY with PAUSED next, then PAUSED with PLAYING next, then
// PLAYING, where pending equals old_next and the walk ends.
NmbStateChangeReturn nmb_element_continue_state (NmbElement *element, NmbStateChangeReturn ret)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), NMB_STATE_CHANGE_FAILURE);
  NmbState old_state, old_next, pending, next = NMB_STATE_VOID_PENDING;
  gboolean was_async;
  {
    ObjectLock guard (element);
    pending = element->pending_state;
    // With no change pending there is no step to commit, for instance after
    // nmb_element_abort_state; the result is recorded and waiters are woken.
    if (pending == NMB_STATE_VOID_PENDING) {
      element->last_return = ret;
      g_cond_broadcast (&element->state_cond);
      return ret;
    }
    old_state = element->current_state;
    old_next = element->next_state;
    element->current_state = old_next;
    // Cleared with each commit, so the flag of one step does not carry over into the next.
    was_async = element->priv->async_change;
    element->priv->async_change = FALSE;
    if (pending == old_next) {
      element->pending_state = NMB_STATE_VOID_PENDING;
      element->next_state = NMB_STATE_VOID_PENDING;
      element->last_return = ret;
    } else {
      // pending is the goal as it stands now, which a request made during an ASYNC step may have
      // moved. The result stays ASYNC until the last step; what a middle step returned, NO_PREROLL
      // for instance, is not kept.
      next = next_step (old_next, pending);
      element->next_state = next;
      element->last_return = NMB_STATE_CHANGE_ASYNC;
    }
  }
  // Compares the local copies, because the lock is open now and the fields may already have
  // changed.
  if (pending == old_next) {
    /* Setting the state an element already has announces nothing. */
    if (old_state != old_next || was_async)
      _nmb_element_post_state_changed (element, old_state, old_next, NMB_STATE_VOID_PENDING);
    // The result was stored before the message, but waiters are signalled after it, so a thread
    // woken by this finds the state message already posted.
    ObjectLock guard (element);
    g_cond_broadcast (&element->state_cond);
    return ret;
  }
  // Posted before the next step starts, so listeners see the states in the order they were
  // reached. The calls between this method and nmb_element_change_state nest one level deeper for
  // each step.
  _nmb_element_post_state_changed (element, old_state, old_next, pending);
  return nmb_element_change_state (element, NMB_STATE_TRANSITION (old_next, next));
}

// Puts a running element back on its way to PAUSED. From PLAYING, current, next and pending all
// become PAUSED, so a later nmb_element_continue_state commits PAUSED and finishes. target_state
// is not touched and still tells what was asked for.
void nmb_element_lost_state (NmbElement *element)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  NmbState old_state;
  {
    ObjectLock guard (element);
    // Ignored while a change is pending, since the state is then not settled anyway, and after a
    // failure. Below PAUSED there is nothing to lose.
    if (element->pending_state != NMB_STATE_VOID_PENDING || element->last_return == NMB_STATE_CHANGE_FAILURE ||
        element->current_state < NMB_STATE_PAUSED)
      return;
    old_state = element->current_state;
    element->current_state = NMB_STATE_PAUSED;
    element->next_state = NMB_STATE_PAUSED;
    element->pending_state = NMB_STATE_PAUSED;
    element->last_return = NMB_STATE_CHANGE_ASYNC;
    element->priv->async_change = TRUE;
    element->state_cookie++;
  }
  _nmb_element_post_state_changed (element, old_state, NMB_STATE_PAUSED, NMB_STATE_PAUSED);
  // Follows the state message, so listeners know of the return to PAUSED before they hear that its
  // completion is awaited.
  nmb_element_post_message (element, nmb_message_new_async_start (NMB_OBJECT (element)));
}

void nmb_element_abort_state (NmbElement *element)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  ObjectLock guard (element);
  // Keeps a late call from turning a change that already finished into a failure.
  if (element->pending_state == NMB_STATE_VOID_PENDING && element->last_return != NMB_STATE_CHANGE_ASYNC)
    return;
  // current_state keeps the last state reached: NULL to PLAYING that fails at READY->PAUSED leaves
  // READY. Waiters wake up and get FAILURE.
  element->last_return = NMB_STATE_CHANGE_FAILURE;
  element->pending_state = NMB_STATE_VOID_PENDING;
  element->next_state = NMB_STATE_VOID_PENDING;
  g_cond_broadcast (&element->state_cond);
}

gboolean nmb_element_sync_state_with_parent (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  NmbObject *parent = nmb_object_get_parent (NMB_OBJECT (element));
  if (!parent || !NMB_IS_ELEMENT (parent)) {
    if (parent)
      nmb_object_unref (parent);
    return FALSE;
  }
  NmbState target;
  {
    // Takes the parent's goal, not its present state: under a parent on its way from READY to
    // PLAYING the child is set to PLAYING. The lock is released before that, since setting a state
    // runs handlers and posts messages.
    ObjectLock guard (parent);
    target = NMB_ELEMENT (parent)->target_state;
  }
  nmb_object_unref (parent);
  // ASYNC and NO_PREROLL count as success here.
  return nmb_element_set_state (element, target) != NMB_STATE_CHANGE_FAILURE;
}

// default_set_state does not look at this flag, so a direct request still changes the state of a
// locked element.
gboolean nmb_element_set_locked_state (NmbElement *element, gboolean locked_state)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  ObjectLock guard (element);
  gboolean old = NMB_OBJECT_FLAG_IS_SET (element, NMB_ELEMENT_FLAG_LOCKED_STATE);
  // The double negation reduces any non-zero argument to 1 for the comparison. The answer tells
  // whether the flag changed: unlocking an element that is not locked gives FALSE.
  if (old == !!locked_state)
    return FALSE;
  if (locked_state)
    NMB_OBJECT_FLAG_SET (element, NMB_ELEMENT_FLAG_LOCKED_STATE);
  else
    NMB_OBJECT_FLAG_UNSET (element, NMB_ELEMENT_FLAG_LOCKED_STATE);
  return TRUE;
}

gboolean nmb_element_is_locked_state (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  ObjectLock guard (element);
  return NMB_OBJECT_FLAG_IS_SET (element, NMB_ELEMENT_FLAG_LOCKED_STATE);
}

/* Bus, clock, time */

void nmb_element_set_bus (NmbElement *element, NmbBus *bus)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  if (klass->set_bus)
    klass->set_bus (element, bus);
}

NmbBus *nmb_element_get_bus (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  ObjectLock guard (element);
  // The reference is taken under the lock, so the bus can't be freed between the read and the ref;
  // the caller releases it.
  return element->bus ? NMB_BUS (nmb_object_ref (element->bus)) : nullptr;
}

gboolean nmb_element_set_clock (NmbElement *element, NmbClock *clock)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  // A class without a handler has no objection to the clock, hence TRUE.
  return klass->set_clock ? klass->set_clock (element, clock) : TRUE;
}

NmbClock *nmb_element_get_clock (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  ObjectLock guard (element);
  return element->clock ? NMB_CLOCK (nmb_object_ref (element->clock)) : nullptr;
}

NmbClock *nmb_element_provide_clock (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  return klass->provide_clock ? klass->provide_clock (element) : nullptr;
}

void nmb_element_set_base_time (NmbElement *element, NmbClockTime time)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  ObjectLock guard (element);
  // Kept as a time difference and cast back in nmb_element_get_base_time, so the value comes out
  // as it went in.
  element->base_time = static_cast<NmbClockTimeDiff> (time);
}

NmbClockTime nmb_element_get_base_time (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), NMB_CLOCK_TIME_NONE);
  ObjectLock guard (element);
  return static_cast<NmbClockTime> (element->base_time);
}

void nmb_element_set_start_time (NmbElement *element, NmbClockTime time)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  ObjectLock guard (element);
  element->start_time = time;
}

NmbClockTime nmb_element_get_start_time (NmbElement *element)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), NMB_CLOCK_TIME_NONE);
  ObjectLock guard (element);
  return element->start_time;
}

NmbClockTime nmb_element_get_current_clock_time (NmbElement *element)
{
  NmbClock *clock = nmb_element_get_clock (element);
  if (!clock)
    return NMB_CLOCK_TIME_NONE;
  // Read through a reference of our own and without the element's lock, so the clock may do its
  // work freely.
  NmbClockTime t = nmb_clock_get_time (clock);
  nmb_object_unref (clock);
  return t;
}

NmbClockTime nmb_element_get_current_running_time (NmbElement *element)
{
  NmbClockTime now = nmb_element_get_current_clock_time (element);
  if (now == NMB_CLOCK_TIME_NONE)
    return NMB_CLOCK_TIME_NONE;
  NmbClockTime base = nmb_element_get_base_time (element);
  // A clock at 5 s and a base time of 2 s give 3 s. The times are unsigned, so a base time still
  // ahead of the clock gives 0 instead of wrapping round to a huge value.
  return now < base ? 0 : now - base;
}

/* Messages, events, queries */

gboolean nmb_element_post_message (NmbElement *element, NmbMessage *message)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (message != nullptr, FALSE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  if (!klass->post_message) {
    // Consumed on this path as well, as the default handler does when there is no bus, so the
    // caller must not unref the message afterwards.
    nmb_message_unref (message);
    return FALSE;
  }
  return klass->post_message (element, message);
}

gboolean nmb_element_send_event (NmbElement *element, NmbEvent *event)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (event != nullptr, FALSE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  if (!klass->send_event) {
    nmb_event_unref (event);
    return FALSE;
  }
  /* The element's state lock keeps the event apart from its own state changes (a bin finishing
   * one lost state before a seek makes it lose the next). A bin hands the event to its children
   * without taking theirs (see bin_send_event). A stream selection changes no state and is
   * answered from the thread that posts the collection, which holds its stream lock: taking the
   * state lock there would invert the order of a state change that stops that thread's task. */
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SELECT_STREAMS)
    return klass->send_event (element, event);
  NMB_STATE_LOCK (element);
  gboolean res = klass->send_event (element, event);
  NMB_STATE_UNLOCK (element);
  return res;
}

gboolean nmb_element_query (NmbElement *element, NmbQuery *query)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (query != nullptr, FALSE);
  auto *klass = NMB_ELEMENT_GET_CLASS (element);
  return klass->query ? klass->query (element, query) : FALSE;
}

gboolean nmb_element_query_position (NmbElement *element, NmbFormat format, gint64 *cur)
{
  NmbQuery *query = nmb_query_new_position (format);
  gboolean res = nmb_element_query (element, query);
  // Written on success alone, so the caller's value survives a failed query; the duration query
  // below works the same way.
  if (res && cur)
    nmb_query_parse_position (query, nullptr, cur);
  nmb_query_unref (query);
  return res;
}

gboolean nmb_element_query_duration (NmbElement *element, NmbFormat format, gint64 *duration)
{
  NmbQuery *query = nmb_query_new_duration (format);
  gboolean res = nmb_element_query (element, query);
  if (res && duration)
    nmb_query_parse_duration (query, nullptr, duration);
  nmb_query_unref (query);
  return res;
}

gboolean nmb_element_query_convert (NmbElement *element, NmbFormat src_format, gint64 src_val, NmbFormat dest_format,
                                    gint64 *dest_val)
{
  // Equal formats need no query, so this succeeds even for an element that can't convert.
  if (src_format == dest_format) {
    if (dest_val)
      *dest_val = src_val;
    return TRUE;
  }
  NmbQuery *query = nmb_query_new_convert (src_format, src_val, dest_format);
  gboolean res = nmb_element_query (element, query);
  if (res && dest_val)
    nmb_query_parse_convert (query, nullptr, nullptr, nullptr, dest_val);
  nmb_query_unref (query);
  return res;
}

gboolean nmb_element_seek (NmbElement *element, gdouble rate, NmbFormat format, guint flags, gint start_type,
                           gint64 start, gint stop_type, gint64 stop)
{
  NmbEvent *event =
      nmb_event_new_seek (rate, format, static_cast<NmbSeekFlags> (flags), static_cast<NmbSeekType> (start_type), start,
                          static_cast<NmbSeekType> (stop_type), stop);
  // No event was made from these values, so there is nothing to send or release.
  if (!event)
    return FALSE;
  return nmb_element_send_event (element, event);
}

gboolean nmb_element_seek_simple (NmbElement *element, NmbFormat format, guint seek_flags, gint64 seek_pos)
{
  // Plays at normal speed from the given position; NMB_SEEK_TYPE_NONE says that the stop position
  // is not being set.
  return nmb_element_seek (element, 1.0, format, seek_flags, NMB_SEEK_TYPE_SET, seek_pos, NMB_SEEK_TYPE_NONE, -1);
}

void nmb_element_message_full_with_details (NmbElement *element, guint type, GQuark domain, gint code, gchar *text,
                                            gchar *debug, const gchar *file, const gchar *function, gint line,
                                            NmbStructure *details)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  // Takes over text and debug, which are both freed here, so callers pass strings allocated with
  // GLib, or null. A missing or empty text is replaced by the message for the domain and code.
  if (!text || !*text) {
    g_free (text);
    text = nmb_error_get_message (domain, code);
  }
  gchar *full_debug = nullptr;
  gchar *path = nmb_object_get_path_string (NMB_OBJECT (element));
  if (debug && *debug)
    full_debug =
        g_strdup_printf ("%s(%d): %s (): %s:\n%s", file ? file : "", line, function ? function : "", path, debug);
  else
    full_debug = g_strdup_printf ("%s(%d): %s (): %s", file ? file : "", line, function ? function : "", path);
  g_free (path);
  g_free (debug);
  // The literal form takes the text as it is, so a percent sign in it is not read as a format. It
  // copies the text, which can then be freed.
  GError *error = g_error_new_literal (domain, code, text);
  g_free (text);
  NmbMessage *message = nullptr;
  switch (type) {
    case NMB_MESSAGE_ERROR:
      message = nmb_message_new_error_with_details (NMB_OBJECT (element), error, full_debug, details);
      break;
    case NMB_MESSAGE_WARNING:
      message = nmb_message_new_warning_with_details (NMB_OBJECT (element), error, full_debug, details);
      break;
    // Any type other than error and warning goes out as an info message.
    default:
      message = nmb_message_new_info_with_details (NMB_OBJECT (element), error, full_debug, details);
      break;
  }
  g_error_free (error);
  g_free (full_debug);
  if (message)
    nmb_element_post_message (element, message);
}

void nmb_element_message_full (NmbElement *element, guint type, GQuark domain, gint code, gchar *text, gchar *debug,
                               const gchar *file, const gchar *function, gint line)
{
  nmb_element_message_full_with_details (element, type, domain, code, text, debug, file, function, line, nullptr);
}
