/*
 * Builds messages that carry errors, tags, buffering, states, clocks, streams and more, and reads
 * them back. A constructor packs its arguments as named fields of a structure and passes it to
 * message_new, which sets up the refcounted object; the matching parse function checks the type
 * and reads the same field names, so a name or GType changed on one side must change on the other.
 * Objects such as clocks and stream collections travel in MessageImpl beside the structure.
 * Setters that change structure fields go through wst, which insists on a writable message.
 */
#include <nmb/message.h>
#include <nmb/structurefield-private.h>
#include <nmb/typeregistration-private.h>
#include <nmb/printf.h>
#include <nmb/utils.h>

#include <vector>

namespace {

GType state_type ()
{
  return NMB_TYPE_STATE;
}

// The full object behind a public NmbMessage pointer. message has to stay the first member,
// because impl casts the public pointer straight back to this type and message_free does the same
// with the mini object. The message owns structure and holds a reference on src, object,
// collection and the entries of streams; message_free gives them up.
struct MessageImpl {
  NmbMessage message;
  NmbStructure *structure;
  /* Objects carried beside the structure (clocks, owners, collections, streams): they have no
   * stable text form. */
  GObject *object;
  NmbStreamCollection *collection;
  std::vector<NmbStream *> streams;
};

MessageImpl *impl (NmbMessage *m)
{
  return reinterpret_cast<MessageImpl *> (m);
}

struct TypeEntry {
  NmbMessageType type;
  const char *name;
};

// Shared by nmb_message_type_get_name and the flags type built in nmb_message_type_get_type. A
// type left out here is reported as "unknown" and gets no flags value, so a new message type needs
// a row. Names are lower case with dashes, and the flags names are derived from that form.
const TypeEntry type_table[] = {
    {NMB_MESSAGE_UNKNOWN, "unknown"},
    {NMB_MESSAGE_EOS, "eos"},
    {NMB_MESSAGE_ERROR, "error"},
    {NMB_MESSAGE_WARNING, "warning"},
    {NMB_MESSAGE_INFO, "info"},
    {NMB_MESSAGE_TAG, "tag"},
    {NMB_MESSAGE_BUFFERING, "buffering"},
    {NMB_MESSAGE_STATE_CHANGED, "state-changed"},
    {NMB_MESSAGE_STATE_DIRTY, "state-dirty"},
    {NMB_MESSAGE_STEP_DONE, "step-done"},
    {NMB_MESSAGE_CLOCK_PROVIDE, "clock-provide"},
    {NMB_MESSAGE_CLOCK_LOST, "clock-lost"},
    {NMB_MESSAGE_NEW_CLOCK, "new-clock"},
    {NMB_MESSAGE_STRUCTURE_CHANGE, "structure-change"},
    {NMB_MESSAGE_STREAM_STATUS, "stream-status"},
    {NMB_MESSAGE_APPLICATION, "application"},
    {NMB_MESSAGE_ELEMENT, "element"},
    {NMB_MESSAGE_SEGMENT_START, "segment-start"},
    {NMB_MESSAGE_SEGMENT_DONE, "segment-done"},
    {NMB_MESSAGE_DURATION_CHANGED, "duration-changed"},
    {NMB_MESSAGE_LATENCY, "latency"},
    {NMB_MESSAGE_ASYNC_START, "async-start"},
    {NMB_MESSAGE_ASYNC_DONE, "async-done"},
    {NMB_MESSAGE_REQUEST_STATE, "request-state"},
    {NMB_MESSAGE_STEP_START, "step-start"},
    {NMB_MESSAGE_QOS, "qos"},
    {NMB_MESSAGE_PROGRESS, "progress"},
    {NMB_MESSAGE_TOC, "toc"},
    {NMB_MESSAGE_RESET_TIME, "reset-time"},
    {NMB_MESSAGE_STREAM_START, "stream-start"},
    {NMB_MESSAGE_NEED_CONTEXT, "need-context"},
    {NMB_MESSAGE_HAVE_CONTEXT, "have-context"},
    {NMB_MESSAGE_EXTENDED, "extended"},
    {NMB_MESSAGE_DEVICE_ADDED, "device-added"},
    {NMB_MESSAGE_DEVICE_REMOVED, "device-removed"},
    {NMB_MESSAGE_PROPERTY_NOTIFY, "property-notify"},
    {NMB_MESSAGE_STREAM_COLLECTION, "stream-collection"},
    {NMB_MESSAGE_STREAMS_SELECTED, "streams-selected"},
    {NMB_MESSAGE_REDIRECT, "redirect"},
};

void message_free (NmbMiniObject *obj)
{
  auto *mi = reinterpret_cast<MessageImpl *> (obj);
  if (mi->structure) {
    // message_new pointed the structure at this message's refcount; the link is cut before the
    // structure is freed and the message holding that counter is deleted.
    nmb_structure_set_parent_refcount (mi->structure, nullptr);
    nmb_structure_free (mi->structure);
  }
  if (mi->message.src)
    g_object_unref (mi->message.src);
  if (mi->object)
    g_object_unref (mi->object);
  if (mi->collection)
    g_object_unref (mi->collection);
  for (NmbStream *s : mi->streams)
    g_object_unref (s);
  // Matches the new in message_new. Deleting destroys the vector but not what its raw pointers
  // refer to, which is why the loop above drops those references first.
  delete mi;
}

NmbMiniObject *message_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_message_copy (reinterpret_cast<const NmbMessage *> (obj)));
}

