/* A whole validation test in one ".validatetest" file: a meta structure (command line, tool,
 * configuration, expected issues, feature ranks) and the actions of its scenario. At most one is
 * loaded per process, before the library is initialised. */
#pragma once

#include <glib.h>
#include <nmb/structure.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Loads @testfile; every error ends the process. The meta structure belongs to the library. */
NMB_VALIDATE_API NmbStructure *nmb_validate_setup_test_file (const gchar *testfile, gboolean use_fakesinks);
/* A new list of new structures read from the meta's @field (one structure, a list of them, or
 * strings holding their text), each carrying the meta's file annotations; NULL when none. Transfer full: free with
 * g_list_free_full (list, nmb_structure_free). */
NMB_VALIDATE_API GList *nmb_validate_get_test_file_meta_list (const gchar *field);
/* The "expected-issues" entries as a new list of new structures. Transfer full: free with g_list_free_full (list,
 * nmb_structure_free). */
NMB_VALIDATE_API GList *nmb_validate_get_test_file_expected_issues (void);
/* The scenario to play: a name (every caller gets it) or the file's structures (the first caller
 * only). Out values are new; FALSE when there is nothing to hand over. Transfer full for every out value: free @structs
 * with g_list_free_full (list, nmb_structure_free), the names with g_free. */
NMB_VALIDATE_API gboolean nmb_validate_get_test_file_scenario (GList **structs, gchar **scenario_name,
                                                               gchar **file_name);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

void test_file_deinit (void);

} // namespace nmb::validate
#endif
