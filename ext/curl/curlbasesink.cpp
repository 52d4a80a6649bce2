#include "curlbasesink.h"

#include "curldscp.h"
#include "curlfieldproperty.h"
#include "curlredact.h"

#include <nmb/buffer.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/mutex.h>
#include <nmb/structure.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

NMB_DEBUG_CATEGORY_STATIC (curlbasesink_debug);
#define NMB_CAT_DEFAULT curlbasesink_debug

#define DEFAULT_URL "127.0.0.1:5555"
#define DEFAULT_TIMEOUT 30
#define DEFAULT_QOS_DSCP 0

enum { PROP_0, PROP_LOCATION, PROP_USER_NAME, PROP_USER_PASSWD, PROP_FILE_NAME, PROP_TIMEOUT, PROP_QOS_DSCP };

namespace {

/* Rendered data waits here (mapped, so libcurl reads it in place) until the transfer thread has
 * handed all of it to libcurl. Render only waits while this many bytes are queued, so the
 * streaming thread prepares the next buffers while the previous ones are sent. */
constexpr gsize kQueueLimit = 2 * 1024 * 1024;

/* What libcurl asks the read callback for at once, and sends on in one go. Small enough that the
 * block the callback (or the mail encoder) has just written is still in the processor's cache when
 * libcurl sends it: 1 GiB mails took about 7% longer with blocks of 1 MiB. Uploads to an FTP server
 * took a third longer with blocks of 64 KiB, libcurl's default. */
constexpr long kUploadBufferSize = 100 * 1024;

/* When small buffers trickle in, the thread waits a moment for this much before it hands libcurl
 * what it has, and render wakes it only once this much is queued: one hand-over (and one write)
 * per batch instead of one per buffer. */
constexpr gsize kGatherBytes = 256 * 1024;
constexpr gint64 kGatherWaitUs = 1000;

/* How long buffers libcurl has read wait for the streaming thread to free them. */
constexpr gint64 kReleaseDelayUs = 5000;

/* The longest the transfer thread sleeps in one wait for its sockets. */
constexpr NmbClockTime kLongestWait = NMB_SECOND;

struct QueuedBuffer {
  NmbBuffer *buffer;
  NmbMapInfo map;
};

void release (QueuedBuffer &q)
{
  if (!q.buffer)
    return;
  nmb_buffer_unmap (q.buffer, &q.map);
  nmb_buffer_unref (q.buffer);
  q.buffer = nullptr;
}

/* What the transfer thread reads of a rendered buffer: its mapped bytes. */
struct Span {
  guint8 *data;
  gsize size;
};

/* Spans in the order they were rendered, read from the front. Its storage goes back and forth
 * between render and the transfer thread and is kept, so neither allocates per buffer. */
class Batch {
public:
  bool empty () const { return head_ == items_.size (); }
  const Span &front () const { return items_[head_]; }
  void pop_front ()
  {
    if (++head_ == items_.size ())
      clear ();
  }
  void push_back (const Span &span) { items_.push_back (span); }
  void swap (Batch &other)
  {
    items_.swap (other.items_);
    std::swap (head_, other.head_);
  }
  void clear ()
  {
    items_.clear ();
    head_ = 0;
  }

private:
  std::vector<Span> items_;
  size_t head_ = 0;
};

/* The rendered buffers not yet released, oldest first: a ring that grows when full. */
class BufferRing {
public:
  bool empty () const { return count_ == 0; }
  void push_back (const QueuedBuffer &q)
  {
    if (count_ == items_.size ())
      grow ();
    items_[(head_ + count_) & (items_.size () - 1)] = q;
    count_++;
  }
  QueuedBuffer pop_front ()
  {
    QueuedBuffer q = items_[head_];
    head_ = (head_ + 1) & (items_.size () - 1);
    count_--;
    return q;
  }

private:
  void grow ()
  {
    std::vector<QueuedBuffer> bigger (items_.empty () ? 64 : items_.size () * 2);
    for (size_t i = 0; i < count_; i++)
      bigger[i] = items_[(head_ + i) & (items_.size () - 1)];
    items_.swap (bigger);
    head_ = 0;
  }

  std::vector<QueuedBuffer> items_;
  size_t head_ = 0, count_ = 0;
};

} // namespace

struct _NmbCurlBaseSinkPrivate {
  /* With the object lock. */
  Batch queue;            /* rendered, not yet taken by the transfer thread */
  gsize queued_bytes = 0; /* in queue */
  bool thread_running = false;
  bool unlocking = false; /* between unlock and unlock_stop */
  bool gathering = false; /* the thread waits for a batch, not for any data */
  guint waiters = 0;      /* threads waiting on transfer_cond */
  /* Every thread waiting now has been woken since it began to wait: render, which changes the
   * state once per buffer, then need not wake anyone again (one system call per buffer). */
  bool woken = false;

  /* The buffers behind the spans, from the oldest not yet released. The transfer thread only
   * sees the spans, and says how many of them libcurl has read (`finished`): the streaming
   * thread, which allocated the buffers, releases that many from the front. Freed there, they do
   * not contend with its allocations for the allocator's lock; and the thread touches no more
   * than a span's 16 bytes of each buffer's records, which render wrote on another processor.
   * The transfer thread releases them itself when no data has come for a moment, as upstream may
   * be waiting for them (a pool of few buffers) before it renders again. With the object lock. */
  BufferRing rendered;
  guint64 finished = 0; /* spans read by libcurl, as of the last batch taken */
  guint64 released = 0; /* buffers released from the front of `rendered` */

  /* Only render. */
  std::vector<QueuedBuffer> releasing;

  /* Only the transfer thread (and stop, once it has ended). The thread takes the whole queue at
   * once, so render and the thread meet on the lock once per batch, not once per buffer. These
   * change with every buffer read: on a cache line of their own they do not make render's
   * fields above move between the two processors (once per small buffer on both sides). */
  alignas (64) Batch taken;
  bool reading = false;                       /* transfer_buf describes a span */
  guint64 read_spans = 0;                     /* spans read by libcurl so far */
  std::map<curl_socket_t, NmbPollFD> watched; /* the sockets libcurl asked us to watch */
  gint64 timer_due = -1;                      /* when libcurl wants to be called (monotonic µs), -1: never */
  guint64 data_handed = 0;                    /* bytes given to libcurl so far */
  bool response_verified = false;
  nmb::curl::ProtocolLogFilter log_filter;
  TransferBuffer transfer_buf{nullptr, 0, 0}; /* what sink->transfer_buf points to */

  /* Read by render for every buffer, written by the thread only when it changes: on lines of its
   * own, away from what the thread writes for every buffer read (a separate allocation of its
   * own size would share a line with the transfer buffer). */
  alignas (64) TransferCondition transfer_cond{};
};

#define parent_class nmb_curl_base_sink_parent_class
G_DEFINE_TYPE (NmbCurlBaseSink, nmb_curl_base_sink, NMB_TYPE_BASE_SINK)

static NmbStaticPadTemplate sinktemplate = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

static size_t nmb_curl_base_sink_transfer_read_cb (char *ptr, size_t size, size_t nmemb, void *stream);
static size_t nmb_curl_base_sink_transfer_data_buffer (NmbCurlBaseSink *sink, void *curl_ptr, size_t block_size,
                                                       guint *last_chunk);
static gboolean nmb_curl_base_sink_has_pending_data_unlocked (NmbCurlBaseSink *sink);
static void nmb_curl_base_sink_handle_transfer (NmbCurlBaseSink *sink);

