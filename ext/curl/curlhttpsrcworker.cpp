#include "curlhttpsrcworker.h"

#include "curlhttpsrcqueue.h"

#include <nmb/mutex.h>
#include <nmb/task.h>

#include <mutex>
#include <vector>

#include <pthread.h>

NmbDebugCategory *nmb_curl_multi_loop_debug = nullptr;
#define NMB_CAT_DEFAULT nmb_curl_multi_loop_debug

namespace {

/* Serialises starting and stopping the worker: an element reaching READY while the last one
 * stops waits until the old thread has been joined, so the two never share the context. */
std::mutex lifecycle;

/* How long one step may wait for the network when libcurl suggests nothing sooner. */
constexpr long kDefaultWaitMs = 1000;
constexpr long kLongestWaitMs = 2000;

NmbCurlMultiTaskContext *context_of (NmbCurlHttpSrc *s)
{
  return &NMB_CURL_HTTP_SRC_GET_CLASS (s)->multi_task_context;
}

void name_thread_once ()
{
  /* So the shared worker can be told apart in a debugger or under /proc. */
  thread_local bool named = false;
  if (!named)
    pthread_setname_np (pthread_self (), "curl_multi_loop");
  named = true;
}

/* Walks the queue: drops the requests asked to go, adds the new ones, collects the paused ones
 * whose element wants more. Answers how many requests are active. */
guint walk_queue (NmbCurlMultiTaskContext *ctx, std::vector<CURL *> &resume)
{
  guint active = 0;
  NmbCurlQueueItem **link = &ctx->queue;
  while (NmbCurlQueueItem *item = *link) {
    NmbCurlHttpSrc *s = item->p;
    _nmb_mutex_lock (&s->buffer_mutex);
    if (s->connection_status == NMBCURL_WANT_REMOVAL) {
      if (g_atomic_int_get (&item->running))
        curl_multi_remove_handle (ctx->multi_handle, s->curl_handle);
      if (s->state == NMBCURL_UNLOCK)
        s->pending_state = NMBCURL_REMOVED;
      else
        s->state = NMBCURL_REMOVED;
      /* Unlinks the item: *link is now the one after it. */
      nmb_curl_http_src_remove_queue_item (&ctx->queue, s);
      g_cond_signal (&s->buffer_cond);
      _nmb_mutex_unlock (&s->buffer_mutex);
      continue;
    }
    if (s->connection_status == NMBCURL_CONNECTED) {
      active++;
      if (g_atomic_int_compare_and_exchange (&item->running, 0, 1)) {
        gchar *uri = nmb_curl_http_src_dup_uri_for_log (s);
        NMB_DEBUG_OBJECT (s, "Adding easy handle for URI %s", uri);
        g_free (uri);
        curl_multi_add_handle (ctx->multi_handle, s->curl_handle);
      } else if (s->unpause_requested) {
        s->unpause_requested = FALSE;
        s->paused = FALSE;
        resume.push_back (s->curl_handle);
      }
    }
    _nmb_mutex_unlock (&s->buffer_mutex);
    link = &item->next;
  }
  return active;
}

/* Wakes each element that waits for body bytes and has some now: once per step, however many
 * reads the step made. */
void hand_over_bodies (NmbCurlMultiTaskContext *ctx)
{
  for (NmbCurlQueueItem *item = ctx->queue; item; item = item->next) {
    NmbCurlHttpSrc *s = item->p;
    _nmb_mutex_lock (&s->buffer_mutex);
    if (s->waiting_for_body && s->buffer_len > 0)
      g_cond_signal (&s->buffer_cond);
    _nmb_mutex_unlock (&s->buffer_mutex);
  }
}

void hand_back_finished (NmbCurlMultiTaskContext *ctx)
{
  int left = 0;
  while (CURLMsg *msg = curl_multi_info_read (ctx->multi_handle, &left)) {
    if (msg->msg != CURLMSG_DONE || !msg->easy_handle)
      continue;
    /* The message goes with its handle: read it first. */
    CURL *handle = msg->easy_handle;
    CURLcode result = msg->data.result;
    curl_multi_remove_handle (ctx->multi_handle, handle);
    nmb_curl_http_src_remove_queue_handle (&ctx->queue, handle, result);
  }
}

} // namespace

