#include "emulator/server/server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/execution/graph/vector/vector.h"
#include "emulator/server/servertest/timers.h"
#include "lib/http/gateway.h"

namespace tessaro::server {
namespace {

using Issue = apiemulator::EmulatorIssue;
using ::testing::HasSubstr;

TEST(ServerTest, SettingsPrintWithThePasswordMasked) {
  Settings s{.ConnectionString = "host=h password=s3cret dbname=d", .MaxOpenConnection = 4};
  EXPECT_EQ(base::Sprintf("no connection string provided; current settings: %#v", s),
            "no connection string provided; current settings: server.Settings{ConnectionString:\"host=h "
            "password=xxxxx dbname=d\", MaxOpenConnection:4, UseDummy:false, EnableHalvornMLIntegration:false, "
            "SchemaValidationMode:\"\"}");
  s.SchemaValidationMode = engineenv::SchemaValidationMode::STRICT;
  s.ConnectionString = "postgres://u:s3cret@h/d";
  EXPECT_EQ(base::Sprintf("%+v", s),
            "{ConnectionString:postgres://u:xxxxx@h/d MaxOpenConnection:4 UseDummy:false "
            "EnableHalvornMLIntegration:false SchemaValidationMode:STRICT}");
  EXPECT_EQ(base::Sprintf("%v", s), "{postgres://u:xxxxx@h/d 4 false false STRICT}");
  EXPECT_EQ(Settings{}, Settings{});
  EXPECT_FALSE(s == Settings{});
}

TEST(ServerTest, StatusTexts) {
  // The first two sentences are the fixed text; the rest names both ways to
  // configure the service.
  EXPECT_EQ(NotConfiguredError("s1").Message(),
            "rpc error: code = Unavailable desc = service \"s1\" is not configured. A PostgreSQL connection string "
            "is required for database operations. To keep its data in memory instead, configure it through the "
            "control API (again after each restart; 127.0.0.1:3628 is dev's default -listen address): curl -s -X "
            "POST http://127.0.0.1:3628/emulator/configure -H 'Content-Type: application/json' -d "
            "'{\"serviceId\":\"s1\",\"useDummy\":true}'. To use PostgreSQL, start tessaro dev with "
            "-local_connection_string 'postgres://user:password@127.0.0.1:5432/dbname'.");
  EXPECT_EQ(base::CodeOf(NotConfiguredError("s1")), 14);

  struct Case {
    std::string id;
    std::vector<std::string> with_schema;
    std::string local;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"x", {}, "", " No service has a schema."},
      {"x", {}, "x", " No service has a schema."},
      {"x", {"a"}, "", " Do you mean a?"},
      {"b", {"c", "a"}, "a", " Local service_id is \"a\". Do you mean a or c?"},
      {"b", {"e", "c", "a", "d"}, "", " Do you mean a, c, d or e?"},
      {"a", {"c"}, "a", " Do you mean c?"},
  };
  for (const auto& c : cases) {
    base::Error err = NoSchemaError(c.id, c.with_schema, c.local);
    EXPECT_EQ(base::CodeOf(err), 5);
    EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = " +
                                 base::Sprintf("no schema found for service %q.%s", c.id, c.hint));
  }
}

TEST(ServerTest, LoopbackPeers) {
  for (const char* peer : {"127.0.0.1:5000", "127.8.9.1:1", "[::1]:5000", "[::ffff:127.0.0.1]:80", "localhost:1"}) {
    EXPECT_TRUE(IsLoopbackPeer(peer)) << peer;
  }
  for (const char* peer : {"10.0.0.1:5000", "[::ffff:10.0.0.1]:80", "[fe80::1]:1", "", "127.0.0.1", "unknown"}) {
    EXPECT_FALSE(IsLoopbackPeer(peer)) << peer;
  }
}