/* ---------------------------------------------------------------------------------------------
 * Waiting and waking, always with the object lock. */

/* Waits on the condition until woken, or until end_time (monotonic µs) when it is not -1. */
static void wait_unlocked (NmbCurlBaseSink *sink, gint64 end_time = -1)
{
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  /* A new waiter has not seen the last wake-up. */
  priv->woken = false;
  priv->waiters++;
  if (end_time < 0)
    _nmb_cond_wait (&sink->transfer_cond->cond, NMB_OBJECT_GET_LOCK (sink));
  else
    _nmb_cond_wait_until (&sink->transfer_cond->cond, NMB_OBJECT_GET_LOCK (sink), end_time);
  priv->waiters--;
  priv->woken = false;
}

/* The streaming thread, EOS and the transfer thread wait on the one condition for different
 * things, so every change wakes all of them; nobody waiting, or everybody woken already, costs
 * nothing. */
static void wake_unlocked (NmbCurlBaseSink *sink)
{
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  if (priv->waiters > 0 && !priv->woken) {
    priv->woken = true;
    g_cond_broadcast (&sink->transfer_cond->cond);
  }
}

void nmb_curl_base_sink_wake_unlocked (NmbCurlBaseSink *sink)
{
  wake_unlocked (sink);
}

void nmb_curl_base_sink_wait_until_unlocked (NmbCurlBaseSink *sink, NmbCurlBaseSinkDoneFunc done)
{
  while (!done (sink) && sink->flow_ret == NMB_FLOW_OK && sink->priv->thread_running && !sink->priv->unlocking)
    wait_unlocked (sink);
}

void nmb_curl_base_sink_set_error_unlocked (NmbCurlBaseSink *sink, const gchar *format, ...)
{
  if (sink->error)
    return;
  va_list args;
  va_start (args, format);
  gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  sink->error = g_strdup (nmb::curl::text_without_url_credentials (text).c_str ());
  g_free (text);
}

static void post_write_error (NmbCurlBaseSink *sink, gchar *text, gchar *debug, NmbStructure *details)
{
  nmb_element_message_full_with_details (NMB_ELEMENT (sink), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR,
                                         NMB_RESOURCE_ERROR_WRITE, text, debug, __FILE__, G_STRFUNC, __LINE__, details);
}

/* ---------------------------------------------------------------------------------------------
 * Options with their exact types. */

static bool check_setopt (NmbCurlBaseSink *sink, CURLcode res, const char *failure)
{
  if (res == CURLE_OK)
    return true;
  nmb_curl_base_sink_set_error_unlocked (sink, failure, curl_easy_strerror (res));
  return false;
}

bool nmb_curl_setopt_long (NmbCurlBaseSink *sink, CURLoption option, long value, const char *failure)
{
  return check_setopt (sink, curl_easy_setopt (sink->curl, option, value), failure);
}

bool nmb_curl_setopt_off (NmbCurlBaseSink *sink, CURLoption option, curl_off_t value, const char *failure)
{
  return check_setopt (sink, curl_easy_setopt (sink->curl, option, value), failure);
}

bool nmb_curl_setopt_str (NmbCurlBaseSink *sink, CURLoption option, const char *value, const char *failure)
{
  return check_setopt (sink, curl_easy_setopt (sink->curl, option, value), failure);
}

bool nmb_curl_setopt_ptr (NmbCurlBaseSink *sink, CURLoption option, void *value, const char *failure)
{
  return check_setopt (sink, curl_easy_setopt (sink->curl, option, value), failure);
}

bool nmb_curl_setopt_slist (NmbCurlBaseSink *sink, CURLoption option, struct curl_slist *value, const char *failure)
{
  return check_setopt (sink, curl_easy_setopt (sink->curl, option, value), failure);
}

/* Callbacks go in as the function pointer type libcurl documents for the option. */
template <typename Fn>
static bool setopt_callback (NmbCurlBaseSink *sink, CURLoption option, Fn fn, const char *failure)
{
  static_assert (std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>);
  return check_setopt (sink, curl_easy_setopt (sink->curl, option, fn), failure);
}

/* ---------------------------------------------------------------------------------------------
 * Public helpers. */

gboolean nmb_curl_base_sink_is_live (NmbCurlBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_CURL_BASE_SINK (sink), FALSE);
  nmb::ObjectLock lock (sink);
  return sink->is_live;
}

void nmb_curl_base_sink_set_live (NmbCurlBaseSink *sink, gboolean live)
{
  g_return_if_fail (NMB_IS_CURL_BASE_SINK (sink));
  nmb::ObjectLock lock (sink);
  sink->is_live = live;
}

void nmb_curl_base_sink_transfer_thread_notify_unlocked (NmbCurlBaseSink *sink)
{
  NMB_LOG_OBJECT (sink, "more data to send");
  sink->transfer_cond->data_available = TRUE;
  sink->transfer_cond->data_sent = FALSE;
  sink->transfer_cond->wait_for_response = TRUE;
  wake_unlocked (sink);
}

void nmb_curl_base_sink_new_file_notify_unlocked (NmbCurlBaseSink *sink)
{
  NMB_DEBUG_OBJECT (sink, "new file name");
  sink->new_file = TRUE;
  wake_unlocked (sink);
}

void nmb_curl_base_sink_data_sent_notify (NmbCurlBaseSink *sink)
{
  nmb::ObjectLock lock (sink);
  /* Render may have queued more since the thread found the queue empty. */
  if (sink->priv->queue.empty () && sink->priv->taken.empty () && sink->transfer_buf->len == 0)
    sink->transfer_cond->data_available = FALSE;
  sink->transfer_cond->data_sent = TRUE;
  wake_unlocked (sink);
}

void nmb_curl_base_sink_got_response_notify (NmbCurlBaseSink *sink)
{
  nmb::ObjectLock lock (sink);
  sink->transfer_cond->wait_for_response = FALSE;
  wake_unlocked (sink);
}

void nmb_curl_base_sink_wait_for_data_drained_unlocked (NmbCurlBaseSink *sink)
{
  NMB_LOG_OBJECT (sink, "waiting for buffer send to complete");
  /* A new file name counts as queued too until the thread has acted on it. */
  nmb_curl_base_sink_wait_until_unlocked (
      sink, [] (NmbCurlBaseSink *s) -> gboolean { return !s->transfer_cond->data_available && !s->new_file; });
  NMB_LOG_OBJECT (sink, "buffer send completed");
}

static void nmb_curl_base_sink_wait_for_response (NmbCurlBaseSink *sink)
{
  nmb::ObjectLock lock (sink);
  NMB_LOG_OBJECT (sink, "waiting for remote to send response code");
  /* Once the thread has ended nothing will answer any more. */
  while (sink->transfer_cond->wait_for_response && sink->priv->thread_running)
    wait_unlocked (sink);
  NMB_LOG_OBJECT (sink, "response code received");
}

static void release_all (std::vector<QueuedBuffer> &list)
{
  for (auto &q : list)
    release (q);
  list.clear ();
}

/* Moves the buffers libcurl has read, as far as the thread has said so, from `rendered` to out. */
static void take_finished_unlocked (NmbCurlBaseSinkPrivate *priv, std::vector<QueuedBuffer> &out)
{
  for (; priv->released < priv->finished; priv->released++)
    out.push_back (priv->rendered.pop_front ());
}

