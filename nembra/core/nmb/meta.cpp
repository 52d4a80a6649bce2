/*
 * Keeps the process-wide record of metas: an API type is a GLib pointer type whose tags hang on it
 * as qdata, and an implementation is an NmbMetaInfo found by name in a locked map. Registering a
 * known name returns the earlier entry. The parent-buffer meta registers itself on first use, its
 * API type first, and holds one reference to the parent until it is freed.
 */
#include <nmb/buffer.h>
#include <nmb/meta.h>

#include <map>
#include <mutex>
#include <string>

GQuark _nmb_meta_transform_copy = g_quark_from_static_string ("nmb-copy");

namespace {

GQuark tags_quark ()
{
  static GQuark q = g_quark_from_static_string ("nmb-meta-api-tags");
  return q;
}

struct MetaRegistry {
  std::mutex lock;
  std::map<std::string, NmbMetaInfo *> infos;
};

MetaRegistry &meta_registry ()
{
  // Never deleted, so lookups still work while other static objects are destroyed at exit.
  static MetaRegistry *r = new MetaRegistry ();
  return *r;
}

std::mutex &api_lock ()
{
  static std::mutex m;
  return m;
}

gboolean parent_meta_init (NmbMeta *meta, gpointer, NmbBuffer *)
{
  // parent_meta_free tests this pointer, so it must be defined before a parent is stored.
  reinterpret_cast<NmbParentBufferMeta *> (meta)->buffer = nullptr;
  return TRUE;
}

void parent_meta_free (NmbMeta *meta, NmbBuffer *)
{
  auto *pm = reinterpret_cast<NmbParentBufferMeta *> (meta);
  if (pm->buffer)
    nmb_buffer_unref (pm->buffer);
  pm->buffer = nullptr;
}

gboolean parent_meta_transform (NmbBuffer *dest, NmbMeta *meta, NmbBuffer *, GQuark type, gpointer)
{
  if (!NMB_META_TRANSFORM_IS_COPY (type))
    return FALSE;
  auto *pm = reinterpret_cast<NmbParentBufferMeta *> (meta);
  // The region in the transform data is not looked at, so a partial copy also keeps the whole
  // parent alive, through its own reference.
  return nmb_buffer_add_parent_buffer_meta (dest, pm->buffer) != nullptr;
}

} // namespace

extern "C" {

GType nmb_meta_api_type_register (const gchar *api, const gchar **tags)
{
  g_return_val_if_fail (api != nullptr, G_TYPE_INVALID);
  // Held over both lookup and registration, so two threads cannot register the same name at once.
  std::lock_guard guard (api_lock ());
  GType type = g_type_from_name (api);
  if (type != G_TYPE_INVALID)
    return type;
  type = g_pointer_type_register_static (api);
  if (type != G_TYPE_INVALID) {
    /* The tags live as long as the type (the process). */
    gchar **copy = g_strdupv (const_cast<gchar **> (tags));
    // g_strdupv gives NULL for NULL tags; the one-entry array makes such a type yield an empty
    // list, not NULL.
    if (copy == nullptr)
      copy = g_new0 (gchar *, 1);
    g_type_set_qdata (type, tags_quark (), copy);
  }
  return type;
}

gboolean nmb_meta_api_type_has_tag (GType api, GQuark tag)
{
  const gchar *const *tags = nmb_meta_api_type_get_tags (api);
  if (tags == nullptr || tag == 0)
    return FALSE;
  for (; *tags; tags++) {
    // A string that was never made a quark gives 0, which cannot match because tag 0 was refused
    // above.
    if (g_quark_try_string (*tags) == tag)
      return TRUE;
  }
  return FALSE;
}

const gchar *const *nmb_meta_api_type_get_tags (GType api)
{
  if (api == G_TYPE_INVALID)
    return nullptr;
  return static_cast<const gchar *const *> (g_type_get_qdata (api, tags_quark ()));
}

const NmbMetaInfo *nmb_meta_register (GType api, const gchar *impl, gsize size, NmbMetaInitFunction init_func,
                                      NmbMetaFreeFunction free_func, NmbMetaTransformFunction transform_func)
{
  g_return_val_if_fail (api != G_TYPE_INVALID && impl != nullptr, nullptr);
  g_return_val_if_fail (size >= sizeof (NmbMeta), nullptr);
  MetaRegistry &r = meta_registry ();
  std::lock_guard guard (r.lock);
  // Only the name is compared: for a known one, the api, size and functions passed now are
  // ignored.
  auto it = r.infos.find (impl);
  if (it != r.infos.end ())
    return it->second;
  GType type = g_type_from_name (impl);
  if (type == G_TYPE_INVALID)
    type = g_pointer_type_register_static (impl);
  // Never freed, so callers may keep the pointer, as nmb_parent_buffer_meta_get_info does.
  auto *info = g_new0 (NmbMetaInfo, 1);
  info->api = api;
  info->type = type;
  info->size = size;
  info->init_func = init_func;
  info->free_func = free_func;
  info->transform_func = transform_func;
  r.infos[impl] = info;
  return info;
}

const NmbMetaInfo *nmb_meta_get_info (const gchar *impl)
{
  g_return_val_if_fail (impl != nullptr, nullptr);
  MetaRegistry &r = meta_registry ();
  std::lock_guard guard (r.lock);
  auto it = r.infos.find (impl);
  return it == r.infos.end () ? nullptr : it->second;
}

GType nmb_parent_buffer_meta_api_get_type (void)
{
  static const gchar *tags[] = {nullptr};
  static GType type = nmb_meta_api_type_register ("NmbParentBufferMetaAPI", tags);
  return type;
}

const NmbMetaInfo *nmb_parent_buffer_meta_get_info (void)
{
  static const NmbMetaInfo *info =
      nmb_meta_register (NMB_PARENT_BUFFER_META_API_TYPE, "NmbParentBufferMeta", sizeof (NmbParentBufferMeta),
                         parent_meta_init, parent_meta_free, parent_meta_transform);
  return info;
}

NmbParentBufferMeta *nmb_buffer_add_parent_buffer_meta (NmbBuffer *buffer, NmbBuffer *ref)
{
  g_return_val_if_fail (ref != nullptr, nullptr);
  auto *meta = reinterpret_cast<NmbParentBufferMeta *> (
      nmb_buffer_add_meta (buffer, nmb_parent_buffer_meta_get_info (), nullptr));
  // A failed add takes no reference; in either case the caller keeps its own.
  if (meta)
    meta->buffer = nmb_buffer_ref (ref);
  return meta;
}

} // extern "C"
