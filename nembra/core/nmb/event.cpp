/*
 * Creates, copies and reads events: reference-counted objects holding a type, a timestamp, a
 * sequence number and usually a structure with named fields. Constructors build the structure and
 * hand it to event_new, which becomes its owner and ties it to the event's reference count. The
 * parse functions check the event type, then read fields by the same names the constructors used,
 * so both sides must change together. Streams, stream collections and the running-time offset sit
 * beside the structure in a private extension. Setters go through nmb_event_writable_structure or
 * their own check where they need a writable event.
 */
#include <nmb/event.h>
#include <nmb/structurefield-private.h>
#include <nmb/typeregistration-private.h>
#include <nmb/printf.h>
#include <nmb/utils.h>

#include <cmath>

namespace {

// The allocation behind a public NmbEvent. The event must stay the first member, because impl and
// event_free turn a pointer to the event straight into a pointer to this struct.
struct EventImpl {
  NmbEvent event;
  NmbStructure *structure;
  // Added to the QoS timestamp when it is read, not when it is stored; starts at 0.
  gint64 running_time_offset;
  /* Objects carried beside the structure, so that the structure's text stays stable. */
  NmbStream *stream;
  // Both object pointers own a reference while set, and event_free releases it.
  NmbStreamCollection *collection;
};

// Valid for events allocated by event_new. A bare NmbEvent made elsewhere would lack the fields
// behind it, and reading them would run past its memory.
EventImpl *impl (NmbEvent *e)
{
  return reinterpret_cast<EventImpl *> (e);
}

// One row serves both name lookup and enum registration, so the two cannot disagree about a nick.
struct TypeEntry {
  NmbEventType type;
  const char *name;
  const char *value_name;
};

// A new event type needs a row here; without one its name reads "unknown" and the enum type does
// not list it.
const TypeEntry type_table[] = {
    {NMB_EVENT_UNKNOWN, "unknown", "NMB_EVENT_UNKNOWN"},
    {NMB_EVENT_FLUSH_START, "flush-start", "NMB_EVENT_FLUSH_START"},
    {NMB_EVENT_FLUSH_STOP, "flush-stop", "NMB_EVENT_FLUSH_STOP"},
    {NMB_EVENT_STREAM_START, "stream-start", "NMB_EVENT_STREAM_START"},
    {NMB_EVENT_CAPS, "caps", "NMB_EVENT_CAPS"},
    {NMB_EVENT_SEGMENT, "segment", "NMB_EVENT_SEGMENT"},
    {NMB_EVENT_STREAM_COLLECTION, "stream-collection", "NMB_EVENT_STREAM_COLLECTION"},
    {NMB_EVENT_TAG, "tag", "NMB_EVENT_TAG"},
    {NMB_EVENT_BUFFERSIZE, "buffersize", "NMB_EVENT_BUFFERSIZE"},
    {NMB_EVENT_SINK_MESSAGE, "sink-message", "NMB_EVENT_SINK_MESSAGE"},
    {NMB_EVENT_STREAM_GROUP_DONE, "stream-group-done", "NMB_EVENT_STREAM_GROUP_DONE"},
    {NMB_EVENT_EOS, "eos", "NMB_EVENT_EOS"},
    {NMB_EVENT_TOC, "toc", "NMB_EVENT_TOC"},
    {NMB_EVENT_PROTECTION, "protection", "NMB_EVENT_PROTECTION"},
    {NMB_EVENT_SEGMENT_DONE, "segment-done", "NMB_EVENT_SEGMENT_DONE"},
    {NMB_EVENT_GAP, "gap", "NMB_EVENT_GAP"},
    {NMB_EVENT_INSTANT_RATE_CHANGE, "instant-rate-change", "NMB_EVENT_INSTANT_RATE_CHANGE"},
    {NMB_EVENT_QOS, "qos", "NMB_EVENT_QOS"},
    {NMB_EVENT_SEEK, "seek", "NMB_EVENT_SEEK"},
    {NMB_EVENT_NAVIGATION, "navigation", "NMB_EVENT_NAVIGATION"},
    {NMB_EVENT_LATENCY, "latency", "NMB_EVENT_LATENCY"},
    {NMB_EVENT_STEP, "step", "NMB_EVENT_STEP"},
    {NMB_EVENT_RECONFIGURE, "reconfigure", "NMB_EVENT_RECONFIGURE"},
    {NMB_EVENT_TOC_SELECT, "toc-select", "NMB_EVENT_TOC_SELECT"},
    {NMB_EVENT_SELECT_STREAMS, "select-streams", "NMB_EVENT_SELECT_STREAMS"},
    {NMB_EVENT_INSTANT_RATE_SYNC_TIME, "instant-rate-sync-time", "NMB_EVENT_INSTANT_RATE_SYNC_TIME"},
    {NMB_EVENT_CUSTOM_UPSTREAM, "custom-upstream", "NMB_EVENT_CUSTOM_UPSTREAM"},
    {NMB_EVENT_CUSTOM_DOWNSTREAM, "custom-downstream", "NMB_EVENT_CUSTOM_DOWNSTREAM"},
    {NMB_EVENT_CUSTOM_DOWNSTREAM_OOB, "custom-downstream-oob", "NMB_EVENT_CUSTOM_DOWNSTREAM_OOB"},
    {NMB_EVENT_CUSTOM_DOWNSTREAM_STICKY, "custom-downstream-sticky", "NMB_EVENT_CUSTOM_DOWNSTREAM_STICKY"},
    {NMB_EVENT_CUSTOM_BOTH, "custom-both", "NMB_EVENT_CUSTOM_BOTH"},
    {NMB_EVENT_CUSTOM_BOTH_OOB, "custom-both-oob", "NMB_EVENT_CUSTOM_BOTH_OOB"},
};

// Runs as the free function passed to nmb_mini_object_init and releases what the event owns before
// the memory itself.
void event_free (NmbMiniObject *obj)
{
  EventImpl *ei = reinterpret_cast<EventImpl *> (obj);
  if (ei->structure) {
    // The structure has pointed at the event's reference count since event_new, so that link is
    // removed before the structure is freed.
    nmb_structure_set_parent_refcount (ei->structure, nullptr);
    nmb_structure_free (ei->structure);
  }
  if (ei->stream)
    g_object_unref (ei->stream);
  if (ei->collection)
    g_object_unref (ei->collection);
  g_free (ei);
}

// Adapts nmb_event_copy to the signature that the mini object expects.
NmbMiniObject *event_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_event_copy (reinterpret_cast<const NmbEvent *> (obj)));
}

