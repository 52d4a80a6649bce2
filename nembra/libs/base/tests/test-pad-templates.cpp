/*
 * Checks that the base classes for sources, sinks, transforms and parsers build their pads from
 * the templates a subclass registers. Four minimal types add their templates in class_init and
 * leave the instance init empty, so the pads can come only from the base classes. For each row of
 * a parameter table, the fixture creates an element and fetches one pad; one test then reads the
 * template off that pad and the other queries its caps. Templates and table use the same caps
 * strings, so the expected values cannot drift apart.
 */
#include <gtest/gtest.h>

#include <nmb/base/baseparse.h>
#include <nmb/base/basesink.h>
#include <nmb/base/basetransform.h>
#include <nmb/base/pushsrc.h>
#include <nmb/caps.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>

#include <string>

/* One subclass per base class, each with templates narrower than ANY, so a pad made without
 * its subclass' template is told apart by its caps. The source derives through the push source
 * to cover a base class that is not the direct parent. */
struct TemplSrc {
  // The parent has to be the first member, in the instance and class structs alike, because
  // GObject casts between a type and its base by address.
  NmbPushSrc parent;
};
struct TemplSrcClass {
  NmbPushSrcClass parent_class;
};
struct TemplSink {
  NmbBaseSink parent;
};
struct TemplSinkClass {
  NmbBaseSinkClass parent_class;
};
struct TemplTransform {
  NmbBaseTransform parent;
};
struct TemplTransformClass {
  NmbBaseTransformClass parent_class;
};
struct TemplParse {
  NmbBaseParse parent;
};
struct TemplParseClass {
  NmbBaseParseClass parent_class;
};

// The macro declares static init and class_init functions at this scope. Their definitions further
// down therefore sit outside the anonymous namespace; inside it they would be different functions
// and these would stay undefined.
G_DEFINE_TYPE (TemplSrc, templ_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (TemplSink, templ_sink, NMB_TYPE_BASE_SINK)
G_DEFINE_TYPE (TemplTransform, templ_transform, NMB_TYPE_BASE_TRANSFORM)
G_DEFINE_TYPE (TemplParse, templ_parse, NMB_TYPE_BASE_PARSE)

namespace {

constexpr const char *src_caps = "test/x-produced, width=(int)4";
constexpr const char *sink_caps = "test/x-consumed, rate=(int)8";
constexpr const char *in_caps = "test/x-transform-in";
constexpr const char *out_caps = "test/x-transform-out";
constexpr const char *parse_in_caps = "test/x-unparsed";
constexpr const char *parse_out_caps = "test/x-parsed, framed=(boolean)true";

// The class init functions pass the addresses of these templates on, so they live at file scope.
// ALWAYS means the pad exists from creation on, which lets the fixture fetch it without any
// request.
NmbStaticPadTemplate src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, src_caps);
NmbStaticPadTemplate sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, sink_caps);
NmbStaticPadTemplate trans_sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, in_caps);
NmbStaticPadTemplate trans_src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, out_caps);
NmbStaticPadTemplate parse_sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, parse_in_caps);
NmbStaticPadTemplate parse_src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, parse_out_caps);

/* The two sides carry different formats, so caps cross the element by swapping them. */
NmbCaps *swap_formats (NmbBaseTransform *, NmbPadDirection direction, NmbCaps *, NmbCaps *filter)
{
  // The direction names the side the given caps belong to, so SINK yields out_caps and any other
  // direction in_caps. The given caps themselves are not looked at.
  NmbCaps *other = nmb_caps_from_string (direction == NMB_PAD_SINK ? out_caps : in_caps);
  if (!filter)
    return other;
  // The intersection is a new object, so other has to be dropped. With or without a filter, the
  // caller ends up owning one reference.
  NmbCaps *result = nmb_caps_intersect (filter, other);
  nmb_caps_unref (other);
  return result;
}

} // namespace

// GObject runs a class init before the first instance is created, so the template is registered by
// the time a pad can be made.
static void templ_src_class_init (TemplSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_templ);
}
static void templ_src_init (TemplSrc *) {}
static void templ_sink_class_init (TemplSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_templ);
}
static void templ_sink_init (TemplSink *) {}
static void templ_transform_class_init (TemplTransformClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &trans_sink_templ);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &trans_src_templ);
  // in_caps and out_caps have different media types and never intersect, so the element needs its
  // own mapping from one side to the other.
  NMB_BASE_TRANSFORM_CLASS (klass)->transform_caps = swap_formats;
}
static void templ_transform_init (TemplTransform *) {}
static void templ_parse_class_init (TemplParseClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &parse_sink_templ);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &parse_src_templ);
}
static void templ_parse_init (TemplParse *) {}

