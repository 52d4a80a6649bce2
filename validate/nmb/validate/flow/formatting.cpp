/*
 * Builds the log text for one buffer or one event. The public functions decide whether and what to
 * write, pass field names through a FieldFilter made for that item, and join what is left into a
 * newly allocated string that the caller frees. Fields come in a fixed or sorted order, and flags
 * and enums are written by nick, so equal input gives equal text. The exception is the content-id
 * form, whose numbers come from a table that the whole process shares under a mutex.
 */
#include "nmb/validate/flow/formatting.h"

#include <nmb/audio/audio-meta.h>
#include <nmb/caps.h>
#include <nmb/capsfeatures.h>
#include <nmb/clocktime.h>
#include <nmb/format.h>
#include <nmb/segment.h>
#include <nmb/video/video-roi-meta.h>
#include <nmb/validate/utils.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nmb/validate/base/private.h"

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;

namespace {

// A null list contains nothing, which callers rely on for options that were not given.
bool strv_contains (const gchar *const *strv, std::string_view text)
{
  if (!strv)
    return false;
  for (; *strv; ++strv)
    if (text == *strv)
      return true;
  return false;
}

// Takes over @text and frees it; null becomes an empty string.
std::string take_string (gchar *text)
{
  GCharPtr owned (text);
  return owned ? std::string (owned.get ()) : std::string ();
}

std::string join (const std::vector<std::string> &parts, std::string_view separator)
{
  std::string out;
  for (size_t i = 0; i < parts.size (); ++i) {
    if (i)
      out += separator;
    out += parts[i];
  }
  return out;
}

StrvPtr strv_field (const NmbStructure *structure, const char *item)
{
  // A null result means that there is no list, which FieldFilter treats differently from an empty
  // list.
  if (!structure)
    return nullptr;
  return StrvPtr (nmb_validate_utils_get_strv (const_cast<NmbStructure *> (structure), item));
}

/* With a keep list for an item only the listed fields are written; without one, every field but
 * those of its leave-out list. */
struct FieldFilter {
  FieldFilter (const NmbStructure *logged, const NmbStructure *ignored, const char *item)
      : keep (strv_field (logged, item)), leave_out (strv_field (ignored, item))
  {
  }
  bool allows (std::string_view field) const
  {
    // The keep list wins outright: if both options name pts for "buffer", pts is written. A keep
    // list that is present but empty lets nothing through, while a missing leave-out list lets
    // everything through.
    if (keep)
      return strv_contains (keep.get (), field);
    return !strv_contains (leave_out.get (), field);
  }
  // Owned by the filter; flow_caps_text may still fill it after construction.
  StrvPtr keep;
  StrvPtr leave_out;
};

std::string time_text (guint64 time)
{
  // The unset time is a marker and not a point in time, so it is written as a word.
  if (time == NMB_CLOCK_TIME_NONE)
    return "none";
  return take_string (g_strdup_printf (NMB_TIME_FORMAT, NMB_TIME_ARGS (time)));
}

/* Nicks of the set flags in the order of the type's value table, so the text never depends on
 * how the flags were combined. */
std::string flags_text (GType type, guint flags)
{
  auto *klass = static_cast<GFlagsClass *> (g_type_class_ref (type));
  std::vector<std::string> nicks;
  for (guint i = 0; i < klass->n_values; ++i) {
    const GFlagsValue &v = klass->values[i];
    // A zero value would match any flags, so it is skipped. A value of several bits counts only
    // when all of them are set: 0x3 is not written for flags 0x1. Bits without a table entry leave
    // no trace in the text.
    if (v.value != 0 && (flags & v.value) == v.value)
      nicks.emplace_back (v.value_nick);
  }
  g_type_class_unref (klass);
  return join (nicks, " ");
}

std::string enum_nick (GType type, gint value)
{
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  GEnumValue *v = g_enum_get_value (klass, value);
  // A value unknown to the type is written as its number. The nick is copied into a string before
  // the class reference is dropped.
  std::string nick = v ? v->value_nick : std::to_string (value);
  g_type_class_unref (klass);
  return nick;
}

/* Content ids number distinct buffer contents in the order the process first meets them. */
std::mutex content_ids_mutex;
// Keyed by the SHA-1 text of the content. All flows share the table, so a number also depends on
// what other logs have met before. Access needs content_ids_mutex.
std::unordered_map<std::string, gint> content_ids;

gint content_id (std::string_view data)
{
  // Hashing happens before the lock is taken, so threads wait for each other only during the
  // lookup.
  std::string sha1 = take_string (
      g_compute_checksum_for_data (G_CHECKSUM_SHA1, reinterpret_cast<const guchar *> (data.data ()), data.size ()));
  std::lock_guard<std::mutex> lock (content_ids_mutex);
  // The size is read before the insertion, so the first content gets 0 and the next new one 1. For
  // known content emplace inserts nothing, and the stored number is returned.
  auto [it, inserted] = content_ids.emplace (sha1, static_cast<gint> (content_ids.size ()));
  return it->second;
}

std::string content_text (NmbBuffer *buffer, ValidateFlowChecksumType checksum_type, bool *ok)
{
  NmbMapInfo map;
  // When mapping fails, *ok tells the caller to leave the content part out; the rest of the
  // buffer's line is still written.
  if (!nmb_buffer_map (buffer, &map, NMB_MAP_READ)) {
    NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Buffer could not be mapped.");
    *ok = false;
    return {};
  }
  *ok = true;
  // A view into the mapped memory, not a copy, so the text has to be finished before the unmap
  // below.
  std::string_view data (reinterpret_cast<const char *> (map.data), map.size);
  std::string text;
  switch (checksum_type) {
    case VALIDATE_FLOW_CHECKSUM_TYPE_RAW_HEX: {
      text = "content=";
      // Holds the longest piece, " 0xff", which is 5 characters and a terminator.
      char byte[8];
      for (size_t i = 0; i < data.size (); ++i) {
        // The bytes 0 and 255 give "0x00 0xff". Without the cast to guint8, a signed char holding
        // 255 would widen and print as 0xffffffff.
        g_snprintf (byte, sizeof byte, i ? " 0x%02x" : "0x%02x", static_cast<guint8> (data[i]));
        text += byte;
      }
      break;
    }
    case VALIDATE_FLOW_CHECKSUM_TYPE_AS_ID:
      text = "content-id=" + std::to_string (content_id (data));
      break;
    // The non-negative kinds equal GLib's own values and convert directly. Of the negative ones
    // only "none" gets here, as the cases above take the other two.
    default: {
      // A keep list may ask for "checksum" without naming a kind: SHA-1 then, as the boolean
      // configuration form does.
      GChecksumType kind = checksum_type >= 0 ? static_cast<GChecksumType> (checksum_type) : G_CHECKSUM_SHA1;
      text = "checksum=" + take_string (g_compute_checksum_for_data (
                               kind, reinterpret_cast<const guchar *> (data.data ()), data.size ()));
      break;
    }
  }
  nmb_buffer_unmap (buffer, &map);
  return text;
}

std::string audio_meta_text (const NmbAudioMeta *meta)
{
  const NmbAudioInfo &info = meta->info;
  // The position list is left open here; the closing "]]" ends both the list and the meta, so
  // unpositioned audio reads "position=[]]".
  std::string text = take_string (
      g_strdup_printf ("NmbAudioMeta[format=%s, layout=%s, rate=%d, bpf=%d, flags=%s, channels=%d, position=[",
                       info.finfo && info.finfo->name ? info.finfo->name : "UNKNOWN",
                       enum_nick (NMB_TYPE_AUDIO_LAYOUT, info.layout).c_str (), info.rate, info.bpf,
                       flags_text (NMB_TYPE_AUDIO_FLAGS, info.flags).c_str (), info.channels));
  if (!NMB_AUDIO_INFO_IS_UNPOSITIONED (&info)) {
    std::vector<std::string> positions;
    // The second bound keeps the index below NMB_AUDIO_MAX_CHANNELS whatever channel count the
    // meta carries.
    for (gint c = 0; c < info.channels && c < NMB_AUDIO_MAX_CHANNELS; ++c)
      positions.push_back (enum_nick (NMB_TYPE_AUDIO_CHANNEL_POSITION, info.position[c]));
    text += join (positions, ", ");
  }
  return text + "]]";
}

std::string metas_text (NmbBuffer *buffer)
{
  std::vector<std::string> parts;
  gpointer state = nullptr;
  while (NmbMeta *meta = nmb_buffer_iterate_meta (buffer, &state)) {
    GType api = meta->info->api;
    if (api == NMB_PARENT_BUFFER_META_API_TYPE)
      continue;
    if (api == NMB_VIDEO_REGION_OF_INTEREST_META_API_TYPE) {
      auto *roi = reinterpret_cast<NmbVideoRegionOfInterestMeta *> (meta);
      parts.push_back (take_string (g_strdup_printf ("NmbVideoRegionOfInterestMeta[x=%u, y=%u, width=%u, height=%u]",
                                                     roi->x, roi->y, roi->w, roi->h)));
    } else if (api == NMB_AUDIO_META_API_TYPE) {
      parts.push_back (audio_meta_text (reinterpret_cast<NmbAudioMeta *> (meta)));
    } else {
      // Other metas are written by type name alone, so a change in their content does not show in
      // the log.
      parts.emplace_back (g_type_name (meta->info->type));
    }
  }
  return join (parts, ", ");
}

/* The fields that pass, sorted by name without regard to ASCII case, in a new structure of the
 * same name. */
NmbStructure *filtered_structure (const NmbStructure *structure, const FieldFilter &filter)
{
  std::vector<std::string> names;
  for (gint i = 0; i < nmb_structure_n_fields (structure); ++i) {
    const gchar *name = nmb_structure_nth_field_name (structure, i);
    if (filter.allows (name))
      names.emplace_back (name);
  }
  // Names that differ only in case compare as equal, and the stable sort keeps those in their
  // original order.
  std::stable_sort (names.begin (), names.end (), [] (const std::string &a, const std::string &b) {
    return g_ascii_strcasecmp (a.c_str (), b.c_str ()) < 0;
  });
  // Fields are added in sorted order, whatever order the source had. The result belongs to the
  // caller.
  NmbStructure *out = nmb_structure_new_empty (nmb_structure_get_name (structure));
  for (const auto &name : names)
    nmb_structure_set_value (out, name.c_str (), nmb_structure_get_value (structure, name.c_str ()));
  return out;
}

std::string segment_value (const NmbSegment *segment, guint64 value)
{
  if (segment->format == NMB_FORMAT_TIME)
    return time_text (value);
  // Formats other than time print the raw unsigned number, so a value with all bits set shows as
  // 18446744073709551615.
  return std::to_string (value);
}

std::string double_text (gdouble value)
{
  gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Uses a point as the decimal separator in every locale, where printf might write a comma: 2.0
  // gives "2.000000".
  return g_ascii_formatd (buf, sizeof buf, "%f", value);
}

std::string segment_text (const NmbSegment *segment, const FieldFilter &filter)
{
  std::vector<std::string> parts;
  if (filter.allows ("format"))
    parts.push_back ("format=" + take_string (g_ascii_strup (nmb_format_get_name (segment->format), -1)));
  if (filter.allows ("start"))
    parts.push_back ("start=" + segment_value (segment, segment->start));
  if (filter.allows ("offset"))
    parts.push_back ("offset=" + segment_value (segment, segment->offset));
  if (filter.allows ("stop"))
    parts.push_back ("stop=" + segment_value (segment, segment->stop));
  // Both rates are written only when they differ from 1.0, and the field lists do not apply to
  // them.
  if (segment->rate != 1.0)
    parts.push_back ("rate=" + double_text (segment->rate));
  if (segment->applied_rate != 1.0)
    parts.push_back ("applied_rate=" + double_text (segment->applied_rate));
  if (segment->flags != 0 && filter.allows ("flags"))
    parts.push_back (take_string (g_strdup_printf ("flags=0x%02x", static_cast<guint> (segment->flags))));
  if (filter.allows ("time"))
    parts.push_back ("time=" + segment_value (segment, segment->time));
  if (filter.allows ("base"))
    parts.push_back ("base=" + segment_value (segment, segment->base));
  if (filter.allows ("position"))
    parts.push_back ("position=" + segment_value (segment, segment->position));
  // A duration with all bits set is left out, while start, stop and the other positions are
  // written whatever their value.
  if (segment->duration != static_cast<guint64> (-1) && filter.allows ("duration"))
    parts.push_back ("duration=" + segment_value (segment, segment->duration));
  return join (parts, ", ");
}

std::string flow_caps_text (NmbCaps *caps, const gchar *const *caps_properties, const NmbStructure *logged_fields,
                            const NmbStructure *ignored_fields)
{
  FieldFilter filter (logged_fields, ignored_fields, "caps");
  // "caps-properties" acts as the keep list only when "logged-fields" has none for caps, and the
  // leave-out list then no longer counts. The list is copied because the filter frees its own
  // while the flow keeps the original.
  if (!filter.keep && caps_properties)
    filter.keep = StrvPtr (g_strdupv (const_cast<gchar **> (caps_properties)));
  nmb::CapsRef reduced (nmb_caps_new_empty ());
  for (guint i = 0; i < nmb_caps_get_size (caps); ++i) {
    NmbCapsFeatures *features = nmb_caps_get_features (caps, i);
    // The features belong to the source caps, so the reduced caps get a copy of them.
    nmb_caps_append_structure_full (reduced.get (), filtered_structure (nmb_caps_get_structure (caps, i), filter),
                                    features ? nmb_caps_features_copy (features) : nullptr);
  }
  return take_string (nmb_caps_to_string (reduced.get ()));
}

} // namespace

