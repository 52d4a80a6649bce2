/*
 * Keeps a process-wide table of tracer hooks and calls the matching ones when an element is
 * constructed. _nmb_tracing_init turns the names in NMB_TRACERS into factories found in the
 * registry, then into tracers held in active_tracers until _nmb_tracing_deinit. Tracers add hooks
 * through nmb_tracing_register_hook, and their dispose removes them. Two separate mutexes guard
 * the hook table and the tracer list, and neither is held while a hook runs or a tracer is created
 * or released here.
 */
#include <nmb/tracer.h>
#include <nmb/registry.h>
#include <nmb/tracerfactory.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct _NmbTracerPrivate {
  gchar *params = nullptr;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbTracer, nmb_tracer, NMB_TYPE_OBJECT)

enum { PROP_0, PROP_PARAMS };

namespace {

// A hook holds only a weak reference: a tracer may go away in any thread while elements are
// being created in others, and a call must never reach a finalized tracer.
struct Hook {
  GWeakRef tracer;
  NmbTracer *key; // identity only, never dereferenced
  GQuark detail;  // 0: every kind
  GCallback func;
  Hook (NmbTracer *t, GQuark d, GCallback f) : key (t), detail (d), func (f) { g_weak_ref_init (&tracer, t); }
  ~Hook () { g_weak_ref_clear (&tracer); }
};

std::mutex hooks_lock;
// Held by pointer because a GWeakRef must stay at the address it was initialised at; growing or
// erasing in the vector moves only the shared_ptrs.
std::vector<std::shared_ptr<Hook>> hooks;
// Mirrors whether hooks is non-empty. It is written under hooks_lock but read without it, so it is
// only a hint: whoever sees true must still lock before touching hooks.
std::atomic<bool> hooks_active{false};

std::mutex active_lock;
std::vector<NmbTracer *> active_tracers;

void remove_hooks_of (NmbTracer *tracer)
{
  std::lock_guard guard (hooks_lock);
  // Matches on key, not on the weak reference, which may already be cleared once the tracer is
  // being disposed. A second dispose finds nothing left to erase.
  std::erase_if (hooks, [tracer] (const auto &hook) { return hook->key == tracer; });
  hooks_active.store (!hooks.empty ());
}

} // namespace

