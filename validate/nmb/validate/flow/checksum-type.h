/* How the expected-flow logs write buffer content. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* The non-negative values are GLib's checksum kinds. */
typedef enum {
  VALIDATE_FLOW_CHECKSUM_TYPE_NONE = -2,
  VALIDATE_FLOW_CHECKSUM_TYPE_AS_ID = -1,
  VALIDATE_FLOW_CHECKSUM_TYPE_RAW_HEX = -3,
  VALIDATE_FLOW_CHECKSUM_TYPE_MD5 = G_CHECKSUM_MD5,
  VALIDATE_FLOW_CHECKSUM_TYPE_SHA1 = G_CHECKSUM_SHA1,
  VALIDATE_FLOW_CHECKSUM_TYPE_SHA256 = G_CHECKSUM_SHA256,
  VALIDATE_FLOW_CHECKSUM_TYPE_SHA512 = G_CHECKSUM_SHA512,
} ValidateFlowChecksumType;

#define VALIDATE_FLOW_TYPE_CHECKSUM_TYPE (validate_flow_checksum_type_get_type ())
/* "ValidateFlowChecksumType"; nicks "none", "as-id", "raw-hex", "md5", "sha1", "sha256", "sha512". */
GType validate_flow_checksum_type_get_type (void);

G_END_DECLS
