/*
 * Registers the flow results as a GLib enum type and turns a result into a short static name or a
 * GQuark. The quark is made from the name, so both group values in the same way. The enum table is
 * finer than the names: it has separate entries such as "custom-success-1", which the name
 * function folds into "custom-success".
 */
#include <nmb/flow.h>
#include <nmb/typeregistration-private.h>

namespace {

const GEnumValue flow_values[] = {NMB_ENUM_VALUE (NMB_FLOW_CUSTOM_SUCCESS_2, "custom-success-2"),
                                  NMB_ENUM_VALUE (NMB_FLOW_CUSTOM_SUCCESS_1, "custom-success-1"),
                                  NMB_ENUM_VALUE (NMB_FLOW_CUSTOM_SUCCESS, "custom-success"),
                                  NMB_ENUM_VALUE (NMB_FLOW_OK, "ok"),
                                  NMB_ENUM_VALUE (NMB_FLOW_NOT_LINKED, "not-linked"),
                                  NMB_ENUM_VALUE (NMB_FLOW_FLUSHING, "flushing"),
                                  NMB_ENUM_VALUE (NMB_FLOW_EOS, "eos"),
                                  NMB_ENUM_VALUE (NMB_FLOW_NOT_NEGOTIATED, "not-negotiated"),
                                  NMB_ENUM_VALUE (NMB_FLOW_ERROR, "error"),
                                  NMB_ENUM_VALUE (NMB_FLOW_NOT_SUPPORTED, "not-supported"),
                                  NMB_ENUM_VALUE (NMB_FLOW_CUSTOM_ERROR, "custom-error"),
                                  NMB_ENUM_VALUE (NMB_FLOW_CUSTOM_ERROR_1, "custom-error-1"),
                                  NMB_ENUM_VALUE (NMB_FLOW_CUSTOM_ERROR_2, "custom-error-2"),
                                  NMB_ENUM_VALUES_END};

} // namespace

extern "C" {

GType nmb_flow_return_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbFlowReturn", flow_values);
}

const gchar *nmb_flow_get_name (NmbFlowReturn ret)
{
  /* Custom returns group by range, so elements using their own codes still print sensibly. */
  if (ret >= NMB_FLOW_CUSTOM_SUCCESS)
    return "custom-success";
  if (ret <= NMB_FLOW_CUSTOM_ERROR)
    return "custom-error";
  // Both custom ranges are settled before the switch, so it needs no cases for codes such as 101
  // or -102. Values that fit neither range nor case, such as 50 or -7, end at the default.
  switch (ret) {
    case NMB_FLOW_OK:
      return "ok";
    case NMB_FLOW_NOT_LINKED:
      return "not-linked";
    case NMB_FLOW_FLUSHING:
      return "flushing";
    case NMB_FLOW_EOS:
      return "eos";
    case NMB_FLOW_NOT_NEGOTIATED:
      return "not-negotiated";
    case NMB_FLOW_ERROR:
      return "error";
    case NMB_FLOW_NOT_SUPPORTED:
      return "not-supported";
    default:
      return "unknown";
  }
}

GQuark nmb_flow_to_quark (NmbFlowReturn ret)
{
  // GLib keeps this pointer instead of copying the text, which requires names that live as long as
  // the process; they are string literals.
  return g_quark_from_static_string (nmb_flow_get_name (ret));
}

} // extern "C"
