/* How the output describes sources that only a higher layer knows. The scenario's actions and
 * action types are mini objects, not GObjects, so the output cannot tell them apart itself: the
 * scenario layer fills these hooks in as soon as it creates one of them. */
#pragma once

#include <glib.h>

#include <string>

namespace nmb::validate {

/* The place in a scenario file that a structure error names. */
struct SourceLocation {
  const char *filename;
  int lineno;
  const char *debug;
};

struct SourceHooks {
  /* Whether @source is one of the layer's objects; printf_prefix is asked only then. */
  bool (*claims) (gpointer source);
  /* The prefix nmb_validate_printf() writes for @source; false when nothing at all is printed. */
  bool (*printf_prefix) (gpointer source, std::string &prefix);
  /* The location that structure errors name for @source; false when @source has none. */
  bool (*location) (gpointer source, SourceLocation &location);
};

/* @hooks must live as long as the library. */
void set_source_hooks (const SourceHooks *hooks);

} // namespace nmb::validate
