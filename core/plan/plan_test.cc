// Plan assembly over a stand-in statement planner: which statements an
// operation gets, the root's node order, the transaction, the resolver
// batch, and the plan read back through the registries.

#include "core/plan/plan.h"

#include <gtest/gtest.h>

#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/resolver/resolver.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/graph/init/init.h"
#include "core/resolver/plan/plan.h"
#include "lib/base/format.h"

namespace tessaro::plan {
namespace {

// Every Select plans "SELECT '<alias>'", every mutation "INSERT <alias>"; an
// alias starting with "bad" carries an error.
StatementPlanners StandIn() {
  StatementPlanners s;
  s.Select = [](SQLPlanner&, const gql::FieldSelect& f, const node::Select&) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test:
    // "bad1" fails and "a" is planned.
    if (f.Alias.rfind("bad", 0) == 0) return plansql::FromError(base::Errorf("no table for %s", f.Alias));
    return plansql::Format("SELECT $0", plansql::StringLiteral(f.Alias));
  };
  s.Mutation = [](SQLPlanner& p, const gql::FieldSelect& f) {
    // The expression is named after the alias, which lets a test see whose WITH list a statement
    // got: x gives WITH "x_temp" AS (SELECT 1) SELECT 'x'.
    p.WithClauses.push_back(plansql::Format("$0 AS (SELECT 1)", plansql::Identifiers({f.Alias + "_temp"})));
    return plansql::Format("SELECT $0", plansql::StringLiteral(f.Alias));
  };
  return s;
}

// Alias and name are the same, so a test can look for one string both in an error's path and in
// its message.
std::shared_ptr<gql::FieldSelect> Field(std::string alias, gql::FieldSourcePtr source) {
  auto f = std::make_shared<gql::FieldSelect>();
  f->Alias = alias;
  f->Name = alias;
  f->Source = std::move(source);
  return f;
}

std::shared_ptr<gql::FieldSelect> Table(std::string alias) { return Field(alias, std::make_shared<node::Select>()); }
std::shared_ptr<gql::FieldSelect> Insert(std::string alias) { return Field(alias, std::make_shared<node::Insert>()); }
// A field with a resolver source yields no SQL, so it shows up only in the resolver batch of the
// root.
std::shared_ptr<gql::FieldSelect> Custom(std::string alias) {
  auto r = std::make_shared<node::Resolver>();
  r->Args = std::make_shared<const valueliteral::Object>(std::map<std::string, value::ValuePtr>{});
  return Field(alias, r);
}
// A relation whose selection holds `fields`.
std::shared_ptr<gql::FieldSelect> Nested(std::string alias, std::string type,
                                         std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
  // The type name given here is what InOneBatch reports for a group of resolver fields directly
  // below this relation.
  auto s = std::make_shared<node::Select>();
  s->SelectionSet->TypeName = std::move(type);
  s->SelectionSet->Fields = std::move(fields);
  return Field(alias, s);
}

operation::Operation Op(std::string type, std::vector<std::shared_ptr<gql::FieldSelect>> root) {
  operation::Operation op;
  op.Type = std::move(type);
  op.Root = std::move(root);
  return op;
}

// The root's node cases in order, "tx:" in front under a transaction.
std::string Shape(const step::OperationPlan& plan) {
  const step::Node* root = &plan.root();
  std::string out;
  // A plan without a transaction has a root node at the top, so a generic node there is taken as
  // the transaction. What follows "tx:" is the decoded node's printed form, which is useful in a
  // failure message but not compared.
  if (root->has_generic()) {
    out = "tx:";
    base::Result<graph::NodePtr> decoded = stepgraph::Default().FromProto({}, root);
    EXPECT_TRUE(decoded.ok());
    return out + base::Sprintf("%v", **decoded);
  }
  EXPECT_TRUE(root->has_root());
  for (const step::Node& n : root->root().nodes()) {
    if (n.has_at()) {
      const step::Node& value = n.at().node();
      // The suffix tells how the value is read: none for a statement of its own, ".batch" for a
      // batch field that can fall back on its own statement, ".field" for a batch field without
      // one.
      out += "At(" + n.at().path() + (value.has_field() ? ".field" : value.has_generic() ? ".batch" : "") + ") ";
    } else if (n.has_generic()) {
      // Both the resolver batch and the redaction step print as Generic, so only their position
      // tells them apart.
      out += "Generic ";
    } else if (n.has_literal()) {
      out += "Literal ";
    } else {
      out += "? ";
    }
  }
  if (root->root().needs_rollback()) out += "rollback";
  return out;
}

class PlannerTest : public testing::Test {
 protected:
  // The planner encodes through process-wide registries, so they are filled once before the first
  // test of the suite.
  static void SetUpTestSuite() { stepgraphinit::Init(); }
  Planner planner{nullptr, StandIn()};
};

// The memorized count follows from the statements: one for a single field or for each insert, one
// plus the number of table fields for a query batch, and none for resolvers and literals.
TEST_F(PlannerTest, StatementsAndRootOrder) {
  struct Case {
    const char* name;
    operation::Operation op;
    std::string shape;
    int memorized;
  };
  // Two root fields make this a batch although only a has SQL, hence At(a.batch) and two memorized
  // statements. Then come the resolver batch, the literal and the redaction, in that order.
  operation::Operation with_literal = Op("query", {Custom("r"), Table("a")});
  with_literal.Literal["__schema"] = base::Value("x");
  with_literal.Redact = {gql::PathPattern{"a", "secret"}};
  operation::Operation tx2 = Op("mutation", {Insert("x"), Insert("y")});
  tx2.Transactional = true;
  // Transactional, but the resolver field adds no statement, so the count stays at one and no
  // transaction is expected.
  operation::Operation tx1 = Op("mutation", {Insert("x"), Custom("r")});
  tx1.Transactional = true;
  operation::Operation intro = Op("query", {});
  // A null value still counts as an entry, so a Literal node is expected.
  intro.Literal["__type"] = base::Value();
  std::vector<Case> cases;
  cases.push_back({"one root field", Op("query", {Table("a")}), "At(a) ", 1});
  cases.push_back({"batch", Op("query", {Table("a"), Table("b")}), "At(a.batch) At(b.batch) ", 3});
  cases.push_back({"resolver only", Op("query", {Custom("r")}), "Generic ", 0});
  cases.push_back({"mixed, literal, redact", with_literal, "At(a.batch) Generic Literal Generic ", 2});
  cases.push_back({"two-insert transaction", tx2, "tx:", 2});
  cases.push_back({"one insert transaction", tx1, "At(x) Generic ", 1});
  cases.push_back({"plain mutation", Op("mutation", {Insert("x"), Insert("y")}), "At(x) At(y) ", 2});
  cases.push_back({"introspection only", intro, "Literal ", 0});
  for (const Case& c : cases) {
    auto [plan, errs] = planner.PlanOperation({}, c.op);
    EXPECT_TRUE(errs.empty()) << c.name << ": " << errs.size();
    std::string shape = Shape(plan);
    // Compares only as many characters as the case lists, because the text after "tx:" depends on
    // how the node prints.
    EXPECT_EQ(shape.substr(0, c.shape.size()), c.shape) << c.name << ": " << shape;
    EXPECT_EQ(plan.memorized_size(), c.memorized) << c.name;
  }
}

TEST_F(PlannerTest, TransactionWrapsARootThatRollsBack) {
  operation::Operation op = Op("mutation", {Insert("x"), Insert("y")});
  op.Transactional = true;
  auto [plan, errs] = planner.PlanOperation({}, op);
  ASSERT_TRUE(errs.empty());
  EXPECT_EQ(plan.operation_type(), step::MUTATION);
  // The root is decoded again through the registry, so the checks below see what a reader of the
  // plan gets and not the planner's own objects.
  base::Result<graph::NodePtr> root = stepgraph::Default().FromProto({}, &plan.root());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  const auto* tx = dynamic_cast<const graphsql::Transaction*>(root->get());
  ASSERT_NE(tx, nullptr);
  const auto* inner = dynamic_cast<const graphstep::Root*>(tx->Node.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->NeedsRollback);
  EXPECT_EQ(inner->Nodes.size(), 2u);
  // Each statement carries the CTE of its own field only.
  ASSERT_EQ(plan.memorized_size(), 2);
  EXPECT_EQ(plan.memorized(0).sql().sql(), R"(WITH "x_temp" AS (SELECT 1) SELECT 'x')");
  EXPECT_EQ(plan.memorized(1).sql().sql(), R"(WITH "y_temp" AS (SELECT 1) SELECT 'y')");
}

TEST_F(PlannerTest, BatchStatementText) {
  // The resolver sits between the two tables to show that it leaves no gap in the SQL. The three
  // memorized entries are the batch, then the statements of a and b.
  auto [plan, errs] = planner.PlanOperation({}, Op("query", {Table("a"), Custom("r"), Table("b")}));
  ASSERT_TRUE(errs.empty());
  EXPECT_EQ(plan.operation_type(), step::QUERY);
  ASSERT_EQ(plan.memorized_size(), 3);
  EXPECT_EQ(plan.memorized(0).sql().sql(), "SELECT json_build_object('a', (SELECT 'a'), 'b', (SELECT 'b'))");
  // Each field's own statement, read when the batch fails for what one field
  // can cause.
  EXPECT_EQ(plan.memorized(1).sql().sql(), "SELECT 'a'");
  EXPECT_EQ(plan.memorized(2).sql().sql(), "SELECT 'b'");
  base::Result<graph::NodePtr> root = stepgraph::Default().FromProto({}, &plan.root());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  const auto* at = dynamic_cast<const graphstep::At*>(dynamic_cast<const graphstep::Root&>(**root).Nodes[0].get());
  ASSERT_NE(at, nullptr);
  const auto* field = dynamic_cast<const graphsql::BatchField*>(at->Node.get());
  ASSERT_NE(field, nullptr);
  // The batch side reads one key out of the shared object, while the other side is the field's own
  // memorized statement.
  EXPECT_NE(dynamic_cast<const graph::Field*>(field->Batch.get()), nullptr);
  EXPECT_NE(dynamic_cast<const graphmem::Memorized*>(field->Alone.get()), nullptr);
}

TEST_F(PlannerTest, FieldErrorsAreReportedAndOthersPlanned) {
  // bad1 is reported and left out, yet a is still read as a one-key object, because the two root
  // fields had already settled on a batch.
  auto [plan, errs] = planner.PlanOperation({}, Op("query", {Table("bad1"), Table("a")}));
  ASSERT_EQ(errs.size(), 1u);
  auto [errors, warnings] = ev::SplitErrors(errs);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->message, "Error: no table for bad1");
  EXPECT_EQ(errors[0]->path, (graphql::Path{"bad1"}));
  EXPECT_EQ(plan.memorized(0).sql().sql(), "SELECT json_build_object('a', (SELECT 'a'))");

