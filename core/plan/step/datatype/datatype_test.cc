// The data-type registry over the start-up registration set of the tests.

#include "core/plan/step/datatype/datatype.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/bindings/bindings.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "google/protobuf/text_format.h"

namespace tessaro::stepdatatype {
namespace {

using ::testing::HasSubstr;

// Gives each test its own set of registrations, since the framework builds a new fixture object
// per test.
class DataTypeRegistryTest : public ::testing::Test {
 protected:
  const Registry& types() { return regs_.types; }

  // Uses EXPECT with early returns because ASSERT cannot be used in a function that returns a
  // value. Null is also the right answer for a null input, so a failure is told apart by the
  // recorded expectation, not by the result.
  value::DataTypePtr RoundTrip(const value::DataTypePtr& t) {
    base::Result<std::unique_ptr<step::DataType>> msg = types().ToProto({}, t);
    EXPECT_TRUE(msg.ok()) << msg.error().Message();
    if (!msg.ok()) return nullptr;
    base::Result<value::DataTypePtr> back = types().FromProto({}, msg->get());
    EXPECT_TRUE(back.ok()) << back.error().Message();
    return back.ok() ? *back : nullptr;
  }

  steptest::Registries regs_;
};

TEST_F(DataTypeRegistryTest, RoundTrips) {
  value::ObjectEntry full;
  full.Name = "a";
  full.Type = std::make_shared<value::List>(std::make_shared<value::List>(scalar::Int()));
  full.NonNull = true;
  // A default value is a node, so this entry also takes the path through the node converter.
  full.DefaultValue = std::make_shared<variable::Variable>("d", nullptr);
  full.Retired = true;
  full.Redacted = true;
  // Leaves type, default value and flags unset, to check that absent parts come back absent.
  value::ObjectEntry bare;
  bare.Name = "b";
  std::vector<value::DataTypePtr> cases = {
      std::make_shared<value::Object>(std::vector<value::ObjectEntry>{full, bare}),
      std::make_shared<value::Object>(),
      std::make_shared<value::List>(nullptr),
      std::make_shared<value::List>(scalar::String(), true),
      scalar::String(),
      std::make_shared<scalar::WithSize>(scalar::Vector(), 3),
      enum_::OrderDirectionEnum(),
      userenum::Definition::Make("Color", {"RED", "GREEN"}),
      std::make_shared<bindings::CELOnlyType>(::cel::Type::Map(::cel::Type::String(), ::cel::Type::Dyn())),
  };
  for (const value::DataTypePtr& t : cases) {
    SCOPED_TRACE(base::Sprintf("%v", t));
    value::DataTypePtr back = RoundTrip(t);
    // Most cases come back as newly built objects, so the comparison is by content and not by
    // pointer.
    EXPECT_TRUE(stepgraph::DeepEqual(t, back)) << base::Sprintf("%#v", back);
  }
  EXPECT_EQ(RoundTrip(nullptr), nullptr);
}

TEST_F(DataTypeRegistryTest, PositionsAreNotCarried) {
  value::ObjectEntry e;
  e.Name = "a";
  e.Position = ev::Position{3, 4, "schema.gql"};
  auto obj = std::dynamic_pointer_cast<const value::Object>(
      RoundTrip(std::make_shared<value::Object>(std::vector<value::ObjectEntry>{e})));
  ASSERT_NE(obj, nullptr);
  // The position set on the entry above is gone after one round trip, while the conversion itself
  // succeeds.
  EXPECT_FALSE(obj->Entries.at(0).Position.has_value());
  auto def = std::dynamic_pointer_cast<const value::UserEnum>(RoundTrip(
      userenum::Definition::Make("Color", {"RED"}, ev::Position{1, 1, "x"})));
  ASSERT_NE(def, nullptr);
  EXPECT_FALSE(def->Position().has_value());
  EXPECT_EQ(def->SupportedValues(), std::vector<std::string>{"RED"});
}

TEST_F(DataTypeRegistryTest, ReadingFailures) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"scalar: 'Nope'", "scalar Nope is not defined"},
      {"scalar_with_size { scalar: 'Nope' size: 3 }", "scalar Nope is not defined"},
      {"enum: 'Nope'", "enum Nope is not defined"},
      {"cel_type { kind: LIST }", "type LIST needs 1 parameters, has 0"},
      {"list { list { scalar: 'Nope' } }", "scalar Nope is not defined"},
      {"object { fields { name: 'a' default_value { variable {} } } }",
       "no fromProto converter registered at key: variable"},
  };
  Registry bare;  // only objects and lists, and no node kinds at all
  stepgraph::Registry no_nodes(&bare);
  // The two registries refer to each other: no_nodes is built on bare, and bare's object functions
  // keep a reference to no_nodes. Both are locals that outlive the loop, as those references
  // require.
  RegisterObject(bare, no_nodes);
  RegisterList(bare);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    step::DataType msg;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &msg));
    // Only the object case needs the registry without node kinds. The full one can decode a
    // variable, as RoundTrips shows, so the expected error would not appear there. The nested list
    // case shows that an error from an inner type reaches the caller.
    const Registry& r = c.text.starts_with("object") ? bare : types();
    base::Result<value::DataTypePtr> t = r.FromProto({}, &msg);
    ASSERT_FALSE(t.ok());
    // Matching a part of the message leaves room for context added around it.
    EXPECT_THAT(t.error().Message(), HasSubstr(c.want));
  }
  // A message without a case stands for no data type.
  step::DataType empty;
  EXPECT_EQ(*types().FromProto({}, &empty), nullptr);
}

TEST_F(DataTypeRegistryTest, Objects) {
  base::Result<step::Object> none = types().ObjectToProto({}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->fields_size(), 0);
  base::Result<std::vector<value::ObjectEntry>> entries = types().ObjectFromProto({}, nullptr);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());

  value::ObjectEntry e;
  e.Name = "n";
  e.Type = scalar::Int();
  base::Result<step::Object> one = types().ObjectToProto({}, {e});
  ASSERT_TRUE(one.ok());
  // The encoder also sets the three flags to false, but fields at their default are not printed,
  // so only the name and type appear.
  EXPECT_EQ(one->ShortDebugString(), R"(fields { name: "n" type { scalar: "Int" } })");
  entries = types().ObjectFromProto({}, &*one);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  // This compares pointers: the name is looked up in the scalar table, which hands out the same
  // shared instance.
  EXPECT_EQ(entries->at(0).Type, scalar::Int());
  EXPECT_EQ(entries->at(0).DefaultValue, nullptr);
}

}  // namespace
}  // namespace tessaro::stepdatatype