/* Drops the rendered data that was never handed out and frees what was: the thread has ended
 * (it failed, or the element stops), so nothing reads any of it any more. */
static void drop_queue_unlocked (NmbCurlBaseSink *sink)
{
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  while (!priv->rendered.empty ()) {
    QueuedBuffer q = priv->rendered.pop_front ();
    release (q);
  }
  priv->queue.clear ();
  priv->taken.clear ();
  priv->reading = false;
  priv->read_spans = priv->finished = priv->released = 0;
  priv->queued_bytes = 0;
  *sink->transfer_buf = TransferBuffer{nullptr, 0, 0};
}

const guint8 *nmb_curl_base_sink_peek_data (NmbCurlBaseSink *sink, gsize *len)
{
  TransferBuffer *tb = sink->transfer_buf;
  if (tb->len == 0) {
    NmbCurlBaseSinkPrivate *priv = sink->priv;
    if (priv->reading) {
      priv->read_spans++;
      priv->reading = false;
    }
    if (priv->taken.empty ()) {
      nmb::ObjectLock lock (sink);
      priv->finished = priv->read_spans;
      if (!priv->queue.empty ()) {
        priv->taken.swap (priv->queue);
        priv->queued_bytes = 0;
        wake_unlocked (sink);
      }
    }
    if (!priv->taken.empty ()) {
      const Span &span = priv->taken.front ();
      *tb = TransferBuffer{span.data, span.size, 0};
      priv->taken.pop_front ();
      priv->reading = true;
    } else {
      *tb = TransferBuffer{nullptr, 0, 0};
    }
  }
  *len = tb->len;
  return tb->ptr ? tb->ptr + tb->offset : nullptr;
}

gsize nmb_curl_base_sink_next_buffer_size_unlocked (NmbCurlBaseSink *sink)
{
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  if (sink->transfer_buf->len > 0)
    return sink->transfer_buf->len;
  if (!priv->taken.empty ())
    return priv->taken.front ().size;
  return priv->queue.empty () ? 0 : priv->queue.front ().size;
}

void nmb_curl_base_sink_consume_data (NmbCurlBaseSink *sink, gsize n)
{
  TransferBuffer *tb = sink->transfer_buf;
  n = std::min (n, tb->len);
  tb->offset += n;
  tb->len -= n;
  sink->priv->data_handed += n;
}

/* ---------------------------------------------------------------------------------------------
 * The transfer thread. */

static gboolean nmb_curl_base_sink_wait_for_data_unlocked (NmbCurlBaseSink *sink)
{
  NMB_LOG_OBJECT (sink, "waiting for data");
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  auto waiting = [sink] () {
    return !sink->transfer_cond->data_available && !sink->transfer_thread_close && !sink->new_file;
  };
  if (waiting () && priv->released < priv->finished) {
    const gint64 until = g_get_monotonic_time () + kReleaseDelayUs;
    while (waiting () && g_get_monotonic_time () < until)
      wait_unlocked (sink, until);
    if (waiting ()) {
      std::vector<QueuedBuffer> spent;
      take_finished_unlocked (priv, spent);
      release_all (spent);
    }
  }
  while (waiting ())
    wait_unlocked (sink);
  if (sink->transfer_thread_close) {
    NMB_LOG_OBJECT (sink, "wait for data aborted due to thread close");
    return FALSE;
  }
  if (sink->new_file) {
    NMB_LOG_OBJECT (sink, "wait for data aborted due to new file name");
    return FALSE;
  }
  NMB_LOG_OBJECT (sink, "wait for data completed");
  return TRUE;
}

static int nmb_curl_base_sink_debug_cb (CURL *, curl_infotype type, char *data, size_t size, void *clientp)
{
  auto *sink = NMB_CURL_BASE_SINK (clientp);
  auto &filter = sink->priv->log_filter;
  // The filter follows every incoming header so that it knows when a challenge was sent.
  const bool logging = nmb_debug_category_get_threshold (NMB_CAT_DEFAULT) >= NMB_LEVEL_DEBUG;
  auto trimmed = [&] () {
    std::string text (data, size > 0 ? size - 1 : 0);
    while (!text.empty () && g_ascii_isspace (text.back ()))
      text.pop_back ();
    return text;
  };
  switch (type) {
    case CURLINFO_TEXT:
      if (logging)
        NMB_DEBUG_OBJECT (sink, "%s", filter.text (trimmed ()).c_str ());
      break;
    case CURLINFO_HEADER_IN: {
      std::string shown = filter.incoming (trimmed ());
      if (logging)
        NMB_DEBUG_OBJECT (sink, "incoming header: %s", shown.c_str ());
      break;
    }
    case CURLINFO_HEADER_OUT: {
      std::string shown = filter.outgoing (trimmed ());
      if (logging)
        NMB_DEBUG_OBJECT (sink, "outgoing header: %s", shown.c_str ());
      break;
    }
    case CURLINFO_DATA_IN:
      NMB_MEMDUMP_OBJECT (sink, "incoming data", (const guint8 *)data, size);
      break;
    case CURLINFO_DATA_OUT:
      NMB_MEMDUMP_OBJECT (sink, "outgoing data", (const guint8 *)data, size);
      break;
    case CURLINFO_SSL_DATA_IN:
      NMB_MEMDUMP_OBJECT (sink, "incoming ssl data", (const guint8 *)data, size);
      break;
    case CURLINFO_SSL_DATA_OUT:
      NMB_MEMDUMP_OBJECT (sink, "outgoing ssl data", (const guint8 *)data, size);
      break;
    default:
      NMB_DEBUG_OBJECT (sink, "unknown debug info type %d", type);
      NMB_MEMDUMP_OBJECT (sink, "unknown data", (const guint8 *)data, size);
      break;
  }
  return 0;
}

static void nmb_curl_base_sink_setup_dscp_unlocked (NmbCurlBaseSink *sink)
{
  if (sink->fd.fd < 0)
    return;
  nmb::curl::DscpResult res = nmb::curl::set_socket_dscp (sink->fd.fd, sink->qos_dscp);
  if (res.ok)
    NMB_DEBUG_OBJECT (sink, "dscp %u set through %s", sink->qos_dscp, res.text.c_str ());
  else
    NMB_WARNING_OBJECT (sink, "%s", res.text.c_str ());
}

static int nmb_curl_base_sink_transfer_socket_cb (void *clientp, curl_socket_t curlfd, curlsocktype purpose)
{
  auto *sink = NMB_CURL_BASE_SINK (clientp);
  if (curlfd == CURL_SOCKET_BAD) {
    NMB_DEBUG_OBJECT (sink, "no curlfd");
    return CURL_SOCKOPT_ERROR;
  }
  nmb::ObjectLock lock (sink);
  sink->socket_type = purpose;
  sink->fd.fd = curlfd;
  NMB_DEBUG_OBJECT (sink, "fd: %d", curlfd);
  nmb_curl_base_sink_setup_dscp_unlocked (sink);
  return CURL_SOCKOPT_OK;
}

/* libcurl says which of its sockets it waits on and for what; the poll set follows, so a wait
 * only ends for something libcurl can act on (a socket that is writable while libcurl waits for
 * an answer does not end it). */
