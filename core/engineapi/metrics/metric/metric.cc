/*
 * Holds the tables that turn a field's kind into the metric name it is counted under: root fields
 * by number, nested fields by text. Each table is built on the first call of its accessor and
 * lives until the process ends, so the returned references stay valid. The fallback name is a
 * separate value, not an entry, so a caller must turn to it after a failed lookup.
 */
#include "core/engineapi/metrics/metric/metric.h"

namespace tessaro::metric {

const std::map<int, Name>& PerLabel() {
  // Never deleted, so code running during static destruction can still read it; the language makes
  // the first initialization thread-safe.
  static const auto* table = new std::map<int, Name>{
      {0, Name("root.get")},
      {1, Name("root.list")},
      {2, Name("root.insert")},
      {3, Name("root.insert_many")},
      {4, Name("root.upsert")},
      {5, Name("root.upsert_many")},
      {6, Name("root.update")},
      {7, Name("root.update_many")},
      {8, Name("root.delete")},
      {9, Name("root.delete_many")},
      {10, Name("root.vector_similarity")},
      {11, Name("root.full_text_search")},
  };
  return *table;
}

const std::map<std::string, Name, std::less<>>& PerFieldKind() {
  // The transparent comparator lets find take a string_view without building a string.
  static const auto* table = new std::map<std::string, Name, std::less<>>{
      {"Resolver", Name("nested.resolver")},
      {"Scalar", Name("nested.scalar")},
      {"ScalarList", Name("nested.scalar_list")},
      {"Enum", Name("nested.enum")},
      {"EnumList", Name("nested.enum_list")},
      {"Embed", Name("nested.embed")},
      {"EmbedList", Name("nested.embed_list")},
      {"Ref", Name("nested.ref")},
      {"RefList", Name("nested.ref_list")},
      {"RelationOneToManyField", Name("nested.relation_one_to_many")},
      {"RelationOneToOneField", Name("nested.relation_one_to_one")},
      {"RelationManyToManyField", Name("nested.relation_many_to_many")},
      {"Metadata", Name("nested.metadata")},
      {"TableCount", Name("nested.agg_table_count")},
      {"FieldCount", Name("nested.agg_field_count")},
      {"Min", Name("nested.agg_min")},
      {"Max", Name("nested.agg_max")},
      {"Avg", Name("nested.agg_avg")},
      {"Sum", Name("nested.agg_sum")},
      {"TypeName", Name("nested.typename")},
  };
  return *table;
}

const Name& NestedUnknown() {
  static const Name* name = new Name("nested.unknown");
  return *name;
}

}  // namespace tessaro::metric
