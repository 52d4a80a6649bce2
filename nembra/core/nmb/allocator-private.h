/* Internal to nembra-1.0: the heap allocator behind "SystemMemory". Not installed, not part of
 * the exported API. */
#pragma once

#include <nmb/allocator.h>

/* The system allocator; lives as long as the process (no reference is given). */
NmbAllocator *_nmb_system_allocator (void);
