/*
 * Checks buffers, memories, metas and buffer lists by filling them with short texts and comparing
 * bytes, sizes, pointers and reference counts. Many tests build a buffer from several separately
 * owned memories, then read it back in one of two ways: by mapping, which can merge the memories,
 * or by extracting, which leaves them as they are. The choice matters wherever a later step
 * depends on the memory layout. The meta tests share one global count of live metas, which must be
 * back at zero when their buffers are gone. References are managed by hand, so a test releases
 * what it creates unless a buffer or list has taken it over.
 */
#include <nmb/buffer.h>
#include <nmb/bufferlist.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

/* Wraps text in heap memory the memory frees itself. */
NmbMemory *owned_memory_with (const char *text)
{
  // The terminator isn't counted, so "abc" becomes a memory of exactly 3 bytes. The copied block
  // is passed twice below, as the bytes and as the argument for g_free.
  gsize n = strlen (text);
  gpointer data = g_memdup2 (text, n);
  return nmb_memory_new_wrapped ((NmbMemoryFlags)0, data, n, 0, n, data, g_free);
}

std::string contents (NmbBuffer *b)
{
  NmbMapInfo info = NMB_MAP_INFO_INIT;
  // Mapping a writable buffer that has several memories replaces them with the merged one, so
  // calling this can change what nmb_buffer_n_memory reports afterwards. A failed map returns a
  // marker text, which makes the caller's comparison fail visibly.
  if (!nmb_buffer_map (b, &info, NMB_MAP_READ))
    return "<unmappable>";
  // The bytes are copied out before the unmap, after which info.data may no longer be used.
  std::string s (reinterpret_cast<const char *> (info.data), info.size);
  nmb_buffer_unmap (b, &info);
  return s;
}

/* Reads the bytes without mapping, so memories stay as they are. */
std::string extracted (NmbBuffer *b)
{
  gpointer data = nullptr;
  gsize size = 0;
  // The call allocates the block it returns in data, so it is freed here once the string has its
  // copy.
  nmb_buffer_extract_dup (b, 0, nmb_buffer_get_size (b), &data, &size);
  std::string s (static_cast<const char *> (data), size);
  g_free (data);
  return s;
}

TEST (BufferMemory, NewBufferHasNoTimestampsAndNoMemory)
{
  NmbBuffer *b = nmb_buffer_new ();
  // A new buffer's times are unset, which differs from zero: zero would count as a valid
  // timestamp.
  EXPECT_FALSE (NMB_BUFFER_PTS_IS_VALID (b));
  EXPECT_FALSE (NMB_BUFFER_DTS_IS_VALID (b));
  EXPECT_FALSE (NMB_BUFFER_DURATION_IS_VALID (b));
  EXPECT_FALSE (NMB_BUFFER_OFFSET_IS_VALID (b));
  EXPECT_EQ (nmb_buffer_n_memory (b), 0u);
  EXPECT_EQ (nmb_buffer_get_size (b), 0u);
  EXPECT_EQ (contents (b), "");
  nmb_buffer_unref (b);
}

TEST (BufferMemory, MapMergesSeveralMemoriesAndKeepsTheMergeWhenWritable)
{
  NmbBuffer *b = nmb_buffer_new ();
  nmb_buffer_append_memory (b, owned_memory_with ("abc"));
  nmb_buffer_append_memory (b, owned_memory_with ("def"));
  nmb_buffer_prepend_memory (b, owned_memory_with ("01"));
  EXPECT_EQ (nmb_buffer_n_memory (b), 3u);
  EXPECT_EQ (nmb_buffer_get_size (b), 8u);
  // The prepended "01" comes before "abc" and "def", giving 2 + 3 + 3 = 8 bytes. This read also
  // does the merge, which is why the count goes from 3 before it to 1 after it.
  EXPECT_EQ (contents (b), "01abcdef");
  EXPECT_EQ (nmb_buffer_n_memory (b), 1u);
  nmb_buffer_unref (b);
}

TEST (BufferMemory, MapOfReadOnlyBufferMergesWithoutChangingIt)
{
  NmbBuffer *b = nmb_buffer_new ();
  nmb_buffer_append_memory (b, owned_memory_with ("ab"));
  nmb_buffer_append_memory (b, owned_memory_with ("cd"));
  // A second reference makes the buffer not writable. The write map is then refused, and the merge
  // made for reading can't be stored in the buffer, so it still has two memories.
  NmbBuffer *extra = nmb_buffer_ref (b);
  NmbMapInfo info = NMB_MAP_INFO_INIT;
  EXPECT_FALSE (nmb_buffer_map (b, &info, NMB_MAP_WRITE));
  EXPECT_EQ (contents (b), "abcd");
  EXPECT_EQ (nmb_buffer_n_memory (b), 2u);
  nmb_buffer_unref (extra);
  nmb_buffer_unref (b);
}

