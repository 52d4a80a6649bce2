/*
 * Puts stream selection on top of the base playbin. tracks_complete turns the track list into a
 * stream collection, stores it, announces it and confirms the default streams, while
 * select_streams checks the ids of a SELECT_STREAMS event against the tracks, switches them and
 * confirms the result. Both share a SelectionState, whose mutex guards the stored collection and a
 * counter that tells tracks_complete whether a selection came in during its announcement. A
 * selection needs a stored collection, so it is refused before tracks_complete has run and after
 * the change from PAUSED to READY.
 */
#include "playbin3.h"

#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/streamcollection.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct SelectionState {
  std::mutex m;
  NmbStreamCollection *collection = nullptr; /* one reference */
  guint selections = 0;                      /* SELECT_STREAMS events honoured */
  ~SelectionState ()
  {
    if (collection)
      g_object_unref (collection);
  }
};

} // namespace

typedef struct {
  NmbPlayBin parent;
  // Created in init and deleted in finalize: GObject hands out zeroed instance memory without
  // running C++ constructors, which the mutex needs.
  SelectionState *st;
} NmbPlayBin3;

typedef struct {
  NmbPlayBinClass parent_class;
} NmbPlayBin3Class;

namespace {

NmbPlayBin3 *pb3_of (gpointer p)
{
  return static_cast<NmbPlayBin3 *> (p);
}

NmbStreamType stream_type_of (nmb::playbin::TrackType type)
{
  switch (type) {
    case nmb::playbin::kVideo:
      return NMB_STREAM_TYPE_VIDEO;
    case nmb::playbin::kAudio:
      return NMB_STREAM_TYPE_AUDIO;
    default:
      return NMB_STREAM_TYPE_TEXT;
  }
}

// The caller gets its own reference, or null, and must drop it. That keeps the collection alive
// after the lock is released, even if change_state clears the stored one meanwhile.
NmbStreamCollection *collection_ref (NmbPlayBin3 *self)
{
  std::lock_guard<std::mutex> lock (self->st->m);
  return self->st->collection ? (NmbStreamCollection *)g_object_ref (self->st->collection) : nullptr;
}

/* The ids of the streams that play now, one per type at most. */
std::vector<std::string> playing_ids (NmbPlayBin3 *self)
{
  std::vector<nmb::playbin::Track> list = nmb::playbin::tracks (NMB_PLAY_BIN (self));
  std::vector<std::string> ids;
  for (const nmb::playbin::Track &t : list)
    if (t.playing)
      ids.push_back (t.stream_id);
  nmb::playbin::free_tracks (list);
  return ids;
}

/* Confirms a selection: the collection and the streams (by id, in collection order) now playing. */
void post_selected (NmbPlayBin3 *self, NmbStreamCollection *collection, const std::vector<std::string> &ids)
{
  NmbMessage *msg = nmb_message_new_streams_selected (NMB_OBJECT (self), collection);
  // Walking the collection on the outside gives the order, and the break adds a stream once even
  // if its id is repeated. An id the collection lacks adds nothing.
  for (guint i = 0; i < nmb_stream_collection_get_size (collection); i++) {
    NmbStream *s = nmb_stream_collection_get_stream (collection, i);
    for (const std::string &id : ids)
      if (id == nmb_stream_get_stream_id (s)) {
        nmb_message_streams_selected_add (msg, s);
        break;
      }
  }
  nmb_element_post_message (NMB_ELEMENT (self), msg);
}

void tracks_complete (NmbPlayBin *playbin)
{
  NmbPlayBin3 *self = pb3_of (playbin);
  std::vector<nmb::playbin::Track> list = nmb::playbin::tracks (playbin);
  auto *collection = (NmbStreamCollection *)g_object_ref_sink (nmb_stream_collection_new (nullptr));
  for (nmb::playbin::Track &t : list) {
    // A track that comes without a stream object gets one made from its id, caps and type.
    NmbStream *stream = t.stream ? (NmbStream *)g_object_ref (t.stream)
                                 : (NmbStream *)g_object_ref_sink (nmb_stream_new (
                                       t.stream_id.c_str (), t.caps, stream_type_of (t.type), NMB_STREAM_FLAG_NONE));
    nmb_stream_collection_add_stream (collection, stream);
    g_object_unref (stream);
  }
  nmb::playbin::free_tracks (list);
  guint before;
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    if (self->st->collection)
      g_object_unref (self->st->collection);
    // Stored before the announcement, because select_streams refuses a selection while no
    // collection is stored. The counter is read under the same lock.
    self->st->collection = (NmbStreamCollection *)g_object_ref (collection);
    before = self->st->selections;
  }
  // Posted with the mutex free: a handler may answer at once with SELECT_STREAMS, and
  // select_streams locks this same non-recursive mutex.
  nmb_element_post_message (NMB_ELEMENT (self), nmb_message_new_stream_collection (NMB_OBJECT (self), collection));
  // A selection made while the collection was announced replaces the default one.
  bool chosen;
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    // With a count of 0 before the post, a selection made by a handler raises it to 1;
    // select_streams has then posted its own confirmation and the default one is left out.
    chosen = self->st->selections != before;
  }
  if (!chosen)
    post_selected (self, collection, playing_ids (self));
  g_object_unref (collection);
}

