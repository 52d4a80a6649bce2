/*
 * Holds one process-wide hooks pointer; the release store pairs with the acquire load, so readers
 * see a filled-in table.
 */
#include "nmb/validate/base/test-file-hooks.h"

#include <atomic>

namespace nmb::validate {

namespace {
std::atomic<const TestFileHooks *> hooks{nullptr};
} // namespace

void set_test_file_hooks (const TestFileHooks *test_file)
{
  hooks.store (test_file, std::memory_order_release);
}

const TestFileHooks *test_file_hooks ()
{
  return hooks.load (std::memory_order_acquire);
}

} // namespace nmb::validate
