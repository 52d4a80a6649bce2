// "fakesink" and the sinks that behave like it: "fakevideosink", "autovideosink" and
// "autoaudiosink" (same behaviour, their own metadata, so klass-based lookups find them). The
// base sink does the prerolling, clock sync, QoS and "last-sample"; this adds the hand-off
// signals, "dump" and "num-buffers".
//
// "fakesink" takes buffers as fast as they come ("sync" defaults to false): a launch line asks
// for clock sync with "fakesink sync=true". The look-alikes stand in for real displays and
// speakers, which keep time, so they default to "sync" true.
#include "elements.h"

#include <nmb/base/basesink.h>
#include <nmb/buffer.h>
#include <nmb/memory.h>

#include <atomic>
#include <cstdio>
#include <string>

// Counts the buffers it is given and, on request, prints them or announces them by signal. The
// base sink drives it through the class slots: start zeroes the counter, preroll only announces,
// and render prints, announces, counts and ends the stream at the limit. The switches live in
// atomics, so the streaming thread reads them without a lock and a change counts from the next
// read. Three more types derive from this one through a macro and reuse its functions, differing
// in metadata and in the default of "sync".
struct NmbFakeSink {
  NmbBaseSink parent;
  // Read by the streaming thread while the application may set them: never under a lock the
  // streaming thread holds while it renders.
  std::atomic<bool> *signal_handoffs;
  std::atomic<bool> *silent;
  std::atomic<bool> *dump;
  // A negative value means no limit.
  std::atomic<gint> *num_buffers;
  // Buffers rendered since the last start; prerolling does not count.
  std::atomic<gint> *rendered;
};
struct NmbFakeSinkClass {
  NmbBaseSinkClass parent_class;
};

G_DEFINE_TYPE (NmbFakeSink, nmb_fake_sink, NMB_TYPE_BASE_SINK)
#define FAKE_SINK(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_fake_sink_get_type (), NmbFakeSink))

enum { PROP_0, PROP_SIGNAL_HANDOFFS, PROP_SILENT, PROP_DUMP, PROP_NUM_BUFFERS, PROP_SYNC };
enum { SIGNAL_HANDOFF, SIGNAL_PREROLL_HANDOFF, LAST_SIGNAL };
// Filled in by the class init, before an instance can emit. The derived types emit the same ids.
static guint signals[LAST_SIGNAL];

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