namespace {

// Holds the type getter rather than a GType, so the type is registered when SetUp calls it and not
// when the table is built. The pad name is also the expected template name.
struct PadCase {
  const char *label;
  GType (*get_type) ();
  const char *pad_name;
  const char *caps;
};

// googletest finds this by argument lookup, so it has to stay in the namespace of PadCase. A
// failing row then shows as transform/src instead of raw bytes.
void PrintTo (const PadCase &c, std::ostream *os)
{
  *os << c.label << "/" << c.pad_name;
}

class BasePadTemplate : public ::testing::TestWithParam<PadCase> {
protected:
  void SetUp () override
  {
    element = NMB_ELEMENT (g_object_new (GetParam ().get_type (), nullptr));
    // A new element starts with a floating reference; sinking it gives the fixture one of its own,
    // which TearDown drops.
    nmb_object_ref_sink (element);
    pad = nmb_element_get_static_pad (element, GetParam ().pad_name);
    expected = nmb_caps_from_string (GetParam ().caps);
  }
  void TearDown () override
  {
    // TearDown also runs after an ASSERT has ended the test early, so the pad or the caps may
    // still be null here.
    if (expected)
      nmb_caps_unref (expected);
    if (pad)
      nmb_object_unref (pad);
    nmb_object_unref (element);
  }
  NmbElement *element = nullptr;
  NmbPad *pad = nullptr;
  NmbCaps *expected = nullptr;
};

TEST_P (BasePadTemplate, PadIsMadeFromTheSubclassTemplate)
{
  ASSERT_NE (pad, nullptr);
  ASSERT_NE (expected, nullptr);
  NmbPadTemplate *templ = nmb_pad_get_pad_template (pad);
  ASSERT_NE (templ, nullptr) << "pad made without a template";
  EXPECT_STREQ (NMB_PAD_TEMPLATE_NAME_TEMPLATE (templ), GetParam ().pad_name);
  NmbCaps *templ_caps = nmb_pad_template_get_caps (templ);
  // Equality rather than a subset check, so a template that is merely wider also fails.
  EXPECT_TRUE (nmb_caps_is_equal (templ_caps, expected));
  nmb_caps_unref (templ_caps);
  nmb_object_unref (templ);
}

TEST_P (BasePadTemplate, UnlinkedPadAnswersCapsQueriesWithTheTemplateCaps)
{
  ASSERT_NE (pad, nullptr);
  // The pad has no peer that could narrow the answer, so the template decides it.
  NmbCaps *caps = nmb_pad_query_caps (pad, nullptr);
  ASSERT_NE (caps, nullptr);
  // Made before the checks so that their failure messages can show the caps; freed only after
  // both.
  gchar *got = nmb_caps_to_string (caps);
  EXPECT_FALSE (nmb_caps_is_any (caps)) << got;
  EXPECT_TRUE (nmb_caps_is_equal (caps, expected)) << got;
  g_free (got);
  nmb_caps_unref (caps);
}

// Six rows through two tests make twelve cases. The transform and the parser get two rows each
// because they have a pad on both sides.
INSTANTIATE_TEST_SUITE_P (Bases, BasePadTemplate,
                          ::testing::Values (PadCase{"push_source", templ_src_get_type, "src", src_caps},
                                             PadCase{"sink", templ_sink_get_type, "sink", sink_caps},
                                             PadCase{"transform", templ_transform_get_type, "sink", in_caps},
                                             PadCase{"transform", templ_transform_get_type, "src", out_caps},
                                             PadCase{"parse", templ_parse_get_type, "sink", parse_in_caps},
                                             PadCase{"parse", templ_parse_get_type, "src", parse_out_caps}),
                          [] (const ::testing::TestParamInfo<PadCase> &info) {
                            // Test names must be unique and may not contain a slash. The label
                            // alone would repeat for transform and parse, so the pad name is added
                            // with an underscore.
                            return std::string (info.param.label) + "_" + info.param.pad_name;
                          });

} // namespace