TEST (BufferMemory, FillExtractMemcmpMemsetAcrossMemories)
{
  NmbBuffer *b = nmb_buffer_new ();
  nmb_buffer_append_memory (b, owned_memory_with ("aaaa"));
  nmb_buffer_append_memory (b, owned_memory_with ("bbbb"));
  // Bytes 2 to 5 lie across the border between the memories, which become "aaXY" and "ZWbb". The
  // extract from 1 then reads "aXY" from the first and "ZWb" from the second.
  EXPECT_EQ (nmb_buffer_fill (b, 2, "XYZW", 4), 4u);
  char out[8] = {};
  EXPECT_EQ (nmb_buffer_extract (b, 1, out, 6), 6u);
  EXPECT_EQ (std::string (out, 6), "aXYZWb");
  EXPECT_EQ (nmb_buffer_memcmp (b, 2, "XYZW", 4), 0);
  EXPECT_NE (nmb_buffer_memcmp (b, 2, "XYZV", 4), 0);
  EXPECT_NE (nmb_buffer_memcmp (b, 6, "bbb", 3), 0); /* past the end */
  // Ten bytes are asked for, but only 8 - 6 = 2 are left, and the return value is the number
  // actually set.
  EXPECT_EQ (nmb_buffer_memset (b, 6, '.', 10), 2u);
  // One byte longer than the buffer and zeroed, so that the 8 extracted bytes end in a terminator
  // for EXPECT_STREQ.
  char all[9] = {};
  nmb_buffer_extract (b, 0, all, 8);
  EXPECT_STREQ (all, "aaXYZW..");
  nmb_buffer_unref (b);
}

TEST (BufferMemory, WritingAShallowCopyLeavesTheOriginalAlone)
{
  NmbBuffer *orig = nmb_buffer_new_memdup ("hello", 5);
  NmbBuffer *copy = nmb_buffer_copy (orig);
  // A plain copy makes a new buffer around the same memory object. The fill that follows must
  // therefore give the copy a memory of its own first, or "Jello" would show up in the original
  // too.
  EXPECT_EQ (nmb_buffer_peek_memory (copy, 0), nmb_buffer_peek_memory (orig, 0));
  nmb_buffer_fill (copy, 0, "J", 1);
  EXPECT_EQ (contents (copy), "Jello");
  EXPECT_EQ (contents (orig), "hello");
  NmbBuffer *deep = nmb_buffer_copy_deep (orig);
  EXPECT_NE (nmb_buffer_peek_memory (deep, 0), nmb_buffer_peek_memory (orig, 0));
  EXPECT_EQ (contents (deep), "hello");
  nmb_buffer_unref (deep);
  nmb_buffer_unref (copy);
  nmb_buffer_unref (orig);
}

TEST (BufferMemory, CopyRegionAndResize)
{
  NmbBuffer *b = nmb_buffer_new ();
  nmb_buffer_append_memory (b, owned_memory_with ("0123"));
  nmb_buffer_append_memory (b, owned_memory_with ("4567"));
  b->pts = 10;
  // The region covers bytes 3 to 5, so it takes "3" from the first memory and "45" from the
  // second.
  NmbBuffer *r = nmb_buffer_copy_region (b, NMB_BUFFER_COPY_ALL, 3, 3);
  ASSERT_NE (r, nullptr);
  EXPECT_EQ (contents (r), "345");
  EXPECT_FALSE (NMB_BUFFER_PTS_IS_VALID (r)); /* not the start: no timestamp */
  nmb_buffer_unref (r);
  // 7 + 5 = 12 runs past the 8 bytes there are. The region is refused rather than cut short,
  // unlike the memset above.
  EXPECT_EQ (nmb_buffer_copy_region (b, NMB_BUFFER_COPY_ALL, 7, 5), nullptr);

  // Skipping one byte and keeping five leaves "123" and "45" visible. The hidden bytes remain in
  // their memories, so the negative offset below can bring the "0" back. The results are read with
  // extracted because a map could merge the memories and lose that spare room.
  nmb_buffer_resize (b, 1, 5);
  EXPECT_EQ (extracted (b), "12345");
  nmb_buffer_resize (b, -1, 6);
  EXPECT_EQ (extracted (b), "012345");
  // Two bytes fit in the first memory, so the second is dropped. Growing to 4 can then only bring
  // back "0123".
  nmb_buffer_set_size (b, 2);
  EXPECT_EQ (extracted (b), "01");
  EXPECT_EQ (nmb_buffer_n_memory (b), 1u);
  nmb_buffer_set_size (b, 4); /* grows back into the memory's own bytes */
  EXPECT_EQ (extracted (b), "0123");
  nmb_buffer_unref (b);
}

