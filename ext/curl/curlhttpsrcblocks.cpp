#include "curlhttpsrcblocks.h"

namespace nmb::curl {

namespace {

struct Handout {
  BodyBlocks *blocks;
  guint8 *block;
};

void give_back (gpointer data)
{
  auto *handout = static_cast<Handout *> (data);
  handout->blocks->release (handout->block);
  handout->blocks->unref ();
  delete handout;
}

} // namespace

BodyBlocks *BodyBlocks::create (gsize block_size, guint keep)
{
  return new BodyBlocks (block_size, keep);
}

BodyBlocks::~BodyBlocks ()
{
  for (guint8 *block : free_)
    g_free (block);
}

void BodyBlocks::ref ()
{
  refs_.fetch_add (1, std::memory_order_relaxed);
}

void BodyBlocks::unref ()
{
  if (refs_.fetch_sub (1, std::memory_order_acq_rel) == 1)
    delete this;
}

guint8 *BodyBlocks::acquire ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (!free_.empty ()) {
      guint8 *block = free_.back ();
      free_.pop_back ();
      return block;
    }
  }
  return (guint8 *)g_malloc (block_size_);
}

void BodyBlocks::release (guint8 *block)
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (free_.size () < keep_) {
      free_.push_back (block);
      return;
    }
  }
  g_free (block);
}

NmbBuffer *BodyBlocks::wrap (guint8 *block, gsize len)
{
  ref ();
  return nmb_buffer_new_wrapped_full ((NmbMemoryFlags)0, block, block_size_, 0, len, new Handout{this, block},
                                      give_back);
}

} // namespace nmb::curl