  // An unsupported source names its kind; a nested plain selection puts its
  // alias first in the path.
  auto nested = std::make_shared<gql::SelectionSet>();
  // Aggregate is not a supported root source, so planning n fails inside the batch that q opens.
  // The outer alias is put in front of the inner one, giving the path q, n.
  nested->Fields = {Field("n", std::make_shared<node::Aggregate>())};
  auto [plan2, errs2] = planner.PlanOperation({}, Op("query", {Field("q", nested)}));
  auto [errors2, warnings2] = ev::SplitErrors(errs2);
  ASSERT_EQ(errors2.size(), 1u);
  EXPECT_EQ(errors2[0]->message, "Error: unsupported root gql.FieldSource: *node.Aggregate n");
  EXPECT_EQ(errors2[0]->path, (graphql::Path{"q", "n"}));
}

// Groups come out children first: a.b.c.d before a.b, then a.e, and the root group last with an
// empty path and the type Query. Relations with no resolver field directly below them, here a and
// c, get no group.
TEST(InOneBatchTest, GroupsKeepTheirPathsInPostOrder) {
  operation::Operation op = Op("query", {
      Nested("a", "A", {Nested("b", "B", {Nested("c", "C", {Nested("d", "D", {Custom("r4")})}), Custom("r2")}),
                        Nested("e", "E", {Custom("r2e")})}),
      Custom("r0"),
  });
  std::shared_ptr<const graphresolver::Batch> batch = resolverplan::InOneBatch(op);
  ASSERT_NE(batch, nullptr);
  std::vector<std::string> got;
  for (const auto& g : batch->Resolvers) {
    std::string fields;
    for (const auto& f : g.Fields) fields += " " + f.Alias;
    // Each group is flattened to "path:type aliases", so r2 below a.b of type B becomes "a.b:B
    // r2".
    got.push_back(g.PathPattern.String() + ":" + g.Type + fields);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.b.c.d:D r4", "a.b:B r2", "a.e:E r2e", ":Query r0"}));
  // Without resolver fields the result is null, which PlanOperation relies on to add no node.
  EXPECT_EQ(resolverplan::InOneBatch(Op("query", {Table("a")})), nullptr);
}

}  // namespace
}  // namespace tessaro::plan