// The single place where events are allocated. It takes ownership of the structure, which may be
// null for events without fields, such as end of stream.
NmbEvent *event_new (NmbEventType type, NmbStructure *structure)
{
  // Zeroed memory gives a null structure, stream and collection and a zero offset, so event_free
  // can handle an event that has none of them.
  auto *ei = g_new0 (EventImpl, 1);
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (&ei->event), 0, NMB_TYPE_EVENT, event_copy, nullptr, event_free);
  ei->event.type = type;
  ei->event.timestamp = nmb_util_get_timestamp ();
  // A new event draws its own sequence number; a caller that wants to link it to another event
  // overwrites the number with nmb_event_set_seqnum.
  ei->event.seqnum = nmb_util_seqnum_next ();
  if (structure) {
    ei->structure = structure;
    // The structure is given the address of the count, not its value, so later changes to the
    // event's references are visible through it.
    nmb_structure_set_parent_refcount (structure, &ei->event.mini_object.refcount);
  }
  return &ei->event;
}

/* Fields are read through the structure, tolerating events built by hand with fewer fields. */
const NmbStructure *st (NmbEvent *e)
{
  return impl (e)->structure;
}

// The type of out selects how the field is read. The caller's pointer is passed on as it is, even
// when null, so parse functions can forward optional outputs without testing them.
template <typename T>
void get_field (NmbEvent *e, const char *name, T *out)
{
  nmb::priv::read_field (st (e), name, out);
}

// Builds the text for the boxed type. An event without a structure ends in "(no structure)", for
// example "event eos (seqnum 7) (no structure)".
gchar *print_event (gconstpointer p)
{
  auto *e = static_cast<NmbEvent *> (const_cast<gpointer> (p));
  const NmbStructure *s = st (e);
  gchar *text = s ? nmb_structure_to_string (s) : nullptr;
  gchar *out =
      g_strdup_printf ("event %s (seqnum %u) %s", NMB_EVENT_TYPE_NAME (e), e->seqnum, text ? text : "(no structure)");
  // The structure text has already been copied into out, so it can be released; g_free accepts the
  // null of the other case.
  g_free (text);
  return out;
}

} // namespace

extern "C" {

// The printer is registered with the type, so generic value code can show an event without knowing
// its layout.
GType nmb_event_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::mini_object_boxed_type_once (id, "NmbEvent", print_event);
}

// Builds the enum from type_table, so nicks and value names are not listed a second time.
GType nmb_event_type_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::enum_type_from_table (id, "NmbEventType", type_table);
}

