/* Arithmetic and logical expressions of `expr(...)` values, playback times and repeat counts. */
#pragma once

#include <glib.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Supplies the value of a variable named in an expression; TRUE when it did. */
typedef gboolean (*NmbValidateParseVariableFunc) (const gchar *name, gdouble *value, gpointer user_data);

/* Evaluates @expr. On success *error is set to NULL; on failure the result is -1 and *error
 * receives a newly allocated message. A message stored in @error is new (transfer full): free with g_free. */
NMB_VALIDATE_API gdouble nmb_validate_utils_parse_expression (const gchar *expr,
                                                              NmbValidateParseVariableFunc variable_func,
                                                              gpointer user_data, gchar **error);

G_END_DECLS
