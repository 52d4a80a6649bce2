/* NmbClock: the time base of a pipeline, and clock ids to wait on it. */
#pragma once

#include <glib.h>
#include <nmb/object.h>
#include <nmb/clocktime.h>

G_BEGIN_DECLS

#define NMB_TYPE_CLOCK (nmb_clock_get_type ())
#define NMB_CLOCK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CLOCK, NmbClock))
#define NMB_IS_CLOCK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CLOCK))
#define NMB_CLOCK_CAST(obj) ((NmbClock *)(obj))
#define NMB_CLOCK_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_CLOCK, NmbClockClass))
#define NMB_CLOCK_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CLOCK, NmbClockClass))

typedef struct _NmbClock NmbClock;
typedef struct _NmbClockClass NmbClockClass;
typedef struct _NmbClockPrivate NmbClockPrivate;
typedef struct _NmbClockEntry NmbClockEntry;
typedef gpointer NmbClockID;

typedef enum {
  NMB_CLOCK_OK = 0,
  NMB_CLOCK_EARLY = 1,
  NMB_CLOCK_UNSCHEDULED = 2,
  NMB_CLOCK_BUSY = 3,
  NMB_CLOCK_BADTIME = 4,
  NMB_CLOCK_ERROR = 5,
  NMB_CLOCK_UNSUPPORTED = 6,
  NMB_CLOCK_DONE = 7
} NmbClockReturn;

typedef enum { NMB_CLOCK_ENTRY_SINGLE, NMB_CLOCK_ENTRY_PERIODIC } NmbClockEntryType;

typedef gboolean (*NmbClockCallback) (NmbClock *clock, NmbClockTime time, NmbClockID id, gpointer user_data);

/* A scheduled wake-up. Clock implementations read and write the fields under their own lock;
 * `status` is written atomically and may be polled with g_atomic_int_get. Everyone else uses the
 * nmb_clock_id_* calls. */
struct _NmbClockEntry {
  gint refcount;
  NmbClock *clock; /* one reference, so a waiting entry never outlives its clock */
  NmbClockEntryType type;
  NmbClockTime time;
  NmbClockTime interval;
  NmbClockReturn status;
  NmbClockCallback func;
  gpointer user_data;
  GDestroyNotify destroy_data;
  gboolean unscheduled;
  gboolean woken_up;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

#define NMB_CLOCK_ENTRY(entry) ((NmbClockEntry *)(entry))
#define NMB_CLOCK_ENTRY_TIME(entry) (((NmbClockEntry *)(entry))->time)
#define NMB_CLOCK_ENTRY_STATUS(entry) (((NmbClockEntry *)(entry))->status)

typedef enum {
  NMB_CLOCK_FLAG_CAN_DO_SINGLE_SYNC = (1 << 4),
  NMB_CLOCK_FLAG_CAN_DO_SINGLE_ASYNC = (1 << 5),
  NMB_CLOCK_FLAG_CAN_DO_PERIODIC_SYNC = (1 << 6),
  NMB_CLOCK_FLAG_CAN_DO_PERIODIC_ASYNC = (1 << 7),
  NMB_CLOCK_FLAG_CAN_SET_MASTER = (1 << 10),
  NMB_CLOCK_FLAG_LAST = (1 << 12)
} NmbClockFlags;

struct _NmbClock {
  NmbObject object;
  /*< private >*/
  NmbClockPrivate *priv;
  gpointer _nmb_reserved[4];
};

/* A clock implementation gives its internal time and, for waits, `wait` (blocking until the
 * entry's time or until it is unscheduled), `wait_async` and `unschedule`. The base class turns
 * internal time into clock time through the calibration. */
struct _NmbClockClass {
  NmbObjectClass parent_class;

  NmbClockTime (*change_resolution) (NmbClock *clock, NmbClockTime old_resolution, NmbClockTime new_resolution);
  NmbClockTime (*get_resolution) (NmbClock *clock);
  NmbClockTime (*get_internal_time) (NmbClock *clock);
  NmbClockReturn (*wait) (NmbClock *clock, NmbClockEntry *entry, NmbClockTimeDiff *jitter);
  NmbClockReturn (*wait_async) (NmbClock *clock, NmbClockEntry *entry);
  void (*unschedule) (NmbClock *clock, NmbClockEntry *entry);

  gpointer _nmb_reserved[4];
};

GType nmb_clock_get_type (void);

NmbClockTime nmb_clock_get_time (NmbClock *clock);
NmbClockTime nmb_clock_get_internal_time (NmbClock *clock);
NmbClockTime nmb_clock_get_resolution (NmbClock *clock);
NmbClockTime nmb_clock_set_resolution (NmbClock *clock, NmbClockTime resolution);
NmbClockTime nmb_clock_adjust_unlocked (NmbClock *clock, NmbClockTime internal);
void nmb_clock_set_calibration (NmbClock *clock, NmbClockTime internal, NmbClockTime external, NmbClockTime rate_num,
                                NmbClockTime rate_denom);
void nmb_clock_get_calibration (NmbClock *clock, NmbClockTime *internal, NmbClockTime *external, NmbClockTime *rate_num,
                                NmbClockTime *rate_denom);
gboolean nmb_clock_is_synced (NmbClock *clock);

NmbClockID nmb_clock_new_single_shot_id (NmbClock *clock, NmbClockTime time);
NmbClockID nmb_clock_new_periodic_id (NmbClock *clock, NmbClockTime start_time, NmbClockTime interval);
NmbClockID nmb_clock_id_ref (NmbClockID id);
void nmb_clock_id_unref (NmbClockID id);
NmbClockTime nmb_clock_id_get_time (NmbClockID id);
/* New reference, or NULL once the clock is gone. */
NmbClock *nmb_clock_id_get_clock (NmbClockID id);
gboolean nmb_clock_id_uses_clock (NmbClockID id, NmbClock *clock);
gint nmb_clock_id_compare_func (gconstpointer id1, gconstpointer id2);

NmbClockReturn nmb_clock_id_wait (NmbClockID id, NmbClockTimeDiff *jitter);
NmbClockReturn nmb_clock_id_wait_async (NmbClockID id, NmbClockCallback func, gpointer user_data,
                                        GDestroyNotify destroy_data);
void nmb_clock_id_unschedule (NmbClockID id);

G_END_DECLS