gchar *nmb::validate::flow_format_buffer (NmbBuffer *buffer, ValidateFlowChecksumType checksum_type,
                                          const NmbStructure *logged_fields, const NmbStructure *ignored_fields)
{
  FieldFilter filter (logged_fields, ignored_fields, "buffer");
  std::vector<std::string> parts;

  // A configured kind is written whatever the field lists say. Without one, "checksum" in the keep
  // list for buffers still asks for it.
  if (checksum_type != VALIDATE_FLOW_CHECKSUM_TYPE_NONE || strv_contains (filter.keep.get (), "checksum")) {
    bool mapped = false;
    std::string content = content_text (buffer, checksum_type, &mapped);
    if (mapped)
      parts.push_back (std::move (content));
  }
  if (NMB_BUFFER_DTS_IS_VALID (buffer) && filter.allows ("dts"))
    parts.push_back ("dts=" + time_text (NMB_BUFFER_DTS (buffer)));
  if (NMB_BUFFER_PTS_IS_VALID (buffer) && filter.allows ("pts"))
    parts.push_back ("pts=" + time_text (NMB_BUFFER_PTS (buffer)));
  if (NMB_BUFFER_DURATION_IS_VALID (buffer) && filter.allows ("dur"))
    parts.push_back ("dur=" + time_text (NMB_BUFFER_DURATION (buffer)));
  std::string flags = flags_text (NMB_TYPE_BUFFER_FLAGS, NMB_BUFFER_FLAGS (buffer));
  if (!flags.empty () && filter.allows ("flags"))
    parts.push_back ("flags=" + flags);
  std::string metas = metas_text (buffer);
  if (!metas.empty () && filter.allows ("meta"))
    parts.push_back ("meta=" + metas);

  // A buffer with nothing to show still yields a text, so the log has a line for it and a missing
  // buffer can be noticed.
  if (parts.empty ())
    return g_strdup ("(empty)");
  return g_strdup (join (parts, ", ").c_str ());
}

