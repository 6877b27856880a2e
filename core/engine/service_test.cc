// The engine service without a database: updates, the stale rule, the
// checks on connectors, the no-database answers, logs and thrown failures.
// (Statuses and the compile cache over PostgreSQL: tests/engine.)

#include "core/engine/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/engine/blackhole/blackhole.h"
#include "core/engine/enginetest/enginetest.h"
#include "core/engineapi/request/cancel.h"
#include "core/ev/exts/exts.h"
#include "core/operation/optest/optest.h"
#include "core/schema/compiler.h"
#include "lib/base/value_json.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::engine {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps the order of the list, so the ElementsAre and equality checks below also pin the order and
// number of errors.
std::vector<std::string> Texts(const graphql::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->message);
  return out;
}

// Makes a new request on every call, so a test can change its own copy, as the log test does with
// Variables. The administrator is the default caller; the log test passes a user instead.
std::shared_ptr<request::Request> Call(std::string method, std::string operation,
                                       request::Auth auth = request::AdminAuth()) {
  auto req = std::make_shared<request::Request>();
  req->Method = std::move(method);
  req->OperationName = std::move(operation);
  req->Auth = std::move(auth);
  return req;
}

// The two schemas differ only in the name of the one field. kTitles selects `title`, so it
// compiles against kTitleSchema and fails against kNameSchema, which is how the tests break a
// connector without touching it.
const source::Sources kTitleSchema = {{"schema.gql", "type Movie @table { title: String! }"}};
const source::Sources kNameSchema = {{"schema.gql", "type Movie @table { name: String! }"}};
const source::Sources kTitles = {{"c.gql", "query Titles @auth(level: PUBLIC) { movies { title } }"}};

// Each test gets a new probe and service, so compiles() starts at 0 and executors() holds only
// what that test compiled. The probe wraps the blackhole source, whose operations answer
// UNAVAILABLE when they need a database; the tests take that status as proof that an executor was
// found and run.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : probe_(std::make_shared<enginetest::ProbeSource>(
            blackholeengine::NewDataSource(blackholeengine::NotConfiguredResult("movies")))),
        service_(New(enginetest::FixtureEnv(nullptr), probe_)) {}

  // Declared before service_ because members are initialized in declaration order and the service
  // is built from the probe.
  std::shared_ptr<enginetest::ProbeSource> probe_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, UpdatesApplyOnlyWhatChanged) {
  // The free function accepts a null service, so it can be used where there may be none.
  EXPECT_EQ(LogPrefix(nullptr), "[nil service]");
  EXPECT_THAT(service_->LogPrefix(), MatchesRegex(R"(\[/emulator/movies [0-9a-f]{4}\])"));
  EXPECT_EQ(service_->Schema(), nullptr);

  // Schema and connector arrive in one update; the connector is compiled against the schema that
  // comes with it.
  ev::ErrorsAndWarnings diag = service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}}});
  EXPECT_TRUE(diag.IsEmpty()) << diag.Error();
  std::shared_ptr<const compiler::Schema> schema = service_->Schema();
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(probe_->compiles(), 1);
  EXPECT_EQ(service_->Sources().Connectors.at("c"), kTitles);
  // Counters exist for a known operation of a known connector; an unknown operation and an unknown
  // connector both give nullopt.
  EXPECT_NE(service_->FeatureCounters("c", "Titles"), std::nullopt);
  EXPECT_EQ(service_->FeatureCounters("c", "Nope"), std::nullopt);
  EXPECT_EQ(service_->FeatureCounters("x", "Titles"), std::nullopt);

  {
    // The same sources again: nothing compiles, nothing is logged.
    testutil::ScopedVerbosity v(3);
    // Captured at verbosity 3, so detailed lines would show up here too.
    testutil::LogCapture logs;
    diag = service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}}});
    EXPECT_TRUE(diag.IsEmpty());
    EXPECT_THAT(logs.lines(), IsEmpty());
  }
  EXPECT_EQ(probe_->compiles(), 1);
  // The same pointer, not merely an equal schema: it was not parsed again.
  EXPECT_EQ(service_->Schema(), schema);

  // An empty source map where none existed is a change; other connectors stay.
  diag = service_->UpdateResources({}, {std::nullopt, {{"empty", {}}}});
  // A schema of nullopt means "leave it as it is", so only "empty" compiles: 1 + 1 = 2.
  EXPECT_EQ(probe_->compiles(), 2);
  EXPECT_EQ(service_->Sources().ConnectorIDs(), (std::vector<std::string>{"c", "empty"}));
  EXPECT_EQ(service_->Schema(), schema);

  // A new schema recompiles every connector and closes the replaced ones.
  std::vector<std::shared_ptr<enginetest::ProbeExecutor>> before = probe_->executors();
  // Two compiles but one executor, the one for Titles: a connector without sources has no
  // operations.
  ASSERT_EQ(before.size(), 1u);
  // The added newline changes the text but not the meaning, and that is enough to count as a new
  // schema. No connector is named, yet both stored ones compile again: 2 + 2 = 4.
  diag = service_->UpdateResources({}, {source::Sources{{"schema.gql", kTitleSchema.at("schema.gql") + "\n"}}, {}});
  EXPECT_TRUE(diag.IsEmpty()) << diag.Error();
  EXPECT_EQ(probe_->compiles(), 4);
  EXPECT_EQ(before[0]->closes(), 1);
  EXPECT_NE(service_->Schema(), schema);

  // ClearConnectors closes and forgets every connector; the schema stays.
  std::shared_ptr<enginetest::ProbeExecutor> current = probe_->executors().back();
  service_->ClearConnectors({});
  // The last executor made is the recompiled Titles. Exactly one close is expected, so a second
  // one would fail as well.
  EXPECT_EQ(current->closes(), 1);
  EXPECT_THAT(service_->Sources().Connectors, IsEmpty());
  EXPECT_NE(service_->Schema(), nullptr);
}

