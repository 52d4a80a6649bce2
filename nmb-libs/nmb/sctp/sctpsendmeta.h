/* Send metadata: how the sender should deliver a buffer over SCTP (PPID, ordering and the
 * partial-reliability policy). */
#pragma once

#include <nmb/buffer.h>
#include <nmb/meta.h>

G_BEGIN_DECLS

#define NMB_SCTP_SEND_META_API_TYPE (nmb_sctp_send_meta_api_get_type ())
#define NMB_SCTP_SEND_META_INFO (nmb_sctp_send_meta_get_info ())

/* Partial-reliability policies. Values beyond these pass through unchanged. */
typedef enum {
  NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE = 0, /* fully reliable */
  NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_TTL,      /* pr_param: lifetime in milliseconds */
  NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_BUF,      /* pr_param: send-buffer limit */
  NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_RTX,      /* pr_param: retransmission count */
  /*< private >*/
  /* Keeps the type 32 bits wide and any policy a peer defines a valid value of it. */
  _NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_MAX = 0x7fffffff
} NmbSctpSendMetaPartiallyReliability;

typedef struct _NmbSctpSendMeta NmbSctpSendMeta;

struct _NmbSctpSendMeta {
  NmbMeta meta;
  guint32 ppid;
  gboolean ordered;
  NmbSctpSendMetaPartiallyReliability pr;
  guint32 pr_param;
};

/* "NmbSctpSendMetaAPI", registered on first use. */
GType nmb_sctp_send_meta_api_get_type (void);
/* The implementation "NmbSctpSendMeta", registered on first use. */
const NmbMetaInfo *nmb_sctp_send_meta_get_info (void);
/* Attaches send metadata with all four fields; NULL (with a critical warning) for a non-buffer. */
NmbSctpSendMeta *nmb_sctp_buffer_add_send_meta (NmbBuffer *buffer, guint32 ppid, gboolean ordered,
                                                NmbSctpSendMetaPartiallyReliability pr, guint32 pr_param);

#define nmb_sctp_buffer_get_send_meta(b) ((NmbSctpSendMeta *)nmb_buffer_get_meta ((b), NMB_SCTP_SEND_META_API_TYPE))

G_END_DECLS
