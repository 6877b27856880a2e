#include "sdkgen/parser/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/parser.h"
#include "lib/graphql/validator.h"
#include "sdkgen/sdkgentest/sdkgentest.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::sdkparser {
namespace {

using sdkmodel::ConnectorInfo;
using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the parser needs of the prelude, in a built-in source: the native
// scalars, the directives it reads and the built-in enums, one of them of a
// kind no client library supports.
constexpr char kBuiltIn[] = R"(
scalar Int
scalar Float
scalar String
scalar Boolean
scalar ID
scalar UUID
scalar Any
scalar Vector
directive @table(key: [String!], name: String) on OBJECT
directive @redact on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @retired(reason: String) on QUERY | MUTATION | FIELD | VARIABLE_DEFINITION
enum OrderDirection { ASC DESC }
enum Search_QueryFormat { QUERY PLAIN }
enum Timestamp_Interval { DAY WEEK }
)";

// A small service as the driver hands it over: each table's key scalar
// already carries the key type's name.
constexpr char kSchema[] = R"(
type User @table { id: UUID! name: String }
type Post @table(key: ["author", "slug"]) { author: User! slug: String! title: String embedding: Vector }
type Comment @table(key: ["post", "n"]) { post: Post! n: Int! text: String }
type Tag @table(key: "label") { label: String! uses: Int }
type Plain @table { label: String }
type Note { text: String }
scalar User_Key
scalar Post_Key
scalar Comment_Key
scalar Tag_Key
scalar Plain_Key
enum Mood { HAPPY SAD }
input PostFilter { slug: String mood: Mood }
type Query {
  user(id: UUID!): User
  posts(filter: PostFilter, order: OrderDirection, limit: Int = 10): [Post!]!
  comments: [Comment!]!
  notes: [[Note]]
  every: Timestamp_Interval
  mood: Mood
}
type Mutation { post_insert(title: String): Post_Key! }
)";

base::Result<std::unique_ptr<graphql::Schema>> LoadParserSchema() { return sdkgentest::LoadSchema(kBuiltIn, kSchema); }

class ParserTest : public sdkgentest::FixtureTest {
 protected:
  ParserTest() : FixtureTest(LoadParserSchema, "blog") {}

  // The model of `ops` (one file), or the failure's text.
  base::Result<ConnectorInfo> Parse(const std::string& ops) {
    // The empty text stands for a connector without files.
    return sdkgentest::ParseConnectorFiles(*schema_, "blog",
                                           ops.empty() ? source::Sources{} : source::Sources{{"ops.gql", ops}});
  }
};

std::vector<std::string> Names(const std::vector<FieldInfo>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Name);
  return out;
}

std::vector<std::string> Names(const std::vector<const TypeInfo*>& types) {
  std::vector<std::string> out;
  for (const auto* t : types) out.push_back(t->Name);
  return out;
}

TEST_F(ParserTest, TypesKindsAndKeys) {
  base::Result<ConnectorInfo> info = Parse("query Q { comments { n } }");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->ID, "blog");
  EXPECT_EQ(info->ServiceInfo.APIVersion, "v1");
  EXPECT_EQ(info->ServiceInfo.ID, "svc");
  EXPECT_EQ(info->ServiceInfo.Location, "here");

  const auto& types = info->Types;
  EXPECT_EQ(types.at("User")->Kind, TypeKind::kComposite);
  EXPECT_EQ(types.at("PostFilter")->Kind, TypeKind::kComposite);
  EXPECT_EQ(types.at("ID")->Kind, TypeKind::kNativeScalar);
  EXPECT_EQ(types.at("UUID")->Kind, TypeKind::kCustomScalar);
  EXPECT_EQ(types.at("Mood")->Kind, TypeKind::kEnum);
  EXPECT_TRUE(types.at("OrderDirection")->BuiltIn);
  EXPECT_FALSE(types.at("Mood")->BuiltIn);

  // Without `key`: `id` alone. A reference in a key stands for the other
  // table's key fields, one level (authorId) or two (postAuthorId) deep.
  struct Key {
    const char* table;
    std::vector<std::string> fields;
  };
  for (const Key& k : std::vector<Key>{
           {"User", {"id"}},
           {"Post", {"authorId", "slug"}},
           {"Comment", {"postAuthorId", "postSlug", "n"}},
           {"Tag", {"label"}},
       }) {
    const TypeInfo* table = types.at(k.table);
    ASSERT_NE(table->KeyTypeInfo, nullptr) << k.table;
    EXPECT_TRUE(table->HasPrimaryKeyFields) << k.table;
    EXPECT_EQ(table->KeyTypeInfo, types.at(std::string(k.table) + "_Key")) << k.table;
    EXPECT_EQ(table->KeyTypeInfo->Kind, TypeKind::kTypeKey);
    EXPECT_FALSE(table->KeyTypeInfo->BuiltIn);
    EXPECT_EQ(Names(table->KeyTypeInfo->Fields), k.fields) << k.table;
  }
  EXPECT_EQ(types.at("Comment_Key")->Fields[0].TypeInfo, types.at("UUID"));
  // The table's own fields keep the reference.
  EXPECT_EQ(types.at("Post")->Fields[0].TypeInfo, types.at("User"));

  // A table with neither `key` nor `id`: no key type; its scalar stays.
  EXPECT_EQ(types.at("Plain")->KeyTypeInfo, nullptr);
  EXPECT_FALSE(types.at("Plain")->HasPrimaryKeyFields);
  EXPECT_EQ(types.at("Plain_Key")->Kind, TypeKind::kTypeKey);
  EXPECT_THAT(types.at("Plain_Key")->Fields, IsEmpty());
  EXPECT_THAT(Names(info->KeyTypes), ElementsAre("Comment_Key", "Plain_Key", "Post_Key", "Tag_Key", "User_Key"));

  EXPECT_THAT(Names(info->BuiltInEnums), ElementsAre("OrderDirection", "Search_QueryFormat"));
  EXPECT_THAT(Names(info->UserEnums), ElementsAre("Mood"));
  const auto& happy = types.at("Mood")->Values[0];
  EXPECT_EQ(happy.Name, "HAPPY");
  EXPECT_EQ(happy.TypeName, "String");
  EXPECT_EQ(happy.TypeInfo, nullptr);
  EXPECT_EQ(happy.Description, "");

  // Wrappers: a list of lists is not a list.
  const auto& notes = types.at("Query")->Fields[3];
  EXPECT_EQ(notes.TypeName, "Note");
  EXPECT_FALSE(notes.IsList);
  EXPECT_TRUE(types.at("Query")->Fields[1].IsList);
}

