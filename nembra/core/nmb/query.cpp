/*
 * Implements queries: reference-counted messages that carry a question and have the answer written
 * back into the same object. A constructor builds a structure of named fields, with placeholder
 * values where the answer will go; a setter overwrites those fields and a parser reads them back,
 * so the three must agree on field names and types. Allocation and scheduling queries also keep
 * entries in vectors beside the structure, reached by index. Setters need a writable query, which
 * wst or an explicit check enforces, while parsers also work on shared ones.
 */
#include <nmb/printf.h>
#include <nmb/structurefield-private.h>
#include <nmb/typeregistration-private.h>
#include <nmb/query.h>

#include <vector>

namespace {

// Owns one reference to the pool when it is set. There is no destructor, so code that drops or
// overwrites an entry must release the pool by hand; this holds for the allocator and structure in
// the two entry types below as well.
struct PoolEntry {
  NmbBufferPool *pool; /* a GObject when set */
  guint size, min_buffers, max_buffers;
};

struct ParamEntry {
  NmbAllocator *allocator;
  // Filled in for every entry: when the caller gives no parameters, the add and set functions
  // store the initialised defaults.
  NmbAllocationParams params;
};

// Owns its own copy of the parameter structure, or null when the meta was added without
// parameters.
struct MetaEntry {
  GType api;
  NmbStructure *params;
};

// The query must stay the first member, because impl casts the public pointer straight to this
// type. Objects are made with new and destroyed with delete so that the vectors are constructed
// and destructed properly.
struct QueryImpl {
  NmbQuery query;
  // Owned by the query, and may be null: a drain query starts without one, and a custom query may
  // too.
  NmbStructure *structure;
  /* The allocation and scheduling lists hold objects and GTypes, which have no text form; they
   * live beside the structure. */
  std::vector<PoolEntry> pools;
  std::vector<ParamEntry> params;
  std::vector<MetaEntry> metas;
  std::vector<NmbPadMode> modes;
};

QueryImpl *impl (NmbQuery *q)
{
  return reinterpret_cast<QueryImpl *> (q);
}

struct TypeEntry {
  NmbQueryType type;
  const char *name;
  const char *value_name;
};

// Serves both the name lookup and the registration of the enum type, so a new query type needs a
// row here. A type without a row is reported as "unknown".
const TypeEntry type_table[] = {
    {NMB_QUERY_UNKNOWN, "unknown", "NMB_QUERY_UNKNOWN"},
    {NMB_QUERY_POSITION, "position", "NMB_QUERY_POSITION"},
    {NMB_QUERY_DURATION, "duration", "NMB_QUERY_DURATION"},
    {NMB_QUERY_LATENCY, "latency", "NMB_QUERY_LATENCY"},
    {NMB_QUERY_JITTER, "jitter", "NMB_QUERY_JITTER"},
    {NMB_QUERY_RATE, "rate", "NMB_QUERY_RATE"},
    {NMB_QUERY_SEEKING, "seeking", "NMB_QUERY_SEEKING"},
    {NMB_QUERY_SEGMENT, "segment", "NMB_QUERY_SEGMENT"},
    {NMB_QUERY_CONVERT, "convert", "NMB_QUERY_CONVERT"},
    {NMB_QUERY_FORMATS, "formats", "NMB_QUERY_FORMATS"},
    {NMB_QUERY_BUFFERING, "buffering", "NMB_QUERY_BUFFERING"},
    {NMB_QUERY_CUSTOM, "custom", "NMB_QUERY_CUSTOM"},
    {NMB_QUERY_URI, "uri", "NMB_QUERY_URI"},
    {NMB_QUERY_ALLOCATION, "allocation", "NMB_QUERY_ALLOCATION"},
    {NMB_QUERY_SCHEDULING, "scheduling", "NMB_QUERY_SCHEDULING"},
    {NMB_QUERY_ACCEPT_CAPS, "accept-caps", "NMB_QUERY_ACCEPT_CAPS"},
    {NMB_QUERY_CAPS, "caps", "NMB_QUERY_CAPS"},
    {NMB_QUERY_DRAIN, "drain", "NMB_QUERY_DRAIN"},
    {NMB_QUERY_CONTEXT, "context", "NMB_QUERY_CONTEXT"},
    {NMB_QUERY_BITRATE, "bitrate", "NMB_QUERY_BITRATE"},
    {NMB_QUERY_SELECTABLE, "selectable", "NMB_QUERY_SELECTABLE"},
};

// Releases what the entries own before emptying the vectors, since clearing a vector of these
// plain structs would only forget the pointers.
void clear_lists (QueryImpl *qi)
{
  for (auto &p : qi->pools)
    if (p.pool)
      g_object_unref (p.pool);
  for (auto &p : qi->params)
    if (p.allocator)
      g_object_unref (p.allocator);
  for (auto &m : qi->metas)
    if (m.params)
      nmb_structure_free (m.params);
  qi->pools.clear ();
  qi->params.clear ();
  qi->metas.clear ();
  qi->modes.clear ();
}

// Runs when the last reference goes. The structure's link to the query's refcount is cut before
// the structure is freed, and the delete comes last because that refcount lives inside the object.
void query_free (NmbMiniObject *obj)
{
  auto *qi = reinterpret_cast<QueryImpl *> (obj);
  if (qi->structure) {
    nmb_structure_set_parent_refcount (qi->structure, nullptr);
    nmb_structure_free (qi->structure);
  }
  clear_lists (qi);
  delete qi;
}

NmbMiniObject *query_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_query_copy (reinterpret_cast<const NmbQuery *> (obj)));
}

