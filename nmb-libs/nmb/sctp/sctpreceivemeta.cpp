/*
 * Attaches an SCTP payload protocol identifier (PPID) to a buffer as metadata. The API type and
 * the meta info are each registered on first use and then cached. Adding the meta checks the
 * buffer, lets the init hook zero the PPID, then stores the caller's value. The transform hook
 * uses the same add function to carry the PPID to a new buffer.
 */
#include "sctpreceivemeta.h"

#include "sctpbufferguard.h"

// Changing the struct's size would break already compiled callers, so it fails the build.
static_assert (sizeof (NmbSctpReceiveMeta) == 24, "receive meta layout is part of the ABI");

namespace {

gboolean receive_meta_init (NmbMeta *meta, gpointer, NmbBuffer *)
{
  reinterpret_cast<NmbSctpReceiveMeta *> (meta)->ppid = 0;
  return TRUE;
}

// Every kind of transform keeps the PPID: it describes the message, not a byte range of it.
gboolean receive_meta_transform (NmbBuffer *transbuf, NmbMeta *meta, NmbBuffer *, GQuark, gpointer)
{
  const auto *src = reinterpret_cast<const NmbSctpReceiveMeta *> (meta);
  if (NmbSctpReceiveMeta *dst = nmb_sctp_buffer_add_receive_meta (transbuf, src->ppid))
    dst->ppid = src->ppid;
  return TRUE;
}

} // namespace

extern "C" {

GType nmb_sctp_receive_meta_api_get_type (void)
{
  static gsize type = 0;
  // Lets one thread register while others wait for the result.
  if (g_once_init_enter (&type)) {
    const gchar *tags[] = {nullptr};
    g_once_init_leave (&type, nmb_meta_api_type_register ("NmbSctpReceiveMetaAPI", tags));
  }
  return type;
}

const NmbMetaInfo *nmb_sctp_receive_meta_get_info (void)
{
  static const NmbMetaInfo *info = nullptr;
  if (g_once_init_enter (&info)) {
    const NmbMetaInfo *registered =
        nmb_meta_register (NMB_SCTP_RECEIVE_META_API_TYPE, "NmbSctpReceiveMeta", sizeof (NmbSctpReceiveMeta),
                           receive_meta_init, nullptr, receive_meta_transform);
    g_once_init_leave (&info, registered);
  }
  return info;
}

NmbSctpReceiveMeta *nmb_sctp_buffer_add_receive_meta (NmbBuffer *buffer, guint32 ppid)
{
  if (!nmb::sctp::require_buffer (buffer, "nmb_sctp_buffer_add_receive_meta"))
    return nullptr;
  auto *meta =
      reinterpret_cast<NmbSctpReceiveMeta *> (nmb_buffer_add_meta (buffer, NMB_SCTP_RECEIVE_META_INFO, nullptr));
  if (meta)
    meta->ppid = ppid;
  return meta;
}

} // extern "C"
