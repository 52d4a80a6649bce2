/* Tags: named metadata values (title, codec, bitrate...) of a stream or of a whole medium, held
 * in an NmbTagList, a mini object wrapping a structure named "taglist". A tag may hold several
 * values, kept as a value list in that structure. */
#pragma once

#include <glib-object.h>
#include <nmb/miniobject.h>
#include <nmb/structure.h>

G_BEGIN_DECLS

typedef struct _NmbTagList NmbTagList;
struct _NmbTagList {
  NmbMiniObject mini_object;
};

#define NMB_TYPE_TAG_LIST (nmb_tag_list_get_type ())
#define NMB_IS_TAG_LIST(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_TAG_LIST)
#define NMB_TAG_LIST_CAST(obj) ((NmbTagList *)(obj))
/* Boxed "NmbTagList"; its text form (in structures: "(NmbTagList)") is the tag list text. */
GType nmb_tag_list_get_type (void);

typedef enum {
  NMB_TAG_MERGE_UNDEFINED,
  NMB_TAG_MERGE_REPLACE_ALL, /* drop everything the target had */
  NMB_TAG_MERGE_REPLACE,     /* new values replace the target's for the same tag */
  NMB_TAG_MERGE_APPEND,      /* new values after the target's */
  NMB_TAG_MERGE_PREPEND,     /* new values before the target's */
  NMB_TAG_MERGE_KEEP,        /* the target's values win for the same tag */
  NMB_TAG_MERGE_KEEP_ALL,    /* the target is left as it is */
  NMB_TAG_MERGE_COUNT
} NmbTagMergeMode;

typedef enum { NMB_TAG_SCOPE_STREAM, NMB_TAG_SCOPE_GLOBAL } NmbTagScope;

typedef enum {
  NMB_TAG_FLAG_UNDEFINED,
  NMB_TAG_FLAG_META,
  NMB_TAG_FLAG_ENCODED,
  NMB_TAG_FLAG_DECODED,
  NMB_TAG_FLAG_COUNT
} NmbTagFlag;

#define NMB_TYPE_TAG_MERGE_MODE (nmb_tag_merge_mode_get_type ())
#define NMB_TYPE_TAG_SCOPE (nmb_tag_scope_get_type ())
#define NMB_TYPE_TAG_FLAG (nmb_tag_flag_get_type ())
GType nmb_tag_merge_mode_get_type (void);
GType nmb_tag_scope_get_type (void);
GType nmb_tag_flag_get_type (void);

/* Built-in tags and their value types. */
#define NMB_TAG_TITLE "title"                       /* gchararray */
#define NMB_TAG_ARTIST "artist"                     /* gchararray */
#define NMB_TAG_ALBUM "album"                       /* gchararray */
#define NMB_TAG_GENRE "genre"                       /* gchararray */
#define NMB_TAG_COMMENT "comment"                   /* gchararray */
#define NMB_TAG_DESCRIPTION "description"           /* gchararray */
#define NMB_TAG_ORGANIZATION "organization"         /* gchararray */
#define NMB_TAG_LOCATION "location"                 /* gchararray */
#define NMB_TAG_LANGUAGE_CODE "language-code"       /* gchararray */
#define NMB_TAG_LANGUAGE_NAME "language-name"       /* gchararray */
#define NMB_TAG_DATE_TIME "datetime"                /* GDateTime */
#define NMB_TAG_CODEC "codec"                       /* gchararray */
#define NMB_TAG_VIDEO_CODEC "video-codec"           /* gchararray */
#define NMB_TAG_AUDIO_CODEC "audio-codec"           /* gchararray */
#define NMB_TAG_SUBTITLE_CODEC "subtitle-codec"     /* gchararray */
#define NMB_TAG_CONTAINER_FORMAT "container-format" /* gchararray */
#define NMB_TAG_ENCODER "encoder"                   /* gchararray */
#define NMB_TAG_ENCODER_VERSION "encoder-version"   /* guint */
#define NMB_TAG_BITRATE "bitrate"                   /* guint */
#define NMB_TAG_NOMINAL_BITRATE "nominal-bitrate"   /* guint */
#define NMB_TAG_MINIMUM_BITRATE "minimum-bitrate"   /* guint */
#define NMB_TAG_MAXIMUM_BITRATE "maximum-bitrate"   /* guint */
#define NMB_TAG_TRACK_NUMBER "track-number"         /* guint */
#define NMB_TAG_TRACK_COUNT "track-count"           /* guint */
#define NMB_TAG_DURATION "duration"                 /* guint64 (NmbClockTime) */
#define NMB_TAG_BEATS_PER_MINUTE "beats-per-minute" /* gdouble */
#define NMB_TAG_TRACK_GAIN "replaygain-track-gain"  /* gdouble */
#define NMB_TAG_TRACK_PEAK "replaygain-track-peak"  /* gdouble */

