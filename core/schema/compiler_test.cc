// The compile driver's stop rules: where Parse stops, what it keeps, and what
// the connectors of a broken schema report.

#include "core/schema/compiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/graph/init/init.h"
#include "lib/base/format.h"
#include <google/protobuf/util/message_differencer.h>

namespace tessaro::compiler {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Both Init calls come before Build. The helper is called once per case in ParseStopRules and
// again in other tests, so the two calls must bear being repeated within one process.
std::shared_ptr<const engineenv::Env> TestEnv() {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  return b.Build();
}

// Reduces diagnostics to their texts in list order, so that two lists can be compared by what they
// say. A connector's errors are matched with the schema's in this way below.
std::vector<std::string> Texts(const graphql::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Message());
  return out;
}

// A source that does not parse leaves both Model and Loader null. A table name that is too long is
// found later, so Model is kept and Loader stays null. A clean schema has both.
TEST(CompilerTest, ParseStopRules) {
  // The shortest name the limit refuses: the message asks for fewer than 64 bytes, so 63 would
  // still be within it.
  const std::string long_name(64, 't');
  struct Case {
    const char* name;
    std::string schema;
    bool model;
    bool loader;
    const char* error;  // a part of the first error; none for a clean schema
  };
  for (const Case& c : std::vector<Case>{
           {"unparsable", "type T @table {", false, false, "schema.gql"},
           {"model error", "type T @table(name: \"" + long_name + "\") { a: Int }", true, false,
            "should be shorter than 64 bytes"},
           {"clean", "type Movie @table { title: String! }", true, true, nullptr},
       }) {
    std::shared_ptr<Schema> s = Parse(TestEnv(), {{"schema.gql", c.schema}});
    EXPECT_EQ(s->Model != nullptr, c.model) << c.name;
    EXPECT_EQ(s->Loader != nullptr, c.loader) << c.name;
    if (c.error == nullptr) {
      EXPECT_THAT(Texts(s->Errors), IsEmpty()) << c.name;
      continue;
    }
    ASSERT_FALSE(s->Errors.empty()) << c.name;
    EXPECT_THAT(s->Errors[0]->Message(), HasSubstr(c.error)) << c.name;
    // Every connector of a broken schema repeats the schema's diagnostics.
    for (const Connector& conn : {s->LoadConnector({}, {{"c.gql", "query Q { __typename }"}}),
                                  s->PlanConnector({}, {{"c.gql", "query Q { __typename }"}})}) {
      // The query adds nothing of its own: both lists must hold the same texts in the same order,
      // for LoadConnector and PlanConnector alike.
      EXPECT_EQ(Texts(conn.Errors), Texts(s->Errors)) << c.name;
      EXPECT_FALSE(conn.Set.has_value()) << c.name;
      EXPECT_THAT(conn.Plans, IsEmpty()) << c.name;
      EXPECT_THAT(conn.OperationNames(), IsEmpty()) << c.name;
    }
  }
}

// PostTag refers to two tables and declares no key, which draws a warning and not an error. Parse
// therefore still builds the Loader, and a connector without sources, planned from that schema,
// comes out empty.
TEST(CompilerTest, WarningsDoNotStopAndStayOnTheSchema) {
  std::shared_ptr<Schema> s =
      Parse(TestEnv(), {{"schema.gql", "type Post @table { title: String }\ntype Tag @table { name: String }\n"
                                       "type PostTag @table { post: Post!, tag: Tag! }"}});
  EXPECT_THAT(Texts(s->Errors), IsEmpty());
  ASSERT_EQ(s->Warnings.size(), 1u);
  EXPECT_THAT(s->Warnings[0]->Message(), HasSubstr("MISSING_JOIN_TABLE_KEY"));
  ASSERT_NE(s->Loader, nullptr);
  Connector c = s->PlanConnector({}, {});
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_THAT(c.Plans, IsEmpty());
  EXPECT_TRUE(c.FeatureCounters().empty());
}

// Two parses of equal text under the same env must not share a schema object. Both results are
// still held when the addresses are compared, so the second cannot have reused freed memory of the
// first.
TEST(CompilerTest, EachParseHasItsOwnSchema) {
  auto env = TestEnv();
  std::shared_ptr<Schema> a = Parse(env, {{"schema.gql", "type Movie @table { title: String! }"}});
  std::shared_ptr<Schema> b = Parse(env, {{"schema.gql", "type Movie @table { title: String! }"}});
  ASSERT_NE(a->Loader, nullptr);
  ASSERT_NE(b->Loader, nullptr);
  EXPECT_NE(&a->Loader->Schema(), &b->Loader->Schema());
}

}  // namespace
}  // namespace tessaro::compiler

