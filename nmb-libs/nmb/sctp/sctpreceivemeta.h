/* Receive metadata: the payload protocol identifier an SCTP message arrived with. */
#pragma once

#include <nmb/buffer.h>
#include <nmb/meta.h>

G_BEGIN_DECLS

#define NMB_SCTP_RECEIVE_META_API_TYPE (nmb_sctp_receive_meta_api_get_type ())
#define NMB_SCTP_RECEIVE_META_INFO (nmb_sctp_receive_meta_get_info ())

typedef struct _NmbSctpReceiveMeta NmbSctpReceiveMeta;

struct _NmbSctpReceiveMeta {
  NmbMeta meta;
  guint32 ppid;
};

/* "NmbSctpReceiveMetaAPI", registered on first use. */
GType nmb_sctp_receive_meta_api_get_type (void);
/* The implementation "NmbSctpReceiveMeta", registered on first use. */
const NmbMetaInfo *nmb_sctp_receive_meta_get_info (void);
/* Attaches receive metadata carrying ppid; NULL (with a critical warning) for a non-buffer. */
NmbSctpReceiveMeta *nmb_sctp_buffer_add_receive_meta (NmbBuffer *buffer, guint32 ppid);

#define nmb_sctp_buffer_get_receive_meta(b)                                                                            \
  ((NmbSctpReceiveMeta *)nmb_buffer_get_meta ((b), NMB_SCTP_RECEIVE_META_API_TYPE))

G_END_DECLS
