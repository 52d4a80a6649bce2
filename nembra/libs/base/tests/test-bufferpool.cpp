/*
 * Exercises the buffer pool through its public C calls: how a configuration is stored or refused,
 * what state a buffer is in when it is handed out again, and how acquiring behaves at the maximum,
 * while flushing and after deactivation. The tests that acquire buffers start from active_pool,
 * which configures a pool before activating it. Buffers go back to their pool through a plain
 * unref, so no test makes a separate release call. Two tests block a second thread on the same
 * pool and join it before they check its outcome.
 */
#include <gtest/gtest.h>

#include <nmb/base/bufferpool.h>

#include <atomic>
#include <thread>

namespace {

// Hands back an owned pool that is already active. The checks inside are EXPECTs, so a failed
// setup is recorded but the pool is still returned to the caller. A max of 0 is accepted next to a
// min of 1 or 2, so it does not count as a limit below min.
nmb::BufferPoolPtr active_pool (guint size, guint min, guint max)
{
  nmb::BufferPoolPtr pool (nmb_buffer_pool_new ());
  NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
  nmb_buffer_pool_config_set_params (config, nullptr, size, min, max);
  // set_config takes the config over whether it accepts or refuses it, which is why no test frees
  // one it has passed in.
  EXPECT_TRUE (nmb_buffer_pool_set_config (pool.get (), config));
  EXPECT_TRUE (nmb_buffer_pool_set_active (pool.get (), TRUE));
  return pool;
}

TEST (BufferPoolConfig, ParamsAllocatorAndOptionsRoundTrip)
{
  nmb::BufferPoolPtr pool (nmb_buffer_pool_new ());
  NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
  nmb::CapsRef caps (nmb_caps_from_string ("video/x-raw, format=I420, width=4, height=4"));
  nmb_buffer_pool_config_set_params (config, caps.get (), 24, 2, 5);
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  params.align = 15;
  nmb_buffer_pool_config_set_allocator (config, nullptr, &params);
  nmb_buffer_pool_config_add_option (config, "opt-a");
  nmb_buffer_pool_config_add_option (config, "opt-b");
  // Adding opt-a again changes nothing: the count stays at 2, opt-b keeps index 1, and index 2 is
  // past the end and gives null.
  nmb_buffer_pool_config_add_option (config, "opt-a");
  EXPECT_EQ (nmb_buffer_pool_config_n_options (config), 2u);
  EXPECT_STREQ (nmb_buffer_pool_config_get_option (config, 1), "opt-b");
  EXPECT_EQ (nmb_buffer_pool_config_get_option (config, 2), nullptr);
  // The configured size acts as a lower bound: 24 bytes satisfy a need of 20 but not one of 25.
  EXPECT_TRUE (nmb_buffer_pool_config_validate_params (config, caps.get (), 20, 2, 5));
  EXPECT_FALSE (nmb_buffer_pool_config_validate_params (config, caps.get (), 25, 2, 5));
  ASSERT_TRUE (nmb_buffer_pool_set_config (pool.get (), config));

  // This config is not handed back to the pool, so the test has to free it, here through
  // StructurePtr. The caps read from it are borrowed and get no unref, so they are valid only as
  // long as got is.
  nmb::StructurePtr got (nmb_buffer_pool_get_config (pool.get ()));
  NmbCaps *gcaps;
  guint size, min, max;
  ASSERT_TRUE (nmb_buffer_pool_config_get_params (got.get (), &gcaps, &size, &min, &max));
  EXPECT_TRUE (nmb_caps_is_equal (gcaps, caps.get ()));
  EXPECT_EQ (size, 24u);
  EXPECT_EQ (min, 2u);
  EXPECT_EQ (max, 5u);
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams gparams;
  ASSERT_TRUE (nmb_buffer_pool_config_get_allocator (got.get (), &allocator, &gparams));
  EXPECT_EQ (allocator, nullptr);
  EXPECT_EQ (gparams.align, 15u);
  EXPECT_TRUE (nmb_buffer_pool_config_has_option (got.get (), "opt-a"));
}

TEST (BufferPoolConfig, RefusedWhileActiveOrInconsistent)
{
  nmb::BufferPoolPtr pool (nmb_buffer_pool_new ());
  /* No size: activation fails. */
  EXPECT_FALSE (nmb_buffer_pool_set_active (pool.get (), TRUE));
  NmbStructure *config = nmb_buffer_pool_get_config (pool.get ());
  // A minimum of 4 above a maximum of 2 cannot be met, so the config is refused although it has a
  // size.
  nmb_buffer_pool_config_set_params (config, nullptr, 16, 4, 2);
  EXPECT_FALSE (nmb_buffer_pool_set_config (pool.get (), config));

  auto active = active_pool (16, 0, 0);
  config = nmb_buffer_pool_get_config (active.get ());
  // Apart from the size, these are the values active_pool was given, so the refusal comes from the
  // pool being active.
  nmb_buffer_pool_config_set_params (config, nullptr, 32, 0, 0);
  EXPECT_FALSE (nmb_buffer_pool_set_config (active.get (), config));
  EXPECT_TRUE (nmb_buffer_pool_set_active (active.get (), FALSE));
}

TEST (BufferPool, ReleasedBuffersComeBackClean)
{
  auto pool = active_pool (16, 1, 0);
  NmbBuffer *buffer = nullptr;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  ASSERT_NE (buffer, nullptr);
  EXPECT_EQ (buffer->pool, pool.get ());
  EXPECT_EQ (nmb_buffer_get_size (buffer), 16u);
  // With a single preallocated buffer in circulation, the second acquire can be checked against
  // this address.
  NmbBuffer *first = buffer;
  // Leaves three traces, a timestamp, a flag and a meta, and each is looked for again after the
  // second acquire.
  buffer->pts = 5;
  NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DISCONT);
  nmb_buffer_add_parent_buffer_meta (buffer, nmb::BufferRef (nmb_buffer_new ()).get ());
  nmb_buffer_unref (buffer);

  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  EXPECT_EQ (buffer, first);
  EXPECT_EQ (buffer->pts, NMB_CLOCK_TIME_NONE);
  EXPECT_FALSE (NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT));
  EXPECT_EQ (nmb_buffer_get_n_meta (buffer, NMB_PARENT_BUFFER_META_API_TYPE), 0u);
  nmb_buffer_unref (buffer);
  EXPECT_TRUE (nmb_buffer_pool_set_active (pool.get (), FALSE));
}

