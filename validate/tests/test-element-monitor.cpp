// The element monitor: what kind of element it watches, a pad monitor on every pad present and
// added later, and the "set-property" configuration entries.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/bin-monitor.h>
#include <nmb/validate/element-monitor.h>
#include <nmb/validate/monitor-factory.h>

#include <map>
#include <string>

#include "helpers/monitor-fixture.h"

namespace {

// GObject hands class_data of the type's GTypeInfo back here as @data when the class is first set
// up. The klass string therefore has to be usable at that moment, not just while the type is being
// registered.
void klass_class_init (gpointer klass, gpointer data)
{
  nmb_element_class_set_metadata (NMB_ELEMENT_CLASS (klass), "Test element", static_cast<const gchar *> (data),
                                  "Has the klass of its type", "The validation team");
}

// Stands in for klass_class_init when @klass is NULL, so the class sets no metadata of its own.
void no_klass_class_init (gpointer, gpointer) {}

// A type of element (or bin) whose class carries @klass as metadata (none for NULL).
GType type_with_klass (GType parent, const char *klass)
{
  // The parent goes into the name because one klass may be wanted for both an element and a bin.
  // "Codec/Decoder/Bin" on a bin becomes "TestKlassBinCodec_Decoder_Bin": characters that are not
  // alphanumeric, here the slashes, are turned into underscores.
  std::string name = std::string ("TestKlass") + (parent == NMB_TYPE_BIN ? "Bin" : "Element");
  for (const char *c = klass ? klass : "None"; *c; ++c)
    name += g_ascii_isalnum (*c) ? *c : '_';
  // A static type stays registered for the life of the process and its name cannot be registered
  // twice, so a second request for the same klass gets the type made earlier.
  if (GType existing = g_type_from_name (name.c_str ()))
    return existing;
  // The new type adds no fields, so its class and instance sizes are exactly those of the parent.
  // GObject refuses a derived type that is smaller than its parent.
  GTypeQuery query;
  g_type_query (parent, &query);
  GTypeInfo info = {};
  info.class_size = static_cast<guint16> (query.class_size);
  info.instance_size = static_cast<guint16> (query.instance_size);
  info.class_init = klass ? klass_class_init : no_klass_class_init;
  // The pointer is stored, not the text. The klass strings in kKindCases are literals, so they
  // outlive the types built from them.
  info.class_data = klass;
  return g_type_register_static (parent, name.c_str (), &info, static_cast<GTypeFlags> (0));
}

struct KindCase {
  const char *name;
  bool bin;
  const char *klass;
  bool decoder, encoder, demuxer, converter;
};

// The flags are in the order decoder, encoder, demuxer, converter. The last three rows expect no
// flag at all: a klass in lower case, a missing klass, and a bin whose klass does contain
// "Decoder".
const KindCase kKindCases[] = {
    {"VideoDecoder", false, "Codec/Decoder/Video", true, false, false, false},
    {"Demuxer", false, "Codec/Demuxer", false, false, true, false},
    {"Encoder", false, "Codec/Encoder/Video", false, true, false, false},
    {"Converter", false, "Filter/Converter/Video", false, false, false, true},
    {"LowerCaseIsNotAKind", false, "codec/decoder", false, false, false, false},
    {"NoKlass", false, nullptr, false, false, false, false},
    {"BinsAreNeverClassified", true, "Codec/Decoder/Bin", false, false, false, false},
};

} // namespace

class ElementKind : public MonitorFixture, public ::testing::WithParamInterface<KindCase> {};

