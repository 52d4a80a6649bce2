/* Property watches: property changes turned into PROPERTY_NOTIFY bus messages. */
#include <nmb/element.h>
#include <nmb/message.h>

#include <string>

namespace {

struct Watch {
  bool include_value;
};

// Runs inside the signal emission, so the value is read at that moment. It stays NULL when the
// watch did not ask for it or the property cannot be read. The element posts the message, while
// changed is the object it is about.
void post_change (NmbElement *element, NmbObject *changed, GParamSpec *pspec, const Watch *watch)
{
  GValue *value = nullptr;
  if (watch->include_value && (pspec->flags & G_PARAM_READABLE)) {
    value = g_new0 (GValue, 1);
    g_value_init (value, pspec->value_type);
    g_object_get_property (G_OBJECT (changed), pspec->name, value);
  }
  /* The message owns the value. */
  nmb_element_post_message (element, nmb_message_new_property_notify (changed, pspec->name, value));
}

void on_notify (GObject *object, GParamSpec *pspec, gpointer data)
{
  post_change (NMB_ELEMENT (object), NMB_OBJECT (object), pspec, static_cast<const Watch *> (data));
}

// Here the object that changed comes as a separate argument and may differ from the watched
// element.
void on_deep_notify (NmbObject *object, NmbObject *changed, GParamSpec *pspec, gpointer data)
{
  post_change (NMB_ELEMENT (object), changed, pspec, static_cast<const Watch *> (data));
}

// The property name becomes the signal detail: "notify" with "volume" connects to
// "notify::volume". A NULL or empty name leaves the detail out, which matches every property.
gulong add_watch (NmbElement *element, const char *signal, GCallback callback, const gchar *property_name,
                  gboolean include_value)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), 0);
  std::string detailed = signal;
  if (property_name && *property_name)
    detailed += std::string ("::") + property_name;
  auto *watch = new Watch{include_value != FALSE};
  // The closure owns the Watch and frees it through this callback, whether the handler is
  // disconnected or the element goes away first.
  return g_signal_connect_data (
      element, detailed.c_str (), callback, watch,
      [] (gpointer data, GClosure *) { delete static_cast<Watch *> (data); }, GConnectFlags (0));
}

} // namespace

gulong nmb_element_add_property_notify_watch (NmbElement *element, const gchar *property_name, gboolean include_value)
{
  return add_watch (element, "notify", G_CALLBACK (on_notify), property_name, include_value);
}

gulong nmb_element_add_property_deep_notify_watch (NmbElement *element, const gchar *property_name,
                                                   gboolean include_value)
{
  return add_watch (element, "deep-notify", G_CALLBACK (on_deep_notify), property_name, include_value);
}

// Disconnecting also releases the Watch, so an id is good for one removal only.
void nmb_element_remove_property_notify_watch (NmbElement *element, gulong watch_id)
{
  g_return_if_fail (NMB_IS_ELEMENT (element));
  g_return_if_fail (watch_id != 0);
  g_signal_handler_disconnect (element, watch_id);
}
