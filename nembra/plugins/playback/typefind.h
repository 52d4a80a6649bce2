/* NmbTypeFindElement ("typefind"): finds the caps of the stream that goes through it from its
 * first bytes (typefindfunctions.h), announces them with "have-type" (probability, caps) before
 * any data leaves, then passes everything on. "force-caps" skips the search. Pushed data is held
 * until a function is sure or a few KiB have come; upstream that can be pulled from is read
 * directly, and downstream may then pull through the element as well. */
#pragma once
#include <nmb/element.h>

G_BEGIN_DECLS

#define NMB_TYPE_TYPE_FIND_ELEMENT (nmb_type_find_element_get_type ())
GType nmb_type_find_element_get_type (void);

G_END_DECLS
