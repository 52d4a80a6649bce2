/*
 * Checks caps parsing, printing, set operations, copy-on-write and feature handling, mostly by way
 * of the text form. Strings go in through caps, which records a failure when parsing gives null,
 * and results come back through text or are compared as caps. Ownership decides the cleanup in
 * each test: merge, normalize, fixate, truncate, simplify and make_writable take over the caps
 * they are given, while intersect, subtract and the comparisons leave them with the caller. The
 * last test uses one shared object from four threads, each holding its own reference.
 */
#include <nmb/caps.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string text (const NmbCaps *c)
{
  gchar *t = nmb_caps_to_string (c);
  std::string r = t;
  // r already holds a copy, so the C string can go and callers have nothing to free.
  g_free (t);
  return r;
}

/* Caps from text that must parse. */
NmbCaps *caps (const char *t)
{
  NmbCaps *c = nmb_caps_from_string (t);
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The caller
  // can therefore still receive null.
  EXPECT_NE (c, nullptr) << t;
  return c;
}

} // namespace

TEST (Caps, TextRoundTrips)
{
  // out is the canonical form, which may differ from in: types are spelled out (width=1 becomes
  // width=(int)1), a trailing semicolon goes, SystemMemory is left out as the default, and empty
  // text prints as EMPTY. A semicolon inside quotes belongs to the string and does not start a new
  // structure.
  struct {
    const char *in, *out;
  } cases[] = {
      {"ANY", "ANY"},
      {"EMPTY", "EMPTY"},
      {"", "EMPTY"},
      {"  ANY  ", "ANY"},
      {"video/x-raw", "video/x-raw"},
      {"video/x-raw, format=(string)I420, width=(int)320, height=(int)240, framerate=(fraction)25/1",
       "video/x-raw, format=(string)I420, width=(int)320, height=(int)240, framerate=(fraction)25/1"},
      {"video/x-raw;audio/x-raw;", "video/x-raw; audio/x-raw"},
      {"video/x-raw(memory:SystemMemory), width=1", "video/x-raw, width=(int)1"},
      {"video/x-raw(memory:GLMemory, meta:Overlay), width=1",
       "video/x-raw(memory:GLMemory, meta:Overlay), width=(int)1"},
      {"video/x-raw(ANY)", "video/x-raw(ANY)"},
      {"audio/x-raw, rate=[ 1, 2147483647 ], channels=[ 1, 8 ], layout=interleaved",
       "audio/x-raw, rate=(int)[ 1, 2147483647 ], channels=(int)[ 1, 8 ], layout=(string)interleaved"},
      {"x, s=\"a;b\"; y", "x, s=(string)\"a;b\"; y"},
  };
  for (auto &c : cases) {
    NmbCaps *p = caps (c.in);
    // The failure is already recorded by caps; skipping keeps null away from text and lets the
    // remaining cases run.
    if (!p)
      continue;
    EXPECT_EQ (text (p), c.out) << c.in;
    // Parses the printed form again, so the output must itself be valid input. The temporary
    // string lives until the end of this statement, long enough for the parse.
    NmbCaps *again = caps (text (p).c_str ());
    EXPECT_TRUE (nmb_caps_is_strictly_equal (p, again)) << c.in;
    nmb_caps_unref (again);
    nmb_caps_unref (p);
  }
}

TEST (Caps, MalformedTextGivesNull)
{
  // An empty entry between two semicolons is an error, although a single trailing semicolon is
  // accepted. EMPTY and ANY must stand alone: they take no fields or feature list, and EMPTY
  // cannot join other structures.
  for (const char *bad :
       {"video/x-raw,", "video/x-raw, width=", "video/x-raw(memory:A", "video/x-raw(bad feature)",
        "video/x-raw; ; audio/x-raw", "video/x-raw]", "1video", "video/x-raw, w=\"x",
        "video/x-raw, w={ 1, 2 ; audio/x-raw", "video/x-raw()", "EMPTY()", "ANY, a=1", "video/x-raw; EMPTY"}) {
    // Reset for each string, since GLib expects the error location to be null on entry.
    GError *err = nullptr;
    EXPECT_EQ (nmb_caps_from_string_full (bad, &err), nullptr) << bad;
    // A null result has to come with an error; the fatal form also keeps g_error_free from being
    // given null.
    ASSERT_NE (err, nullptr) << bad;
    g_error_free (err);
  }
}