// Three threads take part: the reload stops at the compile gate, a request runs beside it, and the
// test thread checks the committed state before it opens the gate.
TEST_F(ServiceTest, ReloadCompilesFirstAndSwapsAtOnce) {
  // "gone" is left out of the reload below. UpdateResources would keep it, ReloadResources must
  // drop it.
  ASSERT_TRUE(service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}, {"gone", kTitles}}}).IsEmpty());
  std::vector<std::shared_ptr<enginetest::ProbeExecutor>> before = probe_->executors();
  std::shared_ptr<const compiler::Schema> old_schema = service_->Schema();

  // The reload's compiles wait at the gate until released.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  probe_->SetCompileGate([&] {
    // The gate can be passed by several compiles, but setting a promise twice throws, so only the
    // first one signals.
    if (first.exchange(false)) entered.set_value();
    // The limit keeps a failed assertion from hanging the test: the future from std::async blocks
    // in its destructor until the reload ends, even if the gate was never released.
    released.wait_for(std::chrono::seconds(30));
  });
  const source::Sources changed_schema = {{"schema.gql", kTitleSchema.at("schema.gql") + "\n"}};
  // std::launch::async forces a thread of its own. A deferred call would run only at get() and
  // never reach the gate.
  auto reload = std::async(std::launch::async,
                           [&] { return service_->ReloadResources({}, {changed_schema, {{"c", kTitles}}}); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Meanwhile requests run on the committed connectors, without waiting.
  auto during = std::async(std::launch::async,
                           [&] { return service_->ExecuteOperation({}, "c", Call("ExecuteQuery", "Titles")); });
  // Only recorded here, so that the gate is released before anything can end the test. The 10
  // seconds are well below the gate's 30, so an answer in time cannot have waited for the gate to
  // give up.
  bool answered = during.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Read while the reload still waits at the gate: once released it may swap.
  std::shared_ptr<const compiler::Schema> schema_during = service_->Schema();
  release.set_value();
  ASSERT_TRUE(answered) << "a request waited for the reload's compile";
  result::Result r = during.get();
  // Without a database the query cannot return movies; what counts is that the connector and its
  // operation were found.
  EXPECT_THAT(enginetest::ErrorsText(r), Not(HasSubstr("not found")));
  EXPECT_EQ(schema_during, old_schema);

  ev::ErrorsAndWarnings diag = reload.get();
  EXPECT_TRUE(diag.IsEmpty()) << diag.Error();
  // Then the new set is the whole set, and the old executors are closed.
  EXPECT_EQ(service_->Sources().Schema, changed_schema);
  EXPECT_EQ(service_->Sources().ConnectorIDs(), std::vector<std::string>{"c"});
  // This covers "c" as well, although its sources did not change: a reload replaces every
  // executor.
  for (const auto& e : before) EXPECT_EQ(e->closes(), 1);
  // The gate refers to locals of this test while the probe outlives them, and the next reload must
  // not use it.
  probe_->SetCompileGate(nullptr);

  // A schema with errors changes nothing, connectors included.
  diag = service_->ReloadResources({}, {source::Sources{{"schema.gql", "type Movie @table {"}}, {{"d", kTitles}}});
  // The unclosed brace is a syntax error. Neither the new "d" is added nor the missing "c"
  // dropped.
  EXPECT_FALSE(diag.Errors.empty());
  EXPECT_EQ(service_->Sources().Schema, changed_schema);
  EXPECT_EQ(service_->Sources().ConnectorIDs(), std::vector<std::string>{"c"});
}

TEST_F(ServiceTest, BrokenSchemaChangesNothing) {
  ASSERT_TRUE(service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}}}).IsEmpty());
  std::shared_ptr<const compiler::Schema> schema = service_->Schema();
  ev::ErrorsAndWarnings diag =
      service_->UpdateResources({}, {source::Sources{{"schema.gql", "type Movie @table {"}}, {{"d", kTitles}}});
  // Parsing the same text directly gives the expected messages, so the test does not depend on the
  // parser's wording.
  std::shared_ptr<compiler::Schema> broken =
      compiler::Parse(service_->Env, {{"schema.gql", "type Movie @table {"}});
  EXPECT_EQ(Texts(diag.Errors), Texts(broken->Errors));
  EXPECT_EQ(Texts(diag.Warnings), Texts(broken->Warnings));
  // The 1 is the compile of "c" in the setup.
  EXPECT_EQ(probe_->compiles(), 1) << "the connector given with it is not compiled";
  EXPECT_EQ(service_->Schema(), schema);
  EXPECT_EQ(service_->Sources().Schema, kTitleSchema);
  EXPECT_EQ(service_->Sources().ConnectorIDs(), std::vector<std::string>{"c"});
}

