/* Reads a media descriptor back from its XML form, and matches live pads and tag lists against
 * the streams and tags it recorded. */
#pragma once

#include <glib-object.h>
#include <nmb/validate/export.h>
#include <nmb/validate/media-descriptor.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

#define NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_PARSER (nmb_validate_media_descriptor_parser_get_type ())
#define NMB_VALIDATE_MEDIA_DESCRIPTOR_PARSER(obj)                                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_PARSER, NmbValidateMediaDescriptorParser))
#define NMB_IS_VALIDATE_MEDIA_DESCRIPTOR_PARSER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_PARSER))

typedef struct _NmbValidateMediaDescriptorParser NmbValidateMediaDescriptorParser;
typedef struct _NmbValidateMediaDescriptorParserClass NmbValidateMediaDescriptorParserClass;
typedef struct _NmbValidateMediaDescriptorParserPrivate NmbValidateMediaDescriptorParserPrivate;

struct _NmbValidateMediaDescriptorParser {
  NmbValidateMediaDescriptor parent;
  /*< private >*/
  NmbValidateMediaDescriptorParserPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbValidateMediaDescriptorParserClass {
  NmbValidateMediaDescriptorClass parent;
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_media_descriptor_parser_get_type (void);

/* NULL, with @error set, when the file cannot be read or is not a descriptor. Transfer full: free with
 * nmb_object_unref; @error is the caller's to free. */
NMB_VALIDATE_API NmbValidateMediaDescriptorParser *
nmb_validate_media_descriptor_parser_new (NmbValidateRunner *runner, const gchar *xmlpath, GError **error);
/* Transfer full: free with nmb_object_unref; @error is the caller's to free. */
NMB_VALIDATE_API NmbValidateMediaDescriptorParser *
nmb_validate_media_descriptor_parser_new_from_xml (NmbValidateRunner *runner, const gchar *xml, GError **error);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_media_descriptor_parser_get_xml_path (NmbValidateMediaDescriptorParser *parser);
/* Gives @pad to the first stream without a pad whose caps equal the pad's. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_parser_add_stream (NmbValidateMediaDescriptorParser *parser,
                                                                           NmbPad *pad);
NMB_VALIDATE_API gboolean
nmb_validate_media_descriptor_parser_all_stream_found (NmbValidateMediaDescriptorParser *parser);
/* Marks the first equal file-level tag list found. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_parser_add_taglist (NmbValidateMediaDescriptorParser *parser,
                                                                            NmbTagList *taglist);
NMB_VALIDATE_API gboolean
nmb_validate_media_descriptor_parser_all_tags_found (NmbValidateMediaDescriptorParser *parser);

G_END_DECLS
