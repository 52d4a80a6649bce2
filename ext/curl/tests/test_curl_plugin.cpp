// The nmbcurl plug-in as the registry sees it: its descriptor, the factories it registers, their
// metadata and properties, and the property rules that hold in each state.
#include "curl_test_support.h"
#include "scratch_dir.h"

#include <nmb/elementfactory.h>
#include <nmb/plugin.h>
#include <nmb/pluginfeature.h>
#include <nmb/registry.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using curltest::init_framework;

class CurlPlugin : public ::testing::Test {
protected:
  void SetUp () override { init_framework (); }
};

TEST_F (CurlPlugin, DescriptorNamesTheCollectionItShipsIn)
{
  NmbPlugin *plugin = nmb_plugin_load_by_name ("curl");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (nmb_plugin_get_description (plugin), "libcurl-based elements");
  EXPECT_STREQ (nmb_plugin_get_version (plugin), "1.27.1");
  EXPECT_STREQ (nmb_plugin_get_license (plugin), "LGPL");
  EXPECT_STREQ (nmb_plugin_get_origin (plugin), "Unknown package origin");
  EXPECT_STREQ (nmb_plugin_get_release_date_string (plugin), "2025-07-08");
  EXPECT_STREQ (nmb_plugin_get_source (plugin), "nmb-plugins-bad");
  EXPECT_STREQ (nmb_plugin_get_package (plugin), "Nembra Bad Plug-ins source release");
  g_object_unref (plugin);
}

TEST_F (CurlPlugin, RegistersTheSinksAtRankNoneTheSourceAtSecondaryAndNoSftpSink)
{
  const std::map<std::string, guint> expected = {
      {"curlhttpsink", NMB_RANK_NONE}, {"curlfilesink", NMB_RANK_NONE},     {"curlftpsink", NMB_RANK_NONE},
      {"curlsmtpsink", NMB_RANK_NONE}, {"curlhttpsrc", NMB_RANK_SECONDARY},
  };
  std::map<std::string, guint> registered;
  GList *features = nmb_registry_get_feature_list_by_plugin (nmb_registry_get (), "curl");
  for (GList *l = features; l; l = l->next) {
    auto *feature = static_cast<NmbPluginFeature *> (l->data);
    registered[nmb_plugin_feature_get_name (feature)] = nmb_plugin_feature_get_rank (feature);
  }
  nmb_plugin_feature_list_free (features);
  EXPECT_EQ (registered, expected);
  EXPECT_EQ (nmb_element_factory_find ("curlsftpsink"), nullptr);
}

TEST_F (CurlPlugin, FactoriesCarryTheirMetadata)
{
  const struct {
    const char *factory, *longname, *description;
  } cases[] = {
      {"curlfilesink", "Curl file sink", "Upload data over FILE protocol using libcurl"},
      {"curlftpsink", "Curl ftp sink", "Upload data over FTP protocol using libcurl"},
      {"curlhttpsink", "Curl http sink", "Upload data over HTTP/HTTPS protocol using libcurl"},
      {"curlsmtpsink", "Curl smtp sink", "Upload data over SMTP protocol using libcurl"},
  };
  for (const auto &c : cases) {
    NmbElementFactory *factory = nmb_element_factory_find (c.factory);
    ASSERT_NE (factory, nullptr) << c.factory;
    EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_LONGNAME), c.longname);
    EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS), "Sink/Network");
    EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_DESCRIPTION), c.description);
    nmb_object_unref (factory);
  }
}

std::string value_text (GObject *object, const char *property)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!pspec)
    return "<no such property>";
  GValue value = G_VALUE_INIT;
  g_value_init (&value, pspec->value_type);
  g_object_get_property (object, property, &value);
  gchar *text = g_strdup_value_contents (&value);
  std::string out = text;
  g_free (text);
  g_value_unset (&value);
  return out;
}

TEST_F (CurlPlugin, PropertiesStartAtTheirDefaults)
{
  const struct {
    const char *factory, *property, *value;
  } cases[] = {
      {"curlfilesink", "location", "\"127.0.0.1:5555\""},
      {"curlfilesink", "timeout", "30"},
      {"curlfilesink", "qos-dscp", "0"},
      {"curlfilesink", "user", "NULL"},
      {"curlfilesink", "file-name", "NULL"},
      {"curlfilesink", "create-dirs", "FALSE"},
      {"curlftpsink", "epsv-mode", "TRUE"},
      {"curlftpsink", "create-tmp-file", "FALSE"},
      {"curlftpsink", "temp-file-name", "NULL"},
      {"curlftpsink", "insecure", "FALSE"},
      {"curlhttpsink", "proxy-port", "3128"},
      {"curlhttpsink", "use-content-length", "FALSE"},
      {"curlhttpsink", "ca-cert", "NULL"},
      {"curlsmtpsink", "nbr-attachments", "1"},
      {"curlsmtpsink", "use-ssl", "FALSE"},
      {"curlsmtpsink", "pop-location", "NULL"},
  };
  for (const auto &c : cases) {
    NmbElement *element = nmb_element_factory_make (c.factory, nullptr);
    ASSERT_NE (element, nullptr) << c.factory;
    EXPECT_EQ (value_text (G_OBJECT (element), c.property), c.value) << c.factory << " " << c.property;
    nmb_object_unref (element);
  }
}