TEST_F(ServiceTest, SchemaThatBreaksACleanConnectorKeepsItStale) {
  ASSERT_TRUE(service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}}}).IsEmpty());
  testutil::LogCapture logs;
  // The update names no connector, so the caller did not ask for a change to "c". Its new errors
  // are therefore returned as warnings, and the last good version stays.
  ev::ErrorsAndWarnings diag = service_->UpdateResources({}, {kNameSchema, {}});
  EXPECT_THAT(Texts(diag.Errors), IsEmpty());
  ASSERT_THAT(Texts(diag.Warnings), ElementsAre(HasSubstr("title")));
  // Warnings are not reported by the callers, so the engine logs these.
  EXPECT_THAT(logs.messages(google::WARNING), ElementsAre(HasSubstr("connector \"c\" has errors")));
  // The old connector keeps serving.
  result::Result r = service_->ExecuteOperation({}, "c", Call("ExecuteQuery", "Titles"));
  // The no-database status is reached only by running the operation; a connector replaced by the
  // failed compile would answer with its compile errors and no status, as shown further down.
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(probe_->executors()[0]->closes(), 0);

  // Given again with changed sources, it is replaced even though it fails.
  source::Sources changed = {{"c.gql", kTitles.at("c.gql") + "\n"}};
  // The newline makes the sources count as changed. Now that the caller hands in "c" itself, the
  // same problem is an error and the stale version is given up.
  diag = service_->UpdateResources({}, {std::nullopt, {{"c", changed}}});
  ASSERT_THAT(Texts(diag.Errors), ElementsAre(HasSubstr("title")));
  // Errors go back to the caller, who logs them: not logged twice.
  EXPECT_THAT(logs.messages(google::WARNING), Contains(HasSubstr("has errors")).Times(1));
  EXPECT_THAT(logs.messages(google::INFO), Not(Contains(HasSubstr("has errors"))));
  // The replaced executor, open until now, is closed once.
  EXPECT_EQ(probe_->executors()[0]->closes(), 1);
  // A missing operation of a connector with errors answers with its errors,
  // every time the same.
  for (int i = 0; i < 2; ++i) {
    r = service_->ExecuteOperation({}, "c", Call("ExecuteQuery", "Titles"));
    // Titles did not compile, so there is no executor to run; the stored compile errors take the
    // place of a "not found" status.
    EXPECT_FALSE(r.Status.has_value());
    EXPECT_EQ(Texts(r.Errors), Texts(diag.Errors));
  }
}

