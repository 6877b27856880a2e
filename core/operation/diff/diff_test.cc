/*
 * Checks how a deployed version of a service is compared with its latest version, and which
 * warnings come out, with their level, path, positions and suggested replacements. The tests climb
 * from single type conversions through field selections, variables and access rules to whole
 * services compiled from source text. In the middle layers a Collect supplies the reporter and
 * stores what is reported, and Read flattens a finished diagnostic into a Report of plain values;
 * the service tests send the returned warnings through Read as well. Lists of reports are matched
 * in order, so a change in the order of reporting fails them just as a changed message does.
 */
#include "core/operation/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cel/env/env.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/directive/dmap/dmap.h"
#include "core/schema/directive/proto/proto.h"
#include "core/schema/model/enum/user/user.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::diff {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A leaf source.
struct Leaf final : gql::FieldSource, graph::Printable {
  // Null says that nothing is selected below the field, so a field with this source is described
  // by its LeafDataType. Parent replaces this source with a SelectionSet to get the other kind.
  std::shared_ptr<gql::SelectionSet> Nested() const override { return nullptr; }
  std::string_view TypeName() const override { return "diff.Leaf"; }
  void Format(base::Printer& p, const base::FormatSpec&) const override { p.Write("leaf"); }
};

ev::Position At(int line, int column, std::string file = "") { return {line, column, std::move(file)}; }

// Builds a selected field as if it stood at column 3 of the given line in ops.gql. Tests give
// deployed and latest fields different lines, for example 2 and 12, so that an expected location
// shows which version's position was reported.
std::shared_ptr<gql::FieldSelect> Field(std::string alias, value::DataTypePtr type, bool non_null, int line,
                                        bool retired = false) {
  auto f = std::make_shared<gql::FieldSelect>();
  f->Alias = alias;
  f->Name = alias;
  f->Source = std::make_shared<Leaf>();
  f->Position = At(line, 3, "ops.gql");
  f->NonNull = non_null;
  f->LeafDataType = std::move(type);
  dmap::DMap dm;
  // Retirement is carried as an entry in the directive map, not as a flag on the field as it is
  // for a variable in Var. Without the entry, removing the field is expected to produce a warning.
  if (retired) dm.Set("retired", std::make_shared<directive::proto::Retired>());
  f->DMap = std::make_shared<const dmap::DMap>(dm);
  return f;
}

// Wraps fields in a selection set, so that a comparison can descend into them. The set's type name
// is the same for each parent a test builds, so differences between parents come from their fields
// and not from that name.
std::shared_ptr<gql::FieldSelect> Parent(std::string alias, std::vector<std::shared_ptr<gql::FieldSelect>> fields,
                                         int line) {
  auto set = std::make_shared<gql::SelectionSet>();
  set->TypeName = "Movie";
  set->Fields = std::move(fields);
  // Field installs a Leaf, so the source has to be overwritten after this call. The null type
  // leaves LeafDataType unset, since the type of a nested field comes from its selection.
  auto f = Field(std::move(alias), nullptr, true, line);
  f->Source = set;
  return f;
}

// Builds a declared variable. The position is the same for both versions, so unlike the field
// tests, the variable tests cannot tell from a location whether it came from the deployed or the
// latest declaration.
value::ObjectEntry Var(std::string name, value::DataTypePtr type, bool non_null, bool with_default = false,
                       bool retired = false) {
  value::ObjectEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Position = At(1, 12, "ops.gql");
  e.NonNull = non_null;
  // What counts is that a default is present, not what it holds: a null is enough for "newDefault"
  // to be added without a warning, although it is non-null.
  if (with_default) e.DefaultValue = value::Null();
  e.Retired = retired;
  return e;
}

// One finished diagnostic in a comparable form.
struct Report {
  std::string message;
  std::string level;
  std::string path;
  std::vector<std::pair<int, int>> locations;
  std::string file;
  std::vector<std::string> workarounds;  // "description | replaceWith"
};

// Pulls the level, file and workarounds out of the error's extensions. An extension that is not
// set leaves its member empty instead of failing, so a missing level shows up as a mismatch in the
// test's own expectation.
Report Read(const graphql::GQLErrorPtr& e) {
  Report out;
  out.message = e->message;
  if (auto level = ev::WarningLevelExt.Get(*e)) out.level = std::string(ev::Name(*level));
  out.path = graphql::PathString(e->path);
  for (const auto& l : e->locations) out.locations.emplace_back(l.line, l.column);
  if (auto file = exts::File.Get(*e)) out.file = *file;
  if (auto ws = ev::WorkaroundsExt.Get(*e)) {
    // Joins both halves with " | ", the separator AccessRulesTest later searches for to cut the
    // description off. Changing it here means changing it there and in the expected workaround
    // strings.
    for (const auto& w : *ws) out.workarounds.push_back(w.Description + " | " + w.ReplaceWith);
  }
  return out;
}