TEST (BufferMemory, AllocatedBufferWithParamsIsAlignedAndSized)
{
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  // The alignment is a mask, one less than the boundary: 63 asks for 64 bytes.
  params.align = 63;
  params.prefix = 8;
  params.padding = 4;
  NmbBuffer *b = nmb_buffer_new_allocate (nullptr, 100, &params);
  ASSERT_NE (b, nullptr);
  gsize offset, maxsize;
  EXPECT_EQ (nmb_buffer_get_sizes (b, &offset, &maxsize), 100u);
  // The data starts after the prefix of 8, and the whole block is 8 + 100 + 4 = 112 bytes, of
  // which 100 count as the buffer's size.
  EXPECT_EQ (offset, 8u);
  EXPECT_EQ (maxsize, 112u);
  NmbMapInfo info = NMB_MAP_INFO_INIT;
  ASSERT_TRUE (nmb_buffer_map (b, &info, NMB_MAP_WRITE));
  // The alignment applies to the start of the block and not to the data, so the prefix of 8 is
  // taken off before the low six bits are tested.
  EXPECT_EQ (((guintptr)info.data - 8) & 63, 0u);
  nmb_buffer_unmap (b, &info);
  EXPECT_TRUE (nmb_memory_is_type (nmb_buffer_peek_memory (b, 0), NMB_ALLOCATOR_SYSMEM));
  nmb_buffer_unref (b);
}

TEST (BufferMemory, SizesWhoseBlockDoesNotFitAreRefused)
{
  // Requests whose total can't be expressed in a gsize. Added without a check, G_MAXSIZE - 4 plus
  // a prefix of 8 would wrap round to 3, and a tiny block would pass for a huge one.
  struct Case {
    const char *what;
    gsize size;
    gsize prefix;
    gsize padding;
    gsize align;
  };
  const Case cases[] = {
      {"the size alone with its alignment room", G_MAXSIZE, 0, 0, 0},
      {"the size with its prefix", G_MAXSIZE - 4, 8, 0, 0},
      {"the size with its padding", G_MAXSIZE - 4, 0, 8, 0},
      {"the aligned block", G_MAXSIZE - 64, 0, 0, 127},
  };
  for (const Case &c : cases) {
    // The cases share the same two expectations, so the trace is what tells which of them failed.
    SCOPED_TRACE (c.what);
    NmbAllocationParams params;
    nmb_allocation_params_init (&params);
    params.prefix = c.prefix;
    params.padding = c.padding;
    params.align = c.align;
    EXPECT_EQ (nmb_allocator_alloc (nullptr, c.size, &params), nullptr);
    EXPECT_EQ (nmb_buffer_new_allocate (nullptr, c.size, &params), nullptr);
  }
}

TEST (BufferMemory, InsertingPastTheLimitMergesMemories)
{
  NmbBuffer *b = nmb_buffer_new ();
  std::string expect;
  // Three more memories than the limit are appended, one letter in each. The letter needs its
  // terminator because owned_memory_with measures the text with strlen.
  for (int i = 0; i < NMB_BUFFER_MEM_MAX + 3; i++) {
    char c[2] = {(char)('a' + i), 0};
    nmb_buffer_append_memory (b, owned_memory_with (c));
    expect += c;
  }
  // Only the upper bound is checked, which leaves open how many memories are merged at a time. The
  // count is read before contents, since that call merges them itself.
  EXPECT_LE (nmb_buffer_n_memory (b), (guint)NMB_BUFFER_MEM_MAX);
  EXPECT_EQ (contents (b), expect);
  nmb_buffer_unref (b);
}

