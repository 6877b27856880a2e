// The plan executor on a real server, with plans built here from the landed
// node kinds and written through the registries, as the planner writes them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/engine/enginetest/enginetest.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/engineapi/request/cancel.h"
#include "core/execution/executor.h"
#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/node/value/sql.h"
#include "core/execution/graph/request/request.h"
#include "core/plan/step/graph/kinds.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/sql/sql.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/base/value_json.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/pg_cluster.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::execution {
namespace {

// A statement parameter that reads the request variable of this name. The name must also be
// declared in the vars given to write() and set on the request: queryPlan declares "min", and
// run() sets it.
graph::NodePtr intVar(std::string name) {
  return std::make_shared<value::Of>(std::make_shared<variable::Variable>(std::move(name), scalar::Int()),
                                     scalar::Int());
}

// The index tells the memorised statements of one plan apart, so two statements in a plan need two
// indexes, as 0 and 1 in mutationPlan. The first node in params supplies $1.
graph::NodePtr statement(int index, std::string sql, graph::NodeList params) {
  return std::make_shared<graphmem::Memorized>(std::make_shared<plansql::Template>(std::move(sql), std::move(params)),
                                               index);
}

// Entries are nullable unless the caller says otherwise. The plans here declare their variables
// non-null, which is why a request without "min" is answered with an error about $min.
value::ObjectEntry entry(std::string name, value::DataTypePtr type, bool non_null = false) {
  value::ObjectEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.NonNull = non_null;
  return e;
}

using enginetest::ErrorsText;
using enginetest::JSON;

// The primary key matters to the tests: inserting an id a second time is how they make a statement
// fail inside a transaction.
constexpr const char* kCreateItems = "CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL)";

// Writes plans over the table items the way the planner does.
class PlanFixture : public ::testing::Test {
 protected:
  // Runs once for each derived suite before its first test, so a process that runs both suites
  // calls Init twice.
  static void SetUpTestSuite() {
    literal::Init();
  }

  // Writes a plan the way the planner does.
  std::shared_ptr<const step::OperationPlan> write(step::OperationType type, const graph::NodePtr& root,
                                                   const std::vector<value::ObjectEntry>& vars,
                                                   const std::vector<value::ObjectEntry>& response,
                                                   bool is_public = true) {
    auto plan = std::make_shared<step::OperationPlan>();
    plan->set_operation_type(type);
    // Without this the policy keeps its default, which turns away the public auth that run() sends
    // unless told otherwise; RefusedRequestPreparesNothing builds such a plan and then gets in as
    // admin.
    if (is_public) plan->mutable_auth_policy()->set_access_level(step::AuthPolicy::PUBLIC);
    // The collector fills up while ToProto walks the tree and meets the memorised nodes, so its
    // list can be moved into the plan only after the root has been written.
    auto [wctx, collector] = stepgraph::WithMemorizedCollector({});
    base::Result<std::unique_ptr<step::Node>> root_msg = regs_.nodes.ToProto(wctx, root);
    EXPECT_TRUE(root_msg.ok()) << root_msg.error().Message();
    // The plan takes ownership of the released message and frees it with itself.
    plan->set_allocated_root(root_msg->release());
    *plan->mutable_memorized() = std::move(collector->Memorized);
    *plan->mutable_variable_definitions() = *regs_.types.ObjectToProto({}, vars);
    *plan->mutable_response_type() = *regs_.types.ObjectToProto({}, response);
    return plan;
  }

  // items with id >= $min, as a list of {id, name}.
  std::shared_ptr<const step::OperationPlan> queryPlan(bool is_public = true) {
    // json_agg over no rows gives NULL, so coalesce turns that into an empty list and a min above
    // every id answers {"items":[]}. ORDER BY inside the aggregate fixes the order, which lets
    // tests compare the JSON as text.
    auto root = std::make_shared<graphstep::Root>(
        graph::NodeList{std::make_shared<graphstep::At>(
            "items", graph::Field::Make(statement(0,
                                                  "SELECT json_build_object('items', coalesce(json_agg("
                                                  "json_build_object('id', id, 'name', name) ORDER BY id), '[]'))"
                                                  " FROM items WHERE id >= $1::int",
                                                  {intVar("min")}),
                                        "items"))},
        false);
    // Both fields can be non-null because the table guarantees it: id is the primary key and name
    // is NOT NULL.
    auto item = std::make_shared<value::Object>(
        std::vector<value::ObjectEntry>{entry("id", scalar::Int(), true), entry("name", scalar::String(), true)});
    return write(step::QUERY, root, {entry("min", scalar::Int(), true)},
                 {entry("items", std::make_shared<value::List>(item))}, is_public);
  }