// Collects the reports of one comparison inside the scope of operation Op.
struct Collect {
  graphql::ErrorList errs;
  // Returns a reporter that stores into errs through the captured this, so the Collect must
  // outlive it. The options added here put query.Op at the front of the path and 1:1 among the
  // locations, which is why expected paths start with query.Op and expected locations end with (1,
  // 1).
  ev::Reporter Scope() {
    ev::Reporter base = [this](std::vector<ev::ErrorOption> options) { errs.push_back(ev::Deferred(std::move(options))); };
    // Static because ev::At receives a pointer and the returned reporter is used after this
    // function has ended; a plain local would leave that pointer dangling.
    static const ev::Position op = At(1, 1, "ops.gql");
    return ev::Then(base, {ev::Path({"query", "Op"}), ev::At(&op)});
  }
  // Splits the stored diagnostics and expects the error half to be empty, because each finding of
  // a comparison should be a warning, even one whose text begins with BREAKING. The order in which
  // they were reported is kept.
  std::vector<Report> Reports() const {
    auto [errors, warnings] = ev::SplitErrors(errs);
    EXPECT_THAT(errors, IsEmpty());
    std::vector<Report> out;
    for (const auto& w : warnings) out.push_back(Read(w));
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Reports()) out.push_back(r.message);
    return out;
  }
};

value::DataTypePtr ListOf(value::DataTypePtr elem) { return std::make_shared<value::List>(std::move(elem)); }

value::DataTypePtr Enum(std::vector<std::string> values, int line = 5) {
  return userenum::Definition::Make("Genre", std::move(values), At(line, 1, "schema.gql"));
}

// Each row asks whether a receiver of type "to" can take what a supplier of type "from" delivers,
// and the answer depends on the direction. Int into Float is safe while Float into Int is lossy;
// Timestamp into Date is lossy while Date into Timestamp is unsafe. A list takes over the verdict
// of its elements, so a list of Float received as a list of Int is lossy too, but a list against a
// scalar is unsafe. Enums must agree in name, values and order of values.
TEST(ConversionTest, Table) {
  const auto S = ConversionType::SAFE_CONVERSION;
  const auto L = ConversionType::LOSSY_CONVERSION;
  const auto U = ConversionType::UNSAFE_CONVERSION;
  struct Case {
    const char* name;
    value::DataTypePtr to, from;
    ConversionType want;
  } cases[] = {
      {"both absent", nullptr, nullptr, S},
      {"absent receiver", nullptr, scalar::Int(), U},
      {"absent supplier", scalar::Int(), nullptr, U},
      {"same scalar", scalar::Int(), scalar::Int(), S},
      {"Int as Float", scalar::Float(), scalar::Int(), S},
      {"Float as Int", scalar::Int(), scalar::Float(), L},
      {"Timestamp as Date", scalar::Date(), scalar::Timestamp(), L},
      {"Date as Timestamp", scalar::Timestamp(), scalar::Date(), U},
      {"Int64 as Int", scalar::Int(), scalar::Int64(), U},
      {"Int as Int64", scalar::Int64(), scalar::Int(), U},
      {"list as scalar", scalar::Int(), ListOf(scalar::Int()), U},
      {"scalar as list", ListOf(scalar::Int()), scalar::Int(), U},
      {"list of Int as list of Float", ListOf(scalar::Float()), ListOf(scalar::Int()), S},
      {"list of Float as list of Int", ListOf(scalar::Int()), ListOf(scalar::Float()), L},
      {"nested lists", ListOf(ListOf(scalar::String())), ListOf(ListOf(scalar::Int())), U},
      {"enum moved", Enum({"A", "B"}, 5), Enum({"A", "B"}, 9), S},
      {"enum reordered", Enum({"A", "B"}), Enum({"B", "A"}), U},
      {"enum gained a value", Enum({"A", "B", "C"}), Enum({"A", "B"}), U},
      {"enum lost a value", Enum({"A"}), Enum({"A", "B"}), U},
      {"enum renamed", userenum::Definition::Make("Kind", {"A"}, std::nullopt), Enum({"A"}), U},
      {"scalar as enum", Enum({"A"}), scalar::String(), U},
      {"enum as scalar", scalar::String(), Enum({"A"}), U},
      {"object against scalar", std::make_shared<value::Object>(), scalar::String(), U},
      {"equal objects", std::make_shared<value::Object>(), std::make_shared<value::Object>(), S},
  };
  for (const auto& c : cases) {
    // Compares the names of the verdicts, so that a failing row prints a readable word; the row's
    // own name follows it to say which case failed.
    EXPECT_EQ(Name(conversionTypeForDataType(c.to, c.from)), Name(c.want)) << c.name;
  }
}