// These flags are the low bits of an NmbEventType, the ones nmb_event_type_get_flags extracts.
GType nmb_event_type_flags_get_type (void)
{
  static const GFlagsValue values[] = {NMB_ENUM_VALUE (NMB_EVENT_TYPE_UPSTREAM, "upstream"),
                                       NMB_ENUM_VALUE (NMB_EVENT_TYPE_DOWNSTREAM, "downstream"),
                                       NMB_ENUM_VALUE (NMB_EVENT_TYPE_SERIALIZED, "serialized"),
                                       NMB_ENUM_VALUE (NMB_EVENT_TYPE_STICKY, "sticky"),
                                       NMB_ENUM_VALUE (NMB_EVENT_TYPE_STICKY_MULTI, "sticky-multi"),
                                       NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbEventTypeFlags", values);
}

GType nmb_qos_type_get_type (void)
{
  // Static storage is needed because GLib refers to the array after registration.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_QOS_TYPE_OVERFLOW, "overflow"),
                                      NMB_ENUM_VALUE (NMB_QOS_TYPE_UNDERFLOW, "underflow"),
                                      NMB_ENUM_VALUE (NMB_QOS_TYPE_THROTTLE, "throttle"), NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbQOSType", values);
}

// Searches the table from the start and returns a literal that the caller must not free. A type
// without a row shares the name "unknown" with NMB_EVENT_UNKNOWN.
const gchar *nmb_event_type_get_name (NmbEventType type)
{
  for (const auto &t : type_table) {
    if (t.type == type)
      return t.name;
  }
  return "unknown";
}

GQuark nmb_event_type_to_quark (NmbEventType type)
{
  // The static variant keeps the pointer, which works because the names returned are string
  // literals.
  return g_quark_from_static_string (nmb_event_type_get_name (type));
}

// An event type packs its flags into the low NMB_EVENT_NUM_SHIFT bits and its number above them.
// The mask keeps the low part: with a shift of 8 it would be 0xff, turning 0x4603 into 0x03.
NmbEventTypeFlags nmb_event_type_get_flags (NmbEventType type)
{
  return (NmbEventTypeFlags)((guint)type & ((1u << NMB_EVENT_NUM_SHIFT) - 1));
}

// Drops the flag bits and keeps the number above them, so types sort by that number whatever their
// flags are.
guint nmb_event_type_to_sticky_ordering (NmbEventType type)
{
  return (guint)type >> NMB_EVENT_NUM_SHIFT;
}

// The structure is duplicated, while the stream and the collection are shared through new
// references. The copy can therefore have its fields changed without affecting the source.
NmbEvent *nmb_event_copy (const NmbEvent *event)
{
  g_return_val_if_fail (event != nullptr, nullptr);
  EventImpl *src = impl (const_cast<NmbEvent *> (event));
  NmbEvent *copy = event_new (event->type, src->structure ? nmb_structure_copy (src->structure) : nullptr);
  // event_new has just assigned a fresh timestamp and sequence number; both are replaced so that
  // the copy still identifies itself as the same event.
  copy->timestamp = event->timestamp;
  copy->seqnum = event->seqnum;
  EventImpl *dst = impl (copy);
  dst->running_time_offset = src->running_time_offset;
  dst->stream = src->stream ? NMB_STREAM (g_object_ref (src->stream)) : nullptr;
  dst->collection = src->collection ? NMB_STREAM_COLLECTION (g_object_ref (src->collection)) : nullptr;
  return copy;
}

// Takes ownership of the structure, which may be null. The type is not checked against the custom
// types, so the caller is responsible for a sensible one.
NmbEvent *nmb_event_new_custom (NmbEventType type, NmbStructure *structure)
{
  return event_new (type, structure);
}

// The structure remains owned by the event, so the result must not be freed or kept beyond the
// event's life; it is null for an event without fields.
const NmbStructure *nmb_event_get_structure (NmbEvent *event)
{
  g_return_val_if_fail (event != nullptr, nullptr);
  return st (event);
}

// The gate through which field setters reach the structure. It refuses an event that is not
// writable, since other holders would see the change.
NmbStructure *nmb_event_writable_structure (NmbEvent *event)
{
  g_return_val_if_fail (event != nullptr, nullptr);
  g_return_val_if_fail (nmb_event_is_writable (event), nullptr);
  EventImpl *ei = impl (event);
  // Events such as flush-start are created without a structure, so the helper also gets the name
  // and the count address that a new one needs.
  return nmb::priv::structure_on_demand (ei->structure, nmb_event_type_to_quark (event->type),
                                         &ei->event.mini_object.refcount);
}

// Compares the name of the structure, not of the event type: a caps event is called "NmbEventCaps"
// here. Without a structure the answer is FALSE.
gboolean nmb_event_has_name (NmbEvent *event, const gchar *name)
{
  g_return_val_if_fail (event != nullptr, FALSE);
  return st (event) && nmb_structure_has_name (st (event), name);
}

// Works like nmb_event_has_name but compares quarks, which avoids a string comparison when the
// caller has the quark at hand.
gboolean nmb_event_has_name_id (NmbEvent *event, GQuark name)
{
  g_return_val_if_fail (event != nullptr, FALSE);
  return st (event) && nmb_structure_get_name_id (st (event)) == name;
}

// Returns NMB_SEQNUM_INVALID for a null event, a value that nmb_event_set_seqnum refuses to store.
guint32 nmb_event_get_seqnum (NmbEvent *event)
{
  g_return_val_if_fail (event != nullptr, NMB_SEQNUM_INVALID);
  return event->seqnum;
}

// Giving a reply the number of the event that caused it lets a receiver match the two.
void nmb_event_set_seqnum (NmbEvent *event, guint32 seqnum)
{
  g_return_if_fail (event != nullptr);
  g_return_if_fail (seqnum != NMB_SEQNUM_INVALID);
  event->seqnum = seqnum;
}

// The 0 returned for a null event is also the normal value of an event whose offset was not set.
gint64 nmb_event_get_running_time_offset (NmbEvent *event)
{
  g_return_val_if_fail (event != nullptr, 0);
  return impl (event)->running_time_offset;
}

// Replaces the offset and does not add to it; a caller that accumulates offsets must read the old
// one first.
void nmb_event_set_running_time_offset (NmbEvent *event, gint64 offset)
{
  g_return_if_fail (event != nullptr);
  impl (event)->running_time_offset = offset;
}

NmbEvent *nmb_event_new_flush_start (void)
{
  return event_new (NMB_EVENT_FLUSH_START, nullptr);
}

// The flag travels as the boolean field "reset-time", the name that nmb_event_parse_flush_stop
// looks up.
NmbEvent *nmb_event_new_flush_stop (gboolean reset_time)
{
  return event_new (NMB_EVENT_FLUSH_STOP,
                    nmb_structure_new ("NmbEventFlushStop", "reset-time", G_TYPE_BOOLEAN, reset_time, nullptr));
}

void nmb_event_parse_flush_stop (NmbEvent *event, gboolean *reset_time)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_FLUSH_STOP);
  get_field (event, "reset-time", reset_time);
}

