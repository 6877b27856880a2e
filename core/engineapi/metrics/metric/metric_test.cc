/*
 * Pins the metric names in both tables and follows a metric into the counters. A metric supplies
 * its key without an operation type; the consumer defined here fills that in and counts one use.
 * The name lists are written out in full, so a renamed metric or a new kind fails until they
 * follow.
 */
#include "core/engineapi/metrics/metric/metric.h"

#include <gtest/gtest.h>

namespace tessaro::metric {
namespace {

TEST(MetricTest, NameTables) {
  const std::vector<std::string> root = {"root.get",
                                         "root.list",
                                         "root.insert",
                                         "root.insert_many",
                                         "root.upsert",
                                         "root.upsert_many",
                                         "root.update",
                                         "root.update_many",
                                         "root.delete",
                                         "root.delete_many",
                                         "root.vector_similarity",
                                         "root.full_text_search"};
  // Equal sizes, together with a hit for each index in the loop, show that the kinds run from 0 to
  // 11 without gaps or extras.
  ASSERT_EQ(PerLabel().size(), root.size());
  for (int kind = 0; kind < static_cast<int>(root.size()); ++kind) {
    EXPECT_EQ(PerLabel().at(kind).String(), root[kind]) << kind;
  }
  EXPECT_EQ(PerLabel().count(12), 0u);

  const std::map<std::string, std::string> nested = {
      {"Resolver", "nested.resolver"},
      {"Scalar", "nested.scalar"},
      {"ScalarList", "nested.scalar_list"},
      {"Enum", "nested.enum"},
      {"EnumList", "nested.enum_list"},
      {"Embed", "nested.embed"},
      {"EmbedList", "nested.embed_list"},
      {"Ref", "nested.ref"},
      {"RefList", "nested.ref_list"},
      {"RelationOneToManyField", "nested.relation_one_to_many"},
      {"RelationOneToOneField", "nested.relation_one_to_one"},
      {"RelationManyToManyField", "nested.relation_many_to_many"},
      {"Metadata", "nested.metadata"},
      {"TableCount", "nested.agg_table_count"},
      {"FieldCount", "nested.agg_field_count"},
      {"Min", "nested.agg_min"},
      {"Max", "nested.agg_max"},
      {"Avg", "nested.agg_avg"},
      {"Sum", "nested.agg_sum"},
      {"TypeName", "nested.typename"},
  };
  // Flattened to plain texts so that one comparison catches missing kinds, surplus kinds and wrong
  // names.
  std::map<std::string, std::string> got;
  for (const auto& [kind, name] : PerFieldKind()) got[kind] = name.String();
  EXPECT_EQ(got, nested);
  EXPECT_EQ(NestedUnknown().String(), "nested.unknown");
}

// A consumer as the operation compiler writes one: it counts each metric's
// key with the kind of the operation being compiled.
class OperationConsumer final : public feature::MetricConsumer {
 public:
  // The kind is fixed for the consumer's life, so queries and mutations need a consumer each to
  // keep their counts apart.
  explicit OperationConsumer(std::string op) : op_(std::move(op)) {}
  void Inc(const feature::Metric& m) override {
    // Key returns a fresh value, so setting the operation type changes this copy alone and leaves
    // the shared metric in the tables as it was.
    feature::Key key = m.Key();
    key.OperationType = op_;
    counters.Inc(key, 1);
  }
  feature::Counters counters;

 private:
  std::string op_;
};

TEST(MetricTest, Keys) {
  OperationConsumer consumer("query");
  // The name comes from the table and the two types from the arguments; with the operation type
  // added, four of the key's five fields are filled.
  consumer.Inc(WithLabels(PerFieldKind().find("Scalar")->second, "String", "User"));
  consumer.Inc(PerLabel().at(0));
  consumer.Inc(PerLabel().at(0));
  EXPECT_EQ(consumer.counters.Get(
                {.Feature = "nested.scalar", .ScalarType = "String", .OperationType = "query", .ObjectType = "User"}),
            1);
  // A Name fills only the feature, so both uses give the same key and meet in one counter.
  EXPECT_EQ(consumer.counters.Get({.Feature = "root.get", .OperationType = "query"}), 2);
  // Without a consumer the operation type stays empty, which makes this a different key from the
  // same name counted in a query.
  EXPECT_EQ(Name("directive.auth").Key(), feature::Key{.Feature = "directive.auth"});
}

}  // namespace
}  // namespace tessaro::metric