// For fields the deployed client receives and the latest operation supplies. Field "a" goes from
// Int to Float, which is Float received as Int and therefore lossy, not the safe direction. The
// silent rows matter as much: "b" becomes non-null, "old" was retired before it was removed,
// "same" is unchanged and "added" is new, and none of them may give a report.
TEST(FieldSelectTest, RowsAndScopes) {
  Collect c;
  diffFieldSelect(c.Scope(),
                  {Field("a", scalar::Int(), true, 2), Field("b", scalar::Int(), false, 3),
                   Field("c", scalar::Timestamp(), true, 4), Field("gone", scalar::Int(), true, 5),
                   Field("maybe", scalar::Int(), false, 6), Field("old", scalar::Int(), true, 7, true),
                   Field("e", Enum({"A", "B"}), false, 8), Field("same", scalar::String(), true, 9)},
                  {Field("a", scalar::Float(), true, 12), Field("b", scalar::Int(), true, 13),
                   Field("c", scalar::Date(), false, 14), Field("e", Enum({"B", "A"}), false, 18),
                   Field("same", scalar::String(), true, 19), Field("added", scalar::String(), true, 20)});
  std::vector<Report> got = c.Reports();
  // The six are one for "a", two for "c", and one each for "gone", "maybe" and "e", in the order
  // of the deployed fields. The size is asserted, not just expected, because the lines below index
  // into the vector.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].message,
            "WARNING: field \"a\" data type was changed from Int to Float, which may result in lossy conversions in "
            "existing clients");
  EXPECT_EQ(got[0].level, "INTERACTIVE_ACK");
  EXPECT_EQ(got[0].path, "query.Op.a");
  EXPECT_THAT(got[0].locations, ElementsAre(std::pair(12, 3), std::pair(1, 1)));
  EXPECT_EQ(got[1].message,
            "BREAKING: non-null field \"c\" was changed to nullable, which may break existing clients that expect the "
            "field");
  EXPECT_EQ(got[1].level, "REQUIRE_ACK");
  // One field can give two reports. For "c" the lost non-null guarantee comes first and the change
  // of type second, both under the same path.
  EXPECT_EQ(got[2].message,
            "BREAKING: field \"c\" data type was changed from Timestamp to Date, which will break existing clients "
            "that use this field");
  EXPECT_EQ(got[3].message,
            "BREAKING: non-null field \"gone\" was removed, which will break existing clients that call the operation");
  // A removed field has no position in the latest version, so its report stays in the enclosing
  // scope: the path stops at the operation and names the field only in the message.
  EXPECT_EQ(got[3].path, "query.Op");
  EXPECT_THAT(got[3].locations, ElementsAre(std::pair(1, 1)));
  EXPECT_THAT(got[3].workarounds, ElementsAre("Add @retired to the field \"gone\". | gone(...) @retired"));
  EXPECT_EQ(got[4].message,
            "WARNING: nullable field \"maybe\" was removed, which may result in unexpected behavior in existing clients "
            "that expect the field");
  // Losing a nullable field is milder than losing a non-null one, since clients already had to
  // cope with its absence. It needs only INTERACTIVE_ACK and, unlike "gone", suggests no
  // workaround.
  EXPECT_EQ(got[4].level, "INTERACTIVE_ACK");
  EXPECT_THAT(got[4].workarounds, IsEmpty());
  EXPECT_EQ(got[5].path, "query.Op.e");  // a reordered enum
  EXPECT_EQ(got[5].level, "REQUIRE_ACK");
  EXPECT_EQ(got[5].message.substr(0, 27), "BREAKING: field \"e\" data ty");
}

// Follows the comparison into nested selections and across a change between nested and leaf. Two
// fields on each side share the alias "x" to pin down which one is picked when an alias is
// repeated.
TEST(FieldSelectTest, NestedSelections) {
  Collect c;
  diffFieldSelect(
      c.Scope(),
      {Parent("movie", {Field("title", scalar::String(), true, 3), Field("year", scalar::Int(), false, 4)}, 2),
       Parent("director", {Field("name", scalar::String(), true, 6)}, 5), Field("rating", scalar::Int(), false, 7),
       Field("x", scalar::Int(), false, 8), Field("x", scalar::Int(), false, 9)},
      {Parent("movie", {Field("title", scalar::Int(), true, 13)}, 12), Field("director", scalar::String(), true, 15),
       Parent("rating", {Field("value", scalar::Int(), true, 17)}, 16), Field("x", scalar::String(), false, 18),
       Field("x", scalar::Int(), false, 19)});
  std::vector<Report> got = c.Reports();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "query.Op.movie.title");
  EXPECT_THAT(got[0].locations, ElementsAre(std::pair(13, 3), std::pair(12, 3), std::pair(1, 1)));
  EXPECT_EQ(got[0].message,
            "BREAKING: field \"title\" data type was changed from String to Int, which will break existing clients "
            "that use this field");
  // A removed nested field carries its parent's scope.
  EXPECT_EQ(got[1].path, "query.Op.movie");
  EXPECT_THAT(got[1].locations, ElementsAre(std::pair(12, 3), std::pair(1, 1)));
  EXPECT_EQ(got[1].message.substr(0, 40), "WARNING: nullable field \"year\" was remov");
  // Nested against leaf and leaf against nested compare the data types.
  EXPECT_EQ(got[2].path, "query.Op.director");
  // The deployed "director" is a selection and the latest one a String, so there are no common
  // nested fields to walk. One report about the field's type replaces reports about the removed
  // "name" inside it.
  EXPECT_EQ(got[2].level, "REQUIRE_ACK");
  EXPECT_EQ(got[3].path, "query.Op.rating");
  // The later of two latest fields with one alias is compared; both
  // deployed "x" match it.
}