// Flags are stored as NMB_STREAM_FLAG_NONE from the start, but no group id is, so
// nmb_event_parse_group_id returns FALSE until one has been set.
NmbEvent *nmb_event_new_stream_start (const gchar *stream_id)
{
  g_return_val_if_fail (stream_id != nullptr, nullptr);
  return event_new (NMB_EVENT_STREAM_START,
                    nmb_structure_new ("NmbEventStreamStart", "stream-id", G_TYPE_STRING, stream_id, "flags",
                                       NMB_TYPE_STREAM_FLAGS, NMB_STREAM_FLAG_NONE, nullptr));
}

// The string belongs to the event's structure and is not duplicated; a caller that needs it for
// longer must copy it.
void nmb_event_parse_stream_start (NmbEvent *event, const gchar **stream_id)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START);
  if (stream_id)
    *stream_id = st (event) ? nmb_structure_get_string (st (event), "stream-id") : nullptr;
}

// Overwrites the default flags in place, so the event has to be writable when this is called.
void nmb_event_set_stream_flags (NmbEvent *event, NmbStreamFlags flags)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START);
  nmb_structure_set (nmb_event_writable_structure (event), "flags", NMB_TYPE_STREAM_FLAGS, flags, nullptr);
}

void nmb_event_parse_stream_flags (NmbEvent *event, NmbStreamFlags *flags)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START);
  get_field (event, "flags", flags);
}

// The invalid id is refused, so a stored "group-id" is a usable one.
void nmb_event_set_group_id (NmbEvent *event, guint group_id)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START);
  g_return_if_fail (group_id != NMB_GROUP_ID_INVALID);
  nmb_structure_set (nmb_event_writable_structure (event), "group-id", G_TYPE_UINT, group_id, nullptr);
}

// Unlike most parse functions it reports whether the field exists, because a missing group id is a
// normal case. The output is left alone on FALSE.
gboolean nmb_event_parse_group_id (NmbEvent *event, guint *group_id)
{
  g_return_val_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START, FALSE);
  guint id = 0;
  if (!st (event) || !nmb_structure_get_uint (st (event), "group-id", &id))
    return FALSE;
  if (group_id)
    *group_id = id;
  return TRUE;
}

// The caller keeps its own reference, and null removes the stream.
void nmb_event_set_stream (NmbEvent *event, NmbStream *stream)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START);
  g_return_if_fail (nmb_event_is_writable (event));
  EventImpl *ei = impl (event);
  // The new reference is taken before the old one is dropped. In the other order, setting the same
  // stream again could destroy it when the event held the last reference.
  if (stream)
    g_object_ref (stream);
  if (ei->stream)
    g_object_unref (ei->stream);
  ei->stream = stream;
}

// Gives the caller a new reference to release with g_object_unref, or null when no stream was set.
// Caps, segments and tag lists are lent instead.
void nmb_event_parse_stream (NmbEvent *event, NmbStream **stream)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_START);
  if (stream)
    *stream = impl (event)->stream ? NMB_STREAM (g_object_ref (impl (event)->stream)) : nullptr;
}

// The caller's reference to the caps is not released here, in contrast to nmb_event_new_tag.
NmbEvent *nmb_event_new_caps (NmbCaps *caps)
{
  g_return_val_if_fail (caps != nullptr, nullptr);
  return event_new (NMB_EVENT_CAPS, nmb_structure_new ("NmbEventCaps", "caps", NMB_TYPE_CAPS, caps, nullptr));
}

