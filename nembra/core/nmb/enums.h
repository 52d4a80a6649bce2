/* Enum and flags values as text, the one rule used by the value serialiser, structures,
 * properties set from text and log lines. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* The nick of the first registered value with this number; a number not registered prints as
 * its decimal text. Newly allocated; NULL when type is not an enum type. */
gchar *nmb_enum_to_string (GType enum_type, gint value);
/* Reads a nick, a value name or a number (decimal, or hexadecimal with "0x"); white space around
 * it is ignored. Numbers need not be registered. */
gboolean nmb_enum_from_string (GType enum_type, const gchar *text, gint *value);

/* Repeatedly takes the largest registered value whose bits all lie in the remaining bits (ties
 * go to the first registered) and joins the nicks with "+"; bits no value covers are appended as
 * one hexadecimal number "0x...". Zero prints as the nick of the zero value, or "0" without one.
 * Newly allocated; NULL when type is not a flags type. */
gchar *nmb_flags_to_string (GType flags_type, guint value);
/* Reads nicks, value names or numbers joined with "+" (or "|"), ORing them. */
gboolean nmb_flags_from_string (GType flags_type, const gchar *text, guint *value);

G_END_DECLS