TEST (Caps, AnyEmptyFixed)
{
  // Fixed means exactly one structure in which each field has a single value. Two fixed structures
  // together are not fixed, nor is a list with only one entry such as { a }, nor a structure with
  // ANY features.
  struct {
    const char *t;
    bool any, empty, fixed;
  } cases[] = {
      {"ANY", true, false, false},
      {"EMPTY", false, true, false},
      {"video/x-raw, width=1", false, false, true},
      {"video/x-raw, width=[ 1, 2 ]", false, false, false},
      {"video/x-raw, width=1; video/x-raw, width=2", false, false, false},
      {"video/x-raw(ANY), width=1", false, false, false},
      {"video/x-raw, f={ a }", false, false, false},
  };
  for (auto &c : cases) {
    NmbCaps *p = caps (c.t);
    EXPECT_EQ ((bool)nmb_caps_is_any (p), c.any) << c.t;
    EXPECT_EQ ((bool)nmb_caps_is_empty (p), c.empty) << c.t;
    EXPECT_EQ ((bool)nmb_caps_is_fixed (p), c.fixed) << c.t;
    nmb_caps_unref (p);
  }
}

TEST (Caps, IntersectTable)
{
  // A field present on one side only is carried over: width=[ 1, 100 ] with width=50, height=2
  // gives width=50, height=2. Features must match as well: GLMemory against no features gives
  // EMPTY, while against ANY it stays GLMemory.
  struct {
    const char *a, *b, *expected;
  } cases[] = {
      {"ANY", "video/x-raw, width=1", "video/x-raw, width=1"},
      {"video/x-raw, width=1", "ANY", "video/x-raw, width=1"},
      {"EMPTY", "ANY", "EMPTY"},
      {"video/x-raw, width=[ 1, 100 ]", "video/x-raw, width=50, height=2", "video/x-raw, width=50, height=2"},
      {"video/x-raw, width=[ 1, 100 ]", "video/x-raw, width=500", "EMPTY"},
      {"video/x-raw; audio/x-raw, rate=44100", "audio/x-raw, rate={ 44100, 48000 }", "audio/x-raw, rate=44100"},
      {"video/x-raw, format={ I420, NV12 }; video/x-raw, format=RGB", "video/x-raw, format={ RGB, NV12 }",
       "video/x-raw, format=NV12; video/x-raw, format=RGB"},
      {"video/x-raw(memory:GLMemory)", "video/x-raw", "EMPTY"},
      {"video/x-raw(memory:GLMemory)", "video/x-raw(ANY)", "video/x-raw(memory:GLMemory)"},
      {"video/x-raw(memory:SystemMemory)", "video/x-raw", "video/x-raw"},
  };
  for (auto &c : cases) {
    NmbCaps *a = caps (c.a), *b = caps (c.b), *e = caps (c.expected);
    NmbCaps *r = nmb_caps_intersect (a, b);
    // Compared as sets and not as text, so a result that is split into structures differently
    // would still count as equal.
    EXPECT_TRUE (nmb_caps_is_equal (r, e)) << c.a << " & " << c.b << " gave " << text (r);
    // can_intersect has to agree with the full operation: true exactly when the expected result is
    // not empty.
    EXPECT_EQ ((bool)nmb_caps_can_intersect (a, b), !nmb_caps_is_empty (e)) << c.a << " ~ " << c.b;
    nmb_caps_unref (r);
    nmb_caps_unref (a);
    nmb_caps_unref (b);
    nmb_caps_unref (e);
  }
}