TEST (BufferMemory, WrappedNotifyRunsWhenLastReferenceGoes)
{
  static int freed;
  // Static because the notify lambda captures nothing, and reset here so that running the test
  // again in the same process starts from zero.
  freed = 0;
  static char data[4] = "xyz";
  NmbBuffer *b =
      nmb_buffer_new_wrapped_full (NMB_MEMORY_FLAG_READONLY, data, 3, 0, 3, data, [] (gpointer) { freed++; });
  // The copy shares the wrapped memory, so releasing b must not run the notify yet.
  NmbBuffer *c = nmb_buffer_copy (b);
  nmb_buffer_unref (b);
  EXPECT_EQ (freed, 0);
  NmbMapInfo info = NMB_MAP_INFO_INIT;
  /* Read-only memory: a write map gets a private copy instead. */
  ASSERT_TRUE (nmb_buffer_map (c, &info, NMB_MAP_WRITE));
  info.data[0] = 'X';
  nmb_buffer_unmap (c, &info);
  EXPECT_EQ (data[0], 'x');
  // The write map replaced the read-only memory in c with a private copy. That dropped the last
  // reference to the wrapped one, so the notify has run although c itself is still alive.
  EXPECT_EQ (freed, 1);
  nmb_buffer_unref (c);
}

/* A meta that counts its lives and copies itself on buffer copies. */
struct CountMeta {
  // Must come first: the callbacks get an NmbMeta pointer and cast it to CountMeta.
  NmbMeta meta;
  int value;
};
// Raised in the init callback and lowered in the free callback. Copies count too, because the
// transform adds its meta through nmb_buffer_add_meta, which runs init again.
int live_metas = 0;

const NmbMetaInfo *count_meta_info ()
{
  static const gchar *tags[] = {nullptr};
  // Function-local statics make the two registrations happen once per process, on the first call,
  // however many times the info is asked for.
  static GType api = nmb_meta_api_type_register ("TestCountMetaAPI", tags);
  static const NmbMetaInfo *info = nmb_meta_register (
      api, "TestCountMeta", sizeof (CountMeta),
      [] (NmbMeta *m, gpointer params, NmbBuffer *) -> gboolean {
        reinterpret_cast<CountMeta *> (m)->value = params ? *static_cast<int *> (params) : 0;
        live_metas++;
        return TRUE;
      },
      [] (NmbMeta *, NmbBuffer *) { live_metas--; },
      [] (NmbBuffer *dest, NmbMeta *m, NmbBuffer *, GQuark type, gpointer) -> gboolean {
        // Only copies carry the meta over; for other transforms it is left out of the destination.
        // The call back to count_meta_info below happens when a buffer is copied, by which time
        // the static info is already set.
        if (!NMB_META_TRANSFORM_IS_COPY (type))
          return FALSE;
        int v = reinterpret_cast<CountMeta *> (m)->value;
        return nmb_buffer_add_meta (dest, count_meta_info (), &v) != nullptr;
      });
  return info;
}

TEST (BufferMeta, AddGetIterateRemoveAndCopy)
{
  EXPECT_EQ (sizeof (NmbMeta), 16u);
  NmbBuffer *b = nmb_buffer_new ();
  int v1 = 7, v2 = 9;
  auto *m1 = reinterpret_cast<CountMeta *> (nmb_buffer_add_meta (b, count_meta_info (), &v1));
  nmb_buffer_add_meta (b, count_meta_info (), &v2);
  ASSERT_NE (m1, nullptr);
  EXPECT_EQ (live_metas, 2);
  // With two metas of the same API the lookup returns the one added first, here 7. Once m1 is
  // removed further down, the same lookup gives 9.
  EXPECT_EQ (reinterpret_cast<CountMeta *> (nmb_buffer_get_meta (b, count_meta_info ()->api))->value, 7);
  EXPECT_EQ (nmb_buffer_get_n_meta (b, count_meta_info ()->api), 2u);
  EXPECT_STREQ (g_type_name (count_meta_info ()->type), "TestCountMeta");

  NmbBuffer *copy = nmb_buffer_copy (b);
  EXPECT_EQ (live_metas, 4);
  // A null state starts the iteration at the first meta, and the call keeps its place there
  // between rounds.
  gpointer state = nullptr;
  int seen[2] = {0, 0}, n = 0;
  while (NmbMeta *m = nmb_buffer_iterate_meta (copy, &state))
    seen[n++] = reinterpret_cast<CountMeta *> (m)->value;
  EXPECT_EQ (n, 2);
  EXPECT_EQ (seen[0], 7);
  EXPECT_EQ (seen[1], 9);

  // This takes the live count from 4 to 3, and m1 must not be used afterwards. Releasing the copy
  // frees its two metas and releasing b the last one, which gives the final zero.
  EXPECT_TRUE (nmb_buffer_remove_meta (b, &m1->meta));
  EXPECT_EQ (live_metas, 3);
  EXPECT_EQ (reinterpret_cast<CountMeta *> (nmb_buffer_get_meta (b, count_meta_info ()->api))->value, 9);
  nmb_buffer_unref (copy);
  nmb_buffer_unref (b);
  EXPECT_EQ (live_metas, 0);
}