  // Inserts $id and $id+1 in one transaction.
  std::shared_ptr<const step::OperationPlan> mutationPlan() {
    // Each statement returns one object with the key "row"; Field takes that key out and At puts
    // it under the step's name. With id 1 the first statement returns {"row":{"id":1}}, which
    // becomes "a":{"id":1} in the response.
    auto insert = [](int index, const char* sql) {
      return graph::Field::Make(statement(index, sql, {intVar("id")}), "row");
    };
    // Both steps read the same variable, and the second adds one in SQL, so id 1 writes rows 1 and
    // 2.
    auto steps = std::make_shared<graphstep::Root>(
        graph::NodeList{
            std::make_shared<graphstep::At>(
                "a", insert(0, "WITH r AS (INSERT INTO items VALUES ($1::int, 'a') RETURNING id)"
                               " SELECT json_build_object('row', json_build_object('id', id)) FROM r")),
            std::make_shared<graphstep::At>(
                "b", insert(1, "WITH r AS (INSERT INTO items VALUES ($1::int + 1, 'b') RETURNING id)"
                               " SELECT json_build_object('row', json_build_object('id', id)) FROM r")),
        },
        true);
    auto row = std::make_shared<value::Object>(std::vector<value::ObjectEntry>{entry("id", scalar::Int())});
    // The Transaction node encloses both steps, so a failure in "b" also undoes the row of "a".
    // Without it each insert would commit by itself.
    return write(step::MUTATION, std::make_shared<graphsql::Transaction>(steps), {entry("id", scalar::Int(), true)},
                 {entry("a", row), entry("b", row)});
  }

  // Builds a new request for each call, so threads may share an executor without sharing request
  // state. The empty context carries no deadline; tests that need one call Execute themselves.
  result::Result run(Executor& e, const char* var, int value, request::Auth auth = request::PublicAuth()) {
    auto req = std::make_shared<request::Request>();
    req->Auth = std::move(auth);
    req->Variables.Set(var, base::Value::Int(value));
    return e.Execute({}, req);
  }

  // A failed query comes back as its error text instead of stopping the test, so the caller's
  // comparison fails and prints the reason.
  static std::string ids(pg::Pool& pool) {
    base::Result<pg::Rows> rows = pool.Exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM items", {});
    if (!rows.ok()) return rows.error().Message();
    return std::string(rows->Get(0, 0));
  }

  // Left null here; the SetUp of each derived fixture builds it around its own database.
  std::shared_ptr<engineenv::Env> env_;
  steptest::Registries regs_;
  // Hands out pointers into regs_, so nothing built from them may outlive the fixture. The
  // executors are locals of the test bodies and are gone before it.
  Registries registries() { return Registries{&regs_.nodes, &regs_.types}; }
};

// Each test runs on a new fixture with its own scratch database, so the table starts empty and ids
// used in one test cannot collide with those of another.
class ExecutorPgTest : public PlanFixture {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies may use
    // scratch_ without a null check.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    ASSERT_FALSE(scratch_->pool()->Exec(kCreateItems, {}).error());
    engineenv::Builder b;
    // The environment works on the same pool that ids() reads, so a test sees exactly what its
    // requests committed.
    b.DB = pgdb::New(scratch_->pool());
    env_ = b.Build();
  }

  // This name hides the static ids(pool) of the base class, hence the qualified call.
  std::string ids() { return PlanFixture::ids(*scratch_->pool()); }

  std::unique_ptr<testutil::ScratchDB> scratch_;
};