// Takes ownership of the structure, which query_free later frees. The structure is given the
// address of the query's refcount, tying its mutability to that of the query. A null structure is
// accepted and leaves the field null.
NmbQuery *query_new (NmbQueryType type, NmbStructure *structure)
{
  auto *qi = new QueryImpl ();
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (&qi->query), 0, NMB_TYPE_QUERY, query_copy, nullptr, query_free);
  qi->query.type = type;
  qi->structure = structure;
  if (structure)
    nmb_structure_set_parent_refcount (structure, &qi->query.mini_object.refcount);
  return &qi->query;
}

const NmbStructure *st (NmbQuery *q)
{
  return impl (q)->structure;
}

bool writable (NmbQuery *q)
{
  return nmb_query_is_writable (q);
}

/* Writable structure access for setters; refuses shared queries with a critical. */
NmbStructure *wst (NmbQuery *q)
{
  // Checked here so that the message can name the query and its type. Setters treat the null
  // result as a refused write and leave the query unchanged.
  if (!writable (q)) {
    g_critical ("query %p of type %s is not writable", (void *)q, NMB_QUERY_TYPE_NAME (q));
    return nullptr;
  }
  return nmb_query_writable_structure (q);
}

// T has to match the type the field was stored with. The output pointer is passed on even when
// null, since callers use null for values they do not want.
template <typename T>
void get (NmbQuery *q, const char *name, T *out)
{
  nmb::priv::read_field (st (q), name, out);
}

// Returns a borrowed pointer: g_value_get_boxed adds no reference, so the caps last only as long
// as the field keeps them, and a caller that needs them longer must take its own reference. A
// missing structure, a missing field or a field of another type gives null.
NmbCaps *get_caps (NmbQuery *q, const char *name)
{
  const GValue *v = st (q) ? nmb_structure_get_value (st (q), name) : nullptr;
  return v && G_VALUE_HOLDS (v, NMB_TYPE_CAPS) ? static_cast<NmbCaps *> (g_value_get_boxed (v)) : nullptr;
}

// Returns a newly allocated string. The structure's text is a temporary and is freed here; a query
// with no structure, such as a new drain query, prints a fixed note in its place.
gchar *print_query (gconstpointer p)
{
  auto *q = static_cast<NmbQuery *> (const_cast<gpointer> (p));
  gchar *text = st (q) ? nmb_structure_to_string (st (q)) : nullptr;
  gchar *out = g_strdup_printf ("query %s %s", NMB_QUERY_TYPE_NAME (q), text ? text : "(no structure)");
  g_free (text);
  return out;
}

// Contains a plain return, so it fits void functions only; functions with a result spell out
// g_return_val_if_fail. It stands first in its callers, so a null query or one of the wrong type
// leaves the outputs untouched.
#define CHECK_TYPE(q, t) g_return_if_fail ((q) != nullptr && NMB_QUERY_TYPE (q) == (t))

} // namespace

extern "C" {

GType nmb_query_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::mini_object_boxed_type_once (id, "NmbQuery", print_query);
}

GType nmb_query_type_get_type (void)
{
  // Static, so that the id registered on the first call is still there for later ones.
  static gsize id = 0;
  return nmb::priv::enum_type_from_table (id, "NmbQueryType", type_table);
}

GType nmb_buffering_mode_get_type (void)
{
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_BUFFERING_STREAM, "stream"),
                                      NMB_ENUM_VALUE (NMB_BUFFERING_DOWNLOAD, "download"),
                                      NMB_ENUM_VALUE (NMB_BUFFERING_TIMESHIFT, "timeshift"),
                                      NMB_ENUM_VALUE (NMB_BUFFERING_LIVE, "live"), NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbBufferingMode", values);
}

