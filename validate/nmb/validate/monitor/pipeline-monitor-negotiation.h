/* The diagnosis of a caps-negotiation failure: which pad, downstream of the element that posted
 * the error, answered EMPTY caps or refused caps, and why its caps did not meet. */
#pragma once

#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/structure.h>
#include <nmb/validate/monitor.h>

#include <string>

namespace nmb::validate {

/* Whether an error's details carry "flow-return" = NOT_NEGOTIATED. */
bool details_say_not_negotiated (const NmbStructure *details);

/* The whole text of a "runtime::not-negotiated" report for an error posted by @element. */
std::string not_negotiated_diagnosis (NmbElement *element);

/* The explanations, from the caps a pad monitor remembered (@name: its reporter name) and the
 * caps its pad answers to an unfiltered query (@possible). @suspect: the path of the element
 * feeding the pad, or NULL. */
std::string explain_empty_caps (const gchar *name, const NmbCaps *filter, const NmbCaps *possible,
                                const gchar *suspect);
std::string explain_refused_caps (const gchar *name, const NmbCaps *refused, const NmbCaps *possible);

} // namespace nmb::validate
