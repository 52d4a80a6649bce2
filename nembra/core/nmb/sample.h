/* NmbSample: a buffer (or buffer list) together with the caps, segment and extra information
 * needed to interpret it, as handed out by sinks ("last-sample") and application sinks. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/bufferlist.h>
#include <nmb/caps.h>
#include <nmb/miniobject.h>
#include <nmb/segment.h>
#include <nmb/structure.h>

G_BEGIN_DECLS

typedef struct _NmbSample NmbSample;

#define NMB_TYPE_SAMPLE (nmb_sample_get_type ())
#define NMB_IS_SAMPLE(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_SAMPLE)
#define NMB_SAMPLE_CAST(obj) ((NmbSample *)(obj))
/* Boxed "NmbSample". */
GType nmb_sample_get_type (void);

/* Every argument may be NULL. buffer and caps are referenced, segment copied, info taken. */
NmbSample *nmb_sample_new (NmbBuffer *buffer, NmbCaps *caps, const NmbSegment *segment, NmbStructure *info);

static inline NmbSample *nmb_sample_ref (NmbSample *sample)
{
  return (NmbSample *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (sample));
}
static inline void nmb_sample_unref (NmbSample *sample)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (sample));
}
NmbSample *nmb_sample_copy (const NmbSample *sample);
#define nmb_sample_is_writable(s) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (s))

/* Borrowed, may be NULL. The segment is never NULL (an undefined-format segment when none was
 * given). */
NmbBuffer *nmb_sample_get_buffer (NmbSample *sample);
NmbCaps *nmb_sample_get_caps (NmbSample *sample);
NmbSegment *nmb_sample_get_segment (NmbSample *sample);
const NmbStructure *nmb_sample_get_info (NmbSample *sample);
NmbBufferList *nmb_sample_get_buffer_list (NmbSample *sample);

/* Setters need a writable sample. */
void nmb_sample_set_buffer (NmbSample *sample, NmbBuffer *buffer);
void nmb_sample_set_caps (NmbSample *sample, NmbCaps *caps);
void nmb_sample_set_segment (NmbSample *sample, const NmbSegment *segment);
/* Takes info; FALSE (info freed) when the sample is not writable. */
gboolean nmb_sample_set_info (NmbSample *sample, NmbStructure *info);
void nmb_sample_set_buffer_list (NmbSample *sample, NmbBufferList *buffer_list);

G_END_DECLS
