/*
 * Checks how a scalar's filter inputs turn raw maps into filter trees, and what they report on the
 * way. The fixture's Parse fills the per-type template for a scalar, parses the raw input against
 * it and hands the resulting tree to Text, so that expectations are plain strings. Reports from
 * the calls of one test gather in the shared collector, and the closing check on them depends on
 * the order of those calls.
 */
#include "core/operation/node/filter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/templatetest/templatetest.h"
#include "core/schema/tree/label/pertype.h"

namespace tessaro::scalar {
namespace {

using template_::Raw;
using M = Raw::Map;
using L = Raw::List;

// A filter tree as one line: And[IsNull(false) In({[1 2] Int}) Cmp(<= 9)].
std::string Text(const filter::FilterPtr& f) {
  // A null pointer inside a tree prints as this mark, which keeps it apart from the empty string
  // Parse gives when there is no filter at all.
  if (f == nullptr) return "<nil>";
  if (const auto* a = dynamic_cast<const filter::And*>(f.get())) {
    std::string out = "And[";
    for (size_t i = 0; i < a->Filters.size(); ++i) out += (i ? " " : "") + Text(a->Filters[i]);
    return out + "]";
  }
  if (const auto* v = dynamic_cast<const filter::IsNull*>(f.get())) return base::Sprintf("IsNull(%v)", v->Val);
  if (const auto* v = dynamic_cast<const filter::In*>(f.get())) return base::Sprintf("In(%v)", v->List);
  if (const auto* v = dynamic_cast<const filter::NotIn*>(f.get())) return base::Sprintf("NotIn(%v)", v->List);
  if (const auto* v = dynamic_cast<const filter::Includes*>(f.get())) return base::Sprintf("Includes(%v)", v->List);
  if (const auto* v = dynamic_cast<const filter::Excludes*>(f.get())) return base::Sprintf("Excludes(%v)", v->List);
  if (const auto* v = dynamic_cast<const filter::Cmp*>(f.get())) return base::Sprintf("Cmp(%s %v)", v->Kind, v->Val);
  if (const auto* v = dynamic_cast<const filter::StringPattern*>(f.get())) {
    return base::Sprintf("StringPattern(%s %v)", v->Kind, v->Pattern);
  }
  // A node class without a branch above shows up as a readable mismatch instead of ending the test
  // run.
  return "?";
}

// Wraps template filling, parsing and rendering so that a test states only the scalar, the raw
// input and the expected text.
class FilterInputTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests: parsing looks up the scalars' behaviour records, which
  // literal::Init registers.
  static void SetUpTestSuite() {
    literal::Init();
    celenv::Init();
  }

