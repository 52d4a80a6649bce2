/* The NmbVVdeC type: registration, metadata, pads, properties, the allocation decision, and the
 * failure guard that every class operation runs under. */
#include "vvdec.h"

#include <functional>
#include <string>

#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/video/video-meta.h>

#include "category.h"
#include "element.h"
#include "failure.h"

NMB_DEBUG_CATEGORY (nmb_vvdec_debug);

namespace nmb::vvdec {

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum Property { PROP_0, PROP_N_THREADS, PROP_N_PARSER_THREADS };

/* The base class: what "chaining up" reaches. */
NmbVideoDecoderClass *the_parent_class = nullptr;
// Byte distance from an instance to its Instance data. It is set at registration, adjusted in
// class_init and read by instance_of.
gint private_offset = 0;

// The eight formats are those that raw_format can return. A format added there must be added here
// as well, or negotiation cannot settle on it.
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE (
    "src", NMB_PAD_SRC, NMB_PAD_ALWAYS,
    "video/x-raw, format=(string){ GRAY8, I420, Y42B, Y444, GRAY10_LE16, I420_10LE, I422_10LE, Y444_10LE }, "
    "width=(int)[ 1, 2147483647 ], height=(int)[ 1, 2147483647 ], framerate=(fraction)[ 0/1, 2147483647/1 ]");
// With the alignment "au" each input buffer holds one complete access unit.
NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE (
    "sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "video/x-h266, stream-format=(string)byte-stream, alignment=(string)au");

/* Operations of the base class that log their failure somewhere other than "vvdec". */
NmbDebugCategory *parent_failure_category ()
{
  return _nmb_debug_get_category ("default");
}

void post_panicked (NmbVVdeC *self, const char *what)
{
  // A null or empty text gives the bare word, which is how calls refused after an earlier failure
  // are reported.
  std::string text = what && *what ? std::string ("Panicked: ") + what : std::string ("Panicked");
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_LIBRARY_ERROR, NMB_LIBRARY_ERROR_FAILED,
                            g_strdup (text.c_str ()), nullptr, __FILE__, G_STRFUNC, __LINE__);
}

/* Runs one class operation. An internal failure posts "Panicked: <text>" and sets the failed
 * mark; once the mark is set every operation posts "Panicked" and answers `failure` at once. */
template <typename R, typename Body>
R guarded (NmbVVdeC *self, R failure, Body &&body)
{
  Instance &inst = instance_of (self);
  // Tested before the body runs, so after a failure no operation touches the decoder state again
  // through this guard.
  if (inst.failed.load ()) {
    post_panicked (self, nullptr);
    return failure;
  }
  try {
    return body ();
  } catch (const InternalFailure &e) {
    // Set before the message is posted, so an operation that the message provokes is already
    // refused.
    inst.failed.store (true);
    post_panicked (self, e.what ());
    return failure;
  }
}

// An unchecked cast: it holds because these functions are installed in the class record of this
// type alone.
NmbVVdeC *self_of (NmbVideoDecoder *dec)
{
  return reinterpret_cast<NmbVVdeC *> (dec);
}

/* open, close, start and stop of the base: a refusal is a failed state change. */
gboolean chain_state_operation (NmbVVdeC *self, gboolean (*NmbVideoDecoderClass::*slot) (NmbVideoDecoder *),
                                const char *name)
{
  // The member pointer selects the slot in the parent's class record at call time. A parent
  // without that operation counts as success.
  auto fn = the_parent_class->*slot;
  if (!fn || fn (NMB_VIDEO_DECODER (self)))
    return TRUE;
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_STATE_CHANGE,
                            g_strdup_printf ("Parent function `%s` failed", name), nullptr, __FILE__, G_STRFUNC,
                            __LINE__);
  return FALSE;
}

// Common body of open, close and start, which add nothing to the parent's work; stop has its own
// version because it must also end the decoder.
gboolean guarded_state_operation (NmbVideoDecoder *dec, gboolean (*NmbVideoDecoderClass::*slot) (NmbVideoDecoder *),
                                  const char *name)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean { return chain_state_operation (self, slot, name); });
}

gboolean vvdec_open (NmbVideoDecoder *dec)
{
  return guarded_state_operation (dec, &NmbVideoDecoderClass::open, "open");
}

gboolean vvdec_close (NmbVideoDecoder *dec)
{
  return guarded_state_operation (dec, &NmbVideoDecoderClass::close, "close");
}

gboolean vvdec_start (NmbVideoDecoder *dec)
{
  return guarded_state_operation (dec, &NmbVideoDecoderClass::start, "start");
}