TEST (BufferMeta, ParentBufferMetaKeepsParentAliveAndFollowsCopies)
{
  NmbBuffer *parent = nmb_buffer_new_memdup ("p", 1);
  NmbBuffer *child = nmb_buffer_new ();
  nmb_buffer_add_parent_buffer_meta (child, parent);
  NmbBuffer *copy = nmb_buffer_copy (child);
  auto *pm = reinterpret_cast<NmbParentBufferMeta *> (nmb_buffer_get_meta (copy, NMB_PARENT_BUFFER_META_API_TYPE));
  ASSERT_NE (pm, nullptr);
  EXPECT_EQ (pm->buffer, parent);
  // One reference is the test's own, one belongs to the meta on child and one to the meta on copy.
  // Releasing the two buffers brings the count from 3 back to 1.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (parent), 3);
  nmb_buffer_unref (copy);
  nmb_buffer_unref (child);
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (parent), 1);
  nmb_buffer_unref (parent);
}

TEST (BufferFlags, NicksInTableOrder)
{
  // The class reference is kept until the lookups are done, because the values they return belong
  // to the class.
  GFlagsClass *k = G_FLAGS_CLASS (g_type_class_ref (NMB_TYPE_BUFFER_FLAGS));
  EXPECT_STREQ (g_type_name (NMB_TYPE_BUFFER_FLAGS), "NmbBufferFlags");
  EXPECT_EQ (g_flags_get_value_by_nick (k, "delta-unit")->value, 0x2000u);
  EXPECT_EQ (g_flags_get_value_by_nick (k, "interlaced")->value, 0x100000u);
  EXPECT_EQ (g_flags_get_value_by_nick (k, "tff")->value, 0x200000u);
  EXPECT_EQ (g_flags_get_value_by_nick (k, "onefield")->value, 0x800000u);
  EXPECT_STREQ (g_flags_get_first_value (k, NMB_BUFFER_FLAG_DISCONT)->value_nick, "discont");
  g_type_class_unref (k);
}

} // namespace

namespace {

TEST (Memory, ShareViewsTheSameBytesAndSpansAreDetected)
{
  NmbMemory *mem = nmb_allocator_alloc (nullptr, 8, nullptr);
  NmbMapInfo w = NMB_MAP_INFO_INIT;
  ASSERT_TRUE (nmb_memory_map (mem, &w, NMB_MAP_WRITE));
  memcpy (w.data, "abcdefgh", 8);
  nmb_memory_unmap (mem, &w);
  NmbMemory *a = nmb_memory_share (mem, 0, 3);
  // A size of -1 means the rest of the memory: 8 - 3 = 5 bytes.
  NmbMemory *b = nmb_memory_share (mem, 3, -1);
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);
  EXPECT_EQ (b->size, 5u);
  // Starts at a value that is not the expected one, so that the 0 below must have been written by
  // the call.
  gsize off = 99;
  // The first share ends at byte 3, where the second begins, so together they form one stretch
  // starting at offset 0 of the parent. In the reverse order they don't join up.
  EXPECT_TRUE (nmb_memory_is_span (a, b, &off));
  EXPECT_EQ (off, 0u);
  EXPECT_FALSE (nmb_memory_is_span (b, a, nullptr));
  NmbMapInfo r = NMB_MAP_INFO_INIT;
  ASSERT_TRUE (nmb_memory_map (b, &r, NMB_MAP_READ));
  EXPECT_EQ (std::string (reinterpret_cast<char *> (r.data), r.size), "defgh");
  nmb_memory_unmap (b, &r);
  EXPECT_EQ (nmb_memory_share (mem, 9, 1), nullptr); /* outside the window */
  NmbMemory *c = nmb_memory_copy (mem, 2, 2);
  ASSERT_TRUE (nmb_memory_map (c, &r, NMB_MAP_READ));
  EXPECT_EQ (std::string (reinterpret_cast<char *> (r.data), r.size), "cd");
  nmb_memory_unmap (c, &r);
  nmb_memory_unref (c);
  nmb_memory_unref (a);
  nmb_memory_unref (b);
  nmb_memory_unref (mem);
}

