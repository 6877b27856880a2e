/*
 * Tests the introspection answers at two levels. The first group drives an IntrospectionResolver
 * directly: Introspect validates a query against a schema with every kind of type, collects
 * literals and reports into an Answer, and the tests compare them. Two tests hand an answer to a
 * node script that acts as a standard client, one answer made by Introspect and the other by
 * Loader. The last group compiles operations through Loader, to show which root fields land in
 * Literal and which in Root, and how a failure drops the operation.
 */
#include "core/operation/introspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/docgen/docgen.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/operation/gqlloader/gqlloader.h"
#include "core/operation/node/node.h"
#include "core/operation/operation.h"
#include "core/schema/model/modeltest.h"
#include "core/schema/model/module/moduletest.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/prelude/prelude.h"
#include "lib/base/value_json.h"
#include "lib/graphql/printer.h"
#include "tests/testutil/subprocess.h"

namespace tessaro::operation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every kind of type, deprecations and default values.
constexpr char kEveryKind[] = R"(
"A coin amount."
scalar Coin @specifiedBy(url: "https://example.com/coin")
"Things with a name."
interface Named { name: String! }
interface Entity implements Named { id: ID! name: String! }
"""
A person.
"""
type Person implements Entity & Named {
  id: ID!
  name: String!
  "Say no more."
  nick: String @deprecated
  old: Int @deprecated(reason: "use `id`")
  tags: [String!]!
  friends(
    "How many."
    first: Int = 10
    after: String = "a\"b"
    sort: Sort = ASC
    filter: PersonFilter = {name: "x", tags: ["a", "b"]}
    legacy: Boolean @deprecated(reason: "gone")
  ): [Person]
  wealth: Coin
}
type Robot implements Named { name: String! }
type Plain { a: Float b: Int @deprecated(reason: null) }
union Being = Person | Robot
enum Sort { ASC "Descending." DESC @deprecated(reason: "not yet") OLD @deprecated }
input PersonFilter { name: String = "n" tags: [String!] legacy: Int @deprecated }
extend type Query { person(id: ID!): Person being: Being plain: Plain }
"Marks a thing."
directive @tagged(name: String = "t", old: Int @deprecated) repeatable on FIELD_DEFINITION | OBJECT
)";

// One environment for the process, built with the builder's defaults and used both to load the
// schema and as the resolver's Env.
std::shared_ptr<const engineenv::Env> Env() {
  static auto env = engineenv::Builder().Build();
  return env;
}

// Built on the first call and kept until the process ends, because the references made during a
// walk point into it. The prelude adds what kEveryKind does not define, such as Query, which the
// text only extends, and Mutation.
const graphql::Schema& EveryKind() {
  static auto* schema = [] {
    auto s = prelude::LoadSchema(*Env(), {{"every.gql", kEveryKind}});
    if (!s.ok()) ADD_FAILURE() << s.error().Message();
    return s.ok() ? std::move(s).value().release() : nullptr;
  }();
  return *schema;
}

struct Answer {
  std::map<std::string, base::Value> literal;
  std::vector<std::string> reports;

  // The literal as JSON with sorted keys.
  std::string JSON() const {
    // Key order is sorted away, so a comparison looks at content and at the order of list items
    // only.
    base::Object obj;
    for (const auto& [k, v] : literal) obj.Set(k, v);
    return *base::ToJSON(base::Value(std::move(obj)), {.sort_keys = true});
  }
};

