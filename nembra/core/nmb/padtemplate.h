/* NmbPadTemplate: what pads an element class can have, with their caps. */
#pragma once

#include <glib-object.h>
#include <nmb/object.h>
#include <nmb/pad.h>

G_BEGIN_DECLS

#define NMB_TYPE_PAD_TEMPLATE (nmb_pad_template_get_type ())
#define NMB_PAD_TEMPLATE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PAD_TEMPLATE, NmbPadTemplate))
#define NMB_IS_PAD_TEMPLATE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PAD_TEMPLATE))
#define NMB_PAD_TEMPLATE_CAST(obj) ((NmbPadTemplate *)(obj))

typedef struct _NmbPadTemplateClass NmbPadTemplateClass;

struct _NmbPadTemplate {
  NmbObject object;

  gchar *name_template; /* e.g. "src", "sink_%u", "src_%s" */
  NmbPadDirection direction;
  NmbPadPresence presence;
  NmbCaps *caps;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbPadTemplateClass {
  NmbObjectClass parent_class;
  void (*pad_created) (NmbPadTemplate *templ, NmbPad *pad);
  gpointer _nmb_reserved[4];
};

/* A template written in the source: the caps as text, read once by nmb_static_pad_template_get. */
struct _NmbStaticPadTemplate {
  const gchar *name_template;
  NmbPadDirection direction;
  NmbPadPresence presence;
  const gchar *caps_string;
};

#define NMB_STATIC_PAD_TEMPLATE(name, dir, pres, caps_string)                                                          \
  {                                                                                                                    \
    name, dir, pres, caps_string                                                                                       \
  }

#define NMB_PAD_TEMPLATE_NAME_TEMPLATE(templ) (NMB_PAD_TEMPLATE_CAST (templ)->name_template)
#define NMB_PAD_TEMPLATE_DIRECTION(templ) (NMB_PAD_TEMPLATE_CAST (templ)->direction)
#define NMB_PAD_TEMPLATE_PRESENCE(templ) (NMB_PAD_TEMPLATE_CAST (templ)->presence)
#define NMB_PAD_TEMPLATE_CAPS(templ) (NMB_PAD_TEMPLATE_CAST (templ)->caps)

GType nmb_pad_template_get_type (void);

/* Floating reference; NULL when the name template is not valid for the presence (a request or
 * sometimes template may hold one %u, %d or %s; an always template none). The caps reference is
 * not taken over. */
NmbPadTemplate *nmb_pad_template_new (const gchar *name_template, NmbPadDirection direction, NmbPadPresence presence,
                                      NmbCaps *caps);
/* Reads the caps text; NULL (and a warning) when it does not parse. */
NmbPadTemplate *nmb_pad_template_new_from_string (const gchar *name_template, NmbPadDirection direction,
                                                  NmbPadPresence presence, const gchar *caps_string);
NmbPadTemplate *nmb_static_pad_template_get (NmbStaticPadTemplate *pad_template);
NmbCaps *nmb_static_pad_template_get_caps (NmbStaticPadTemplate *templ); /* new reference */
NmbCaps *nmb_pad_template_get_caps (NmbPadTemplate *templ);              /* new reference */
void nmb_pad_template_pad_created (NmbPadTemplate *templ, NmbPad *pad);

G_END_DECLS