gboolean vvdec_stop (NmbVideoDecoder *dec)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean {
    // The element's own stop comes first, while the base is still running. If it fails, the
    // parent's stop is not reached and the state change fails.
    if (!stop (self))
      return FALSE;
    return chain_state_operation (self, &NmbVideoDecoderClass::stop, "stop");
  });
}

NmbFlowReturn vvdec_parse (NmbVideoDecoder *dec, NmbVideoCodecFrame *frame, NmbAdapter *adapter, gboolean at_eos)
{
  return guarded (self_of (dec), NMB_FLOW_ERROR, [&] {
    // Unlike the state operations, a missing parent operation is no success here, since nothing
    // would have been parsed.
    return the_parent_class->parse ? the_parent_class->parse (dec, frame, adapter, at_eos) : NMB_FLOW_NOT_SUPPORTED;
  });
}

gboolean vvdec_set_format (NmbVideoDecoder *dec, NmbVideoCodecState *state)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean { return set_format (self, state); });
}

NmbFlowReturn vvdec_finish (NmbVideoDecoder *dec)
{
  auto *self = self_of (dec);
  return guarded (self, NMB_FLOW_ERROR, [&] { return finish (self); });
}

NmbFlowReturn vvdec_drain (NmbVideoDecoder *dec)
{
  auto *self = self_of (dec);
  return guarded (self, NMB_FLOW_ERROR, [&] { return drain (self); });
}

NmbFlowReturn vvdec_handle_frame (NmbVideoDecoder *dec, NmbVideoCodecFrame *frame)
{
  auto *self = self_of (dec);
  /* The frame is ours whatever happens; a refused call still gives it up. */
  nmb::VideoCodecFramePtr owned (frame);
  // The release happens inside the body, so it takes place just when the guard lets the call
  // through. On a refused call `owned` still holds the frame and drops it on return.
  return guarded (self, NMB_FLOW_ERROR, [&] { return handle_frame (self, owned.release ()); });
}

gboolean vvdec_flush (NmbVideoDecoder *dec)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean { return flush (self); });
}

/* Events are taken by the call, also when it is refused. */
gboolean vvdec_sink_event (NmbVideoDecoder *dec, NmbEvent *event)
{
  nmb::MiniRef<NmbEvent> owned (event);
  return guarded (self_of (dec), FALSE,
                  [&] () -> gboolean { return the_parent_class->sink_event (dec, owned.release ()); });
}

gboolean vvdec_src_event (NmbVideoDecoder *dec, NmbEvent *event)
{
  nmb::MiniRef<NmbEvent> owned (event);
  return guarded (self_of (dec), FALSE,
                  [&] () -> gboolean { return the_parent_class->src_event (dec, owned.release ()); });
}

gboolean vvdec_sink_query (NmbVideoDecoder *dec, NmbQuery *query)
{
  return guarded (self_of (dec), FALSE, [&] () -> gboolean { return the_parent_class->sink_query (dec, query); });
}

gboolean vvdec_src_query (NmbVideoDecoder *dec, NmbQuery *query)
{
  return guarded (self_of (dec), FALSE, [&] () -> gboolean { return the_parent_class->src_query (dec, query); });
}

/* negotiate and the allocation operations of the base: a refusal is only logged. */
gboolean chain_logged (gboolean ok, NmbVVdeC *self, const char *name)
{
  if (!ok)
    NMB_CAT_ERROR_OBJECT (parent_failure_category (), self, "Parent function `%s` failed", name);
  return ok;
}

// Can run nested inside another guarded operation, when a new picture format makes
// handle_resolution_changes negotiate. A failure raised in here is then caught at this inner guard
// and reaches the outer operation as a plain FALSE.
gboolean vvdec_negotiate (NmbVideoDecoder *dec)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean {
    return chain_logged (the_parent_class->negotiate ? the_parent_class->negotiate (dec) : TRUE, self, "negotiate");
  });
}

gboolean vvdec_propose_allocation (NmbVideoDecoder *dec, NmbQuery *query)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean {
    gboolean ok = the_parent_class->propose_allocation ? the_parent_class->propose_allocation (dec, query) : TRUE;
    return chain_logged (ok, self, "propose_allocation");
  });
}

