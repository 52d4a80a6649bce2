// "fakesrc": pushes empty (or "sizemax"-byte zeroed) buffers without caps; untimed unless
// "timestamp-duration" gives every buffer that duration (the source can then seek in TIME).
#include "elements.h"
#include "timelinesrc.h"

#include <nmb/buffer.h>

#include <atomic>

// Makes buffers of a chosen size, either without memory or filled with zeros, and works out time
// stamps from the buffer number. The timeline base class calls the two functions set in the class
// init: timestamp gives the time for a number, and fill creates the buffer and can announce it.
// Properties are stored in atomics, so the application can change them while the streaming thread
// reads them. A change of size or hand-off shows from the next fill.
struct NmbFakeSrc {
  NmbTimelineSrc parent;
  // Set by the application, read by the streaming thread and queries.
  std::atomic<gint> *sizemax;
  // In nanoseconds; 0 means untimed.
  std::atomic<guint64> *timestamp_duration;
  std::atomic<bool> *signal_handoffs;
};
struct NmbFakeSrcClass {
  NmbTimelineSrcClass parent_class;
};

enum { PROP_0, PROP_SIZEMAX, PROP_TIMESTAMP_DURATION, PROP_SIGNAL_HANDOFFS };
enum { SIGNAL_HANDOFF, LAST_SIGNAL };
// Set once by the class init and shared by all instances.
static guint signals[LAST_SIGNAL];

G_DEFINE_TYPE (NmbFakeSrc, nmb_fake_src, NMB_TYPE_TIMELINE_SRC)
#define FAKE_SRC(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_fake_src_get_type (), NmbFakeSrc))

namespace {

NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

// Works from the number alone, with no running total, so any position can be computed directly: at
// 40000000 ns a buffer, number 3 starts at 120000000 ns.
NmbClockTime timestamp (NmbTimelineSrc *src, guint64 n)
{
  // One read serves both the test and the product, so a change in between cannot mix two
  // durations.
  guint64 d = *reinterpret_cast<NmbFakeSrc *> (src)->timestamp_duration;
  // A duration of 0 gives "no time" rather than 0, which would be a valid time stamp.
  return d ? n * d : NMB_CLOCK_TIME_NONE;
}

// Hands the new buffer to the caller through the pointer. The buffer number is ignored because the
// contents are the same for each position, and no time stamp is set here.
NmbFlowReturn fill (NmbTimelineSrc *src, guint64, NmbBuffer **buffer)
{
  auto *self = reinterpret_cast<NmbFakeSrc *> (src); // called by its own base: no check per buffer
  // Read once: the allocation and the clearing below must agree on the size even if the property
  // changes between them.
  gint size = *self->sizemax;
  *buffer = size > 0 ? nmb_buffer_new_allocate (nullptr, size, nullptr) : nmb_buffer_new ();
  if (size > 0)
    nmb_buffer_memset (*buffer, 0, 0, size);
  if (*self->signal_handoffs)
    g_signal_emit (self, signals[SIGNAL_HANDOFF], 0, *buffer, NMB_BASE_SRC (src)->srcpad);
  // The handlers have run by now, so they saw the buffer before the base class got it back.
  return NMB_FLOW_OK;
}

void set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = FAKE_SRC (object);
  switch (id) {
    case PROP_SIZEMAX:
      *self->sizemax = g_value_get_int (value);
      break;
    case PROP_TIMESTAMP_DURATION:
      *self->timestamp_duration = g_value_get_uint64 (value);
      break;
    case PROP_SIGNAL_HANDOFFS:
      *self->signal_handoffs = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

void get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = FAKE_SRC (object);
  switch (id) {
    case PROP_SIZEMAX:
      g_value_set_int (value, *self->sizemax);
      break;
    case PROP_TIMESTAMP_DURATION:
      g_value_set_uint64 (value, *self->timestamp_duration);
      break;
    case PROP_SIGNAL_HANDOFFS:
      g_value_set_boolean (value, *self->signal_handoffs);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

// Releases the atomics made by the init before chaining up to the parent, which must come last.
void finalize (GObject *object)
{
  auto *self = FAKE_SRC (object);
  delete self->sizemax;
  delete self->timestamp_duration;
  delete self->signal_handoffs;
  G_OBJECT_CLASS (nmb_fake_src_parent_class)->finalize (object);
}

} // namespace

static void nmb_fake_src_class_init (NmbFakeSrcClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (object_class, PROP_SIZEMAX,
                                   g_param_spec_int ("sizemax", "sizemax",
                                                     "Size of each buffer in bytes (0 = empty buffers)", 0, G_MAXINT, 0,
                                                     flags));
  g_object_class_install_property (
      object_class, PROP_TIMESTAMP_DURATION,
      g_param_spec_uint64 ("timestamp-duration", "Timestamp duration",
                           "Duration of each buffer in ns; 0 leaves buffers without timestamps", 0, G_MAXUINT64, 0,
                           flags));
  g_object_class_install_property (object_class, PROP_SIGNAL_HANDOFFS,
                                   g_param_spec_boolean ("signal-handoffs", "Signal handoffs",
                                                         "Send a signal before pushing the buffer", FALSE, flags));
  signals[SIGNAL_HANDOFF] = g_signal_new ("handoff", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                          nullptr, G_TYPE_NONE, 2, NMB_TYPE_BUFFER, NMB_TYPE_PAD);
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "Fake Source", "Source", "Push empty (no data) buffers around",
                                  "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  auto *timeline_class = NMB_TIMELINE_SRC_CLASS (klass);
  // These two slots are the element's whole link to the base class; it overrides no others.
  timeline_class->timestamp = timestamp;
  timeline_class->fill = fill;
}

static void nmb_fake_src_init (NmbFakeSrc *self)
{
  // Created with new because GObject only zeroes the instance and runs no C++ constructors. The
  // values match the defaults given to the properties in the class init: empty, untimed and
  // silent.
  self->sizemax = new std::atomic<gint> (0);
  self->timestamp_duration = new std::atomic<guint64> (0);
  self->signal_handoffs = new std::atomic<bool> (false);
}
