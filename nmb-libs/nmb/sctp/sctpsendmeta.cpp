/*
 * Registers the SCTP send meta with the framework and attaches it to buffers. The first request
 * for its info registers the API type, then the implementation with its init and transform
 * callbacks. The transform goes through the same add function as callers do, so a transformed
 * buffer gets a meta of its own holding the source's four settings.
 */
#include "sctpsendmeta.h"

#include "sctpbufferguard.h"

// Four 4-byte fields follow the 16-byte NmbMeta base: 16 + 4 * 4 = 32. An added field stops the
// build here.
static_assert (sizeof (NmbSctpSendMeta) == 32, "send meta layout is part of the ABI");

namespace {

gboolean send_meta_init (NmbMeta *meta, gpointer, NmbBuffer *)
{
  auto *m = reinterpret_cast<NmbSctpSendMeta *> (meta);
  m->ppid = 0;
  m->ordered = TRUE;
  m->pr = NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE;
  m->pr_param = 0;
  return TRUE;
}

// Delivery settings belong to the whole message, so every kind of transform carries them over.
gboolean send_meta_transform (NmbBuffer *transbuf, NmbMeta *meta, NmbBuffer *, GQuark, gpointer)
{
  const auto *src = reinterpret_cast<const NmbSctpSendMeta *> (meta);
  nmb_sctp_buffer_add_send_meta (transbuf, src->ppid, src->ordered, src->pr, src->pr_param);
  return TRUE;
}

} // namespace

extern "C" {

GType nmb_sctp_send_meta_api_get_type (void)
{
  static gsize type = 0;
  if (g_once_init_enter (&type)) {
    const gchar *tags[] = {nullptr};
    g_once_init_leave (&type, nmb_meta_api_type_register ("NmbSctpSendMetaAPI", tags));
  }
  return type;
}

const NmbMetaInfo *nmb_sctp_send_meta_get_info (void)
{
  static const NmbMetaInfo *info = nullptr;
  // Threads racing on the first call wait for a single registration; later calls return the stored
  // pointer.
  if (g_once_init_enter (&info)) {
    const NmbMetaInfo *registered =
        nmb_meta_register (NMB_SCTP_SEND_META_API_TYPE, "NmbSctpSendMeta", sizeof (NmbSctpSendMeta), send_meta_init,
                           nullptr, send_meta_transform);
    g_once_init_leave (&info, registered);
  }
  return info;
}

NmbSctpSendMeta *nmb_sctp_buffer_add_send_meta (NmbBuffer *buffer, guint32 ppid, gboolean ordered,
                                                NmbSctpSendMetaPartiallyReliability pr, guint32 pr_param)
{
  if (!nmb::sctp::require_buffer (buffer, "nmb_sctp_buffer_add_send_meta"))
    return nullptr;
  auto *meta = reinterpret_cast<NmbSctpSendMeta *> (nmb_buffer_add_meta (buffer, NMB_SCTP_SEND_META_INFO, nullptr));
  // The given values replace the defaults from send_meta_init; a NULL result is passed on to the
  // caller.
  if (meta) {
    meta->ppid = ppid;
    meta->ordered = ordered;
    meta->pr = pr;
    meta->pr_param = pr_param;
  }
  return meta;
}

} // extern "C"
