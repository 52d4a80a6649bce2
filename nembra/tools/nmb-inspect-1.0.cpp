// nmb-inspect-1.0: lists plug-ins and element factories, or describes one of them.
//   nmb-inspect-1.0            every plug-in with its features, then the totals
//   nmb-inspect-1.0 NAME       the factory NAME, else the plug-in NAME
// Exit status 0, or 1 when NAME is neither.
#include <nmb/caps.h>
#include <nmb/dynamictypefactory.h>
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>
#include <nmb/paramspecs.h>
#include <nmb/plugin.h>
#include <nmb/registry.h>
#include <nmb/tracerfactory.h>
#include <nmb/value.h>

#include <cstdio>
#include <string>

namespace {

// Only exact matches get a name. A rank between or above the named constants falls out of the
// switch and yields nullptr, which rank_text turns into a bare number.
const char *rank_name (guint rank)
{
  switch (rank) {
    case NMB_RANK_NONE:
      return "none";
    case NMB_RANK_MARGINAL:
      return "marginal";
    case NMB_RANK_SECONDARY:
      return "secondary";
    case NMB_RANK_PRIMARY:
      return "primary";
  }
  return nullptr;
}

// Builds the number first, then the name in brackets if there is one: a rank equal to
// NMB_RANK_PRIMARY ends in " (primary)", while one more than that prints as digits alone.
std::string rank_text (guint rank)
{
  const char *name = rank_name (rank);
  return std::to_string (rank) + (name ? std::string (" (") + name + ")" : std::string ());
}

// Tests the feature's runtime type, so a kind of feature not tested for here still prints, under
// the generic word "feature".
const char *feature_kind (NmbPluginFeature *feature)
{
  if (NMB_IS_ELEMENT_FACTORY (feature))
    return "element";
  if (NMB_IS_TRACER_FACTORY (feature))
    return "tracer";
  if (NMB_IS_DYNAMIC_TYPE_FACTORY (feature))
    return "type";
  return "feature";
}

// Works in two passes over the registry: first plug-in by plug-in, then over the full feature list
// for entries that no plug-in claims. Both passes add to n_features, so the total covers both
// groups.
int list_all ()
{
  NmbRegistry *registry = nmb_registry_get ();
  GList *plugins = nmb_registry_get_plugin_list (registry);
  guint n_plugins = 0, n_features = 0;
  for (GList *p = plugins; p; p = p->next) {
    auto *plugin = NMB_PLUGIN (p->data);
    ++n_plugins;
    // The lookup goes by plug-in name, not by pointer. Each pass gets its own list, which is freed
    // before the next plug-in is read.
    GList *features = nmb_registry_get_feature_list_by_plugin (registry, nmb_plugin_get_name (plugin));
    for (GList *f = features; f; f = f->next) {
      auto *feature = NMB_PLUGIN_FEATURE (f->data);
      ++n_features;
      if (NMB_IS_ELEMENT_FACTORY (feature)) {
        const gchar *longname =
            nmb_element_factory_get_metadata (NMB_ELEMENT_FACTORY (feature), NMB_ELEMENT_METADATA_LONGNAME);
        printf ("%s:  %s: %s\n", nmb_plugin_get_name (plugin), nmb_plugin_feature_get_name (feature),
                longname ? longname : "");
      } else {
        printf ("%s:  %s (%s)\n", nmb_plugin_get_name (plugin), nmb_plugin_feature_get_name (feature),
                feature_kind (feature));
      }
    }
    nmb_plugin_feature_list_free (features);
  }
  nmb_plugin_list_free (plugins);
  // Features registered without a plug-in.
  GList *all = nmb_registry_get_feature_list (registry, G_TYPE_INVALID);
  // The full list repeats what the first pass printed. Taking only features whose plug-in name is
  // null keeps them from being counted or printed twice.
  for (GList *f = all; f; f = f->next)
    if (!nmb_plugin_feature_get_plugin_name (NMB_PLUGIN_FEATURE (f->data))) {
      ++n_features;
      printf ("(none):  %s (%s)\n", nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (f->data)),
              feature_kind (NMB_PLUGIN_FEATURE (f->data)));
    }
  nmb_plugin_feature_list_free (all);
  // The suffix depends on exactly 1, so zero takes the plural: "1 plugin, 0 features".
  printf ("\nTotal count: %u plugin%s, %u feature%s\n", n_plugins, n_plugins == 1 ? "" : "s", n_features,
          n_features == 1 ? "" : "s");
  return 0;
}

