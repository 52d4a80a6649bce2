/* NmbInputSelector ("inputselector"): N request sink pads, one source pad; only the active sink
 * pad's data goes through. After a switch the newly active pad's stream-start, caps and segment go
 * out again and its first buffer is marked DISCONT. */
#pragma once
#include <nmb/element.h>

G_BEGIN_DECLS

#define NMB_TYPE_INPUT_SELECTOR (nmb_input_selector_get_type ())
GType nmb_input_selector_get_type (void);

G_END_DECLS