// Variables turn the direction round: the deployed client supplies and the latest operation
// receives. So Float to Int is lossy for "f" here, and Timestamp to Date is only lossy for "t",
// while the same change breaks field "c" in the test above. No report is expected for "ret", which
// was retired, for "relaxed", which became nullable, or for additions that are nullable or have a
// default.
TEST(VariablesTest, RowsAndWorkarounds) {
  Collect c;
  diffVariables(c.Scope(),
                {Var("f", scalar::Float(), false), Var("d", scalar::Date(), false), Var("t", scalar::Timestamp(), false),
                 Var("i64", scalar::Int64(), false), Var("s", scalar::String(), false), Var("u", scalar::UUID(), false),
                 Var("nn", scalar::Int(), true), Var("gone1", scalar::Int(), true),
                 Var("gone2", scalar::Int(), true, true), Var("gone3", scalar::String(), false),
                 Var("ret", scalar::String(), false, false, true), Var("relaxed", scalar::Int(), true)},
                {Var("f", scalar::Int(), false), Var("d", scalar::Timestamp(), false), Var("t", scalar::Date(), false),
                 Var("i64", scalar::Int(), false), Var("s", scalar::String(), true), Var("u", scalar::UUID(), true),
                 Var("nn", scalar::Int(), true), Var("newS", scalar::String(), true),
                 Var("newU", scalar::UUID(), true), Var("newDefault", scalar::Int(), true, true),
                 Var("newNullable", scalar::Int(), false), Var("relaxed", scalar::Int(), false),
                 Var("nd", scalar::Int(), true, true)});
  std::vector<Report> got = c.Reports();
  std::vector<std::string> messages;
  for (const auto& r : got) messages.push_back(r.message);
  // The order shows two passes. Latest variables come first in their own order, covering changes
  // and additions from "f" to "newU"; deployed variables that have disappeared follow, from
  // "gone1" to "gone3".
  EXPECT_THAT(
      messages,
      ElementsAre(
          "WARNING: variable \"f\" data type was changed from Float to Int, which may result in lossy conversions in "
          "existing clients",
          "BREAKING: variable \"d\" data type was changed from Date to Timestamp, which will break existing clients "
          "that call the operation",
          "WARNING: variable \"t\" data type was changed from Timestamp to Date, which may result in lossy "
          "conversions in existing clients",
          "BREAKING: variable \"i64\" data type was changed from Int64 to Int, which will break existing clients "
          "that call the operation",
          "BREAKING: nullable variable \"s\" was changed to non-null, which may break existing clients that do not "
          "currently pass the variable",
          "BREAKING: nullable variable \"u\" was changed to non-null, which may break existing clients that do not "
          "currently pass the variable",
          "BREAKING: non-null variable \"newS\" was added, which will break existing clients that call the operation",
          "BREAKING: non-null variable \"newU\" was added, which will break existing clients that call the operation",
          "BREAKING: non-null variable \"gone1\" without a default value was removed, which will break existing "
          "clients that call the operation",
          "BREAKING: non-null variable \"gone2\" was removed, which may break existing clients that currently pass "
          "the variable",
          "BREAKING: nullable variable \"gone3\" was removed, which may break existing clients that currently pass "
          "the variable"));
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].level, "INTERACTIVE_ACK");
  EXPECT_EQ(got[1].level, "REQUIRE_ACK");
  EXPECT_EQ(got[1].path, "query.Op");
  // Both positions appear because "d" still exists in the latest version. A variable that was
  // removed has only the operation's position, as the last entry shows.
  EXPECT_THAT(got[1].locations, ElementsAre(std::pair(1, 12), std::pair(1, 1)));
  // The suggestion includes a sample default only where the type has one to offer. String has one,
  // but UUID does not, so "u" gets no workaround for the same change, and "newU" gets only the
  // advice to become nullable.
  EXPECT_THAT(got[4].workarounds, ElementsAre("Add a default value to the variable \"s\". | $s: String! = \"\""));
  EXPECT_THAT(got[5].workarounds, IsEmpty());
  EXPECT_THAT(got[6].workarounds, ElementsAre("Change non-null variable \"newS\" to be nullable. | $newS: String",
                                              "Add a default value to the variable \"newS\". | $newS: String! = \"\""));
  EXPECT_THAT(got[7].workarounds, ElementsAre("Change non-null variable \"newU\" to be nullable. | $newU: UUID"));
  // The suggested declaration drops the exclamation mark: "gone1" was Int! and comes back as a
  // nullable Int with @retired, so clients that do not send it are accepted as well.
  EXPECT_THAT(got[8].workarounds,
              ElementsAre("Add @retired to the variable \"gone1\" and make nullable, if not already so. | $gone1: Int "
                          "@retired"));
  // Removals carry the operation's scope only.
  EXPECT_THAT(got[10].locations, ElementsAre(std::pair(1, 1)));
  EXPECT_THAT(got[10].workarounds, ElementsAre("Add @retired to the variable \"gone3\" and make nullable, if not "
                                               "already so. | $gone3: String @retired"));
}

