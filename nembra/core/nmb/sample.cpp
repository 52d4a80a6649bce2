/*
 * Bundles a buffer or buffer list with caps, a segment and an info structure in one
 * reference-counted mini object. nmb_sample_new builds the object and installs sample_copy and
 * sample_free as its callbacks. The getters hand out the stored pointers without adding
 * references, and the setters change a sample only while it is writable. The info structure is
 * tied to its sample through the sample's own refcount, so that link is cut before the structure
 * is freed.
 */
#include <nmb/printf.h>
#include <nmb/typeregistration-private.h>
#include <nmb/sample.h>

namespace {

// The layout behind the opaque NmbSample. mini_object must stay the first member, because the
// casts between NmbSample, NmbMiniObject and this type rely on it sitting at offset zero.
struct SampleImpl {
  NmbMiniObject mini_object;
  NmbBuffer *buffer;
  NmbCaps *caps;
  NmbSegment segment;
  NmbStructure *info;
  NmbBufferList *buffer_list;
};

SampleImpl *impl (NmbSample *s)
{
  return reinterpret_cast<SampleImpl *> (s);
}

void sample_free (NmbMiniObject *obj)
{
  auto *si = reinterpret_cast<SampleImpl *> (obj);
  if (si->buffer)
    nmb_buffer_unref (si->buffer);
  if (si->caps)
    nmb_caps_unref (si->caps);
  if (si->info) {
    // The structure still points at the refcount inside this sample, so it is detached before it
    // is freed and before the sample's memory goes away.
    nmb_structure_set_parent_refcount (si->info, nullptr);
    nmb_structure_free (si->info);
  }
  if (si->buffer_list)
    nmb_buffer_list_unref (si->buffer_list);
  g_free (si);
}

NmbMiniObject *sample_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_sample_copy (reinterpret_cast<const NmbSample *> (obj)));
}

bool writable (NmbSample *s)
{
  return nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (s));
}

gchar *print_sample (gconstpointer p)
{
  auto *s = static_cast<NmbSample *> (const_cast<gpointer> (p));
  SampleImpl *si = impl (s);
  // The fallback text is duplicated so that the single g_free below fits both cases.
  gchar *caps = si->caps ? nmb_caps_to_string (si->caps) : g_strdup ("(NULL)");
  gchar *out = g_strdup_printf ("sample %p: buffer %p, caps %s", p, (void *)si->buffer, caps);
  g_free (caps);
  return out;
}

} // namespace

struct _NmbSample {
  NmbMiniObject mini_object;
};

extern "C" {

GType nmb_sample_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::mini_object_boxed_type_once (id, "NmbSample", print_sample);
}

NmbSample *nmb_sample_new (NmbBuffer *buffer, NmbCaps *caps, const NmbSegment *segment, NmbStructure *info)
{
  // Zeroed memory leaves buffer_list null, which sample_free and the getter rely on, as no
  // argument here supplies one.
  auto *si = g_new0 (SampleImpl, 1);
  nmb_mini_object_init (&si->mini_object, 0, NMB_TYPE_SAMPLE, sample_copy, nullptr, sample_free);
  si->buffer = buffer ? nmb_buffer_ref (buffer) : nullptr;
  si->caps = caps ? nmb_caps_ref (caps) : nullptr;
  if (segment)
    si->segment = *segment;
  else
    nmb_segment_init (&si->segment, NMB_FORMAT_UNDEFINED);
  if (info) {
    // A structure can have one parent at a time. If info already has one, the sample is still
    // created, but without any info.
    if (!nmb_structure_set_parent_refcount (info, &si->mini_object.refcount)) {
      g_critical ("nmb_sample_new: info structure already has a parent");
      info = nullptr;
    }
    si->info = info;
  }
  return reinterpret_cast<NmbSample *> (si);
}

// Buffer, caps and buffer list are shared with the source by reference, while info is duplicated,
// since one structure cannot belong to two samples. The new sample adopts that duplicate.
NmbSample *nmb_sample_copy (const NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, nullptr);
  SampleImpl *src = impl (const_cast<NmbSample *> (sample));
  NmbSample *copy =
      nmb_sample_new (src->buffer, src->caps, &src->segment, src->info ? nmb_structure_copy (src->info) : nullptr);
  if (src->buffer_list)
    impl (copy)->buffer_list = nmb_buffer_list_ref (src->buffer_list);
  return copy;
}

NmbBuffer *nmb_sample_get_buffer (NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, nullptr);
  return impl (sample)->buffer;
}

NmbCaps *nmb_sample_get_caps (NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, nullptr);
  return impl (sample)->caps;
}

// The result points into the sample itself, so it is valid only as long as the sample lives.
NmbSegment *nmb_sample_get_segment (NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, nullptr);
  return &impl (sample)->segment;
}

const NmbStructure *nmb_sample_get_info (NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, nullptr);
  return impl (sample)->info;
}

NmbBufferList *nmb_sample_get_buffer_list (NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, nullptr);
  return impl (sample)->buffer_list;
}

void nmb_sample_set_buffer (NmbSample *sample, NmbBuffer *buffer)
{
  g_return_if_fail (sample != nullptr && writable (sample));
  nmb_mini_object_replace (reinterpret_cast<NmbMiniObject **> (&impl (sample)->buffer), NMB_MINI_OBJECT_CAST (buffer));
}

void nmb_sample_set_caps (NmbSample *sample, NmbCaps *caps)
{
  g_return_if_fail (sample != nullptr && writable (sample));
  nmb_mini_object_replace (reinterpret_cast<NmbMiniObject **> (&impl (sample)->caps), NMB_MINI_OBJECT_CAST (caps));
}

void nmb_sample_set_segment (NmbSample *sample, const NmbSegment *segment)
{
  g_return_if_fail (sample != nullptr && writable (sample));
  if (segment)
    impl (sample)->segment = *segment;
  else
    nmb_segment_init (&impl (sample)->segment, NMB_FORMAT_UNDEFINED);
}

gboolean nmb_sample_set_info (NmbSample *sample, NmbStructure *info)
{
  g_return_val_if_fail (sample != nullptr, FALSE);
  if (!writable (sample)) {
    if (info)
      nmb_structure_free (info);
    return FALSE;
  }
  // The new structure is claimed before the old one is released, so a refusal returns with the
  // sample's current info intact. A null info skips the claim and simply clears the field.
  if (info && !nmb_structure_set_parent_refcount (info, &impl (sample)->mini_object.refcount))
    return FALSE;
  SampleImpl *si = impl (sample);
  if (si->info) {
    nmb_structure_set_parent_refcount (si->info, nullptr);
    nmb_structure_free (si->info);
  }
  si->info = info;
  return TRUE;
}

void nmb_sample_set_buffer_list (NmbSample *sample, NmbBufferList *buffer_list)
{
  g_return_if_fail (sample != nullptr && writable (sample));
  nmb_mini_object_replace (reinterpret_cast<NmbMiniObject **> (&impl (sample)->buffer_list),
                           NMB_MINI_OBJECT_CAST (buffer_list));
}

} // extern "C"
