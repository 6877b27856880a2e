/*
 * Pins the exact wording of the suggested fixes and the default literal chosen for each kind of
 * data type. Both tests are tables of cases run through a loop, so a new builder or type needs a
 * new row rather than a new test. The expected texts are written out in full, so a change of
 * wording in the builders has to be repeated here.
 */
#include "core/ev/workaround/workaround.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::workaround {
namespace {

value::DataTypePtr ListOf(value::DataTypePtr elem) { return std::make_shared<value::List>(std::move(elem)); }

TEST(WorkaroundTest, Texts) {
  // Both sides are complete workarounds; the rows fill the wanted one by position, in the order
  // description, reason, replacement.
  struct Case {
    ev::Workaround got;
    ev::Workaround want;
  };
  const Case cases[] = {
      {RetiredOperation("ListMovies"),
       {"Add @retired to the operation \"ListMovies\".",
        "@retired operations are supported in the backend but omitted from generated SDKs. This allows existing "
        "apps time to upgrade.",
        "ListMovies(...) @retired"}},
      {RetiredNonNullField("title"),
       {"Add @retired to the field \"title\".",
        "@retired fields are supported in the backend but omitted from generated SDKs. This allows existing apps "
        "time to upgrade.",
        "title(...) @retired"}},
      {RetiredVariable("ids", *ListOf(scalar::UUID())),
       {"Add @retired to the variable \"ids\" and make nullable, if not already so.",
        "@retired variables are supported in the backend but omitted from generated SDKs. This allows existing apps "
        "time to upgrade.",
        "$ids: [UUID] @retired"}},
      {NonNullToNullableVariable("limit", *scalar::Int()),
       {"Change non-null variable \"limit\" to be nullable.",
        "Existing apps might not set this value, so making it nullable allows these apps to continue to work.",
        "$limit: Int"}},
      {*DefaultNonNullVariable("limit", *scalar::Int()),
       {"Add a default value to the variable \"limit\".",
        "Existing apps might not set this value, so a default value allows these apps to continue to work.",
        "$limit: Int! = 0"}},
      // %q quotes and escapes the names.
      {AddJoinTableKey("user", "gr\"oup"),
       {"Add `@table(key: [\"user\", \"gr\\\"oup\"])` to the type.",
        "A join table must have a composite primary key that consists of two foreign keys.",
        "@table(key: [\"user\", \"gr\\\"oup\"])"}},
  };
  // The fields are compared one by one, so a failure shows which of the three texts differs.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Description, c.want.Description);
    EXPECT_EQ(c.got.Reason, c.want.Reason);
    EXPECT_EQ(c.got.ReplaceWith, c.want.ReplaceWith);
  }
}

TEST(WorkaroundTest, DefaultLiteralPerType) {
  // A user enum has no default of its own, yet a list of it does: the rows below expect nothing
  // for Color and "[]" for [[Color]].
  auto color = userenum::Definition::Make("Color", {"RED", "GREEN"});
  // The size must not show in the output: this type is expected to print as plain "Vector" and to
  // get the same "[]" as the unsized one.
  auto sized = std::make_shared<scalar::WithSize>(scalar::Vector(), 3);
  auto object = std::make_shared<value::Object>(std::vector<value::ObjectEntry>{{.Name = "a", .Type = scalar::Int()}});
  struct Case {
    value::DataTypePtr type;
    const char* replace_with;  // null: no suggestion
  };
  const Case cases[] = {
      {scalar::String(), "$v: String! = \"\""},
      {scalar::Any(), "$v: Any! = \"\""},
      {scalar::Date(), "$v: Date! = \"1970-01-01\""},
      {scalar::Timestamp(), "$v: Timestamp! = \"1970-01-01T00:00:00.000000Z\""},
      {scalar::Int(), "$v: Int! = 0"},
      {scalar::Int64(), "$v: Int64! = 0"},
      {scalar::Float(), "$v: Float! = 0"},
      {scalar::Boolean(), "$v: Boolean! = false"},
      {scalar::Vector(), "$v: Vector! = []"},
      {sized, "$v: Vector! = []"},
      {ListOf(scalar::UUID()), "$v: [UUID]! = []"},
      {ListOf(ListOf(color)), "$v: [[Color]]! = []"},
      {scalar::UUID(), nullptr},
      {color, nullptr},
      {object, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<ev::Workaround> w = DefaultNonNullVariable("v", *c.type);
    // A null expectation means the builder must decline; an empty text would not count as
    // declining.
    if (c.replace_with == nullptr) {
      EXPECT_FALSE(w.has_value()) << c.type->String();
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional and must not
      // run when it is empty. The type's printed form in the message tells which row failed.
      ASSERT_TRUE(w.has_value()) << c.type->String();
      EXPECT_EQ(w->ReplaceWith, c.replace_with);
    }
  }
}

}  // namespace
}  // namespace tessaro::workaround