// Lends the caps held in the structure without adding a reference, so they must not be released
// and last no longer than the event's field.
void nmb_event_parse_caps (NmbEvent *event, NmbCaps **caps)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_CAPS);
  if (caps == nullptr)
    return;
  *caps = nullptr;
  const GValue *v = st (event) ? nmb_structure_get_value (st (event), "caps") : nullptr;
  // The type test protects the cast: an event built by hand could hold something else under this
  // name, and the output then stays null.
  if (v && G_VALUE_HOLDS (v, NMB_TYPE_CAPS))
    *caps = static_cast<NmbCaps *> (g_value_get_boxed (v));
}

// A rate or applied rate of zero is refused, as no time would advance and positions could not be
// computed from it.
NmbEvent *nmb_event_new_segment (const NmbSegment *segment)
{
  g_return_val_if_fail (segment != nullptr, nullptr);
  g_return_val_if_fail (segment->rate != 0.0 && segment->applied_rate != 0.0, nullptr);
  return event_new (NMB_EVENT_SEGMENT,
                    nmb_structure_new ("NmbEventSegment", "segment", NMB_TYPE_SEGMENT, segment, nullptr));
}

// Returns a pointer into the event, const because changing it would alter the event for its other
// holders. Use nmb_event_copy_segment for an independent segment.
void nmb_event_parse_segment (NmbEvent *event, const NmbSegment **segment)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_SEGMENT);
  if (segment == nullptr)
    return;
  *segment = nullptr;
  const GValue *v = st (event) ? nmb_structure_get_value (st (event), "segment") : nullptr;
  if (v && G_VALUE_HOLDS (v, NMB_TYPE_SEGMENT))
    *segment = static_cast<const NmbSegment *> (g_value_get_boxed (v));
}

void nmb_event_copy_segment (NmbEvent *event, NmbSegment *segment)
{
  g_return_if_fail (segment != nullptr);
  const NmbSegment *s = nullptr;
  // The event itself is checked by this call. If that fails or the field is missing, s stays null
  // and the caller's segment is not touched.
  nmb_event_parse_segment (event, &s);
  if (s)
    nmb_segment_copy_into (s, segment);
}

// Consumes the caller's reference to the tag list, so it must not be used afterwards unless
// another reference is held.
NmbEvent *nmb_event_new_tag (NmbTagList *taglist)
{
  g_return_val_if_fail (taglist != nullptr, nullptr);
  NmbStructure *s = nmb_structure_new ("NmbEventTag", "taglist", NMB_TYPE_TAG_LIST, taglist, nullptr);
  // Released after the structure has received the list; dropping it earlier could free the list
  // before it is stored.
  nmb_tag_list_unref (taglist);
  return event_new (NMB_EVENT_TAG, s);
}

// The list is lent by the event; take a reference before keeping it.
void nmb_event_parse_tag (NmbEvent *event, NmbTagList **taglist)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_TAG);
  if (taglist == nullptr)
    return;
  *taglist = nullptr;
  const GValue *v = st (event) ? nmb_structure_get_value (st (event), "taglist") : nullptr;
  if (v && G_VALUE_HOLDS (v, NMB_TYPE_TAG_LIST))
    *taglist = static_cast<NmbTagList *> (g_value_get_boxed (v));
}

// The sizes are stored as given, with no check that minsize is below maxsize.
NmbEvent *nmb_event_new_buffer_size (NmbFormat format, gint64 minsize, gint64 maxsize, gboolean async)
{
  return event_new (NMB_EVENT_BUFFERSIZE, nmb_structure_new ("NmbEventBufferSize", "format", NMB_TYPE_FORMAT, format,
                                                             "minsize", G_TYPE_INT64, minsize, "maxsize", G_TYPE_INT64,
                                                             maxsize, "async", G_TYPE_BOOLEAN, async, nullptr));
}

void nmb_event_parse_buffer_size (NmbEvent *event, NmbFormat *format, gint64 *minsize, gint64 *maxsize, gboolean *async)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_BUFFERSIZE);
  get_field (event, "format", format);
  get_field (event, "minsize", minsize);
  get_field (event, "maxsize", maxsize);
  get_field (event, "async", async);
}

// Takes its own reference, so the caller keeps the one it has.
NmbEvent *nmb_event_new_stream_collection (NmbStreamCollection *collection)
{
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), nullptr);
  // The structure is empty on purpose: the collection is kept beside it, so printing the structure
  // shows just its name.
  NmbEvent *e = event_new (NMB_EVENT_STREAM_COLLECTION, nmb_structure_new_empty ("NmbEventStreamCollection"));
  impl (e)->collection = NMB_STREAM_COLLECTION (g_object_ref (collection));
  return e;
}

