/* NmbSystemClock: the monotonic clock of the machine, shared by every pipeline. */
#pragma once

#include <nmb/clock.h>

G_BEGIN_DECLS

#define NMB_TYPE_SYSTEM_CLOCK (nmb_system_clock_get_type ())
#define NMB_SYSTEM_CLOCK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_SYSTEM_CLOCK, NmbSystemClock))
#define NMB_IS_SYSTEM_CLOCK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_SYSTEM_CLOCK))

typedef struct _NmbSystemClock NmbSystemClock;
typedef struct _NmbSystemClockClass NmbSystemClockClass;
typedef struct _NmbSystemClockPrivate NmbSystemClockPrivate;

struct _NmbSystemClock {
  NmbClock clock;
  /*< private >*/
  NmbSystemClockPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbSystemClockClass {
  NmbClockClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_system_clock_get_type (void);

/* The process-wide default clock, new reference. */
NmbClock *nmb_system_clock_obtain (void);
/* Replaces what nmb_system_clock_obtain returns (NULL restores the real system clock); used by
 * tests that need a controllable clock everywhere. */
void nmb_system_clock_set_default (NmbClock *new_clock);

G_END_DECLS
