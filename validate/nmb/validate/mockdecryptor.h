/* "mockdecryptor": a test element that stands for a decryptor. It takes encrypted caps in the
 * common-encryption form, offers the clear media type downstream and passes every buffer through
 * untouched, so that tests can build pipelines holding a decryptor without any protection system. */
#pragma once

#include <glib-object.h>
#include <nmb/base/basetransform.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

#define NMB_TYPE_MOCKDECRYPTOR (nmb_mockdecryptor_get_type ())
#define NMB_MOCKDECRYPTOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_MOCKDECRYPTOR, NmbMockDecryptor))
#define NMB_IS_MOCKDECRYPTOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_MOCKDECRYPTOR))

typedef struct _NmbMockDecryptor NmbMockDecryptor;
typedef struct _NmbMockDecryptorClass NmbMockDecryptorClass;

struct _NmbMockDecryptor {
  NmbBaseTransform parent;
};

struct _NmbMockDecryptorClass {
  NmbBaseTransformClass parent_class;
};

NMB_VALIDATE_API GType nmb_mockdecryptor_get_type (void);

NMB_VALIDATE_API NmbFlowReturn nmb_mockdecryptor_transform_in_place (NmbBaseTransform *element, NmbBuffer *buffer);
/* NULL when @direction is neither sink nor source. Transfer full: free with nmb_caps_unref. */
NMB_VALIDATE_API NmbCaps *nmb_mockdecryptor_transform_caps (NmbBaseTransform *element, NmbPadDirection direction,
                                                            NmbCaps *caps, NmbCaps *filter);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* Makes "mockdecryptor" available to element factories (marginal rank, no plug-in); repeated
 * calls are harmless. */
gboolean mockdecryptor_register (void);

} // namespace nmb::validate
#endif
