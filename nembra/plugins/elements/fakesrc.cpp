// "fakesrc": pushes empty (or "sizemax"-byte zeroed) buffers; without a time line unless
// "datarate"-free timestamps are asked for with "timestamp-duration".
#include "elements.h"
#include "streamsrc.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>

struct NmbFakeSrc {
  NmbStreamSrc parent;
  gint sizemax;
  guint64 timestamp_duration;
  gboolean signal_handoffs;
};
struct NmbFakeSrcClass {
  NmbStreamSrcClass parent_class;
};

enum { PROP_0, PROP_SIZEMAX, PROP_TIMESTAMP_DURATION, PROP_SIGNAL_HANDOFFS };
enum { SIGNAL_HANDOFF, LAST_SIGNAL };
static guint signals[LAST_SIGNAL];

G_DEFINE_TYPE(NmbFakeSrc, nmb_fake_src, NMB_TYPE_STREAM_SRC)
#define FAKE_SRC(o) (G_TYPE_CHECK_INSTANCE_CAST((o), nmb_fake_src_get_type(), NmbFakeSrc))

namespace {

NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

NmbCaps *fixate(NmbStreamSrc *, NmbCaps *) {
  return nullptr;  // no caps: the data has no type
}

NmbClockTime buffer_duration(NmbStreamSrc *src) {
  guint64 d = FAKE_SRC(src)->timestamp_duration;
  return d ? d : NMB_CLOCK_TIME_NONE;
}

NmbFlowReturn create(NmbStreamSrc *src, guint64, NmbBuffer **buffer) {
  auto *self = FAKE_SRC(src);
  *buffer = self->sizemax > 0 ? nmb_buffer_new_allocate(nullptr, self->sizemax, nullptr) : nmb_buffer_new();
  if (self->sizemax > 0)
    nmb_buffer_memset(*buffer, 0, 0, self->sizemax);
  if (self->signal_handoffs)
    g_signal_emit(self, signals[SIGNAL_HANDOFF], 0, *buffer, src->srcpad);
  return NMB_FLOW_OK;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = FAKE_SRC(object);
  switch (id) {
    case PROP_SIZEMAX: self->sizemax = g_value_get_int(value); break;
    case PROP_TIMESTAMP_DURATION: self->timestamp_duration = g_value_get_uint64(value); break;
    case PROP_SIGNAL_HANDOFFS: self->signal_handoffs = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = FAKE_SRC(object);
  switch (id) {
    case PROP_SIZEMAX: g_value_set_int(value, self->sizemax); break;
    case PROP_TIMESTAMP_DURATION: g_value_set_uint64(value, self->timestamp_duration); break;
    case PROP_SIGNAL_HANDOFFS: g_value_set_boolean(value, self->signal_handoffs); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

}  // namespace

static void nmb_fake_src_class_init(NmbFakeSrcClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object_class, PROP_SIZEMAX,
                                  g_param_spec_int("sizemax", "sizemax", "Size of each buffer in bytes (0 = empty buffers)", 0, G_MAXINT, 0, flags));
  g_object_class_install_property(
      object_class, PROP_TIMESTAMP_DURATION,
      g_param_spec_uint64("timestamp-duration", "Timestamp duration",
                          "Duration of each buffer in ns; 0 leaves buffers without timestamps", 0, G_MAXUINT64, 0, flags));
  g_object_class_install_property(object_class, PROP_SIGNAL_HANDOFFS,
                                  g_param_spec_boolean("signal-handoffs", "Signal handoffs", "Send a signal before pushing the buffer", FALSE, flags));
  signals[SIGNAL_HANDOFF] = g_signal_new("handoff", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                         nullptr, G_TYPE_NONE, 2, NMB_TYPE_BUFFER, NMB_TYPE_PAD);
  auto *element_class = NMB_ELEMENT_CLASS(klass);
  nmb_element_class_set_metadata(element_class, "Fake Source", "Source", "Push empty (no data) buffers around",
                                 "The Nembra team");
  nmb_element_class_add_static_pad_template(element_class, &src_template);
  auto *src_class = NMB_STREAM_SRC_CLASS(klass);
  src_class->fixate = fixate;
  src_class->buffer_duration = buffer_duration;
  src_class->create = create;
}

static void nmb_fake_src_init(NmbFakeSrc *) {}
