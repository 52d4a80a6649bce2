/* NmbBufferList: an ordered group of buffers pushed in one call. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>

G_BEGIN_DECLS

typedef struct _NmbBufferList NmbBufferList;

#define NMB_TYPE_BUFFER_LIST (nmb_buffer_list_get_type ())
#define NMB_IS_BUFFER_LIST(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_BUFFER_LIST)
#define NMB_BUFFER_LIST_CAST(obj) ((NmbBufferList *)(obj))
/* Boxed "NmbBufferList". */
GType nmb_buffer_list_get_type (void);

NmbBufferList *nmb_buffer_list_new (void);
NmbBufferList *nmb_buffer_list_new_sized (guint size);

static inline NmbBufferList *nmb_buffer_list_ref (NmbBufferList *list)
{
  return (NmbBufferList *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (list));
}
static inline void nmb_buffer_list_unref (NmbBufferList *list)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (list));
}
#define nmb_buffer_list_is_writable(list) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (list))
#define nmb_buffer_list_make_writable(list)                                                                            \
  NMB_BUFFER_LIST_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (list)))

guint nmb_buffer_list_length (NmbBufferList *list);
/* Borrowed; NULL when out of range. */
NmbBuffer *nmb_buffer_list_get (NmbBufferList *list, guint idx);
/* Makes the buffer at idx writable in place (the list must be writable); borrowed. */
NmbBuffer *nmb_buffer_list_get_writable (NmbBufferList *list, guint idx);
/* Takes the buffer's reference; idx -1 appends. */
void nmb_buffer_list_insert (NmbBufferList *list, gint idx, NmbBuffer *buffer);
#define nmb_buffer_list_add(list, buf) nmb_buffer_list_insert ((list), -1, (buf))
void nmb_buffer_list_remove (NmbBufferList *list, guint idx, guint length);

/* The callback may replace or remove (*buffer = NULL) the buffer when the list is writable;
 * FALSE stops. */
typedef gboolean (*NmbBufferListFunc) (NmbBuffer **buffer, guint idx, gpointer user_data);
gboolean nmb_buffer_list_foreach (NmbBufferList *list, NmbBufferListFunc func, gpointer user_data);

/* Shallow copy shares the buffers; deep copy copies each one deeply. */
NmbBufferList *nmb_buffer_list_copy (const NmbBufferList *list);
NmbBufferList *nmb_buffer_list_copy_deep (const NmbBufferList *list);
gsize nmb_buffer_list_calculate_size (NmbBufferList *list);

G_END_DECLS
