/*
 * Converts caps between the common-encryption form and the clear media type, and lets the data
 * itself through. The base transform passes in the caps of one pad; each structure is turned into
 * its counterpart for the opposite pad, repeats are dropped and the optional filter is applied
 * last. Class set-up installs these functions and the pad templates, and registration makes the
 * type creatable by name. The element holds no state of its own between calls.
 */
#include "nmb/validate/mockdecryptor.h"

#include <nmb/caps.h>
#include <nmb/debug.h>
#include <nmb/elementfactory.h>
#include <nmb/padtemplate.h>
#include <nmb/pluginfeature.h>
#include <nmb/structure.h>

NMB_DEBUG_CATEGORY_STATIC (mockdecryptor_debug);

namespace {

// A public content-protection system identifier; here it is only ever a caps field value.
constexpr const char *kProtectionSystemId = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";

// Both entries must carry the same identifier as kProtectionSystemId: encrypted_structure writes
// that constant into the caps meant for this pad, and with another value they would not intersect
// with this template.
NmbStaticPadTemplate sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS,
                             "application/x-cenc, original-media-type=(string)video/x-h264, "
                             "protection-system=(string)edef8ba9-79d6-4ace-a3c8-27dcd51d21ed; "
                             "application/x-cenc, original-media-type=(string)audio/mpeg, "
                             "protection-system=(string)edef8ba9-79d6-4ace-a3c8-27dcd51d21ed");

NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE (
    "src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/webm; audio/webm; video/mp4; audio/mp4; audio/mpeg; video/x-h264");

// Encrypted caps describe the clear stream in "original-media-type"; the clear structure gets
// back its name and loses the fields that only describe the protection.
NmbStructure *clear_structure (const NmbStructure *encrypted)
{
  const gchar *original = nmb_structure_get_string (encrypted, "original-media-type");
  // Without this field there is no clear form to name, so the caller gets null and skips the
  // structure.
  if (!original)
    return nullptr;
  NmbStructure *copy = nmb_structure_copy (encrypted);
  // The name string belongs to the encrypted structure, not to the copy, so it outlives the field
  // removal below. For example, application/x-cenc with original-media-type=video/x-h264,
  // cipher-mode=cbc and width=320 becomes video/x-h264 with width=320.
  nmb_structure_set_name (copy, original);
  nmb_structure_remove_fields (copy, "protection-system", "original-media-type", "encryption-algorithm",
                               "encoding-scope", "cipher-mode", nullptr);
  return copy;
}

// The encrypted form of clear caps drops the fields a decryptor cannot vouch for before it has
// decrypted anything.
NmbStructure *encrypted_structure (const NmbStructure *clear)
{
  // Going this way, video/x-h264 with width=320 becomes application/x-cenc with
  // original-media-type=video/x-h264 and the protection system; the width is lost. The original
  // name is read from the untouched input, and the caller owns the copy.
  NmbStructure *copy = nmb_structure_copy (clear);
  nmb_structure_remove_fields (copy, "base-profile", "codec_data", "height", "framerate", "level", "pixel-aspect-ratio",
                               "profile", "rate", "width", nullptr);
  nmb_structure_set (copy, "protection-system", G_TYPE_STRING, kProtectionSystemId, "original-media-type",
                     G_TYPE_STRING, nmb_structure_get_name (clear), nullptr);
  nmb_structure_set_name (copy, "application/x-cenc");
  return copy;
}

bool caps_hold_structure (const NmbCaps *caps, const NmbStructure *structure)
{
  for (guint i = 0; i < nmb_caps_get_size (caps); ++i)
    if (nmb_structure_is_equal (nmb_caps_get_structure (caps, i), structure))
      return true;
  return false;
}

} // namespace

G_DEFINE_TYPE (NmbMockDecryptor, nmb_mockdecryptor, NMB_TYPE_BASE_TRANSFORM)

static void nmb_mockdecryptor_class_init (NmbMockDecryptorClass *klass)
{
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  auto *transform_class = NMB_BASE_TRANSFORM_CLASS (klass);

  NMB_DEBUG_CATEGORY_INIT (mockdecryptor_debug, "mockdecryptor", 0, "mock decryptor element");

  transform_class->transform_ip = nmb_mockdecryptor_transform_in_place;
  transform_class->transform_caps = nmb_mockdecryptor_transform_caps;
  transform_class->transform_ip_on_passthrough = FALSE;

  nmb_element_class_set_metadata (element_class, "Mock decryptor element for unit tests", "Decryptor",
                                  "Use in unit tests", "Nembra validation developers");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
}

static void nmb_mockdecryptor_init (NmbMockDecryptor *) {}

extern "C" {

NmbFlowReturn nmb_mockdecryptor_transform_in_place (NmbBaseTransform *, NmbBuffer *)
{
  return NMB_FLOW_OK;
}

NmbCaps *nmb_mockdecryptor_transform_caps (NmbBaseTransform *element, NmbPadDirection direction, NmbCaps *caps,
                                           NmbCaps *filter)
{
  if (direction != NMB_PAD_SRC && direction != NMB_PAD_SINK)
    return nullptr;

  NMB_CAT_DEBUG_OBJECT (mockdecryptor_debug, element, "direction: %s, caps: %p\aA filter: %p\aA",
                        direction == NMB_PAD_SRC ? "src" : "sink", caps, filter);

  NmbCaps *result = nmb_caps_new_empty ();
  for (guint i = 0; i < nmb_caps_get_size (caps); ++i) {
    const NmbStructure *in = nmb_caps_get_structure (caps, i);
    // Caps of the sink pad are encrypted and ask for what the source pad can offer, hence the
    // clear form; caps of the source pad ask the reverse.
    NmbStructure *out = direction == NMB_PAD_SINK ? clear_structure (in) : encrypted_structure (in);
    if (!out)
      continue;
    // Dropping fields can make different inputs equal: video/x-h264 at width 320 and at width 640
    // share one encrypted form. The second copy is freed here, while an appended one belongs to
    // the result.
    if (caps_hold_structure (result, out))
      nmb_structure_free (out);
    else
      nmb_caps_append_structure (result, out);
  }

  if (filter) {
    NMB_CAT_DEBUG_OBJECT (mockdecryptor_debug, element, "Using filter caps %p\aA", filter);
    // The intersection is a separate caps object, so the unfiltered result is released before it
    // is replaced.
    NmbCaps *filtered = nmb_caps_intersect (result, filter);
    nmb_caps_unref (result);
    result = filtered;
  }

  NMB_CAT_DEBUG_OBJECT (mockdecryptor_debug, element, "returning %p\aA", result);
  return result;
}

} // extern "C"

gboolean nmb::validate::mockdecryptor_register (void)
{
  return nmb_element_register (nullptr, "mockdecryptor", NMB_RANK_MARGINAL, NMB_TYPE_MOCKDECRYPTOR);
}