  // The filter `per_type` of `s` parsed from `raw`: its text ("" for none)
  // and the reports.
  std::string Parse(const ScalarPtr& s, const label::PerTypePtr& per_type, Raw raw) {
    template_::DefPtr def = per_type->FillTemplate(s);
    EXPECT_NE(def, nullptr);
    // EXPECT_NE records a failure but does not stop, so this return is what keeps *def from being
    // reached with a null pointer.
    if (def == nullptr) return "";
    std::any v = template_::VariableOrParseD({engineenv::DefaultEnv(), {}}, c_.Reporter(), *def, raw);
    // An empty any is the parser's way of saying "no filter"; any_cast on it would throw
    // std::bad_any_cast.
    if (!v.has_value()) return "";
    return Text(std::any_cast<filter::FilterPtr>(v));
  }
  // GoogleTest builds a new fixture for each test, so reports add up across the Parse calls of one
  // test but do not leak into the next.
  templatetest::Collector c_;
};

TEST_F(FilterInputTest, KeysCombineInReadingOrder) {
  struct Case {
    ScalarPtr s;
    M input;
    std::string want;
  };
  // One key gives its bare node, as {eq: 5} gives Cmp(= 5); two or more are wrapped in And; an
  // empty map gives no filter.
  const std::vector<Case> cases = {
      // Written in another order, read isNull, in, …, le.
      {Int(),
       {{"le", Raw(9)}, {"in", Raw(L{Raw(1), Raw(2)})}, {"isNull", Raw(false)}},
       "And[IsNull(false) In({[1 2] Int}) Cmp(<= 9)]"},
      {Int(), {{"eq", Raw(5)}}, "Cmp(= 5)"},
      {Int(), {}, ""},
      {Float(),
       {{"nin", Raw(L{Raw(1.5)})}, {"gt", Raw(0)}, {"ne", Raw(2)}},
       "And[NotIn({[1.5] Float}) Cmp(!= 2) Cmp(> 0)]"},
      {String(),
       {{"endsWith", Raw("z")}, {"contains", Raw("y")}, {"startsWith", Raw("x")}},
       "And[StringPattern(contains y) StringPattern(startsWith x) StringPattern(endsWith z)]"},
      {String(),
       {{"pattern", Raw(M{{"like", Raw("a%")}, {"ignoreCase", Raw(true)}})}},
       "StringPattern(caseInsensitiveLike a%)"},
      {String(), {{"pattern", Raw(M{{"regex", Raw("^a")}})}}, "StringPattern(regex ^a)"},
      {String(),
       {{"pattern", Raw(M{{"regex", Raw("^a")}, {"ignoreCase", Raw(true)}})}},
       "StringPattern(caseInsensitiveRegex ^a)"},
      // ignoreCase alone means nothing.
      {String(), {{"pattern", Raw(M{{"ignoreCase", Raw(true)}})}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.s, label::pertype::Filter(), Raw(c.input)), c.want) << c.want;
  }
  // Checked once after the loop, so the cases that want an empty text must also be silent: no
  // filter is a valid result here, not an error.
  EXPECT_THAT(c_.Messages(), testing::IsEmpty());
}

TEST_F(FilterInputTest, Variants) {
  // A relative time in place of the value.
  EXPECT_THAT(Parse(Timestamp(), label::pertype::Filter(), Raw(M{{"gt_time", Raw(M{{"now", Raw(true)}})}})),
              testing::StartsWith("Cmp(> now"));
  // At most one of a key and its variants.
  Parse(String(), label::pertype::Filter(), Raw(M{{"eq", Raw("a")}, {"eq_expr", Raw("'b'")}}));
  // A type without the variant leaves the key unread.
  Parse(Int(), label::pertype::Filter(), Raw(M{{"eq_time", Raw(M{{"now", Raw(true)}})}}));
  // The first call, with gt_time on Timestamp, adds no message; the two entries belong to the
  // second and third calls, in that order.
  EXPECT_THAT(c_.Messages(), testing::ElementsAre("(: String_Filter): only one of (eq, eq_expr) may be set",
                                                  "(: Int_Filter): unknown key eq_time"));
}

TEST_F(FilterInputTest, Problems) {
  // A value that does not coerce still makes its node (with null), an
  // ignoreCase other than true counts as false, unknown keys are reported.
  EXPECT_EQ(Parse(Int(), label::pertype::Filter(), Raw(M{{"eq", Raw("x")}, {"oops", Raw(1)}})), "Cmp(= {})");
  // The bad ignoreCase is reported, yet the pattern survives as a case-sensitive like.
  EXPECT_EQ(Parse(String(), label::pertype::Filter(),
                  Raw(M{{"pattern", Raw(M{{"like", Raw("a")}, {"ignoreCase", Raw(false)}})}})),
            "StringPattern(like a)");
  EXPECT_EQ(Parse(Int(), label::pertype::Filter(), Raw(5)), "");
  // Four messages from three calls: two from the Int map, one from the String pattern and one from
  // the plain 5, which is no map.
  EXPECT_THAT(
      c_.Messages(),
      testing::ElementsAre(testing::HasSubstr("unexpected value: x"), testing::HasSubstr("unknown key oops"),
                           testing::HasSubstr("expect only true, but got false"),
                           testing::HasSubstr("expected an input object (map[string]interface {}) but was int64 5")));
}

TEST_F(FilterInputTest, ListFilters) {
  // Includes comes first although excludesAll is written first, and the single value x of includes
  // becomes the list [x].
  EXPECT_EQ(Parse(String(), label::pertype::ListFilter(),
                  Raw(M{{"excludesAll", Raw(L{Raw("y"), Raw("z")})}, {"includes", Raw("x")}})),
            "And[Includes({[x] String}) Excludes({[y z] String})]");
  EXPECT_EQ(Parse(Int(), label::pertype::ListFilter(), Raw(M{{"includesAll", Raw(L{Raw(1)})}})), "Includes({[1] Int})");
  // A list filter has no eq key, so the key is reported and nothing remains to build a node from.
  EXPECT_EQ(Parse(Int(), label::pertype::ListFilter(), Raw(M{{"eq", Raw(1)}})), "");
  EXPECT_THAT(c_.Messages(), testing::ElementsAre(testing::HasSubstr("unknown key eq")));
  // The one-value list is typed by its value.
  template_::DefPtr def = label::pertype::ListFilter()->FillTemplate(String());
  std::any v = template_::VariableOrParseD({}, c_.Reporter(), *def, Raw(M{{"includes", Raw("x")}}));
  // The any_cast yields a temporary copy of the pointer; the raw pointer stays usable because v
  // still owns the filter.
  const auto* inc = dynamic_cast<const filter::Includes*>(std::any_cast<filter::FilterPtr>(v).get());
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(base::Sprintf("%v", inc->List->DataType()), "list of String");
}

}  // namespace
}  // namespace tessaro::scalar
