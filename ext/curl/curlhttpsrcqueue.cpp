#include "curlhttpsrcqueue.h"

#include <nmb/mutex.h>

namespace {

/* The link that points at the element's item, or NULL. */
NmbCurlQueueItem **find_link (NmbCurlQueueItem **queue, bool (*match) (NmbCurlQueueItem *, gconstpointer),
                              gconstpointer what)
{
  for (NmbCurlQueueItem **link = queue; *link; link = &(*link)->next)
    if (match (*link, what))
      return link;
  return nullptr;
}

bool is_element (NmbCurlQueueItem *item, gconstpointer s)
{
  return item->p == s;
}

bool owns_handle (NmbCurlQueueItem *item, gconstpointer handle)
{
  return item->p->curl_handle == handle;
}

void unlink_item (NmbCurlQueueItem **link)
{
  NmbCurlQueueItem *item = *link;
  *link = item->next;
  g_free (item);
}

} // namespace

extern "C" {

gboolean nmb_curl_http_src_add_queue_item (NmbCurlQueueItem **queue, NmbCurlHttpSrc *s)
{
  auto *item = g_try_new0 (NmbCurlQueueItem, 1);
  if (!item)
    return FALSE;
  item->p = s;
  NmbCurlQueueItem **tail = queue;
  while (*tail)
    tail = &(*tail)->next;
  *tail = item;
  s->connection_status = NMBCURL_CONNECTED;
  return TRUE;
}

gboolean nmb_curl_http_src_remove_queue_item (NmbCurlQueueItem **queue, NmbCurlHttpSrc *s)
{
  NmbCurlQueueItem **link = find_link (queue, is_element, s);
  if (!link)
    return FALSE;
  unlink_item (link);
  s->connection_status = NMBCURL_NOT_CONNECTED;
  return TRUE;
}

gboolean nmb_curl_http_src_remove_queue_handle (NmbCurlQueueItem **queue, CURL *handle, CURLcode result)
{
  NmbCurlQueueItem **link = find_link (queue, owns_handle, handle);
  if (!link)
    return FALSE;
  NmbCurlHttpSrc *s = (*link)->p;
  _nmb_mutex_lock (&s->buffer_mutex);
  g_cond_signal (&s->buffer_cond);
  if (s->state == NMBCURL_UNLOCK)
    s->pending_state = NMBCURL_DONE;
  else
    s->state = NMBCURL_DONE;
  s->connection_status = NMBCURL_NOT_CONNECTED;
  s->curl_result = result;
  nmb_curl_http_src_capture_transfer_info_unlocked (s);
  _nmb_mutex_unlock (&s->buffer_mutex);
  unlink_item (link);
  return TRUE;
}

} // extern "C"