GType nmb_scheduling_flags_get_type (void)
{
  static const GFlagsValue values[] = {NMB_ENUM_VALUE (NMB_SCHEDULING_FLAG_SEEKABLE, "seekable"),
                                       NMB_ENUM_VALUE (NMB_SCHEDULING_FLAG_SEQUENTIAL, "sequential"),
                                       NMB_ENUM_VALUE (NMB_SCHEDULING_FLAG_BANDWIDTH_LIMITED, "bandwidth-limited"),
                                       NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbSchedulingFlags", values);
}

// Searches the table in order and returns a string literal, which the caller must not free.
const gchar *nmb_query_type_get_name (NmbQueryType type)
{
  for (const auto &t : type_table)
    if (t.type == type)
      return t.name;
  return "unknown";
}

GQuark nmb_query_type_to_quark (NmbQueryType type)
{
  // GLib keeps the pointer instead of copying the text, which works because the names are
  // literals. Types without a table row all share the quark for "unknown".
  return g_quark_from_static_string (nmb_query_type_get_name (type));
}

NmbQueryTypeFlags nmb_query_type_get_flags (NmbQueryType type)
{
  // The flags sit in the low bits of the type value, below NMB_QUERY_NUM_SHIFT. With a shift of 8,
  // for instance, the mask would be (1 << 8) - 1 = 255, which keeps the lowest eight bits.
  return (NmbQueryTypeFlags)((guint)type & ((1u << NMB_QUERY_NUM_SHIFT) - 1));
}

// Structures are duplicated, while pools and allocators are shared through an extra reference. The
// copy has a refcount of its own, so changing its fields or lists leaves the source as it was.
NmbQuery *nmb_query_copy (const NmbQuery *q)
{
  g_return_val_if_fail (q != nullptr, nullptr);
  QueryImpl *src = impl (const_cast<NmbQuery *> (q));
  NmbQuery *copy = query_new (q->type, src->structure ? nmb_structure_copy (src->structure) : nullptr);
  QueryImpl *dst = impl (copy);
  for (const auto &p : src->pools)
    dst->pools.push_back ({p.pool ? static_cast<NmbBufferPool *> (g_object_ref (p.pool)) : nullptr, p.size,
                           p.min_buffers, p.max_buffers});
  for (const auto &p : src->params)
    dst->params.push_back ({p.allocator ? NMB_ALLOCATOR (g_object_ref (p.allocator)) : nullptr, p.params});
  // Each entry frees its own parameters, so sharing the pointer between source and copy would free
  // it twice.
  for (const auto &m : src->metas)
    dst->metas.push_back ({m.api, m.params ? nmb_structure_copy (m.params) : nullptr});
  dst->modes = src->modes;
  return copy;
}

// Takes ownership of the structure, which may be null. The type is not checked against the table.
NmbQuery *nmb_query_new_custom (NmbQueryType type, NmbStructure *structure)
{
  return query_new (type, structure);
}

// The result still belongs to the query and must not be freed; it is null for a query without a
// structure.
const NmbStructure *nmb_query_get_structure (NmbQuery *query)
{
  g_return_val_if_fail (query != nullptr, nullptr);
  return st (query);
}

// Refuses a null or shared query with null. The type's quark and the refcount address are passed
// along so that a structure made at this point gets a name and the same tie to the query as one
// given to query_new.
NmbStructure *nmb_query_writable_structure (NmbQuery *query)
{
  g_return_val_if_fail (query != nullptr && writable (query), nullptr);
  QueryImpl *qi = impl (query);
  return nmb::priv::structure_on_demand (qi->structure, nmb_query_type_to_quark (query->type),
                                         &qi->query.mini_object.refcount);
}

/* ---- position, duration, latency, seeking, segment, convert ---- */

NmbQuery *nmb_query_new_position (NmbFormat format)
{
  // The current position starts at -1, so a query that nobody answered can be told from one
  // answered with position 0.
  return query_new (NMB_QUERY_POSITION, nmb_structure_new ("NmbQueryPosition", "format", NMB_TYPE_FORMAT, format,
                                                           "current", G_TYPE_INT64, (gint64)-1, nullptr));
}

// Writes the format together with the value, because a position means nothing without its unit.
void nmb_query_set_position (NmbQuery *query, NmbFormat format, gint64 cur)
{
  CHECK_TYPE (query, NMB_QUERY_POSITION);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "format", NMB_TYPE_FORMAT, format, "current", G_TYPE_INT64, cur, nullptr);
}

void nmb_query_parse_position (NmbQuery *query, NmbFormat *format, gint64 *cur)
{
  CHECK_TYPE (query, NMB_QUERY_POSITION);
  // Gives the output a defined value for the case where the field cannot be read, for example in a
  // custom-built query of this type that lacks it.
  if (cur)
    *cur = -1;
  get (query, "format", format);
  get (query, "current", cur);
}

NmbQuery *nmb_query_new_duration (NmbFormat format)
{
  // As with position, -1 stands for a duration that has not been filled in.
  return query_new (NMB_QUERY_DURATION, nmb_structure_new ("NmbQueryDuration", "format", NMB_TYPE_FORMAT, format,
                                                           "duration", G_TYPE_INT64, (gint64)-1, nullptr));
}

void nmb_query_set_duration (NmbQuery *query, NmbFormat format, gint64 duration)
{
  CHECK_TYPE (query, NMB_QUERY_DURATION);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "format", NMB_TYPE_FORMAT, format, "duration", G_TYPE_INT64, duration, nullptr);
}

void nmb_query_parse_duration (NmbQuery *query, NmbFormat *format, gint64 *duration)
{
  CHECK_TYPE (query, NMB_QUERY_DURATION);
  if (duration)
    *duration = -1;
  get (query, "format", format);
  get (query, "duration", duration);
}

NmbQuery *nmb_query_new_latency (void)
{
  // An unanswered query reads as not live, with a minimum of 0 and a maximum of
  // NMB_CLOCK_TIME_NONE.
  return query_new (NMB_QUERY_LATENCY,
                    nmb_structure_new ("NmbQueryLatency", "live", G_TYPE_BOOLEAN, FALSE, "min-latency", G_TYPE_UINT64,
                                       (guint64)0, "max-latency", G_TYPE_UINT64, NMB_CLOCK_TIME_NONE, nullptr));
}

void nmb_query_set_latency (NmbQuery *query, gboolean live, NmbClockTime min_latency, NmbClockTime max_latency)
{
  CHECK_TYPE (query, NMB_QUERY_LATENCY);
  // Only the minimum must be a valid time. The maximum is not checked, so NMB_CLOCK_TIME_NONE, the
  // constructor's default, can be set again.
  g_return_if_fail (NMB_CLOCK_TIME_IS_VALID (min_latency));
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "live", G_TYPE_BOOLEAN, live, "min-latency", G_TYPE_UINT64, min_latency, "max-latency",
                       G_TYPE_UINT64, max_latency, nullptr);
}

void nmb_query_parse_latency (NmbQuery *query, gboolean *live, NmbClockTime *min_latency, NmbClockTime *max_latency)
{
  CHECK_TYPE (query, NMB_QUERY_LATENCY);
  get (query, "live", live);
  // The explicit type argument states how the field is stored, which is G_TYPE_UINT64 in the
  // constructor and the setter.
  get<guint64> (query, "min-latency", min_latency);
  get<guint64> (query, "max-latency", max_latency);
}

