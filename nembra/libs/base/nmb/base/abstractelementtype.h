/* Internal to nmbbase: type registration for the abstract element base classes.
 *
 * The base classes make their pads in their instance init from the "src"/"sink" templates of
 * the class being instantiated. While an ancestor's instance init runs, GObject points the
 * instance's class at that ancestor, so NMB_ELEMENT_GET_CLASS (obj) there sees the abstract base
 * without templates. The class passed as the init's second argument is always the real one, and
 * G_DEFINE_ABSTRACT_TYPE drops it; this macro registers the type by hand to keep it.
 *
 * Expands to the parent class pointer, the get_type function and the forward declarations of
 *   static void type_name##_class_init (TypeName##Class *klass);
 *   static void type_name##_init (TypeName *self, NmbElementClass *real_class);
 */
#pragma once

#include <nmb/element.h>

#define NMB_BASE_DEFINE_ABSTRACT_ELEMENT_TYPE(TypeName, type_name, PARENT_TYPE)                                        \
  static gpointer type_name##_parent_class = nullptr;                                                                  \
  static void type_name##_class_init (TypeName##Class *klass);                                                         \
  static void type_name##_init (TypeName *self, NmbElementClass *real_class);                                          \
  static void type_name##_class_intern_init (gpointer klass, gpointer)                                                 \
  {                                                                                                                    \
    type_name##_parent_class = g_type_class_peek_parent (klass);                                                       \
    type_name##_class_init (static_cast<TypeName##Class *> (klass));                                                   \
  }                                                                                                                    \
  static void type_name##_instance_intern_init (GTypeInstance *instance, gpointer g_class)                             \
  {                                                                                                                    \
    type_name##_init (reinterpret_cast<TypeName *> (instance), static_cast<NmbElementClass *> (g_class));              \
  }                                                                                                                    \
  GType type_name##_get_type (void)                                                                                    \
  {                                                                                                                    \
    static gsize type_id = 0;                                                                                          \
    if (g_once_init_enter (&type_id)) {                                                                                \
      const GTypeInfo info = {                                                                                         \
          sizeof (TypeName##Class),                                                                                    \
          nullptr,                                                                                                     \
          nullptr,                                                                                                     \
          type_name##_class_intern_init,                                                                               \
          nullptr,                                                                                                     \
          nullptr,                                                                                                     \
          sizeof (TypeName),                                                                                           \
          0,                                                                                                           \
          type_name##_instance_intern_init,                                                                            \
          nullptr,                                                                                                     \
      };                                                                                                               \
      GType type =                                                                                                     \
          g_type_register_static (PARENT_TYPE, g_intern_static_string (#TypeName), &info, G_TYPE_FLAG_ABSTRACT);       \
      g_once_init_leave (&type_id, type);                                                                              \
    }                                                                                                                  \
    return type_id;                                                                                                    \
  }
