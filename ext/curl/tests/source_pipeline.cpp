/*
 * Runs a media pipeline for a test and gathers what came out of it. The constructor parses the
 * launch line and connects on_handoff to each fakesink, which appends the buffers' bytes and
 * metadata to received_ under mutex_. Bus messages take another path: play_to_end() and
 * drain_bus() pop them and let take() sort them into an Outcome. A description that cannot be
 * parsed leaves pipeline_ null, so callers check ok() before using methods that need a pipeline.
 */
#include "source_pipeline.h"

#include <chrono>
#include <thread>

namespace curltest {

Pipeline::Pipeline (const std::string &description)
{
  GError *error = nullptr;
  NmbElement *p = nmb_parse_launch (description.c_str (), &error);
  if (error) {
    g_printerr ("cannot build \"%s\": %s\n", description.c_str (), error->message);
    g_error_free (error);
    // Parsing can report an error and still return an element, whose floating reference is sunk
    // and then dropped to free it.
    if (p)
      g_object_unref (g_object_ref_sink (p));
    return;
  }
  pipeline_ = NMB_ELEMENT (g_object_ref_sink (p));
  // The lock keeps the child list stable during the walk; the sinks are named and connected after
  // it is released.
  NMB_OBJECT_LOCK (pipeline_);
  std::vector<NmbElement *> sinks;
  for (GList *l = NMB_BIN_CHILDREN (pipeline_); l; l = l->next)
    if (g_str_equal (G_OBJECT_TYPE_NAME (l->data), "NmbFakeSink"))
      sinks.push_back (NMB_ELEMENT (l->data));
  NMB_OBJECT_UNLOCK (pipeline_);
  for (NmbElement *sink : sinks) {
    gchar *name = nmb_object_get_name (NMB_OBJECT (sink));
    // Indexing creates an empty record, so a sink that never gets a buffer still has an entry.
    received_[name];
    g_free (name);
    g_object_set (sink, "signal-handoffs", TRUE, NULL);
    g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), this);
  }
}

Pipeline::~Pipeline ()
{
  if (!pipeline_)
    return;
  // The handoff handlers hold a pointer to this object, so the pipeline is stopped before the
  // members go away.
  nmb_element_set_state (pipeline_, NMB_STATE_NULL);
  g_object_unref (pipeline_);
}

NmbElement *Pipeline::element (const std::string &name) const
{
  NmbElement *e = nmb_bin_get_by_name (NMB_BIN (pipeline_), name.c_str ());
  // The lookup returns a reference of its own, dropped here, so the pointer is valid only while
  // the pipeline keeps the child.
  if (e)
    g_object_unref (e);
  return e;
}

NmbStateChangeReturn Pipeline::set_state (NmbState state) const
{
  return nmb_element_set_state (pipeline_, state);
}

void Pipeline::on_handoff (NmbElement *sink, NmbBuffer *buffer, NmbPad *, gpointer data)
{
  auto *self = static_cast<Pipeline *> (data);
  gchar *name = nmb_object_get_name (NMB_OBJECT (sink));
  NmbMapInfo map;
  if (nmb_buffer_map (buffer, &map, NMB_MAP_READ)) {
    // Tests may read the records while buffers are still arriving, hence the lock around the whole
    // append: the four fields stay in step, with one offset, size and flag for each mapped buffer.
    std::lock_guard<std::mutex> lock (self->mutex_);
    Received &r = self->received_[name];
    r.bytes.append ((const char *)map.data, map.size);
    r.offsets.push_back (NMB_BUFFER_OFFSET (buffer));
    r.sizes.push_back (map.size);
    r.discont.push_back (NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT));
    nmb_buffer_unmap (buffer, &map);
  }
  g_free (name);
}

void Pipeline::take (NmbMessage *message, Outcome &outcome)
{
  switch (NMB_MESSAGE_TYPE (message)) {
    case NMB_MESSAGE_EOS:
      outcome.eos = true;
      break;
    case NMB_MESSAGE_ERROR:
      outcome.errors.push_back (bus_error (message));
      break;
    case NMB_MESSAGE_ELEMENT: {
      const NmbStructure *s = nmb_message_get_structure (message);
      if (s && nmb_structure_has_name (s, "http-headers")) {
        gchar *text = nmb_structure_to_string (s);
        outcome.headers.push_back (text);
        g_free (text);
      }
      break;
    }
    case NMB_MESSAGE_DURATION_CHANGED:
      outcome.duration_changes++;
      break;
    default:
      break;
  }
}

Outcome Pipeline::play_to_end (int timeout_s)
{
  Outcome outcome;
  if (!pipeline_)
    return outcome;
  if (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE) {
    // The reason is on the bus.
    Outcome drained = drain_bus ();
    drained.timed_out = false;
    return drained;
  }
  NmbBus *bus = nmb_element_get_bus (pipeline_);
  auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (timeout_s);
  while (!outcome.eos && outcome.errors.empty ()) {
    if (std::chrono::steady_clock::now () > deadline) {
      outcome.timed_out = true;
      break;
    }
    // Waiting in slices of 100 ms lets the loop check the deadline even when the bus stays silent.
    if (NmbMessage *m = nmb_bus_timed_pop (bus, 100 * NMB_MSECOND)) {
      take (m, outcome);
      nmb_message_unref (m);
    }
  }
  // Messages posted right after the error (the flow error of the base source) belong to it.
  while (NmbMessage *m = nmb_bus_timed_pop (bus, outcome.errors.empty () ? 0 : 50 * NMB_MSECOND)) {
    take (m, outcome);
    nmb_message_unref (m);
  }
  g_object_unref (bus);
  return outcome;
}

Outcome Pipeline::drain_bus ()
{
  Outcome outcome;
  NmbBus *bus = nmb_element_get_bus (pipeline_);
  while (NmbMessage *m = nmb_bus_timed_pop (bus, 0)) {
    take (m, outcome);
    nmb_message_unref (m);
  }
  g_object_unref (bus);
  return outcome;
}

Received Pipeline::received (const std::string &sink)
{
  std::lock_guard<std::mutex> lock (mutex_);
  // The copy is made under the lock, so the caller can examine it while the sink goes on
  // receiving.
  return received_[sink];
}

void Pipeline::clear (const std::string &sink)
{
  std::lock_guard<std::mutex> lock (mutex_);
  received_[sink] = Received{};
}

bool Pipeline::wait_for_bytes (const std::string &sink, std::size_t bytes, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  while (std::chrono::steady_clock::now () < deadline) {
    {
      // The inner scope releases the lock before the sleep; otherwise on_handoff could not add the
      // bytes being waited for.
      std::lock_guard<std::mutex> lock (mutex_);
      if (received_[sink].bytes.size () >= bytes)
        return true;
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
  }
  return false;
}

} // namespace curltest