TEST (BufferPool, ResizedBuffersAreNotReused)
{
  // The maximum of 1 is what makes this test work: a second buffer can be had only if the first
  // gave up its slot.
  auto pool = active_pool (16, 0, 1);
  NmbBuffer *buffer = nullptr;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  nmb_buffer_set_size (buffer, 8);
  nmb_buffer_unref (buffer);
  /* The damaged one was dropped, so the single slot is free for a fresh buffer. */
  NmbBufferPoolAcquireParams params{};
  // Without this flag, a slot that was still taken would hang the test instead of failing it.
  params.flags = NMB_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, &params), NMB_FLOW_OK);
  EXPECT_EQ (nmb_buffer_get_size (buffer), 16u);
  nmb_buffer_unref (buffer);
}

TEST (BufferPool, MaximumReachedWaitsOrReturnsEosWithoutWaiting)
{
  auto pool = active_pool (8, 0, 1);
  NmbBuffer *held = nullptr, *other = nullptr;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &held, nullptr), NMB_FLOW_OK);
  NmbBufferPoolAcquireParams params{};
  params.flags = NMB_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  EXPECT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &other, &params), NMB_FLOW_EOS);
  EXPECT_EQ (other, nullptr);

  // Stays false if the acquire fails, so the last check covers both the flow result and the
  // identity of the buffer.
  std::atomic<bool> got{false};
  std::thread waiter ([&] {
    NmbBuffer *b = nullptr;
    if (nmb_buffer_pool_acquire_buffer (pool.get (), &b, nullptr) == NMB_FLOW_OK) {
      got = (b == held);
      nmb_buffer_unref (b);
    }
  });
  // Has to come before the join, because the waiter can finish only once this buffer is back. It
  // makes no difference whether the waiter is already blocked or has yet to ask.
  nmb_buffer_unref (held);
  waiter.join ();
  EXPECT_TRUE (got);
}

TEST (BufferPool, FlushingWakesWaitersAndInactivePoolsRefuse)
{
  auto pool = active_pool (8, 0, 1);
  NmbBuffer *held = nullptr;
  ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &held, nullptr), NMB_FLOW_OK);
  std::atomic<int> result{1};
  std::thread waiter ([&] {
    NmbBuffer *b = nullptr;
    result = nmb_buffer_pool_acquire_buffer (pool.get (), &b, nullptr);
  });
  /* Flushing is sticky until cleared, so it reaches the waiter whether or not it waits yet. */
  nmb_buffer_pool_set_flushing (pool.get (), TRUE);
  // The only buffer is still in held, so flushing is the waiter's one way out.
  waiter.join ();
  EXPECT_EQ (result, NMB_FLOW_FLUSHING);
  // Cleared first, so that the FLUSHING result below comes from the pool being inactive and not
  // from this flag.
  nmb_buffer_pool_set_flushing (pool.get (), FALSE);

  /* Deactivated with a buffer out: that buffer is freed when it comes back. */
  EXPECT_TRUE (nmb_buffer_pool_set_active (pool.get (), FALSE));
  NmbBuffer *b = nullptr;
  EXPECT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &b, nullptr), NMB_FLOW_FLUSHING);
  nmb_buffer_unref (held);
  // Only the test's own reference remains, so the returning buffer has given up the one it kept on
  // the pool.
  EXPECT_EQ (G_OBJECT (pool.get ())->ref_count, 1u);
}

TEST (BufferPool, OutstandingBuffersKeepThePoolAlive)
{
  // Declared outside the block so that it outlives the pool pointer, which drops its reference at
  // the closing brace.
  NmbBuffer *buffer = nullptr;
  {
    auto pool = active_pool (8, 2, 0);
    ASSERT_EQ (nmb_buffer_pool_acquire_buffer (pool.get (), &buffer, nullptr), NMB_FLOW_OK);
  }
  /* The pool is gone from our hands but lives on through the buffer, and takes it back. */
  ASSERT_NE (buffer->pool, nullptr);
  EXPECT_TRUE (NMB_IS_BUFFER_POOL (buffer->pool));
  nmb_buffer_unref (buffer);
}

} // namespace