TEST (Caps, SubsetEqualityAndCompatibility)
{
  // Extra fields narrow a structure, so a=1, b=2 is a subset of a=1. Several structures can cover
  // one together: [ 1, 10 ] lies within [ 1, 5 ] plus [ 6, 10 ], and since the reverse holds too,
  // the two are equal.
  struct {
    const char *a, *b;
    bool subset, equal;
  } cases[] = {
      {"video/x-raw, width=5", "video/x-raw, width=[ 1, 10 ]", true, false},
      {"video/x-raw, width=[ 1, 10 ]", "video/x-raw, width=[ 1, 5 ]; video/x-raw, width=[ 6, 10 ]", true, true},
      {"video/x-raw, width=[ 1, 10 ]", "video/x-raw, width=[ 1, 5 ]", false, false},
      {"video/x-raw, f={ a, b }", "video/x-raw, f=a; video/x-raw, f=b", true, true},
      {"EMPTY", "video/x-raw", true, false},
      {"video/x-raw", "ANY", true, false},
      {"ANY", "video/x-raw", false, false},
      {"ANY", "ANY", true, true},
      {"video/x-raw, a=1, b=2", "video/x-raw, a=1", true, false},
      {"video/x-raw(memory:GLMemory)", "video/x-raw", false, false},
  };
  for (auto &c : cases) {
    NmbCaps *a = caps (c.a), *b = caps (c.b);
    EXPECT_EQ ((bool)nmb_caps_is_subset (a, b), c.subset) << c.a << " <= " << c.b;
    // Checked against the same column as is_subset, so the two functions must agree for every row.
    EXPECT_EQ ((bool)nmb_caps_is_always_compatible (a, b), c.subset) << c.a << " <= " << c.b;
    EXPECT_EQ ((bool)nmb_caps_is_equal (a, b), c.equal) << c.a << " == " << c.b;
    nmb_caps_unref (a);
    nmb_caps_unref (b);
  }
}

TEST (Caps, MergeSkipsCoveredStructures)
{
  // width=5 already lies within [ 1, 10 ] and is skipped; only audio/x-raw is added. Both
  // arguments are consumed, which is why they can be created in place.
  NmbCaps *m = nmb_caps_merge (caps ("video/x-raw, width=[ 1, 10 ]"), caps ("video/x-raw, width=5; audio/x-raw"));
  EXPECT_EQ (text (m), "video/x-raw, width=(int)[ 1, 10 ]; audio/x-raw");
  nmb_caps_unref (m);
  m = nmb_caps_merge (caps ("video/x-raw"), caps ("ANY"));
  EXPECT_TRUE (nmb_caps_is_any (m));
  nmb_caps_unref (m);

  NmbCaps *a = caps ("a");
  // Append changes a in place and takes over the second caps, without looking for duplicates as
  // merge does.
  nmb_caps_append (a, caps ("b; a"));
  EXPECT_EQ (text (a), "a; b; a") << "append keeps duplicates";
  // Simplify consumes its argument, so a must be replaced by the result.
  a = nmb_caps_simplify (a);
  EXPECT_EQ (text (a), "a; b");
  nmb_caps_unref (a);
}

TEST (Caps, SubtractNormalizeFixateTruncate)
{
  NmbCaps *min = caps ("video/x-raw, width=[ 1, 10 ]; audio/x-raw"), *sub = caps ("video/x-raw, width=[ 3, 10 ]");
  // Taking [ 3, 10 ] from [ 1, 10 ] leaves [ 1, 2 ]; the audio structure overlaps nothing and
  // stays whole.
  NmbCaps *d = nmb_caps_subtract (min, sub);
  EXPECT_EQ (text (d), "video/x-raw, width=(int)[ 1, 2 ]; audio/x-raw");
  nmb_caps_unref (d);
  nmb_caps_unref (min);
  nmb_caps_unref (sub);

  // Each combination of list values becomes its own structure, 2 x 2 = 4, with the last field
  // varying fastest.
  NmbCaps *n = nmb_caps_normalize (caps ("v, a={ 1, 2 }, b={ x, y }"));
  EXPECT_EQ (nmb_caps_get_size (n), 4u);
  EXPECT_EQ (text (n),
             "v, a=(int)1, b=(string)x; v, a=(int)1, b=(string)y; v, a=(int)2, b=(string)x; v, a=(int)2, b=(string)y");
  nmb_caps_unref (n);

  // Only the first structure survives, and each range settles on its lower end: 16 from [ 16, 64 ]
  // and 0/1 from [ 0/1, 30/1 ].
  NmbCaps *f = nmb_caps_fixate (caps ("video/x-raw, width=[ 16, 64 ], fr=[ 0/1, 30/1 ]; audio/x-raw"));
  EXPECT_TRUE (nmb_caps_is_fixed (f));
  EXPECT_EQ (text (f), "video/x-raw, width=(int)16, fr=(fraction)0/1");
  nmb_caps_unref (f);

  NmbCaps *t = nmb_caps_truncate (caps ("a; b; c"));
  EXPECT_EQ (text (t), "a");
  nmb_caps_unref (t);
}

