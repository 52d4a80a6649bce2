/* Element plumbing the video decoder and encoder bases share: the stream lock guard, pads made
 * from the instantiated subclass's templates, and the state changes that open, start, stop and
 * close the codec. Internal to nmbvideo-1.0 (C++ only). */
#pragma once

#include <nmb/debug.h>
#include <nmb/element.h>
#include <nmb/pad.h>

namespace nmb::video {

/* Scoped hold of a codec's recursive stream lock. */
template <typename Codec>
class StreamLock {
public:
  explicit StreamLock (Codec *codec) : mutex_ (&codec->stream_lock) { g_rec_mutex_lock (mutex_); }
  ~StreamLock () { g_rec_mutex_unlock (mutex_); }
  StreamLock (const StreamLock &) = delete;
  StreamLock &operator= (const StreamLock &) = delete;

private:
  GRecMutex *mutex_;
};

/* A pad function that hands the call to the codec's class slot, or to the base's own
 * implementation when the subclass cleared the slot. */
template <typename Codec, typename Class, typename Arg, gboolean (*Class::*Slot) (Codec *, Arg *),
          gboolean (*Fallback) (Codec *, Arg *)>
gboolean dispatch_to_class (NmbPad *, NmbObject *parent, Arg *arg)
{
  auto *codec = reinterpret_cast<Codec *> (parent);
  auto *klass = reinterpret_cast<Class *> (G_OBJECT_GET_CLASS (parent));
  return klass->*Slot ? (klass->*Slot) (codec, arg) : Fallback (codec, arg);
}

struct CodecPadFunctions {
  NmbPadChainFunction chain;
  NmbPadEventFunction sink_event;
  NmbPadQueryFunction sink_query;
  NmbPadEventFunction src_event;
  NmbPadQueryFunction src_query;
};

/* The "sink" and "src" pads from the templates of the class being instantiated (plain pads when
 * it has none), with the base's functions, added to the element. The src pad keeps fixed caps. */
void make_codec_pads (NmbElement *element, gpointer g_class, const CodecPadFunctions &functions, NmbPad **sinkpad,
                      NmbPad **srcpad);

/* Registers an abstract codec base type whose instance init gets the class being instantiated. */
GType register_codec_type (const gchar *name, guint class_size, GClassInitFunc class_init, guint instance_size,
                           GInstanceInitFunc instance_init);

/* The state changes of a codec base: open at NULL to READY, reset and start at READY to PAUSED,
 * stop and reset at PAUSED to READY, close at READY to NULL, around the parent's change. `what`
 * names the codec in the error log ("decoder", "encoder"). */
template <typename Codec, typename Class>
NmbStateChangeReturn change_codec_state (Codec *codec, Class *klass, NmbStateChange transition,
                                         NmbElementClass *parent_class, void (*reset) (Codec *, bool),
                                         NmbDebugCategory *category, const char *what)
{
  switch (transition) {
    case NMB_STATE_CHANGE_NULL_TO_READY:
      if (klass->open && !klass->open (codec)) {
        NMB_CAT_ERROR_OBJECT (category, codec, "failed to open the %s", what);
        return NMB_STATE_CHANGE_FAILURE;
      }
      break;
    case NMB_STATE_CHANGE_READY_TO_PAUSED: {
      StreamLock<Codec> lock (codec);
      reset (codec, true);
      if (klass->start && !klass->start (codec)) {
        NMB_CAT_ERROR_OBJECT (category, codec, "failed to start the %s", what);
        return NMB_STATE_CHANGE_FAILURE;
      }
      break;
    }
    default:
      break;
  }
  NmbStateChangeReturn ret = parent_class->change_state (NMB_ELEMENT (codec), transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;
  switch (transition) {
    case NMB_STATE_CHANGE_PAUSED_TO_READY: {
      StreamLock<Codec> lock (codec);
      gboolean stopped = klass->stop ? klass->stop (codec) : TRUE;
      reset (codec, true);
      if (!stopped) {
        NMB_CAT_ERROR_OBJECT (category, codec, "failed to stop the %s", what);
        return NMB_STATE_CHANGE_FAILURE;
      }
      break;
    }
    case NMB_STATE_CHANGE_READY_TO_NULL:
      if (klass->close && !klass->close (codec)) {
        NMB_CAT_ERROR_OBJECT (category, codec, "failed to close the %s", what);
        return NMB_STATE_CHANGE_FAILURE;
      }
      break;
    default:
      break;
  }
  return ret;
}

} // namespace nmb::video