TEST (Memory, ReadOnlyAndUnmappableMemoriesRefuseMaps)
{
  static char data[4] = "ro!";
  // The bytes are static, so there is no notify and nothing to free when the memory goes.
  NmbMemory *ro = nmb_memory_new_wrapped (NMB_MEMORY_FLAG_READONLY, data, 3, 0, 3, nullptr, nullptr);
  NmbMapInfo info = NMB_MAP_INFO_INIT;
  EXPECT_FALSE (nmb_memory_map (ro, &info, NMB_MAP_WRITE));
  EXPECT_TRUE (nmb_memory_map (ro, &info, NMB_MAP_READ));
  nmb_memory_unmap (ro, &info);
  nmb_memory_unref (ro);
  NmbMemory *nm = nmb_memory_new_wrapped (NMB_MEMORY_FLAG_NOT_MAPPABLE, data, 3, 0, 3, nullptr, nullptr);
  EXPECT_FALSE (nmb_memory_map (nm, &info, NMB_MAP_READ));
  nmb_memory_unref (nm);
  NmbMemory *ns = nmb_memory_new_wrapped (NMB_MEMORY_FLAG_NO_SHARE, data, 3, 0, 3, nullptr, nullptr);
  EXPECT_EQ (nmb_memory_share (ns, 0, -1), nullptr);
  nmb_memory_unref (ns);
}

TEST (BufferList, InsertRemoveForeachAndCopies)
{
  NmbBufferList *l = nmb_buffer_list_new ();
  nmb_buffer_list_add (l, nmb_buffer_new_memdup ("aa", 2));
  nmb_buffer_list_add (l, nmb_buffer_new_memdup ("bbb", 3));
  // Inserting at 0 gives the order "c", "aa", "bbb", which is why index 0 has size 1 and the sizes
  // add up to 6. Index 3 is one past the end and yields null.
  nmb_buffer_list_insert (l, 0, nmb_buffer_new_memdup ("c", 1));
  EXPECT_EQ (nmb_buffer_list_length (l), 3u);
  EXPECT_EQ (nmb_buffer_list_calculate_size (l), 6u);
  EXPECT_EQ (nmb_buffer_get_size (nmb_buffer_list_get (l, 0)), 1u);
  EXPECT_EQ (nmb_buffer_list_get (l, 3), nullptr);
  /* Remove the two-byte buffer from inside foreach. */
  nmb_buffer_list_foreach (
      l,
      [] (NmbBuffer **buf, guint, gpointer) -> gboolean {
        // Setting the entry to null makes the list drop that slot, and the callback has to release
        // the buffer itself. Returning TRUE lets the walk go on to the remaining buffers.
        if (nmb_buffer_get_size (*buf) == 2) {
          nmb_buffer_unref (*buf);
          *buf = nullptr;
        }
        return TRUE;
      },
      nullptr);
  EXPECT_EQ (nmb_buffer_list_length (l), 2u);
  NmbBufferList *shallow = nmb_buffer_list_copy (l);
  NmbBufferList *deep = nmb_buffer_list_copy_deep (l);
  // After the removal the list is "c", "bbb", so index 1 is now the three-byte buffer. The plain
  // copy shares it, while the deep copy has a new buffer with equal bytes.
  EXPECT_EQ (nmb_buffer_list_get (shallow, 1), nmb_buffer_list_get (l, 1));
  EXPECT_NE (nmb_buffer_list_get (deep, 1), nmb_buffer_list_get (l, 1));
  EXPECT_EQ (nmb_buffer_memcmp (nmb_buffer_list_get (deep, 1), 0, "bbb", 3), 0);
  nmb_buffer_list_remove (l, 0, 2);
  EXPECT_EQ (nmb_buffer_list_length (l), 0u);
  // The plain copy has its own references to the buffers, so emptying the original list doesn't
  // affect it.
  EXPECT_EQ (nmb_buffer_list_length (shallow), 2u);
  nmb_buffer_list_unref (deep);
  nmb_buffer_list_unref (shallow);
  nmb_buffer_list_unref (l);
}

} // namespace
