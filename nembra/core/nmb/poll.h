/* NmbPoll: a set of file descriptors to wait on, which another thread can wake or make
 * flushing. */
#pragma once

#include <glib.h>
#include <nmb/clocktime.h>

G_BEGIN_DECLS

typedef struct _NmbPoll NmbPoll;

typedef struct {
  int fd;
  /*< private >*/
  gint idx;
} NmbPollFD;

#define NMB_POLL_FD_INIT                                                                                               \
  {                                                                                                                    \
    -1, -1                                                                                                             \
  }

/* A controllable set can be woken (nmb_poll_restart) and made flushing from another thread. */
NmbPoll *nmb_poll_new (gboolean controllable);
void nmb_poll_free (NmbPoll *set);

void nmb_poll_fd_init (NmbPollFD *fd);
gboolean nmb_poll_add_fd (NmbPoll *set, NmbPollFD *fd);
gboolean nmb_poll_remove_fd (NmbPoll *set, NmbPollFD *fd);
gboolean nmb_poll_fd_ctl_read (NmbPoll *set, NmbPollFD *fd, gboolean active);
gboolean nmb_poll_fd_ctl_write (NmbPoll *set, NmbPollFD *fd, gboolean active);
gboolean nmb_poll_fd_can_read (const NmbPoll *set, NmbPollFD *fd);
gboolean nmb_poll_fd_can_write (const NmbPoll *set, NmbPollFD *fd);
gboolean nmb_poll_fd_has_closed (const NmbPoll *set, NmbPollFD *fd);
gboolean nmb_poll_fd_has_error (const NmbPoll *set, NmbPollFD *fd);

/* Waits until a descriptor is ready or the timeout (ns, NMB_CLOCK_TIME_NONE = forever) passes.
 * Returns the number of ready descriptors, 0 on timeout, or -1 with errno set: EBUSY when the
 * set is flushing, EINTR when it was restarted, EPERM when another thread is already waiting. */
gint nmb_poll_wait (NmbPoll *set, NmbClockTime timeout);
void nmb_poll_set_controllable (NmbPoll *set, gboolean controllable);
void nmb_poll_restart (NmbPoll *set);
void nmb_poll_set_flushing (NmbPoll *set, gboolean flushing);

G_END_DECLS
