// "testaudiosrc": deterministic raw audio. Format (S16LE or F32LE, interleaved), rate (default
// 44100) and channels (default 2) come from the caps; "wave", "freq", "volume" and
// "samplesperbuffer" shape it ("freq" and "volume" controllable, taken per buffer). Sample k of
// the stream always has the same value, also after a seek.
#include "elements.h"
#include "rawcaps.h"
#include "timelinesrc.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/paramspecs.h>
#include <nmb/structure.h>
#include <nmb/utils.h>
#include <nmb/value.h>

#include <cmath>
#include <cstring>
#include <string>

// Generates raw audio as a pure function of the sample index. After fixate and set_caps have
// settled the format, the base class asks timestamp for the start of buffer n and create for its
// bytes; create turns n into a first sample index and calls sample_value once per frame. No
// oscillator phase is carried between buffers, so a seek only has to pick another n through
// index_at. The wave settings are shared with the application under the object lock, while the
// rate and buffer length are atomics because queries read them from other threads.
typedef enum {
  NMB_TEST_AUDIO_SRC_SINE,
  NMB_TEST_AUDIO_SRC_SQUARE,
  NMB_TEST_AUDIO_SRC_SAW,
  NMB_TEST_AUDIO_SRC_TRIANGLE,
  NMB_TEST_AUDIO_SRC_SILENCE,
  NMB_TEST_AUDIO_SRC_WHITE_NOISE,
  NMB_TEST_AUDIO_SRC_TICKS
} NmbTestAudioSrcWave;

static GType wave_get_type ()
{
  static const GEnumValue values[] = {{NMB_TEST_AUDIO_SRC_SINE, "Sine", "sine"},
                                      {NMB_TEST_AUDIO_SRC_SQUARE, "Square", "square"},
                                      {NMB_TEST_AUDIO_SRC_SAW, "Saw", "saw"},
                                      {NMB_TEST_AUDIO_SRC_TRIANGLE, "Triangle", "triangle"},
                                      {NMB_TEST_AUDIO_SRC_SILENCE, "Silence", "silence"},
                                      {NMB_TEST_AUDIO_SRC_WHITE_NOISE, "White noise", "white-noise"},
                                      {NMB_TEST_AUDIO_SRC_TICKS, "Periodic Ticks", "ticks"},
                                      {0, nullptr, nullptr}};
  // GLib keeps a pointer to the table, so it has to be static and end with the null entry. The
  // static local makes the registration run once, even with several threads calling.
  static const GType type = g_enum_register_static ("NmbTestAudioSrcWave", values);
  return type;
}

// The shape of the signal; with the object lock (the application may change it while streaming).
struct Wave {
  gint wave;
  gdouble freq;
  gdouble volume;
};

struct NmbTestAudioSrc {
  // Has to stay the first member: the GObject casts treat a pointer to this struct as a pointer to
  // its parent.
  NmbTimelineSrc parent;
  Wave shape;
  gint samples_per_buffer; // atomic: queries read it
  // Negotiated format (streaming thread); the rate is also read by queries.
  bool is_float;
  gint rate, channels;
};
struct NmbTestAudioSrcClass {
  NmbTimelineSrcClass parent_class;
};

G_DEFINE_TYPE (NmbTestAudioSrc, nmb_test_audio_src, NMB_TYPE_TIMELINE_SRC)
#define TEST_AUDIO_SRC(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_test_audio_src_get_type (), NmbTestAudioSrc))

enum { PROP_0, PROP_WAVE, PROP_FREQ, PROP_VOLUME, PROP_SAMPLES_PER_BUFFER };

#define AUDIO_CAPS                                                                                                     \
  "audio/x-raw, format=(string){ S16LE, F32LE }, layout=(string)interleaved, "                                         \
  "rate=(int)[ 1, 2147483647 ], channels=(int)[ 1, 8 ]"

static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, AUDIO_CAPS);