gboolean vvdec_decide_allocation (NmbVideoDecoder *dec, NmbQuery *query)
{
  auto *self = self_of (dec);
  return guarded (self, FALSE, [&] () -> gboolean {
    NMB_TRACE_OBJECT (self, "Deciding allocation");
    // The parent decides first. If it refuses, the function returns before the state is touched,
    // and the earlier answer about video meta stays in force.
    gboolean ok = the_parent_class->decide_allocation ? the_parent_class->decide_allocation (dec, query) : TRUE;
    if (!chain_logged (ok, self, "decide_allocation"))
      return FALSE;
    Instance &inst = instance_of (self);
    // Taken after the parent call and not around it. Whoever triggers an allocation must have
    // released the state lock, since locking it twice in one thread would deadlock.
    std::lock_guard<std::mutex> lock (inst.state_lock);
    // Without a running decoder there is nowhere to keep the answer, and the query still succeeds.
    if (inst.state) {
      bool meta = nmb_query_find_allocation_meta (query, nmb_video_meta_api_get_type (), nullptr);
      // Read by handle_decoded_frame for later pictures: true lets it wrap the planes whatever
      // their strides, false leaves wrapping to pictures in the default layout.
      inst.state->video_meta_supported = meta;
      NMB_INFO_OBJECT (self, "Video meta support: %s", meta ? "true" : "false");
    }
    return TRUE;
  });
}

NmbCaps *vvdec_getcaps (NmbVideoDecoder *dec, NmbCaps *filter)
{
  NmbCaps *caps = guarded (self_of (dec), (NmbCaps *)nullptr, [&] {
    if (the_parent_class->getcaps)
      return the_parent_class->getcaps (dec, filter);
    // Without a parent implementation the answer is built from what downstream accepts, narrowed
    // by the filter.
    return nmb_video_decoder_proxy_getcaps (dec, nullptr, filter);
  });
  // A caps query needs an object as its answer, so a refused call yields empty caps, meaning that
  // nothing is accepted, and not a null pointer.
  return caps ? caps : nmb_caps_new_empty ();
}

gboolean vvdec_handle_missing_data (NmbVideoDecoder *dec, NmbClockTime timestamp, NmbClockTime duration)
{
  return guarded (self_of (dec), FALSE, [&] () -> gboolean {
    return the_parent_class->handle_missing_data ? the_parent_class->handle_missing_data (dec, timestamp, duration)
                                                 : TRUE;
  });
}

/* The Settings field a property id stands for. */
int32_t &setting_of (Settings &settings, guint prop_id, GParamSpec *pspec)
{
  // Returns a reference, so that setter and getter share one mapping. The caller must hold the
  // settings lock for as long as it uses the reference.
  switch (prop_id) {
    case PROP_N_THREADS:
      return settings.n_threads;
    case PROP_N_PARSER_THREADS:
      return settings.parse_delay;
    default:
      // Ends at the guard of the property call and marks the whole element as failed.
      throw InternalFailure (std::string ("no property ") + pspec->name);
  }
}

void vvdec_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_VVDEC (object);
  Instance &inst = instance_of (self);
  // The guard needs a result type, so the body returns a dummy 0. After an earlier failure the
  // call posts an error and leaves the setting unchanged.
  guarded (self, 0, [&] {
    std::lock_guard<std::mutex> lock (inst.settings_lock);
    setting_of (inst.settings, prop_id, pspec) = g_value_get_int (value);
    return 0;
  });
}

void vvdec_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_VVDEC (object);
  Instance &inst = instance_of (self);
  guarded (self, 0, [&] {
    std::lock_guard<std::mutex> lock (inst.settings_lock);
    // On a refused call this is not reached, and `value` keeps what the caller put into it.
    g_value_set_int (value, setting_of (inst.settings, prop_id, pspec));
    return 0;
  });
}

void vvdec_finalize (GObject *object)
{
  Instance &inst = instance_of (NMB_VVDEC (object));
  // The Instance was built by placement new in vvdec_init, so its destructor has to be called by
  // hand. It must run before the parent's finalize, after which the memory may no longer be used;
  // instance_of is invalid from here on.
  inst.~Instance ();
  G_OBJECT_CLASS (the_parent_class)->finalize (object);
}