TEST_P (ElementKind, ComesFromTheKlassOfPlainElements)
{
  const KindCase &c = GetParam ();
  auto *element =
      NMB_ELEMENT (g_object_new (type_with_klass (c.bin ? NMB_TYPE_BIN : NMB_TYPE_ELEMENT, c.klass), nullptr));
  nmb_object_ref_sink (element);
  NmbValidateMonitor *m = nmb_validate_monitor_factory_create (NMB_OBJECT (element), runner, nullptr);
  // This has to be an ASSERT, because the cast and the field reads below depend on the monitor
  // being of this type.
  ASSERT_TRUE (NMB_IS_VALIDATE_ELEMENT_MONITOR (m));
  EXPECT_EQ (NMB_IS_VALIDATE_BIN_MONITOR (m), c.bin);
  auto *em = NMB_VALIDATE_ELEMENT_MONITOR (m);
  // The bool casts turn the monitor's flags into plain truth values, so that any non-zero value
  // counts as set.
  EXPECT_EQ (bool (em->is_decoder), c.decoder);
  EXPECT_EQ (bool (em->is_encoder), c.encoder);
  EXPECT_EQ (bool (em->is_demuxer), c.demuxer);
  EXPECT_EQ (bool (em->is_converter), c.converter);
  EXPECT_FALSE (em->is_sink);
  g_object_unref (m);
  nmb_object_unref (element);
}

INSTANTIATE_TEST_SUITE_P (Klass, ElementKind, ::testing::ValuesIn (kKindCases),
                          [] (const auto &info) { return std::string (info.param.name); });

// This is a plain TEST_F on a parameterised fixture, so it must not call GetParam(), which has no
// value here.
TEST_F (ElementKind, SinkIsAnElementDerivedFromTheBaseSink)
{
  launch ("fakesrc name=src ! fakesink name=sink");
  monitor_pipeline ();
  for (auto [name, sink] : {std::pair{"src", false}, std::pair{"sink", true}}) {
    NmbElement *e = child (name);
    auto *em = NMB_VALIDATE_ELEMENT_MONITOR (nmb_validate_lookup_monitor (NMB_OBJECT (e)));
    ASSERT_NE (em, nullptr) << name;
    EXPECT_EQ (bool (em->is_sink), sink) << name;
    nmb_object_unref (e);
  }
}

class ElementPads : public MonitorFixture {};

TEST_F (ElementPads, EveryPadGetsAPadMonitorUnderTheElementMonitor)
{
  launch ("testvideosrc num-buffers=2 ! identity name=id ! fakesink");
  monitor_pipeline ();
  NmbElement *id = child ("id");
  auto *em = NMB_VALIDATE_ELEMENT_MONITOR (nmb_validate_lookup_monitor (NMB_OBJECT (id)));
  ASSERT_NE (em, nullptr);
  // An identity element has one sink pad and one source pad, hence two monitors once the pipeline
  // is monitored.
  EXPECT_EQ (g_list_length (em->pad_monitors), 2u);
  for (const char *pad_name : {"sink", "src"}) {
    NmbPad *pad = nmb_element_get_static_pad (id, pad_name);
    NmbValidateMonitor *pm = nmb_validate_lookup_monitor (NMB_OBJECT (pad));
    ASSERT_NE (pm, nullptr) << pad_name;
    EXPECT_NE (g_list_find (em->pad_monitors, pm), nullptr) << pad_name;
    EXPECT_EQ (NMB_VALIDATE_MONITOR_GET_PARENT (pm), NMB_VALIDATE_MONITOR (em)) << pad_name;
    gchar *element_name = nmb_validate_monitor_get_element_name (pm);
    EXPECT_STREQ (element_name, "id");
    g_free (element_name);
    nmb_object_unref (pad);
  }
  // After the structure has been checked, the two buffers are played through to show that the
  // monitored pipeline still reaches the end of the stream.
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  nmb_object_unref (id);
}