TEST (Caps, SharedCapsAreCopiedOnWrite)
{
  NmbCaps *a = caps ("video/x-raw, width=1");
  // The second reference makes the caps shared, and neither they nor the structure inside may then
  // be modified.
  NmbCaps *b = nmb_caps_ref (a);
  EXPECT_FALSE (nmb_caps_is_writable (a));
  EXPECT_FALSE (nmb_structure_is_writable (nmb_caps_get_structure (a, 0))) << "structures follow their caps";
  // Gives up the reference held by b and returns a private copy. That leaves a with a single
  // owner, so it is writable again further down.
  NmbCaps *w = nmb_caps_make_writable (b);
  EXPECT_NE (w, a);
  nmb_caps_set_simple (w, "width", G_TYPE_INT, 2, NULL);
  EXPECT_EQ (text (a), "video/x-raw, width=(int)1");
  EXPECT_EQ (text (w), "video/x-raw, width=(int)2");
  EXPECT_TRUE (nmb_caps_is_writable (a));
  nmb_caps_unref (w);

  // Both calls return the same object with a reference added, so the pointers match and each needs
  // its own unref.
  NmbCaps *e1 = nmb_caps_ref_shared_empty (), *e2 = nmb_caps_ref_shared_empty ();
  EXPECT_EQ (e1, e2);
  EXPECT_TRUE (nmb_caps_is_empty (e1));
  EXPECT_TRUE (NMB_MINI_OBJECT_FLAG_IS_SET (e1, NMB_MINI_OBJECT_FLAG_MAY_BE_LEAKED));
  nmb_caps_unref (e1);
  nmb_caps_unref (e2);
  NmbCaps *any = nmb_caps_ref_shared_any ();
  EXPECT_TRUE (nmb_caps_is_any (any));
  nmb_caps_unref (any);
  nmb_caps_unref (a);
}

TEST (Caps, BuildersAndAccessors)
{
  NmbCaps *c =
      nmb_caps_new_simple ("video/x-raw", "width", G_TYPE_INT, 320, "framerate", NMB_TYPE_FRACTION, 30, 1, NULL);
  EXPECT_EQ (text (c), "video/x-raw, width=(int)320, framerate=(fraction)30/1");
  nmb_caps_append_structure_full (c, nmb_structure_new_empty ("video/x-raw"),
                                  nmb_caps_features_new ("memory:GLMemory", NULL));
  EXPECT_EQ (nmb_caps_get_size (c), 2u);
  // Default features are reported as null, not as a SystemMemory object, so callers must allow for
  // null here.
  EXPECT_EQ (nmb_caps_get_features (c, 0), nullptr);
  EXPECT_TRUE (nmb_caps_features_contains (nmb_caps_get_features (c, 1), "memory:GLMemory"));
  NmbCaps *nth = nmb_caps_copy_nth (c, 1);
  EXPECT_EQ (text (nth), "video/x-raw(memory:GLMemory)");
  nmb_caps_unref (nth);
  // Moves the structure out of the caps: the test now owns it, may change it and has to free it.
  // The GLMemory structure moves down from index 1 to 0.
  NmbStructure *s = nmb_caps_steal_structure (c, 0);
  EXPECT_EQ (nmb_caps_get_size (c), 1u);
  nmb_structure_set (s, "width", G_TYPE_INT, 1, NULL);
  nmb_structure_free (s);
  // Null features put the structure back to the default, so its text loses the parentheses.
  nmb_caps_set_features (c, 0, nullptr);
  EXPECT_EQ (text (c), "video/x-raw");
  nmb_caps_unref (c);

  c = nmb_caps_new_full (nmb_structure_new_empty ("a"), nmb_structure_new_empty ("b"), NULL);
  EXPECT_EQ (text (c), "a; b");
  EXPECT_STREQ (g_type_name (NMB_TYPE_CAPS), "NmbCaps");
  nmb_caps_unref (c);
}