gboolean select_streams (NmbPlayBin3 *self, NmbEvent *event)
{
  GList *ids = nullptr;
  nmb_event_parse_select_streams (event, &ids);
  nmb_event_unref (event);
  std::vector<std::string> wanted;
  for (GList *l = ids; l; l = l->next)
    wanted.emplace_back (static_cast<const gchar *> (l->data));
  g_list_free_full (ids, g_free);
  NmbStreamCollection *collection = collection_ref (self);
  // Nothing at all to play is not a selection: the pipeline would have no sink left to end.
  if (!collection || wanted.empty ()) {
    if (collection)
      g_object_unref (collection);
    return FALSE;
  }
  std::vector<nmb::playbin::Track> list = nmb::playbin::tracks (NMB_PLAY_BIN (self));
  std::vector<std::pair<nmb::playbin::TrackType, int>> picks;
  bool known = true;
  // Every id is looked up before a track is touched, so one unknown id refuses the whole request
  // and leaves playback as it was.
  for (const std::string &id : wanted) {
    auto it =
        std::find_if (list.begin (), list.end (), [&] (const nmb::playbin::Track &t) { return t.stream_id == id; });
    if (it == list.end ()) {
      known = false;
      break;
    }
    picks.emplace_back (it->type, it->index);
  }
  nmb::playbin::free_tracks (list);
  if (!known) {
    g_object_unref (collection);
    return FALSE;
  }
  {
    // Counted after the checks, so that a refused request does not make tracks_complete withhold
    // its default confirmation.
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->selections++;
  }
  // The first stream named for a type is the one it plays; a type not named stops playing.
  int chosen[nmb::playbin::kTrackTypes] = {-1, -1, -1};
  // Ids naming audio 1, audio 0 and video 0 give audio 1, video 0 and -1 for text, which turns
  // text off.
  for (auto &[type, index] : picks)
    if (chosen[type] < 0)
      chosen[type] = index;
  for (int type = 0; type < nmb::playbin::kTrackTypes; type++)
    nmb::playbin::select_track (NMB_PLAY_BIN (self), (nmb::playbin::TrackType)type, chosen[type]);
  // The tracks are read again, so the message names what plays after the switch and not what was
  // asked for.
  post_selected (self, collection, playing_ids (self));
  g_object_unref (collection);
  return TRUE;
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbPlayBin3, nmb_play_bin3, NMB_TYPE_PLAY_BIN)

static gboolean send_event (NmbElement *element, NmbEvent *event)
{
  // Handled here without reaching the parent class; select_streams takes over the event and
  // releases it on every path.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SELECT_STREAMS)
    return select_streams (pb3_of (element), event);
  return NMB_ELEMENT_CLASS (nmb_play_bin3_parent_class)->send_event (element, event);
}

static void handle_message (NmbBin *bin, NmbMessage *message)
{
  // The elements inside announce partial views of the streams; the bin speaks for all of them.
  NmbMessageType type = NMB_MESSAGE_TYPE (message);
  if ((type == NMB_MESSAGE_STREAM_COLLECTION || type == NMB_MESSAGE_STREAMS_SELECTED) &&
      NMB_MESSAGE_SRC (message) != NMB_OBJECT (bin)) {
    nmb_message_unref (message);
    return;
  }
  NMB_BIN_CLASS (nmb_play_bin3_parent_class)->handle_message (bin, message);
}

static NmbStateChangeReturn change_state (NmbElement *element, NmbStateChange transition)
{
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_play_bin3_parent_class)->change_state (element, transition);
  // The parent has finished its own change by now. Dropping the collection keeps a later selection
  // from being matched with the streams of the previous run.
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY) {
    NmbPlayBin3 *self = pb3_of (element);
    std::lock_guard<std::mutex> lock (self->st->m);
    if (self->st->collection)
      g_object_unref (self->st->collection);
    self->st->collection = nullptr;
  }
  return ret;
}

static void finalize (GObject *object)
{
  // The state goes before chaining up, since the object must not be used once the parent's
  // finalize has run.
  delete pb3_of (object)->st;
  G_OBJECT_CLASS (nmb_play_bin3_parent_class)->finalize (object);
}

static void nmb_play_bin3_class_init (NmbPlayBin3Class *klass)
{
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  G_OBJECT_CLASS (klass)->finalize = finalize;
  element_class->send_event = send_event;
  element_class->change_state = change_state;
  NMB_BIN_CLASS (klass)->handle_message = handle_message;
  NMB_PLAY_BIN_CLASS (klass)->tracks_complete = tracks_complete;
  nmb_element_class_set_static_metadata (element_class, "Player bin 3", "Generic/Bin/Player",
                                         "Plays the media of a URI, choosing streams by selection",
                                         "Nembra developers");
}

static void nmb_play_bin3_init (NmbPlayBin3 *self)
{
  self->st = new SelectionState ();
}

} // extern "C"
