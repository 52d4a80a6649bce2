/* Raw audio sample formats: one table row per format with its numeric kind, endianness, storage
 * width, significant depth and the bytes of one silent sample. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* The names (NMB_AUDIO_FORMAT_S16LE is "S16LE") are the "format" values of raw audio caps. */
typedef enum {
  NMB_AUDIO_FORMAT_UNKNOWN = 0,
  NMB_AUDIO_FORMAT_ENCODED = 1,
  NMB_AUDIO_FORMAT_S8 = 2,
  NMB_AUDIO_FORMAT_U8 = 3,
  NMB_AUDIO_FORMAT_S16LE = 4,
  NMB_AUDIO_FORMAT_S16BE = 5,
  NMB_AUDIO_FORMAT_U16LE = 6,
  NMB_AUDIO_FORMAT_U16BE = 7,
  NMB_AUDIO_FORMAT_S24_32LE = 8,
  NMB_AUDIO_FORMAT_S24_32BE = 9,
  NMB_AUDIO_FORMAT_U24_32LE = 10,
  NMB_AUDIO_FORMAT_U24_32BE = 11,
  NMB_AUDIO_FORMAT_S32LE = 12,
  NMB_AUDIO_FORMAT_S32BE = 13,
  NMB_AUDIO_FORMAT_U32LE = 14,
  NMB_AUDIO_FORMAT_U32BE = 15,
  NMB_AUDIO_FORMAT_S24LE = 16,
  NMB_AUDIO_FORMAT_S24BE = 17,
  NMB_AUDIO_FORMAT_U24LE = 18,
  NMB_AUDIO_FORMAT_U24BE = 19,
  NMB_AUDIO_FORMAT_F32LE = 20,
  NMB_AUDIO_FORMAT_F32BE = 21,
  NMB_AUDIO_FORMAT_F64LE = 22,
  NMB_AUDIO_FORMAT_F64BE = 23,
} NmbAudioFormat;

#define NMB_AUDIO_FORMAT_LAST 24

typedef enum {
  NMB_AUDIO_FORMAT_FLAG_INTEGER = (1 << 0),
  NMB_AUDIO_FORMAT_FLAG_FLOAT = (1 << 1),
  NMB_AUDIO_FORMAT_FLAG_SIGNED = (1 << 2),
} NmbAudioFormatFlags;

typedef struct {
  NmbAudioFormat format;
  const gchar *name;
  const gchar *description;
  NmbAudioFormatFlags flags;
  /* G_LITTLE_ENDIAN or G_BIG_ENDIAN (0 for single bytes). */
  gint endianness;
  /* Bits of storage per sample, and the significant bits among them. */
  gint width;
  gint depth;
  guint8 silence[8];
} NmbAudioFormatInfo;

#define NMB_AUDIO_FORMAT_INFO_NAME(info) ((info)->name)
#define NMB_AUDIO_FORMAT_INFO_WIDTH(info) ((info)->width)
#define NMB_AUDIO_FORMAT_INFO_DEPTH(info) ((info)->depth)
#define NMB_AUDIO_FORMAT_INFO_IS_INTEGER(info) (((info)->flags & NMB_AUDIO_FORMAT_FLAG_INTEGER) != 0)
#define NMB_AUDIO_FORMAT_INFO_IS_FLOAT(info) (((info)->flags & NMB_AUDIO_FORMAT_FLAG_FLOAT) != 0)
#define NMB_AUDIO_FORMAT_INFO_IS_SIGNED(info) (((info)->flags & NMB_AUDIO_FORMAT_FLAG_SIGNED) != 0)

/* NULL for a number outside the table. */
const NmbAudioFormatInfo *nmb_audio_format_get_info (NmbAudioFormat format);
/* UNKNOWN for any text that is not a raw format name (also NULL). */
NmbAudioFormat nmb_audio_format_from_string (const gchar *format);
const gchar *nmb_audio_format_to_string (NmbAudioFormat format);
/* Fills length bytes with silent samples of the format. */
void nmb_audio_format_info_fill_silence (const NmbAudioFormatInfo *info, gpointer dest, gsize length);

/* Enum type "NmbAudioFormat" whose nicks are the format names. */
#define NMB_TYPE_AUDIO_FORMAT (nmb_audio_format_get_type ())
GType nmb_audio_format_get_type (void);

G_END_DECLS
