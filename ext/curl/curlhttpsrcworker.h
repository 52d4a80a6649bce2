/* The worker that every "curlhttpsrc" of the process shares: one task driving one libcurl multi
 * handle. The first element to reach READY starts it, the last one back in NULL stops it.
 * Elements queue their requests (curlhttpsrcqueue.h) and wait for the answers on their own
 * condition variable.
 *
 * Lock order: the context's mutex, then an element's buffer_mutex; never the other way. */
#pragma once

#include "curlhttpsrc.h"

#include <nmb/debug.h>

G_BEGIN_DECLS

/* The debug category of the worker, "curl_multi_loop". */
extern NmbDebugCategory *nmb_curl_multi_loop_debug;

/* Sets up the class's context (no worker yet); once, from the class initialiser. */
void nmb_curl_http_src_init_multi_context (NmbCurlMultiTaskContext *context);

/* NULL to READY: counts the element and starts the worker when it is the first. FALSE when the
 * worker cannot start; nothing is counted then. */
gboolean nmb_curl_http_src_ref_multi (NmbCurlHttpSrc *s);
/* READY to NULL: the last element stops the worker and waits for its thread to end. */
void nmb_curl_http_src_unref_multi (NmbCurlHttpSrc *s);

/* Asks the worker to drop the element's request and waits until it has (connection_status back
 * to NOT_CONNECTED). Returns at once when nothing is queued. Holds no lock on entry. */
void nmb_curl_http_src_request_removal (NmbCurlHttpSrc *s);

/* Wakes the worker, wherever it waits. With the context's mutex held. */
void nmb_curl_http_src_wake_worker_unlocked (NmbCurlMultiTaskContext *context);

/* One step of the worker: add new requests, drop the ones asked to go, wait for the network at
 * most 1.999 s, let libcurl work, hand finished transfers back. */
void nmb_curl_http_src_curl_multi_loop (gpointer data);

G_END_DECLS
