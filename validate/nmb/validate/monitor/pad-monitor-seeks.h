/* The seeks the pad monitors know. Each source pad keeps the seeks sent upstream through it until
 * a segment answers them or their flush passes. Besides, every seek any pad saw is remembered for
 * a while: with several sinks each branch sends its own copy of a seek, and the flush and the
 * segment it causes may pass a pad before that pad's copy does, or without any copy passing
 * there at all (a sink pad, which sends seeks on without looking at them). */
#pragma once

#include <nmb/event.h>

#include "nmb/validate/pad-monitor.h"

namespace nmb::validate::pad {

/* The seek of @monitor's pad with @seqnum, or NULL. */
NmbValidatePadSeekData *find_seek (NmbValidatePadMonitor *monitor, guint32 seqnum);
void remove_seek (NmbValidatePadMonitor *monitor, NmbValidatePadSeekData *seek);
/* Drops the seeks recorded before @seek: @seek superseded them. */
void drop_seeks_before (NmbValidatePadMonitor *monitor, NmbValidatePadSeekData *seek);
void free_seek_records (NmbValidatePadMonitor *monitor);

/* @seek is sent upstream through @monitor's pad: it is remembered as seen, and recorded on the pad
 * unless the pad already passed its flush or its segment (a late copy, which nothing answers
 * here any more). Returns the record, or NULL. */
NmbValidatePadSeekData *record_seek (NmbValidatePadMonitor *monitor, NmbEvent *seek);

/* Whether any pad monitor saw a seek with @seqnum lately; its flags go to @flags. */
bool seek_seen (guint32 seqnum, NmbSeekFlags *flags);

} // namespace nmb::validate::pad