TEST_F (CurlPlugin, PropertyRangesAndDeclaredDefaults)
{
  NmbElement *ftp = nmb_element_factory_make ("curlftpsink", nullptr);
  GObjectClass *klass = G_OBJECT_GET_CLASS (ftp);
  auto *timeout = G_PARAM_SPEC_INT (g_object_class_find_property (klass, "timeout"));
  EXPECT_EQ (timeout->minimum, 0);
  EXPECT_EQ (timeout->maximum, G_MAXINT);
  auto *dscp = G_PARAM_SPEC_INT (g_object_class_find_property (klass, "qos-dscp"));
  EXPECT_EQ (dscp->maximum, 63);
  EXPECT_STREQ (G_PARAM_SPEC_STRING (g_object_class_find_property (klass, "ftp-port"))->default_value, "");
  EXPECT_STREQ (G_PARAM_SPEC_STRING (g_object_class_find_property (klass, "location"))->default_value, nullptr);
  nmb_object_unref (ftp);
}

TEST_F (CurlPlugin, LocationReadsBackWithoutCredentials)
{
  NmbElement *ftp = nmb_element_factory_make ("curlftpsink", nullptr);
  curltest::register_credentials ("alice", "hunter2");
  g_object_set (ftp, "location", "ftp://alice:hunter2@127.0.0.1:21/up/", nullptr);
  EXPECT_EQ (value_text (G_OBJECT (ftp), "location"), "\"ftp://***@127.0.0.1:21/up/\"");
  nmb_object_unref (ftp);
}

TEST_F (CurlPlugin, SettingACaTurnsInsecureOff)
{
  NmbElement *http = nmb_element_factory_make ("curlhttpsink", nullptr);
  for (const char *property : {"ca-cert", "ca-path"}) {
    g_object_set (http, "insecure", TRUE, nullptr);
    g_object_set (http, property, "/etc/ssl/certs", nullptr);
    EXPECT_EQ (value_text (G_OBJECT (http), "insecure"), "FALSE") << property;
  }
  nmb_object_unref (http);
}

/* A running element takes only the properties that make sense mid-stream. */
TEST_F (CurlPlugin, RunningElementsRefuseMostPropertyChanges)
{
  curltest::ScratchDir dir;
  auto *sink = NMB_ELEMENT (nmb_object_ref_sink (nmb_element_factory_make ("curlfilesink", nullptr)));
  const std::string location = "file://" + dir.path () + "/";
  g_object_set (sink, "location", location.c_str (), "file-name", "a.bin", "create-dirs", FALSE, nullptr);
  NmbHarness *h = nmb_harness_new_with_element (sink, "sink", nullptr);
  // The first buffer completes the change to PLAYING.
  ASSERT_EQ (nmb_harness_push (h, curltest::make_buffer ("x")), NMB_FLOW_OK);
  size_t mark = 0;
  curltest::captured_log (&mark);

  g_object_set (sink, "location", "file:///elsewhere/", "create-dirs", TRUE, "timeout", 5, "qos-dscp", 46, nullptr);
  EXPECT_EQ (value_text (G_OBJECT (sink), "location"), "\"" + location + "\"");
  EXPECT_EQ (value_text (G_OBJECT (sink), "create-dirs"), "FALSE");
  EXPECT_EQ (value_text (G_OBJECT (sink), "timeout"), "5");
  EXPECT_EQ (value_text (G_OBJECT (sink), "qos-dscp"), "46");
  const std::string log = curltest::captured_log (&mark);
  EXPECT_NE (log.find ("cannot set property when PLAYING"), std::string::npos);
  nmb_harness_teardown (h);
  nmb_object_unref (sink);
}

// The HTTP and SMTP sinks take a new content type while they run (the caps may bring one), and
// refuse their other settings then, as the base sink does.
TEST_F (CurlPlugin, RunningHttpAndSmtpSinksTakeOnlyANewContentType)
{
  struct Case {
    const char *factory;
    const char *fixed; // may not change while running
  };
  for (const Case &c : {Case{"curlhttpsink", "proxy-user"}, Case{"curlsmtpsink", "subject"}}) {
    auto *sink = NMB_ELEMENT (nmb_object_ref_sink (nmb_element_factory_make (c.factory, nullptr)));
    // Not waiting for a first buffer: no server is needed to reach PLAYING.
    g_object_set (sink, "async", FALSE, "content-type", "text/plain", c.fixed, "before", nullptr);
    ASSERT_EQ (nmb_element_set_state (sink, NMB_STATE_PLAYING), NMB_STATE_CHANGE_SUCCESS) << c.factory;
    size_t mark = 0;
    curltest::captured_log (&mark);

    g_object_set (sink, "content-type", "image/jpeg", c.fixed, "after", nullptr);
    EXPECT_EQ (value_text (G_OBJECT (sink), "content-type"), "\"image/jpeg\"") << c.factory;
    EXPECT_EQ (value_text (G_OBJECT (sink), c.fixed), "\"before\"") << c.factory;
    EXPECT_NE (curltest::captured_log (&mark).find ("cannot set property when PLAYING"), std::string::npos)
        << c.factory;
    nmb_element_set_state (sink, NMB_STATE_NULL);
    nmb_object_unref (sink);
  }
}

} // namespace
