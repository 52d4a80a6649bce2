// Which values the library keeps to itself: fields of action structures that hold secrets, and
// the values of secret properties in a pipeline description.
#include <gtest/gtest.h>
#include <nmb/structure.h>

#include <string>

#include "nmb/validate/base/secrets.h"

namespace {

// One structure text, the field to ask about, and whether its value must be hidden.
struct FieldCase {
  const char *structure;
  const char *field;
  bool secret;
};

TEST (Secrets, FieldsHoldSecretsByTheirOwnNameOrThePropertyTheyChange)
{
  // For set-property and check-property, the name in property-name decides about property-value:
  // "user-pw" hides it, "location" does not. In set-properties the part after "::" counts, so
  // "src::passwd" is secret and "src::sync" is not. The last two rows show that "passes" is not
  // taken for "password".
  for (const FieldCase &c : {
           FieldCase{"set-property, property-name=user-pw, property-value=x", "property-value", true},
           FieldCase{"set-property, property-name=location, property-value=x", "property-value", false},
           FieldCase{"set-property, property-name=location, property-value=x", "property-name", false},
           FieldCase{"check-property, property-name=proxy-pw, property-value=x", "property-value", true},
           FieldCase{"set-properties, src::passwd=x, src::sync=true", "src::passwd", true},
           FieldCase{"set-properties, src::passwd=x, src::sync=true", "src::sync", false},
           FieldCase{"set-properties, src.sink::user_pw=x", "src.sink::user_pw", true},
           FieldCase{"my-action, password=x, passes=3", "password", true},
           FieldCase{"my-action, password=x, passes=3", "passes", false},
       }) {
    NmbStructure *s = nmb_structure_new_from_string (c.structure);
    ASSERT_NE (s, nullptr) << c.structure;
    EXPECT_EQ (nmb::validate::field_is_secret (s, c.field), c.secret) << c.structure << " / " << c.field;
    nmb_structure_free (s);
  }
}

TEST (Secrets, StructureTextShowsSecretFieldsHidden)
{
  NmbStructure *s = nmb_structure_new_from_string ("set-properties, src::user-pw=hunter2, src::num-buffers=5");
  ASSERT_NE (s, nullptr);
  const std::string text = nmb::validate::structure_text_without_secrets (s);
  EXPECT_EQ (text.find ("hunter2"), std::string::npos) << text;
  // The field stays visible as a string with a fixed mask, so a reader can still see that it was
  // set.
  EXPECT_NE (text.find ("src::user-pw=(string)\"***\""), std::string::npos) << text;
  EXPECT_NE (text.find ("src::num-buffers=(int)5"), std::string::npos) << text;
  // The structure itself keeps its values.
  EXPECT_STREQ (nmb_structure_get_string (s, "src::user-pw"), "hunter2");
  nmb_structure_free (s);
}

TEST (Secrets, PipelineDescriptionsShowSecretValuesHidden)
{
  struct Case {
    const char *description;
    const char *shown;
  };
  for (const Case &c : {
           Case{"src user-pw=hunter2 ! sink", "src user-pw=*** ! sink"},
           Case{"src proxy-pw=\"two words\" label=\"a b\" ! sink", "src proxy-pw=*** label=\"a b\" ! sink"},
           Case{"src passwd='it''s' ! sink", "src passwd=*** ! sink"},
           Case{"src password=a\\ b num=3", "src password=*** num=3"},
           Case{"bin.( src secret-key=k )", "bin.( src secret-key=*** )"},
           Case{"src location=x   ! sink", "src location=x   ! sink"},
           Case{"", ""},
       }) {
    EXPECT_EQ (nmb::validate::launch_line_without_secrets (c.description), c.shown) << c.description;
  }
}

} // namespace