// Both checks report errors without rejecting the connector: each one is installed and can still
// be called.
TEST_F(ServiceTest, ConnectorChecks) {
  source::Sources anonymous = {{"a.gql", "query @auth(level: PUBLIC) { __type(name: \"Movie\") { name } }"}};
  ev::ErrorsAndWarnings diag = service_->UpdateResources({}, {kTitleSchema, {{"", kTitles}, {"anon", anonymous}}});
  EXPECT_THAT(Texts(diag.Errors), ElementsAre("connector name must not be empty",
                                              "connector source must not contain anonymous operations"));
  // The executors stay.
  result::Result r = service_->ExecuteOperation({}, "anon", Call("ExecuteQuery", ""));
  // An anonymous operation is reached by the empty name. Where a connector has none, the empty
  // name is an invalid argument instead, see OperationNames. Introspection needs no database, so
  // data comes back.
  EXPECT_FALSE(r.Status.has_value());
  EXPECT_EQ(*base::ToJSON(base::Value(r.Data)), R"({"__type":{"name":"Movie"}})");
  r = service_->ExecuteOperation({}, "", Call("ExecuteQuery", "Titles"));
  ASSERT_TRUE(r.Status.has_value());
  // The connector with the empty name was found too; only the database is lacking.
  EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ServiceTest, OperationNames) {
  ASSERT_TRUE(service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}}}).IsEmpty());
  struct Case {
    std::string name;
    grpc::StatusCode code;
    std::string message;
  };
  // Near misses get a suggestion: "titles" differs from "Titles" in case, "Title" lacks one
  // letter. "Reviews" resembles nothing in the connector and gets none.
  for (const Case& c : std::vector<Case>{
           {"", grpc::StatusCode::INVALID_ARGUMENT, "operationName is required"},
           {"titles", grpc::StatusCode::NOT_FOUND, "operation \"titles\" not found. Did you mean \"Titles\"?"},
           {"Title", grpc::StatusCode::NOT_FOUND, "operation \"Title\" not found. Did you mean \"Titles\"?"},
           {"Reviews", grpc::StatusCode::NOT_FOUND, "operation \"Reviews\" not found"},
       }) {
    result::Result r = service_->ExecuteOperation({}, "c", Call("ExecuteQuery", c.name));
    ASSERT_TRUE(r.Status.has_value()) << c.name;
    EXPECT_EQ(r.Status->code, c.code) << c.name;
    EXPECT_EQ(r.Status->message, c.message);
  }
}