namespace {

// The usual speaker layout of each channel count past stereo, as a "channel-mask" (bit n for
// position n): 3.0, quad, 5.0, 5.1, 6.1 and 7.1.
guint64 default_channel_mask (gint channels)
{
  constexpr guint64 FL = 1 << 0, FR = 1 << 1, FC = 1 << 2, LFE = 1 << 3, RL = 1 << 4, RR = 1 << 5, RC = 1 << 8,
                    SL = 1 << 10, SR = 1 << 11;
  // Six channels set bits 0 to 5, which is 0x3f; eight set those plus bits 10 and 11, which is
  // 0xc3f. Counts outside 3 to 8 give 0; fixate asks only for counts above two.
  switch (channels) {
    case 3:
      return FL | FR | FC;
    case 4:
      return FL | FR | RL | RR;
    case 5:
      return FL | FR | FC | RL | RR;
    case 6:
      return FL | FR | FC | LFE | RL | RR;
    case 7:
      return FL | FR | FC | LFE | RL | RR | RC;
    case 8:
      return FL | FR | FC | LFE | RL | RR | SL | SR;
    default:
      return 0;
  }
}

// Settles the fields the caps leave open, then adds a speaker mask where one is needed. A mask
// already present in the caps is kept.
NmbCaps *fixate (NmbBaseSrc *, NmbCaps *caps)
{
  using nmb::elements::CapsDefault;
  caps = nmb::elements::fixate_with_defaults (caps, {CapsDefault::integer ("rate", 44100),
                                                     CapsDefault::integer ("channels", 2),
                                                     CapsDefault::string ("format", "S16LE")});
  // Raw audio of more than two channels says where each one goes; one or two need no mask.
  if (!caps || nmb_caps_is_empty (caps) || nmb_caps_is_any (caps))
    return caps;
  // The caps may be shared, so they are made writable before the structure is fetched; a structure
  // pointer taken earlier could belong to the old caps.
  caps = nmb_caps_make_writable (caps);
  NmbStructure *s = nmb_caps_get_structure (caps, 0);
  gint channels = 0;
  if (nmb_structure_get_int (s, "channels", &channels) && channels > 2 &&
      !nmb_structure_has_field (s, "channel-mask")) {
    GValue mask = G_VALUE_INIT;
    g_value_init (&mask, NMB_TYPE_BITMASK);
    nmb_value_set_bitmask (&mask, default_channel_mask (channels));
    nmb_structure_set_value (s, "channel-mask", &mask);
    g_value_unset (&mask);
  }
  return caps;
}

// Parses everything into locals and rejects a missing format, rate or channel count before
// touching the fields, so a refused format leaves the previous one in place.
gboolean set_caps (NmbBaseSrc *src, NmbCaps *caps)
{
  auto *self = TEST_AUDIO_SRC (src);
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  const gchar *format = s ? nmb_structure_get_string (s, "format") : nullptr;
  gint rate = 0, channels = 0;
  if (!format || !nmb_structure_get_int (s, "rate", &rate) || !nmb_structure_get_int (s, "channels", &channels) ||
      rate <= 0 || channels <= 0)
    return FALSE;
  // Any format other than F32LE is written as S16LE; the pad template offers just these two. A
  // format added there needs its own case here and in create.
  self->is_float = g_strcmp0 (format, "F32LE") == 0;
  self->channels = channels;
  g_atomic_int_set (&self->rate, rate);
  return TRUE;
}

// Start time of buffer n, computed from the total sample count instead of by adding durations, so
// rounding does not build up. With 480 samples per buffer at 48000 Hz, buffer 3 starts at 1440
// samples, or 30 ms.
NmbClockTime timestamp (NmbTimelineSrc *src, guint64 n)
{
  auto *self = TEST_AUDIO_SRC (src);
  return nmb_util_uint64_scale (n * (guint64)g_atomic_int_get (&self->samples_per_buffer), NMB_SECOND,
                                (guint64)g_atomic_int_get (&self->rate));
}

// Inverse of timestamp, as an estimate: at 44100 Hz with 1024 samples per buffer, one second is
// 43.07 buffers, so the index is 43. The base class corrects a result that is one off near a
// buffer edge.
guint64 index_at (NmbTimelineSrc *src, NmbClockTime time)
{
  auto *self = TEST_AUDIO_SRC (src);
  return nmb_util_uint64_scale (time, (guint64)g_atomic_int_get (&self->rate),
                                (guint64)g_atomic_int_get (&self->samples_per_buffer) * NMB_SECOND);
}

// Value of sample k before the volume is applied. It depends on its arguments alone, which is what
// makes output repeatable; keeping state here would break seeking. Channels do not enter into it,
// so they all carry the same signal.
double sample_value (const Wave &shape, gint rate, guint64 k)
{
  double t = (double)k / rate;
  // Position within the current cycle, from 0 up to but not including 1. At 440 Hz and 44100
  // samples per second, sample 25 has phase 0.249.
  double phase = std::fmod (t * shape.freq, 1.0);
  switch (shape.wave) {
    case NMB_TEST_AUDIO_SRC_SINE:
      return std::sin (2.0 * G_PI * phase);
    case NMB_TEST_AUDIO_SRC_SQUARE:
      return phase < 0.5 ? 1.0 : -1.0;
    case NMB_TEST_AUDIO_SRC_SAW:
      return 2.0 * phase - 1.0;
    case NMB_TEST_AUDIO_SRC_TRIANGLE:
      // Climbs from -1 at phase 0 to 1 at phase 0.5 and falls back again; phases 0.25 and 0.75
      // both give 0.
      return phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
    case NMB_TEST_AUDIO_SRC_SILENCE:
      return 0.0;
    case NMB_TEST_AUDIO_SRC_WHITE_NOISE: {
      // A hash of the sample index: the same noise after every seek.
      guint64 x = k * 0x9E3779B97F4A7C15ull;
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      x ^= x >> 29;
      // The low 24 bits are scaled to a range from -1 to a hair above 1. Sample 0 hashes to 0 and
      // so is exactly -1.
      return (double)(x & 0xffffff) / (double)0x7fffff - 1.0;
    }
    case NMB_TEST_AUDIO_SRC_TICKS: {
      guint64 period = (guint64)rate; // one tick per second
      guint64 in = k % period;
      // Sounds one sine cycle at the start of each second and is silent for the rest: at 44100 Hz
      // and 440 Hz that is the first 100 samples. The test for a positive frequency comes first
      // because the cycle length divides by it. Below 1 Hz the cycle is longer than the period, so
      // there is no silent part.
      return shape.freq > 0.0 && in < (guint64)(rate / shape.freq) ? std::sin (2.0 * G_PI * phase) : 0.0;
    }
  }
  return 0.0;
}

// Fills one interleaved buffer for index n. The base class has already applied controlled property
// values for this buffer and sets the timestamps afterwards; the allocated memory passes to the
// returned buffer and is not freed here.
NmbFlowReturn create (NmbTimelineSrc *src, guint64 n, NmbBuffer **buffer)
{
  auto *self = TEST_AUDIO_SRC (src);
  NMB_OBJECT_LOCK (self);
  // A private copy gives the whole buffer one consistent wave, frequency and volume, and keeps the
  // lock from being held during the sample loop.
  Wave shape = self->shape;
  NMB_OBJECT_UNLOCK (self);
  gint rate = g_atomic_int_get (&self->rate);
  gsize frames = (gsize)g_atomic_int_get (&self->samples_per_buffer);
  guint64 first = n * frames;
  gsize bps = self->is_float ? 4 : 2;
  gsize size = frames * self->channels * bps;
  auto *data = static_cast<guint8 *> (g_malloc (size));
  for (gsize i = 0; i < frames; ++i) {
    double v = shape.volume * sample_value (shape, rate, first + i);
    for (gint c = 0; c < self->channels; ++c) {
      // Byte offset of channel c in frame i: for stereo S16LE, frame 3 channel 1 is (3 * 2 + 1) *
      // 2 = 14.
      gsize at = (i * self->channels + c) * bps;
      if (self->is_float) {
        float f = (float)v;
        memcpy (data + at, &f, 4);
      } else {
        // Full scale is 32767 in both directions, so 1.0 gives 32767 and -1.0 gives -32767; the
        // default volume of 0.8 peaks at 26214.
        gint16 s = (gint16)CLAMP (std::lround (v * 32767.0), -32768, 32767);
        guint16 le = GUINT16_TO_LE ((guint16)s);
        memcpy (data + at, &le, 2);
      }
    }
  }
  *buffer = nmb_buffer_new_wrapped (data, size);
  return NMB_FLOW_OK;
}

} // namespace

