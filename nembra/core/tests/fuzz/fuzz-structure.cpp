/* libFuzzer target for the structure and caps text reader; not part of the default build.
 * Build and run from the repository root (clang with libFuzzer):
 *
 *   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Inembra/core \
 *     $(pkg-config --cflags gobject-2.0) nembra/core/tests/fuzz/fuzz-structure.cpp \
 *     nembra/core/nmb/{miniobject,object,enums,value,parse,structure,capsfeatures,caps}.cpp \
 *     $(pkg-config --libs gobject-2.0) -o /tmp/fuzz_structure
 *   ASAN_OPTIONS=detect_leaks=0 /tmp/fuzz_structure CORPUS_COPY -max_total_time=60
 *
 * (CORPUS_COPY: a scratch copy of nembra/core/tests/data/corpus-structure, which libFuzzer grows.)
 *
 * New crashers go into the corpus folder, which test_structure_fuzz replays. */
#include <nmb/caps.h>
#include <nmb/structure.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::string text (reinterpret_cast<const char *> (data), size);
  if (NmbStructure *s = nmb_structure_new_from_string (text.c_str ())) {
    gchar *printed = nmb_structure_to_string (s);
    NmbStructure *again = nmb_structure_new_from_string (printed);
    /* Whatever is accepted must print to text that reads back equal. */
    if (!again || !nmb_structure_is_equal (s, again))
      abort ();
    nmb_structure_free (again);
    g_free (printed);
    nmb_structure_free (s);
  }
  if (NmbCaps *c = nmb_caps_from_string (text.c_str ())) {
    gchar *printed = nmb_caps_to_string (c);
    NmbCaps *again = nmb_caps_from_string (printed);
    if (!again || !nmb_caps_is_strictly_equal (c, again))
      abort ();
    NmbCaps *i = nmb_caps_intersect (c, again);
    nmb_caps_unref (i);
    nmb_caps_unref (again);
    g_free (printed);
    nmb_caps_unref (c);
  }
  return 0;
}
