/*
 * Holds what an element says about one kind of pad: a name pattern, direction, presence and caps.
 * The static form and the text form both lead to nmb_pad_template_new, which checks the name
 * pattern before it creates the object. The template keeps its own copy of the name and its own
 * caps reference, given up in two stages: caps in dispose, name in finalize. It also carries a
 * signal that tells listeners when a pad has been made from it.
 */
#include <nmb/padtemplate.h>

#include <nmb/caps.h>

#include <cstring>

enum { SIGNAL_PAD_CREATED, LAST_SIGNAL };
static guint templ_signals[LAST_SIGNAL];

G_DEFINE_TYPE (NmbPadTemplate, nmb_pad_template, NMB_TYPE_OBJECT)

static void nmb_pad_template_dispose (GObject *object)
{
  auto *templ = NMB_PAD_TEMPLATE (object);
  // GObject may run dispose more than once, so the pointer is cleared after the unref and a second
  // run finds nothing to release.
  if (templ->caps) {
    nmb_caps_unref (templ->caps);
    templ->caps = nullptr;
  }
  G_OBJECT_CLASS (nmb_pad_template_parent_class)->dispose (object);
}

static void nmb_pad_template_finalize (GObject *object)
{
  // Finalize runs once, after dispose, so the name stays readable for as long as the object
  // exists.
  g_free (NMB_PAD_TEMPLATE (object)->name_template);
  G_OBJECT_CLASS (nmb_pad_template_parent_class)->finalize (object);
}

static void nmb_pad_template_class_init (NmbPadTemplateClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = nmb_pad_template_dispose;
  G_OBJECT_CLASS (klass)->finalize = nmb_pad_template_finalize;
  // Run-last means the class's own pad_created handler runs after handlers connected in the
  // ordinary way.
  templ_signals[SIGNAL_PAD_CREATED] = g_signal_new ("pad-created", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                    G_STRUCT_OFFSET (NmbPadTemplateClass, pad_created), nullptr,
                                                    nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_PAD);
}

static void nmb_pad_template_init (NmbPadTemplate *) {}

/* An always pad has a fixed name; the others may hold one conversion (%u, %d or %s), and %s only
 * at the end. */
static bool name_template_is_valid (const gchar *name, NmbPadPresence presence)
{
  const gchar *pct = strchr (name, '%');
  if (!pct)
    return true;
  if (presence == NMB_PAD_ALWAYS)
    return false;
  // A lone "%" at the end fails here too, because pct[1] is then the terminating zero.
  if (pct[1] != 'u' && pct[1] != 'd' && pct[1] != 's')
    return false;
  // "sink_%u" passes, while "src_%u_%u" is refused for its second "%".
  if (strchr (pct + 1, '%'))
    return false;
  if (pct[1] == 's' && pct[2] != '\0')
    return false;
  return true;
}

NmbPadTemplate *nmb_pad_template_new (const gchar *name_template, NmbPadDirection direction, NmbPadPresence presence,
                                      NmbCaps *caps)
{
  g_return_val_if_fail (name_template != nullptr, nullptr);
  g_return_val_if_fail (caps != nullptr, nullptr);
  g_return_val_if_fail (direction == NMB_PAD_SRC || direction == NMB_PAD_SINK, nullptr);
  // A bad name gives NULL with no warning, and nothing has been allocated yet.
  if (!name_template_is_valid (name_template, presence))
    return nullptr;
  auto *templ = NMB_PAD_TEMPLATE (g_object_new (NMB_TYPE_PAD_TEMPLATE, "name", name_template, nullptr));
  templ->name_template = g_strdup (name_template);
  templ->direction = direction;
  templ->presence = presence;
  templ->caps = nmb_caps_ref (caps);
  return templ;
}

NmbPadTemplate *nmb_pad_template_new_from_string (const gchar *name_template, NmbPadDirection direction,
                                                  NmbPadPresence presence, const gchar *caps_string)
{
  g_return_val_if_fail (caps_string != nullptr, nullptr);
  NmbCaps *caps = nmb_caps_from_string (caps_string);
  if (!caps) {
    g_warning ("pad template %s: caps \"%s\" do not parse", name_template, caps_string);
    return nullptr;
  }
  NmbPadTemplate *templ = nmb_pad_template_new (name_template, direction, presence, caps);
  // The template took its own reference, so this one is dropped whether or not the template was
  // made.
  nmb_caps_unref (caps);
  return templ;
}

NmbPadTemplate *nmb_static_pad_template_get (NmbStaticPadTemplate *pad_template)
{
  g_return_val_if_fail (pad_template != nullptr, nullptr);
  return nmb_pad_template_new_from_string (pad_template->name_template, pad_template->direction, pad_template->presence,
                                           pad_template->caps_string);
}

NmbCaps *nmb_static_pad_template_get_caps (NmbStaticPadTemplate *templ)
{
  g_return_val_if_fail (templ != nullptr, nullptr);
  // Parses the text anew on each call and makes no template.
  return nmb_caps_from_string (templ->caps_string);
}

NmbCaps *nmb_pad_template_get_caps (NmbPadTemplate *templ)
{
  g_return_val_if_fail (NMB_IS_PAD_TEMPLATE (templ), nullptr);
  // The caps are NULL once dispose has run.
  return templ->caps ? nmb_caps_ref (templ->caps) : nullptr;
}

void nmb_pad_template_pad_created (NmbPadTemplate *templ, NmbPad *pad)
{
  g_return_if_fail (NMB_IS_PAD_TEMPLATE (templ));
  g_signal_emit (templ, templ_signals[SIGNAL_PAD_CREATED], 0, pad);
}