/* Registers a tag. A name already registered keeps its first registration. */
void nmb_tag_register (const gchar *name, NmbTagFlag flag, GType type, const gchar *nick, const gchar *blurb);
gboolean nmb_tag_exists (const gchar *tag);
/* G_TYPE_INVALID for an unknown tag. */
GType nmb_tag_get_type (const gchar *tag);
const gchar *nmb_tag_get_nick (const gchar *tag);
const gchar *nmb_tag_get_description (const gchar *tag);
NmbTagFlag nmb_tag_get_flag (const gchar *tag);

NmbTagList *nmb_tag_list_new_empty (void);
/* Tag, value pairs (values of the tag's registered type) ended by NULL:
 *   nmb_tag_list_new (NMB_TAG_TITLE, "x", NMB_TAG_BITRATE, 128000, NULL) */
NmbTagList *nmb_tag_list_new (const gchar *tag, ...) G_GNUC_NULL_TERMINATED;
NmbTagList *nmb_tag_list_new_valist (va_list var_args);
/* "taglist, title=(string)x, bitrate=(uint)128000"; NULL when the text does not read or does
 * not name a tag list. */
NmbTagList *nmb_tag_list_new_from_string (const gchar *str);
/* Newly allocated. */
gchar *nmb_tag_list_to_string (const NmbTagList *list);

static inline NmbTagList *nmb_tag_list_ref (NmbTagList *list)
{
  return (NmbTagList *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (list));
}
static inline void nmb_tag_list_unref (NmbTagList *list)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (list));
}
NmbTagList *nmb_tag_list_copy (const NmbTagList *list);
#define nmb_tag_list_is_writable(list) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (list))
#define nmb_tag_list_make_writable(list) NMB_TAG_LIST_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (list)))

void nmb_tag_list_set_scope (NmbTagList *list, NmbTagScope scope);
NmbTagScope nmb_tag_list_get_scope (const NmbTagList *list);
gboolean nmb_tag_list_is_empty (const NmbTagList *list);
/* Same tags with the same values (scope not compared). */
gboolean nmb_tag_list_is_equal (const NmbTagList *list1, const NmbTagList *list2);
gint nmb_tag_list_n_tags (const NmbTagList *list);
const gchar *nmb_tag_list_nth_tag_name (const NmbTagList *list, guint index);
guint nmb_tag_list_get_tag_size (const NmbTagList *list, const gchar *tag);

/* Adds values to a writable list. Unknown tags, or values of the wrong type, are skipped. */
void nmb_tag_list_add (NmbTagList *list, NmbTagMergeMode mode, const gchar *tag, ...) G_GNUC_NULL_TERMINATED;
void nmb_tag_list_add_valist (NmbTagList *list, NmbTagMergeMode mode, const gchar *tag, va_list var_args);
void nmb_tag_list_add_value (NmbTagList *list, NmbTagMergeMode mode, const gchar *tag, const GValue *value);
void nmb_tag_list_remove_tag (NmbTagList *list, const gchar *tag);
/* Merges from into into (writable) tag by tag. */
void nmb_tag_list_insert (NmbTagList *into, const NmbTagList *from, NmbTagMergeMode mode);
/* New list; either input may be NULL; NULL when both are. */
NmbTagList *nmb_tag_list_merge (const NmbTagList *list1, const NmbTagList *list2, NmbTagMergeMode mode);

typedef void (*NmbTagForeachFunc) (const NmbTagList *list, const gchar *tag, gpointer user_data);
void nmb_tag_list_foreach (const NmbTagList *list, NmbTagForeachFunc func, gpointer user_data);

/* Owned by the list; NULL when absent. */
const GValue *nmb_tag_list_get_value_index (const NmbTagList *list, const gchar *tag, guint index);
/* dest (uninitialised) gets the tag's value: a single value as is, several strings joined with
 * ", ", otherwise the first. FALSE when absent. */
gboolean nmb_tag_list_copy_value (GValue *dest, const NmbTagList *list, const gchar *tag);

/* Typed getters read the first value; FALSE when absent or of another type. Strings newly
 * allocated; peek gives the list's own. */
gboolean nmb_tag_list_get_string (const NmbTagList *list, const gchar *tag, gchar **value);
gboolean nmb_tag_list_get_string_index (const NmbTagList *list, const gchar *tag, guint index, gchar **value);
gboolean nmb_tag_list_peek_string_index (const NmbTagList *list, const gchar *tag, guint index, const gchar **value);
gboolean nmb_tag_list_get_uint (const NmbTagList *list, const gchar *tag, guint *value);
gboolean nmb_tag_list_get_int (const NmbTagList *list, const gchar *tag, gint *value);
gboolean nmb_tag_list_get_uint64 (const NmbTagList *list, const gchar *tag, guint64 *value);
gboolean nmb_tag_list_get_double (const NmbTagList *list, const gchar *tag, gdouble *value);
gboolean nmb_tag_list_get_boolean (const NmbTagList *list, const gchar *tag, gboolean *value);
/* New reference. */
gboolean nmb_tag_list_get_date_time (const NmbTagList *list, const gchar *tag, GDateTime **value);

/* The structure behind the list (named "taglist"); owned by the list. */
const NmbStructure *nmb_tag_list_get_structure (const NmbTagList *list);

G_END_DECLS