// Common constructor behind the new functions and nmb_message_copy. It takes over structure, which
// may be null, and adds a reference on src, so the caller keeps its own. The message starts with
// the current timestamp and a fresh seqnum.
NmbMessage *message_new (NmbMessageType type, NmbObject *src, NmbStructure *structure)
{
  // The empty parentheses zero the plain members, so object and collection start as null, which
  // set_object and message_free test for.
  auto *mi = new MessageImpl ();
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (&mi->message), 0, NMB_TYPE_MESSAGE, message_copy, nullptr, message_free);
  mi->message.type = type;
  mi->message.timestamp = nmb_util_get_timestamp ();
  mi->message.seqnum = nmb_util_seqnum_next ();
  mi->message.src = src ? static_cast<NmbObject *> (g_object_ref (src)) : nullptr;
  mi->structure = structure;
  // The structure gets the counter's address, not its value. That works because the message is
  // heap allocated and stays in place until message_free.
  if (structure)
    nmb_structure_set_parent_refcount (structure, &mi->message.mini_object.refcount);
  return &mi->message;
}

const NmbStructure *st (NmbMessage *m)
{
  return impl (m)->structure;
}

// Returns the value still held by the structure, or null when the message has no structure. The
// pointer is borrowed: it must not be unset, nor kept after the message is gone or its fields have
// changed.
const GValue *field (NmbMessage *m, const char *name)
{
  return st (m) ? nmb_structure_get_value (st (m), name) : nullptr;
}

// Passes the structure, which is null for messages made without one, on to the shared field
// reader. T is deduced from out, so the pointer type in a parse function's signature selects the
// reader.
template <typename T>
void read (NmbMessage *m, const char *name, T *out)
{
  nmb::priv::read_field (st (m), name, out);
}

// Gate for the setters that change fields: a message that is not writable is logged as critical
// and gives null, and the callers then leave it alone. nmb_message_writable_structure makes the
// same check; testing here first puts the message's type in the log.
NmbStructure *wst (NmbMessage *m)
{
  if (!nmb_message_is_writable (m)) {
    g_critical ("message %p of type %s is not writable", (void *)m, NMB_MESSAGE_TYPE_NAME (m));
    return nullptr;
  }
  return nmb_message_writable_structure (m);
}

// Shared by error, warning and info messages, which differ in type and structure name. error and
// debug remain the caller's, while details is consumed: it is set into the structure as a field
// and the passed one is then freed. Without details the field is absent, and parse_details gives
// null.
NmbMessage *new_error_kind (NmbMessageType type, const char *name, NmbObject *src, GError *error, const gchar *debug,
                            NmbStructure *details)
{
  NmbStructure *s = nmb_structure_new (name, "gerror", G_TYPE_ERROR, error, "debug", G_TYPE_STRING, debug, nullptr);
  if (details) {
    nmb_structure_set (s, "details", NMB_TYPE_STRUCTURE, details, nullptr);
    nmb_structure_free (details);
  }
  return message_new (type, src, s);
}

// Gives the caller its own copies, to be freed with g_error_free and g_free. Either out pointer
// may be null. A missing field comes back as null, and so does a gerror field that holds another
// type.
void parse_error_kind (NmbMessage *m, GError **gerror, gchar **debug)
{
  if (gerror) {
    const GValue *v = field (m, "gerror");
    GError *e = v && G_VALUE_HOLDS (v, G_TYPE_ERROR) ? static_cast<GError *> (g_value_get_boxed (v)) : nullptr;
    *gerror = e ? g_error_copy (e) : nullptr;
  }
  if (debug)
    *debug = st (m) ? g_strdup (nmb_structure_get_string (st (m), "debug")) : nullptr;
}

// Unlike parse_error_kind, this lends its result: the nested structure belongs to the message and
// must not be freed or used once the message is gone.
void parse_details (NmbMessage *m, const NmbStructure **structure)
{
  if (structure == nullptr)
    return;
  const GValue *v = field (m, "details");
  *structure =
      v && G_VALUE_HOLDS (v, NMB_TYPE_STRUCTURE) ? static_cast<const NmbStructure *> (g_value_get_boxed (v)) : nullptr;
}

void set_object (NmbMessage *m, gpointer object)
{
  MessageImpl *mi = impl (m);
  // The new reference is taken before the old one is dropped. If object is the one already stored
  // and this message held its last reference, the other order would destroy it in between.
  if (object)
    g_object_ref (object);
  if (mi->object)
    g_object_unref (mi->object);
  mi->object = static_cast<GObject *> (object);
}

// Gives the boxed type a text form. Messages such as EOS may have no structure, hence the fallback
// text, and the objects carried beside the structure are not shown. The result is newly allocated,
// while the intermediate text is freed here.
gchar *print_message (gconstpointer p)
{
  auto *m = static_cast<NmbMessage *> (const_cast<gpointer> (p));
  gchar *text = st (m) ? nmb_structure_to_string (st (m)) : nullptr;
  gchar *out = g_strdup_printf ("message %s from %s (seqnum %u) %s", NMB_MESSAGE_TYPE_NAME (m),
                                nmb_message_get_src_name (m), m->seqnum, text ? text : "(no structure)");
  g_free (text);
  return out;
}

// Leaves the calling function when the message is null or of another type, so a parse function's
// out values stay untouched then. It expands to g_return_if_fail and therefore fits void
// functions; those with a result spell the check out with g_return_val_if_fail.
#define CHECK_TYPE(m, t) g_return_if_fail ((m) != nullptr && NMB_MESSAGE_TYPE (m) == (t))

} // namespace

extern "C" {

GType nmb_message_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::mini_object_boxed_type_once (id, "NmbMessage", print_message);
}