// The reason alone separates the row "reason", which expects no report, from A2, which expects one
// for the same PUBLIC level.
step::AuthPolicy Policy(step::AuthPolicy::AccessLevel level, std::string reason = "") {
  step::AuthPolicy p;
  p.set_access_level(level);
  p.set_insecure_reason(reason);
  return p;
}

// Calling the mutable accessor is enough to mark the expression as present in a protobuf message,
// so its content can stay unset. The rows need only the fact that access is decided by an
// expression and not by a level.
step::AuthPolicy Expression() {
  step::AuthPolicy p;
  p.mutable_expression();
  return p;
}

// Walks through the transitions of an operation's access policy. The level of the warning depends
// on whether the exposure is new: PUBLIC on both sides needs INTERACTIVE_ACK, while arriving at
// PUBLIC from USER, from an expression or from nothing needs REQUIRE_ACK. A policy that disappears
// altogether needs REQUIRE_FORCE.
TEST(AccessRulesTest, Rows) {
  using P = step::AuthPolicy;
  using Opt = std::optional<step::AuthPolicy>;
  struct Case {
    const char* name;
    // An absent old policy is read in two ways. With a latest policy present the operation is
    // called new, as in A2 and A5; with both absent it is called existing, as in A9. The wording
    // for a new operation without @auth is therefore checked in the service tests and not here.
    Opt old;
    // Tells whether the operation was restricted by the user's id. At level USER such a
    // restriction gives no report; false on both sides is an existing exposure (A6), and going
    // from true to false counts as a new one (A7).
    bool old_uid;
    Opt latest;
    bool latest_uid;
    std::string want;  // "" for nothing; else "level message | replaceWith"
  } cases[] = {
      {"reason", std::nullopt, false, Policy(P::PUBLIC, "fine"), false, ""},
      {"A2", std::nullopt, false, Policy(P::PUBLIC), false,
       "REQUIRE_ACK INSECURE: new publicly accessible operation Op was added | @auth(level: PUBLIC, insecureReason: "
       "\"This operation is safe to expose to the public.\")"},
      {"A3 reason dropped", Policy(P::PUBLIC, "was fine"), false, Policy(P::PUBLIC), false,
       "INTERACTIVE_ACK EXISTING_INSECURE: existing publicly accessible operation Op found | @auth(level: PUBLIC, "
       "insecureReason: \"This operation is safe to expose to the public.\")"},
      {"A4", Policy(P::USER), true, Policy(P::PUBLIC), false,
       "REQUIRE_ACK INSECURE: operation Op was changed to be publicly accessible | @auth(level: PUBLIC, "
       "insecureReason: \"This operation is safe to expose to the public.\")"},
      {"A4 from expression", Expression(), false, Policy(P::PUBLIC), false,
       "REQUIRE_ACK INSECURE: operation Op was changed to be publicly accessible | @auth(level: PUBLIC, "
       "insecureReason: \"This operation is safe to expose to the public.\")"},
      {"A5", std::nullopt, false, Policy(P::USER_ANON), false,
       "REQUIRE_ACK INSECURE: new operation Op accessible to any user was added | @auth(level: USER_ANON, "
       "insecureReason: \"This operation is safe to expose to any logged-in user.\")"},
      {"A6", Policy(P::USER), false, Policy(P::USER), false,
       "INTERACTIVE_ACK EXISTING_INSECURE: existing operation Op accessible to any user found | @auth(level: USER, "
       "insecureReason: \"This operation is safe to expose to any logged-in user.\")"},
      {"A7 uid dropped", Policy(P::USER), true, Policy(P::USER), false,
       "REQUIRE_ACK INSECURE: operation Op was changed to be accessible to any user | @auth(level: USER, "
       "insecureReason: \"This operation is safe to expose to any logged-in user.\")"},
      {"A7 from public", Policy(P::PUBLIC), false, Policy(P::USER_EMAIL_VERIFIED), false,
       "REQUIRE_ACK INSECURE: operation Op was changed to be accessible to any user | @auth(level: "
       "USER_EMAIL_VERIFIED, insecureReason: \"This operation is safe to expose to any logged-in user.\")"},
      {"user with uid", std::nullopt, false, Policy(P::USER), true, ""},
      {"expression", std::nullopt, false, Expression(), false, ""},
      {"no access", Policy(P::PUBLIC), false, Policy(P::NO_ACCESS), false, ""},
      {"unspecified", std::nullopt, false, Policy(P::ACCESS_LEVEL_UNSPECIFIED), false, ""},
      {"A8", Policy(P::USER), false, std::nullopt, false,
       "REQUIRE_FORCE INACCESSIBLE: @auth directive removed from operation Op | @auth(level: NO_ACCESS)"},
      {"A9", std::nullopt, false, std::nullopt, false,
       "INTERACTIVE_ACK INACCESSIBLE: existing operation Op found with no @auth directive | @auth(level: NO_ACCESS)"},
  };
  // Takes a fresh Collect for each row, so that reports from one row cannot leak into the next. A
  // row yields either nothing or exactly one report with one workaround.
  for (const auto& k : cases) {
    Collect c;
    diffAuth(c.Scope(), "Op", k.old, k.old_uid, k.latest, k.latest_uid);
    std::vector<Report> got = c.Reports();
    if (k.want.empty()) {
      EXPECT_THAT(got, IsEmpty()) << k.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << k.name;
    ASSERT_EQ(got[0].workarounds.size(), 1u) << k.name;
    std::string tag = got[0].message.substr(0, got[0].message.find(':'));
    // Skips the three characters of " | " to keep only the replacement text. The description in
    // front of it is left out of the comparison.
    std::string replace = got[0].workarounds[0].substr(got[0].workarounds[0].find(" | ") + 3);
    EXPECT_EQ(got[0].level + " " + got[0].message + " | " + replace, k.want) << k.name;
    EXPECT_EQ(got[0].path, "query.Op") << k.name;
  }
}

constexpr char kSchema[] = R"(
type Movie @table { title: String! rating: Int }
extend type Query {
  hello(name: String): String @resolver
  other: String @resolver
}
extend type Mutation { ping(name: String): String @resolver }
)";