static int nmb_curl_base_sink_multi_socket_cb (CURL *, curl_socket_t s, int what, void *userp, void *)
{
  auto *sink = NMB_CURL_BASE_SINK (userp);
  auto &watched = sink->priv->watched;
  NmbPoll *set = sink->fdset;
  auto it = watched.find (s);
  if (what == CURL_POLL_REMOVE) {
    if (it != watched.end ()) {
      nmb_poll_remove_fd (set, &it->second);
      watched.erase (it);
    }
    return 0;
  }
  if (it == watched.end ()) {
    NmbPollFD pfd;
    nmb_poll_fd_init (&pfd);
    pfd.fd = s;
    if (!nmb_poll_add_fd (set, &pfd))
      return -1;
    it = watched.emplace (s, pfd).first;
  }
  nmb_poll_fd_ctl_read (set, &it->second, (what & CURL_POLL_IN) != 0);
  nmb_poll_fd_ctl_write (set, &it->second, (what & CURL_POLL_OUT) != 0);
  return 0;
}

static int nmb_curl_base_sink_multi_timer_cb (CURLM *, long timeout_ms, void *userp)
{
  NMB_CURL_BASE_SINK (userp)->priv->timer_due = timeout_ms < 0 ? -1 : g_get_monotonic_time () + timeout_ms * 1000;
  return 0;
}

static size_t nmb_curl_base_sink_transfer_write_cb (char *ptr, size_t size, size_t nmemb, void *stream)
{
  auto *sink = NMB_CURL_BASE_SINK (stream);
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  size_t realsize = size * nmemb;
  if (klass->transfer_verify_response_code && !sink->priv->response_verified) {
    sink->priv->response_verified = true;
    if (!klass->transfer_verify_response_code (sink)) {
      NMB_DEBUG_OBJECT (sink, "response error");
      nmb::ObjectLock lock (sink);
      sink->flow_ret = NMB_FLOW_ERROR;
    }
  }
  NMB_DEBUG_OBJECT (sink, "response %.*s", (int)MIN (realsize, (size_t)G_MAXINT), ptr);
  return realsize;
}

static int nmb_curl_base_sink_transfer_seek_cb (void *stream, curl_off_t offset, int origin)
{
  auto *sink = NMB_CURL_BASE_SINK (stream);
  nmb::ObjectLock lock (sink);
  TransferBuffer *tb = sink->transfer_buf;
  const curl_off_t total = (curl_off_t)(tb->offset + tb->len);
  if (origin == SEEK_SET && offset >= 0 && offset <= total) {
    tb->offset = (size_t)offset;
    tb->len = (size_t)(total - offset);
    return CURL_SEEKFUNC_OK;
  }
  NMB_WARNING_OBJECT (sink, "cannot seek to %" G_GINT64_FORMAT " (origin %d)", (gint64)offset, origin);
  return CURL_SEEKFUNC_FAIL;
}

static gboolean nmb_curl_base_sink_transfer_set_common_options_unlocked (NmbCurlBaseSink *sink)
{
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  const long timeout = sink->timeout;
  bool ok =
      nmb_curl_setopt_long (sink, CURLOPT_VERBOSE, 1L, "failed to set verbose: %s") &&
      nmb_curl_setopt_ptr (sink, CURLOPT_DEBUGDATA, sink, "failed to set debug user_data: %s") &&
      setopt_callback (sink, CURLOPT_DEBUGFUNCTION, (curl_debug_callback)nmb_curl_base_sink_debug_cb,
                       "failed to set debug functions: %s") &&
      nmb_curl_setopt_str (sink, CURLOPT_URL, sink->url, "failed to set URL: %s") &&
      nmb_curl_setopt_long (sink, CURLOPT_CONNECTTIMEOUT, timeout, "failed to set connection timeout: %s") &&
      nmb_curl_setopt_long (sink, CURLOPT_NOSIGNAL, 1L, "failed to set no signalling: %s") &&
      nmb_curl_setopt_ptr (sink, CURLOPT_SOCKOPTDATA, sink, "failed to set sockopt user data: %s") &&
      setopt_callback (sink, CURLOPT_SOCKOPTFUNCTION, (curl_sockopt_callback)nmb_curl_base_sink_transfer_socket_cb,
                       "failed to set sockopt function: %s") &&
      nmb_curl_setopt_ptr (sink, CURLOPT_READDATA, sink, "failed to set read user data: %s") &&
      setopt_callback (sink, CURLOPT_READFUNCTION, (curl_read_callback)klass->transfer_read_cb,
                       "failed to set read function: %s") &&
      nmb_curl_setopt_ptr (sink, CURLOPT_WRITEDATA, sink, "failed to set write user data: %s") &&
      setopt_callback (sink, CURLOPT_WRITEFUNCTION, (curl_write_callback)nmb_curl_base_sink_transfer_write_cb,
                       "failed to set write function: %s") &&
      nmb_curl_setopt_ptr (sink, CURLOPT_SEEKDATA, sink, "failed to set seek user data: %s") &&
      setopt_callback (sink, CURLOPT_SEEKFUNCTION, (curl_seek_callback)nmb_curl_base_sink_transfer_seek_cb,
                       "failed to set seek function: %s") &&
      nmb_curl_setopt_long (sink, CURLOPT_LOW_SPEED_LIMIT, 1L, "failed to set low speed limit: %s") &&
      nmb_curl_setopt_long (sink, CURLOPT_LOW_SPEED_TIME, timeout, "failed to set low speed time: %s") &&
      nmb_curl_setopt_long (sink, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize, "failed to set upload buffer size: %s");
  if (ok)
    NMB_DEBUG_OBJECT (sink, "common options set");
  return ok;
}