TEST(ServerTest, ServiceEnvironments) {
  servertest::ManualTimers timers;
  Server with_embed({.previews = preview::Flags{{std::string(preview::kEmbed), true}}, .timers = &timers});
  Server without_embed({.previews = preview::Flags{{std::string(preview::kEmbed), false}}, .timers = &timers});
  auto state = with_embed.LookupService("s1");
  const engineenv::Env& env = *state->env();
  ASSERT_NE(env.Key, nullptr);
  EXPECT_EQ(env.Key->ProjectID, "");
  EXPECT_EQ(env.Key->Region, "emulator");
  EXPECT_EQ(env.Key->Service, "s1");
  EXPECT_FALSE(env.HasDB());
  EXPECT_EQ(env.SchemaName, "public");
  EXPECT_EQ(env.SchemaValidationMode(), engineenv::SchemaValidationMode::UNSET);
  EXPECT_FALSE(env.EnableHalvornMLIntegration());
  EXPECT_TRUE(env.Has(preview::kEmbed));
  EXPECT_FALSE(without_embed.LookupService("s1")->env()->Has(preview::kEmbed));
  // Without a generator of the server, the service's generator says so.
  ASSERT_NE(env.VectorGenerator, nullptr);
  auto r = env.VectorGenerator->GenerateEmbedding(request::Context(), "m", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == graphvector::ErrGeneratorNotFound());

  std::string prelude = with_embed.PreludeGQL("s1");
  EXPECT_THAT(prelude, HasSubstr("directive @table"));
  EXPECT_THAT(prelude, HasSubstr("directive @embed"));
  EXPECT_THAT(prelude, testing::Not(HasSubstr("A signed whole number of 32 bits")));  // built in
  EXPECT_THAT(without_embed.PreludeGQL("s1"), testing::Not(HasSubstr("directive @embed")));
  EXPECT_EQ(with_embed.Services().size(), 1u);
}

TEST(ServerTest, LookupCreatesOneStatePerID) {
  servertest::ManualTimers timers;
  Server server({.timers = &timers});
  std::vector<std::shared_ptr<ServiceState>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = server.LookupService("s"); });
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(got[0]->settings(), Settings{});

  server.RemoveService("s");
  EXPECT_NE(server.LookupService("s"), got[0]);
  server.LookupService("a");
  std::vector<std::string> ids;
  for (const auto& s : server.Services()) ids.push_back(s->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "s"}));
}

TEST(ServerTest, IssuesOfTheServer) {
  servertest::ManualTimers timers;
  Server server({.timers = &timers});
  auto state = server.LookupService("s1");
  auto sub = state->issue_tracker().Subscribe();
  server.ReportReload("s1");
  state->ReportDBConnectionError(base::New("cannot connect to Postgres database host=h: down"));

  struct FailingGenerator : engineenv::EmbeddingGenerator {
    base::Result<base::List> GenerateEmbedding(const request::Context&, std::string_view, std::string_view) override {
      return base::New("quota exceeded");
    }
  };
  IssueReporterVectorGenerator none(nullptr, state->shared_issue_tracker());
  auto missing = none.GenerateEmbedding(request::Context(), "m", "t");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error() == graphvector::ErrGeneratorNotFound());
  IssueReporterVectorGenerator failing(std::make_shared<FailingGenerator>(), state->shared_issue_tracker());
  auto failed = failing.GenerateEmbedding(request::Context(), "m", "t");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "quota exceeded");

  timers.Advance(kQuietPeriod);
  auto batch = sub->Take(absl::InfinitePast());
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].kind(), Issue::FILE_RELOAD);
  EXPECT_EQ((*batch)[0].severity(), Issue::NOTICE);
  EXPECT_EQ((*batch)[0].message(), "Finished reloading schema for service s1.");
  EXPECT_EQ((*batch)[1].kind(), Issue::SQL_CONNECTION);
  EXPECT_EQ((*batch)[1].severity(), Issue::ALERT);
  EXPECT_EQ((*batch)[1].message(), "cannot connect to Postgres database host=h: down");
  EXPECT_EQ((*batch)[2].kind(), Issue::SORBEL_AI);
  EXPECT_EQ((*batch)[2].severity(), Issue::ALERT);
  EXPECT_EQ((*batch)[2].message(), "quota exceeded");
}