GType nmb_message_type_get_type (void)
{
  // The lambda runs once, on the first call, because C++ initialises a local static a single time
  // even when several threads arrive together.
  static GType type = [] {
    /* Only the single-bit types make a flags type; the extended ones have names only. */
    static GFlagsValue values[G_N_ELEMENTS (type_table) + 1];
    // g_flags_register_static goes on using the array and strings it is given, so both arrays are
    // static and the built names stay allocated for the life of the process.
    static gchar *value_names[G_N_ELEMENTS (type_table)];
    guint n = 0;
    for (const auto &t : type_table) {
      guint bits = (guint)t.type;
      // bits & (bits - 1) clears the lowest set bit, so a nonzero result means more than one was
      // set: 4 & 3 is 0 and the type stays, 6 & 5 is 4 and it is skipped.
      if (bits == 0 || (bits & (bits - 1)) != 0 || t.type == NMB_MESSAGE_EXTENDED)
        continue;
      gchar *upper = g_ascii_strup (t.name, -1);
      // "state-changed" turns into "STATE_CHANGED" and then, with the prefix, into the value name
      // "NMB_MESSAGE_STATE_CHANGED". The dashed form from the table serves as the nick.
      g_strdelimit (upper, "-", '_');
      value_names[n] = g_strconcat ("NMB_MESSAGE_", upper, nullptr);
      g_free (upper);
      values[n] = {bits, value_names[n], t.name};
      n++;
    }
    // n counts accepted rows, so the terminator directly follows the last one even when rows were
    // skipped. The extra element of values leaves room for it if none were.
    values[n] = NMB_ENUM_VALUES_END;
    return g_flags_register_static ("NmbMessageType", values);
  }();
  return type;
}

GType nmb_stream_status_type_get_type (void)
{
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_CREATE, "create"),
                                      NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_ENTER, "enter"),
                                      NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_LEAVE, "leave"),
                                      NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_DESTROY, "destroy"),
                                      NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_START, "start"),
                                      NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_PAUSE, "pause"),
                                      NMB_ENUM_VALUE (NMB_STREAM_STATUS_TYPE_STOP, "stop"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbStreamStatusType", values);
}

// Looks for an exact match, so a mask of several types that is not itself in the table gives
// "unknown". The result is a string literal, which callers must not free.
const gchar *nmb_message_type_get_name (NmbMessageType type)
{
  for (const auto &t : type_table)
    if (t.type == type)
      return t.name;
  return "unknown";
}

GQuark nmb_message_type_to_quark (NmbMessageType type)
{
  // The static variant keeps the pointer instead of copying the text, which is allowed because the
  // names are string literals.
  return g_quark_from_static_string (nmb_message_type_get_name (type));
}

// For a non-null message the result can be printed as it is: "(NULL)" stands in when src is
// missing, is not an NmbObject or has no name. A real name belongs to the source object and is not
// copied.
const gchar *nmb_message_get_src_name (NmbMessage *message)
{
  g_return_val_if_fail (message != nullptr, nullptr);
  if (message->src && NMB_IS_OBJECT (message->src) && NMB_OBJECT_NAME (message->src))
    return NMB_OBJECT_NAME (message->src);
  return "(NULL)";
}

// Duplicates the structure but shares the source, object, collection and streams by taking
// references. Changing fields of the copy therefore leaves the original's fields alone, while both
// refer to the same objects.
NmbMessage *nmb_message_copy (const NmbMessage *msg)
{
  g_return_val_if_fail (msg != nullptr, nullptr);
  MessageImpl *src = impl (const_cast<NmbMessage *> (msg));
  NmbMessage *copy = message_new (msg->type, msg->src, src->structure ? nmb_structure_copy (src->structure) : nullptr);
  // message_new has just stamped new values; the original's are put back so that the copy can
  // still be matched with it by seqnum.
  copy->timestamp = msg->timestamp;
  copy->seqnum = msg->seqnum;
  MessageImpl *dst = impl (copy);
  // set_object adds the reference itself, whereas collection and streams are filled in directly
  // and need their own g_object_ref.
  set_object (copy, src->object);
  dst->collection = src->collection ? NMB_STREAM_COLLECTION (g_object_ref (src->collection)) : nullptr;
  for (NmbStream *s : src->streams)
    dst->streams.push_back (NMB_STREAM (g_object_ref (s)));
  return copy;
}

// Takes over structure, which may be null. src may be null or a GObject of another class, which is
// why nmb_message_get_src_name tests the class before it asks for a name.
NmbMessage *nmb_message_new_custom (NmbMessageType type, NmbObject *src, NmbStructure *structure)
{
  g_return_val_if_fail (src == nullptr || G_IS_OBJECT (src), nullptr);
  return message_new (type, src, structure);
}

const NmbStructure *nmb_message_get_structure (NmbMessage *message)
{
  g_return_val_if_fail (message != nullptr, nullptr);
  return st (message);
}

NmbStructure *nmb_message_writable_structure (NmbMessage *message)
{
  g_return_val_if_fail (message != nullptr && nmb_message_is_writable (message), nullptr);
  MessageImpl *mi = impl (message);
  // The helper gets the structure slot, the type's name as a quark and the address of the
  // refcount, which is what a structure made on demand needs for its name and its parent link. An
  // EOS message starts without one, and the name passed for it is "eos".
  return nmb::priv::structure_on_demand (mi->structure, nmb_message_type_to_quark (message->type),
                                         &mi->message.mini_object.refcount);
}

gboolean nmb_message_has_name (NmbMessage *message, const gchar *name)
{
  g_return_val_if_fail (message != nullptr, FALSE);
  return st (message) && nmb_structure_has_name (st (message), name);
}

guint32 nmb_message_get_seqnum (NmbMessage *message)
{
  g_return_val_if_fail (message != nullptr, NMB_SEQNUM_INVALID);
  return message->seqnum;
}

void nmb_message_set_seqnum (NmbMessage *message, guint32 seqnum)
{
  g_return_if_fail (message != nullptr);
  // The invalid number is reserved: nmb_message_get_seqnum returns it for a null message.
  g_return_if_fail (seqnum != NMB_SEQNUM_INVALID);
  message->seqnum = seqnum;
}