TEST_F(ServiceTest, NoDatabaseAnswersStaticDataAndCompilesEveryAdHocRequest) {
  // No connectors are given, so the setup compiles nothing and the loop below counts from 0.
  ASSERT_TRUE(service_->UpdateResources({}, {operation::optest::FixtureSchema(false), {}}).IsEmpty());
  const std::string intro = R"(query @auth(level: PUBLIC) { __type(name: "Genre") { enumValues { name } } })";
  for (int i = 1; i <= 2; ++i) {
    auto [r, type] = service_->ExecuteGraphql({}, intro, Call("ExecuteGraphql", ""));
    EXPECT_EQ(type, OperationType::kQuery);
    EXPECT_FALSE(r.Status.has_value());
    EXPECT_EQ(*base::ToJSON(base::Value(r.Data)),
              R"({"__type":{"enumValues":[{"name":"DRAMA"},{"name":"COMEDY"},{"name":"DOCUMENTARY"}]}})");
    // The same text compiles again in each round: 1 after the first, 2 after the second.
    EXPECT_EQ(probe_->compiles(), i) << "no cache without a database";
  }
  auto [r, type] = service_->ExecuteGraphql({}, "mutation { movie_insert(data: { title: \"t\" }) }",
                                            Call("ExecuteGraphql", ""));
  // The operation type is known from the compile, so it is returned even though the run fails.
  EXPECT_EQ(type, OperationType::kMutation);
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
  // Only the beginning is compared; the message goes on after it.
  EXPECT_THAT(r.Status->message, StartsWith("service \"movies\" is not configured. A PostgreSQL connection string "
                                            "is required for database operations. "));
}

TEST_F(ServiceTest, AnAdHocRequestWhoseCallerLeftIsNotCompiled) {
  // A caller gone or past its deadline before (or while) the compile runs
  // gets the answer of a stopped run; the next caller is served.
  ASSERT_TRUE(service_->UpdateResources({}, {kTitleSchema, {}}).IsEmpty());
  const std::string query = R"(query @auth(level: PUBLIC) { __type(name: "Movie") { name } })";
  struct Case {
    std::string name;
    std::shared_ptr<request::Cancellation> cancel;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"cancelled", std::make_shared<request::Cancellation>(), grpc::StatusCode::CANCELLED,
       "the request was cancelled: context canceled"},
      {"past its deadline", std::make_shared<request::Cancellation>(), grpc::StatusCode::DEADLINE_EXCEEDED,
       "the request did not finish: context deadline exceeded"},
  };
  // The two cases stop a request in different ways: one through a callback that reports the
  // cancellation, the other through a deadline already one second in the past.
  cases[0].cancel->cancelled = [] { return true; };
  cases[1].cancel->deadline = std::chrono::system_clock::now() - std::chrono::seconds(1);
  for (const Case& c : cases) {
    auto [r, type] = service_->ExecuteGraphql(request::WithCancellation({}, c.cancel), query,
                                              Call("ExecuteGraphql", ""));
    ASSERT_TRUE(r.Status.has_value()) << c.name;
    EXPECT_EQ(r.Status->code, c.code) << c.name;
    EXPECT_EQ(r.Status->message, c.message) << c.name;
    // Zero compiles show that the request was turned away before the data source was asked to do
    // any work.
    EXPECT_EQ(probe_->compiles(), 0) << c.name;
  }
  // The same query without a cancellation succeeds, so the refusals above left nothing behind in
  // the service.
  auto [r, type] = service_->ExecuteGraphql({}, query, Call("ExecuteGraphql", ""));
  // The streamed message is evaluated only when the check fails, that is when there is a status to
  // read.
  EXPECT_FALSE(r.Status.has_value()) << r.Status->message;
  EXPECT_THAT(Texts(r.Errors), IsEmpty());
  ASSERT_NE(r.Data, nullptr);
  EXPECT_EQ(*base::ToJSON(base::Value(r.Data)), R"({"__type":{"name":"Movie"}})");
}

// Joins the messages of all captured lines, so a test can look for a text without knowing which
// line carries it.
std::string Logged(const testutil::LogCapture& logs) {
  std::string out;
  for (const auto& line : logs.lines()) out += line.message + "\n";
  return out;
}

