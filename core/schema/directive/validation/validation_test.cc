/*
 * Runs PrepareDirective on directives written into a real schema text and checks the messages, the
 * surviving arguments and the bindings. Prepare builds the text around one directive, loads it and
 * prepares the use in place; the tests then read the collected errors and the changed use from the
 * returned Prepared. The last test goes on to ParseDMap to show what a removed argument turns
 * into.
 */
#include "core/schema/directive/validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/schema/directive/directive.h"
#include "core/schema/prelude/prelude.h"

namespace tessaro::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reporter keeps a pointer to this object, which therefore must not move or die while one is
// in use.
struct Reports {
  std::vector<graphql::GQLErrorPtr> errs;
  ev::Reporter reporter() {
    return [this](std::vector<ev::ErrorOption> options) { errs.push_back(ev::BuildError(std::move(options))); };
  }
};

// Directives of the user's own, to reach every kind of value check.
constexpr std::string_view kUserDefinitions = R"(
input Pt { x: Int!, y: Int, z: Int! = 0 }
directive @d(
  id: ID, i: Int, f: Float, b: Boolean, s: String, nn: String! = "n", e: IndexType, p: Pt, l: [[Int]], any: Any
) on OBJECT | FIELD_DEFINITION
)";

// use points into the tree that schema owns, so it is valid just as long as schema is.
struct Prepared {
  std::unique_ptr<graphql::Schema> schema;
  graphql::Directive* use = nullptr;
  Reports reports;
};

// Loads the prelude, the user's definitions and `type T <directive> { a:
// String <field_directive> }`, and prepares the one directive written.
std::unique_ptr<Prepared> Prepare(const std::string& directive, bool on_field) {
  auto out = std::make_unique<Prepared>();
  const std::string text = std::string(kUserDefinitions) + "type T " + (on_field ? "" : directive) +
                           " { a: String " + (on_field ? directive : "") + " }\n";
  auto schema = prelude::LoadSchema(*engineenv::Builder{}.Build(), {{"schema.gql", text}});
  // A text that does not load fails the test but returns null, which lets a table of cases go on
  // with the next one.
  if (!schema.ok()) {
    ADD_FAILURE() << directive << ": " << schema.error().Message();
    return nullptr;
  }
  out->schema = std::move(schema).value();
  graphql::Definition* t = out->schema->FindType("T");
  out->use = on_field ? &t->FindField("a")->directives.at(0) : &t->directives.at(0);
  PrepareDirective(out->reports.reporter(), *out->schema, *out->use);
  return out;
}

std::vector<std::string> ArgumentNames(const graphql::Directive& d) {
  std::vector<std::string> names;
  for (const auto& a : d.arguments) names.push_back(a.name);
  return names;
}