TEST_F(ParserTest, OperationsAndVariables) {
  testutil::LogCapture logs;
  base::Result<ConnectorInfo> info = Parse(R"(
# Lists posts.
#
#  Newest first.
query ListPosts(
  # Which ones.
  $filter: PostFilter
  $order: OrderDirection! = ASC
  $every: Timestamp_Interval
  $key: Post_Key
  $hidden: Int @retired
) {
  posts(filter: $filter, order: $order) { slug }
}
mutation Gone($f: PostFilter, $g: PostFilter) @retired { post_insert }
mutation AddPost { post_insert(title: "x") }
)");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  ASSERT_EQ(info->Operations.size(), 2u);
  const auto& list = info->Operations[0];
  EXPECT_EQ(list.Name, "ListPosts");
  EXPECT_EQ(list.Kind, sdkmodel::OperationKind::kQuery);
  EXPECT_EQ(list.Description, "Lists posts.\n\n Newest first.");
  // The unsupported enum and the retired variable are left out.
  EXPECT_THAT(Names(list.Variables), ElementsAre("filter", "order", "key"));
  EXPECT_EQ(list.Variables[0].Description, "Which ones.");
  EXPECT_TRUE(list.Variables[0].IsNullable);
  EXPECT_FALSE(list.Variables[1].IsNullable);
  EXPECT_TRUE(list.Variables[1].HasDefaultValue);
  // A variable of a key type reads the expanded key type.
  EXPECT_EQ(list.Variables[2].TypeInfo, info->Types.at("Post_Key"));
  EXPECT_THAT(Names(list.Variables[2].TypeInfo->Fields), ElementsAre("authorId", "slug"));

  // Input types of every operation, the retired one too, one per use; the
  // key scalar is not among them.
  EXPECT_THAT(Names(info->VariableTypes), ElementsAre("PostFilter", "PostFilter", "PostFilter"));
  EXPECT_THAT(logs.messages(google::GLOG_ERROR),
              ElementsAre("Enum type Timestamp_Interval is not supported but found in operation ListPosts",
                          "Enum type Timestamp_Interval is not supported but found in operation ListPosts"));

  // A mutation returning a key scalar answers the expanded key type.
  const auto& add = info->Operations[1];
  EXPECT_EQ(add.UpperCamelCaseNameWithKind(), "AddPostMutation");
  ASSERT_EQ(add.Response.size(), 1u);
  EXPECT_EQ(add.Response[0].TypeInfo->Kind, TypeKind::kTypeKey);
  EXPECT_THAT(Names(add.Response[0].TypeInfo->Fields), ElementsAre("authorId", "slug"));
  EXPECT_FALSE(add.Response[0].IsNullable);
}

