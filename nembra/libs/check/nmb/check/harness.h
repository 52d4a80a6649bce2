/* NmbHarness: drives one element (or a small bin) from a test. The harness links a source pad
 * of its own to the element's sink pad and a sink pad of its own to the element's source pad,
 * puts the element in PLAYING, and collects what comes out: buffers, downstream events, and the
 * upstream events the element sends back. It answers the element's caps, accept-caps and
 * allocation queries (with the allocator and metas the test asks for) and can give the element a
 * test clock. Messages land on the harness's bus.
 *
 * Pushing is done from the calling thread; the element may output from any thread. Pulls wait
 * at most NMB_HARNESS_PULL_TIMEOUT so that a broken element fails a test instead of hanging it. */
#pragma once

#include <glib-object.h>
#include <nmb/allocator.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/pad.h>
#include <nmb/check/testclock.h>

G_BEGIN_DECLS

/* Seconds a blocking pull waits before giving up. */
#define NMB_HARNESS_PULL_TIMEOUT 10

typedef struct _NmbHarness NmbHarness;
typedef struct _NmbHarnessPrivate NmbHarnessPrivate;

struct _NmbHarness {
  NmbElement *element;
  /* Linked to the element's sink pad (NULL when it has none). */
  NmbPad *srcpad;
  /* Linked to the element's source pad (NULL when it has none). */
  NmbPad *sinkpad;
  /*< private >*/
  NmbHarnessPrivate *priv;
};

/* A harness around a new element of that factory (NULL when there is no such factory), linked
 * through its "sink" and "src" pads. */
NmbHarness *nmb_harness_new (const gchar *factory_name);
/* Takes a reference to (and sinks) element; pad names may be NULL to leave that side unlinked. */
NmbHarness *nmb_harness_new_with_element (NmbElement *element, const gchar *element_sinkpad_name,
                                          const gchar *element_srcpad_name);
/* A launch description; a chain of several elements is wrapped in a bin whose unlinked sink and
 * source pads are ghosted. NULL on a parse error. */
NmbHarness *nmb_harness_new_parse (const gchar *launchline);
/* Stops the element, unlinks and frees everything the harness holds. */
void nmb_harness_teardown (NmbHarness *h);

/* Sends stream-start (once), the caps and, before the first data, a TIME segment. */
gboolean nmb_harness_set_src_caps (NmbHarness *h, NmbCaps *caps);
gboolean nmb_harness_set_src_caps_str (NmbHarness *h, const gchar *str);
/* What the harness's sink pad answers to caps queries (default ANY). Takes caps. */
void nmb_harness_set_sink_caps (NmbHarness *h, NmbCaps *caps);
void nmb_harness_set_sink_caps_str (NmbHarness *h, const gchar *str);

/* Pushes buffer (taken) into the element, after stream-start and a segment when none was sent. */
NmbFlowReturn nmb_harness_push (NmbHarness *h, NmbBuffer *buffer);
/* Sends a downstream event (taken) into the element's sink pad. */
gboolean nmb_harness_push_event (NmbHarness *h, NmbEvent *event);
/* Sends an upstream event (taken) into the element's source pad. */
gboolean nmb_harness_push_upstream_event (NmbHarness *h, NmbEvent *event);

/* Output buffers, oldest first: pull waits up to NMB_HARNESS_PULL_TIMEOUT, try_pull does not. */
NmbBuffer *nmb_harness_pull (NmbHarness *h);
NmbBuffer *nmb_harness_try_pull (NmbHarness *h);
/* Downstream events out of the element. */
NmbEvent *nmb_harness_pull_event (NmbHarness *h);
NmbEvent *nmb_harness_try_pull_event (NmbHarness *h);
/* Upstream events out of the element's sink pad. */
NmbEvent *nmb_harness_pull_upstream_event (NmbHarness *h);
NmbEvent *nmb_harness_try_pull_upstream_event (NmbHarness *h);

/* Totals since the harness was made, and what is waiting to be pulled. */
guint nmb_harness_buffers_received (NmbHarness *h);
guint nmb_harness_buffers_in_queue (NmbHarness *h);
guint nmb_harness_events_received (NmbHarness *h);
guint nmb_harness_events_in_queue (NmbHarness *h);
guint nmb_harness_upstream_events_received (NmbHarness *h);

/* Allocation queries from the element are answered with this allocator and params (NULL: the
 * default allocator) and with every meta API added below. */
void nmb_harness_set_propose_allocator (NmbHarness *h, NmbAllocator *allocator, const NmbAllocationParams *params);
void nmb_harness_add_propose_allocation_meta (NmbHarness *h, GType api, const NmbStructure *params);

/* The harness's bus, where the element posts (new reference). */
NmbBus *nmb_harness_get_bus (NmbHarness *h);

/* Gives the element a test clock (and base time 0). */
void nmb_harness_use_testclock (NmbHarness *h);
/* New reference, or NULL before use_testclock. */
NmbTestClock *nmb_harness_get_testclock (NmbHarness *h);
/* Waits (bounded) for the element to wait on the test clock, advances the clock to that wait's
 * time and releases it. FALSE when no wait came. */
gboolean nmb_harness_crank_single_clock_wait (NmbHarness *h);

G_END_DECLS