// Hands out a new reference that the caller must release, as nmb_event_parse_stream does.
void nmb_event_parse_stream_collection (NmbEvent *event, NmbStreamCollection **collection)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_COLLECTION);
  if (collection)
    *collection = impl (event)->collection ? NMB_STREAM_COLLECTION (g_object_ref (impl (event)->collection)) : nullptr;
}

// The group id must be valid, the same rule as in nmb_event_set_group_id, so that the two ids can
// be compared.
NmbEvent *nmb_event_new_stream_group_done (guint group_id)
{
  g_return_val_if_fail (group_id != NMB_GROUP_ID_INVALID, nullptr);
  return event_new (NMB_EVENT_STREAM_GROUP_DONE,
                    nmb_structure_new ("NmbEventStreamGroupDone", "group-id", G_TYPE_UINT, group_id, nullptr));
}

void nmb_event_parse_stream_group_done (NmbEvent *event, guint *group_id)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STREAM_GROUP_DONE);
  get_field (event, "group-id", group_id);
}

NmbEvent *nmb_event_new_eos (void)
{
  return event_new (NMB_EVENT_EOS, nullptr);
}

// The start of the gap must be known, but its duration is not checked and may be
// NMB_CLOCK_TIME_NONE.
NmbEvent *nmb_event_new_gap (NmbClockTime timestamp, NmbClockTime duration)
{
  g_return_val_if_fail (NMB_CLOCK_TIME_IS_VALID (timestamp), nullptr);
  return event_new (NMB_EVENT_GAP, nmb_structure_new ("NmbEventGap", "timestamp", G_TYPE_UINT64, timestamp, "duration",
                                                      G_TYPE_UINT64, duration, nullptr));
}

void nmb_event_parse_gap (NmbEvent *event, NmbClockTime *timestamp, NmbClockTime *duration)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_GAP);
  get_field (event, "timestamp", timestamp);
  get_field (event, "duration", duration);
}

void nmb_event_set_gap_flags (NmbEvent *event, NmbGapFlags flags)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_GAP);
  // Stored as a plain unsigned integer, not as a flags type, so the reader must also ask for an
  // unsigned integer.
  nmb_structure_set (nmb_event_writable_structure (event), "gap-flags", G_TYPE_UINT, (guint)flags, nullptr);
}

void nmb_event_parse_gap_flags (NmbEvent *event, NmbGapFlags *flags)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_GAP);
  if (flags == nullptr)
    return;
  // The field is absent until nmb_event_set_gap_flags is called, so 0 stands for a gap without
  // flags.
  guint f = 0;
  get_field (event, "gap-flags", &f);
  *flags = (NmbGapFlags)f;
}

// The position is counted in the unit named by format, so the two values have to be read together.
NmbEvent *nmb_event_new_segment_done (NmbFormat format, gint64 position)
{
  return event_new (NMB_EVENT_SEGMENT_DONE, nmb_structure_new ("NmbEventSegmentDone", "format", NMB_TYPE_FORMAT, format,
                                                               "position", G_TYPE_INT64, position, nullptr));
}

void nmb_event_parse_segment_done (NmbEvent *event, NmbFormat *format, gint64 *position)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_SEGMENT_DONE);
  get_field (event, "format", format);
  get_field (event, "position", position);
}

// Stores how far from its due time a buffer was. With timestamp 100, a diff of -150 is raised to
// -100 so that their sum stays at zero or above.
NmbEvent *nmb_event_new_qos (NmbQOSType type, gdouble proportion, NmbClockTimeDiff diff, NmbClockTime timestamp)
{
  g_return_val_if_fail (NMB_CLOCK_TIME_IS_VALID (timestamp), nullptr);
  /* A late buffer's timestamp plus its lateness cannot go below zero. */
  if (diff < 0 && (guint64)-diff > timestamp)
    diff = -(NmbClockTimeDiff)timestamp;
  return event_new (NMB_EVENT_QOS, nmb_structure_new ("NmbEventQOS", "type", NMB_TYPE_QOS_TYPE, type, "proportion",
                                                      G_TYPE_DOUBLE, proportion, "diff", G_TYPE_INT64, diff,
                                                      "timestamp", G_TYPE_UINT64, timestamp, nullptr));
}

// Returns the stored values, with the timestamp alone shifted by the running-time offset. The
// event is not changed, so parsing it twice gives the same answer.
void nmb_event_parse_qos (NmbEvent *event, NmbQOSType *type, gdouble *proportion, NmbClockTimeDiff *diff,
                          NmbClockTime *timestamp)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_QOS);
  get_field (event, "type", type);
  get_field (event, "proportion", proportion);
  gint64 d = 0;
  get_field (event, "diff", &d);
  if (diff)
    *diff = d;
  // Starts as the invalid time, which the shift below leaves alone, so a missing field does not
  // turn into a plausible timestamp.
  guint64 ts = NMB_CLOCK_TIME_NONE;
  get_field (event, "timestamp", &ts);
  if (timestamp) {
    /* The running-time offset moves the timestamp into the receiver's running time. */
    gint64 offset = impl (event)->running_time_offset;
    // The unsigned timestamp is clamped at zero so that it cannot wrap: with ts 100, an offset of
    // 50 gives 150, -30 gives 70 and -150 gives 0.
    if (NMB_CLOCK_TIME_IS_VALID (ts) && offset != 0)
      ts = offset > 0 ? ts + (guint64)offset : (ts > (guint64)-offset ? ts - (guint64)-offset : 0);
    *timestamp = ts;
  }
}