TEST_F(ParserTest, SelectionsMakePartialTypes) {
  testutil::LogCapture logs;
  base::Result<ConnectorInfo> info = Parse(R"(
query Q {
  a: user(id: "1") { a: name  id }
  posts { ...Keys  title every: title @redact }
  comments { n  ... on Comment { post { slug author { id } } }  text }
  again: comments { n  post { authorId: slug } }
  notes { text }
  every
  mood
}
fragment Keys on Post { slug  author { name } }
)");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  const auto& r = info->Operations[0].Response;
  // The unsupported enum field is missing.
  EXPECT_THAT(Names(r), ElementsAre("a", "posts", "comments", "again", "notes", "mood"));

  // Aliased: named after the alias, the Partial after the type and alias.
  EXPECT_EQ(r[0].TypeName, "User.a");
  EXPECT_EQ(r[0].TypeInfo->Kind, TypeKind::kPartial);
  EXPECT_FALSE(r[0].TypeInfo->BuiltIn);
  EXPECT_EQ(r[0].FullTypeInfo, info->Types.at("User"));
  EXPECT_EQ(r[0].TypeInfo->KeyTypeInfo, info->Types.at("User_Key"));
  EXPECT_THAT(Names(r[0].TypeInfo->Fields), ElementsAre("a", "id"));
  EXPECT_TRUE(r[0].TypeInfo->HasPrimaryKeyFields);
  EXPECT_TRUE(r[0].IsNullable);

  // Fragments flatten in place; the key holds authorId, which selecting
  // `author { … }` does not cover.
  EXPECT_EQ(r[1].TypeName, "Post");
  EXPECT_TRUE(r[1].IsList);
  EXPECT_THAT(Names(r[1].TypeInfo->Fields), ElementsAre("slug", "author", "title"));
  EXPECT_EQ(r[1].TypeInfo->Fields[1].TypeName, "User");
  EXPECT_FALSE(r[1].TypeInfo->HasPrimaryKeyFields);

  // Two unaliased selections of one type: two Partial types of one name.
  EXPECT_THAT(Names(r[2].TypeInfo->Fields), ElementsAre("n", "post", "text"));
  const TypeInfo* post = r[2].TypeInfo->Fields[1].TypeInfo;
  EXPECT_EQ(post->Name, "Post");
  EXPECT_NE(post, r[1].TypeInfo);
  EXPECT_THAT(Names(post->Fields), ElementsAre("slug", "author"));
  EXPECT_FALSE(r[2].TypeInfo->HasPrimaryKeyFields);

  // An alias that happens to name another key field covers nothing.
  EXPECT_EQ(r[3].TypeName, "Comment.again");
  EXPECT_FALSE(r[3].TypeInfo->Fields[1].TypeInfo->HasPrimaryKeyFields);
  EXPECT_EQ(r[3].TypeInfo->Fields[1].TypeInfo->Fields[0].Name, "authorId");
  EXPECT_EQ(r[3].TypeInfo->Fields[1].TypeInfo->Fields[0].TypeName, "String");

  // A plain type has no key to cover.
  EXPECT_FALSE(r[4].TypeInfo->HasPrimaryKeyFields);
  EXPECT_EQ(r[4].TypeInfo->KeyTypeInfo, nullptr);
  EXPECT_EQ(r[5].TypeInfo, info->Types.at("Mood"));

  EXPECT_THAT(logs.messages(google::GLOG_ERROR), ElementsAre("Enum type Timestamp_Interval is not supported"));
  EXPECT_THAT(logs.messages(google::GLOG_WARNING),
              ElementsAre("WARNING - key field slug is aliased authorId and aliased name does not match primary key "
                          "field"));
}

TEST_F(ParserTest, AliasedKeyFieldIsNotCovered) {
  testutil::LogCapture logs;
  base::Result<ConnectorInfo> info = Parse("query Q { u: user(id: \"1\") { ident: id } v: user(id: \"2\") { id: id } }");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  const auto& r = info->Operations[0].Response;
  EXPECT_FALSE(r[0].TypeInfo->HasPrimaryKeyFields);
  EXPECT_TRUE(r[1].TypeInfo->HasPrimaryKeyFields);
  EXPECT_THAT(logs.messages(google::GLOG_WARNING),
              ElementsAre("WARNING - key field id is aliased ident and aliased name does not match primary key field"));
}

TEST_F(ParserTest, Failures) {
  struct Case {
    const char* ops;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "no query found in connector"},
           {"query Q { nope }", "Cannot query field \"nope\" on type \"Query\"."},
           {"query Q($v: Vector) @retired { mood }",
            "cannot extract variable definitions: vector type is not supported but found in operation Q"},
           {"query Q { posts { embedding } }",
            "cannot extract operation definitions: cannot extract selection set for operation Q: invalid field "
            "info: SelectionSet field embedding: vector type is not supported"},
           {"query Q { p: posts { e: embedding } }",
            "cannot extract operation definitions: cannot extract selection set for operation Q: invalid field "
            "info: SelectionSet field e: vector type is not supported"},
       }) {
    base::Result<ConnectorInfo> info = Parse(c.ops);
    ASSERT_FALSE(info.ok()) << c.ops;
    EXPECT_THAT(info.error().Message(), HasSubstr(c.error)) << c.ops;
  }
}

TEST(ParserSchemaTest, TableWithoutKeyScalar) {
  graphql::SourcePtr sources[] = {graphql::NewSource("prelude.gql", kBuiltIn, true),
                                  graphql::NewSource("s.gql", "type T @table { id: ID! } type Query { t: T }")};
  auto schema = graphql::LoadSchema(sources);
  ASSERT_TRUE(schema.ok());
  graphql::QueryDocument doc;
  base::Result<ConnectorInfo> info = NewConnectorInfo("v1", "s", "l", "c", **schema, doc);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "@table directive found for T but no T_Key type found in schema");
}

}  // namespace
}  // namespace tessaro::sdkparser