NmbQuery *nmb_query_new_seeking (NmbFormat format)
{
  // Starts out as not seekable with both ends at -1, so a query without an answer makes no promise
  // that seeking works.
  return query_new (NMB_QUERY_SEEKING,
                    nmb_structure_new ("NmbQuerySeeking", "format", NMB_TYPE_FORMAT, format, "seekable", G_TYPE_BOOLEAN,
                                       FALSE, "segment-start", G_TYPE_INT64, (gint64)-1, "segment-end", G_TYPE_INT64,
                                       (gint64)-1, nullptr));
}

void nmb_query_set_seeking (NmbQuery *query, NmbFormat format, gboolean seekable, gint64 segment_start,
                            gint64 segment_end)
{
  CHECK_TYPE (query, NMB_QUERY_SEEKING);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "format", NMB_TYPE_FORMAT, format, "seekable", G_TYPE_BOOLEAN, seekable, "segment-start",
                       G_TYPE_INT64, segment_start, "segment-end", G_TYPE_INT64, segment_end, nullptr);
}

void nmb_query_parse_seeking (NmbQuery *query, NmbFormat *format, gboolean *seekable, gint64 *segment_start,
                              gint64 *segment_end)
{
  CHECK_TYPE (query, NMB_QUERY_SEEKING);
  get (query, "format", format);
  get (query, "seekable", seekable);
  get (query, "segment-start", segment_start);
  get (query, "segment-end", segment_end);
}

NmbQuery *nmb_query_new_segment (NmbFormat format)
{
  // The rate of 0.0 and the two -1 values are placeholders until nmb_query_set_segment replaces
  // them; only the format comes from the caller.
  return query_new (NMB_QUERY_SEGMENT, nmb_structure_new ("NmbQuerySegment", "rate", G_TYPE_DOUBLE, 0.0, "format",
                                                          NMB_TYPE_FORMAT, format, "start-value", G_TYPE_INT64,
                                                          (gint64)-1, "stop-value", G_TYPE_INT64, (gint64)-1, nullptr));
}

void nmb_query_set_segment (NmbQuery *query, gdouble rate, NmbFormat format, gint64 start_value, gint64 stop_value)
{
  CHECK_TYPE (query, NMB_QUERY_SEGMENT);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "rate", G_TYPE_DOUBLE, rate, "format", NMB_TYPE_FORMAT, format, "start-value", G_TYPE_INT64,
                       start_value, "stop-value", G_TYPE_INT64, stop_value, nullptr);
}

void nmb_query_parse_segment (NmbQuery *query, gdouble *rate, NmbFormat *format, gint64 *start_value,
                              gint64 *stop_value)
{
  CHECK_TYPE (query, NMB_QUERY_SEGMENT);
  get (query, "rate", rate);
  get (query, "format", format);
  get (query, "start-value", start_value);
  get (query, "stop-value", stop_value);
}

// The source format, source value and target format are the question; the target value stays -1
// until it is answered.
NmbQuery *nmb_query_new_convert (NmbFormat src_format, gint64 value, NmbFormat dest_format)
{
  return query_new (NMB_QUERY_CONVERT,
                    nmb_structure_new ("NmbQueryConvert", "src_format", NMB_TYPE_FORMAT, src_format, "src_value",
                                       G_TYPE_INT64, value, "dest_format", NMB_TYPE_FORMAT, dest_format, "dest_value",
                                       G_TYPE_INT64, (gint64)-1, nullptr));
}

// Rewrites all four fields, so whoever answers has to pass the source format and value again along
// with the result. These field names use underscores, unlike the hyphens in many other queries,
// and must be spelled the same way in the constructor and the parser.
void nmb_query_set_convert (NmbQuery *query, NmbFormat src_format, gint64 src_value, NmbFormat dest_format,
                            gint64 dest_value)
{
  CHECK_TYPE (query, NMB_QUERY_CONVERT);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "src_format", NMB_TYPE_FORMAT, src_format, "src_value", G_TYPE_INT64, src_value,
                       "dest_format", NMB_TYPE_FORMAT, dest_format, "dest_value", G_TYPE_INT64, dest_value, nullptr);
}

void nmb_query_parse_convert (NmbQuery *query, NmbFormat *src_format, gint64 *src_value, NmbFormat *dest_format,
                              gint64 *dest_value)
{
  CHECK_TYPE (query, NMB_QUERY_CONVERT);
  get (query, "src_format", src_format);
  get (query, "src_value", src_value);
  get (query, "dest_format", dest_format);
  get (query, "dest_value", dest_value);
}

/* ---- formats ---- */

NmbQuery *nmb_query_new_formats (void)
{
  // No "formats" field exists until one is set, and until then the count reads as 0.
  return query_new (NMB_QUERY_FORMATS, nmb_structure_new_empty ("NmbQueryFormats"));
}

// Builds a complete new list, which replaces an earlier one instead of adding to it. A count of
// zero or less skips the loop and stores an empty list.
void nmb_query_set_formatsv (NmbQuery *query, gint n_formats, const NmbFormat *formats)
{
  CHECK_TYPE (query, NMB_QUERY_FORMATS);
  NmbStructure *s = wst (query);
  if (s == nullptr)
    return;
  GValue list = G_VALUE_INIT;
  g_value_init (&list, NMB_TYPE_LIST);
  for (gint i = 0; i < n_formats; i++) {
    GValue v = G_VALUE_INIT;
    g_value_init (&v, NMB_TYPE_FORMAT);
    g_value_set_enum (&v, formats[i]);
    // The list takes over the value's contents, so v needs no unset; the structure takes over the
    // whole list in the same way below.
    nmb_value_list_append_and_take_value (&list, &v);
  }
  nmb_structure_take_value (s, "formats", &list);
}

