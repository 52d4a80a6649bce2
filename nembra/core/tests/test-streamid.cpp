// Stream ids: derived from the URI a source reads, kept by elements downstream, random otherwise.
#include <nmb/nmb.h>
#include <nmb/urihandler.h>

#include <gtest/gtest.h>

#include <string>

namespace {

/* A minimal element that reads a URI (no data flow: only its pads and its URI matter here). */
struct IdSrc {
  // Has to stay the first member: the casts between IdSrc and the element, handler and object
  // pointers rely on both starting at the same address.
  NmbElement parent;
  // Owned copy, replaced by the setter and freed in finalize. GObject zero-fills new instances, so
  // it is null until a URI is set.
  gchar *uri;
};
struct IdSrcClass {
  NmbElementClass parent_class;
};

NmbURIType id_src_uri_type (GType)
{
  return NMB_URI_SRC;
}
const gchar *const *id_src_protocols (GType)
{
  // Static because the caller gets a bare pointer to the array, which has to outlive the call; the
  // null entry marks its end.
  static const gchar *const protocols[] = {"idtest", nullptr};
  return protocols;
}
gchar *id_src_get_uri (NmbURIHandler *handler)
{
  // Returns a copy for the caller to free. g_strdup maps null to null, so an element without a URI
  // reports none.
  return g_strdup (reinterpret_cast<IdSrc *> (handler)->uri);
}
gboolean id_src_set_uri (NmbURIHandler *handler, const gchar *uri, GError **)
{
  auto *self = reinterpret_cast<IdSrc *> (handler);
  g_free (self->uri);
  self->uri = g_strdup (uri);
  return TRUE;
}
void id_src_handler_init (gpointer iface, gpointer)
{
  auto *i = static_cast<NmbURIHandlerInterface *> (iface);
  i->get_type = id_src_uri_type;
  i->get_protocols = id_src_protocols;
  i->get_uri = id_src_get_uri;
  i->set_uri = id_src_set_uri;
}
void id_src_finalize (GObject *object)
{
  g_free (reinterpret_cast<IdSrc *> (object)->uri);
  // Chains up after freeing the element's own string; without this call the cleanup of the parent
  // classes would be skipped.
  G_OBJECT_CLASS (g_type_class_peek_parent (G_OBJECT_GET_CLASS (object)))->finalize (object);
}

// Registers the type on the first call and returns the stored id afterwards, since a type name can
// be registered just once. The interface is added right after registration, before an instance can
// be created from the returned id.
GType id_src_get_type ()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info{};
    info.class_size = sizeof (IdSrcClass);
    info.class_init = [] (gpointer klass, gpointer) { G_OBJECT_CLASS (klass)->finalize = id_src_finalize; };
    info.instance_size = sizeof (IdSrc);
    type = g_type_register_static (NMB_TYPE_ELEMENT, "TestIdSrc", &info, GTypeFlags (0));
    GInterfaceInfo handler{id_src_handler_init, nullptr, nullptr};
    g_type_add_interface_static (type, NMB_TYPE_URI_HANDLER, &handler);
  }
  return type;
}

// Accepts exactly n lowercase hex digits; a SHA-256 digest in that form has 64.
bool is_hex (const std::string &s, size_t n)
{
  return s.size () == n && s.find_first_not_of ("0123456789abcdef") == std::string::npos;
}

class StreamId : public ::testing::Test {
protected:
  void SetUp () override
  {
    nmb_init (nullptr, nullptr);
    src = NMB_ELEMENT (g_object_ref_sink (g_object_new (id_src_get_type (), nullptr)));
    // The element takes the pad over, so TearDown releases src alone.
    srcpad = nmb_pad_new ("src", NMB_PAD_SRC);
    nmb_element_add_pad (src, srcpad);
  }
  void TearDown () override { g_object_unref (src); }

  // Copies the id and frees the C string. A null result becomes "(null)", so a comparison fails
  // with readable text instead of building a std::string from null.
  std::string id (NmbPad *pad, NmbElement *parent, const char *part)
  {
    gchar *s = nmb_pad_create_stream_id (pad, parent, part);
    std::string out = s ? s : "(null)";
    g_free (s);
    return out;
  }

  NmbElement *src = nullptr;
  NmbPad *srcpad = nullptr;
};

TEST_F (StreamId, UriSourceIdIsTheHashOfItsUriAndStableAcrossRuns)
{
  ASSERT_TRUE (nmb_uri_handler_set_uri (NMB_URI_HANDLER (src), "idtest:///media/a", nullptr));
  gchar *hash = g_compute_checksum_for_string (G_CHECKSUM_SHA256, "idtest:///media/a", -1);
  EXPECT_EQ (id (srcpad, src, nullptr), hash);
  EXPECT_EQ (id (srcpad, src, "video"), std::string (hash) + "/video");
  // The formatted part is joined with a slash like a plain one: "%03u" with 2 gives "/002" after
  // the hash.
  gchar *printed = nmb_pad_create_stream_id_printf (srcpad, src, "%03u", 2u);
  EXPECT_EQ (std::string (printed), std::string (hash) + "/002");
  g_free (printed);
  g_free (hash);
}

TEST_F (StreamId, SourceWithoutUriGetsAFreshRandomId)
{
  // Both calls use the same pad and element, so a difference shows that the id is made anew per
  // call and not remembered.
  std::string a = id (srcpad, src, nullptr), b = id (srcpad, src, nullptr);
  EXPECT_TRUE (is_hex (a, 64)) << a;
  EXPECT_NE (a, b);
}

TEST_F (StreamId, DownstreamElementKeepsTheIdItReceivedOrAsksUpstreamForTheUri)
{
  ASSERT_TRUE (nmb_uri_handler_set_uri (NMB_URI_HANDLER (src), "idtest:///media/b", nullptr));
  gchar *hash = g_compute_checksum_for_string (G_CHECKSUM_SHA256, "idtest:///media/b", -1);
  NmbElement *demux = NMB_ELEMENT (g_object_ref_sink (nmb_element_factory_make ("identity", "demux")));
  ASSERT_NE (demux, nullptr);
  NmbPad *sinkpad = nmb_element_get_static_pad (demux, "sink");
  NmbPad *outpad = nmb_element_get_static_pad (demux, "src");
  // The link is what lets the query started at demux reach the source and its URI.
  ASSERT_EQ (nmb_pad_link (srcpad, sinkpad), NMB_PAD_LINK_OK);

  /* Nothing received yet: the URI query upstream gives the same id the source would make. */
  EXPECT_EQ (id (outpad, demux, "001"), std::string (hash) + "/001");

  /* A stream-start received on the sink pad wins. */
  nmb_pad_set_active (sinkpad, TRUE);
  nmb_pad_set_active (outpad, TRUE);
  ASSERT_TRUE (nmb_pad_send_event (sinkpad, nmb_event_new_stream_start ("upstream-id")));
  // The source is still linked and still has its URI, yet the id now starts with the one from the
  // event; the part is appended as before.
  EXPECT_EQ (id (outpad, demux, "001"), "upstream-id/001");

  // Undoes the activation and the link while the pad references are still held; src itself lives
  // on until TearDown.
  nmb_pad_set_active (outpad, FALSE);
  nmb_pad_set_active (sinkpad, FALSE);
  nmb_pad_unlink (srcpad, sinkpad);
  g_object_unref (sinkpad);
  g_object_unref (outpad);
  g_object_unref (demux);
  g_free (hash);
}

} // namespace