TEST_F(ExecutorPgTest, QueryAndTransactionalMutation) {
  Executor query(env_, "ListItems", queryPlan(), registries());
  Executor mutation(env_, "AddTwo", mutationPlan(), registries());
  EXPECT_EQ(query.Type(), engine::OperationType::kQuery);
  EXPECT_EQ(mutation.Type(), engine::OperationType::kMutation);

  result::Result r = run(mutation, "id", 1);
  EXPECT_EQ(ErrorsText(r), "");
  EXPECT_EQ(JSON(r.Data), R"({"a":{"id":1},"b":{"id":2}})");

  // 2 exists: the second statement fails and the first one's row is rolled back.
  r = run(mutation, "id", 0);
  ASSERT_FALSE(r.Errors.empty());
  // With id 0 the first statement writes 0 and the second writes 0 + 1 = 1, which the run before
  // already stored, so the primary key refuses it. A 0 in this list would mean that the first
  // insert survived the failure.
  EXPECT_EQ(ids(), "1,2");

  r = run(query, "min", 2);
  EXPECT_EQ(ErrorsText(r), "");
  EXPECT_EQ(JSON(r.Data), R"({"items":[{"id":2,"name":"b"}]})");
  EXPECT_EQ(query.attempt(), 1);
  // Two runs, one of them failed, shared one preparation: a statement that fails while running
  // does not make the executor prepare again.
  EXPECT_EQ(mutation.attempt(), 1);

  // A missing variable is answered before anything else.
  auto req = std::make_shared<request::Request>();
  r = query.Execute({}, req);
  ASSERT_EQ(r.Errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the wording open.
  EXPECT_EQ(r.Errors[0]->message.rfind("$min ", 0), 0u) << r.Errors[0]->message;
}

// Statements stopped by the caller's deadline end the whole request with
// DEADLINE_EXCEEDED; a mutation whose statement went out on its own (no
// transaction) may have been applied and says so, one in a transaction
// (rolled back) and a query do not; a statement stopped while it is
// prepared is told the same way.
TEST_F(ExecutorPgTest, AStoppedStatementEndsTheRequest) {
  // The same insert as step "a" of mutationPlan but without the Transaction node. Its statement
  // commits by itself, so when the wait is cut short the caller cannot know whether the row was
  // written.
  auto single = [&] {
    auto root = std::make_shared<graphstep::Root>(
        graph::NodeList{std::make_shared<graphstep::At>(
            "a", graph::Field::Make(statement(0,
                                              "WITH r AS (INSERT INTO items VALUES ($1::int, 'a') RETURNING id)"
                                              " SELECT json_build_object('row', json_build_object('id', id)) FROM r",
                                              {intVar("id")}),
                                    "row"))},
        true);
    auto row = std::make_shared<value::Object>(std::vector<value::ObjectEntry>{entry("id", scalar::Int())});
    return write(step::MUTATION, root, {entry("id", scalar::Int(), true)}, {entry("a", row)});
  };
  Executor query(env_, "ListItems", queryPlan(), registries());
  Executor in_tx(env_, "AddTwo", mutationPlan(), registries());
  Executor alone(env_, "AddOne", single(), registries());
  // Prepared before the table is locked.
  ASSERT_EQ(ErrorsText(run(query, "min", 0)), "");
  // These warm-up runs write ids 10, 11 and 20. They must come before the lock, or the cases below
  // would stop during preparation and not during execution.
  ASSERT_EQ(ErrorsText(run(in_tx, "id", 10)), "");
  ASSERT_EQ(ErrorsText(run(alone, "id", 20)), "");

  // The lock is held by a session from a separate pool. Its transaction has to stay open until the
  // Rollback at the end, because ending it frees the table and the waiting statements would
  // finish.
  auto holder = pg::Pool::Open(scratch_->conninfo());
  ASSERT_TRUE(holder.ok());
  auto tx = (*holder)->Begin();
  ASSERT_TRUE(tx.ok());
  // ACCESS EXCLUSIVE conflicts even with a plain SELECT; a weaker mode would let the query through
  // and its case would never reach the deadline.
  ASSERT_TRUE((*tx)->Exec("LOCK TABLE items IN ACCESS EXCLUSIVE MODE").ok());
  const struct {
    Executor* executor;
    const char* var;
    bool in_doubt;
  } cases[] = {{&query, "min", false}, {&in_tx, "id", false}, {&alone, "id", true}};
  for (const auto& c : cases) {
    auto cancel = std::make_shared<request::Cancellation>();
    // The deadline is a point in time, not a duration, so each case needs a new one. One shared by
    // all cases would have passed before the second began.
    cancel->deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(300);
    auto req = std::make_shared<request::Request>();
    req->Auth = request::PublicAuth();
    // As an id, 30 is still free along with 31, so the inserts have no duplicate key to fail on
    // and only the lock holds them up.
    req->Variables.Set(c.var, base::Value::Int(30));
    result::Result r = c.executor->Execute(request::WithCancellation({}, cancel), req);
    ASSERT_TRUE(r.Status.has_value()) << c.var << c.in_doubt << ": " << ErrorsText(r);
    EXPECT_EQ(r.Status->code, grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(r.Status->message.rfind("a SQL statement did not finish: context deadline exceeded", 0), 0u)
        << r.Status->message << "\n" << ErrorsText(r) << c.var << c.in_doubt;
    // The message must hold this phrase exactly when in_doubt is set: a missing warning and a
    // needless one both fail the test.
    EXPECT_EQ(r.Status->message.find("may have been applied") != std::string::npos, c.in_doubt) << r.Status->message;
    EXPECT_FALSE(r.Errors.empty()) << "the errors are the details";
  }
  // Stopped while its statement is prepared (reading it waits for the
  // lock): told the same way, not as a statement the database refused.
  Executor fresh(env_, "ListItemsAgain", queryPlan(), registries());
  auto cancel = std::make_shared<request::Cancellation>();
  cancel->deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(300);
  auto req = std::make_shared<request::Request>();
  req->Auth = request::PublicAuth();
  req->Variables.Set("min", base::Value::Int(0));
  result::Result r = fresh.Execute(request::WithCancellation({}, cancel), req);
  ASSERT_TRUE(r.Status.has_value()) << ErrorsText(r);
  EXPECT_EQ(r.Status->code, grpc::StatusCode::DEADLINE_EXCEEDED);
  // Compared whole, unlike the prefix test above: nothing was executed yet, so no remark about a
  // possible write may follow.
  EXPECT_EQ(r.Status->message, "a SQL statement did not finish: context deadline exceeded");
  ASSERT_TRUE((*tx)->Rollback().is_nil());
}

TEST_F(ExecutorPgTest, RefusedRequestPreparesNothing) {
  base::Result<std::shared_ptr<engineenv::DB>> fresh = pgdb::Open(scratch_->conninfo());
  ASSERT_TRUE(fresh.ok());
  // The new handle has opened no connection yet, since Open does not contact the server. That
  // makes the connection count below proof of whether the request touched the database.
  env_->SetDB(*fresh);
  Executor query(env_, "Private", queryPlan(/*is_public=*/false), registries());
  result::Result r = run(query, "min", 0);
  EXPECT_EQ(r.Status, result::Unauthorized().Status);
  EXPECT_EQ(query.attempt(), 0);
  EXPECT_EQ((*fresh)->Stats().open_connections, 0) << "the refused request reached the database";
  // The same executor now serves an admin, which shows that the refusal left nothing behind that
  // would block a later request. This run makes the first preparation, so attempt() goes from 0 to
  // 1.
  r = run(query, "min", 0, request::AdminAuth());
  EXPECT_EQ(ErrorsText(r), "");
  EXPECT_EQ(query.attempt(), 1);
}

TEST_F(ExecutorPgTest, HandleSwapAndClosePrepareAgain) {
  Executor query(env_, "ListItems", queryPlan(), registries());
  EXPECT_EQ(ErrorsText(run(query, "min", 0)), "");
  EXPECT_EQ(query.attempt(), 1);
  EXPECT_EQ(ErrorsText(run(query, "min", 0)), "");
  EXPECT_EQ(query.attempt(), 1) << "prepared once per handle";

  // Capturing starts after the first preparation, so the text searched below comes from the swap
  // and what follows it.
  testutil::LogCapture logs;
  base::Result<std::shared_ptr<engineenv::DB>> other = pgdb::Open(scratch_->conninfo());
  ASSERT_TRUE(other.ok());
  env_->SetDB(*other);
  EXPECT_EQ(ErrorsText(run(query, "min", 0)), "");
  // The swap itself prepares nothing; the next request notices the other handle and prepares
  // again. The log lines still say attempt 1 because they speak of the plan being replaced.
  EXPECT_EQ(query.attempt(), 2);
  std::string info;
  for (const std::string& m : logs.messages(google::GLOG_INFO)) info += m + "\n";
  EXPECT_NE(info.find("[operation \"ListItems\" attempt 1] the database handle has changed"), std::string::npos)
      << info;
  EXPECT_NE(info.find("[operation \"ListItems\" attempt 1] previous *preparedPlan Close() done"), std::string::npos)
      << info;

  EXPECT_FALSE(query.Close());
  // Closing again with nothing left to close is no error, and closing does not end the executor:
  // the next run prepares once more. The count then is 3, as the two calls to Close() add nothing
  // to it.
  EXPECT_FALSE(query.Close());
  EXPECT_EQ(ErrorsText(run(query, "min", 0)), "");
  EXPECT_EQ(query.attempt(), 3);
}

TEST_F(ExecutorPgTest, PlanAndPreparationFailures) {
  // A response type that names no scalar cannot be decoded; nothing is kept.
  auto bad_type = std::make_shared<step::OperationPlan>(*queryPlan());
  // queryPlan returns a const plan, so each case alters a copy. Field 0 is "items", the only field
  // of the response.
  bad_type->mutable_response_type()->mutable_fields(0)->mutable_type()->set_scalar("NoSuchScalar");
  Executor undecodable(env_, "Bad", bad_type, registries());
  // The second round shows that the failure repeats in the same form and that the first one left
  // no half-loaded plan behind.
  for (int i = 0; i < 2; ++i) {
    result::Result r = run(undecodable, "min", 0);
    ASSERT_TRUE(r.Status.has_value());
    EXPECT_EQ(r.Status->code, grpc::StatusCode::INTERNAL);
    ASSERT_FALSE(r.Errors.empty());
    EXPECT_EQ(r.Errors.back()->message, "Failed to load execution plan");
  }

  // A memorised node that is not a statement.
  auto literal_plan = std::make_shared<step::OperationPlan>(*queryPlan());
  // The literal goes through the node registry to become a message that can take the place of
  // statement 0 in the memorised list.
  auto literal = regs_.nodes.ToProto({}, std::make_shared<graph::Literal>(base::Value::Int(1)));
  ASSERT_TRUE(literal.ok());
  *literal_plan->mutable_memorized(0) = **literal;
  Executor unsupported(env_, "Literal", literal_plan, registries());
  result::Result r = run(unsupported, "min", 0);
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.Errors.back()->message, "Failed to prepare the execution plan");
  // The pointer form of any_cast gives null when the detail is not a string, which the next line
  // reports as a test failure instead of an exception.
  const auto* details = std::any_cast<std::string>(&r.Errors.back()->extensions->at("debugDetails"));
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->rfind("unsupported node to prepare: ", 0), 0u) << *details;

  // A statement the database refuses: code 9 with its text.
  auto broken = std::make_shared<step::OperationPlan>(*queryPlan());
  // Only the table name is wrong. The statement keeps its $1, so it still fits the one parameter
  // of the plan.
  broken->mutable_memorized(0)->mutable_sql()->set_sql("SELECT FROM no_such_table WHERE $1::int > 0");
  for (bool debug : {false, true}) {
    // The preview flag belongs to the environment, so each setting gets its own, built on the same
    // database handle.
    engineenv::Builder b;
    b.DB = env_->DB();
    b.Previews.Set("gql_error_debug_details", debug);
    Executor refused(b.Build(), "Refused", broken, registries());
    r = run(refused, "min", 0);
    ASSERT_TRUE(r.Status.has_value());
    EXPECT_EQ(r.Status->code, grpc::StatusCode::FAILED_PRECONDITION);
    // With details on, the status stays short and the error list carries the rest. With details
    // off, the status message itself has to name the statement and give the server's reason.
    if (debug) {
      EXPECT_EQ(r.Status->message, "Cannot prepare SQL statement");
      ASSERT_FALSE(r.Errors.empty());
      EXPECT_EQ(r.Errors.back()->message, "Failed to prepare SQL statement");
    } else {
      EXPECT_NE(r.Status->message.find("cannot prepare SQL statement:\nSELECT FROM no_such_table"), std::string::npos)
          << r.Status->message;
      EXPECT_NE(r.Status->message.find("no_such_table\" does not exist"), std::string::npos) << r.Status->message;
    }
    // A failed preparation counts as an attempt as well.
    EXPECT_EQ(refused.attempt(), 1);
  }
}