// Collects the arguments into an array for nmb_query_set_formatsv. The count must match the number
// of formats passed, since a variable argument list does not carry its own length.
void nmb_query_set_formats (NmbQuery *query, gint n_formats, ...)
{
  std::vector<NmbFormat> formats;
  va_list args;
  va_start (args, n_formats);
  // An enum passed through a variable argument list arrives as an int here, so it is read as int
  // and cast back.
  for (gint i = 0; i < n_formats; i++)
    formats.push_back ((NmbFormat)va_arg (args, int));
  va_end (args);
  nmb_query_set_formatsv (query, n_formats, formats.data ());
}

void nmb_query_parse_n_formats (NmbQuery *query, guint *n_formats)
{
  CHECK_TYPE (query, NMB_QUERY_FORMATS);
  if (n_formats == nullptr)
    return;
  const GValue *v = st (query) ? nmb_structure_get_value (st (query), "formats") : nullptr;
  *n_formats = v && NMB_VALUE_HOLDS_LIST (v) ? nmb_value_list_get_size (v) : 0;
}

// Positions count from zero. In a list of two formats, nth 0 and 1 give an entry, while nth 2
// leaves NMB_FORMAT_UNDEFINED, as does a query without a list.
void nmb_query_parse_nth_format (NmbQuery *query, guint nth, NmbFormat *format)
{
  CHECK_TYPE (query, NMB_QUERY_FORMATS);
  if (format == nullptr)
    return;
  *format = NMB_FORMAT_UNDEFINED;
  const GValue *v = st (query) ? nmb_structure_get_value (st (query), "formats") : nullptr;
  if (v && NMB_VALUE_HOLDS_LIST (v) && nth < nmb_value_list_get_size (v))
    *format = (NmbFormat)g_value_get_enum (nmb_value_list_get_value (v, nth));
}

/* ---- buffering ---- */

NmbQuery *nmb_query_new_buffering (NmbFormat format)
{
  // The fields form three groups, percentage, statistics and range, each with its own setter, so
  // an element may fill in one group and leave the others at these defaults. The defaults read as
  // not busy and 100 percent full, with -1 for rates and range values that are not known.
  return query_new (NMB_QUERY_BUFFERING,
                    nmb_structure_new ("NmbQueryBuffering", "busy", G_TYPE_BOOLEAN, FALSE, "buffer-percent", G_TYPE_INT,
                                       100, "buffering-mode", NMB_TYPE_BUFFERING_MODE, NMB_BUFFERING_STREAM,
                                       "avg-in-rate", G_TYPE_INT, -1, "avg-out-rate", G_TYPE_INT, -1, "buffering-left",
                                       G_TYPE_INT64, (gint64)0, "format", NMB_TYPE_FORMAT, format, "start_value",
                                       G_TYPE_INT64, (gint64)-1, "stop_value", G_TYPE_INT64, (gint64)-1,
                                       "estimated-total", G_TYPE_INT64, (gint64)-1, nullptr));
}

void nmb_query_set_buffering_percent (NmbQuery *query, gboolean busy, gint percent)
{
  CHECK_TYPE (query, NMB_QUERY_BUFFERING);
  // Both ends are allowed: 0 and 100 pass, while -1 or 101 is rejected before anything is written.
  g_return_if_fail (percent >= 0 && percent <= 100);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "busy", G_TYPE_BOOLEAN, busy, "buffer-percent", G_TYPE_INT, percent, nullptr);
}

void nmb_query_parse_buffering_percent (NmbQuery *query, gboolean *busy, gint *percent)
{
  CHECK_TYPE (query, NMB_QUERY_BUFFERING);
  get (query, "busy", busy);
  get (query, "buffer-percent", percent);
}

void nmb_query_set_buffering_stats (NmbQuery *query, NmbBufferingMode mode, gint avg_in, gint avg_out,
                                    gint64 buffering_left)
{
  CHECK_TYPE (query, NMB_QUERY_BUFFERING);
  // Writing and reading the statistics go through a pair of shared helpers, which must agree with
  // the field names used in nmb_query_new_buffering.
  if (NmbStructure *s = wst (query))
    nmb::priv::set_buffering_stats (s, mode, avg_in, avg_out, buffering_left);
}

void nmb_query_parse_buffering_stats (NmbQuery *query, NmbBufferingMode *mode, gint *avg_in, gint *avg_out,
                                      gint64 *buffering_left)
{
  CHECK_TYPE (query, NMB_QUERY_BUFFERING);
  nmb::priv::read_buffering_stats (st (query), mode, avg_in, avg_out, buffering_left);
}

// Also replaces the format given to the constructor, since the three range values are expressed in
// it.
void nmb_query_set_buffering_range (NmbQuery *query, NmbFormat format, gint64 start, gint64 stop,
                                    gint64 estimated_total)
{
  CHECK_TYPE (query, NMB_QUERY_BUFFERING);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "format", NMB_TYPE_FORMAT, format, "start_value", G_TYPE_INT64, start, "stop_value",
                       G_TYPE_INT64, stop, "estimated-total", G_TYPE_INT64, estimated_total, nullptr);
}

void nmb_query_parse_buffering_range (NmbQuery *query, NmbFormat *format, gint64 *start, gint64 *stop,
                                      gint64 *estimated_total)
{
  CHECK_TYPE (query, NMB_QUERY_BUFFERING);
  get (query, "format", format);
  get (query, "start_value", start);
  get (query, "stop_value", stop);
  get (query, "estimated-total", estimated_total);
}

/* ---- caps, accept-caps ---- */

