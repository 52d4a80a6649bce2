/* The typefind functions: each looks at the first bytes of a stream and may name its caps with a
 * probability. The core keeps no such registry; the playback plug-in's "typefind" element is
 * their only user. */
#pragma once

#include <nmb/caps.h>

#include <cstddef>
#include <cstdint>

namespace nmb::typefind {

/* Probabilities, higher wins. A maximum match needs no more data. */
inline constexpr guint kNone = 0;
inline constexpr guint kMinimum = 1;
inline constexpr guint kPossible = 50;
inline constexpr guint kLikely = 80;
inline constexpr guint kNearlyCertain = 99;
inline constexpr guint kMaximum = 100;

/* The best match over every registered function, or NULL. `complete` says the bytes are the
 * whole stream (at its end), so a short text is final. New caps reference. */
NmbCaps *find (const uint8_t *data, size_t size, bool complete, guint *probability);

} // namespace nmb::typefind