/* The password of the location, as written and decoded, for the log filter. */
static std::vector<std::string> location_secrets (const gchar *url)
{
  std::vector<std::string> out;
  if (!url)
    return out;
  CURLU *h = curl_url ();
  if (!h)
    return out;
  if (curl_url_set (h, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
    for (unsigned flags : {0u, (unsigned)CURLU_URLDECODE}) {
      char *part = nullptr;
      if (curl_url_get (h, CURLUPART_PASSWORD, &part, flags) == CURLUE_OK && part)
        out.emplace_back (part);
      curl_free (part);
    }
  }
  curl_url_cleanup (h);
  return out;
}

static gboolean nmb_curl_base_sink_transfer_setup_unlocked (NmbCurlBaseSink *sink)
{
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  if (!sink->curl) {
    sink->curl = curl_easy_init ();
    if (!sink->curl) {
      nmb_curl_base_sink_set_error_unlocked (sink, "failed to init curl easy handle");
      return FALSE;
    }
  }
  std::vector<std::string> secrets = location_secrets (sink->url);
  if (sink->passwd)
    secrets.emplace_back (sink->passwd);
  sink->priv->log_filter.set_secrets (std::move (secrets));

  if (!nmb_curl_base_sink_transfer_set_common_options_unlocked (sink))
    return FALSE;
  if (sink->user && *sink->user) {
    if (!nmb_curl_setopt_str (sink, CURLOPT_USERNAME, sink->user, "failed to set user name: %s") ||
        !nmb_curl_setopt_str (sink, CURLOPT_PASSWORD, sink->passwd, "failed to set password: %s"))
      return FALSE;
  }
  if (!klass->set_options_unlocked || !klass->set_options_unlocked (sink)) {
    nmb_curl_base_sink_set_error_unlocked (sink, "failed to setup curl easy handle");
    return FALSE;
  }
  if (!sink->multi_handle) {
    sink->multi_handle = curl_multi_init ();
    if (!sink->multi_handle) {
      nmb_curl_base_sink_set_error_unlocked (sink, "failed to init curl multi handle");
      return FALSE;
    }
    curl_multi_setopt (sink->multi_handle, CURLMOPT_SOCKETFUNCTION,
                       (curl_socket_callback)nmb_curl_base_sink_multi_socket_cb);
    curl_multi_setopt (sink->multi_handle, CURLMOPT_SOCKETDATA, (void *)sink);
    curl_multi_setopt (sink->multi_handle, CURLMOPT_TIMERFUNCTION,
                       (curl_multi_timer_callback)nmb_curl_base_sink_multi_timer_cb);
    curl_multi_setopt (sink->multi_handle, CURLMOPT_TIMERDATA, (void *)sink);
  }
  NMB_DEBUG_OBJECT (sink, "transfer setup done");
  return TRUE;
}

static gpointer nmb_curl_base_sink_transfer_thread_func (gpointer data)
{
  auto *sink = NMB_CURL_BASE_SINK (data);
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  NmbCurlBaseSinkPrivate *priv = sink->priv;

  NMB_DEBUG_OBJECT (sink, "transfer thread started");
  NMB_OBJECT_LOCK (sink);
  if (!nmb_curl_base_sink_transfer_setup_unlocked (sink)) {
    sink->flow_ret = NMB_FLOW_ERROR;
  } else {
    while (!sink->transfer_thread_close && sink->flow_ret == NMB_FLOW_OK) {
      if (sink->new_file) {
        sink->new_file = FALSE;
        wake_unlocked (sink);
      }
      const gboolean have_data = nmb_curl_base_sink_wait_for_data_unlocked (sink);
      if (have_data && (!klass->set_per_file_options_unlocked || !klass->set_per_file_options_unlocked (sink))) {
        nmb_curl_base_sink_set_error_unlocked (sink, "unexpected state");
        sink->flow_ret = NMB_FLOW_ERROR;
        break;
      }
      const gboolean live = sink->is_live;
      if (have_data && !live && klass->prepare_transfer_unlocked && !klass->prepare_transfer_unlocked (sink)) {
        sink->flow_ret = NMB_FLOW_ERROR;
        break;
      }
      NMB_OBJECT_UNLOCK (sink);
      if (have_data) {
        NMB_DEBUG_OBJECT (sink, "have data");
        if (!live) {
          NMB_DEBUG_OBJECT (sink, "adding handle");
          curl_multi_add_handle (sink->multi_handle, sink->curl);
        }
        priv->response_verified = false;
        klass->handle_transfer (sink);
        if (!nmb_curl_base_sink_is_live (sink)) {
          NMB_DEBUG_OBJECT (sink, "removing handle");
          curl_multi_remove_handle (sink->multi_handle, sink->curl);
        }
      } else {
        NMB_DEBUG_OBJECT (sink, "have no data yet");
      }
      NMB_OBJECT_LOCK (sink);
    }
    if (sink->is_live && sink->multi_handle && sink->curl) {
      NMB_DEBUG_OBJECT (sink, "removing handle");
      curl_multi_remove_handle (sink->multi_handle, sink->curl);
    }
  }

  if (sink->multi_handle && sink->curl)
    curl_multi_remove_handle (sink->multi_handle, sink->curl);
  if (sink->curl)
    curl_easy_cleanup (sink->curl);
  sink->curl = nullptr;
  if (sink->multi_handle)
    curl_multi_cleanup (sink->multi_handle);
  sink->multi_handle = nullptr;
  for (auto &[s, pfd] : priv->watched)
    nmb_poll_remove_fd (sink->fdset, &pfd);
  priv->watched.clear ();
  priv->timer_due = -1;
  drop_queue_unlocked (sink);
  priv->thread_running = false;
  const gboolean close_flag = sink->transfer_thread_close;
  NMB_OBJECT_UNLOCK (sink);

  /* Whatever ended the thread, render, EOS and the drain waits must not wait for it any more. */
  nmb_curl_base_sink_data_sent_notify (sink);
  nmb_curl_base_sink_got_response_notify (sink);
  NMB_DEBUG_OBJECT (sink, "exit thread func - transfer thread close flag: %d", close_flag);
  return nullptr;
}

static void nmb_curl_base_sink_transfer_start_unlocked (NmbCurlBaseSink *sink)
{
  NMB_DEBUG_OBJECT (sink, "creating transfer thread");
  sink->transfer_thread_close = FALSE;
  sink->new_file = TRUE;
  sink->priv->thread_running = true;
  GError *error = nullptr;
  sink->transfer_thread = g_thread_try_new ("curl-transfer", nmb_curl_base_sink_transfer_thread_func, sink, &error);
  if (!sink->transfer_thread) {
    sink->priv->thread_running = false;
    if (error)
      NMB_ERROR_OBJECT (sink, "could not create thread %s", error->message);
    else
      NMB_ERROR_OBJECT (sink, "could not create thread for unknown reason");
    g_clear_error (&error);
    sink->flow_ret = NMB_FLOW_ERROR;
  }
}

void nmb_curl_base_sink_transfer_thread_close (NmbCurlBaseSink *sink)
{
  GThread *thread;
  {
    nmb::ObjectLock lock (sink);
    NMB_LOG_OBJECT (sink, "setting transfer thread close flag");
    sink->transfer_thread_close = TRUE;
    wake_unlocked (sink);
    thread = sink->transfer_thread;
  }
  if (thread) {
    NMB_LOG_OBJECT (sink, "waiting for transfer thread to finish");
    g_thread_join (thread);
    nmb::ObjectLock lock (sink);
    sink->transfer_thread = nullptr;
  }
}

static NmbFlowReturn nmb_curl_base_sink_transfer_check (NmbCurlBaseSink *sink)
{
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  CURLcode code = CURLE_OK;
  CURLMsg *msg;
  int left = 0;
  while ((msg = curl_multi_info_read (sink->multi_handle, &left))) {
    if (msg->msg != CURLMSG_DONE)
      continue;
    code = msg->data.result;
    if (msg->easy_handle) {
      char *eff_url = nullptr;
      curl_easy_getinfo (msg->easy_handle, CURLINFO_EFFECTIVE_URL, &eff_url);
      NMB_DEBUG_OBJECT (sink, "transfer done %s (%s-%d)",
                        nmb::curl::url_without_credentials (eff_url ? eff_url : "").c_str (), curl_easy_strerror (code),
                        code);
    }
  }
  /* libcurl's connect and low-speed limits are the "timeout" too: a stall reads the same
   * whichever of them notices it first. */
  gint timeout;
  {
    nmb::ObjectLock lock (sink);
    timeout = sink->timeout;
  }
  if (code == CURLE_OPERATION_TIMEDOUT && timeout > 0) {
    NmbClockTime t = (NmbClockTime)timeout * NMB_SECOND;
    nmb::ObjectLock lock (sink);
    nmb_curl_base_sink_set_error_unlocked (sink, "poll timed out after " NMB_TIME_FORMAT, NMB_TIME_ARGS (t));
    return NMB_FLOW_ERROR;
  }
  if (code != CURLE_OK) {
    post_write_error (sink, g_strdup ("Failed to transfer data"),
                      g_strdup_printf ("Curl easy error: %s", curl_easy_strerror (code)),
                      nmb_structure_new ("details", "curl-status-code", G_TYPE_INT, (gint)code, NULL));
    return NMB_FLOW_ERROR;
  }
  /* An answer without a body never reached the write callback: check its code now. */
  if (klass->transfer_verify_response_code && !sink->priv->response_verified) {
    sink->priv->response_verified = true;
    if (!klass->transfer_verify_response_code (sink))
      return NMB_FLOW_ERROR;
  }
  nmb_curl_base_sink_got_response_notify (sink);
  return NMB_FLOW_OK;
}

static CURLMcode socket_action (NmbCurlBaseSink *sink, curl_socket_t s, int events, int *running)
{
  CURLMcode m = curl_multi_socket_action (sink->multi_handle, s, events, running);
  NMB_LOG_OBJECT (sink, "running handles: %d", *running);
  return m;
}

/* Runs every transfer of the multi handle once and refreshes what libcurl watches: the one call
 * that does both, which libcurl marks as superseded by socket_action, whose callbacks can miss
 * a socket. */
static CURLMcode drive_all (NmbCurlBaseSink *sink, int *running)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  CURLMcode m = curl_multi_socket_all (sink->multi_handle, running);
#pragma GCC diagnostic pop
  NMB_LOG_OBJECT (sink, "running handles: %d", *running);
  return m;
}