TEST_F(ExecutorPgTest, DatabaseDownIsUnavailable) {
  // Nothing is expected to listen on this port, yet Open succeeds, so the outage shows only when a
  // request first needs a connection.
  base::Result<std::shared_ptr<engineenv::DB>> dead =
      pgdb::Open("host=127.0.0.1 port=1 dbname=none user=none connect_timeout=2");
  ASSERT_TRUE(dead.ok());
  // One message whether or not the debug details are on: the preparation's
  // failure is in the details.
  for (const bool debug : {false, true}) {
    engineenv::Builder b;
    b.DB = *dead;
    b.Previews.Set("gql_error_debug_details", debug);
    Executor query(b.Build(), "ListItems", queryPlan(), registries());
    result::Result r = run(query, "min", 0);
    ASSERT_TRUE(r.Status.has_value()) << ErrorsText(r);
    EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(r.Status->message.rfind("database is not available: pq: ", 0), 0u) << r.Status->message;
    // The error list is filled exactly when details are on; otherwise the status is the whole
    // answer.
    EXPECT_EQ(r.Errors.empty(), !debug) << ErrorsText(r);
  }
}

TEST_F(ExecutorPgTest, ExplainListsStatementPlans) {
  Executor query(env_, "ListItems", queryPlan(), registries());
  // No variables are given, so the one statement, which needs $1, is left out. The steps are a
  // JSON text inside the response, hence the quoted "[]".
  auto [r, err] = query.Explain({}, "", "");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(JSON(r->Data), R"({"steps":"[]"})") << "a statement with parameters has no plan without values";
}