// Compiles the first operation of `query` as introspection over the schema
// of every kind.
Answer Introspect(const std::string& query) {
  Answer out;
  // LoadQuery validates, and validation binds the definitions that argVal reads defaults from and
  // __typename takes its name from.
  gqlloader::Loaded doc = gqlloader::LoadQuery(EveryKind(), {{"op.gql", query}});
  if (!doc.Errors.empty()) {
    // A fatal assertion needs a void function, so the failure is recorded and an empty Answer
    // returned.
    ADD_FAILURE() << doc.Errors[0]->Message();
    return out;
  }
  // Errors do not end the walk: each is noted with its response path, so a case can expect a
  // partial answer next to its reports.
  ev::Reporter r = [&out](std::vector<ev::ErrorOption> options) {
    ev::GQLErrorPtr e = ev::BuildError(std::move(options));
    out.reports.push_back(graphql::PathString(e->path) + ": " + e->message);
  };
  // No Model is given, so _service entries would be errors here, and no Metrics, so Inc does
  // nothing. The resolver is both root and encoder, as in NewIntrospection.
  auto resolver = std::make_shared<IntrospectionResolver>(IntrospectionSource{.Schema = &EveryKind(), .Env = Env()});
  static_::JSONCollector collector(resolver, resolver, &out.literal);
  traverse::VisitAll(r, collector, doc.Document->operations[0]->selection_set);
  return out;
}

// Brings an expected text to the form of Answer::JSON, so cases may be written with any spacing
// and key order. Text that does not parse yields a message that no answer can equal, and the case
// fails showing it.
std::string Canonical(const std::string& json) {
  base::Result<base::Value> v = base::ParseJSON(json);
  if (!v.ok()) return "bad JSON: " + v.error().Message();
  return *base::ToJSON(*v, {.sort_keys = true});
}