NmbQuery *nmb_query_new_caps (NmbCaps *filter)
{
  // The filter field is added only when there is a filter, so a missing field means no restriction
  // was given and nmb_query_parse_caps returns null for it.
  NmbStructure *s = nmb_structure_new_empty ("NmbQueryCaps");
  if (filter)
    nmb_structure_set (s, "filter", NMB_TYPE_CAPS, filter, nullptr);
  return query_new (NMB_QUERY_CAPS, s);
}

// The filter is borrowed from the query, so the caller must not unref it.
void nmb_query_parse_caps (NmbQuery *query, NmbCaps **filter)
{
  CHECK_TYPE (query, NMB_QUERY_CAPS);
  if (filter)
    *filter = get_caps (query, "filter");
}

// The answer is kept in "caps", apart from the "filter" that holds the question. Null removes an
// earlier answer, after which parsing the result gives null again.
void nmb_query_set_caps_result (NmbQuery *query, NmbCaps *caps)
{
  CHECK_TYPE (query, NMB_QUERY_CAPS);
  NmbStructure *s = wst (query);
  if (s == nullptr)
    return;
  if (caps)
    nmb_structure_set (s, "caps", NMB_TYPE_CAPS, caps, nullptr);
  else
    nmb_structure_remove_field (s, "caps");
}

void nmb_query_parse_caps_result (NmbQuery *query, NmbCaps **caps)
{
  CHECK_TYPE (query, NMB_QUERY_CAPS);
  if (caps)
    *caps = get_caps (query, "caps");
}

// Here "caps" holds the question, whereas in a caps query the field of that name holds the answer.
// The result starts as FALSE, so caps count as refused until someone accepts them.
NmbQuery *nmb_query_new_accept_caps (NmbCaps *caps)
{
  g_return_val_if_fail (caps != nullptr, nullptr);
  return query_new (NMB_QUERY_ACCEPT_CAPS, nmb_structure_new ("NmbQueryAcceptCaps", "caps", NMB_TYPE_CAPS, caps,
                                                              "result", G_TYPE_BOOLEAN, FALSE, nullptr));
}

void nmb_query_parse_accept_caps (NmbQuery *query, NmbCaps **caps)
{
  CHECK_TYPE (query, NMB_QUERY_ACCEPT_CAPS);
  if (caps)
    *caps = get_caps (query, "caps");
}

void nmb_query_set_accept_caps_result (NmbQuery *query, gboolean result)
{
  CHECK_TYPE (query, NMB_QUERY_ACCEPT_CAPS);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "result", G_TYPE_BOOLEAN, result, nullptr);
}

void nmb_query_parse_accept_caps_result (NmbQuery *query, gboolean *result)
{
  CHECK_TYPE (query, NMB_QUERY_ACCEPT_CAPS);
  get (query, "result", result);
}

/* ---- allocation ---- */

NmbQuery *nmb_query_new_allocation (NmbCaps *caps, gboolean need_pool)
{
  // The caps are optional and their field is left out when null. Pools, allocators and metas are
  // not fields; they are added to the vectors later.
  NmbStructure *s = nmb_structure_new ("NmbQueryAllocation", "need-pool", G_TYPE_BOOLEAN, need_pool, nullptr);
  if (caps)
    nmb_structure_set (s, "caps", NMB_TYPE_CAPS, caps, nullptr);
  return query_new (NMB_QUERY_ALLOCATION, s);
}

void nmb_query_parse_allocation (NmbQuery *query, NmbCaps **caps, gboolean *need_pool)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  if (caps)
    *caps = get_caps (query, "caps");
  get (query, "need-pool", need_pool);
}

// Appends an entry and takes its own reference to the pool, so the caller keeps the one it has. A
// null pool is valid and records just the size and buffer limits.
void nmb_query_add_allocation_pool (NmbQuery *query, NmbBufferPool *pool, guint size, guint min_buffers,
                                    guint max_buffers)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  // The vectors are reached without wst, so writability has to be checked separately in each
  // function that changes them.
  g_return_if_fail (writable (query));
  g_return_if_fail (pool == nullptr || G_IS_OBJECT (pool));
  impl (query)->pools.push_back (
      {pool ? static_cast<NmbBufferPool *> (g_object_ref (pool)) : nullptr, size, min_buffers, max_buffers});
}

// Entries are addressed from 0 up to this count minus one. A null query or one of another type
// gives 0.
guint nmb_query_get_n_allocation_pools (NmbQuery *query)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_ALLOCATION, 0);
  return (guint)impl (query)->pools.size ();
}

// The pool comes back with a new reference that the caller must drop. Null outputs are skipped,
// and an index out of range leaves all outputs as they were.
void nmb_query_parse_nth_allocation_pool (NmbQuery *query, guint index, NmbBufferPool **pool, guint *size,
                                          guint *min_buffers, guint *max_buffers)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  auto &v = impl (query)->pools;
  g_return_if_fail (index < v.size ());
  const PoolEntry &e = v[index];
  if (pool)
    *pool = e.pool ? static_cast<NmbBufferPool *> (g_object_ref (e.pool)) : nullptr;
  if (size)
    *size = e.size;
  if (min_buffers)
    *min_buffers = e.min_buffers;
  if (max_buffers)
    *max_buffers = e.max_buffers;
}

void nmb_query_set_nth_allocation_pool (NmbQuery *query, guint index, NmbBufferPool *pool, guint size,
                                        guint min_buffers, guint max_buffers)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  auto &v = impl (query)->pools;
  g_return_if_fail (index < v.size ());
  // The new pool is referenced before the old one is released because they may be the same object.
  // With one reference left, this order goes from 1 to 2 and back to 1; the other order would
  // reach 0 and destroy the pool while it is still being stored.
  if (pool)
    g_object_ref (pool);
  if (v[index].pool)
    g_object_unref (v[index].pool);
  // The entry takes over the reference added above, so no further one is needed here.
  v[index] = {pool, size, min_buffers, max_buffers};
}