NmbMessage *nmb_message_new_eos (NmbObject *src)
{
  return message_new (NMB_MESSAGE_EOS, src, nullptr);
}

// error must not be null and stays with the caller. details may be null and is taken over once the
// check has passed. The warning and info variants follow the same rules.
NmbMessage *nmb_message_new_error_with_details (NmbObject *src, GError *error, const gchar *debug,
                                                NmbStructure *details)
{
  g_return_val_if_fail (error != nullptr, nullptr);
  return new_error_kind (NMB_MESSAGE_ERROR, "NmbMessageError", src, error, debug, details);
}

NmbMessage *nmb_message_new_error (NmbObject *src, GError *error, const gchar *debug)
{
  return nmb_message_new_error_with_details (src, error, debug, nullptr);
}

NmbMessage *nmb_message_new_warning_with_details (NmbObject *src, GError *error, const gchar *debug,
                                                  NmbStructure *details)
{
  g_return_val_if_fail (error != nullptr, nullptr);
  return new_error_kind (NMB_MESSAGE_WARNING, "NmbMessageWarning", src, error, debug, details);
}

NmbMessage *nmb_message_new_warning (NmbObject *src, GError *error, const gchar *debug)
{
  return nmb_message_new_warning_with_details (src, error, debug, nullptr);
}

NmbMessage *nmb_message_new_info_with_details (NmbObject *src, GError *error, const gchar *debug, NmbStructure *details)
{
  g_return_val_if_fail (error != nullptr, nullptr);
  return new_error_kind (NMB_MESSAGE_INFO, "NmbMessageInfo", src, error, debug, details);
}

NmbMessage *nmb_message_new_info (NmbObject *src, GError *error, const gchar *debug)
{
  return nmb_message_new_info_with_details (src, error, debug, nullptr);
}

void nmb_message_parse_error (NmbMessage *message, GError **gerror, gchar **debug)
{
  CHECK_TYPE (message, NMB_MESSAGE_ERROR);
  parse_error_kind (message, gerror, debug);
}

void nmb_message_parse_warning (NmbMessage *message, GError **gerror, gchar **debug)
{
  CHECK_TYPE (message, NMB_MESSAGE_WARNING);
  parse_error_kind (message, gerror, debug);
}

void nmb_message_parse_info (NmbMessage *message, GError **gerror, gchar **debug)
{
  CHECK_TYPE (message, NMB_MESSAGE_INFO);
  parse_error_kind (message, gerror, debug);
}

// Lends the nested structure, or gives null when the message was built without details, as
// nmb_message_new_error does.
void nmb_message_parse_error_details (NmbMessage *message, const NmbStructure **structure)
{
  CHECK_TYPE (message, NMB_MESSAGE_ERROR);
  parse_details (message, structure);
}

void nmb_message_parse_warning_details (NmbMessage *message, const NmbStructure **structure)
{
  CHECK_TYPE (message, NMB_MESSAGE_WARNING);
  parse_details (message, structure);
}

void nmb_message_parse_info_details (NmbMessage *message, const NmbStructure **structure)
{
  CHECK_TYPE (message, NMB_MESSAGE_INFO);
  parse_details (message, structure);
}

NmbMessage *nmb_message_new_tag (NmbObject *src, NmbTagList *tag_list)
{
  g_return_val_if_fail (tag_list != nullptr, nullptr);
  NmbStructure *s = nmb_structure_new ("NmbMessageTag", "taglist", NMB_TYPE_TAG_LIST, tag_list, nullptr);
  // The constructor takes over the caller's reference. The structure holds the list through its
  // own value by now, so the passed reference is dropped.
  nmb_tag_list_unref (tag_list);
  return message_new (NMB_MESSAGE_TAG, src, s);
}

void nmb_message_parse_tag (NmbMessage *message, NmbTagList **tag_list)
{
  CHECK_TYPE (message, NMB_MESSAGE_TAG);
  if (tag_list == nullptr)
    return;
  // The structure's value keeps its hold on the list, and the caller gets a further reference to
  // release with nmb_tag_list_unref.
  const GValue *v = field (message, "taglist");
  *tag_list = v && G_VALUE_HOLDS (v, NMB_TYPE_TAG_LIST)
                  ? nmb_tag_list_ref (static_cast<NmbTagList *> (g_value_get_boxed (v)))
                  : nullptr;
}

NmbMessage *nmb_message_new_buffering (NmbObject *src, gint percent)
{
  // Both ends are allowed: 0 and 100 give a message, -1 and 101 give null.
  g_return_val_if_fail (percent >= 0 && percent <= 100, nullptr);
  // Mode and rates start as defaults until nmb_message_set_buffering_stats replaces them. The cast
  // on the last -1 matters: the arguments are variadic and a G_TYPE_INT64 value is read as 64
  // bits, while a plain -1 would be passed as an int.
  return message_new (NMB_MESSAGE_BUFFERING, src,
                      nmb_structure_new ("NmbMessageBuffering", "buffer-percent", G_TYPE_INT, percent, "buffering-mode",
                                         NMB_TYPE_BUFFERING_MODE, NMB_BUFFERING_STREAM, "avg-in-rate", G_TYPE_INT, -1,
                                         "avg-out-rate", G_TYPE_INT, -1, "buffering-left", G_TYPE_INT64, (gint64)-1,
                                         nullptr));
}

void nmb_message_parse_buffering (NmbMessage *message, gint *percent)
{
  CHECK_TYPE (message, NMB_MESSAGE_BUFFERING);
  read (message, "buffer-percent", percent);
}

