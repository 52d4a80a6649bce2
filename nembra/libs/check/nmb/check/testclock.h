/* NmbTestClock: a clock whose time moves only when told to. Waits on it block until the time is
 * set past them (or they are unscheduled); tests wait for an element to start waiting, then
 * crank the clock to release exactly that wait, so time-driven code runs deterministically. */
#pragma once

#include <glib-object.h>
#include <nmb/clock.h>

G_BEGIN_DECLS

#define NMB_TYPE_TEST_CLOCK (nmb_test_clock_get_type ())
#define NMB_TEST_CLOCK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_TEST_CLOCK, NmbTestClock))
#define NMB_IS_TEST_CLOCK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_TEST_CLOCK))

typedef struct _NmbTestClock NmbTestClock;
typedef struct _NmbTestClockClass NmbTestClockClass;
typedef struct _NmbTestClockPrivate NmbTestClockPrivate;

struct _NmbTestClock {
  NmbClock parent;
  /*< private >*/
  NmbTestClockPrivate *priv;
};

struct _NmbTestClockClass {
  NmbClockClass parent_class;
};

GType nmb_test_clock_get_type (void);

/* Time starts at 0, or at start_time ("start-time" property). */
NmbClock *nmb_test_clock_new (void);
NmbClock *nmb_test_clock_new_with_start_time (NmbClockTime start_time);

/* The time never goes backwards: an earlier time is ignored. Releases every wait that is due. */
void nmb_test_clock_set_time (NmbTestClock *test_clock, NmbClockTime new_time);
void nmb_test_clock_advance_time (NmbTestClock *test_clock, NmbClockTimeDiff delta);

/* Waits currently blocked on the clock. */
guint nmb_test_clock_peek_id_count (NmbTestClock *test_clock);
gboolean nmb_test_clock_has_id (NmbTestClock *test_clock, NmbClockID id);
/* The earliest pending wait (a new reference in *pending_id when given); FALSE when none. */
gboolean nmb_test_clock_peek_next_pending_id (NmbTestClock *test_clock, NmbClockID *pending_id);
/* Blocks until a wait is pending; *pending_id (may be NULL) gets a new reference to the earliest. */
void nmb_test_clock_wait_for_next_pending_id (NmbTestClock *test_clock, NmbClockID *pending_id);
/* Same with a bound: FALSE when nothing was pending within timeout_ms. */
gboolean nmb_test_clock_timed_wait_for_next_pending_id (NmbTestClock *test_clock, NmbClockID *pending_id,
                                                        guint timeout_ms);
/* Blocks until count waits are pending. */
void nmb_test_clock_wait_for_multiple_pending_ids (NmbTestClock *test_clock, guint count);
/* The time of the earliest pending wait, NONE when none. */
NmbClockTime nmb_test_clock_get_next_entry_time (NmbTestClock *test_clock);
/* Waits for the next pending wait, moves the time to it (if later) and releases it. TRUE when
 * the time moved. */
gboolean nmb_test_clock_crank (NmbTestClock *test_clock);

G_END_DECLS