namespace {

// Offset, hexadecimal bytes and printable characters, 16 bytes a line, on standard output.
void dump_buffer (NmbBuffer *buffer)
{
  gsize size = nmb_buffer_get_size (buffer);
  // An empty buffer gives an empty string, so the loop below makes no lines and nothing is
  // printed.
  std::string bytes (size, '\0');
  nmb_buffer_extract (buffer, 0, bytes.data (), size);
  // The whole dump is gathered here and handed to one fwrite, rather than written piece by piece.
  std::string out;
  // A buffer of 20 bytes gives two lines, at offsets 00000000 and 00000010; the second has 4 bytes
  // and 12 blank columns.
  for (gsize line = 0; line < size; line += 16) {
    char head[16];
    g_snprintf (head, sizeof head, "%08" G_GSIZE_MODIFIER "x ", line);
    out += head;
    std::string text;
    // Runs over all 16 columns even past the end of the data, so the text column lines up on a
    // short last line.
    for (gsize i = line; i < line + 16; ++i) {
      if (i < size) {
        // Two digits, a space and the terminating NUL fill this exactly.
        char hex[4];
        // Plain char may be signed: without the cast, byte 0xff would widen to a negative int and
        // no longer print as two digits.
        auto c = static_cast<guint8> (bytes[i]);
        g_snprintf (hex, sizeof hex, "%02x ", c);
        out += hex;
        text += g_ascii_isprint (c) ? static_cast<char> (c) : '.';
      } else {
        out += "   ";
      }
    }
    out += " " + text + "\n";
  }
  fwrite (out.data (), 1, out.size (), stdout);
  // Standard output may be buffered; flushing shows each dump as soon as its buffer is rendered.
  fflush (stdout);
}

// Announces the buffer under its own signal and leaves the counter alone, so a prerolled buffer
// does not use up "num-buffers". It does not dump either; that is left to render.
NmbFlowReturn fake_sink_preroll (NmbBaseSink *sink, NmbBuffer *buffer)
{
  auto *self = FAKE_SINK (sink);
  if (*self->signal_handoffs)
    g_signal_emit (self, signals[SIGNAL_PREROLL_HANDOFF], 0, buffer, sink->sinkpad);
  return NMB_FLOW_OK;
}

// Printing and announcing come before the count, so the buffer that reaches the limit is still
// seen by both. Signal handlers run inside the emission, on the calling thread, and rendering
// waits until they return.
NmbFlowReturn fake_sink_render (NmbBaseSink *sink, NmbBuffer *buffer)
{
  auto *self = reinterpret_cast<NmbFakeSink *> (sink); // called by its own base: no check per buffer
  if (*self->dump)
    dump_buffer (buffer);
  if (*self->signal_handoffs)
    g_signal_emit (self, signals[SIGNAL_HANDOFF], 0, buffer, sink->sinkpad);
  // fetch_add returns the value before the addition; adding one gives this buffer's position,
  // counted from 1.
  gint rendered = self->rendered->fetch_add (1) + 1;
  // Read once, so both comparisons below see the same limit even if the application changes it
  // meanwhile.
  gint limit = *self->num_buffers;
  // With a limit of 3, buffers 1 and 2 return OK and the third returns EOS. With -1 the first
  // comparison fails and the count has no effect.
  if (limit >= 0 && rendered >= limit)
    return NMB_FLOW_EOS;
  return NMB_FLOW_OK;
}

// Resetting here makes "num-buffers" apply afresh to every start; otherwise a restarted sink would
// go on from its old count.
gboolean fake_sink_start (NmbBaseSink *sink)
{
  FAKE_SINK (sink)->rendered->store (0);
  return TRUE;
}

void fake_sink_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = FAKE_SINK (object);
  switch (id) {
    case PROP_SIGNAL_HANDOFFS:
      *self->signal_handoffs = g_value_get_boolean (value);
      break;
    case PROP_SILENT:
      *self->silent = g_value_get_boolean (value);
      break;
    case PROP_DUMP:
      *self->dump = g_value_get_boolean (value);
      break;
    case PROP_NUM_BUFFERS:
      *self->num_buffers = g_value_get_int (value);
      break;
    // The value is kept by the base sink, not in this structure; the getter reads it back from
    // there.
    case PROP_SYNC:
      nmb_base_sink_set_sync (NMB_BASE_SINK (object), g_value_get_boolean (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

void fake_sink_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = FAKE_SINK (object);
  switch (id) {
    case PROP_SIGNAL_HANDOFFS:
      g_value_set_boolean (value, *self->signal_handoffs);
      break;
    case PROP_SILENT:
      g_value_set_boolean (value, *self->silent);
      break;
    case PROP_DUMP:
      g_value_set_boolean (value, *self->dump);
      break;
    case PROP_NUM_BUFFERS:
      g_value_set_int (value, *self->num_buffers);
      break;
    case PROP_SYNC:
      g_value_set_boolean (value, nmb_base_sink_get_sync (NMB_BASE_SINK (object)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

// Frees what the init allocated, then chains up. The parent's finalize must come last, as the base
// part of the instance has to stay valid until then.
void fake_sink_finalize (GObject *object)
{
  auto *self = FAKE_SINK (object);
  delete self->signal_handoffs;
  delete self->silent;
  delete self->dump;
  delete self->num_buffers;
  delete self->rendered;
  G_OBJECT_CLASS (nmb_fake_sink_parent_class)->finalize (object);
}

// The base sink's "sync" again, with this class' default, so that inspection shows the default
// each instance starts with (its init sets the same value).
void install_sync (GObjectClass *klass, gboolean default_value)
{
  // Installing the name again on a derived class gives that class a parameter of its own, with its
  // own default.
  g_object_class_install_property (
      klass, PROP_SYNC,
      g_param_spec_boolean ("sync", "Sync", "Sync on the clock", default_value,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

} // namespace

static void nmb_fake_sink_class_init (NmbFakeSinkClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = fake_sink_set_property;
  object_class->get_property = fake_sink_get_property;
  object_class->finalize = fake_sink_finalize;
  // Must agree with the value the instance init sets, since installing a default does not apply it
  // to the base sink.
  install_sync (object_class, FALSE);
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (object_class, PROP_SIGNAL_HANDOFFS,
                                   g_param_spec_boolean ("signal-handoffs", "Signal handoffs",
                                                         "Send a signal before unreffing the buffer", FALSE, flags));
  g_object_class_install_property (
      object_class, PROP_SILENT,
      g_param_spec_boolean ("silent", "Silent", "Don't produce last message events", TRUE, flags));
  g_object_class_install_property (
      object_class, PROP_DUMP, g_param_spec_boolean ("dump", "Dump", "Dump buffer contents to stdout", FALSE, flags));
  g_object_class_install_property (object_class, PROP_NUM_BUFFERS,
                                   g_param_spec_int ("num-buffers", "num-buffers",
                                                     "Number of buffers to accept going EOS", -1, G_MAXINT, -1, flags));
  // Handlers return nothing and receive the buffer and the sink pad; there is no default handler
  // in the class.
  signals[SIGNAL_HANDOFF] = g_signal_new ("handoff", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                          nullptr, G_TYPE_NONE, 2, NMB_TYPE_BUFFER, NMB_TYPE_PAD);
  signals[SIGNAL_PREROLL_HANDOFF] =
      g_signal_new ("preroll-handoff", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                    G_TYPE_NONE, 2, NMB_TYPE_BUFFER, NMB_TYPE_PAD);
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "Fake Sink", "Sink", "Black hole for data", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  auto *sink_class = NMB_BASE_SINK_CLASS (klass);
  // The derived types need not set these slots: GObject copies the parent's class structure before
  // it runs their class init.
  sink_class->preroll = fake_sink_preroll;
  sink_class->render = fake_sink_render;
  sink_class->start = fake_sink_start;
}

static void nmb_fake_sink_init (NmbFakeSink *self)
{
  // GObject hands out zeroed memory and runs no C++ constructors, so the atomics are created here
  // with new and deleted in finalize.
  self->signal_handoffs = new std::atomic<bool> (false);
  self->silent = new std::atomic<bool> (true);
  self->dump = new std::atomic<bool> (false);
  self->num_buffers = new std::atomic<gint> (-1);
  self->rendered = new std::atomic<gint> (0);
  // GObject runs the parent's init before the derived one, so a look-alike passes through FALSE
  // here and then sets TRUE in its own init.
  nmb_base_sink_set_sync (NMB_BASE_SINK (self), FALSE);
}

// The look-alikes: only their metadata and their default clock sync differ.
#define DEFINE_LOOKALIKE(TypeName, type_name, longname, klass_text, description)                                       \
  struct TypeName {                                                                                                    \
    NmbFakeSink parent;                                                                                                \
  };                                                                                                                   \
  struct TypeName##Class {                                                                                             \
    NmbFakeSinkClass parent_class;                                                                                     \
  };                                                                                                                   \
  G_DEFINE_TYPE (TypeName, type_name, nmb_fake_sink_get_type ())                                                       \
  static void type_name##_class_init (TypeName##Class *klass)                                                          \
  {                                                                                                                    \
    /* GObject gives every class its own property functions: the inherited ones serve "sync". */                       \
    G_OBJECT_CLASS (klass)->set_property = fake_sink_set_property;                                                     \
    G_OBJECT_CLASS (klass)->get_property = fake_sink_get_property;                                                     \
    install_sync (G_OBJECT_CLASS (klass), TRUE);                                                                       \
    nmb_element_class_set_metadata (NMB_ELEMENT_CLASS (klass), longname, klass_text, description, "The Nembra team");  \
  }                                                                                                                    \
  static void type_name##_init (TypeName *self)                                                                        \
  {                                                                                                                    \
    nmb_base_sink_set_sync (NMB_BASE_SINK (self), TRUE);                                                               \
  }

// Each use defines a complete type: its structures, its getter, a class init that installs "sync"
// with default TRUE and an instance init that sets it.
DEFINE_LOOKALIKE (NmbFakeVideoSink, nmb_fake_video_sink, "Fake Video Sink", "Video/Sink",
                  "Fake video display that allows zero-copy")
DEFINE_LOOKALIKE (NmbAutoVideoSink, nmb_auto_video_sink, "Auto video sink", "Sink/Video",
                  "Video sink that stands in for the platform's display")
DEFINE_LOOKALIKE (NmbAutoAudioSink, nmb_auto_audio_sink, "Auto audio sink", "Sink/Audio",
                  "Audio sink that stands in for the platform's audio output")
