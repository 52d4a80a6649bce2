/* Results of pushing or pulling data through a pad. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
  NMB_FLOW_CUSTOM_SUCCESS_2 = 102,
  NMB_FLOW_CUSTOM_SUCCESS_1 = 101,
  NMB_FLOW_CUSTOM_SUCCESS = 100,
  NMB_FLOW_OK = 0,
  NMB_FLOW_NOT_LINKED = -1,
  NMB_FLOW_FLUSHING = -2,
  NMB_FLOW_EOS = -3,
  NMB_FLOW_NOT_NEGOTIATED = -4,
  NMB_FLOW_ERROR = -5,
  NMB_FLOW_NOT_SUPPORTED = -6,
  NMB_FLOW_CUSTOM_ERROR = -100,
  NMB_FLOW_CUSTOM_ERROR_1 = -101,
  NMB_FLOW_CUSTOM_ERROR_2 = -102
} NmbFlowReturn;

#define NMB_TYPE_FLOW_RETURN (nmb_flow_return_get_type ())
GType nmb_flow_return_get_type (void);

/* "ok", "not-linked", "flushing", "eos", "not-negotiated", "error", "not-supported",
 * "custom-success", "custom-error"; values between the named ones map to the nearest custom
 * range; anything else gives "unknown". Static strings. */
const gchar *nmb_flow_get_name (NmbFlowReturn ret);
GQuark nmb_flow_to_quark (NmbFlowReturn ret);

G_END_DECLS