TEST (Caps, FeaturesText)
{
  NmbCapsFeatures *f = nmb_caps_features_from_string ("memory:GLMemory, meta:Overlay");
  ASSERT_NE (f, nullptr);
  EXPECT_EQ (nmb_caps_features_get_size (f), 2u);
  gchar *t = nmb_caps_features_to_string (f);
  EXPECT_STREQ (t, "memory:GLMemory, meta:Overlay");
  g_free (t);
  NmbCapsFeatures *g = nmb_caps_features_from_string ("meta:Overlay,memory:GLMemory");
  EXPECT_TRUE (nmb_caps_features_is_equal (f, g)) << "order does not matter";
  nmb_caps_features_free (g);
  nmb_caps_features_free (f);
  // Each feature needs exactly one colon with text on both sides and no blank inside, and the list
  // may not end in a comma.
  for (const char *bad : {"nocolon", ":x", "x:", "a:b:c", "a:b,", "a b:c"})
    EXPECT_EQ (nmb_caps_features_from_string (bad), nullptr) << bad;
  /* No features means system memory. */
  NmbCapsFeatures *sys = nmb_caps_features_new_single (NMB_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
  NmbCapsFeatures *gl = nmb_caps_features_new_single ("memory:GLMemory");
  EXPECT_TRUE (nmb_caps_features_is_equal (nullptr, sys));
  EXPECT_FALSE (nmb_caps_features_is_equal (nullptr, gl));
  nmb_caps_features_free (sys);
  nmb_caps_features_free (gl);
}

TEST (Caps, SharedCapsAreReadSafelyFromManyThreads)
{
  NmbCaps *shared = caps ("video/x-raw, format=(string){ I420, NV12 }, width=(int)[ 1, 4096 ]");
  NmbCaps *probe = caps ("video/x-raw, format=(string)NV12, width=(int)640");
  // Taken before any thread starts and only read afterwards, so the threads can share it by
  // reference.
  std::string expected = text (shared);
  std::vector<std::thread> threads;
  // The threads only count their failures; the total is checked once, after the joins.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back ([&] {
      for (int i = 0; i < 200; i++) {
        // With this reference added to the one the test holds, the count is at least 2, so
        // make_writable below has to copy.
        NmbCaps *mine = nmb_caps_ref (shared);
        if (text (mine) != expected)
          mismatches++;
        NmbCaps *r = nmb_caps_intersect (mine, probe);
        // NV12 picked from the list and 640 from [ 1, 4096 ] leave one value per field, so the
        // result must be fixed.
        if (!nmb_caps_is_fixed (r))
          mismatches++;
        nmb_caps_unref (r);
        /* Writing goes through a private copy and never touches the shared caps. */
        mine = nmb_caps_make_writable (mine);
        nmb_caps_set_simple (mine, "width", G_TYPE_INT, i, NULL);
        nmb_caps_unref (mine);
      }
    });
  for (auto &th : threads)
    th.join ();
  EXPECT_EQ (mismatches, 0);
  EXPECT_EQ (text (shared), expected);
  // Back to the test's own reference: each one taken in a thread was released or given up to
  // make_writable.
  EXPECT_EQ (NMB_CAPS_REFCOUNT_VALUE (shared), 1);
  nmb_caps_unref (probe);
  nmb_caps_unref (shared);
}
