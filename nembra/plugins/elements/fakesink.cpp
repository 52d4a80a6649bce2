// "fakesink" and the sinks that behave like it: "fakevideosink", "autovideosink" and
// "autoaudiosink" (same behaviour, their own metadata, so klass-based lookups find them).
#include "elements.h"
#include "streamsink.h"

#include <nmb/buffer.h>

struct NmbFakeSink {
  NmbStreamSink parent;
  gboolean signal_handoffs;
  gboolean silent;
  gint num_buffers;
  gint rendered;
};
struct NmbFakeSinkClass {
  NmbStreamSinkClass parent_class;
};

G_DEFINE_TYPE(NmbFakeSink, nmb_fake_sink, NMB_TYPE_STREAM_SINK)
#define FAKE_SINK(o) (G_TYPE_CHECK_INSTANCE_CAST((o), nmb_fake_sink_get_type(), NmbFakeSink))

enum { PROP_0, PROP_SIGNAL_HANDOFFS, PROP_SILENT, PROP_NUM_BUFFERS };
enum { SIGNAL_HANDOFF, SIGNAL_PREROLL_HANDOFF, LAST_SIGNAL };
static guint signals[LAST_SIGNAL];

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

static NmbFlowReturn fake_sink_preroll(NmbStreamSink *sink, NmbBuffer *buffer) {
  auto *self = FAKE_SINK(sink);
  if (self->signal_handoffs)
    g_signal_emit(self, signals[SIGNAL_PREROLL_HANDOFF], 0, buffer, sink->sinkpad);
  return NMB_FLOW_OK;
}

static NmbFlowReturn fake_sink_render(NmbStreamSink *sink, NmbBuffer *buffer) {
  auto *self = FAKE_SINK(sink);
  if (self->signal_handoffs)
    g_signal_emit(self, signals[SIGNAL_HANDOFF], 0, buffer, sink->sinkpad);
  gint rendered = g_atomic_int_add(&self->rendered, 1) + 1;
  if (self->num_buffers >= 0 && rendered >= self->num_buffers)
    return NMB_FLOW_EOS;
  return NMB_FLOW_OK;
}

static void fake_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = FAKE_SINK(object);
  switch (id) {
    case PROP_SIGNAL_HANDOFFS: self->signal_handoffs = g_value_get_boolean(value); break;
    case PROP_SILENT: self->silent = g_value_get_boolean(value); break;
    case PROP_NUM_BUFFERS: self->num_buffers = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void fake_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = FAKE_SINK(object);
  switch (id) {
    case PROP_SIGNAL_HANDOFFS: g_value_set_boolean(value, self->signal_handoffs); break;
    case PROP_SILENT: g_value_set_boolean(value, self->silent); break;
    case PROP_NUM_BUFFERS: g_value_set_int(value, self->num_buffers); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void nmb_fake_sink_class_init(NmbFakeSinkClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = fake_sink_set_property;
  object_class->get_property = fake_sink_get_property;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object_class, PROP_SIGNAL_HANDOFFS,
                                  g_param_spec_boolean("signal-handoffs", "Signal handoffs",
                                                       "Send a signal before unreffing the buffer", FALSE, flags));
  g_object_class_install_property(object_class, PROP_SILENT,
                                  g_param_spec_boolean("silent", "Silent", "Don't produce last message events", TRUE, flags));
  g_object_class_install_property(object_class, PROP_NUM_BUFFERS,
                                  g_param_spec_int("num-buffers", "num-buffers",
                                                   "Number of buffers to accept going EOS", -1, G_MAXINT, -1, flags));
  signals[SIGNAL_HANDOFF] = g_signal_new("handoff", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                         nullptr, G_TYPE_NONE, 2, NMB_TYPE_BUFFER, NMB_TYPE_PAD);
  signals[SIGNAL_PREROLL_HANDOFF] = g_signal_new("preroll-handoff", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                                 nullptr, nullptr, nullptr, G_TYPE_NONE, 2, NMB_TYPE_BUFFER, NMB_TYPE_PAD);
  auto *element_class = NMB_ELEMENT_CLASS(klass);
  nmb_element_class_set_metadata(element_class, "Fake Sink", "Sink", "Black hole for data", "The Nembra team");
  nmb_element_class_add_static_pad_template(element_class, &sink_template);
  NMB_STREAM_SINK_CLASS(klass)->preroll = fake_sink_preroll;
  NMB_STREAM_SINK_CLASS(klass)->render = fake_sink_render;
}

static void nmb_fake_sink_init(NmbFakeSink *self) {
  self->silent = TRUE;
  self->num_buffers = -1;
}

// The look-alikes: only their metadata differ.
#define DEFINE_LOOKALIKE(TypeName, type_name, longname, klass_text, description)          \
  struct TypeName {                                                                         \
    NmbFakeSink parent;                                                                     \
  };                                                                                        \
  struct TypeName##Class {                                                                  \
    NmbFakeSinkClass parent_class;                                                          \
  };                                                                                        \
  G_DEFINE_TYPE(TypeName, type_name, nmb_fake_sink_get_type())                              \
  static void type_name##_class_init(TypeName##Class *klass) {                              \
    nmb_element_class_set_metadata(NMB_ELEMENT_CLASS(klass), longname, klass_text,          \
                                   description, "The Nembra team");                         \
  }                                                                                         \
  static void type_name##_init(TypeName *) {}

DEFINE_LOOKALIKE(NmbFakeVideoSink, nmb_fake_video_sink, "Fake Video Sink", "Video/Sink",
                 "Fake video display that allows zero-copy")
DEFINE_LOOKALIKE(NmbAutoVideoSink, nmb_auto_video_sink, "Auto video sink", "Sink/Video",
                 "Video sink that stands in for the platform's display")
DEFINE_LOOKALIKE(NmbAutoAudioSink, nmb_auto_audio_sink, "Auto audio sink", "Sink/Audio",
                 "Audio sink that stands in for the platform's audio output")