// Each case walks one query over kEveryKind and checks both the whole answer and the whole list of
// reports, so an unexpected error fails a case even when its JSON agrees.
TEST(IntrospectionTest, EdgeCases) {
  struct Case {
    std::string name, query, json;
    std::vector<std::string> reports = {};
  };
  // Aliases let one query select a type several times with different arguments. Robot has no
  // description and gives null. The tags type [String!]! unfolds as NON_NULL, LIST, NON_NULL,
  // SCALAR. The default of after keeps its quotes and escapes, since defaultValue is GraphQL text.
  // For directives, @redact removes the entry from the answer without a report, while @retired is
  // reported and the entry stays. In the last case both arguments are variables: each failing
  // entry becomes null, and its path uses the alias, so the second is reported at p.fields.
  const std::vector<Case> cases = {
      {"unknown type", R"({ __type(name: "Nope") { name } })", R"({"__type": null})"},
      {"empty description, scalar fields, named ofType",
       R"({ r: __type(name: "Robot") { description } c: __type(name: "Coin") { kind description fields { name }
            ofType { name } specifiedByURL interfaces { name } } })",
       R"({"r": {"description": null}, "c": {"kind": "SCALAR", "description": "A coin amount.", "fields": null,
           "ofType": null, "specifiedByURL": "https://example.com/coin", "interfaces": null}})"},
      {"deprecated fields left out, definition order kept",
       R"({ __type(name: "Person") { fields { name } } })",
       R"({"__type": {"fields": [{"name": "id"}, {"name": "name"}, {"name": "tags"}, {"name": "friends"},
           {"name": "wealth"}]}})"},
      {"deprecated fields included",
       R"({ __type(name: "Person") { fields(includeDeprecated: true) { name isDeprecated deprecationReason } } })",
       R"({"__type": {"fields": [
           {"name": "id", "isDeprecated": false, "deprecationReason": null},
           {"name": "name", "isDeprecated": false, "deprecationReason": null},
           {"name": "nick", "isDeprecated": true, "deprecationReason": "No longer supported"},
           {"name": "old", "isDeprecated": true, "deprecationReason": "use `id`"},
           {"name": "tags", "isDeprecated": false, "deprecationReason": null},
           {"name": "friends", "isDeprecated": false, "deprecationReason": null},
           {"name": "wealth", "isDeprecated": false, "deprecationReason": null}]}})"},
      {"explicit null reason",
       R"({ __type(name: "Plain") { fields(includeDeprecated: true) { name deprecationReason } interfaces { name } } })",
       R"({"__type": {"fields": [{"name": "a", "deprecationReason": null},
           {"name": "b", "deprecationReason": "No longer supported"}], "interfaces": []}})"},
      {"non-null list of non-null",
       R"({ __type(name: "Person") { fields { name type { kind name ofType { kind name ofType { kind name
            ofType { kind name ofType { name } } } } } } } })",
       R"({"__type": {"fields": [
           {"name": "id", "type": {"kind": "NON_NULL", "name": null, "ofType": {"kind": "SCALAR", "name": "ID",
             "ofType": null}}},
           {"name": "name", "type": {"kind": "NON_NULL", "name": null, "ofType": {"kind": "SCALAR",
             "name": "String", "ofType": null}}},
           {"name": "tags", "type": {"kind": "NON_NULL", "name": null, "ofType": {"kind": "LIST", "name": null,
             "ofType": {"kind": "NON_NULL", "name": null, "ofType": {"kind": "SCALAR", "name": "String",
             "ofType": null}}}}},
           {"name": "friends", "type": {"kind": "LIST", "name": null, "ofType": {"kind": "OBJECT",
             "name": "Person", "ofType": null}}},
           {"name": "wealth", "type": {"kind": "SCALAR", "name": "Coin", "ofType": null}}]}})"},
      {"arguments and default values",
       R"({ __type(name: "Person") { fields { name args { name description defaultValue } } } })",
       R"({"__type": {"fields": [{"name": "id", "args": []}, {"name": "name", "args": []},
           {"name": "tags", "args": []},
           {"name": "friends", "args": [
             {"name": "first", "description": "How many.", "defaultValue": "10"},
             {"name": "after", "description": null, "defaultValue": "\"a\\\"b\""},
             {"name": "sort", "description": null, "defaultValue": "ASC"},
             {"name": "filter", "description": null, "defaultValue": "{name: \"x\", tags: [\"a\", \"b\"]}"}]},
           {"name": "wealth", "args": []}]}})"},
      {"deprecated arguments, input fields and enum values",
       R"({ p: __type(name: "Person") { fields { name args(includeDeprecated: true) { name isDeprecated } } }
            f: __type(name: "PersonFilter") { inputFields { name defaultValue } all: inputFields(includeDeprecated: true) { name } }
            s: __type(name: "Sort") { enumValues { name } all: enumValues(includeDeprecated: true) { name description deprecationReason } } })",
       R"({"p": {"fields": [{"name": "id", "args": []}, {"name": "name", "args": []}, {"name": "tags", "args": []},
             {"name": "friends", "args": [{"name": "first", "isDeprecated": false},
               {"name": "after", "isDeprecated": false}, {"name": "sort", "isDeprecated": false},
               {"name": "filter", "isDeprecated": false}, {"name": "legacy", "isDeprecated": true}]},
             {"name": "wealth", "args": []}]},
           "f": {"inputFields": [{"name": "name", "defaultValue": "\"n\""}, {"name": "tags", "defaultValue": null}],
             "all": [{"name": "name"}, {"name": "tags"}, {"name": "legacy"}]},
           "s": {"enumValues": [{"name": "ASC"}],
             "all": [{"name": "ASC", "description": null, "deprecationReason": null},
               {"name": "DESC", "description": "Descending.", "deprecationReason": "not yet"},
               {"name": "OLD", "description": null, "deprecationReason": "No longer supported"}]}})"},
      {"interfaces and possible types",
       R"({ e: __type(name: "Entity") { kind interfaces { name } possibleTypes { name } }
            n: __type(name: "Named") { possibleTypes { name } }
            b: __type(name: "Being") { kind possibleTypes { name } fields { name } interfaces { name } }
            p: __type(name: "Person") { interfaces { name } possibleTypes { name } } })",
       R"({"e": {"kind": "INTERFACE", "interfaces": [{"name": "Named"}], "possibleTypes": [{"name": "Person"}]},
           "n": {"possibleTypes": [{"name": "Person"}, {"name": "Robot"}]},
           "b": {"kind": "UNION", "possibleTypes": [{"name": "Person"}, {"name": "Robot"}], "fields": null,
             "interfaces": null},
           "p": {"interfaces": [{"name": "Entity"}, {"name": "Named"}], "possibleTypes": null}})"},
      {"roots, directives and __typename inside",
       R"({ __schema { description queryType { name } mutationType { name } subscriptionType { name } __typename } })",
       R"({"__schema": {"description": null, "queryType": {"name": "Query"}, "mutationType": {"name": "Mutation"},
           "subscriptionType": null, "__typename": "__Schema"}})"},
      {"__typename of every introspection type",
       R"({ t: __type(name: "Person") { __typename fields(includeDeprecated: true) { __typename
              args(includeDeprecated: true) { __typename } type { __typename ofType { __typename } } } }
            f: __type(name: "PersonFilter") { inputFields { __typename } }
            s: __type(name: "Sort") { enumValues { __typename } } })",
       R"({"t": {"__typename": "__Type", "fields": [
             {"__typename": "__Field", "args": [], "type": {"__typename": "__Type", "ofType": {"__typename": "__Type"}}},
             {"__typename": "__Field", "args": [], "type": {"__typename": "__Type", "ofType": {"__typename": "__Type"}}},
             {"__typename": "__Field", "args": [], "type": {"__typename": "__Type", "ofType": null}},
             {"__typename": "__Field", "args": [], "type": {"__typename": "__Type", "ofType": null}},
             {"__typename": "__Field", "args": [], "type": {"__typename": "__Type", "ofType": {"__typename": "__Type"}}},
             {"__typename": "__Field", "args": [{"__typename": "__InputValue"}, {"__typename": "__InputValue"},
               {"__typename": "__InputValue"}, {"__typename": "__InputValue"}, {"__typename": "__InputValue"}],
               "type": {"__typename": "__Type", "ofType": {"__typename": "__Type"}}},
             {"__typename": "__Field", "args": [], "type": {"__typename": "__Type", "ofType": null}}]},
           "f": {"inputFields": [{"__typename": "__InputValue"}, {"__typename": "__InputValue"}]},
           "s": {"enumValues": [{"__typename": "__EnumValue"}]}})"},
      {"redacted and refused directives",
       R"({ __schema @redact { description } t: __type(name: "Robot") @retired { name } })", R"({"t": {"name": "Robot"}})",
       {"t: On @retired: Unexpected directive"}},
      {"root __typename", R"({ __typename })", R"({"__typename": null})",
       {"__typename: Unsupported introspection Query.__typename"}},
      {"variables", R"(query ($n: String!, $d: Boolean) { __type(name: $n) { name }
            p: __type(name: "Plain") { fields(includeDeprecated: $d) { name } } })",
       R"({"__type": null, "p": {"fields": null}})",
       {"__type: introspection API does not yet support variable: (name: $n)",
        "p.fields: introspection API does not yet support variable: (includeDeprecated: $d)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Introspect(c.query);
    EXPECT_EQ(a.JSON(), Canonical(c.json));
    EXPECT_EQ(a.reports, c.reports);
  }
}

