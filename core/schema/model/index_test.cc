// Index and unique normalisation: the completed lists of a small schema, the
// generated names, and every report of the passes.

#include "core/schema/model/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_join.h"
#include "core/schema/model/model.h"
#include "core/schema/model/modeltest.h"
#include "core/schema/model/search.h"

namespace tessaro::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tree::treetest::Reports;

// Renders an index as "name [fields] KIND [orders] METHOD". Orders and method are left out when
// unset, so an expected text without them also checks that the pass did not fill them in.
std::string IndexText(const directive::proto::Index& i) {
  std::vector<std::string> orders;
  // Protobuf hands out the values of a repeated enum field as int, hence the cast back to the enum
  // for its name.
  for (int o : i.order())
    orders.push_back(directive::proto::IndexOrder_Name(static_cast<directive::proto::IndexOrder>(o)));
  std::string out =
      base::Sprintf("%s [%s] %s", i.name(), absl::StrJoin(i.fields(), " "), directive::proto::IndexType_Name(i.type()));
  if (!orders.empty()) out += " [" + absl::StrJoin(orders, " ") + "]";
  if (i.vector_method() != 0) out += " " + directive::proto::VectorSimilarityMethod_Name(i.vector_method());
  return out;
}

// Keeps the order of DIndex(), so an ElementsAre on the result checks the sequence of entries as
// well as their content.
std::vector<std::string> Indexes(const Object& o) {
  std::vector<std::string> out;
  for (const auto& i : o.DIndex()) out.push_back(IndexText(*i));
  return out;
}

// An empty index name leaves the text starting with a space, which is how an unnamed constraint on
// a view shows up.
std::vector<std::string> Uniques(const Object& o) {
  std::vector<std::string> out;
  for (const auto& u : o.DUnique())
    out.push_back(base::Sprintf("%s [%s]", u->index_name(), absl::StrJoin(u->fields(), " ")));
  return out;
}

// One schema without errors takes both passes through their main paths: entries on the type and on
// fields, default and explicit kinds, a reference, and a view. `phone` is in two indexes, which
// both stay because their field lists differ.
TEST(IndexTest, ListsAreCompletedOnTheType) {
  Reports reports;
  // `embedding` leaves kind and method to the defaults, while `other` gives both, so the pair
  // shows that defaults do not overwrite explicit values. The explicit [ASC, DESC] on the type
  // does the same for orders.
  auto n = modeltest::Normalize(reports, R"(
type User @table @index(fields: ["name", "phone"], order: [ASC, DESC]) @unique(fields: ["name", "phone"]) {
  name: String
  email: String @unique
  phone: String @index
  tags: [String] @index
  embedding: Vector @col(size: 3) @index
  other: Vector @col(size: 3) @index(type: IVFFLAT, vector_method: L2)
  status: Status @index
}
enum Status { A B }
type Post @table {
  author: User! @index @unique
  title: String
}
type Top @view(sql: "SELECT 1 AS n") @index(fields: ["n"]) @unique(fields: ["n"]) {
  n: Int
}
)");
  // An ASSERT rather than an EXPECT, because the model is dereferenced just below.
  ASSERT_NE(n.model, nullptr);
  // Problem entries can stay on a type, so correct lists alone would not prove that the schema
  // passed without a report.
  EXPECT_THAT(reports.Texts(), IsEmpty());
  const Model& m = *n.model;
  // The type's own entries first, then its fields' in field order; fields
  // keep no @index or @unique.
  EXPECT_THAT(Indexes(*m.FindObject("User")),
              ElementsAre("user_name_phone_idx [name phone] BTREE [ASC DESC]",
                          "user_embedding_idx [embedding] HNSW INNER_PRODUCT", "user_other_idx [other] IVFFLAT L2",
                          "user_phone_idx [phone] BTREE [ASC]", "user_status_idx [status] BTREE [ASC]",
                          "user_tags_idx [tags] GIN"));
  // Two entries from different levels: the pair comes from the type, the single one from `email`.
  // Neither gives an index name, so both are generated.
  EXPECT_THAT(Uniques(*m.FindObject("User")),
              ElementsAre("user_name_phone_uidx [name phone]", "user_email_uidx [email]"));
  for (Field* f : m.FindObject("User")->SortedFields()) {
    EXPECT_FALSE(f->DMap().Has("index")) << f->Name();
    EXPECT_FALSE(f->DMap().Has("unique")) << f->Name();
  }
  // A reference gives way to its foreign-key fields.
  EXPECT_THAT(Indexes(*m.FindObject("Post")), ElementsAre("post_authorId_idx [authorId] BTREE [ASC]"));
  // The generated name holds `authorId` and not `author`, which shows that the reference was
  // replaced before the name was built.
  EXPECT_THAT(Uniques(*m.FindObject("Post")), ElementsAre("post_authorId_uidx [authorId]"));
  // A view given by SQL has no table name; its uniques have no name.
  EXPECT_THAT(Indexes(*m.FindObject("Top")), ElementsAre("_n_idx [n] BTREE [ASC]"));
  // The text begins with the space that follows an empty name.
  EXPECT_THAT(Uniques(*m.FindObject("Top")), ElementsAre(" [n]"));
}