void nmb_query_remove_nth_allocation_pool (NmbQuery *query, guint index)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  auto &v = impl (query)->pools;
  g_return_if_fail (index < v.size ());
  if (v[index].pool)
    g_object_unref (v[index].pool);
  // Later entries move down by one: after removing index 1 of three, the former index 2 is index
  // 1. A loop that removes while walking should therefore run from the end or not advance after a
  // removal.
  v.erase (v.begin () + index);
}

// The allocator is referenced and the parameters are copied, so the caller keeps ownership of
// both.
void nmb_query_add_allocation_param (NmbQuery *query, NmbAllocator *allocator, const NmbAllocationParams *params)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  // Either one may be missing but not both, since such an entry would say nothing.
  g_return_if_fail (allocator != nullptr || params != nullptr);
  ParamEntry e{allocator ? NMB_ALLOCATOR (g_object_ref (allocator)) : nullptr, {}};
  if (params)
    e.params = *params;
  else
    nmb_allocation_params_init (&e.params);
  impl (query)->params.push_back (e);
}

guint nmb_query_get_n_allocation_params (NmbQuery *query)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_ALLOCATION, 0);
  return (guint)impl (query)->params.size ();
}

// The allocator carries a new reference for the caller, or is null if the entry has none; the
// parameters are copied out by value.
void nmb_query_parse_nth_allocation_param (NmbQuery *query, guint index, NmbAllocator **allocator,
                                           NmbAllocationParams *params)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  auto &v = impl (query)->params;
  g_return_if_fail (index < v.size ());
  if (allocator)
    *allocator = v[index].allocator ? NMB_ALLOCATOR (g_object_ref (v[index].allocator)) : nullptr;
  if (params)
    *params = v[index].params;
}

void nmb_query_set_nth_allocation_param (NmbQuery *query, guint index, NmbAllocator *allocator,
                                         const NmbAllocationParams *params)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  auto &v = impl (query)->params;
  g_return_if_fail (index < v.size ());
  // Same order as for pools: reference first, release second, in case the entry already holds this
  // allocator.
  if (allocator)
    g_object_ref (allocator);
  if (v[index].allocator)
    g_object_unref (v[index].allocator);
  v[index].allocator = allocator;
  // Null parameters reset the entry to the defaults; the old values are not kept.
  if (params)
    v[index].params = *params;
  else
    nmb_allocation_params_init (&v[index].params);
}

// Drops the entry's allocator reference before erasing, and shifts the later entries down by one.
void nmb_query_remove_nth_allocation_param (NmbQuery *query, guint index)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  auto &v = impl (query)->params;
  g_return_if_fail (index < v.size ());
  if (v[index].allocator)
    g_object_unref (v[index].allocator);
  v.erase (v.begin () + index);
}

// Stores a copy of the parameters, so the caller still owns the structure it passed. Adding the
// same api twice is not prevented and gives two entries.
void nmb_query_add_allocation_meta (NmbQuery *query, GType api, const NmbStructure *params)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  g_return_if_fail (api != G_TYPE_INVALID);
  impl (query)->metas.push_back ({api, params ? nmb_structure_copy (params) : nullptr});
}

guint nmb_query_get_n_allocation_metas (NmbQuery *query)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_ALLOCATION, 0);
  return (guint)impl (query)->metas.size ();
}

// Unlike pools and allocators, the parameters are lent without a copy. They stay owned by the
// entry and become invalid once it is removed or the query is freed.
GType nmb_query_parse_nth_allocation_meta (NmbQuery *query, guint index, const NmbStructure **params)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_ALLOCATION, G_TYPE_INVALID);
  auto &v = impl (query)->metas;
  g_return_val_if_fail (index < v.size (), G_TYPE_INVALID);
  if (params)
    *params = v[index].params;
  return v[index].api;
}

void nmb_query_remove_nth_allocation_meta (NmbQuery *query, guint index)
{
  CHECK_TYPE (query, NMB_QUERY_ALLOCATION);
  g_return_if_fail (writable (query));
  auto &v = impl (query)->metas;
  g_return_if_fail (index < v.size ());
  // The parameters are a private copy made when the entry was added, so they are freed here and
  // not unreferenced.
  if (v[index].params)
    nmb_structure_free (v[index].params);
  v.erase (v.begin () + index);
}

// Reports the first match: with entries A, B, A a search for A stores 0. When nothing matches, the
// index output is left unchanged, so it should be read only after TRUE.
gboolean nmb_query_find_allocation_meta (NmbQuery *query, GType api, guint *index)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_ALLOCATION, FALSE);
  auto &v = impl (query)->metas;
  for (guint i = 0; i < v.size (); i++) {
    if (v[i].api == api) {
      if (index)
        *index = i;
      return TRUE;
    }
  }
  return FALSE;
}

/* ---- scheduling ---- */

NmbQuery *nmb_query_new_scheduling (void)
{
  // Starts with no flags, a minimum size of 1, a maximum of -1 and an alignment of 0. The list of
  // modes is empty, so no mode counts as supported until one is added.
  return query_new (NMB_QUERY_SCHEDULING,
                    nmb_structure_new ("NmbQueryScheduling", "flags", NMB_TYPE_SCHEDULING_FLAGS, 0, "minsize",
                                       G_TYPE_INT, 1, "maxsize", G_TYPE_INT, -1, "align", G_TYPE_INT, 0, nullptr));
}