// Types and directives are listed in full: unlike fields, names starting with __ are kept. Byte
// order puts capitals before the underscore and the underscore before small letters, so String
// comes before _Service, and _Service before __Schema.
TEST(IntrospectionTest, TypesAndDirectivesInByteOrderUnfiltered) {
  Answer a = Introspect(
      "{ __schema { types { name } directives { name isRepeatable locations __typename args { __typename } } } }");
  // The lookups below dereference what they find, so a failed walk has to end the test here.
  ASSERT_THAT(a.reports, IsEmpty());
  const base::Object& schema = *a.literal["__schema"].object();
  std::vector<std::string> types;
  for (const base::Value& t : *schema.Find("types")->list()) types.push_back(t.object()->Find("name")->string_value());
  EXPECT_EQ(types.size(), EveryKind().types().size());
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_THAT(types, ::testing::IsSupersetOf({"Being", "Query", "String", "_Service", "__Schema", "__Type"}));
  std::vector<std::string> directives;
  for (const base::Value& d : *schema.Find("directives")->list()) {
    const base::Object& o = *d.object();
    directives.push_back(o.Find("name")->string_value());
    EXPECT_EQ(o.Find("__typename")->string_value(), "__Directive");
    // The loop passes over directives without arguments, whose args is an empty list and not null.
    for (const base::Value& arg : *o.Find("args")->list()) {
      EXPECT_EQ(arg.object()->Find("__typename")->string_value(), "__InputValue");
    }
    // tagged is the directive whose declaration stands in this test: repeatable, with its
    // locations in the order kEveryKind writes them.
    if (directives.back() == "tagged") {
      EXPECT_TRUE(o.Find("isRepeatable")->bool_value());
      EXPECT_EQ(*base::ToJSON(*o.Find("locations")), R"(["FIELD_DEFINITION","OBJECT"])");
    }
  }
  EXPECT_EQ(directives.size(), EveryKind().directive_definitions().size());
  EXPECT_TRUE(std::is_sorted(directives.begin(), directives.end()));
  EXPECT_THAT(directives, ::testing::Contains("tagged"));
}