// Checks the request before building it and returns null on a bad one. Negative rates pass, since
// they ask for reverse playback.
NmbEvent *nmb_event_new_seek (gdouble rate, NmbFormat format, NmbSeekFlags flags, NmbSeekType start_type, gint64 start,
                              NmbSeekType stop_type, gint64 stop)
{
  // The finite test is needed as well, because NaN compares unequal to zero and would pass the
  // first test.
  if (rate == 0.0 || !std::isfinite (rate)) {
    g_critical ("nmb_event_new_seek: rate must be finite and non-zero");
    return nullptr;
  }
  // Start and stop are comparable just when both are absolute times. A negative value such as -1
  // means not set and is exempt, and equal positions are allowed.
  if (format == NMB_FORMAT_TIME && start_type == NMB_SEEK_TYPE_SET && stop_type == NMB_SEEK_TYPE_SET && start >= 0 &&
      stop >= 0 && start > stop) {
    g_critical ("nmb_event_new_seek: start after stop");
    return nullptr;
  }
  // The start is stored under "cur-type" and "cur", not "start"; nmb_event_parse_seek depends on
  // these names.
  return event_new (NMB_EVENT_SEEK,
                    nmb_structure_new ("NmbEventSeek", "rate", G_TYPE_DOUBLE, rate, "format", NMB_TYPE_FORMAT, format,
                                       "flags", NMB_TYPE_SEEK_FLAGS, flags, "cur-type", NMB_TYPE_SEEK_TYPE, start_type,
                                       "cur", G_TYPE_INT64, start, "stop-type", NMB_TYPE_SEEK_TYPE, stop_type, "stop",
                                       G_TYPE_INT64, stop, nullptr));
}

void nmb_event_parse_seek (NmbEvent *event, gdouble *rate, NmbFormat *format, NmbSeekFlags *flags,
                           NmbSeekType *start_type, gint64 *start, NmbSeekType *stop_type, gint64 *stop)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_SEEK);
  get_field (event, "rate", rate);
  get_field (event, "format", format);
  get_field (event, "flags", flags);
  get_field (event, "cur-type", start_type);
  get_field (event, "cur", start);
  get_field (event, "stop-type", stop_type);
  get_field (event, "stop", stop);
}

// An optional extra on a seek, added after construction; the event must be writable at that point.
void nmb_event_set_seek_trickmode_interval (NmbEvent *event, NmbClockTime interval)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_SEEK);
  nmb_structure_set (nmb_event_writable_structure (event), "trickmode-interval", G_TYPE_UINT64, interval, nullptr);
}

void nmb_event_parse_seek_trickmode_interval (NmbEvent *event, NmbClockTime *interval)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_SEEK);
  if (interval) {
    *interval = NMB_CLOCK_TIME_NONE;
    // The output already holds NMB_CLOCK_TIME_NONE, which is how a seek without an interval is
    // reported.
    get_field (event, "trickmode-interval", interval);
  }
}

// Takes ownership of the caller's structure and uses it directly, so its name and fields are
// chosen by the caller. A null structure is refused, unlike in nmb_event_new_custom.
NmbEvent *nmb_event_new_navigation (NmbStructure *structure)
{
  g_return_val_if_fail (structure != nullptr, nullptr);
  return event_new (NMB_EVENT_NAVIGATION, structure);
}

// The latency is stored unchecked, so a reader should be prepared for NMB_CLOCK_TIME_NONE.
NmbEvent *nmb_event_new_latency (NmbClockTime latency)
{
  return event_new (NMB_EVENT_LATENCY,
                    nmb_structure_new ("NmbEventLatency", "latency", G_TYPE_UINT64, latency, nullptr));
}

void nmb_event_parse_latency (NmbEvent *event, NmbClockTime *latency)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_LATENCY);
  get_field (event, "latency", latency);
}

NmbEvent *nmb_event_new_step (NmbFormat format, guint64 amount, gdouble rate, gboolean flush, gboolean intermediate)
{
  // Written as "greater than zero", the test also refuses negative rates and NaN; a step has no
  // reverse direction of its own.
  g_return_val_if_fail (rate > 0.0, nullptr);
  return event_new (NMB_EVENT_STEP,
                    nmb_structure_new ("NmbEventStep", "format", NMB_TYPE_FORMAT, format, "amount", G_TYPE_UINT64,
                                       amount, "rate", G_TYPE_DOUBLE, rate, "flush", G_TYPE_BOOLEAN, flush,
                                       "intermediate", G_TYPE_BOOLEAN, intermediate, nullptr));
}