TEST_F(ServiceTest, RequestLogsShowClaimsFromThreeAndValuesFromOne) {
  // The operation takes a variable and requires a user, so that one request carries both a
  // variable's value and token claims.
  ASSERT_TRUE(service_->UpdateResources(
                          {}, {kTitleSchema,
                               {{"c", {{"c.gql", "query Titles($t: String) @auth(level: USER) { movies(where: "
                                                 "{ title: { eq: $t } }) { title } }"}}}}})
                  .IsEmpty());
  auto claims = std::make_shared<base::Object>();
  claims->Set("sub", base::Value("uid-7"));
  claims->Set("email", base::Value("claim@example.com"));
  request::Auth user;
  user.User = request::UserFromToken(claims).first;
  auto req = Call("ExecuteQuery", "Titles", user);
  req->Variables.Set("t", base::Value("variable-value"));
  {
    testutil::ScopedVerbosity v(3);
    testutil::LogCapture logs;
    service_->ExecuteOperation({}, "c", req);
    std::string text = Logged(logs);
    // The query fails for want of a database, and the failure is what gets logged.
    EXPECT_THAT(text, HasSubstr("ExecuteQuery Titles: failed with explicit status error"));
    EXPECT_THAT(text, HasSubstr("claim@example.com"));
    EXPECT_THAT(text, HasSubstr("variable-value"));
  }
  {
    testutil::ScopedVerbosity v(0);
    testutil::LogCapture logs;
    // The same request at verbosity 0: the failure and its connector are still logged, but neither
    // the claims nor the variable's value.
    service_->ExecuteOperation({}, "c", req);
    std::string text = Logged(logs);
    EXPECT_THAT(text, HasSubstr(service_->LogPrefix() + " ExecuteQuery Titles: failed with explicit status error"));
    EXPECT_THAT(text, HasSubstr("Connector: c"));
    EXPECT_THAT(text, Not(HasSubstr("claim@example.com")));
    EXPECT_THAT(text, Not(HasSubstr("variable-value")));
  }
}

TEST_F(ServiceTest, ThrownFailuresBecomeResults) {
  ASSERT_TRUE(service_->UpdateResources({}, {kTitleSchema, {{"c", kTitles}}}).IsEmpty());
  // The first switch makes the source throw while compiling, the second makes the executors throw
  // while running. Here compiling works and running fails.
  probe_->SetThrow(false, true);
  testutil::LogCapture logs;
  result::Result r = service_->ExecuteOperation({}, "c", Call("ExecuteQuery", "Titles"));
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status, result::InternalError().Status);
  ASSERT_FALSE(r.Errors.empty());
  // The caller's message stays general; the text of the exception is found only in the debug
  // details.
  EXPECT_EQ(r.Errors.back()->message,
            "Encountered an unexpected backend bug. Please report it to Corvane support!");
  EXPECT_THAT(exts::DebugDetails.Get(*r.Errors.back()).value_or(""),
              HasSubstr("ExecuteOperation panicked: probe executor throws"));

  auto [g, type] = service_->ExecuteGraphql({}, kTitles.at("c.gql"), Call("ExecuteGraphql", ""));
  EXPECT_EQ(g.Status, result::InternalError().Status);
  EXPECT_THAT(exts::DebugDetails.Get(*g.Errors.back()).value_or(""),
              HasSubstr("ExecuteGraphql panicked: probe executor throws"));
  // Explain has no result to put the failure in, so it returns it as an error next to an empty
  // optional.
  auto [explained, etype, err] = service_->ExplainGraphql({}, kTitles.at("c.gql"), "");
  EXPECT_FALSE(explained.has_value());
  EXPECT_EQ(err.Message(), "failed with panic: probe executor throws");
  std::vector<std::string> errors = logs.messages(google::GLOG_ERROR);
  // One error line for each of the three calls above. This must hold before errors[0] is read.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], HasSubstr("ExecuteOperation panic is caught: probe executor throws\n\nStack trace:\n"));

  // A throw during an update commits nothing.
  probe_->SetThrow(true, false);
  // Had any part been applied, the schema would now be kNameSchema, or "d" would be listed beside
  // "c".
  ev::ErrorsAndWarnings diag = service_->UpdateResources({}, {kNameSchema, {{"d", kTitles}}});
  EXPECT_THAT(Texts(diag.Errors), ElementsAre("failed with panic: probe source throws"));
  EXPECT_EQ(service_->Sources().Schema, kTitleSchema);
  EXPECT_EQ(service_->Sources().ConnectorIDs(), std::vector<std::string>{"c"});
  EXPECT_EQ(probe_->executors()[0]->closes(), 0);
}

}  // namespace
}  // namespace tessaro::engine
