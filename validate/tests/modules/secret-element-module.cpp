// Loaded into the command-line tool by the tests of secret values (through NMB_VALIDATE_OVERRIDE,
// which runs the module at initialisation): "secretfilter", a pass-through element whose string
// properties "user-pw", "proxy-pw", "passwd" and "password" are secrets and "label" is not.
#include <gmodule.h>
#include <nmb/base/basetransform.h>
#include <nmb/elementfactory.h>
#include <nmb/paramspecs.h>
#include <nmb/validate/validate.h>

#include <array>

namespace {

// Registers an element type whose five string properties share one array, so a single setter and
// getter serve them all. Loading the module makes it resident; nmb_validate_create_overrides then
// registers the element, and asking for its type there registers the type, while class_init later
// installs the properties. Property access goes through the object lock. Buffers pass untouched,
// as the element only stores strings.
struct SecretFilter {
  NmbBaseTransform parent;
  std::array<gchar *, 5> values; // by property id - 1
};
struct SecretFilterClass {
  NmbBaseTransformClass parent_class;
};

constexpr const char *kPropertyNames[] = {"user-pw", "proxy-pw", "passwd", "password", "label"};

GType secret_filter_get_type ();
#define SECRET_FILTER(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), secret_filter_get_type (), SecretFilter))

G_DEFINE_TYPE (SecretFilter, secret_filter, NMB_TYPE_BASE_TRANSFORM)

NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

void secret_filter_set_property (GObject *object, guint id, const GValue *value, GParamSpec *)
{
  auto *self = SECRET_FILTER (object);
  NMB_OBJECT_LOCK (self);
  // The old string is released before the new one takes its place. GObject zero-fills instances,
  // so the first set frees NULL, which g_free ignores; a NULL value clears the slot.
  g_free (self->values[id - 1]);
  self->values[id - 1] = g_value_dup_string (value);
  NMB_OBJECT_UNLOCK (self);
}

void secret_filter_get_property (GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = SECRET_FILTER (object);
  NMB_OBJECT_LOCK (self);
  // g_value_set_string copies, and the lock is held meanwhile, so a set from another thread cannot
  // free the string halfway through.
  g_value_set_string (value, self->values[id - 1]);
  NMB_OBJECT_UNLOCK (self);
}

void secret_filter_finalize (GObject *object)
{
  for (gchar *v : SECRET_FILTER (object)->values)
    g_free (v);
  // Chaining up comes last, because the parent's finalize must still run to release what the base
  // classes hold.
  G_OBJECT_CLASS (secret_filter_parent_class)->finalize (object);
}

void secret_filter_class_init (SecretFilterClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = secret_filter_set_property;
  gobject_class->get_property = secret_filter_get_property;
  gobject_class->finalize = secret_filter_finalize;
  const auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | NMB_PARAM_MUTABLE_PLAYING);
  // GObject reserves property id 0, so ids start at 1: "user-pw" gets id 1 and slot 0, "label"
  // gets id 5 and slot 4. A new name also needs a larger values array.
  for (guint i = 0; i < G_N_ELEMENTS (kPropertyNames); ++i)
    g_object_class_install_property (gobject_class, i + 1,
                                     g_param_spec_string (kPropertyNames[i], nullptr, nullptr, nullptr, flags));
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_template);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_template);
  nmb_element_class_set_static_metadata (NMB_ELEMENT_CLASS (klass), "Secret filter", "Filter",
                                         "Passes data through; holds passwords", "Tests");
}

void secret_filter_init (SecretFilter *self)
{
  nmb_base_transform_set_passthrough (NMB_BASE_TRANSFORM (self), TRUE);
}

} // namespace

// The registered type lives here: the module stays loaded after its loader lets it go.
extern "C" G_MODULE_EXPORT const gchar *g_module_check_init (GModule *module)
{
  g_module_make_resident (module);
  return nullptr;
}

extern "C" G_MODULE_EXPORT int nmb_validate_create_overrides (void)
{
  // The element is the module's whole effect: no override is registered, hence the 0 returned.
  nmb_element_register (nullptr, "secretfilter", NMB_RANK_NONE, secret_filter_get_type ());
  return 0;
}