// The control API over gRPC (in process; the caller's address travels in the
// metadata the serving layer sets for in-process calls).
class ControlAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    service_ = apicontrol::NewControlService(server_);
    builder.RegisterService(service_.get());
    grpc_ = builder.BuildAndStart();
    stub_ = apiemulator::EmulatorService::NewStub(grpc_->InProcessChannel({}));
  }
  void TearDown() override { grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  std::unique_ptr<grpc::ClientContext> Context(std::string peer = "127.0.0.1:40000") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata(std::string(http::kPeerMetadataKey), peer);
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ctx;
  }

  Server server_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<apiemulator::EmulatorService::Stub> stub_;
};

TEST_F(ControlAPITest, OnlyLoopbackCallers) {
  for (const char* peer : {"10.1.2.3:5000", "[2001:db8::1]:5000", ""}) {
    SCOPED_TRACE(peer);
    auto ctx = Context(peer);
    apiemulator::EmulatorInfo info;
    EXPECT_EQ(stub_->GetEmulatorInfo(ctx.get(), {}, &info).error_code(), grpc::StatusCode::PERMISSION_DENIED);

    auto errs_ctx = Context(peer);
    apiemulator::GetCompileErrorsRequest req;
    req.set_service_id("s");
    auto errs = stub_->StreamCompileErrors(errs_ctx.get(), req);
    apiemulator::GetCompileErrorsResponse resp;
    EXPECT_FALSE(errs->Read(&resp));
    EXPECT_EQ(errs->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);

    auto issues_ctx = Context(peer);
    auto issues = stub_->StreamEmulatorIssues(issues_ctx.get(), {});
    apiemulator::EmulatorIssuesResponse issues_resp;
    EXPECT_FALSE(issues->Read(&issues_resp));
    EXPECT_EQ(issues->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  // Nothing was created for the refused callers.
  EXPECT_TRUE(server_.Services().empty());
}

TEST_F(ControlAPITest, EmulatorInfoMasksPasswords) {
  server_.LookupService("unknown");
  server_.LookupService("pg")->set_settings({.ConnectionString = "host=h password='s3 cret' dbname='a b'"});
  auto ctx = Context("[::1]:40000");
  apiemulator::EmulatorInfo info;
  ASSERT_TRUE(stub_->GetEmulatorInfo(ctx.get(), {}, &info).ok());
  EXPECT_EQ(info.version(), "");
  ASSERT_EQ(info.services_size(), 2);
  EXPECT_EQ(info.services(0).service_id(), "pg");
  EXPECT_EQ(info.services(0).connection_string(), "host=h password=xxxxx dbname='a b'");
  EXPECT_EQ(info.services(1).service_id(), "unknown");
  EXPECT_EQ(info.services(1).connection_string(), "");
}

// A database that refuses the first connection and then takes connections
// without ever answering (frozen): the retry waits for its connect time-out
// without holding the service, so a newer configuration is applied at once;
// meanwhile the emulator's info shows the connection string it connects to,
// masked.
TEST_F(ControlAPITest, ARetryConnectsWithoutHoldingTheService) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string where = "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port));
  const std::string conninfo = where + " user=u password=s3cret dbname=app connect_timeout=30";
  auto info = [&] {
    auto ctx = Context();
    apiemulator::EmulatorInfo got;
    EXPECT_TRUE(stub_->GetEmulatorInfo(ctx.get(), {}, &got).ok());
    return got.services_size() == 1 ? got.services(0).connection_string() : "";
  };

  auto state = server_.LookupService("waiting");
  // Bound and not listening: refused.
  EXPECT_TRUE(state->Configure({.ConnectionString = conninfo}));
  EXPECT_TRUE(state->Reconnecting());
  EXPECT_EQ(info(), where + " user=u password=xxxxx dbname=app connect_timeout=30");
  // From now on taken by the kernel and never answered: the next retry
  // waits for its connect time-out.
  ASSERT_EQ(listen(fd, 16), 0);
  std::this_thread::sleep_for(absl::ToChronoMilliseconds(kReconnectFirst + absl::Seconds(1)));
  const absl::Time asked = absl::Now();
  EXPECT_TRUE(state->Configure({.UseDummy = true}).is_nil());
  EXPECT_LT(absl::Now() - asked, absl::Seconds(15)) << "the configuration waited for the retry's connection";
  EXPECT_FALSE(state->Reconnecting());
  EXPECT_TRUE(state->settings().UseDummy);
  EXPECT_EQ(info(), "");
  // Pending connections are reset: the retry ends at once.
  close(fd);
}

graphql::GQLErrorPtr Diag(std::string message, std::string file) {
  auto e = std::make_shared<graphql::GQLError>(std::move(message));
  e->MutableExtensions()["file"] = std::move(file);
  return e;
}

TEST_F(ControlAPITest, CompileErrorStream) {
  server_.SetLocal("local", engineenv::SchemaValidationMode::UNSET);
  auto state = server_.LookupService("local");
  state->error_tracker().Report(GQLErrSource::kSchemaErrs, {Diag("bad type", "schema/a.gql")});

  auto ctx = Context();
  apiemulator::GetCompileErrorsRequest req;  // no service id: the local service
  req.set_document_path("schema/");
  auto stream = stub_->StreamCompileErrors(ctx.get(), req);
  apiemulator::GetCompileErrorsResponse resp;
  ASSERT_TRUE(stream->Read(&resp));  // at once, before any quiet period
  auto md = ctx->GetServerInitialMetadata();
  auto it = md.find("tessaro");
  ASSERT_NE(it, md.end());
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "true");
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0).message(), "bad type");
  EXPECT_EQ(resp.errors(0).extensions().file(), "schema/a.gql");

  // A client that does not read holds up no report.
  auto idle_ctx = Context();
  auto idle = stub_->StreamCompileErrors(idle_ctx.get(), req);
  for (int i = 0; i < 200; ++i) {
    state->error_tracker().Report(GQLErrSource::kConnectorErrs, {Diag("c" + std::to_string(i), "schema/b.gql")});
  }
  state->error_tracker().Report(GQLErrSource::kConnectorErrs,
                                {Diag("outside", "connector/q.gql"), Diag("last", "schema/b.gql")});
  // After the quiet period: the latest diagnostics below the path (a loaded
  // machine may have let a quiet period pass between the reports).
  do {
    ASSERT_TRUE(stream->Read(&resp));
    ASSERT_EQ(resp.errors_size(), 2);
  } while (resp.errors(1).message() != "last");
  EXPECT_EQ(resp.errors(0).message(), "bad type");
  EXPECT_EQ(resp.errors(1).message(), "last");

  ctx->TryCancel();
  idle_ctx->TryCancel();
  EXPECT_FALSE(stream->Read(&resp));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ControlAPITest, IssueStreamGetsWhatWaited) {
  server_.LookupService("s1")->ReportDBConnectionError(base::New("no connection string provided"));
  auto ctx = Context();
  apiemulator::StreamEmulatorIssuesRequest req;
  req.set_service_id("s1");
  auto stream = stub_->StreamEmulatorIssues(ctx.get(), req);
  apiemulator::EmulatorIssuesResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  ASSERT_EQ(resp.issues_size(), 1);
  EXPECT_EQ(resp.issues(0).kind(), Issue::SQL_CONNECTION);
  EXPECT_EQ(resp.issues(0).severity(), Issue::ALERT);
  EXPECT_EQ(resp.issues(0).message(), "no connection string provided");

  // An unknown id gets a new state, which lists with no connection string.
  auto other_ctx = Context();
  req.set_service_id("fresh");
  auto other = stub_->StreamEmulatorIssues(other_ctx.get(), req);
  server_.ReportReload("fresh");
  ASSERT_TRUE(other->Read(&resp));
  ASSERT_EQ(resp.issues_size(), 1);
  EXPECT_EQ(resp.issues(0).message(), "Finished reloading schema for service fresh.");
  ctx->TryCancel();
  other_ctx->TryCancel();
  EXPECT_FALSE(stream->Read(&resp));
  EXPECT_FALSE(other->Read(&resp));
}

}  // namespace
}  // namespace tessaro::server
