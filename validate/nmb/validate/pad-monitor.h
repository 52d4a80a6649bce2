/* The pad monitor: watches one pad by wrapping its chain, event, query, activate-mode and get-range
 * functions and probing what leaves a source pad, and reports what it sees wrong. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/pad.h>
#include <nmb/segment.h>
#include <nmb/validate/export.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

#define NMB_TYPE_VALIDATE_PAD_MONITOR (nmb_validate_pad_monitor_get_type ())
#define NMB_VALIDATE_PAD_MONITOR(obj)                                                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_PAD_MONITOR, NmbValidatePadMonitor))
#define NMB_IS_VALIDATE_PAD_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_PAD_MONITOR))
#define NMB_VALIDATE_PAD_MONITOR_CAST(obj) ((NmbValidatePadMonitor *)(obj))

typedef struct _NmbValidatePadMonitor NmbValidatePadMonitor;
typedef struct _NmbValidatePadMonitorClass NmbValidatePadMonitorClass;

/* A seek sent upstream through the pad, kept until a segment answers it. */
typedef struct {
  guint32 seqnum;
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type;
  NmbSeekType stop_type;
  gint64 start;
  gint64 stop;
} NmbValidatePadSeekData;

struct _NmbValidatePadMonitor {
  NmbValidateMonitor parent;

  /*< private >*/
  NmbPadChainFunction orig_chain;
  NmbPadEventFunction orig_event;
  NmbPadEventFullFunction orig_event_full;
  NmbPadQueryFunction orig_query;
  NmbPadActivateModeFunction orig_activatemode;
  NmbPadGetRangeFunction orig_getrange;
  gulong probe_id;

  NmbCaps *last_caps;
  gboolean caps_audio;
  gboolean caps_video;
  gboolean caps_raw;

  gboolean awaiting_first_buffer;
  gboolean segment_received;
  gboolean eos_received;
  gboolean flush_stop_expected;
  guint32 segment_seqnum_expected;
  guint32 eos_seqnum_expected;
  GList *seek_records;                 /* NmbValidatePadSeekData, oldest first */
  NmbValidatePadSeekData *active_seek; /* in seek_records, or NULL */
  gboolean discont_expected;

  NmbEvent *expected_segment;
  GPtrArray *pending_serialized_events; /* NmbValidatePadMonitorPendingEvent */
  GList *expired_serialized_events;     /* NmbEvent, one reference each */
  NmbStructure *pending_setcaps_fields; /* "pending-fields" */

  NmbCaps *refused_caps;
  NmbCaps *caps_query_filter;
  NmbCaps *caps_query_result;

  NmbSegment segment;
  NmbClockTime last_buffer_pts;
  NmbClockTime last_buffer_duration;
  NmbClockTime received_range_start;
  NmbClockTime received_range_end;

  GList *expected_buffers;       /* NmbBuffer, one reference each */
  GList *expected_buffer_cursor; /* link of expected_buffers, or NULL */
  gboolean checking_buffers;

  gdouble min_buffer_frequency;
  gint frequency_buffer_count;
  gint frequency_last_count;
  NmbClockTime frequency_last_check;
  NmbClockTime frequency_first_buffer;
  NmbClockTime frequency_start;

  /* What never changes while the pad is wrapped, kept at set-up so that each buffer is spared the
   * look-ups: the pad (no reference; read only by a call on that pad, which holds it), what kind
   * of element holds it, and the probe's link to this monitor. */
  NmbPad *pad;
  guint element_kind;
  gpointer probe_link;
  /* Seqnums of the flush and of the segment seen last (0: none): a copy of a seek that arrives
   * after them comes too late to be answered here. */
  guint32 last_flush_seqnum;
  guint32 last_segment_seqnum;
  /* A segment or a flush-stop told what EOS must carry, even when that seqnum was invalid (0). */
  gboolean eos_seqnum_known;

  gpointer _nmb_reserved[4];
};

struct _NmbValidatePadMonitorClass {
  NmbValidateMonitorClass parent_class;
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_pad_monitor_get_type (void);

/* A monitor for @pad reporting to @runner; NULL when @pad is not a pad or @runner is NULL. Transfer full: free with
 * nmb_object_unref. */
NMB_VALIDATE_API NmbValidatePadMonitor *nmb_validate_pad_monitor_new (NmbPad *pad, NmbValidateRunner *runner,
                                                                      NmbValidateMonitor *parent);

/* The functions the monitor installs on its pad. */
NMB_VALIDATE_API NmbFlowReturn nmb_validate_pad_monitor_chain_func (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer);
NMB_VALIDATE_API NmbFlowReturn nmb_validate_pad_monitor_sink_event_full_func (NmbPad *pad, NmbObject *parent,
                                                                              NmbEvent *event);
NMB_VALIDATE_API gboolean nmb_validate_pad_monitor_sink_event_func (NmbPad *pad, NmbObject *parent, NmbEvent *event);
NMB_VALIDATE_API gboolean nmb_validate_pad_monitor_src_event_func (NmbPad *pad, NmbObject *parent, NmbEvent *event);
NMB_VALIDATE_API gboolean nmb_validate_pad_monitor_query_func (NmbPad *pad, NmbObject *parent, NmbQuery *query);
NMB_VALIDATE_API gboolean nmb_validate_pad_monitor_activatemode_func (NmbPad *pad, NmbObject *parent, NmbPadMode mode,
                                                                      gboolean active);
NMB_VALIDATE_API NmbFlowReturn nmb_validate_pad_monitor_getrange_func (NmbPad *pad, NmbObject *parent, guint64 offset,
                                                                       guint size, NmbBuffer **buffer);
NMB_VALIDATE_API NmbPadProbeReturn nmb_validate_pad_monitor_pad_probe (NmbPad *pad, NmbPadProbeInfo *info,
                                                                       gpointer user_data);

G_END_DECLS
