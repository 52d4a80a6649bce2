// A check inside a death-test child (EXPECT_EXIT): the library reads its configuration once per
// process, so such cases run in a child of their own, which reports a failed check on standard
// error and exits with 1 for the parent's exit-status expectation to catch.
#pragma once

#include <unistd.h>

#include <cstdio>

#define CHILD_CHECK(cond)                                                                                              \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      fprintf (stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                                               \
      _exit (1);                                                                                                       \
    }                                                                                                                  \
  } while (0)
