/* Caps rules of the pad monitor that need no monitor: mandatory fields of raw caps, the fields a
 * decoder or encoder must carry from its input caps to its output caps, and whether a caps answer
 * keeps what the other side offered. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/structure.h>

#include <string>
#include <vector>

namespace nmb::validate::pad {

/* One problem found by a check: the issue id text ("caps::is-missing-field") and the message. */
struct Finding {
  const char *issue;
  std::string message;
};
using Findings = std::vector<Finding>;

/* Media kinds of the caps rules. "video/quicktime" is a container, not video. */
bool structure_is_video (const NmbStructure *s);
bool structure_is_audio (const NmbStructure *s);
bool structure_is_raw_video (const NmbStructure *s);
bool structure_is_raw_audio (const NmbStructure *s);

/* The mandatory fields of raw audio and raw video, with their accepted value types. */
void check_caps_complete (const NmbCaps *caps, Findings &out);

/* Every field of @pending must be in the first structure of @caps with an equal value. */
void check_pending_fields (const NmbStructure *pending, const NmbCaps *caps, Findings &out);

/* Copies into @pending the fields of @first that the other side of a decoder or encoder must keep:
 * size, rate and aspect for video, else rate and channels for audio. Absent fields are skipped. */
void collect_pending_fields (const NmbStructure *first, NmbStructure *pending);

/* Whether @field of the other side's structure @s is kept by the answer structure @p. */
bool structures_field_is_contained (const NmbStructure *p, const NmbStructure *s, const char *field, bool mandatory);

/* A caps-query filter for the other side of an element: for every template structure and filter
 * structure a copy of the template structure, with the filter's size and rate fields. Appends to
 * @result (which it owns). */
void append_filter_for_template (NmbCaps *result, const NmbCaps *templ, const NmbCaps *filter);

/* Every video (audio) structure of @other must have a structure of the same kind in @result that
 * keeps its size and rate fields, unless @result has no structure of that kind at all. */
void check_caps_proxied (const NmbCaps *result, const NmbCaps *other, Findings &out);

} // namespace nmb::validate::pad