gchar *nmb::validate::flow_format_event (NmbEvent *event, const gchar *const *caps_properties,
                                         const NmbStructure *logged_fields, const NmbStructure *ignored_fields,
                                         const gchar *const *ignored_event_types,
                                         const gchar *const *logged_event_types,
                                         const gchar *const *logged_upstream_event_types)
{
  NmbEventType type = NMB_EVENT_TYPE (event);
  const gchar *name = nmb_event_type_get_name (type);
  NmbEventTypeFlags type_flags = nmb_event_type_get_flags (type);
  // An event that can travel both ways does not count as upstream here and follows the downstream
  // rules.
  const bool upstream_only = (type_flags & NMB_EVENT_TYPE_UPSTREAM) && !(type_flags & NMB_EVENT_TYPE_DOWNSTREAM);

  // Upstream-only events are logged only when named. Others are logged by default, but once a
  // logged list is given it has to name them.
  if (upstream_only) {
    if (!strv_contains (logged_upstream_event_types, name))
      return nullptr;
  } else if (logged_event_types && !strv_contains (logged_event_types, name)) {
    return nullptr;
  }
  // Tested after the logged lists, so a type named in both is left out.
  if (strv_contains (ignored_event_types, name))
    return nullptr;

  if (type == NMB_EVENT_SEGMENT) {
    const NmbSegment *segment = nullptr;
    nmb_event_parse_segment (event, &segment);
    // The name of the event type is the item looked up in both field options.
    FieldFilter filter (logged_fields, ignored_fields, name);
    return g_strdup_printf ("%s: %s", name, segment_text (segment, filter).c_str ());
  }
  if (type == NMB_EVENT_CAPS) {
    NmbCaps *caps = nullptr;
    nmb_event_parse_caps (event, &caps);
    return g_strdup_printf ("%s: %s;", name,
                            flow_caps_text (caps, caps_properties, logged_fields, ignored_fields).c_str ());
  }
  const NmbStructure *structure = nmb_event_get_structure (event);
  if (!structure)
    return g_strdup_printf ("%s: %s", name, "(no structure)");
  FieldFilter filter (logged_fields, ignored_fields, name);
  NmbStructure *reduced = filtered_structure (structure, filter);
  gchar *text = nmb_structure_to_string (reduced);
  nmb_structure_free (reduced);
  gchar *line = g_strdup_printf ("%s: %s", name, text);
  g_free (text);
  return line;
}