// Even threads write and odd threads read while the main thread swaps handles and closes the query
// executor. A request caught in the middle must still succeed with the right data, so one error
// fails the test.
TEST_F(ExecutorPgTest, ConcurrentRequestsAcrossHandleSwaps) {
  Executor query(env_, "ListItems", queryPlan(), registries());
  Executor mutation(env_, "AddTwo", mutationPlan(), registries());
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          // Doubling leaves room for the id + 1 that the mutation also writes. Thread 2 in round 3
          // gets (40 + 3) * 2 = 86 and writes 86 and 87; round 4 starts at 88, so no two requests
          // share an id.
          int id = (t * kRounds + i) * 2;
          result::Result r = run(mutation, "id", id);
          std::string want = base::Sprintf(R"({"a":{"id":%d},"b":{"id":%d}})", id, id + 1);
          if (!ErrorsText(r).empty() || JSON(r.Data) != want) {
            ++failures;
            ADD_FAILURE() << ErrorsText(r) << JSON(r.Data);
          }
        } else {
          // This min lies far above the highest id written, 599, so the right answer is an empty
          // list however far the writers have come.
          result::Result r = run(query, "min", 1 << 30);
          if (!ErrorsText(r).empty() || JSON(r.Data) != R"({"items":[]})") {
            ++failures;
            ADD_FAILURE() << ErrorsText(r) << JSON(r.Data);
          }
        }
      }
    });
  }
  // Swap the handle and close the executors while the requests run.
  for (int i = 0; i < 3; ++i) {
    base::Result<std::shared_ptr<engineenv::DB>> other = pgdb::Open(scratch_->conninfo());
    ASSERT_TRUE(other.ok());
    env_->SetDB(*other);
    // The handle swap reaches both executors, while closing hits the query alone, so its requests
    // also meet a plan closed under them.
    EXPECT_FALSE(query.Close());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  base::Result<pg::Rows> rows = scratch_->pool()->Exec("SELECT count(*) FROM items", {});
  ASSERT_TRUE(rows.ok());
  // 8 writing threads times 20 rounds times 2 rows is 320. The handles all lead to the same
  // database, so the scratch pool sees every row.
  EXPECT_EQ(std::string(rows->Get(0, 0)), std::to_string(kThreads / 2 * kRounds * 2));
}


