#include "core/schema/model/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/schema/model/modeltest.h"

namespace tessaro::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tree::treetest::Reports;

// Compares with the golden file, or rewrites it with TESSARO_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& got, const std::string& name) {
  std::string path = std::string(TESSARO_MODEL_TESTDATA "/") + name;
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
    return;
  }
  EXPECT_EQ(got, tree::treetest::ReadFile(path)) << "golden " << name;
}

TEST(ModelTest, FixtureNormalises) {
  Reports reports;
  auto n = modeltest::Normalize(reports, tree::treetest::ReadFile(TESSARO_MODEL_TESTDATA "/fixture.gql"));
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  ExpectGolden(modeltest::Dump(*n.model), "fixture.dump");
}

}  // namespace
}  // namespace tessaro::model

namespace tessaro::model {
namespace {

std::vector<std::string> Texts(const Reports& reports) { return reports.Texts(); }

TEST(ModelTest, ExampleProjectNormalises) {
  source::Sources user;
  for (const char* name : {"movies.gql", "reviews.gql"}) {
    user[name] = tree::treetest::ReadFile(std::string(TESSARO_MODEL_EXAMPLES "/movies/schema/") + name);
  }
  Reports reports;
  auto n = modeltest::Normalize(reports, user);
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  Object* movie_actor = n.model->FindObject("MovieActor");
  ASSERT_NE(movie_actor, nullptr);
  EXPECT_THAT(movie_actor->DTable()->key(), ElementsAre("movieId", "actorId"));
  EXPECT_THAT(n.model->Metadata.RequiredExtensions, ElementsAre("uuid-ossp"));
}

// One schema, the diagnostics it gets, as users read them.
struct NegativeCase {
  const char* name;
  const char* schema;
  std::vector<std::string> want;
};

TEST(ModelTest, Diagnostics) {
  for (const NegativeCase& c : std::vector<NegativeCase>{
           {"key cycle",
            "type A @table(key: \"b\") { b: B! }\ntype B @table(key: \"a\") { a: A! }",
            {"schema.gql:1:1: unexpected cycle of required reference fields: A -> B -> A"}},
           {"self key cycle",
            "type A @table(key: \"a\") { a: A! }",
            {"schema.gql:1:1: unexpected cycle of required reference fields: A -> A"}},
           {"nullable key",
            "type T @table { id: String }",
            {"schema.gql:1:1: On T @table(key): Reference a nullable field: id"}},
           {"singular equals plural",
            "type T @table(singular: \"x\", plural: \"x\") { a: Int }",
            {"schema.gql:1:1: On T @table(plural): Must differ from its singular name \"x\""}},
           {"UUID with text",
            "type T @table {\n  u: UUID @col(dataType: \"text\")\n}",
            {"schema.gql:2:3: On T.u: UUID field must use dataType:\"uuid\""}},
           {"value five on Int",
            "type T @table {\n  n: Int @default(value: \"five\")\n}",
            {"schema.gql:2:3: On T.n @default(value): scalar Int got unexpected value: five with type: string"}},
           {"two default arguments",
            "type T @table {\n  n: Int @default(value: 1, expr: \"2\")\n}",
            {"schema.gql:2:3: On T.n @default: Only one of (expr, value) may be specified"}},
           {"fields and references of different lengths",
            "type B @table(key: [\"x\", \"y\"]) { x: Int! y: Int! }\n"
            "type A @table {\n  b: B @ref(fields: [\"bx\"], references: [\"x\", \"y\"])\n  bx: Int\n}",
            {"schema.gql:3:3: On A.b @ref(fields): Must have the same length as referenced fields on B:[x y]"}},
           {"root field without resolver",
            "type T @table { a: Int }\nextend type Query {\n  hello: String\n}",
            {"schema.gql:3:3: On Query.hello: No support for customized resolver yet."}},
           {"Int! to Int64!",
            "type B @table(key: \"id\") { id: Int64! }\n"
            "type A @table {\n  b: B! @ref(fields: [\"bId\"])\n  bId: Int!\n}",
            {"schema.gql:3:3: On A.b @ref(fields): Incompatible foreign key reference A.bId -> B.id: type mismatch "
             "Int! -> Int64!"}},
           {"searchable list",
            "type T @table {\n  tags: [String] @searchable\n}",
            {"schema.gql:2:3: On T.tags @searchable: Full-text search is only supported on String fields"}},
           {"searchable Int",
            "type T @table {\n  n: Int @searchable\n}",
            {"schema.gql:2:3: On T.n @searchable: Full-text search is only supported on String fields"}},
           {"bad data type",
            "type T @table {\n  s: String @col(dataType: \"text DEFAULT 'x'\")\n}",
            {"schema.gql:2:3: On T.s @col(data_type): Unsupported dataType \"text DEFAULT 'x'\". Use a PostgreSQL type "
             "name such as text, varchar(36), numeric(10, 2) or integer[]."}},
           {"NUL in view SQL",
            "type V @view(sql: \"SELECT 1\\u0000\") { a: Int }",
            {"schema.gql:1:1: On V @view(sql): SQL text must not contain a NUL character"}},
           {"NUL in default SQL",
            "type T @table {\n  n: Int @default(sql: \"1\\u0000\")\n}",
            {"schema.gql:2:3: On T.n @default(sql): SQL text must not contain a NUL character"}},
       }) {
    Reports reports;
    auto n = modeltest::Normalize(reports, c.schema);
    EXPECT_EQ(Texts(reports), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::model