static void nmb_curl_base_sink_handle_transfer (NmbCurlBaseSink *sink)
{
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  gint timeout;
  NmbPoll *set;
  {
    nmb::ObjectLock lock (sink);
    timeout = sink->timeout;
    set = sink->fdset;
  }
  NMB_DEBUG_OBJECT (sink, "handling transfers");

  NmbFlowReturn ret = NMB_FLOW_OK;
  int running = 0;
  CURLMcode m = socket_action (sink, CURL_SOCKET_TIMEOUT, 0, &running);
  /* "timeout" bounds the time without progress: neither a socket event nor data handed to
   * libcurl. 0 leaves it unbounded. */
  gint64 last_activity = g_get_monotonic_time ();
  guint64 handed = priv->data_handed;
  while (running > 0 && m == CURLM_OK) {
    if (klass->transfer_prepare_poll_wait)
      klass->transfer_prepare_poll_wait (sink);

    gint64 now = g_get_monotonic_time ();
    if (priv->data_handed != handed) {
      handed = priv->data_handed;
      last_activity = now;
    }
    /* libcurl does not always announce the data connection of an FTP transfer in time; a wait
     * never lasts longer than its own transfer loop's (a second), after which every transfer
     * is driven once. */
    NmbClockTime wait = kLongestWait;
    if (priv->timer_due >= 0)
      wait = std::min (wait, (NmbClockTime)MAX (priv->timer_due - now, 0) * NMB_USECOND);
    if (timeout > 0) {
      gint64 left_us = last_activity + (gint64)timeout * G_USEC_PER_SEC - now;
      if (left_us <= 0) {
        NmbClockTime t = (NmbClockTime)timeout * NMB_SECOND;
        nmb::ObjectLock lock (sink);
        nmb_curl_base_sink_set_error_unlocked (sink, "poll timed out after " NMB_TIME_FORMAT, NMB_TIME_ARGS (t));
        ret = NMB_FLOW_ERROR;
        break;
      }
      wait = std::min (wait, (NmbClockTime)left_us * NMB_USECOND);
    }

    gint n = nmb_poll_wait (set, wait);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        NMB_DEBUG_OBJECT (sink, "interrupted by signal");
        continue;
      }
      if (errno == EBUSY) {
        NMB_DEBUG_OBJECT (sink, "poll stopped");
        nmb::ObjectLock lock (sink);
        if (klass->has_pending_data_unlocked && klass->has_pending_data_unlocked (sink))
          NMB_WARNING_OBJECT (sink, "discarding render data due to thread close flag");
        ret = NMB_FLOW_EOS;
        break;
      }
      nmb::ObjectLock lock (sink);
      nmb_curl_base_sink_set_error_unlocked (sink, "poll failed: %s", g_strerror (errno));
      ret = NMB_FLOW_ERROR;
      break;
    }
    if (n == 0) {
      /* libcurl's own timer, or the once-a-second round (the deadline is checked above). */
      if (priv->timer_due >= 0 && g_get_monotonic_time () >= priv->timer_due) {
        m = socket_action (sink, CURL_SOCKET_TIMEOUT, 0, &running);
      } else {
        m = drive_all (sink, &running);
      }
      continue;
    }
    last_activity = g_get_monotonic_time ();
    std::vector<std::pair<curl_socket_t, NmbPollFD>> ready (priv->watched.begin (), priv->watched.end ());
    for (auto &[s, pfd] : ready) {
      int events = 0;
      if (nmb_poll_fd_can_read (set, &pfd) || nmb_poll_fd_has_closed (set, &pfd))
        events |= CURL_CSELECT_IN;
      if (nmb_poll_fd_can_write (set, &pfd))
        events |= CURL_CSELECT_OUT;
      if (nmb_poll_fd_has_error (set, &pfd))
        events |= CURL_CSELECT_ERR;
      if (events && priv->watched.count (s) && m == CURLM_OK)
        m = socket_action (sink, s, events, &running);
    }
  }

  if (ret == NMB_FLOW_OK && m != CURLM_OK) {
    post_write_error (sink, g_strdup ("Failed to write data"),
                      g_strdup_printf ("Curl multi error: %s", curl_multi_strerror (m)),
                      nmb_structure_new ("details", "curl-multi-status-code", G_TYPE_INT, (gint)m, NULL));
    ret = NMB_FLOW_ERROR;
  } else if (ret == NMB_FLOW_OK) {
    ret = nmb_curl_base_sink_transfer_check (sink);
  }
  if (ret != NMB_FLOW_OK) {
    nmb::ObjectLock lock (sink);
    if (sink->flow_ret == NMB_FLOW_OK)
      sink->flow_ret = ret;
  }
}

static size_t nmb_curl_base_sink_transfer_read_cb (char *ptr, size_t size, size_t nmemb, void *stream)
{
  auto *sink = NMB_CURL_BASE_SINK (stream);
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  const size_t max_bytes = size * nmemb;
  for (;;) {
    NMB_OBJECT_LOCK (sink);
    if (nmb_curl_base_sink_wait_for_data_unlocked (sink)) {
      NMB_OBJECT_UNLOCK (sink);
      guint last_chunk = FALSE;
      size_t n = klass->transfer_data_buffer (sink, ptr, max_bytes, &last_chunk);
      if (last_chunk)
        nmb_curl_base_sink_data_sent_notify (sink);
      /* A wake-up that brought nothing to send: wait again rather than end the upload. */
      if (n > 0 || !last_chunk)
        return n;
      continue;
    }
    if (klass->has_pending_data_unlocked && klass->has_pending_data_unlocked (sink) && sink->transfer_thread_close) {
      NMB_WARNING_OBJECT (sink, "discarding render data due to thread close flag");
      NMB_OBJECT_UNLOCK (sink);
      return CURL_READFUNC_ABORT;
    }
    if (!klass->flush_data_unlocked) {
      NMB_OBJECT_UNLOCK (sink);
      NMB_LOG_OBJECT (sink, "returning 0, no more data to send in this file");
      return 0;
    }
    size_t n = klass->flush_data_unlocked (sink, ptr, max_bytes, sink->new_file, sink->transfer_thread_close);
    NMB_OBJECT_UNLOCK (sink);
    return n;
  }
}

/* Waits (briefly) for a batch of rendered data, as long as nothing else needs the thread. */
static void gather_unlocked (NmbCurlBaseSink *sink)
{
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  const gint64 until = g_get_monotonic_time () + kGatherWaitUs;
  priv->gathering = true;
  while (priv->queued_bytes < kGatherBytes && !sink->transfer_thread_close && !sink->new_file && !priv->unlocking &&
         g_get_monotonic_time () < until) {
    wait_unlocked (sink, until);
  }
  priv->gathering = false;
}