extern "C" {

void nmb_curl_http_src_init_multi_context (NmbCurlMultiTaskContext *ctx)
{
  ctx->task = nullptr;
  ctx->refcount = 0;
  ctx->queue = nullptr;
  ctx->state = 1;
  ctx->multi_handle = nullptr;
  g_mutex_init (&ctx->mutex);
  g_cond_init (&ctx->signal);
}

gboolean nmb_curl_http_src_ref_multi (NmbCurlHttpSrc *s)
{
  NmbCurlMultiTaskContext *ctx = context_of (s);
  std::lock_guard<std::mutex> guard (lifecycle);
  _nmb_mutex_lock (&ctx->mutex);
  if (ctx->refcount == 0) {
    ctx->queue = nullptr;
    ctx->multi_handle = curl_multi_init ();
    bool started = ctx->multi_handle != nullptr;
    if (started) {
      curl_multi_setopt (ctx->multi_handle, CURLMOPT_PIPELINING, 1L);
      g_rec_mutex_init (&ctx->task_rec_mutex);
      ctx->state = 0;
      ctx->task = nmb_task_new (nmb_curl_http_src_curl_multi_loop, ctx, nullptr);
      nmb_task_set_lock (ctx->task, &ctx->task_rec_mutex);
      started = nmb_task_start (ctx->task);
    }
    if (!started) {
      NMB_ERROR_OBJECT (s, "Couldn't start curl_multi task! Aborting.");
      if (ctx->task) {
        nmb_object_unref (ctx->task);
        ctx->task = nullptr;
        g_rec_mutex_clear (&ctx->task_rec_mutex);
      }
      if (ctx->multi_handle)
        curl_multi_cleanup (ctx->multi_handle);
      ctx->multi_handle = nullptr;
      ctx->state = 1;
      _nmb_mutex_unlock (&ctx->mutex);
      return FALSE;
    }
    NMB_INFO_OBJECT (s, "Curl multi loop has been correctly initialised!");
  }
  ctx->refcount++;
  _nmb_mutex_unlock (&ctx->mutex);
  return TRUE;
}

void nmb_curl_http_src_unref_multi (NmbCurlHttpSrc *s)
{
  NmbCurlMultiTaskContext *ctx = context_of (s);
  std::lock_guard<std::mutex> guard (lifecycle);
  _nmb_mutex_lock (&ctx->mutex);
  g_return_if_fail (ctx->refcount > 0);
  ctx->refcount--;
  NMB_INFO_OBJECT (s, "Closing instance, worker thread refcount is now %u", ctx->refcount);
  if (ctx->refcount > 0) {
    _nmb_mutex_unlock (&ctx->mutex);
    return;
  }
  nmb_task_stop (ctx->task);
  ctx->state = 1;
  nmb_curl_http_src_wake_worker_unlocked (ctx);
  NmbTask *task = ctx->task;
  _nmb_mutex_unlock (&ctx->mutex);

  NMB_DEBUG_OBJECT (s, "Joining curl_multi_loop task...");
  nmb_task_join (task);
  nmb_object_unref (task);

  _nmb_mutex_lock (&ctx->mutex);
  ctx->task = nullptr;
  curl_multi_cleanup (ctx->multi_handle);
  ctx->multi_handle = nullptr;
  g_rec_mutex_clear (&ctx->task_rec_mutex);
  _nmb_mutex_unlock (&ctx->mutex);
  NMB_INFO_OBJECT (s, "multi_task_context cleanup complete");
}

void nmb_curl_http_src_request_removal (NmbCurlHttpSrc *s)
{
  NmbCurlMultiTaskContext *ctx = context_of (s);
  NMB_DEBUG_OBJECT (s, "Removing from multi_loop queue...");
  _nmb_mutex_lock (&ctx->mutex);
  _nmb_mutex_lock (&s->buffer_mutex);
  if (s->connection_status == NMBCURL_CONNECTED)
    s->connection_status = NMBCURL_WANT_REMOVAL;
  _nmb_mutex_unlock (&s->buffer_mutex);
  nmb_curl_http_src_wake_worker_unlocked (ctx);
  _nmb_mutex_unlock (&ctx->mutex);

  _nmb_mutex_lock (&s->buffer_mutex);
  while (s->connection_status != NMBCURL_NOT_CONNECTED)
    _nmb_cond_wait (&s->buffer_cond, &s->buffer_mutex);
  _nmb_mutex_unlock (&s->buffer_mutex);
}

void nmb_curl_http_src_wake_worker_unlocked (NmbCurlMultiTaskContext *ctx)
{
  g_cond_signal (&ctx->signal);
  /* The worker may be waiting for the network rather than on the condition. */
  if (ctx->multi_handle)
    curl_multi_wakeup (ctx->multi_handle);
}

void nmb_curl_http_src_curl_multi_loop (gpointer data)
{
  auto *ctx = static_cast<NmbCurlMultiTaskContext *> (data);
  name_thread_once ();

  _nmb_mutex_lock (&ctx->mutex);
  while (!ctx->queue && ctx->state != 1) {
    NMB_DEBUG ("Waiting for an element to be added...");
    _nmb_cond_wait (&ctx->signal, &ctx->mutex);
    NMB_DEBUG ("Received wake up call!");
  }
  if (ctx->state == 1) {
    NMB_DEBUG ("Got instruction to shut down");
    _nmb_mutex_unlock (&ctx->mutex);
    return;
  }
  std::vector<CURL *> resume;
  if (walk_queue (ctx, resume) == 0) {
    NMB_DEBUG ("No active elements");
    _nmb_mutex_unlock (&ctx->mutex);
    return;
  }
  /* Resuming may deliver held data at once: the body callback takes only its element's
   * buffer_mutex, which nobody holds while waiting for this mutex. */
  for (CURL *handle : resume)
    curl_easy_pause (handle, CURLPAUSE_CONT);
  if (!resume.empty ())
    hand_over_bodies (ctx);
  _nmb_mutex_unlock (&ctx->mutex);

  long suggested = -1;
  curl_multi_timeout (ctx->multi_handle, &suggested);
  long wait_ms = (suggested < 0 || suggested >= kLongestWaitMs) ? kDefaultWaitMs : suggested;
  /* Waits on libcurl's sockets like a select on its descriptor sets would, but can be woken: a
   * new request, a removal or a resumed transfer must not wait for the network. */
  if (curl_multi_poll (ctx->multi_handle, nullptr, 0, (int)wait_ms, nullptr) == CURLM_OK) {
    int running = 0;
    curl_multi_perform (ctx->multi_handle, &running);
  }

  _nmb_mutex_lock (&ctx->mutex);
  hand_over_bodies (ctx);
  hand_back_finished (ctx);
  _nmb_mutex_unlock (&ctx->mutex);
}

} // extern "C"
