#pragma once

// A stand-in for the emulator server behind the dev port, for tests: it
// records every call and answers with what reached it.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/server/api/emulator/control.h"
#include "emulator/server/api/http/data_plane.h"
#include "lib/http/gateway.h"

namespace tessaro::dev::testing {

namespace wire = ::halvorn::corvane::tessaro::http;

// Records what reached it and answers with what it saw.
class FakeServer final : public apihttp::DataPlane, public apicontrol::Control {
 public:
  std::atomic<int> streams_ended{0};

  void Record(std::string_view method, const google::protobuf::Message& m) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(m, &json);
    absl::MutexLock lock(&mu_);
    calls_.push_back(std::string(method) + " " + json);
  }
  std::string LastCall() {
    absl::MutexLock lock(&mu_);
    return calls_.empty() ? "" : calls_.back();
  }

  template <class Req, class Resp>
  grpc::Status Answer(std::string_view method, http::CallContext* ctx, const Req& req, Resp* resp) {
    Record(method, req);
    auto& f = *resp->mutable_data()->mutable_fields();
    f["method"].set_string_value(std::string(method));
    f["name"].set_string_value(req.name());
    f["peer"].set_string_value(http::CallPeer(*ctx));
    auto md = ctx->client_metadata();
    if (auto it = md.find("x-corvane-auth-token"); it != md.end()) {
      f["token"].set_string_value(std::string(it->second.data(), it->second.size()));
    }
    return grpc::Status::OK;
  }

  grpc::Status ExecuteGraphql(http::CallContext* ctx, const wire::GraphqlRequest& req,
                              wire::GraphqlResponse* resp) override {
    return Answer("ExecuteGraphql", ctx, req, resp);
  }
  grpc::Status ExecuteGraphqlRead(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                  wire::GraphqlResponse* resp) override {
    return Answer("ExecuteGraphqlRead", ctx, req, resp);
  }
  grpc::Status IntrospectGraphql(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                 wire::GraphqlResponse* resp) override {
    return Answer("IntrospectGraphql", ctx, req, resp);
  }
  grpc::Status ImpersonateQuery(http::CallContext* ctx, const wire::ImpersonateRequest& req,
                                wire::GraphqlResponse* resp) override {
    return Answer("ImpersonateQuery", ctx, req, resp);
  }
  grpc::Status ImpersonateMutation(http::CallContext* ctx, const wire::ImpersonateRequest& req,
                                   wire::GraphqlResponse* resp) override {
    return Answer("ImpersonateMutation", ctx, req, resp);
  }
  grpc::Status ExecuteQuery(http::CallContext* ctx, const wire::ExecuteQueryRequest& req,
                            wire::ExecuteQueryResponse* resp) override {
    if (req.operation_name() == "Unauthenticated") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unauthenticated: invalid Corvane Auth Credentials");
    }
    return Answer("ExecuteQuery", ctx, req, resp);
  }
  grpc::Status ExecuteMutation(http::CallContext* ctx, const wire::ExecuteMutationRequest& req,
                               wire::ExecuteMutationResponse* resp) override {
    return Answer("ExecuteMutation", ctx, req, resp);
  }

  // The streams send their header and a first answer at once, then one
  // answer per quiet period until the call ends.
  template <class Resp>
  grpc::Status Stream(http::CallContext* ctx, http::ServerWriter<Resp>* writer, const Resp& first) {
    ctx->AddInitialMetadata("tessaro", "true");
    writer->SendInitialMetadata();
    writer->Write(first);
    while (!ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      writer->Write(Resp());
    }
    streams_ended++;
    return grpc::Status::OK;
  }

  grpc::Status StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                   http::ServerWriter<apiemulator::GetCompileErrorsResponse>* writer) override {
    Record("StreamCompileErrors", *req);
    apiemulator::GetCompileErrorsResponse first;
    auto* err = first.add_errors();
    err->set_message("boom");
    err->mutable_extensions()->set_code(google::rpc::NOT_FOUND);
    return Stream(ctx, writer, first);
  }
  grpc::Status StreamEmulatorIssues(http::CallContext* ctx, const apiemulator::StreamEmulatorIssuesRequest* req,
                                    http::ServerWriter<apiemulator::EmulatorIssuesResponse>* writer) override {
    Record("StreamEmulatorIssues", *req);
    apiemulator::EmulatorIssuesResponse first;
    auto* issue = first.add_issues();
    issue->set_kind(apiemulator::EmulatorIssue::SQL_MIGRATION);
    issue->set_severity(apiemulator::EmulatorIssue::ALERT);
    issue->set_message("m");
    return Stream(ctx, writer, first);
  }
  grpc::Status SetupSchema(http::CallContext*, const apiemulator::SetupSchemaRequest* req,
                           google::protobuf::Empty*) override {
    Record("SetupSchema", *req);
    return grpc::Status::OK;
  }
  grpc::Status ConfigureEmulator(http::CallContext*, const apiemulator::ConfigureEmulatorRequest* req,
                                 google::protobuf::Empty*) override {
    Record("ConfigureEmulator", *req);
    if (req->settings_case() == apiemulator::ConfigureEmulatorRequest::SETTINGS_NOT_SET) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no connection string provided");
    return grpc::Status::OK;
  }
  grpc::Status GetEmulatorInfo(http::CallContext*, const apiemulator::GetEmulatorInfoRequest*,
                               apiemulator::EmulatorInfo* info) override {
    auto* s = info->add_services();
    s->set_service_id("s1");
    return grpc::Status::OK;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);  // "Method <request as JSON>"
};

}  // namespace tessaro::dev::testing