// Every message of the checks, with the model location that prefixes it and
// whether the argument survives.
TEST(PrepareDirectiveTest, Messages) {
  struct Case {
    std::string directive;
    bool on_field;
    std::vector<std::string> want;  // final messages
    // Argument names left after preparation, in written order.
    std::vector<std::string> kept;
  };
  // Some cases turn on a limit. 3000000000 is above the 32-bit maximum 2147483647 but fits in 64
  // bits, so size survives; the long row of nines fits in neither and is reported. 1e400 exceeds
  // the range of a double. In Pt, x is required and z is not, because z has a default, so {y:
  // "no"} is reported for x alone. A null key becomes [null], whose element breaks String! at
  // index 0, so the message shows plain key.
  const Case cases[] = {
      // Single values for lists are wrapped, null included.
      {"@table(key: \"id\")", false, {}, {"key"}},
      {"@index(order: ASC)", false, {}, {"order"}},
      {"@table(key: null)", false, {"On @table(key): Expected value of type \"String!\", found null."}, {}},
      {"@table(key: [\"a\", null], name: \"t\")",
       false,
       {"On @table(key[1]): Expected value of type \"String!\", found null."},
       {"name"}},
      {"@d(nn: null)", false, {"On @d(nn): Expected value of type \"String!\", found null."}, {}},
      // Int: 32-bit range is left to parsing, 64 bits are required here.
      {"@col(size: \"10\")", true, {"On @col(size): Int cannot represent non-integer value: \"10\""}, {}},
      {"@col(size: 99999999999999999999)",
       true,
       {"On @col(size): Int cannot represent non 32-bit signed integer value: 99999999999999999999"},
       {}},
      {"@col(size: 3000000000)", true, {}, {"size"}},
      {"@d(i: 1.5)", false, {"On @d(i): Int cannot represent non-integer value: 1.5"}, {}},
      {"@d(i: [1])", false, {"On @d(i): Int cannot represent non-integer value: [1]"}, {}},
      // Enums, with suggestions.
      {"@index(type: BTRE)",
       true,
       {"On @index(type): Value \"BTRE\" does not exist in \"IndexType\" enum. Did you mean the enum value "
        "\"BTREE\"?"},
       {}},
      {"@index(type: \"BTREE\")",
       true,
       {"On @index(type): Enum \"IndexType\" cannot represent non-enum value: \"BTREE\". Did you mean the enum value "
        "\"BTREE\"?"},
       {}},
      {"@index(type: \"x\")", true, {"On @index(type): Enum \"IndexType\" cannot represent non-enum value: \"x\"."}, {}},
      {"@d(e: 5)", false, {"On @d(e): Enum \"IndexType\" cannot represent non-enum value: 5."}, {}},
      {"@d(s: BTREE)", false, {"On @d(s): String cannot represent a non string value: BTREE"}, {}},
      {"@index(order: [ASC, DSC], type: GIN)",
       false,
       {"On @index(order[1]): Value \"DSC\" does not exist in \"IndexFieldOrder!\" enum. Did you mean the enum value "
        "\"ASC\" or \"DESC\"?"},
       {"type"}},
      // Lists: the element index joins the model location (index 0 prints
      // nothing).
      {"@index(fields: [\"a\", 1])", false, {"On @index(fields[1]): String cannot represent a non string value: 1"}, {}},
      {"@index(fields: [1])", false, {"On @index(fields): String cannot represent a non string value: 1"}, {}},
      {"@d(l: [[1], [2, \"x\"]])", false, {"On @d(l[1]): Int cannot represent non-integer value: \"x\""}, {}},
      {"@d(l: 3)", false, {}, {"l"}},
      // The other built-in scalars.
      {"@d(id: true)", false, {"On @d(id): ID cannot represent a non-string and non-integer value: true"}, {}},
      {"@d(id: 5, f: 5, b: false, s: \"\"\"block\"\"\")", false, {}, {"id", "f", "b", "s"}},
      {"@d(f: \"x\")", false, {"On @d(f): Float cannot represent non numeric value: \"x\""}, {}},
      {"@d(f: 1e400)", false, {"On @d(f): Float cannot represent non numeric value: 1e400"}, {}},
      {"@d(b: 1)", false, {"On @d(b): Boolean cannot represent a non boolean value: 1"}, {}},
      {"@searchable(language: 5)", true, {"On @searchable(language): String cannot represent a non string value: 5"}, {}},
      // Input objects: required and unknown fields; the field values are not
      // checked.
      {"@d(p: {y: \"no\"})", false, {"On @d(p): Field \"Pt.x\" of required type \"Int!\" was not provided."}, {}},
      {"@d(p: {x: 1, w: 2})",
       false,
       {"On @d(p): Field \"w\" is not defined by type \"Pt\". Did you mean \"x\", \"y\", or \"z\"?"},
       {}},
      {"@d(p: 5)", false, {"On @d(p): Expected value of type \"Pt\", found 5."}, {}},
      // Custom scalars accept any literal.
      {"@default(value: {a: [1, \"x\"]})", true, {}, {"value"}},
  };
  for (const Case& c : cases) {
    auto p = Prepare(c.directive, c.on_field);
    if (!p) continue;
    std::vector<std::string> got;
    // The message field leaves out the file and position that Message() puts in front.
    for (const auto& e : p->reports.errs) got.push_back(e->message);
    // Comparing whole lists also catches an extra message or a wrong order.
    EXPECT_EQ(got, c.want) << c.directive;
    EXPECT_EQ(ArgumentNames(*p->use), c.kept) << c.directive;
  }
}

TEST(PrepareDirectiveTest, BindingsAndLocations) {
  auto p = Prepare("@table(name: \"t\", key: \"id\")", false);
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(p->reports.errs, IsEmpty());
  const graphql::Value& key = *p->use->arguments[1].value;
  EXPECT_EQ(key.kind, graphql::ValueKind::kList);
  EXPECT_EQ(key.String(), "[\"id\"]");
  EXPECT_EQ(key.expected_type->String(), "[String!]");
  // The definition is looked up by the type's bare name, so the list type [String!] is bound to
  // String.
  EXPECT_EQ(key.definition, p->schema->FindType("String"));
  // Column 31 is where "id" is written: @table( starts at 8, name: at 15, "t" at 21 and key: at
  // 26.
  EXPECT_EQ(key.position.column, 31);  // the written value's
  const graphql::Value& id = *key.children[0].value;
  // The element ends up with the element type, not the list type that was first bound to the
  // value.
  EXPECT_EQ(id.expected_type->String(), "String!");
  EXPECT_EQ(id.definition, p->schema->FindType("String"));

  // @index starts at column 8, fields: at 15 and the list at 23, which puts the 1 at column 29.
  auto bad = Prepare("@index(fields: [\"a\", 1])", false);
  ASSERT_NE(bad, nullptr);
  ASSERT_EQ(bad->reports.errs.size(), 1u);
  const graphql::GQLError& err = *bad->reports.errs[0];
  // The value first, then the directive use.
  EXPECT_THAT(err.locations, ElementsAre(graphql::Location{6, 29}, graphql::Location{6, 8}));
  EXPECT_EQ(err.FileName(), "schema.gql");
  // The text takes its prefix from the first location, the value's.
  EXPECT_EQ(err.Message(), "schema.gql:6:29: On @index(fields[1]): String cannot represent a non string value: 1");
}

TEST(PrepareDirectiveTest, RemovedArgumentFallsBackToDefault) {
  auto p = Prepare("@searchable(language: 5)", true);
  ASSERT_NE(p, nullptr);
  // A second collector, since the one in p already holds the error about the value 5.
  Reports reports;
  // Parses the same directive list that Prepare changed. language is gone from it, so the message
  // gets the definition's default, english, and nothing is reported.
  dmap::DMap dm = directive::ParseDMap(reports.reporter(), p->schema->FindType("T")->FindField("a")->directives);
  EXPECT_THAT(reports.errs, IsEmpty());
  EXPECT_EQ(dm.Get<directive::proto::Searchable>("searchable")->language(), "english");
}

}  // namespace
}  // namespace tessaro::validation
