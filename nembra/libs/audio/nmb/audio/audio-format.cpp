/*
 * Holds the constant table of sample formats and answers lookups by number and by name from it.
 * The enum value is the row index, which a compile-time check enforces, and the returned row
 * pointers stay valid for the life of the program. Rows with width 0 (UNKNOWN and ENCODED) have no
 * sample layout, so name lookup and silence filling pass over them. The GObject enum type is built
 * from the same rows on first use.
 */
#include <nmb/audio/audio-format.h>

#include <cstring>
#include <string>

namespace {

constexpr auto INT = NMB_AUDIO_FORMAT_FLAG_INTEGER;
constexpr auto FLT = NMB_AUDIO_FORMAT_FLAG_FLOAT;
constexpr NmbAudioFormatFlags SINT =
    (NmbAudioFormatFlags)(NMB_AUDIO_FORMAT_FLAG_INTEGER | NMB_AUDIO_FORMAT_FLAG_SIGNED);
constexpr NmbAudioFormatFlags SFLT = (NmbAudioFormatFlags)(NMB_AUDIO_FORMAT_FLAG_FLOAT | NMB_AUDIO_FORMAT_FLAG_SIGNED);
constexpr gint LE = G_LITTLE_ENDIAN, BE = G_BIG_ENDIAN;

// Expands to the first two fields of a row, the enum value and its bare name, so the two cannot
// drift apart.
#define F(x) NMB_AUDIO_FORMAT_##x, #x

/* Unsigned formats are silent at their mid value: the high bit set in the most significant byte
 * of the significant bits. */
constexpr NmbAudioFormatInfo formats[NMB_AUDIO_FORMAT_LAST] = {
    {F (UNKNOWN), "unknown audio", (NmbAudioFormatFlags)0, 0, 0, 0, {}},
    {F (ENCODED), "encoded audio", (NmbAudioFormatFlags)0, 0, 0, 0, {}},
    {F (S8), "8-bit signed PCM audio", SINT, 0, 8, 8, {}},
    {F (U8), "8-bit unsigned PCM audio", INT, 0, 8, 8, {0x80}},
    {F (S16LE), "16-bit signed PCM audio", SINT, LE, 16, 16, {}},
    {F (S16BE), "16-bit signed PCM audio", SINT, BE, 16, 16, {}},
    {F (U16LE), "16-bit unsigned PCM audio", INT, LE, 16, 16, {0x00, 0x80}},
    {F (U16BE), "16-bit unsigned PCM audio", INT, BE, 16, 16, {0x80, 0x00}},
    {F (S24_32LE), "24-bit signed PCM audio in 32-bit words", SINT, LE, 32, 24, {}},
    {F (S24_32BE), "24-bit signed PCM audio in 32-bit words", SINT, BE, 32, 24, {}},
    {F (U24_32LE), "24-bit unsigned PCM audio in 32-bit words", INT, LE, 32, 24, {0x00, 0x00, 0x80, 0x00}},
    {F (U24_32BE), "24-bit unsigned PCM audio in 32-bit words", INT, BE, 32, 24, {0x00, 0x80, 0x00, 0x00}},
    {F (S32LE), "32-bit signed PCM audio", SINT, LE, 32, 32, {}},
    {F (S32BE), "32-bit signed PCM audio", SINT, BE, 32, 32, {}},
    {F (U32LE), "32-bit unsigned PCM audio", INT, LE, 32, 32, {0x00, 0x00, 0x00, 0x80}},
    {F (U32BE), "32-bit unsigned PCM audio", INT, BE, 32, 32, {0x80, 0x00, 0x00, 0x00}},
    {F (S24LE), "24-bit signed PCM audio", SINT, LE, 24, 24, {}},
    {F (S24BE), "24-bit signed PCM audio", SINT, BE, 24, 24, {}},
    {F (U24LE), "24-bit unsigned PCM audio", INT, LE, 24, 24, {0x00, 0x00, 0x80}},
    {F (U24BE), "24-bit unsigned PCM audio", INT, BE, 24, 24, {0x80, 0x00, 0x00}},
    {F (F32LE), "32-bit floating-point audio", SFLT, LE, 32, 32, {}},
    {F (F32BE), "32-bit floating-point audio", SFLT, BE, 32, 32, {}},
    {F (F64LE), "64-bit floating-point audio", SFLT, LE, 64, 64, {}},
    {F (F64BE), "64-bit floating-point audio", SFLT, BE, 64, 64, {}},
};

#undef F

// Runs at compile time. nmb_audio_format_get_info indexes the table directly, so a row out of
// order would hand back another format's description.
constexpr bool table_is_indexed_by_format ()
{
  for (int i = 0; i < NMB_AUDIO_FORMAT_LAST; i++)
    if (formats[i].format != i)
      return false;
  return true;
}
static_assert (table_is_indexed_by_format (), "format table rows must follow the enum");
static_assert (FLT != INT);

} // namespace