static void nmb_tracer_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *priv = NMB_TRACER (object)->priv;
  if (id == PROP_PARAMS) {
    // G_PARAM_CONSTRUCT makes this run during construction too, when params is still NULL; g_free
    // accepts that.
    g_free (priv->params);
    priv->params = g_value_dup_string (value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void nmb_tracer_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id == PROP_PARAMS)
    g_value_set_string (value, NMB_TRACER (object)->priv->params);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void nmb_tracer_dispose (GObject *object)
{
  remove_hooks_of (NMB_TRACER (object));
  G_OBJECT_CLASS (nmb_tracer_parent_class)->dispose (object);
}

static void nmb_tracer_finalize (GObject *object)
{
  g_free (NMB_TRACER (object)->priv->params);
  G_OBJECT_CLASS (nmb_tracer_parent_class)->finalize (object);
}

static void nmb_tracer_class_init (NmbTracerClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = nmb_tracer_set_property;
  object_class->get_property = nmb_tracer_get_property;
  object_class->dispose = nmb_tracer_dispose;
  object_class->finalize = nmb_tracer_finalize;
  g_object_class_install_property (
      object_class, PROP_PARAMS,
      g_param_spec_string ("params", "Params", "Extra configuration parameters", nullptr,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
}

static void nmb_tracer_init (NmbTracer *self)
{
  self->priv = static_cast<NmbTracerPrivate *> (nmb_tracer_get_instance_private (self));
}

void nmb_tracing_register_hook (NmbTracer *tracer, const gchar *detail, GCallback func)
{
  g_return_if_fail (NMB_IS_TRACER (tracer));
  g_return_if_fail (func != nullptr);
  std::lock_guard guard (hooks_lock);
  hooks.push_back (std::make_shared<Hook> (tracer, detail ? g_quark_from_string (detail) : 0, func));
  hooks_active.store (true);
}

gboolean nmb_tracing_is_active (void)
{
  return hooks_active.load (std::memory_order_relaxed);
}

// Collects under the lock, then calls outside it. The strong reference taken from each weak one
// keeps the tracer alive until its call returns, even if its last outside owner lets go meanwhile.
void _nmb_tracer_element_new (NmbElement *element)
{
  if (!hooks_active.load (std::memory_order_relaxed))
    return;
  static const GQuark element_new = g_quark_from_static_string ("element-new");
  std::vector<std::pair<GObject *, GCallback>> calls;
  {
    std::lock_guard guard (hooks_lock);
    for (const auto &hook : hooks) {
      if (hook->detail != 0 && hook->detail != element_new)
        continue;
      if (auto *tracer = static_cast<GObject *> (g_weak_ref_get (&hook->tracer)))
        calls.emplace_back (tracer, hook->func);
    }
  }
  // Hooks run without the lock: they may create elements themselves or register hooks.
  guint64 ts = g_get_monotonic_time () * 1000;
  // Dropping the reference may be the last unref, whose dispose takes hooks_lock in
  // remove_hooks_of. That mutex is not recursive, so doing this inside the locked block above
  // would deadlock.
  for (auto &[tracer, func] : calls) {
    reinterpret_cast<NmbTracerHookElementNew> (func) (tracer, ts, element);
    g_object_unref (tracer);
  }
}

gboolean nmb_tracer_register (NmbPlugin *plugin, const gchar *name, GType type)
{
  g_return_val_if_fail (name != nullptr, FALSE);
  g_return_val_if_fail (g_type_is_a (type, NMB_TYPE_TRACER), FALSE);
  NmbRegistry *registry = plugin && _nmb_plugin_get_registry (plugin) ? NMB_REGISTRY (_nmb_plugin_get_registry (plugin))
                                                                      : nmb_registry_get ();
  // Registering the same name with the same type again succeeds without adding a second factory.
  if (NmbPluginFeature *existing = nmb_registry_find_feature (registry, name, NMB_TYPE_TRACER_FACTORY)) {
    bool same = NMB_TRACER_FACTORY (existing)->type == type;
    g_object_unref (existing);
    if (same)
      return TRUE;
  }
  auto *factory = NMB_TRACER_FACTORY (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", name, nullptr));
  factory->type = type;
  _nmb_plugin_feature_set_plugin (NMB_PLUGIN_FEATURE (factory), plugin);
  return nmb_registry_add_feature (registry, NMB_PLUGIN_FEATURE (factory));
}

// Each entry gets its own reference, so the caller must unref every tracer and free the list.
// Prepending and then reversing keeps creation order without walking the list for each append.
GList *nmb_tracing_get_active_tracers (void)
{
  std::lock_guard guard (active_lock);
  GList *list = nullptr;
  for (auto *tracer : active_tracers)
    list = g_list_prepend (list, g_object_ref (tracer));
  return g_list_reverse (list);
}

// NMB_TRACERS is a ";"-separated list of tracer names, each optionally followed by its params
// in parentheses: "latency;validate(foo=1)".
void _nmb_tracing_init (void)
{
  const gchar *env = g_getenv ("NMB_TRACERS");
  if (!env || !*env)
    return;
  gchar **names = g_strsplit (env, ";", -1);
  for (gchar **it = names; *it; ++it) {
    std::string_view entry (*it);
    std::string name (entry), params;
    // For "validate(foo=1)" open is 8 and close is 14, so the name is "validate" and the params
    // are the 5 characters from 9, "foo=1". The last ")" ends the params, so inner parentheses
    // survive; with none after "(", the rest of the entry is taken. The split on ";" comes first,
    // so params cannot contain one.
    if (auto open = entry.find ('('); open != std::string_view::npos) {
      name = std::string (entry.substr (0, open));
      auto close = entry.rfind (')');
      params = std::string (entry.substr (
          open + 1, close == std::string_view::npos || close < open ? std::string_view::npos : close - open - 1));
    }
    if (name.empty ())
      continue;
    NmbPluginFeature *feature = nmb_registry_find_feature (nmb_registry_get (), name.c_str (), NMB_TYPE_TRACER_FACTORY);
    if (!feature)
      continue;
    GType type = NMB_TRACER_FACTORY (feature)->type;
    g_object_unref (feature);
    auto *tracer = NMB_TRACER (g_object_new (type, "params", params.empty () ? nullptr : params.c_str (), nullptr));
    g_object_ref_sink (tracer);
    // Locked only for the push: constructing the tracer above may run code that calls
    // nmb_tracing_get_active_tracers.
    std::lock_guard guard (active_lock);
    active_tracers.push_back (tracer);
  }
  g_strfreev (names);
}

void _nmb_tracing_deinit (void)
{
  std::vector<NmbTracer *> tracers;
  {
    std::lock_guard guard (active_lock);
    // Emptying the list under the lock and unreferencing afterwards keeps dispose code from
    // running with active_lock held.
    tracers.swap (active_tracers);
  }
  for (auto *tracer : tracers)
    g_object_unref (tracer);
}