static size_t nmb_curl_base_sink_transfer_data_buffer (NmbCurlBaseSink *sink, void *curl_ptr, size_t block_size,
                                                       guint *last_chunk)
{
  NMB_LOG_OBJECT (sink, "write buf len=%" G_GUINT64_FORMAT ", offset=%" G_GUINT64_FORMAT,
                  (guint64)sink->transfer_buf->len, (guint64)sink->transfer_buf->offset);
  auto *out = static_cast<guint8 *> (curl_ptr);
  size_t copied = 0;
  gsize len = 0;
  /* Small buffers are gathered into one block, so libcurl sends them together. */
  auto copy_queued = [&] () {
    while (copied < block_size) {
      const guint8 *data = nmb_curl_base_sink_peek_data (sink, &len);
      if (len == 0)
        break;
      size_t n = MIN (len, block_size - copied);
      memcpy (out + copied, data, n);
      nmb_curl_base_sink_consume_data (sink, n);
      copied += n;
    }
  };
  copy_queued ();
  if (copied > 0 && copied < MIN (block_size, kGatherBytes)) {
    {
      nmb::ObjectLock lock (sink);
      gather_unlocked (sink);
    }
    copy_queued ();
  }
  if (copied == 0)
    NMB_WARNING_OBJECT (sink, "got zero- or negative-length buffer");
  nmb_curl_base_sink_peek_data (sink, &len);
  *last_chunk = len == 0;
  NMB_LOG_OBJECT (sink, "sent : %" G_GUINT64_FORMAT, (guint64)copied);
  return copied;
}

static gboolean nmb_curl_base_sink_has_pending_data_unlocked (NmbCurlBaseSink *sink)
{
  return sink->transfer_buf->len != 0 || !sink->priv->queue.empty () || !sink->priv->taken.empty ();
}

/* ---------------------------------------------------------------------------------------------
 * The element. */

static NmbFlowReturn nmb_curl_base_sink_render (NmbBaseSink *bsink, NmbBuffer *buffer)
{
  auto *sink = NMB_CURL_BASE_SINK (bsink);
  NmbCurlBaseSinkPrivate *priv = sink->priv;
  NMB_LOG_OBJECT (sink, "enter render");

  QueuedBuffer q{nmb_buffer_ref (buffer), {}};
  if (!nmb_buffer_map (buffer, &q.map, NMB_MAP_READ)) {
    nmb_buffer_unref (q.buffer);
    post_write_error (sink, g_strdup ("failed to map buffer"), nullptr, nullptr);
    return NMB_FLOW_ERROR;
  }
  if (q.map.size == 0) {
    release (q);
    return NMB_FLOW_OK;
  }

  gchar *error;
  NmbFlowReturn ret;
  {
    nmb::ObjectLock lock (sink);
    if (sink->flow_ret == NMB_FLOW_OK && !sink->transfer_thread)
      nmb_curl_base_sink_transfer_start_unlocked (sink);
    if (sink->flow_ret == NMB_FLOW_OK) {
      while (priv->queued_bytes >= kQueueLimit && sink->flow_ret == NMB_FLOW_OK && priv->thread_running &&
             !priv->unlocking) {
        NMB_LOG_OBJECT (sink, "waiting for buffer send to complete");
        wait_unlocked (sink);
      }
      if (sink->flow_ret == NMB_FLOW_OK && priv->thread_running && !priv->unlocking) {
        priv->queued_bytes += q.map.size;
        priv->queue.push_back (Span{q.map.data, q.map.size});
        priv->rendered.push_back (q);
        q.buffer = nullptr;
        /* Written only when they change: the transfer thread reads them all the time, and a write
         * per buffer would take the line away from it each time. */
        TransferCondition *cond = sink->transfer_cond;
        if (!cond->data_available || cond->data_sent || !cond->wait_for_response) {
          cond->data_available = TRUE;
          cond->data_sent = FALSE;
          cond->wait_for_response = TRUE;
        }
        if (!priv->gathering || priv->queued_bytes >= kGatherBytes)
          wake_unlocked (sink);
      }
    }
    /* Written only when set: the line is read by the transfer thread for every buffer. */
    error = sink->error;
    if (error)
      sink->error = nullptr;
    ret = sink->flow_ret;
    if (ret == NMB_FLOW_OK && q.buffer)
      ret = NMB_FLOW_FLUSHING;
    take_finished_unlocked (priv, priv->releasing);
  }
  release (q);
  release_all (priv->releasing);
  if (error) {
    NMB_DEBUG_OBJECT (sink, "%s", error);
    post_write_error (sink, error, nullptr, nullptr);
  }
  NMB_LOG_OBJECT (sink, "exit render");
  return ret;
}

static gboolean nmb_curl_base_sink_event (NmbBaseSink *bsink, NmbEvent *event)
{
  auto *sink = NMB_CURL_BASE_SINK (bsink);
  auto *klass = NMB_CURL_BASE_SINK_GET_CLASS (sink);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_CAPS:
      if (klass->set_content_type_from_caps) {
        NmbCaps *caps;
        nmb_event_parse_caps (event, &caps);
        klass->set_content_type_from_caps (sink, caps);
      }
      break;
    case NMB_EVENT_EOS: {
      NMB_DEBUG_OBJECT (sink, "received EOS");
      {
        nmb::ObjectLock lock (sink);
        nmb_curl_base_sink_wait_for_data_drained_unlocked (sink);
      }
      nmb_curl_base_sink_transfer_thread_close (sink);
      nmb_curl_base_sink_wait_for_response (sink);
      gchar *error;
      NmbFlowReturn ret;
      {
        nmb::ObjectLock lock (sink);
        error = std::exchange (sink->error, nullptr);
        ret = sink->flow_ret;
      }
      /* A failure found after the last render (a time-out waiting for the answer, say) is
       * reported here; the stream did not end well, so no EOS goes on. */
      if (error) {
        NMB_DEBUG_OBJECT (sink, "%s", error);
        post_write_error (sink, error, nullptr, nullptr);
      }
      if (ret == NMB_FLOW_ERROR)
        return FALSE;
      break;
    }
    default:
      break;
  }
  return NMB_BASE_SINK_CLASS (parent_class)->event (bsink, event);
}

static gboolean nmb_curl_base_sink_start (NmbBaseSink *bsink)
{
  auto *sink = NMB_CURL_BASE_SINK (bsink);
  NmbPoll *set = nmb_poll_new (TRUE);
  if (!set) {
    nmb_element_message_full (
        NMB_ELEMENT (sink), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_OPEN_READ_WRITE,
        g_strdup_printf ("nmb_poll_new failed: %s", g_strerror (errno)), nullptr, __FILE__, G_STRFUNC, __LINE__);
    return FALSE;
  }
  nmb::ObjectLock lock (sink);
  sink->transfer_cond->data_sent = FALSE;
  sink->transfer_cond->data_available = FALSE;
  sink->transfer_cond->wait_for_response = FALSE;
  sink->transfer_thread_close = FALSE;
  sink->new_file = TRUE;
  sink->flow_ret = NMB_FLOW_OK;
  sink->fdset = set;
  nmb_poll_fd_init (&sink->fd);
  sink->priv->unlocking = false;
  return TRUE;
}