// Leaves buffer-percent as the constructor set it. On a message that is not writable, wst logs and
// nothing is changed.
void nmb_message_set_buffering_stats (NmbMessage *message, NmbBufferingMode mode, gint avg_in, gint avg_out,
                                      gint64 buffering_left)
{
  CHECK_TYPE (message, NMB_MESSAGE_BUFFERING);
  if (NmbStructure *s = wst (message))
    nmb::priv::set_buffering_stats (s, mode, avg_in, avg_out, buffering_left);
}

void nmb_message_parse_buffering_stats (NmbMessage *message, NmbBufferingMode *mode, gint *avg_in, gint *avg_out,
                                        gint64 *buffering_left)
{
  CHECK_TYPE (message, NMB_MESSAGE_BUFFERING);
  nmb::priv::read_buffering_stats (st (message), mode, avg_in, avg_out, buffering_left);
}

NmbMessage *nmb_message_new_state_changed (NmbObject *src, NmbState oldstate, NmbState newstate, NmbState pending)
{
  return message_new (NMB_MESSAGE_STATE_CHANGED, src,
                      nmb_structure_new ("NmbMessageStateChanged", "old-state", state_type (), oldstate, "new-state",
                                         state_type (), newstate, "pending-state", state_type (), pending, nullptr));
}

void nmb_message_parse_state_changed (NmbMessage *message, NmbState *oldstate, NmbState *newstate, NmbState *pending)
{
  CHECK_TYPE (message, NMB_MESSAGE_STATE_CHANGED);
  read (message, "old-state", oldstate);
  read (message, "new-state", newstate);
  read (message, "pending-state", pending);
}

NmbMessage *nmb_message_new_step_done (NmbObject *src, NmbFormat format, guint64 amount, gdouble rate, gboolean flush,
                                       gboolean intermediate, guint64 duration, gboolean eos)
{
  // The variadic list is made of name, GType and value, and ends with nullptr. Nothing converts
  // the values, so their C types must fit the GTypes: amount and duration are 64 bits wide and
  // rate is a double.
  return message_new (NMB_MESSAGE_STEP_DONE, src,
                      nmb_structure_new ("NmbMessageStepDone", "format", NMB_TYPE_FORMAT, format, "amount",
                                         G_TYPE_UINT64, amount, "rate", G_TYPE_DOUBLE, rate, "flush", G_TYPE_BOOLEAN,
                                         flush, "intermediate", G_TYPE_BOOLEAN, intermediate, "duration", G_TYPE_UINT64,
                                         duration, "eos", G_TYPE_BOOLEAN, eos, nullptr));
}

void nmb_message_parse_step_done (NmbMessage *message, NmbFormat *format, guint64 *amount, gdouble *rate,
                                  gboolean *flush, gboolean *intermediate, guint64 *duration, gboolean *eos)
{
  CHECK_TYPE (message, NMB_MESSAGE_STEP_DONE);
  read (message, "format", format);
  read (message, "amount", amount);
  read (message, "rate", rate);
  read (message, "flush", flush);
  read (message, "intermediate", intermediate);
  read (message, "duration", duration);
  read (message, "eos", eos);
}

// The clock goes into the object slot rather than the structure, while ready is an ordinary field.
// set_object adds a reference and accepts null, so the caller keeps its own.
NmbMessage *nmb_message_new_clock_provide (NmbObject *src, NmbClock *clock, gboolean ready)
{
  NmbMessage *m = message_new (NMB_MESSAGE_CLOCK_PROVIDE, src,
                               nmb_structure_new ("NmbMessageClockProvide", "ready", G_TYPE_BOOLEAN, ready, nullptr));
  set_object (m, clock);
  return m;
}

// clock is lent without a new reference: a caller that wants it beyond the life of the message
// must take its own. It is null when the slot was left empty, as in a message made with
// nmb_message_new_custom.
void nmb_message_parse_clock_provide (NmbMessage *message, NmbClock **clock, gboolean *ready)
{
  CHECK_TYPE (message, NMB_MESSAGE_CLOCK_PROVIDE);
  if (clock)
    *clock = reinterpret_cast<NmbClock *> (impl (message)->object);
  read (message, "ready", ready);
}

NmbMessage *nmb_message_new_clock_lost (NmbObject *src, NmbClock *clock)
{
  // The empty structure gives the message a name for nmb_message_has_name, although its payload is
  // the clock in the object slot.
  NmbMessage *m = message_new (NMB_MESSAGE_CLOCK_LOST, src, nmb_structure_new_empty ("NmbMessageClockLost"));
  set_object (m, clock);
  return m;
}

// Lends the clock on the same terms as nmb_message_parse_clock_provide.
void nmb_message_parse_clock_lost (NmbMessage *message, NmbClock **clock)
{
  CHECK_TYPE (message, NMB_MESSAGE_CLOCK_LOST);
  if (clock)
    *clock = reinterpret_cast<NmbClock *> (impl (message)->object);
}

// Same layout as a clock-lost message; the type and the structure name tell the two apart.
NmbMessage *nmb_message_new_new_clock (NmbObject *src, NmbClock *clock)
{
  NmbMessage *m = message_new (NMB_MESSAGE_NEW_CLOCK, src, nmb_structure_new_empty ("NmbMessageNewClock"));
  set_object (m, clock);
  return m;
}

// The clock is borrowed from the message here too, so it must not be unreffed by the caller.
void nmb_message_parse_new_clock (NmbMessage *message, NmbClock **clock)
{
  CHECK_TYPE (message, NMB_MESSAGE_NEW_CLOCK);
  if (clock)
    *clock = reinterpret_cast<NmbClock *> (impl (message)->object);
}

