/*
 * Points the registry at the built plug-in directory before nmb_init, then makes an element from
 * each listed factory and compares its GObject type name with the expected one.
 */
#include <gtest/gtest.h>

#include <nmb/elementfactory.h>
#include <nmb/init.h>

#include <string>

/* The plug-in is found through the registry like any other and makes each of its elements. */
TEST (PlaybackPlugin, RegistersItsElementsByFactoryName)
{
  g_setenv ("NMB_PLUGIN_PATH", NMB_PLAYBACK_PLUGIN_DIR, TRUE);
  nmb_init (nullptr, nullptr);
  struct {
    const char *factory, *type;
  } cases[] = {{"inputselector", "NmbInputSelector"},
               {"streamselector", "NmbStreamSelector"},
               {"typefind", "NmbTypeFindElement"},
               {"uridecodebin", "NmbURIDecodeBin"},
               {"playbin", "NmbPlayBin"},
               {"playbin3", "NmbPlayBin3"},
               {"toydemux", "NmbToyDemux"}};
  for (auto c : cases) {
    NmbElement *e = nmb_element_factory_make (c.factory, nullptr);
    ASSERT_NE (e, nullptr) << c.factory;
    // A new element's reference is floating; sinking it makes it the test's own, dropped below.
    g_object_ref_sink (e);
    EXPECT_STREQ (G_OBJECT_TYPE_NAME (e), c.type);
    g_object_unref (e);
  }
}
