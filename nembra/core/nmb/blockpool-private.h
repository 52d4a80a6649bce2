/* Internal to nembra-1.0: recycled blocks for the records that every buffer needs (the buffer
 * record, a memory record with its bytes). A streaming thread makes buffers and another one,
 * behind a queue, frees them; the heap then takes a lock it shares with the making thread for
 * nearly every free. Here each thread keeps a few free blocks of each size class, and a full set
 * moves to a shared depot in one piece, so a block crosses threads for a lock taken once per many
 * blocks. Not installed, not part of the exported API. */
#pragma once

#include <glib.h>

#include <cstddef>

namespace nmb::priv {

/* The size a block of at least `size` bytes really has (what to give back to block_free).
 * Sizes above the largest class are served by the heap as they are. */
gsize block_size_for (gsize size);

/* A block of block_size_for (size) bytes, contents undefined. Never NULL. */
void *block_alloc (gsize size);

/* Gives back a block from block_alloc; `size` is what block_size_for answered. */
void block_free (void *block, gsize size);

} // namespace nmb::priv