NmbMessage *nmb_message_new_stream_status (NmbObject *src, NmbStreamStatusType type, NmbElement *owner)
{
  NmbMessage *m =
      message_new (NMB_MESSAGE_STREAM_STATUS, src,
                   nmb_structure_new ("NmbMessageStreamStatus", "type", NMB_TYPE_STREAM_STATUS_TYPE, type, nullptr));
  // The object slot serves the owner element here, not a clock. Since the slot is an untyped
  // GObject, the message type is what tells a reader how to cast it.
  set_object (m, owner);
  return m;
}

// type is read from the structure, while owner is borrowed from the object slot and comes without
// a new reference.
void nmb_message_parse_stream_status (NmbMessage *message, NmbStreamStatusType *type, NmbElement **owner)
{
  CHECK_TYPE (message, NMB_MESSAGE_STREAM_STATUS);
  read (message, "type", type);
  if (owner)
    *owner = reinterpret_cast<NmbElement *> (impl (message)->object);
}

// The caller supplies the whole structure and gives it up. Its name and fields are free, as
// nothing beyond its presence is checked; readers get at it through nmb_message_get_structure.
NmbMessage *nmb_message_new_application (NmbObject *src, NmbStructure *structure)
{
  g_return_val_if_fail (structure != nullptr, nullptr);
  return message_new (NMB_MESSAGE_APPLICATION, src, structure);
}

// Same handover as for application messages; the type alone tells the two kinds apart.
NmbMessage *nmb_message_new_element (NmbObject *src, NmbStructure *structure)
{
  g_return_val_if_fail (structure != nullptr, nullptr);
  return message_new (NMB_MESSAGE_ELEMENT, src, structure);
}

NmbMessage *nmb_message_new_segment_start (NmbObject *src, NmbFormat format, gint64 position)
{
  // format says how position is to be read, so the two are stored and parsed together. position is
  // signed, hence G_TYPE_INT64.
  return message_new (NMB_MESSAGE_SEGMENT_START, src,
                      nmb_structure_new ("NmbMessageSegmentStart", "format", NMB_TYPE_FORMAT, format, "position",
                                         G_TYPE_INT64, position, nullptr));
}

void nmb_message_parse_segment_start (NmbMessage *message, NmbFormat *format, gint64 *position)
{
  CHECK_TYPE (message, NMB_MESSAGE_SEGMENT_START);
  read (message, "format", format);
  read (message, "position", position);
}

NmbMessage *nmb_message_new_segment_done (NmbObject *src, NmbFormat format, gint64 position)
{
  return message_new (NMB_MESSAGE_SEGMENT_DONE, src,
                      nmb_structure_new ("NmbMessageSegmentDone", "format", NMB_TYPE_FORMAT, format, "position",
                                         G_TYPE_INT64, position, nullptr));
}

void nmb_message_parse_segment_done (NmbMessage *message, NmbFormat *format, gint64 *position)
{
  CHECK_TYPE (message, NMB_MESSAGE_SEGMENT_DONE);
  read (message, "format", format);
  read (message, "position", position);
}

// With no structure, the message says that the duration changed but not what it is now.
NmbMessage *nmb_message_new_duration_changed (NmbObject *src)
{
  return message_new (NMB_MESSAGE_DURATION_CHANGED, src, nullptr);
}

NmbMessage *nmb_message_new_latency (NmbObject *src)
{
  return message_new (NMB_MESSAGE_LATENCY, src, nullptr);
}

NmbMessage *nmb_message_new_async_start (NmbObject *src)
{
  return message_new (NMB_MESSAGE_ASYNC_START, src, nullptr);
}

NmbMessage *nmb_message_new_async_done (NmbObject *src, NmbClockTime running_time)
{
  // The value is handed over as G_TYPE_UINT64, so NmbClockTime has to stay a 64-bit type.
  return message_new (NMB_MESSAGE_ASYNC_DONE, src,
                      nmb_structure_new ("NmbMessageAsyncDone", "running-time", G_TYPE_UINT64, running_time, nullptr));
}

void nmb_message_parse_async_done (NmbMessage *message, NmbClockTime *running_time)
{
  CHECK_TYPE (message, NMB_MESSAGE_ASYNC_DONE);
  read (message, "running-time", running_time);
}

NmbMessage *nmb_message_new_request_state (NmbObject *src, NmbState state)
{
  return message_new (NMB_MESSAGE_REQUEST_STATE, src,
                      nmb_structure_new ("NmbMessageRequestState", "new-state", state_type (), state, nullptr));
}

void nmb_message_parse_request_state (NmbMessage *message, NmbState *state)
{
  // State-changed messages have a new-state field as well; the type check keeps one of them from
  // being read as a request.
  CHECK_TYPE (message, NMB_MESSAGE_REQUEST_STATE);
  read (message, "new-state", state);
}

NmbMessage *nmb_message_new_qos (NmbObject *src, gboolean live, guint64 running_time, guint64 stream_time,
                                 guint64 timestamp, guint64 duration)
{
  // The five arguments are followed by defaults that the two setters below overwrite: jitter,
  // proportion and quality in one call, format and the two counters in the other. (guint64)-1 is
  // the largest 64-bit value. The casts and the decimal point in 1.0 give the variadic arguments
  // the width and kind that their GTypes read.
  return message_new (
      NMB_MESSAGE_QOS, src,
      nmb_structure_new ("NmbMessageQOS", "live", G_TYPE_BOOLEAN, live, "running-time", G_TYPE_UINT64, running_time,
                         "stream-time", G_TYPE_UINT64, stream_time, "timestamp", G_TYPE_UINT64, timestamp, "duration",
                         G_TYPE_UINT64, duration, "jitter", G_TYPE_INT64, (gint64)0, "proportion", G_TYPE_DOUBLE, 1.0,
                         "quality", G_TYPE_INT, 1000000, "format", NMB_TYPE_FORMAT, NMB_FORMAT_UNDEFINED, "processed",
                         G_TYPE_UINT64, (guint64)-1, "dropped", G_TYPE_UINT64, (guint64)-1, nullptr));
}