TEST_F (ElementPads, PadAddedLaterIsWrappedWhenAdded)
{
  NmbElement *element = nmb_element_factory_make ("identity", "id");
  nmb_object_ref_sink (element);
  NmbValidateMonitor *m = nmb_validate_monitor_factory_create (NMB_OBJECT (element), runner, nullptr);
  NmbPad *late = nmb_pad_new ("late", NMB_PAD_SRC);
  ASSERT_TRUE (nmb_element_add_pad (element, late));
  NmbValidateMonitor *pm = nmb_validate_lookup_monitor (NMB_OBJECT (late));
  ASSERT_NE (pm, nullptr);
  // The identity's own pads were wrapped when the monitor was created, so finding the late pad's
  // monitor at the head of the list shows that new ones are put in front.
  EXPECT_EQ (NMB_VALIDATE_ELEMENT_MONITOR (m)->pad_monitors->data, pm) << "newest first";
  EXPECT_STREQ (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (pm)), "id:late");

  // Once the monitor is gone, adding pads calls nothing of it.
  g_object_unref (m);
  // The element outlives its monitor here. A pad added now must find no monitor, which shows that
  // nothing still reacts to the element's pads.
  NmbPad *after = nmb_pad_new ("after", NMB_PAD_SRC);
  ASSERT_TRUE (nmb_element_add_pad (element, after));
  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (after)), nullptr);
  nmb_object_unref (element);
}

// "set-property" entries of the "core" configuration, applied when an element gets its monitor.
struct SetPropertyCase {
  const char *name;
  const char *config;
  gboolean sink_sync;   // fakesink's "sync" afterwards (the launch line sets it TRUE)
  gboolean sink_silent; // fakesink's "silent" afterwards (TRUE by default; identity has none)
  // Whether "Setting " must appear on stdout while the pipeline is being monitored. It is expected
  // exactly in the rows where a property really changes.
  bool prints;
};

// The launch line leaves the sink at sync TRUE and silent TRUE, so a row expecting FALSE for one
// of them proves that its entry was applied. A row with TRUE for both proves that its entry was
// skipped.
const SetPropertyCase kSetPropertyCases[] = {
    {"MatchingKlassIsSet",
     "core, action=set-property, target-element-klass=Sink, property-name=sync, property-value=false", FALSE, TRUE,
     true},
    {"OtherKlassIsUntouchedAndSilent",
     "core, action=set-property, target-element-klass=Decoder, property-name=sync, property-value=false", TRUE, TRUE,
     false},
    {"WithoutKlassEveryElementHavingThePropertyIsSet",
     "core, action=set-property, property-name=silent, property-value=false", TRUE, FALSE, true},
    {"MissingPropertyIsSkipped", "core, action=set-property, property-name=no-such-property, property-value=false",
     TRUE, TRUE, false},
    {"EntryWithoutValueDoesNothing", "core, action=set-property, property-name=sync", TRUE, TRUE, false},
    {"OtherActionsAreLeftAlone", "core, action=meta, property-name=sync, property-value=false", TRUE, TRUE, false},
};

class SetPropertyEntries : public MonitorFixture, public ::testing::WithParamInterface<SetPropertyCase> {
protected:
  // GetParam() can be used here because gtest sets the parameter before it builds the test object.
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_CONFIG", GetParam ().config}};
  }
};

TEST_P (SetPropertyEntries, ApplyToTheElementsTheyName)
{
  const SetPropertyCase &c = GetParam ();
  in_fresh_process ([&] {
    // Starting from sync=true is what makes "property-value=false" visible as a change.
    launch ("fakesrc ! identity name=id ! fakesink name=sink sync=true");
    ::testing::internal::CaptureStdout ();
    // Only this call is captured, as entries are applied when an element gets its monitor. The
    // capture ends before the checks, so that their failure messages are not swallowed.
    monitor_pipeline ();
    std::string printed = ::testing::internal::GetCapturedStdout ();
    NmbElement *sink = child ("sink");
    gboolean sync = FALSE, silent = FALSE;
    g_object_get (sink, "sync", &sync, "silent", &silent, nullptr);
    EXPECT_EQ (sync, c.sink_sync);
    EXPECT_EQ (silent, c.sink_silent);
    EXPECT_EQ (printed.find ("Setting ") != std::string::npos, c.prints) << printed;
    nmb_object_unref (sink);
  });
}

INSTANTIATE_TEST_SUITE_P (Config, SetPropertyEntries, ::testing::ValuesIn (kSetPropertyCases),
                          [] (const auto &info) { return std::string (info.param.name); });