// Changes the structure fields only; the modes are added separately and are kept.
void nmb_query_set_scheduling (NmbQuery *query, NmbSchedulingFlags flags, gint minsize, gint maxsize, gint align)
{
  CHECK_TYPE (query, NMB_QUERY_SCHEDULING);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "flags", NMB_TYPE_SCHEDULING_FLAGS, flags, "minsize", G_TYPE_INT, minsize, "maxsize",
                       G_TYPE_INT, maxsize, "align", G_TYPE_INT, align, nullptr);
}

void nmb_query_parse_scheduling (NmbQuery *query, NmbSchedulingFlags *flags, gint *minsize, gint *maxsize, gint *align)
{
  CHECK_TYPE (query, NMB_QUERY_SCHEDULING);
  get (query, "flags", flags);
  get (query, "minsize", minsize);
  get (query, "maxsize", maxsize);
  get (query, "align", align);
}

// Appends without looking for duplicates, so modes keep the order in which they were added and a
// repeated one is counted twice.
void nmb_query_add_scheduling_mode (NmbQuery *query, NmbPadMode mode)
{
  CHECK_TYPE (query, NMB_QUERY_SCHEDULING);
  g_return_if_fail (writable (query));
  impl (query)->modes.push_back (mode);
}

guint nmb_query_get_n_scheduling_modes (NmbQuery *query)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_SCHEDULING, 0);
  return (guint)impl (query)->modes.size ();
}

// An index out of range or a query of another type gives NMB_PAD_MODE_NONE along with a GLib
// critical.
NmbPadMode nmb_query_parse_nth_scheduling_mode (NmbQuery *query, guint index)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_SCHEDULING, NMB_PAD_MODE_NONE);
  auto &v = impl (query)->modes;
  g_return_val_if_fail (index < v.size (), NMB_PAD_MODE_NONE);
  return v[index];
}

gboolean nmb_query_has_scheduling_mode (NmbQuery *query, NmbPadMode mode)
{
  g_return_val_if_fail (query != nullptr && query->type == NMB_QUERY_SCHEDULING, FALSE);
  for (NmbPadMode m : impl (query)->modes)
    if (m == mode)
      return TRUE;
  return FALSE;
}

gboolean nmb_query_has_scheduling_mode_with_flags (NmbQuery *query, NmbPadMode mode, NmbSchedulingFlags flags)
{
  // Starts at zero so that the test below has a defined value even if the parser rejects the query
  // and returns early.
  NmbSchedulingFlags have = (NmbSchedulingFlags)0;
  nmb_query_parse_scheduling (query, &have, nullptr, nullptr, nullptr);
  // All requested flags must be present. With bits 01 available and 11 requested, 01 & 11 is 01,
  // which differs from 11, so the answer is FALSE. Requesting no flags leaves the mode as the only
  // condition.
  return (have & flags) == flags && nmb_query_has_scheduling_mode (query, mode);
}

/* ---- uri, drain ---- */

NmbQuery *nmb_query_new_uri (void)
{
  return query_new (NMB_QUERY_URI, nmb_structure_new_empty ("NmbQueryURI"));
}

// A null value removes the field, so a later parse returns null instead of an empty string. A
// query that is not writable is left alone.
static void set_string (NmbQuery *query, const char *field, const gchar *value)
{
  NmbStructure *s = wst (query);
  if (s == nullptr)
    return;
  if (value)
    nmb_structure_set (s, field, G_TYPE_STRING, value, nullptr);
  else
    nmb_structure_remove_field (s, field);
}

// Hands the caller a copy to release with g_free. g_strdup returns null for null, so a missing
// field needs no separate test.
static void dup_string (NmbQuery *query, const char *field, gchar **out)
{
  if (out)
    *out = st (query) ? g_strdup (nmb_structure_get_string (st (query), field)) : nullptr;
}

void nmb_query_set_uri (NmbQuery *query, const gchar *uri)
{
  CHECK_TYPE (query, NMB_QUERY_URI);
  set_string (query, "uri", uri);
}

void nmb_query_parse_uri (NmbQuery *query, gchar **uri)
{
  CHECK_TYPE (query, NMB_QUERY_URI);
  dup_string (query, "uri", uri);
}

// Kept in a field of its own, so the original URI can still be read after a redirection is set.
void nmb_query_set_uri_redirection (NmbQuery *query, const gchar *uri)
{
  CHECK_TYPE (query, NMB_QUERY_URI);
  set_string (query, "uri-redirection", uri);
}

void nmb_query_parse_uri_redirection (NmbQuery *query, gchar **uri)
{
  CHECK_TYPE (query, NMB_QUERY_URI);
  dup_string (query, "uri-redirection", uri);
}

void nmb_query_set_uri_redirection_permanent (NmbQuery *query, gboolean permanent)
{
  CHECK_TYPE (query, NMB_QUERY_URI);
  if (NmbStructure *s = wst (query))
    nmb_structure_set (s, "uri-redirection-permanent", G_TYPE_BOOLEAN, permanent, nullptr);
}

void nmb_query_parse_uri_redirection_permanent (NmbQuery *query, gboolean *permanent)
{
  CHECK_TYPE (query, NMB_QUERY_URI);
  // A query in which nobody set this field reads as a temporary redirection.
  if (permanent)
    *permanent = FALSE;
  get (query, "uri-redirection-permanent", permanent);
}

NmbQuery *nmb_query_new_drain (void)
{
  // This query carries no data, so no structure is allocated; nmb_query_get_structure returns null
  // for it unless a writable structure is requested first.
  return query_new (NMB_QUERY_DRAIN, nullptr);
}

} // extern "C"
