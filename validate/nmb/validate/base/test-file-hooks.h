/* What a loaded ".validatetest" file tells the layers below the one that reads it: the runner its
 * expected issues, the configuration its "configs" entries, a pipeline monitor its scenario.
 * Loading a test file fills these in; until then there is no test file and they give nothing. */
#pragma once

#include <glib.h>

namespace nmb::validate {

struct TestFileHooks {
  /* A new list of new structures read from the meta's @field; NULL when none. */
  GList *(*meta_list) (const gchar *field);
  /* The "expected-issues" entries as a new list of new structures. */
  GList *(*expected_issues) ();
  /* The scenario to play: a name, or the file's structures (the first caller only). Out values
   * are new; FALSE when there is nothing to hand over. */
  gboolean (*scenario) (GList **structs, gchar **scenario_name, gchar **file_name);
};

/* @hooks must live as long as the library. */
void set_test_file_hooks (const TestFileHooks *hooks);
/* The hooks of the loaded test file; NULL before one was loaded. */
const TestFileHooks *test_file_hooks ();

} // namespace nmb::validate
