/* Files of structures: line assembly with comments and continuation characters, the annotation
 * fields that tie each structure to its file, include lines, and located error texts. */
#pragma once

#include <gio/gio.h>
#include <nmb/structure.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Given the path of the file holding an include line, answers the folders to look into (a new
 * NULL-terminated array, or NULL). */
typedef gchar **(*NmbValidateGetIncludePathsFunc) (const gchar *includer_file);

/* Reads @path; any error ends the process with the collected, located error text. Transfer full: free with
 * g_list_free_full (list, nmb_structure_free); @file_path too, with g_free. */
NMB_VALIDATE_API GList *
nmb_validate_utils_structs_parse_from_filename (const gchar *path, NmbValidateGetIncludePathsFunc get_include_paths,
                                                gchar **file_path);
/* Transfer full: free with g_list_free_full (list, nmb_structure_free). */
NMB_VALIDATE_API GList *nmb_validate_structs_parse_from_gfile (GFile *file,
                                                               NmbValidateGetIncludePathsFunc get_include_paths);

/* TRUE for "__lineno__", "__filename__" and "__debug__". */
NMB_VALIDATE_API gboolean nmb_validate_field_is_file_annotation (const gchar *field_name);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* The reader proper: errors are collected into @error_text (newly allocated, NULL when none) when
 * it is given; without it the first error makes the whole read yield NULL. */
GList *file_get_structures (GFile *file, gchar **error_text, NmbValidateGetIncludePathsFunc get_include_paths);

} // namespace nmb::validate
#endif