namespace tessaro::compiler {
namespace {

// Every root statement a constant SELECT.
plan::StatementPlanners ConstantStatements() {
  // The lambdas ignore their arguments and return fixed text, so the plans below can be checked
  // for shape without depending on generated SQL.
  plan::StatementPlanners s;
  s.Select = [](plan::SQLPlanner&, const gql::FieldSelect&, const node::Select&) { return plansql::Format("SELECT 1"); };
  s.Mutation = [](plan::SQLPlanner&, const gql::FieldSelect&) { return plansql::Format("SELECT 2"); };
  return s;
}

// The plan's nodes decoded and encoded again give the same messages. (A
// static literal map decodes to a node that makes a fresh copy per run, which
// is not written again: those plans are checked by running them.)
void ExpectRoundTrip(const std::string& name, const step::OperationPlan& plan) {
  const stepgraph::Registry& nodes = stepgraph::Default();
  base::Result<graph::NodePtr> root = nodes.FromProto({}, &plan.root());
  ASSERT_TRUE(root.ok()) << name << ": " << root.error().Message();
  bool literal = false;
  for (const step::Node& n : plan.root().root().nodes()) literal = literal || n.has_literal();
  auto [ctx, collector] = stepgraph::WithMemorizedCollector({});
  base::Result<std::unique_ptr<step::Node>> again = nodes.ToProto(ctx, *root);
  // The root is encoded again in either case, but the result counts only when no direct child of
  // the root is a literal. Intro has such a literal, so its own part of the test below runs the
  // decoded root instead.
  if (!literal) {
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().Message();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**again, plan.root())) << name;
  }
  // The memorized bodies are kept beside the root in the plan, so comparing the root does not
  // cover them; each is decoded and encoded on its own.
  for (const step::Node& m : plan.memorized()) {
    base::Result<graph::NodePtr> body = nodes.FromProto({}, &m);
    ASSERT_TRUE(body.ok()) << name;
    base::Result<std::unique_ptr<step::Node>> back = nodes.ToProto({}, *body);
    ASSERT_TRUE(back.ok()) << name;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**back, m)) << name;
  }
  base::Result<std::vector<value::ObjectEntry>> vars =
      stepdatatype::Default().ObjectFromProto({}, &plan.variable_definitions());
  ASSERT_TRUE(vars.ok()) << name;
  base::Result<step::Object> vars_again = stepdatatype::Default().ObjectToProto({}, *vars);
  ASSERT_TRUE(vars_again.ok()) << name;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*vars_again, plan.variable_definitions())) << name;
}

TEST(CompilerTest, FixtureConnectorPlansEveryShape) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  std::shared_ptr<Schema> s = Parse(b.Build(), operation::optest::FixtureSchema(false));
  ASSERT_THAT(Texts(s->Errors), IsEmpty());
  Connector c = s->PlanConnector({}, {{"c.gql", R"(
query Intro @auth(level: PUBLIC) { __type(name: "Movie") { name } }
query Hello($name: String) @auth(level: PUBLIC) { hello(name: $name) }
query GetMovie($id: UUID!) @auth(level: PUBLIC) { movie(id: $id) { title } }
mutation Two @auth(level: USER) @transaction {
  a: movie_insert(data: { title: "a" })
  b: movie_insert(data: { title: "b" })
}
)"}}, ConstantStatements());
  ASSERT_THAT(Texts(c.ErrorWarnings()), IsEmpty());
  // The names come back in alphabetical order, not in the source order Intro, Hello, GetMovie,
  // Two.
  EXPECT_EQ(c.OperationNames(), (std::vector<std::string>{"GetMovie", "Hello", "Intro", "Two"}));
  ASSERT_EQ(c.Plans.size(), 4u);
  for (const auto& [name, p] : c.Plans) ExpectRoundTrip(name, p);

  const step::OperationPlan& intro = c.Plans.at("Intro");
  EXPECT_EQ(intro.operation_type(), step::QUERY);
  EXPECT_EQ(intro.memorized_size(), 0);
  ASSERT_EQ(intro.root().root().nodes_size(), 1);
  EXPECT_TRUE(intro.root().root().nodes(0).has_literal());
  // It answers without a database.
  base::Result<graph::NodePtr> root = stepgraph::Default().FromProto({}, &intro.root());
  ASSERT_TRUE(root.ok());
  graph::RunResult answer = (*root)->Run({});
  ASSERT_TRUE(answer.ok());
  EXPECT_THAT(base::Sprintf("%v", *answer), HasSubstr("Movie"));

  const step::OperationPlan& hello = c.Plans.at("Hello");
  EXPECT_EQ(hello.memorized_size(), 0);
  ASSERT_EQ(hello.root().root().nodes_size(), 1);
  EXPECT_TRUE(hello.root().root().nodes(0).has_generic());

  const step::OperationPlan& get = c.Plans.at("GetMovie");
  // The single movie lookup gives one memorized node, and the two inserts of Two give two. The
  // literal of Intro and the generic node of Hello give none.
  EXPECT_EQ(get.memorized_size(), 1);
  EXPECT_FALSE(get.root().root().needs_rollback());
  EXPECT_EQ(get.root().root().nodes(0).at().path(), "movie");
  EXPECT_TRUE(get.has_auth_policy());
  EXPECT_GT(get.variable_definitions().fields_size(), 0);

  const step::OperationPlan& two = c.Plans.at("Two");
  EXPECT_EQ(two.operation_type(), step::MUTATION);
  EXPECT_EQ(two.memorized_size(), 2);
  base::Result<graph::NodePtr> tx = stepgraph::Default().FromProto({}, &two.root());
  ASSERT_TRUE(tx.ok());
  // With @transaction the decoded root is a Transaction that wraps the Root, not the Root itself.
  // The pointer cast lets the assertion below report another type; the reference cast after it
  // would throw instead.
  const auto* t = dynamic_cast<const graphsql::Transaction*>(tx->get());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(dynamic_cast<const graphstep::Root&>(*t->Node).NeedsRollback);

  EXPECT_FALSE(c.FeatureCounters().empty());
}

}  // namespace
}  // namespace tessaro::compiler
