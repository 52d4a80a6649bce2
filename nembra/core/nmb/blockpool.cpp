#include <nmb/blockpool-private.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace {

#if defined(__SANITIZE_ADDRESS__)
/* The address checker finds a use after free or an overflow only in blocks that really go back
 * to the heap, exactly as large as asked for. */
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

/* Size classes 128 bytes to 16 KiB: records and small buffers. Larger blocks (pictures) come
 * from buffer pools or are rare enough for the heap. */
constexpr gsize kSmallest = 128;
constexpr int kClasses = 8;
constexpr gsize kLargest = kSmallest << (kClasses - 1);
/* A batch holds about this many bytes (4 to 64 blocks); a thread keeps at most two batches per
 * class and the depot eight. */
constexpr gsize kBatchBytes = 32 * 1024;
constexpr int kDepotBatches = 8;

int class_of (gsize size)
{
  int c = 0;
  for (gsize s = kSmallest; s < size; s <<= 1)
    c++;
  return c;
}

constexpr gsize class_size (int c)
{
  return kSmallest << c;
}

constexpr int batch_blocks (int c)
{
  return (int)std::clamp<gsize> (kBatchBytes / class_size (c), 4, 64);
}

/* Free blocks chain through their first word. */
struct List {
  void *head = nullptr;
  int n = 0;
  void push (void *block)
  {
    *static_cast<void **> (block) = head;
    head = block;
    n++;
  }
  void *pop ()
  {
    void *block = head;
    head = *static_cast<void **> (block);
    n--;
    return block;
  }
};

void free_list (List list)
{
  while (list.n > 0)
    g_free (list.pop ());
}

struct Depot {
  std::mutex lock;
  std::array<List, kDepotBatches> batches[kClasses];
  int count[kClasses] = {};
};

/* Never destroyed: threads that end after main still give their blocks back. */
Depot &depot ()
{
  static Depot *d = new Depot ();
  return *d;
}

void depot_put (int c, List batch)
{
  Depot &d = depot ();
  {
    std::lock_guard<std::mutex> guard (d.lock);
    if (d.count[c] < kDepotBatches) {
      d.batches[c][d.count[c]++] = batch;
      return;
    }
  }
  free_list (batch);
}

List depot_take (int c)
{
  Depot &d = depot ();
  std::lock_guard<std::mutex> guard (d.lock);
  if (d.count[c] == 0)
    return {};
  return d.batches[c][--d.count[c]];
}

/* Per thread and class: the blocks in use next, and one full batch in reserve, so that a thread
 * freeing and allocating in turn at a batch boundary does not go to the depot each time. */
struct ClassCache {
  List current;
  List spare;
};

/* Trivially destructible, so it may still be read while the thread ends (the `closed` flag then
 * sends blocks to the heap); the Reaper below empties it. */
struct ThreadCache {
  ClassCache classes[kClasses];
  bool armed = false;
  bool closed = false;
};
thread_local ThreadCache cache;

struct Reaper {
  bool armed = false;
  ~Reaper ()
  {
    cache.closed = true;
    for (ClassCache &cc : cache.classes) {
      free_list (cc.current);
      free_list (cc.spare);
      cc = ClassCache{};
    }
  }
};
thread_local Reaper reaper;

ThreadCache *thread_cache ()
{
  if (G_UNLIKELY (!cache.armed)) {
    cache.armed = true;
    reaper.armed = true; /* constructs the reaper: its destructor runs when the thread ends */
  }
  return cache.closed ? nullptr : &cache;
}

} // namespace

namespace nmb::priv {

gsize block_size_for (gsize size)
{
  if (!kPooled || size > kLargest)
    return size;
  return class_size (class_of (size));
}

void *block_alloc (gsize size)
{
  if (!kPooled || size > kLargest)
    return g_malloc (size);
  const int c = class_of (size);
  ThreadCache *tc = thread_cache ();
  if (G_UNLIKELY (!tc))
    return g_malloc (class_size (c));
  ClassCache &cc = tc->classes[c];
  if (G_UNLIKELY (cc.current.n == 0)) {
    if (cc.spare.n > 0) {
      cc.current = cc.spare;
      cc.spare = {};
    } else {
      cc.current = depot_take (c);
      if (cc.current.n == 0)
        return g_malloc (class_size (c));
    }
  }
  return cc.current.pop ();
}

void block_free (void *block, gsize size)
{
  if (!kPooled || size > kLargest) {
    g_free (block);
    return;
  }
  const int c = class_of (size);
  ThreadCache *tc = thread_cache ();
  if (G_UNLIKELY (!tc)) {
    g_free (block);
    return;
  }
  ClassCache &cc = tc->classes[c];
  if (G_UNLIKELY (cc.current.n == batch_blocks (c))) {
    if (cc.spare.n > 0)
      depot_put (c, cc.spare);
    cc.spare = cc.current;
    cc.current = {};
  }
  cc.current.push (block);
}

} // namespace nmb::priv
