/* The framework's printf. It walks the format itself so that, besides every standard conversion,
 * it can print framework values in place of a pointer:
 *
 *   "%p\aA"  an object: buffer, buffer list, event, caps, structure, query, message, sample,
 *            tag list, or any GObject (an NmbObject prints as its path); NULL prints "(NULL)"
 *   "%p\aB"  a pointer to an NmbSegment
 *   "%p\aT"  a pointer to an NmbClockTime, printed as h:mm:ss.nnnnnnnnn
 *
 * ('\a' is the BEL byte.) Every other argument stays aligned with its conversion. "%n" is
 * refused: its argument is consumed and nothing is written through it. */
#pragma once

#include <stdarg.h>

#include <glib-object.h>

G_BEGIN_DECLS

/* *result receives a newly allocated text (NULL on a malformed format); returns its length, or
 * -1. */
gint nmb_info_vasprintf (gchar **result, const gchar *format, va_list args) G_GNUC_PRINTF (2, 0);
gchar *nmb_info_strdup_vprintf (const gchar *format, va_list args) G_GNUC_PRINTF (1, 0);
gchar *nmb_info_strdup_printf (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

/* Print to standard output / standard error through the same formatter; the ...ln forms add a
 * line feed. */
void nmb_print (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
void nmb_println (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
void nmb_printerr (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
void nmb_printerrln (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

/* Text of one object for "%p\aA": newly allocated. */
typedef gchar *(*NmbInfoPrinterFunc) (gconstpointer object);

/* Registers the printer used for instances of `type` and its subtypes. Mini objects and boxed
 * structures are recognised by the GType stored in their first field; GObjects by their class.
 * A later registration for the same type replaces the earlier one. Thread-safe. */
void nmb_info_register_printer (GType type, NmbInfoPrinterFunc func);

/* What "%p\aA" prints for `object` (never NULL for a non-NULL pointer); newly allocated. */
gchar *nmb_info_describe (gconstpointer object);

/* Internal: TRUE when object is a GTypeInstance (a GObject...) rather than a mini object or
 * another boxed value that keeps its GType in its first field. */
gboolean _nmb_info_is_type_instance (gconstpointer object);

G_END_DECLS