void nmb_message_parse_qos (NmbMessage *message, gboolean *live, guint64 *running_time, guint64 *stream_time,
                            guint64 *timestamp, guint64 *duration)
{
  CHECK_TYPE (message, NMB_MESSAGE_QOS);
  read (message, "live", live);
  read (message, "running-time", running_time);
  read (message, "stream-time", stream_time);
  read (message, "timestamp", timestamp);
  read (message, "duration", duration);
}

// Replaces the three values in one call and leaves the times and counters as they are. A message
// that is not writable stays unchanged.
void nmb_message_set_qos_values (NmbMessage *message, gint64 jitter, gdouble proportion, gint quality)
{
  CHECK_TYPE (message, NMB_MESSAGE_QOS);
  if (NmbStructure *s = wst (message))
    nmb_structure_set (s, "jitter", G_TYPE_INT64, jitter, "proportion", G_TYPE_DOUBLE, proportion, "quality",
                       G_TYPE_INT, quality, nullptr);
}

void nmb_message_parse_qos_values (NmbMessage *message, gint64 *jitter, gdouble *proportion, gint *quality)
{
  CHECK_TYPE (message, NMB_MESSAGE_QOS);
  read (message, "jitter", jitter);
  read (message, "proportion", proportion);
  read (message, "quality", quality);
}

// format applies to both counters, so the three are set together.
void nmb_message_set_qos_stats (NmbMessage *message, NmbFormat format, guint64 processed, guint64 dropped)
{
  CHECK_TYPE (message, NMB_MESSAGE_QOS);
  if (NmbStructure *s = wst (message))
    nmb_structure_set (s, "format", NMB_TYPE_FORMAT, format, "processed", G_TYPE_UINT64, processed, "dropped",
                       G_TYPE_UINT64, dropped, nullptr);
}

// Until nmb_message_set_qos_stats has run, the fields hold the undefined format and (guint64)-1
// for both counters.
void nmb_message_parse_qos_stats (NmbMessage *message, NmbFormat *format, guint64 *processed, guint64 *dropped)
{
  CHECK_TYPE (message, NMB_MESSAGE_QOS);
  read (message, "format", format);
  read (message, "processed", processed);
  read (message, "dropped", dropped);
}

NmbMessage *nmb_message_new_reset_time (NmbObject *src, NmbClockTime running_time)
{
  return message_new (NMB_MESSAGE_RESET_TIME, src,
                      nmb_structure_new ("NmbMessageResetTime", "running-time", G_TYPE_UINT64, running_time, nullptr));
}

void nmb_message_parse_reset_time (NmbMessage *message, NmbClockTime *running_time)
{
  CHECK_TYPE (message, NMB_MESSAGE_RESET_TIME);
  read (message, "running-time", running_time);
}

// Starts without a group-id field; nmb_message_set_group_id adds it while the message is still
// writable.
NmbMessage *nmb_message_new_stream_start (NmbObject *src)
{
  return message_new (NMB_MESSAGE_STREAM_START, src, nmb_structure_new_empty ("NmbMessageStreamStart"));
}

void nmb_message_set_group_id (NmbMessage *message, guint group_id)
{
  CHECK_TYPE (message, NMB_MESSAGE_STREAM_START);
  // Refusing the invalid id keeps it out of the field, so that a missing id shows as a missing
  // field.
  g_return_if_fail (group_id != NMB_GROUP_ID_INVALID);
  if (NmbStructure *s = wst (message))
    nmb_structure_set (s, "group-id", G_TYPE_UINT, group_id, nullptr);
}

// FALSE means that the type is wrong or that no id has been set, and *group_id is left untouched
// then. Passing null for group_id just asks whether there is one.
gboolean nmb_message_parse_group_id (NmbMessage *message, guint *group_id)
{
  g_return_val_if_fail (message != nullptr && message->type == NMB_MESSAGE_STREAM_START, FALSE);
  const GValue *v = field (message, "group-id");
  if (v == nullptr || !G_VALUE_HOLDS_UINT (v))
    return FALSE;
  if (group_id)
    *group_id = g_value_get_uint (v);
  return TRUE;
}

NmbMessage *nmb_message_new_need_context (NmbObject *src, const gchar *context_type)
{
  g_return_val_if_fail (context_type != nullptr, nullptr);
  return message_new (
      NMB_MESSAGE_NEED_CONTEXT, src,
      nmb_structure_new ("NmbMessageNeedContext", "context-type", G_TYPE_STRING, context_type, nullptr));
}

// Goes by the field and not by the message type, so other messages with a context-type string are
// accepted too. *context_type is set to null when the string is absent. A string that is found
// belongs to the message and must not be freed.
gboolean nmb_message_parse_context_type (NmbMessage *message, const gchar **context_type)
{
  g_return_val_if_fail (message != nullptr, FALSE);
  const gchar *t = st (message) ? nmb_structure_get_string (st (message), "context-type") : nullptr;
  if (context_type)
    *context_type = t;
  return t != nullptr;
}

NmbMessage *nmb_message_new_property_notify (NmbObject *src, const gchar *property_name, GValue *val)
{
  g_return_val_if_fail (property_name != nullptr, nullptr);
  // src is required here because it is the object whose property is reported, and
  // nmb_message_parse_property_notify hands it back as such.
  g_return_val_if_fail (src != nullptr && G_IS_OBJECT (src), nullptr);
  NmbStructure *s =
      nmb_structure_new ("NmbMessagePropertyNotify", "property-name", G_TYPE_STRING, property_name, nullptr);
  /* The message takes the value: its contents move into the structure, its holder is freed. */
  if (val) {
    nmb_structure_take_value (s, "property-value", val);
    // The holder is released with g_free, so val has to come from GLib's allocator, not from the
    // stack, and must not be used by the caller afterwards. A null val leaves the field out, and
    // the parser then gives null.
    g_free (val);
  }
  return message_new (NMB_MESSAGE_PROPERTY_NOTIFY, src, s);
}

