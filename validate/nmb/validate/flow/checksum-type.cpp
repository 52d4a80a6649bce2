/*
 * Registers the checksum kinds as a GLib enum type once per process, so that configuration text
 * can be matched to a value by its nick.
 */
#include "nmb/validate/flow/checksum-type.h"

extern "C" GType validate_flow_checksum_type_get_type (void)
{
  static gsize type = 0;
  if (g_once_init_enter (&type)) {
    // The table must stay static, since GObject keeps a pointer to it rather than a copy.
    static const GEnumValue values[] = {
        {VALIDATE_FLOW_CHECKSUM_TYPE_NONE, "NONE", "none"},
        {VALIDATE_FLOW_CHECKSUM_TYPE_AS_ID, "AS-ID", "as-id"},
        {VALIDATE_FLOW_CHECKSUM_TYPE_RAW_HEX, "raw-hex", "raw-hex"},
        {VALIDATE_FLOW_CHECKSUM_TYPE_MD5, "MD5", "md5"},
        {VALIDATE_FLOW_CHECKSUM_TYPE_SHA1, "SHA-1", "sha1"},
        {VALIDATE_FLOW_CHECKSUM_TYPE_SHA256, "SHA-256", "sha256"},
        {VALIDATE_FLOW_CHECKSUM_TYPE_SHA512, "SHA-512", "sha512"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave (&type, (gsize)g_enum_register_static ("ValidateFlowChecksumType", values));
  }
  return (GType)type;
}