// The two entries still differ when the field's one is moved: it already has BTREE, while the
// type's own has no kind yet. They become equal once the table pass has given both the same name,
// kind and order, and then a single entry must remain.
TEST(IndexTest, EqualEntriesOfTypeAndFieldMerge) {
  Reports reports;
  auto n = modeltest::Normalize(reports, R"(
type User @table @index(fields: ["phone"]) {
  phone: String @index
}
)");
  ASSERT_NE(n.model, nullptr);
  // The repeated entry must vanish silently, without a report of a name used twice.
  EXPECT_THAT(reports.Texts(), IsEmpty());
  EXPECT_THAT(Indexes(*n.model->FindObject("User")), ElementsAre("user_phone_idx [phone] BTREE [ASC]"));
}

TEST(IndexTest, CanonicalNames) {
  // 63 bytes stay whole; 64 are cut to the first 40 and the last 23 bytes.
  const std::string t59(59 - 5, 't');  // "<t>_a_idx" has 59 + 4 bytes with "abcd"
  // The table name itself has 54 bytes; "_abcd" brings it to 59 and "_idx" to 63, the longest text
  // that is kept whole.
  std::string whole = canonicalIndexName(t59, {"abcd"});
  EXPECT_EQ(whole.size(), 63u);
  EXPECT_EQ(whole, t59 + "_abcd_idx");
  // One more byte in the field name gives 54 + 6 + 4 = 64, the shortest text that is cut.
  std::string full = t59 + "_abcde_idx";
  std::string cut = canonicalIndexName(t59, {"abcde"});
  // 40 + 23 keeps 63 of the 64 bytes, so exactly one is lost, the one at offset 40.
  EXPECT_EQ(cut, full.substr(0, 40) + full.substr(full.size() - 23));
  EXPECT_EQ(cut.size(), 63u);
  // A short name with two fields shows the underscore between them and that their case is kept.
  EXPECT_EQ(canonicalIndexName("movie", {"genre", "releaseYear"}), "movie_genre_releaseYear_idx");
  // Unique names are never cut.
  EXPECT_EQ(canonicalUniqueIndexName(std::string(70, 't'), {"a", "b"}), std::string(70, 't') + "_a_b_uidx");
}