void vvdec_class_init (gpointer g_class, gpointer)
{
  auto *klass = static_cast<NmbVideoDecoderClass *> (g_class);
  // Stored before any instance exists, because the operations installed below chain up through
  // this pointer.
  the_parent_class = static_cast<NmbVideoDecoderClass *> (g_type_class_peek_parent (g_class));
  // Turns the value obtained at registration into the final offset, which is known once the class
  // is being set up. Without this step instance_of would point at the wrong memory.
  if (private_offset)
    g_type_class_adjust_private_offset (g_class, &private_offset);

  auto *gobject_class = G_OBJECT_CLASS (g_class);
  gobject_class->set_property = vvdec_set_property;
  gobject_class->get_property = vvdec_get_property;
  gobject_class->finalize = vvdec_finalize;
  constexpr auto flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The range from -1 to G_MAXINT fits the int32_t fields, and the default of -1 has to agree with
  // the initial values in Settings, since installing a property does not write its default.
  g_object_class_install_property (
      gobject_class, PROP_N_THREADS,
      g_param_spec_int ("n-threads", nullptr,
                        "Number of threads to use while decoding (set to -1 to use the number of logical cores, set "
                        "to 0 to decode in a single thread)",
                        -1, G_MAXINT, -1, flags));
  g_object_class_install_property (
      gobject_class, PROP_N_PARSER_THREADS,
      g_param_spec_int ("n-parser-threads", nullptr,
                        "Number of parser threads to use while decoding (set to -1 to let libvvdec choose the number "
                        "of parser threads, set to 0 to parse on the element streaming thread)",
                        -1, G_MAXINT, -1, flags));

  auto *element_class = NMB_ELEMENT_CLASS (g_class);
  nmb_element_class_set_static_metadata (element_class, "VVdeC VVC/H.266 Decoder", "Codec/Decoder/Video",
                                         "Decode VVC/H.266 video streams with VVdeC",
                                         "Nembra developer tools team <nembra-devtools@lists.nembra.org>");
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_add_static_pad_template (element_class, &sink_template);

  // Each slot gets a wrapper that runs under the guard; a slot assigned directly to an unguarded
  // function would let an InternalFailure escape into C code.
  klass->open = vvdec_open;
  klass->close = vvdec_close;
  klass->start = vvdec_start;
  klass->stop = vvdec_stop;
  klass->parse = vvdec_parse;
  klass->set_format = vvdec_set_format;
  klass->finish = vvdec_finish;
  klass->handle_frame = vvdec_handle_frame;
  klass->sink_event = vvdec_sink_event;
  klass->src_event = vvdec_src_event;
  klass->negotiate = vvdec_negotiate;
  klass->decide_allocation = vvdec_decide_allocation;
  klass->propose_allocation = vvdec_propose_allocation;
  klass->flush = vvdec_flush;
  klass->sink_query = vvdec_sink_query;
  klass->src_query = vvdec_src_query;
  klass->getcaps = vvdec_getcaps;
  klass->drain = vvdec_drain;
  klass->handle_missing_data = vvdec_handle_missing_data;
}

void vvdec_init (GTypeInstance *instance, gpointer)
{
  // GObject hands out raw zeroed memory and runs no C++ constructors, so mutexes and settings are
  // constructed in place here; vvdec_finalize is the counterpart.
  new (G_STRUCT_MEMBER_P (instance, private_offset)) Instance ();
}

GType register_type ()
{
  NMB_DEBUG_CATEGORY_INIT (nmb_vvdec_debug, "vvdec", 0, "VVdeC VVC/H.266 decoder");
  // GObject type names are unique in a process, so a second registration under this name would
  // fail; 0 tells the caller that there is no type.
  if (g_type_from_name ("NmbVVdeC"))
    return 0;
  // Filled by position: class size, two base hooks, class init, class finalize, class data, then
  // instance size, preallocation count, instance init and value table.
  const GTypeInfo info = {
      sizeof (NmbVVdeCClass), nullptr, nullptr,    vvdec_class_init, nullptr, nullptr,
      sizeof (NmbVVdeC),      0,       vvdec_init, nullptr,
  };
  GType type = g_type_register_static (NMB_TYPE_VIDEO_DECODER, "NmbVVdeC", &info, (GTypeFlags)0);
  // Must happen before the first instance or class is created, because class_init adjusts this
  // value and vvdec_init builds the Instance at the resulting place.
  private_offset = g_type_add_instance_private (type, sizeof (Instance));
  return type;
}

} // namespace

Instance &instance_of (NmbVVdeC *self)
{
  // Plain address arithmetic without a check; the result is valid between vvdec_init and
  // vvdec_finalize.
  return *static_cast<Instance *> (G_STRUCT_MEMBER_P (self, private_offset));
}

NmbVideoDecoderClass *parent_class ()
{
  return the_parent_class;
}

} // namespace nmb::vvdec

GType nmb_vvdec_get_type (void)
{
  // The initialiser of a local static runs once even when several threads arrive together, so the
  // type is registered a single time and later calls return the stored id.
  static GType type = nmb::vvdec::register_type ();
  return type;
}