// The object, the name and the value are lent: the caller gets neither references nor copies and
// must not free them. Each out pointer may be null.
void nmb_message_parse_property_notify (NmbMessage *message, NmbObject **object, const gchar **property_name,
                                        const GValue **property_value)
{
  CHECK_TYPE (message, NMB_MESSAGE_PROPERTY_NOTIFY);
  if (object)
    *object = message->src;
  if (property_name)
    *property_name = st (message) ? nmb_structure_get_string (st (message), "property-name") : nullptr;
  if (property_value)
    *property_value = field (message, "property-value");
}

NmbMessage *nmb_message_new_stream_collection (NmbObject *src, NmbStreamCollection *collection)
{
  // The type check also refuses null, so a message built here has its collection set. The message
  // takes its own reference and the caller keeps the one it had.
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), nullptr);
  NmbMessage *m =
      message_new (NMB_MESSAGE_STREAM_COLLECTION, src, nmb_structure_new_empty ("NmbMessageStreamCollection"));
  impl (m)->collection = NMB_STREAM_COLLECTION (g_object_ref (collection));
  return m;
}

// Unlike the clock parsers, this returns a new reference, which the caller must release with
// g_object_unref. Null comes back for a message of this type that was made without a collection.
void nmb_message_parse_stream_collection (NmbMessage *message, NmbStreamCollection **collection)
{
  CHECK_TYPE (message, NMB_MESSAGE_STREAM_COLLECTION);
  if (collection)
    *collection =
        impl (message)->collection ? NMB_STREAM_COLLECTION (g_object_ref (impl (message)->collection)) : nullptr;
}

// Starts with the full collection and an empty list of streams. The selected ones are added
// afterwards with nmb_message_streams_selected_add.
NmbMessage *nmb_message_new_streams_selected (NmbObject *src, NmbStreamCollection *collection)
{
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), nullptr);
  NmbMessage *m =
      message_new (NMB_MESSAGE_STREAMS_SELECTED, src, nmb_structure_new_empty ("NmbMessageStreamsSelected"));
  impl (m)->collection = NMB_STREAM_COLLECTION (g_object_ref (collection));
  return m;
}

// The caller owns the returned reference, as with nmb_message_parse_stream_collection. The
// selected streams are read separately, by size and index.
void nmb_message_parse_streams_selected (NmbMessage *message, NmbStreamCollection **collection)
{
  CHECK_TYPE (message, NMB_MESSAGE_STREAMS_SELECTED);
  if (collection)
    *collection =
        impl (message)->collection ? NMB_STREAM_COLLECTION (g_object_ref (impl (message)->collection)) : nullptr;
}

void nmb_message_streams_selected_add (NmbMessage *message, NmbStream *stream)
{
  CHECK_TYPE (message, NMB_MESSAGE_STREAMS_SELECTED);
  g_return_if_fail (NMB_IS_STREAM (stream));
  // The list lives outside the structure, so wst is not involved and writability is checked here.
  // Streams keep the order in which they were added, and one added twice is listed twice.
  g_return_if_fail (nmb_message_is_writable (message));
  impl (message)->streams.push_back (NMB_STREAM (g_object_ref (stream)));
}

// Gives the upper bound for the index of nmb_message_streams_selected_get_stream. 0 stands for an
// empty list as well as for a null message or one of another type.
guint nmb_message_streams_selected_get_size (NmbMessage *message)
{
  g_return_val_if_fail (message != nullptr && message->type == NMB_MESSAGE_STREAMS_SELECTED, 0);
  return (guint)impl (message)->streams.size ();
}

NmbStream *nmb_message_streams_selected_get_stream (NmbMessage *message, guint idx)
{
  g_return_val_if_fail (message != nullptr && message->type == NMB_MESSAGE_STREAMS_SELECTED, nullptr);
  auto &v = impl (message)->streams;
  // With three streams, indexes 0 to 2 give a stream and 3 gives null without a warning. The
  // stream comes with a new reference that the caller must release.
  return idx < v.size () ? NMB_STREAM (g_object_ref (v[idx])) : nullptr;
}

/* Sink messages are events carrying a message to be posted by the sink that receives them. */
NmbEvent *nmb_event_new_sink_message (const gchar *name, NmbMessage *msg)
{
  // name becomes the name of the structure, while the message sits in the field called "message",
  // where the parser looks for it. The caller's reference on msg is not consumed.
  g_return_val_if_fail (name != nullptr && msg != nullptr, nullptr);
  return nmb_event_new_custom (NMB_EVENT_SINK_MESSAGE,
                               nmb_structure_new (name, "message", NMB_TYPE_MESSAGE, msg, nullptr));
}

void nmb_event_parse_sink_message (NmbEvent *event, NmbMessage **msg)
{
  g_return_if_fail (event != nullptr && NMB_EVENT_TYPE (event) == NMB_EVENT_SINK_MESSAGE);
  if (msg == nullptr)
    return;
  // An event without a structure, or whose field is missing or of another type, gives null.
  // Otherwise the caller receives its own reference, so the message can outlive the event.
  const NmbStructure *s = nmb_event_get_structure (event);
  const GValue *v = s ? nmb_structure_get_value (s, "message") : nullptr;
  *msg = v && G_VALUE_HOLDS (v, NMB_TYPE_MESSAGE) ? nmb_message_ref (static_cast<NmbMessage *> (g_value_get_boxed (v)))
                                                  : nullptr;
}

} // extern "C"
