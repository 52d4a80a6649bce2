/*
 * Fits subclasses that make whole buffers under the base source's offset-and-size create hook: the
 * installed create ignores both arguments and calls the subclass's create if there is one,
 * otherwise alloc and then fill. The default alloc takes a buffer from the negotiated pool or,
 * failing a size match, allocates one.
 */
#include <nmb/base/pushsrc.h>

#include <nmb/base/bufferpool.h>

#include <nmb/buffer.h>

G_DEFINE_ABSTRACT_TYPE (NmbPushSrc, nmb_push_src, NMB_TYPE_BASE_SRC)

namespace {

NmbFlowReturn push_src_create (NmbBaseSrc *bsrc, guint64, guint, NmbBuffer **buf)
{
  auto *src = NMB_PUSH_SRC (bsrc);
  auto *klass = NMB_PUSH_SRC_GET_CLASS (src);
  if (klass->create)
    return klass->create (src, buf);
  if (!klass->alloc)
    return NMB_FLOW_NOT_SUPPORTED;
  NmbFlowReturn ret = klass->alloc (src, buf);
  if (ret != NMB_FLOW_OK)
    return ret;
  if (klass->fill) {
    ret = klass->fill (src, *buf);
    if (ret != NMB_FLOW_OK) {
      // The half-made buffer is dropped and the pointer cleared, so the caller gets an error with
      // no buffer attached.
      nmb_buffer_unref (*buf);
      *buf = nullptr;
    }
  }
  return ret;
}

NmbFlowReturn push_src_alloc (NmbPushSrc *src, NmbBuffer **buf)
{
  auto *bsrc = NMB_BASE_SRC (src);
  guint blocksize = nmb_base_src_get_blocksize (bsrc);
  /* The negotiated pool serves while its buffers have the size asked for. */
  if (NmbBufferPool *pool = nmb_base_src_get_buffer_pool (bsrc)) {
    NmbStructure *config = nmb_buffer_pool_get_config (pool);
    guint size = 0;
    nmb_buffer_pool_config_get_params (config, nullptr, &size, nullptr, nullptr);
    nmb_structure_free (config);
    NmbFlowReturn ret = NMB_FLOW_ERROR;
    // With a blocksize of 4096, a pool of 8192-byte buffers is passed over; on a match the acquire
    // result stands, even FLUSHING, with no fallback to allocation.
    if (size == blocksize)
      ret = nmb_buffer_pool_acquire_buffer (pool, buf, nullptr);
    nmb_object_unref (pool);
    if (size == blocksize)
      return ret;
  }
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params;
  nmb_base_src_get_allocator (bsrc, &allocator, &params);
  *buf = nmb_buffer_new_allocate (allocator, blocksize, &params);
  if (allocator)
    nmb_object_unref (allocator);
  return *buf ? NMB_FLOW_OK : NMB_FLOW_ERROR;
}

} // namespace

static void nmb_push_src_class_init (NmbPushSrcClass *klass)
{
  NMB_BASE_SRC_CLASS (klass)->create = push_src_create;
  klass->alloc = push_src_alloc;
}

static void nmb_push_src_init (NmbPushSrc *) {}