// The server restarted under load, on a cluster of the test's own.
class ExecutorRestartPgTest : public PlanFixture {
 protected:
  void SetUp() override {
    cluster_ = testutil::Cluster::Start();
    // A plain return does not stop gtest from running the test body, so the body checks cluster_
    // again before it uses anything.
    if (!cluster_) return;
    base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(cluster_->conninfo());
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
    ASSERT_FALSE(pool_->Exec(kCreateItems, {}).error());
    engineenv::Builder b;
    b.DB = pgdb::New(pool_);
    b.Previews.Set("gql_error_debug_details", false);
    env_ = b.Build();
  }

  std::unique_ptr<testutil::Cluster> cluster_;
  std::shared_ptr<pg::Pool> pool_;
};

// Four writers, two readers and one thread that keeps closing statements run across a server
// restart. Requests may fail meanwhile, but a write answered as done must be in the table
// afterwards, and no transaction may be there by half.
TEST_F(ExecutorRestartPgTest, RequestsFailPromptlyLoseNothingAndRecover) {
  if (!cluster_) return;
  Executor query(env_, "ListItems", queryPlan(), registries());
  Executor mutation(env_, "AddTwo", mutationPlan(), registries());

  std::atomic<bool> stop = false;
  // Guards confirmed, which the four writers append to; the main thread reads it without the lock
  // once they have been joined.
  std::mutex mu;
  std::vector<int> confirmed;  // first ids of the pairs answered as written
  enginetest::OutageWatch watch;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Each thread has its own range: thread 1 in round 5 gets 100005 * 2 = 200010 and writes
        // 200010 and 200011. The counter moves on after a failure too, so an id is not tried
        // twice. The ranges stay apart while a thread makes fewer than 100000 rounds.
        int id = (t * 100000 + i) * 2;
        watch.Timed([&] {
          result::Result r = run(mutation, "id", id);
          // Only an answer with neither status nor errors counts as a confirmed write. Everything
          // else goes to the watch, and its id is not expected in the table.
          if (!r.Status && r.Errors.empty()) {
            std::string want = base::Sprintf(R"({"a":{"id":%d},"b":{"id":%d}})", id, id + 1);
            if (JSON(r.Data) != want) watch.Problem("success with other data: " + JSON(r.Data));
            std::lock_guard<std::mutex> lock(mu);
            confirmed.push_back(id);
          } else {
            watch.Failure(r);
          }
        });
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        watch.Timed([&] {
          // The list grows while the writers run, so a reader can check only that "items" is
          // there, not what it holds.
          result::Result r = run(query, "min", -1);
          if (!r.Status && r.Errors.empty()) {
            if (r.Data == nullptr || !r.Data->Has("items")) watch.Problem("success without items");
          } else {
            watch.Failure(r);
          }
        });
      }
    });
  }

  // Closing the query's statements now and then makes its requests prepare
  // again, also while the server is down (code 8 then).
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)query.Close();  // may fail while the server is down
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The load runs before the restart so that some writes are confirmed by then, and goes on after
  // it so that requests also meet the returned server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string restarted = cluster_->Restart();
  EXPECT_EQ(restarted, "") << cluster_->ServerLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Must be set before the joins, as the loops of all seven threads end only on this flag.
  stop = true;
  for (auto& t : threads) t.join();
  for (const std::string& p : watch.problems()) ADD_FAILURE() << p;

  // Back up: requests succeed without a new service (the first use of a cut
  // connection may still fail; it leaves the pool).
  bool recovered = false;
  for (int i = 0; i < 5 && !recovered; ++i) {
    // Negative ids keep these probe pairs out of the final check, which reads ids from 0 up.
    result::Result r = run(mutation, "id", -10);
    result::Result q = run(query, "min", -10);
    recovered = ErrorsText(r).empty() && ErrorsText(q).empty();
    if (!recovered) run(mutation, "id", -1000 - i * 2);  // spare ids: a failed attempt writes nothing
  }
  EXPECT_TRUE(recovered);

  // Nothing answered as written is missing, and every pair is whole.
  base::Result<pg::Rows> rows = pool_->Exec("SELECT id FROM items WHERE id >= 0 ORDER BY id", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::set<int> present;
  for (size_t i = 0; i < rows->size(); ++i) present.insert(std::stoi(std::string(rows->Get(i, 0))));
  // Checks one direction only: a confirmed pair must be present. Rows of unconfirmed requests may
  // be there too, since a commit can succeed although its answer was lost.
  for (int id : confirmed) {
    EXPECT_TRUE(present.count(id) && present.count(id + 1)) << "lost write " << id;
  }
  for (int id : present) {
    // Pairs start at an even id, so the first half follows from either one: 200011 - 1 and 200010
    // - 0 both give 200010.
    int first = id - id % 2;
    EXPECT_TRUE(present.count(first) && present.count(first + 1)) << "half a transaction: " << id;
  }
  // Without a confirmed write the loops above would have nothing to check and the test would pass
  // without proving anything.
  EXPECT_GT(confirmed.size(), 0u);
  RecordProperty("failed_during_outage", watch.failed());
}

}  // namespace
}  // namespace tessaro::execution