void print_plugin_block (NmbPlugin *plugin)
{
  printf ("Plugin Details:\n");
  // Pads the key to 24 characters so that values line up, and prints "(none)" for a null value,
  // since a null must not reach %s.
  auto line = [] (const char *key, const gchar *value) { printf ("  %-24s%s\n", key, value ? value : "(none)"); };
  line ("Name", nmb_plugin_get_name (plugin));
  line ("Description", nmb_plugin_get_description (plugin));
  line ("Filename", nmb_plugin_get_filename (plugin));
  line ("Version", nmb_plugin_get_version (plugin));
  line ("License", nmb_plugin_get_license (plugin));
  line ("Source module", nmb_plugin_get_source (plugin));
  // Unlike the other fields, a missing release date drops its row instead of printing "(none)".
  if (nmb_plugin_get_release_date_string (plugin))
    line ("Source release date", nmb_plugin_get_release_date_string (plugin));
  line ("Binary package", nmb_plugin_get_package (plugin));
  line ("Origin URL", nmb_plugin_get_origin (plugin));
  printf ("\n");
}

// Returns one line of text: an optional range, then the default. An integer property limited to 0
// through 100 starts with "Range: 0 - 100 " and goes on with "Default: ". Types without a RANGE
// line below give only the default part.
std::string param_range_and_default (GParamSpec *pspec)
{
  GValue value = G_VALUE_INIT;
  // The value must be initialised to the property's type before the default can be stored in it,
  // and unset once the text has been copied out.
  g_value_init (&value, pspec->value_type);
  g_param_value_set_default (pspec, &value);
  std::string text;
  // This test comes before any formatting, so the default of a secret property never reaches the
  // output.
  if (nmb_param_spec_is_secret (pspec)) {
    text = "Default: (hidden)";
  } else if (G_VALUE_HOLDS_STRING (&value)) {
    // The string still belongs to the GValue, so it is copied into text before g_value_unset. A
    // null default prints as null without quotes, which sets it apart from an empty string,
    // printed as "".
    const gchar *s = g_value_get_string (&value);
    text = s ? std::string ("Default: \"") + s + "\"" : "Default: null";
  } else {
    // Types that cannot be serialized give null here and fall back to GLib's debugging form. Both
    // calls return allocated text, so one g_free covers either.
    gchar *s = nmb_value_serialize (&value);
    if (!s)
      s = g_strdup_value_contents (&value);
    text = std::string ("Default: ") + (s ? s : "");
    g_free (s);
  }
  g_value_unset (&value);

  char range[160] = "";
// Expands to one type test per numeric kind. These param spec types do not derive from one
// another, so at most one test matches and fills the buffer; otherwise it stays empty. CAST makes
// each argument fit its format in the variadic call, and float limits are passed as double.
#define RANGE(T, FMT, CAST)                                                                                            \
  if (G_IS_PARAM_SPEC_##T (pspec))                                                                                     \
    g_snprintf (range, sizeof range, "Range: " FMT " - " FMT " ", CAST (G_PARAM_SPEC_##T (pspec)->minimum),            \
                CAST (G_PARAM_SPEC_##T (pspec)->maximum));
  RANGE (INT, "%d", (gint))
  RANGE (UINT, "%u", (guint))
  RANGE (INT64, "%" G_GINT64_FORMAT, (gint64))
  RANGE (UINT64, "%" G_GUINT64_FORMAT, (guint64))
  RANGE (LONG, "%ld", (glong))
  RANGE (ULONG, "%lu", (gulong))
  RANGE (DOUBLE, "%g", (gdouble))
  RANGE (FLOAT, "%g", (gdouble))
#undef RANGE
  return range + text;
}

// Needs a class that the caller keeps referenced. The list includes inherited properties, and only
// the array is freed at the end, because the param specs belong to the class.
void print_properties (GObjectClass *klass)
{
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties (klass, &n);
  printf ("Element Properties:\n");
  for (guint i = 0; i < n; ++i) {
    GParamSpec *pspec = specs[i];
    std::string flags;
    if (pspec->flags & G_PARAM_READABLE)
      flags += "readable";
    // The separator depends on what came before: a write-only property shows "writable", a
    // read-write one "readable, writable".
    if (pspec->flags & G_PARAM_WRITABLE)
      flags += flags.empty () ? "writable" : ", writable";
    if (pspec->flags & NMB_PARAM_CONTROLLABLE)
      flags += ", controllable";
    if (pspec->flags & NMB_PARAM_SECRET)
      flags += ", secret";
    printf ("  %-20s: %s\n", pspec->name, g_param_spec_get_blurb (pspec) ? g_param_spec_get_blurb (pspec) : "");
    printf ("  %-20s  flags: %s\n", "", flags.c_str ());
    printf ("  %-20s  %s. %s\n", "", g_type_name (pspec->value_type), param_range_and_default (pspec).c_str ());
    // Enum and flags properties also list their possible values, enums in signed decimal and flags
    // as eight hex digits, so a flag of 4 shows as 0x00000004.
    if (G_IS_PARAM_SPEC_ENUM (pspec)) {
      GEnumClass *e = G_PARAM_SPEC_ENUM (pspec)->enum_class;
      for (guint v = 0; v < e->n_values; ++v)
        printf ("  %-20s     (%d): %-16s - %s\n", "", e->values[v].value, e->values[v].value_nick,
                e->values[v].value_name);
    } else if (G_IS_PARAM_SPEC_FLAGS (pspec)) {
      GFlagsClass *f = G_PARAM_SPEC_FLAGS (pspec)->flags_class;
      for (guint v = 0; v < f->n_values; ++v)
        printf ("  %-20s     (0x%08x): %-16s - %s\n", "", f->values[v].value, f->values[v].value_nick,
                f->values[v].value_name);
    }
    printf ("\n");
  }
  g_free (specs);
}

const char *direction_name (NmbPadDirection d)
{
  return d == NMB_PAD_SRC ? "SRC" : d == NMB_PAD_SINK ? "SINK" : "UNKNOWN";
}

// Any presence other than the two tested ones is reported as "On request".
const char *presence_name (NmbPadPresence p)
{
  return p == NMB_PAD_ALWAYS ? "Always" : p == NMB_PAD_SOMETIMES ? "Sometimes" : "On request";
}

int describe_factory (NmbElementFactory *factory)
{
  // This reference is owned here and released after the plug-in block is printed. A factory
  // without a plug-in gives null and skips the block.
  NmbPlugin *plugin = nmb_plugin_feature_get_plugin (NMB_PLUGIN_FEATURE (factory));
  printf ("Factory Details:\n");
  printf ("  %-24s%s\n", "Rank", rank_text (nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (factory))).c_str ());
  gchar **keys = nmb_element_factory_get_metadata_keys (factory);
  for (gchar **k = keys; k && *k; ++k)
    printf ("  %-24s%s\n", *k, nmb_element_factory_get_metadata (factory, *k));
  g_strfreev (keys);
  printf ("\n");
  if (plugin) {
    print_plugin_block (plugin);
    g_object_unref (plugin);
  }

  GType type = nmb_element_factory_get_element_type (factory);
  printf ("Type Hierarchy:\n");
  std::string hierarchy;
  // Walks from the element type up to the root, where g_type_parent returns 0. Each name is put in
  // front of the text so far, so the root prints first and the element last.
  for (GType t = type; t; t = g_type_parent (t))
    hierarchy = std::string ("  ") + g_type_name (t) + "\n" + hierarchy;
  printf ("%s\n", hierarchy.c_str ());

  // Holding the class reference keeps the pad templates and properties valid without creating an
  // element. It may be dropped only after print_properties has returned.
  auto *klass = static_cast<NmbElementClass *> (g_type_class_ref (type));
  printf ("Pad Templates:\n");
  GList *templates = nmb_element_class_get_pad_template_list (klass);
  if (!templates)
    printf ("  none\n");
  for (GList *l = templates; l; l = l->next) {
    auto *templ = static_cast<NmbPadTemplate *> (l->data);
    printf ("  %s template: '%s'\n", direction_name (templ->direction), templ->name_template);
    printf ("    Availability: %s\n", presence_name (templ->presence));
    // Both branches yield allocated text, which is why the literal is duplicated: the g_free below
    // applies to either.
    gchar *caps = templ->caps ? nmb_caps_to_string (templ->caps) : g_strdup ("ANY");
    printf ("    Capabilities:\n      %s\n\n", caps);
    g_free (caps);
  }
  // A factory that handles no URIs reports 0, and the whole section is left out.
  if (guint uri_type = nmb_element_factory_get_uri_type (factory)) {
    printf ("URI handling capabilities:\n  Element handles %s URIs.\n  Supported URI protocols:\n",
            uri_type == 2 ? "source" : "sink");
    for (auto p = nmb_element_factory_get_uri_protocols (factory); p && *p; ++p)
      printf ("    %s\n", *p);
    printf ("\n");
  }
  print_properties (G_OBJECT_CLASS (klass));
  g_type_class_unref (klass);
  return 0;
}

int describe_plugin (NmbPlugin *plugin)
{
  print_plugin_block (plugin);
  GList *features = nmb_registry_get_feature_list_by_plugin (nmb_registry_get (), nmb_plugin_get_name (plugin));
  guint n = 0;
  // n advances together with the list, so after the loop it holds the number of features printed.
  for (GList *f = features; f; f = f->next, ++n) {
    auto *feature = NMB_PLUGIN_FEATURE (f->data);
    if (NMB_IS_ELEMENT_FACTORY (feature)) {
      const gchar *longname =
          nmb_element_factory_get_metadata (NMB_ELEMENT_FACTORY (feature), NMB_ELEMENT_METADATA_LONGNAME);
      printf ("  %s: %s\n", nmb_plugin_feature_get_name (feature), longname ? longname : "");
    } else {
      printf ("  %s (%s)\n", nmb_plugin_feature_get_name (feature), feature_kind (feature));
    }
  }
  printf ("\n  %u feature%s\n", n, n == 1 ? "" : "s");
  nmb_plugin_feature_list_free (features);
  return 0;
}

} // namespace

int main (int argc, char **argv)
{
  GError *error = nullptr;
  // Initialisation receives the addresses of argc and argv and may change them, so the arguments
  // are examined only afterwards.
  if (!nmb_init_check (&argc, &argv, &error)) {
    fprintf (stderr, "Error initializing: %s\n", error->message);
    g_error_free (error);
    return 1;
  }
  int status = 0;
  // The order of the tests matters: argv[1] is read only once argc is known to be at least 2, and
  // names starting with a dash get the usage text instead of a lookup.
  if (argc < 2) {
    status = list_all ();
  } else if (argc > 2 || argv[1][0] == '-') {
    fprintf (stderr, "Usage: %s [ELEMENT-NAME | PLUGIN-NAME]\n", argv[0]);
    // The found factory or plug-in is a reference owned by this branch, released before nmb_deinit
    // shuts the library down.
    status = 1;
  } else if (NmbElementFactory *factory = nmb_element_factory_find (argv[1])) {
    status = describe_factory (factory);
    g_object_unref (factory);
  } else if (NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), argv[1])) {
    status = describe_plugin (plugin);
    g_object_unref (plugin);
  } else {
    fprintf (stderr, "No such element or plugin '%s'\n", argv[1]);
    status = 1;
  }
  nmb_deinit ();
  return status;
}