// Every report of the index and unique passes, with its location.
TEST(IndexTest, Reports) {
  struct Case {
    std::string schema;
    // The whole expected list, in order; a surplus or missing report fails the case just as a
    // wrong text does.
    std::vector<std::string> reports;
  };
  // With "_a_uidx" this makes 67 bytes and with "_idx" exactly 64, so both length cases are too
  // long, the second by a single byte.
  const std::string long_table(60, 'x');
  const std::string p48(48, 'p');
  // The location shows which pass spoke. Reports made at a field point to column 17, where the
  // first field starts after "type A @table { ", and those made on the type point to column 1. The
  // too long @index name in the last case is written on a field but reported at 1:1, because names
  // are checked only after the entry has moved.
  const Case cases[] = {
      // Search columns share the namespace; plurals equal in their first 48
      // bytes give equal names.
      {"type A @table(plural: \"" + p48 +
           "a\") { t: String @searchable }\n"
           "type B @table(plural: \"" +
           p48 + "b\") { t: String @searchable }",
       {"schema.gql:1:1: Index name \"" + SearchColumnName(p48, {"t"}, "english") +
        "\" is used multiple times. It is defined in the following tables: A, B"}},
      {"type A @table { x: String @index(name: \"x\") }\ntype B @table { y: String @index(name: \"x\") }",
       {"schema.gql:1:1: Index name \"x\" is used multiple times. It is defined in the following tables: A, B"}},
      {"type A @table { v: Vector @col(size: 3) @index(type: BTREE) }",
       {"schema.gql:1:17: On A.v @index(type): Index type BTREE is not supported."}},
      {"type A @table { s: String @index(vector_method: L2) }",
       {"schema.gql:1:17: On A.s @index(vector_method): Index vector method is only supported for vector fields."}},
      {"type A @table @index(fields: [\"a\", \"b\"], order: [ASC]) { a: Int, b: Int }",
       {"schema.gql:1:1: On A @index(order): specifies 1 order(s) for 2 field(s)."}},
      {"type A @table { t: [String] @index(order: [ASC]) }",
       {"schema.gql:1:17: On A.t @index(order): Index type GIN does not support order."}},
      {"type A @table @index(fields: [\"t\"], type: GIN, order: [ASC]) { t: [String] }",
       {"schema.gql:1:1: On A @index(order): On field (\"t\"), Index type GIN does not support order."}},
      {"type A @table { s: String @index(fields: [\"s\"]) }",
       {"schema.gql:1:17: On A.s @index(fields): An @index defined directly on a field should not use the fields "
        "argument."}},
      {"type A @table { s: String @index(order: [ASC, DESC]) }",
       {"schema.gql:1:17: On A.s @index(order): specifies 2 orders for a single-field index."}},
      {"type A @table { v: [Vector] @col(size: 3) @index }",
       {"schema.gql:1:17: On A.v @index: Indexing for field type \"ScalarList\" is unsupported."}},
      {"type A @table @index(fields: [\"v\"]) { v: [Vector] @col(size: 3) }",
       {"schema.gql:1:1: On A: On field (\"v\"), Indexing for field type \"ScalarList\" is unsupported."}},
      {"type A @table @index(fields: []) { a: Int }",
       {"schema.gql:1:1: On A @index(fields): @index must have at least one field when used on a table."}},
      {"type A @table @index(fields: [\"a\", \"a\"]) { a: Int }",
       {"schema.gql:1:1: On A @index(fields[1]): Index fields includes a duplicate field: \"a\""}},
      {"type A @table @index(fields: [\"a\", \"z\"]) { a: Int }",
       {"schema.gql:1:1: On A @index(fields[1]): Index fields includes a field not found in the table: \"z\""}},
      {"type A @table @index(fields: [\"b\"]) { b: B! }\ntype B @table { x: Int }",
       {"schema.gql:1:1: On A @index(fields): Indexing reference fields (\"b\") is not supported. Please provide the "
        "column fields instead.Its fields (\"bId\") are already indexed."}},
      {"type A @table @index(fields: [\"a\", \"b\"], type: HNSW) { a: Vector @col(size: 3), b: Vector @col(size: 3) }",
       {"schema.gql:1:1: On A @index(fields): Index Type HNSW does not support composite index, but got a,b"}},
      {"type A @table { s: String @unique(fields: [\"s\"]) }",
       {"schema.gql:1:17: On A.s @unique(fields): A @unique defined directly on a field should not use the fields "
        "argument."}},
      {"type A @table { t: [String] @unique }",
       {"schema.gql:1:17: On A.t @unique: Unique array fields is not supported."}},
      {"type A @table @unique(fields: []) { a: Int }",
       {"schema.gql:1:1: On A @unique(fields): @unique must have at least one field when used on a table."}},
      {"type A @table @unique(fields: [\"a\", \"z\"]) { a: Int }",
       {"schema.gql:1:1: On A @unique(fields[1]): Field (z) does not exist in the table."}},
      {"type A @table @unique(fields: [\"t\"]) { t: [String] }",
       {"schema.gql:1:1: On A @unique(fields): Unique array field (\"t\") is not supported."}},
      {"type A @table @unique(fields: [\"b\", \"bId\"]) { b: B! }\ntype B @table { x: Int }",
       {"schema.gql:1:1: On A @unique(fields[1]): Field bId is duplicated in the unique constraint."}},
      {"type A @view(sql: \"SELECT 1 AS a\") @unique(fields: [\"a\"], indexName: \"u\") { a: Int }",
       {"schema.gql:1:1: On A @unique(indexName): Unexpected on @view type"}},
      {"type A @table(name: \"" + long_table + "\") { a: Int @unique }",
       {"schema.gql:1:1: On A @unique(indexName): Unique constraint name \"" + long_table +
        "_a_uidx\" should be shorter than 64 bytes."}},
      {"type A @table { a: Int @index(name: \"" + long_table + "_idx\") }",
       {"schema.gql:1:1: On A @index(name): Index name \"" + long_table + "_idx\" should be shorter than 64 bytes."}},
  };
  for (const Case& c : cases) {
    // A new collector for each case, so that reports do not carry over to the next one.
    Reports reports;
    auto n = modeltest::Normalize(reports, c.schema);
    // Only the reports are compared, not the model. The schema is printed on failure because the
    // cases have no names, and EXPECT lets the remaining ones run.
    EXPECT_EQ(reports.Texts(), c.reports) << c.schema;
  }
}

