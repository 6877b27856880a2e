/*
 * Checks how counters turn into messages and back, and how the message list is ordered and
 * bounded. Most tests count under hand-built keys or fill messages directly, convert, and compare
 * the result as text or as counters. The last test leaves the counters aside and pins the
 * message's full name, field numbers and JSON form.
 */
#include "core/engineapi/metrics/feature/feature.h"

#include <gtest/gtest.h>

#include "google/protobuf/util/json_util.h"

namespace tessaro::feature {
namespace {

// Flattens each message to its five key texts and its count, joined by bars, so an empty field
// shows as adjacent bars and a failed comparison prints readably.
std::vector<std::string> Texts(const std::vector<metrics::FeatureUsage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) {
    out.push_back(m.feature() + "|" + m.scalar_type() + "|" + m.operation_type() + "|" + m.input_value_type() + "|" +
                  m.object_type() + "|" + std::to_string(m.count()));
  }
  return out;
}

// An empty text sorts before any other, and an earlier field outweighs a later one: the entry with
// scalar type String comes after the one with operation type query, whose scalar type is empty.
TEST(CountersTest, ToProtoListIsSorted) {
  Counters c;
  c.Inc({.Feature = "b"}, 1);
  c.Inc({.Feature = "a", .ObjectType = "z"}, 2);
  c.Inc({.Feature = "a", .ObjectType = "\xc3\xa9"}, 1);  // bytes above ASCII sort last
  c.Inc({.Feature = "a", .ObjectType = "y"}, 1);
  // The second use of this key adds to the first, 1 + 4, and gives one message with count 5.
  c.Inc({.Feature = "a", .ObjectType = "y"}, 4);
  c.Inc({.Feature = "a", .ScalarType = "String", .ObjectType = "a"}, 1);
  c.Inc({.Feature = "B"}, 1);  // upper case sorts first
  c.Inc({.Feature = "a", .OperationType = "query"}, 1);
  EXPECT_EQ(Texts(c.ToProtoList()), (std::vector<std::string>{
                                        "B|||||1",
                                        "a||||y|5",
                                        "a||||z|2",
                                        "a||||\xc3\xa9|1",
                                        "a||query|||1",
                                        "a|String|||a|1",
                                        "b|||||1",
                                    }));
  EXPECT_TRUE(Counters().ToProtoList().empty());
}

TEST(CountersTest, FromProtoListAddsEqualKeys) {
  std::vector<metrics::FeatureUsage> list(3);
  list[0].set_feature("nested.scalar");
  list[0].set_object_type("User");
  list[0].set_count(2);
  // The first two messages differ only in their count, so they fold into one key with 2 + 3 = 5,
  // and three messages leave two counters.
  list[1] = list[0];
  list[1].set_count(3);
  list[2].set_feature("root.get");
  list[2].set_count(1);
  Counters c = FromProtoList(list);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.Get({.Feature = "nested.scalar", .ObjectType = "User"}), 5);
  EXPECT_EQ(c.Get({.Feature = "root.get"}), 1);
  EXPECT_TRUE(FromProtoList(std::vector<metrics::FeatureUsage>()).empty());

  // Feeds the sorted messages to the other overload. The rebuilt counters equal the originals
  // because these counts fit in 32 bits; a clamped count would not come back.
  google::protobuf::RepeatedPtrField<metrics::FeatureUsage> repeated;
  for (const auto& m : c.ToProtoList()) *repeated.Add() = m;
  EXPECT_EQ(FromProtoList(repeated), c);
}

TEST(CountersTest, CountsBeyond32BitsStayAtTheLimit) {
  Counters c;
  // The low 32 bits of 2 to the 40th are all zero, so plain narrowing would give 0 instead of
  // 2147483647.
  c.Inc({.Feature = "f"}, int64_t{1} << 40);
  EXPECT_EQ(c.ToProtoList()[0].count(), std::numeric_limits<int32_t>::max());
}

TEST(FeatureUsageTest, MessageForm) {
  // Field numbers identify the fields in the binary encoding, so renumbering one would make
  // messages already written unreadable as intended.
  const google::protobuf::Descriptor* d = metrics::FeatureUsage::descriptor();
  EXPECT_EQ(d->full_name(), "corvane.tessaro.metrics.feature.FeatureUsage");
  const std::pair<std::string, int> fields[] = {{"feature", 1},          {"count", 2},
                                                {"scalar_type", 3},      {"operation_type", 4},
                                                {"input_value_type", 5}, {"object_type", 6}};
  ASSERT_EQ(d->field_count(), 6);
  for (const auto& [name, number] : fields) {
    // Ends the test at a missing field, since the next check dereferences the result of the
    // lookup.
    ASSERT_NE(d->FindFieldByName(name), nullptr) << name;
    EXPECT_EQ(d->FindFieldByName(name)->number(), number) << name;
  }
  metrics::FeatureUsage m;
  m.set_feature("root.get");
  m.set_count(2);
  m.set_scalar_type("String");
  m.set_operation_type("query");
  m.set_input_value_type("I");
  m.set_object_type("User");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(m, &json).ok());
  // Fields print in the order of their numbers and under lowerCamelCase names, so scalar_type
  // appears as scalarType.
  EXPECT_EQ(json, R"({"feature":"root.get","count":2,"scalarType":"String","operationType":"query",)"
                  R"("inputValueType":"I","objectType":"User"})");
}

}  // namespace
}  // namespace tessaro::feature