// The reference implementation's full introspection query, answered at
// compile time, rebuilds the schema in the reference's client.
// The node program and the source root are defined for this executable by
// core/operation/CMakeLists.txt, with the schema tree tests' names.
TEST(IntrospectionTest, StandardClientRebuildsTheSchema) {
  // Without a node program the test counts as skipped, not failed.
  if (std::string(TESSARO_TREE_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const std::string script = TESSARO_TREE_SOURCE "/tests/introspection/check_client.mjs";
  // The script's query mode prints the introspection query on its standard output, which is then
  // answered like any other query text.
  testutil::RunResult query = testutil::Run({TESSARO_TREE_NODE, script, "query"});
  ASSERT_EQ(query.status, 0) << query.err;

  Answer a = Introspect(query.out);
  // An entry that failed would be null in the answer; stopping here names the cause instead of
  // leaving the client to fail on it.
  ASSERT_THAT(a.reports, IsEmpty());
  ASSERT_EQ(a.literal.count("__schema"), 1u);

  // Its own directory under the temporary one, so the answer.json of the other client test is not
  // overwritten.
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "introspection_client";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // script reads it.
  std::ofstream(dir / "answer.json") << a.JSON();
  // An explicit null reason reads as the default reason here; the reference
  // would take it as no deprecation at all.
  std::string every = kEveryKind;
  // 25 is the length of @deprecated(reason: null): 11 for @deprecated and 14 for the rest. The
  // text occurs once, on Plain.b; should it vanish from kEveryKind, find gives npos and replace
  // throws.
  every.replace(every.find("@deprecated(reason: null)"), 25, "@deprecated");
  std::ofstream(dir / "every.gql") << every;
  std::string flags;
  for (const auto& s : prelude::Default().Preview()) {
    if (Env()->Has(s->name)) flags += s->name + ",";
  }
  testutil::RunResult check = testutil::Run({TESSARO_TREE_NODE, script, "check", "--flags", flags,
                                             (dir / "answer.json").string(), (dir / "every.gql").string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The example project's engine schema, compiled and introspected through the
// loader with no database, rebuilds in the reference's client.
TEST(IntrospectionTest, StandardClientReadsTheEngineSchemaOfTheExample) {
  if (std::string(TESSARO_TREE_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const std::string script = TESSARO_TREE_SOURCE "/tests/introspection/check_client.mjs";
  testutil::RunResult query = testutil::Run({TESSARO_TREE_NODE, script, "query"});
  ASSERT_EQ(query.status, 0) << query.err;

  // The schema files are keyed by bare file name, so the unspecified order of directory_iterator
  // has no effect.
  source::Sources user;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARO_TREE_EXAMPLES "/movies/schema")) {
    std::ifstream in(entry.path());
    user[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  tree::treetest::Reports reports;
  module::moduletest::Compiled c = module::moduletest::Compile(reports, user);
  // The model is used next, so a failed compilation ends the test here; the reports below then
  // have to be empty too.
  ASSERT_NE(c.module, nullptr);
  ASSERT_THAT(reports.Texts(), IsEmpty());
  // Loader does here what Introspect does by hand in the tests above: it validates the query,
  // walks the introspection fields and stores the answers.
  Loader loader(c.model);
  auto [set, errs] = loader.Load({}, {{"introspect.gql", query.out}});
  ASSERT_THAT(ev::FinalErrors(errs), IsEmpty());
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->size(), 1u);
  const Operation& op = *set->begin()->second;
  EXPECT_THAT(op.Root, IsEmpty());
  ASSERT_EQ(op.Literal.count("__schema"), 1u);

  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "introspection_engine";
  std::filesystem::create_directories(dir);
  // Literal maps a response key to its value, so the object around __schema that a client expects
  // is put back.
  base::Object answer;
  answer.Set("__schema", op.Literal.at("__schema"));
  std::ofstream(dir / "answer.json") << *base::ToJSON(base::Value(std::move(answer)));
  testutil::RunResult check =
      testutil::Run({TESSARO_TREE_NODE, script, "client", (dir / "answer.json").string(), "Movie", "Movie_Filter",
                     "Query.movies", "Query._service", "Mutation.movie_insert"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// ---- through the loader ----

constexpr char kModelA[] = "type Movie @table { title: String! }\n";
// A second file, so that the tests see sources joined. @resolver depends on a preview flag, which
// SetUp switches on.
constexpr char kModelB[] = "extend type Query { hello(name: String): String @resolver }\n";

// Adds every root field as a String leaf.
class LeafRoot final : public traverse::Traverser {
 public:
  explicit LeafRoot(LoadContext& lc) : lc_(lc) {}
  void Inc(const feature::Metric& m) override { lc_.Inc(m); }
  // The null return means the selections below a field are not followed: query { _service { schema
  // } } in a mutation adds one entry, named query.
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override {
    lc_.addField(r, lc_.result(), field, std::make_shared<node::TypeName>(), scalar::String(), redact);
    return nullptr;
  }

 private:
  // Borrowed: a LeafRoot is valid only during the load whose context made it.
  LoadContext& lc_;
};

// Loads single operations over a model of two small files. SetUp builds the model and loader for
// each test, and Load runs one text through them.
class LoaderIntrospectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree::treetest::Reports reports;
    preview::Flags flags;
    flags.Set(std::string(preview::kResolver), true);
    normalized_ = model::modeltest::Normalize(reports, source::Sources{{"b.gql", kModelB}, {"a.gql", kModelA}},
                                              model::modeltest::Env(flags));
    // A fatal failure here also skips the test body, so the tests may use loader_ without a check.
    ASSERT_NE(normalized_.model, nullptr);
    ASSERT_TRUE(reports.errs.empty()) << reports.errs[0]->Message();
    loader_ = std::make_unique<Loader>(normalized_.model);
    // Makes new LeafRoots for the context it is given, since each keeps a reference to it. The
    // Literal answers do not come from these handlers.
    loader_->SetRootTraversers([](LoadContext& lc) {
      return RootTraversers{nullptr, std::make_shared<LeafRoot>(lc), std::make_shared<LeafRoot>(lc)};
    });
  }

  // Gives the operation, or null when it was dropped. Errors are appended to messages in the form
  // path: message; without messages they are ignored, and a null result is the only sign of
  // failure.
  std::shared_ptr<const Operation> Load(const std::string& text, std::vector<std::string>* messages = nullptr) {
    auto [set, errs] = loader_->Load({}, {{"op.gql", text}});
    for (const auto& e : ev::FinalErrors(errs)) {
      if (messages != nullptr) messages->push_back(graphql::PathString(e->path) + ": " + e->message);
    }
    if (!set || set->empty()) return nullptr;
    return set->begin()->second;
  }

  model::modeltest::Normalized normalized_;
  std::unique_ptr<Loader> loader_;
};

TEST_F(LoaderIntrospectionTest, AnswersGoToLiteralAndOtherFieldsToRoot) {
  // One field for each outcome: hello goes to Root, s to Literal, and the redacted r to neither.
  auto op = Load(R"(query Q @auth(level: PUBLIC) {
    hello s: __schema { queryType { name } } r: __type(name: "Movie") @redact { name } })");
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->Root.size(), 1u);
  EXPECT_EQ(op->Root[0]->Alias, "hello");
  ASSERT_EQ(op->Literal.count("s"), 1u);
  EXPECT_EQ(*base::ToJSON(op->Literal.at("s")), R"({"queryType":{"name":"Query"}})");
  // data_type has to stay alive in a variable, because type is a raw pointer into it.
  value::DataTypePtr data_type = op->DataType();
  const auto* type = dynamic_cast<const value::Object*>(data_type.get());
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(type->Entries.size(), 2u);
  EXPECT_EQ(type->Entries[1].Name, "s");
  // GraphQL declares __schema non-null with type __Schema, but a stored answer is described as a
  // nullable Any.
  EXPECT_FALSE(type->Entries[1].NonNull);
  EXPECT_EQ(base::Sprintf("%v", type->Entries[1].Type), base::Sprintf("%v", scalar::Any()));
  // A redacted answer is left out; its directive is counted like any other.
  EXPECT_EQ(op->Literal.count("r"), 0u);
  EXPECT_EQ(op->FeatureCounters.Get(feature::Key{.Feature = "directive.redact", .OperationType = "query"}), 1);
}

TEST_F(LoaderIntrospectionTest, Service) {
  auto op = Load(R"({ _service { schema bare: sdl(omitBuiltin: true, omitDescription: true) sdl
                                 docs { page markdown } } })");
  ASSERT_NE(op, nullptr);
  EXPECT_THAT(op->Root, IsEmpty());
  const base::Object& service = *op->Literal.at("_service").object();
  // Each source is followed by two line breaks in addition to its own final one. a.gql comes first
  // although SetUp lists b.gql first.
  EXPECT_EQ(service.Find("schema")->string_value(), std::string(kModelA) + "\n\n" + kModelB + "\n\n");
  base::Result<std::string> bare = normalized_.model->SDL({graphql::WithoutDescriptions()});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(service.Find("bare")->string_value(), *bare);
  base::Result<std::string> full = normalized_.model->SDL();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(service.Find("sdl")->string_value(), prelude::NonBuiltin(*normalized_.model->Tree().Env) + *full);

  base::Result<docgen::Pages> pages = docgen::GenerateMarkDown(loader_->Schema());
  ASSERT_TRUE(pages.ok());
  const base::List& docs = *service.Find("docs")->list();
  // Equal sizes are asserted first, so that it cannot run past the last page.
  ASSERT_EQ(docs.size(), pages->size());
  auto it = pages->begin();
  for (const base::Value& doc : docs) {
    EXPECT_EQ(doc.object()->Find("page")->string_value(), it->first);
    EXPECT_EQ(doc.object()->Find("markdown")->string_value(), it->second);
    ++it;
  }
}

TEST_F(LoaderIntrospectionTest, FailuresDropTheOperation) {
  std::vector<std::string> messages;
  // At the root __typename is not answered, and the error path starts with the operation's type
  // and name.
  EXPECT_EQ(Load("query Q { __typename }", &messages), nullptr);
  EXPECT_THAT(messages, ElementsAre("query.Q.__typename: Unsupported introspection Query.__typename"));
  // Load appends, so the first message has to go before the next check.
  messages.clear();
  // The error arises below the root, in an argument of sdl, and still drops the whole operation:
  // no partial answer is kept, unlike in Introspect.
  EXPECT_EQ(Load(R"(query Q($b: Boolean) { _service { sdl(omitBuiltin: $b) } })", &messages), nullptr);
  EXPECT_THAT(messages, ElementsAre(HasSubstr("introspection API does not yet support variable: (omitBuiltin: $b)")));
}

// In a mutation nothing is introspection: the nested query goes to the
// mutation handler.
TEST_F(LoaderIntrospectionTest, MutationFieldsAreNotIntrospection) {
  auto op = Load("mutation M @auth(level: PUBLIC) { query { _service { schema } } }");
  ASSERT_NE(op, nullptr);
  // Even _service inside the nested query is not answered at compile time.
  EXPECT_THAT(op->Literal, IsEmpty());
  ASSERT_EQ(op->Root.size(), 1u);
  EXPECT_EQ(op->Root[0]->Name, "query");
}

}  // namespace
}  // namespace tessaro::operation