// The kinds only some previews allow: embedded types and resolver fields.
TEST(IndexTest, ReportsOnEmbeddedAndResolverFields) {
  struct Case {
    std::string schema;
    std::vector<std::string> reports;
  };
  const std::string types = "type E { x: Int }\n";
  // Embeds appear at both levels and for both directives, since four separate branches refuse
  // them. The resolver cases reach the fallback branches: kNo in the index pass and the default of
  // the switch in the unique pass.
  const Case cases[] = {
      {types + "type A @table { e: E @embed @index }",
       {"schema.gql:2:17: On A.e @index: Indexing embedded fields is not supported."}},
      {types + "type A @table @index(fields: [\"e\"]) { e: E @embed }",
       {"schema.gql:2:1: On A @index(fields): Indexing embedded fields (\"e\") is not supported."}},
      {types + "type A @table { e: E @embed @unique }",
       {"schema.gql:2:17: On A.e @unique: Unique embedded fields is not supported."}},
      {types + "type A @table @unique(fields: [\"e\"]) { e: E @embed }",
       {"schema.gql:2:1: On A @unique(fields): Unique embedded field (\"e\") is not supported."}},
      {types + "type A @table @index(fields: [\"r\"]) { r: Int @resolver }",
       {"schema.gql:2:1: On A: On field (\"r\"), Indexing on field type \"Resolver\" is not supported."}},
      {types + "type A @table @unique(fields: [\"r\"]) { r: Int @resolver }",
       {"schema.gql:2:1: On A @unique(fields): Unique field (\"r\") has an unsupported type."}},
      // A type the model refuses still gets the index pass's own report.
      {types + "type A @table { i: ID @index }",
       {"schema.gql:2:17: On A.i: Unsupported type ID. Did you mean UUID or String?",
        "schema.gql:2:17: On A.i @index: Invalid field type"}},
  };
  for (const Case& c : cases) {
    Reports reports;
    // Both switches are on for the whole table, so one environment serves the embed cases and the
    // resolver cases.
    auto n = modeltest::Normalize(reports, c.schema, modeltest::Env({{"embed", true}, {"resolver", true}}));
    // The order counts too: for the ID field, the report on the unsupported type must come before
    // the one from the index pass.
    EXPECT_EQ(reports.Texts(), c.reports) << c.schema;
  }
}

}  // namespace
}  // namespace tessaro::model