class ServicesTest : public ::testing::Test {
 protected:
  // Registers the CEL environment and the graph steps before building, and switches on the
  // resolver preview that goes with the @resolver fields of kSchema. The driver test further down
  // uses no such field and sets no preview.
  static std::shared_ptr<const engineenv::Env> Env() {
    celenv::Init();
    stepgraphinit::Init();
    engineenv::Builder b;
    preview::Flags flags;
    flags.Set(std::string(preview::kResolver), true);
    b.Previews = flags;
    return b.Build();
  }
  ev::ErrorsAndWarnings Check(const source::Service& deployed, const source::Service& latest) {
    return Services({}, Env(), deployed, latest);
  }
  // Flattens a warning to file, path, level and message in one string. An empty path leaves two
  // spaces in a row, as in the expected line for the removed operation "Gone".
  static std::vector<std::string> Lines(const graphql::ErrorList& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) {
      Report r = Read(e);
      out.push_back(r.file + " " + r.path + " " + r.level + " " + r.message);
    }
    return out;
  }
};

// The deployed service has a connector "a" with the operation Pub but no schema, and so counts as
// not deployed: Pub is reported as new. Fine gives no report, because its @auth carries a reason.
TEST_F(ServicesTest, NothingDeployedGetsOnlyTheAccessChecks) {
  source::Service deployed;
  deployed.Connectors["a"] = {{"x.gql", "query Pub @auth(level: PUBLIC) { hello other }"}};
  source::Service latest;
  latest.Schema = source::Sources{{"schema.gql", kSchema}};
  latest.Connectors["b"] = {{"b.gql", R"(
query Fine @auth(level: PUBLIC, insecureReason: "demo data") { hello }
mutation Open @auth(level: USER) { ping }
)"}};
  latest.Connectors["a"] = {{"a.gql", "query Pub @auth(level: PUBLIC) { hello }\nquery Closed { other }"}};
  ev::ErrorsAndWarnings out = Check(deployed, latest);
  EXPECT_THAT(out.Errors, IsEmpty());
  // Results follow connector names and then operation names, not the source: Closed precedes Pub
  // although a.gql declares it second, and connector "b" comes after "a" although the test filled
  // it in first.
  EXPECT_THAT(Lines(out.Warnings),
              ElementsAre("a.gql query.Closed REQUIRE_FORCE INACCESSIBLE: new operation Closed with no @auth "
                          "directive was added",
                          "a.gql query.Pub REQUIRE_ACK INSECURE: new publicly accessible operation Pub was added",
                          "b.gql mutation.Open REQUIRE_ACK INSECURE: new operation Open accessible to any user was "
                          "added"));
  ASSERT_EQ(out.Warnings.size(), 3u);
  EXPECT_THAT(Read(out.Warnings[1]).locations, ElementsAre(std::pair(1, 1)));
  EXPECT_FALSE(ev::ErrTagExt.Get(*out.Warnings[0]).has_value());
}

// Pairs operations by name within a connector, even when they moved to another file: Kept goes
// from old.gql to new.gql and is still compared. Ret may vanish because it was retired, and the
// connector "deleted", which exists only in the deployed version, gives no warning.
TEST_F(ServicesTest, ComparesEachConnectorOfBothVersions) {
  source::Service deployed;
  deployed.Schema = source::Sources{{"schema.gql", kSchema}};
  deployed.Connectors["c"] = {
      {"old.gql", R"(
query Gone @auth(level: USER) { hello }
query Ret @retired @auth(level: NO_ACCESS) { hello }
query Kept($n: String, $gone: Int) @auth(level: PUBLIC) { hello(name: $n) other count: movies { title } }
query Bare { hello }
)"}};
  deployed.Connectors["deleted"] = {{"d.gql", "query D @auth(level: PUBLIC) { hello }"}};
  source::Service latest;
  latest.Schema = deployed.Schema;
  latest.Connectors["c"] = {{"new.gql", R"(query Kept($n: String!, $m: Int!) @auth(level: PUBLIC) {
  hello(name: $n)
  count: other
}
query Bare { hello }
query New { hello }
)"}};
  ev::ErrorsAndWarnings out = Check(deployed, latest);
  EXPECT_THAT(out.Errors, IsEmpty());
  // Operations of both versions are merged in name order: Bare, Gone, Kept, New. Within Kept the
  // selections are reported first, then the variables, then the access rules. The file is that of
  // the latest version except for Gone, which exists only in old.gql.
  EXPECT_THAT(
      Lines(out.Warnings),
      ElementsAre(
          "new.gql query.Bare INTERACTIVE_ACK INACCESSIBLE: existing operation Bare found with no @auth directive",
          "old.gql  REQUIRE_ACK BREAKING: operation \"Gone\" was removed, which will break existing clients that "
          "call the operation",
          "new.gql query.Kept INTERACTIVE_ACK WARNING: nullable field \"other\" was removed, which may result in "
          "unexpected behavior in existing clients that expect the field",
          "new.gql query.Kept.count REQUIRE_ACK BREAKING: non-null field \"count\" was changed to nullable, which "
          "may break existing clients that expect the field",
          "new.gql query.Kept.count REQUIRE_ACK BREAKING: field \"count\" data type was changed from list of {title: String!} to Any, "
          "which will break existing clients that use this field",
          "new.gql query.Kept REQUIRE_ACK BREAKING: nullable variable \"n\" was changed to non-null, which may "
          "break existing clients that do not currently pass the variable",
          "new.gql query.Kept REQUIRE_ACK BREAKING: non-null variable \"m\" was added, which will break existing "
          "clients that call the operation",
          "new.gql query.Kept REQUIRE_ACK BREAKING: nullable variable \"gone\" was removed, which may break "
          "existing clients that currently pass the variable",
          "new.gql query.Kept INTERACTIVE_ACK EXISTING_INSECURE: existing publicly accessible operation Kept found",
          "new.gql query.New REQUIRE_FORCE INACCESSIBLE: new operation New with no @auth directive was added"));
  ASSERT_EQ(out.Warnings.size(), 10u);
  Report removed = Read(out.Warnings[1]);
  // A removed operation has no place in the latest sources, so its report has neither locations
  // nor a path; the file name and the message have to identify it.
  EXPECT_THAT(removed.locations, IsEmpty());
  EXPECT_THAT(removed.workarounds, ElementsAre("Add @retired to the operation \"Gone\". | Gone(...) @retired"));
  // The field's position, then the operation's; the resolver field is Any.
  EXPECT_THAT(Read(out.Warnings[3]).locations, ElementsAre(std::pair(3, 3), std::pair(1, 1)));
  // The variable's position, then the operation's.
  EXPECT_THAT(Read(out.Warnings[5]).locations, ElementsAre(std::pair(1, 12), std::pair(1, 1)));
  EXPECT_THAT(Read(out.Warnings[6]).workarounds,
              ElementsAre("Change non-null variable \"m\" to be nullable. | $m: Int",
                          "Add a default value to the variable \"m\". | $m: Int! = 0"));
}

// Puts a failure into each compilation in turn: a schema with the undeclared type Strin, or a
// query for the field nope, which the schema lacks. Where connector "a" is fine and "b" fails, "a"
// has been handled before the error appears, and its PUBLIC query would have earned a warning.
TEST_F(ServicesTest, AFailingCompilationEndsTheCheck) {
  const source::Sources good{{"schema.gql", kSchema}};
  const source::Sources broken{{"schema.gql", "type Movie @table { title: Strin }"}};
  const source::Sources warned{{"w.gql", "query W @auth(level: PUBLIC) { hello }"}};
  const source::Sources failing{{"f.gql", "query F @auth(level: PUBLIC) { nope }"}};
  struct Case {
    const char* name;
    std::optional<source::Sources> deployed_schema;
    std::map<std::string, source::Sources> deployed, latest;
    std::optional<source::Sources> latest_schema;
    std::string want;  // a piece of the one error
  } cases[] = {
      {"latest schema", good, {}, {{"a", warned}}, broken, "Strin"},
      {"deployed schema", broken, {{"a", warned}}, {{"a", warned}}, good, "Strin"},
      {"latest connector, nothing deployed", std::nullopt, {}, {{"a", warned}, {"b", failing}}, good, "nope"},
      {"latest connector", good, {{"b", warned}}, {{"a", warned}, {"b", failing}}, good, "nope"},
      {"deployed connector", good, {{"a", failing}}, {{"a", warned}}, good, "nope"},
  };
  for (const auto& c : cases) {
    source::Service deployed{c.deployed_schema, c.deployed};
    source::Service latest{c.latest_schema, c.latest};
    ev::ErrorsAndWarnings out = Check(deployed, latest);
    // Exactly one error is expected and must exist before the next line reads it. The searched
    // piece shows that the error came from the input broken on purpose, and not from some other
    // failure.
    ASSERT_EQ(out.Errors.size(), 1u) << c.name;
    EXPECT_THAT(out.Errors[0]->message, ::testing::HasSubstr(c.want)) << c.name;
    // The warnings gathered before are dropped.
    EXPECT_THAT(out.Warnings, IsEmpty()) << c.name;
  }
}

// The whole road: both versions compiled by the compile driver with the real
// root handlers.
TEST(DriverServicesTest, ChangedSchemaAndConnector) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  std::shared_ptr<const engineenv::Env> env = b.Build();
  source::Service deployed;
  deployed.Schema = source::Sources{{"schema.gql", R"(
type Movie @table { title: String! rating: Int genre: Genre released: Timestamp }
enum Genre { DRAMA COMEDY }
type Review @table { author: String! stars: Int }
)"}};
  deployed.Connectors["c"] = {{"ops.gql", R"(
query Mine @auth(level: USER) { reviews(where: { author: { eq_expr: "auth.uid" } }) { stars } }
query Movies @auth(level: USER) { movies { title rating genre released } }
)"}};
  source::Service latest;
  latest.Schema = source::Sources{{"schema.gql", R"(
type Movie @table { title: String rating: Float genre: Genre released: Date }
enum Genre { COMEDY DRAMA }
type Review @table { author: String! stars: Int }
)"}};
  // Mine loses the filter that compared author with auth.uid while its @auth stays the same. The
  // restriction by user id is thus found in the compiled operation, and dropping it gives the A7
  // report of AccessRulesTest.
  latest.Connectors["c"] = {{"ops.gql", R"(
query Mine @auth(level: USER) { reviews { stars } }
query Movies @auth(level: USER) { movies { title rating genre released } }
)"}};
  ev::ErrorsAndWarnings out = Services({}, env, deployed, latest);
  // Stops here when a version fails to compile, since an error drops the warnings and the list
  // below would then only show a confusing mismatch.
  ASSERT_THAT(out.Errors, IsEmpty()) << out.Error();
  std::vector<std::string> lines;
  for (const auto& e : out.Warnings) {
    Report r = Read(e);
    lines.push_back(r.path + " " + r.level + " " + r.message);
  }
  EXPECT_THAT(
      lines,
      ElementsAre(
          "query.Mine REQUIRE_ACK INSECURE: operation Mine was changed to be accessible to any user",
          "query.Movies.movies.title REQUIRE_ACK BREAKING: non-null field \"title\" was changed to nullable, which "
          "may break existing clients that expect the field",
          "query.Movies.movies.rating INTERACTIVE_ACK WARNING: field \"rating\" data type was changed from Int to "
          "Float, which may result in lossy conversions in existing clients",
          "query.Movies.movies.genre REQUIRE_ACK BREAKING: field \"genre\" data type was changed from enum Genre { "
          "DRAMA, COMEDY } to enum Genre { COMEDY, DRAMA }, which will break existing clients that use this field",
          "query.Movies.movies.released REQUIRE_ACK BREAKING: field \"released\" data type was changed from "
          "Timestamp to Date, which will break existing clients that use this field",
          "query.Movies INTERACTIVE_ACK EXISTING_INSECURE: existing operation Movies accessible to any user found"));
}

}  // namespace
}  // namespace tessaro::diff