// The unit of amount depends on format, so a caller that asks for the amount normally needs both.
void nmb_event_parse_step (NmbEvent *event, NmbFormat *format, guint64 *amount, gdouble *rate, gboolean *flush,
                           gboolean *intermediate)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_STEP);
  get_field (event, "format", format);
  get_field (event, "amount", amount);
  get_field (event, "rate", rate);
  get_field (event, "flush", flush);
  get_field (event, "intermediate", intermediate);
}

NmbEvent *nmb_event_new_reconfigure (void)
{
  return event_new (NMB_EVENT_RECONFIGURE, nullptr);
}

// Expects the data of each node to be a string. The strings are copied, so the caller keeps the
// list and its contents; a null list produces an empty "streams" field.
NmbEvent *nmb_event_new_select_streams (GList *streams)
{
  GValue list = G_VALUE_INIT;
  g_value_init (&list, NMB_TYPE_LIST);
  for (GList *l = streams; l; l = l->next) {
    GValue v = G_VALUE_INIT;
    g_value_init (&v, G_TYPE_STRING);
    g_value_set_string (&v, static_cast<const gchar *> (l->data));
    // The list value takes over the contents of v, so v is not unset and is initialised afresh in
    // the next round.
    nmb_value_list_append_and_take_value (&list, &v);
  }
  NmbStructure *s = nmb_structure_new_empty ("NmbEventSelectStreams");
  // Ownership of the list value moves into the structure, so it must not be unset here.
  nmb_structure_take_value (s, "streams", &list);
  return event_new (NMB_EVENT_SELECT_STREAMS, s);
}

// Returns a new list of duplicated strings in their original order; the caller frees both, for
// example with g_list_free_full and g_free.
void nmb_event_parse_select_streams (NmbEvent *event, GList **streams)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_SELECT_STREAMS);
  if (streams == nullptr)
    return;
  *streams = nullptr;
  const GValue *v = st (event) ? nmb_structure_get_value (st (event), "streams") : nullptr;
  if (v == nullptr || !NMB_VALUE_HOLDS_LIST (v))
    return;
  for (guint i = 0; i < nmb_value_list_get_size (v); i++) {
    const GValue *x = nmb_value_list_get_value (v, i);
    // Elements of another type are skipped, so the result can be shorter than the stored list.
    if (G_VALUE_HOLDS_STRING (x))
      *streams = g_list_append (*streams, g_value_dup_string (x));
  }
}

// The value is a multiplier and not a rate of its own. Zero is refused because it would stop
// playback.
NmbEvent *nmb_event_new_instant_rate_change (gdouble rate_multiplier, NmbSegmentFlags new_flags)
{
  g_return_val_if_fail (rate_multiplier != 0.0, nullptr);
  return event_new (NMB_EVENT_INSTANT_RATE_CHANGE,
                    nmb_structure_new ("NmbEventInstantRateChange", "rate", G_TYPE_DOUBLE, rate_multiplier, "flags",
                                       NMB_TYPE_SEGMENT_FLAGS, new_flags, nullptr));
}

void nmb_event_parse_instant_rate_change (NmbEvent *event, gdouble *rate_multiplier, NmbSegmentFlags *new_flags)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_INSTANT_RATE_CHANGE);
  get_field (event, "rate", rate_multiplier);
  get_field (event, "flags", new_flags);
}

// Carries two running times under separate names, and both are stored without a validity check.
NmbEvent *nmb_event_new_instant_rate_sync_time (gdouble rate_multiplier, NmbClockTime running_time,
                                                NmbClockTime upstream_running_time)
{
  g_return_val_if_fail (rate_multiplier != 0.0, nullptr);
  return event_new (NMB_EVENT_INSTANT_RATE_SYNC_TIME,
                    nmb_structure_new ("NmbEventInstantRateSyncTime", "rate", G_TYPE_DOUBLE, rate_multiplier,
                                       "running-time", G_TYPE_UINT64, running_time, "upstream-running-time",
                                       G_TYPE_UINT64, upstream_running_time, nullptr));
}

// Reads the multiplier from "rate", the name that nmb_event_new_instant_rate_change also uses, but
// the type check keeps the two events apart.
void nmb_event_parse_instant_rate_sync_time (NmbEvent *event, gdouble *rate_multiplier, NmbClockTime *running_time,
                                             NmbClockTime *upstream_running_time)
{
  g_return_if_fail (event != nullptr && event->type == NMB_EVENT_INSTANT_RATE_SYNC_TIME);
  get_field (event, "rate", rate_multiplier);
  get_field (event, "running-time", running_time);
  get_field (event, "upstream-running-time", upstream_running_time);
}

} // extern "C"