static void test_audio_src_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = TEST_AUDIO_SRC (object);
  nmb::ObjectLock lock (self);
  switch (id) {
    case PROP_WAVE:
      self->shape.wave = g_value_get_enum (value);
      break;
    case PROP_FREQ:
      self->shape.freq = g_value_get_double (value);
      break;
    case PROP_VOLUME:
      self->shape.volume = g_value_get_double (value);
      break;
    case PROP_SAMPLES_PER_BUFFER:
      // Stored atomically although the lock is held, because timestamp, index_at and create read
      // it without the lock.
      g_atomic_int_set (&self->samples_per_buffer, g_value_get_int (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void test_audio_src_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = TEST_AUDIO_SRC (object);
  nmb::ObjectLock lock (self);
  switch (id) {
    case PROP_WAVE:
      g_value_set_enum (value, self->shape.wave);
      break;
    case PROP_FREQ:
      g_value_set_double (value, self->shape.freq);
      break;
    case PROP_VOLUME:
      g_value_set_double (value, self->shape.volume);
      break;
    case PROP_SAMPLES_PER_BUFFER:
      g_value_set_int (value, g_atomic_int_get (&self->samples_per_buffer));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void nmb_test_audio_src_class_init (NmbTestAudioSrcClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = test_audio_src_set_property;
  object_class->get_property = test_audio_src_get_property;
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Only frequency and volume can be driven by control bindings; the wave and the buffer length
  // use the plain flags.
  auto controllable = static_cast<GParamFlags> (flags | NMB_PARAM_CONTROLLABLE);
  g_object_class_install_property (
      object_class, PROP_WAVE,
      g_param_spec_enum ("wave", "Waveform", "Oscillator waveform", wave_get_type (), NMB_TEST_AUDIO_SRC_SINE, flags));
  g_object_class_install_property (
      object_class, PROP_FREQ,
      g_param_spec_double ("freq", "Frequency", "Frequency of test signal", 0.0, 20000.0, 440.0, controllable));
  g_object_class_install_property (
      object_class, PROP_VOLUME,
      g_param_spec_double ("volume", "Volume", "Volume of test signal", 0.0, 1.0, 0.8, controllable));
  g_object_class_install_property (object_class, PROP_SAMPLES_PER_BUFFER,
                                   g_param_spec_int ("samplesperbuffer", "Samples per buffer",
                                                     "Number of samples in each outgoing buffer", 1, G_MAXINT, 1024,
                                                     flags));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "Audio test source", "Source/Audio",
                                  "Creates a deterministic, seekable test audio stream", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  auto *base_class = NMB_BASE_SRC_CLASS (klass);
  base_class->fixate = fixate;
  base_class->set_caps = set_caps;
  auto *timeline_class = NMB_TIMELINE_SRC_CLASS (klass);
  timeline_class->timestamp = timestamp;
  timeline_class->index_at = index_at;
  timeline_class->fill = create;
}

static void nmb_test_audio_src_init (NmbTestAudioSrc *self)
{
  // These repeat the defaults declared in class_init, which installing the properties does not
  // write into the instance. Change both together.
  self->shape = {NMB_TEST_AUDIO_SRC_SINE, 440.0, 0.8};
  self->samples_per_buffer = 1024;
  // Needed before any caps arrive: a duration query may call timestamp early, and that divides by
  // the rate.
  self->rate = 44100;
  self->channels = 2;
}