extern "C" {

const NmbAudioFormatInfo *nmb_audio_format_get_info (NmbAudioFormat format)
{
  // The cast to int lets negative numbers be tested too, whatever underlying type the enum has.
  if ((int)format < 0 || (int)format >= NMB_AUDIO_FORMAT_LAST)
    return nullptr;
  return &formats[format];
}

NmbAudioFormat nmb_audio_format_from_string (const gchar *format)
{
  if (!format)
    return NMB_AUDIO_FORMAT_UNKNOWN;
  // The width test keeps "UNKNOWN" and "ENCODED" from matching, although both are names in the
  // table. The comparison is case-sensitive.
  for (const auto &f : formats)
    if (f.width > 0 && strcmp (f.name, format) == 0)
      return f.format;
  return NMB_AUDIO_FORMAT_UNKNOWN;
}

const gchar *nmb_audio_format_to_string (NmbAudioFormat format)
{
  const NmbAudioFormatInfo *info = nmb_audio_format_get_info (format);
  return info ? info->name : nullptr;
}

void nmb_audio_format_info_fill_silence (const NmbAudioFormatInfo *info, gpointer dest, gsize length)
{
  g_return_if_fail (info != nullptr && dest != nullptr);
  // Storage width counts here, not depth: a 24-bit sample in a 32-bit word takes 4 bytes. A zero
  // width returns below and leaves dest untouched, and also keeps the modulo in the last loop from
  // dividing by zero.
  gsize bps = (gsize)info->width / 8;
  auto *d = (guint8 *)dest;
  if (bps == 0)
    return;
  bool all_zero = true;
  for (gsize i = 0; i < bps; i++)
    all_zero = all_zero && info->silence[i] == 0;
  // Signed and floating-point formats are silent at zero, so one memset covers them.
  if (all_zero) {
    memset (d, 0, length);
    return;
  }
  // Repeats the sample pattern byte by byte. U16LE gives 00 80 00 80, and a length of 3 ends in
  // the middle of a sample with 00 80 00.
  for (gsize i = 0; i < length; i++)
    d[i] = info->silence[i % bps];
}

GType nmb_audio_format_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    // GObject keeps using this array after registration, so it has to be static. It is filled
    // inside the once block, before another thread can see the type.
    static GEnumValue values[NMB_AUDIO_FORMAT_LAST + 1];
    for (int i = 0; i < NMB_AUDIO_FORMAT_LAST; i++) {
      values[i].value = i;
      // The joined name lives in a temporary string. Interning makes a permanent copy, while the
      // nick can point straight at the table's literal.
      values[i].value_name = g_intern_string ((std::string ("NMB_AUDIO_FORMAT_") + formats[i].name).c_str ());
      values[i].value_nick = formats[i].name;
    }
    values[NMB_AUDIO_FORMAT_LAST] = {0, nullptr, nullptr};
    g_once_init_leave (&type_id, g_enum_register_static ("NmbAudioFormat", values));
  }
  return (GType)type_id;
}

} // extern "C"
