/* NmbPipeline: the top-level bin with a bus, a clock and the running time. */
#pragma once

#include <nmb/bin.h>

G_BEGIN_DECLS

#define NMB_TYPE_PIPELINE (nmb_pipeline_get_type ())
#define NMB_PIPELINE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PIPELINE, NmbPipeline))
#define NMB_IS_PIPELINE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PIPELINE))
#define NMB_PIPELINE_CAST(obj) ((NmbPipeline *)(obj))

typedef struct _NmbPipeline NmbPipeline;
typedef struct _NmbPipelineClass NmbPipelineClass;
typedef struct _NmbPipelinePrivate NmbPipelinePrivate;

typedef enum {
  NMB_PIPELINE_FLAG_FIXED_CLOCK = (NMB_BIN_FLAG_LAST << 0),
  NMB_PIPELINE_FLAG_LAST = (NMB_BIN_FLAG_LAST << 4)
} NmbPipelineFlags;

struct _NmbPipeline {
  NmbBin bin;
  /*< public >*/
  NmbClock *fixed_clock;
  NmbClockTime stream_time;
  NmbClockTime delay;
  /*< private >*/
  NmbPipelinePrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbPipelineClass {
  NmbBinClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_pipeline_get_type (void);

NmbElement *nmb_pipeline_new (const gchar *name);
NmbBus *nmb_pipeline_get_bus (NmbPipeline *pipeline); /* new reference */

/* Makes the pipeline use `clock` (NULL: none, everything runs as fast as it can) until
 * nmb_pipeline_auto_clock. */
void nmb_pipeline_use_clock (NmbPipeline *pipeline, NmbClock *clock);
gboolean nmb_pipeline_set_clock (NmbPipeline *pipeline, NmbClock *clock);
NmbClock *nmb_pipeline_get_clock (NmbPipeline *pipeline); /* new reference */
NmbClock *nmb_pipeline_get_pipeline_clock (NmbPipeline *pipeline);
void nmb_pipeline_auto_clock (NmbPipeline *pipeline);

void nmb_pipeline_set_delay (NmbPipeline *pipeline, NmbClockTime delay);
NmbClockTime nmb_pipeline_get_delay (NmbPipeline *pipeline);
/* NMB_CLOCK_TIME_NONE (the default) means computed by the latency query. */
void nmb_pipeline_set_latency (NmbPipeline *pipeline, NmbClockTime latency);
NmbClockTime nmb_pipeline_get_latency (NmbPipeline *pipeline);
/* When TRUE (the default) going to NULL flushes the bus. */
void nmb_pipeline_set_auto_flush_bus (NmbPipeline *pipeline, gboolean auto_flush);
gboolean nmb_pipeline_get_auto_flush_bus (NmbPipeline *pipeline);

G_END_DECLS