static gboolean nmb_curl_base_sink_stop (NmbBaseSink *bsink)
{
  auto *sink = NMB_CURL_BASE_SINK (bsink);
  NmbPoll *set;
  {
    nmb::ObjectLock lock (sink);
    set = sink->fdset;
  }
  /* Stopping does not wait for a slow server's answer. */
  if (set)
    nmb_poll_set_flushing (set, TRUE);
  nmb_curl_base_sink_transfer_thread_close (sink);
  nmb::ObjectLock lock (sink);
  drop_queue_unlocked (sink);
  if (sink->fdset)
    nmb_poll_free (sink->fdset);
  sink->fdset = nullptr;
  return TRUE;
}

static gboolean nmb_curl_base_sink_unlock (NmbBaseSink *bsink)
{
  auto *sink = NMB_CURL_BASE_SINK (bsink);
  nmb::ObjectLock lock (sink);
  sink->priv->unlocking = true;
  wake_unlocked (sink);
  if (sink->fdset) {
    NMB_LOG_OBJECT (sink, "Flushing");
    nmb_poll_set_flushing (sink->fdset, TRUE);
  }
  return TRUE;
}

static gboolean nmb_curl_base_sink_unlock_stop (NmbBaseSink *bsink)
{
  auto *sink = NMB_CURL_BASE_SINK (bsink);
  nmb::ObjectLock lock (sink);
  sink->priv->unlocking = false;
  if (sink->fdset) {
    NMB_LOG_OBJECT (sink, "No longer flushing");
    nmb_poll_set_flushing (sink->fdset, FALSE);
  }
  return TRUE;
}

static void nmb_curl_base_sink_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *sink = NMB_CURL_BASE_SINK (object);
  NmbState state = NMB_STATE_NULL;
  nmb_element_get_state (NMB_ELEMENT (sink), &state, nullptr, 0);

  nmb::ObjectLock lock (sink);
  const bool running = state == NMB_STATE_PLAYING || state == NMB_STATE_PAUSED;
  if (nmb::curl::refused_while_running (object, pspec, running))
    return;
  /* What was rendered under the old name still goes out under it. */
  const bool new_file = running && prop_id == PROP_FILE_NAME;
  if (new_file)
    nmb_curl_base_sink_wait_for_data_drained_unlocked (sink);
  if (nmb::curl::set_field_property_unlocked (object, pspec, value) && new_file)
    nmb_curl_base_sink_new_file_notify_unlocked (sink);
}

static void nmb_curl_base_sink_finalize (GObject *gobject)
{
  auto *sink = NMB_CURL_BASE_SINK (gobject);
  NMB_DEBUG ("finalizing curlsink");
  if (sink->transfer_thread)
    nmb_curl_base_sink_transfer_thread_close (sink);
  drop_queue_unlocked (sink);
  g_cond_clear (&sink->transfer_cond->cond);
  /* The string properties of this class and its subclasses. */
  nmb::curl::free_field_properties (gobject);
  g_free (sink->error);
  if (sink->fdset)
    nmb_poll_free (sink->fdset);
  delete sink->priv;
  G_OBJECT_CLASS (parent_class)->finalize (gobject);
}

static void nmb_curl_base_sink_init (NmbCurlBaseSink *sink)
{
  sink->priv = new NmbCurlBaseSinkPrivate ();
  sink->transfer_buf = &sink->priv->transfer_buf;
  sink->transfer_cond = &sink->priv->transfer_cond;
  g_cond_init (&sink->transfer_cond->cond);
  sink->timeout = DEFAULT_TIMEOUT;
  sink->qos_dscp = DEFAULT_QOS_DSCP;
  sink->url = g_strdup (DEFAULT_URL);
  sink->socket_type = CURLSOCKTYPE_IPCXN;
  nmb_poll_fd_init (&sink->fd);
  sink->transfer_thread_close = FALSE;
  sink->new_file = TRUE;
  sink->flow_ret = NMB_FLOW_OK;
}

static void nmb_curl_base_sink_class_init (NmbCurlBaseSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbBaseSinkClass *basesink_class = NMB_BASE_SINK_CLASS (klass);

  NMB_DEBUG_CATEGORY_INIT (curlbasesink_debug, "curlbasesink", 0, "curl base sink element");

  gobject_class->finalize = nmb_curl_base_sink_finalize;
  gobject_class->set_property = nmb_curl_base_sink_set_property;
  gobject_class->get_property = nmb::curl::field_get_property;

  basesink_class->event = nmb_curl_base_sink_event;
  basesink_class->render = nmb_curl_base_sink_render;
  basesink_class->start = nmb_curl_base_sink_start;
  basesink_class->stop = nmb_curl_base_sink_stop;
  basesink_class->unlock = nmb_curl_base_sink_unlock;
  basesink_class->unlock_stop = nmb_curl_base_sink_unlock_stop;

  klass->handle_transfer = nmb_curl_base_sink_handle_transfer;
  klass->transfer_read_cb = nmb_curl_base_sink_transfer_read_cb;
  klass->transfer_data_buffer = nmb_curl_base_sink_transfer_data_buffer;
  klass->has_pending_data_unlocked = nmb_curl_base_sink_has_pending_data_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl base sink", "Sink/Network",
                                         "Upload data over the network to a server using libcurl", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sinktemplate);

  using namespace nmb::curl;
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  NmbDebugCategory *cat = curlbasesink_debug;
  install_field_property (gobject_class, PROP_LOCATION,
                          g_param_spec_string ("location", "Location", "URI location to write to", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlBaseSink, url), "url", cat, kFieldUrl);
  install_field_property (
      gobject_class, PROP_USER_NAME,
      g_param_spec_string ("user", "User name", "User name to use for server authentication", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlBaseSink, user), "user", cat);
  install_field_property (
      gobject_class, PROP_USER_PASSWD,
      g_param_spec_string ("passwd", "User password", "User password to use for server authentication", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlBaseSink, passwd), "passwd", cat, kFieldSecret);
  install_field_property (
      gobject_class, PROP_FILE_NAME,
      g_param_spec_string ("file-name", "Base file name", "The base file name for the uploaded images", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlBaseSink, file_name), "file_name", cat, kFieldWhileRunning);
  install_field_property (gobject_class, PROP_TIMEOUT,
                          g_param_spec_int ("timeout", "Timeout", "Number of seconds waiting to write before timeout",
                                            0, G_MAXINT, DEFAULT_TIMEOUT, flags),
                          G_STRUCT_OFFSET (NmbCurlBaseSink, timeout), "timeout", cat, kFieldWhileRunning);
  install_field_property (
      gobject_class, PROP_QOS_DSCP,
      g_param_spec_int ("qos-dscp", "QoS diff srv code point",
                        "Quality of Service, differentiated services code point (0 default)", 0, 63, DEFAULT_QOS_DSCP,
                        flags),
      G_STRUCT_OFFSET (NmbCurlBaseSink, qos_dscp), "dscp", cat, kFieldWhileRunning,
      [] (GObject *object) { nmb_curl_base_sink_setup_dscp_unlocked (NMB_CURL_BASE_SINK (object)); });
}

void nmb_curl_base_sink_install_create_dirs (GObjectClass *klass, guint prop_id, glong offset, const gchar *blurb,
                                             NmbDebugCategory *category)
{
  nmb::curl::install_field_property (klass, prop_id,
                                     g_param_spec_boolean ("create-dirs", "Create missing directories", blurb, FALSE,
                                                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)),
                                     offset, "create-dirs", category);
}
