// A plug-in for the loading tests: one element factory and one dynamic type.
#include <nmb/dynamictypefactory.h>
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/plugin.h>

namespace {

// Offers a registry a plug-in to load, one that contributes an element factory and a flags type
// through a single entry point. plugin_init asks for both types and registers them in that order.
// Each GType is created on the first call to its get_type function, and later calls return the
// same value.
struct RegtestElement {
  NmbElement parent;
};
struct RegtestElementClass {
  NmbElementClass parent_class;
};

GType regtest_element_get_type ();
G_DEFINE_TYPE (RegtestElement, regtest_element, NMB_TYPE_ELEMENT)

void regtest_element_class_init (RegtestElementClass *klass)
{
  nmb_element_class_set_metadata (NMB_ELEMENT_CLASS (klass), "Registry test element", "Testing", "Does nothing",
                                  "The team");
}

void regtest_element_init (RegtestElement *) {}

GType regtest_flags_get_type ()
{
  static const GFlagsValue values[] = {{1, "REGTEST_ONE", "one"}, {0, nullptr, nullptr}};
  static const GType type = g_flags_register_static ("RegtestLoadedFlags", values);
  return type;
}

gboolean plugin_init (NmbPlugin *plugin)
{
  // The && leaves the flags type unregistered when the element is refused, and either failure
  // makes the result FALSE.
  return nmb_element_register (plugin, "regtestelement", NMB_RANK_SECONDARY, regtest_element_get_type ()) &&
         nmb_dynamic_type_register (plugin, regtest_flags_get_type ());
}

} // namespace

NMB_PLUGIN_DEFINE (1, 27, registrytest, "Plug-in loaded by the registry tests", plugin_init, "1.27.1", "LGPL",
                   "nembra-tests", "https://example.invalid/nembra")
