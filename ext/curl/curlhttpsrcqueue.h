/* The worker's queue: one item per element with a request in progress, in the order they came.
 * Every function here runs with the worker's mutex held. */
#pragma once

#include "curlhttpsrc.h"

G_BEGIN_DECLS

struct _NmbCurlQueueItem {
  NmbCurlHttpSrc *p;
  /* Set once, atomically from 0 to 1, when the element's easy handle joins the multi handle. */
  gint running;
  NmbCurlQueueItem *next;
};

/* Appends an item for the element (its buffer_mutex held by the caller) and marks it connected;
 * FALSE only when no item can be made. */
gboolean nmb_curl_http_src_add_queue_item (NmbCurlQueueItem **queue, NmbCurlHttpSrc *s);

/* Unlinks and frees the element's item (its buffer_mutex held by the caller) and marks it not
 * connected; FALSE when the element is not queued. */
gboolean nmb_curl_http_src_remove_queue_item (NmbCurlQueueItem **queue, NmbCurlHttpSrc *s);

/* The transfer of the easy handle ended with result: its element learns it (DONE, or DONE
 * waiting in pending_state while it unlocks) and leaves the queue. FALSE when no queued element
 * owns the handle. Takes the element's buffer_mutex itself. */
gboolean nmb_curl_http_src_remove_queue_handle (NmbCurlQueueItem **queue, CURL *handle, CURLcode result);

G_END_DECLS
