#include <nmb/flow.h>

namespace {

const GEnumValue flow_values[] = {
  {NMB_FLOW_CUSTOM_SUCCESS_2, "NMB_FLOW_CUSTOM_SUCCESS_2", "custom-success-2"},
  {NMB_FLOW_CUSTOM_SUCCESS_1, "NMB_FLOW_CUSTOM_SUCCESS_1", "custom-success-1"},
  {NMB_FLOW_CUSTOM_SUCCESS, "NMB_FLOW_CUSTOM_SUCCESS", "custom-success"},
  {NMB_FLOW_OK, "NMB_FLOW_OK", "ok"},
  {NMB_FLOW_NOT_LINKED, "NMB_FLOW_NOT_LINKED", "not-linked"},
  {NMB_FLOW_FLUSHING, "NMB_FLOW_FLUSHING", "flushing"},
  {NMB_FLOW_EOS, "NMB_FLOW_EOS", "eos"},
  {NMB_FLOW_NOT_NEGOTIATED, "NMB_FLOW_NOT_NEGOTIATED", "not-negotiated"},
  {NMB_FLOW_ERROR, "NMB_FLOW_ERROR", "error"},
  {NMB_FLOW_NOT_SUPPORTED, "NMB_FLOW_NOT_SUPPORTED", "not-supported"},
  {NMB_FLOW_CUSTOM_ERROR, "NMB_FLOW_CUSTOM_ERROR", "custom-error"},
  {NMB_FLOW_CUSTOM_ERROR_1, "NMB_FLOW_CUSTOM_ERROR_1", "custom-error-1"},
  {NMB_FLOW_CUSTOM_ERROR_2, "NMB_FLOW_CUSTOM_ERROR_2", "custom-error-2"},
  {0, nullptr, nullptr}};

} // namespace

extern "C" {

GType nmb_flow_return_get_type (void)
{
  static GType type = g_enum_register_static ("NmbFlowReturn", flow_values);
  return type;
}

const gchar *nmb_flow_get_name (NmbFlowReturn ret)
{
  /* Custom returns group by range, so elements using their own codes still print sensibly. */
  if (ret >= NMB_FLOW_CUSTOM_SUCCESS)
    return "custom-success";
  if (ret <= NMB_FLOW_CUSTOM_ERROR)
    return "custom-error";
  switch (ret) {
  case NMB_FLOW_OK: return "ok";
  case NMB_FLOW_NOT_LINKED: return "not-linked";
  case NMB_FLOW_FLUSHING: return "flushing";
  case NMB_FLOW_EOS: return "eos";
  case NMB_FLOW_NOT_NEGOTIATED: return "not-negotiated";
  case NMB_FLOW_ERROR: return "error";
  case NMB_FLOW_NOT_SUPPORTED: return "not-supported";
  default: return "unknown";
  }
}

GQuark nmb_flow_to_quark (NmbFlowReturn ret)
{
  return g_quark_from_static_string (nmb_flow_get_name (ret));
}

} // extern "C"
