/*
 * Implements the data-plane and control interfaces in one object, so a single instance can fill
 * both pointers of Services. Calls are turned into JSON and appended to one mutex-guarded list,
 * whose newest entry a test reads back; a few paths skip the recording, as noted at each. The two
 * streaming methods answer by handing out a feed, which a ticker thread of its own wakes until it
 * is destroyed. A feed refers back to the server to count its end, so the server must outlive
 * every feed it made.
 */
#pragma once

// A stand-in for the emulator server behind the dev port, for tests: it
// records every call and answers with what reached it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/server/api/emulator/control.h"
#include "emulator/server/api/http/data_plane.h"
#include "lib/base/value_json.h"
#include "lib/http/gateway.h"

namespace tessaro::dev::testing {

namespace wire = ::halvorn::corvane::tessaro::http;

// Records what reached it and answers with what it saw.
class FakeServer final : public apihttp::DataPlane, public apicontrol::Control {
 public:
  // Raised as the last step of a feed's destructor, after its ticker is joined: once the count
  // rises, that feed calls wake no more.
  std::atomic<int> streams_ended{0};

  // An entry is the method, a space and the request's JSON. Fields at their default value are not
  // printed, so an empty SetupSchema request is recorded as "SetupSchema {}".
  void Record(std::string_view method, const google::protobuf::Message& m) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(m, &json);
    // Taken after the conversion, so concurrent calls wait for each other only during the append.
    absl::MutexLock lock(&mu_);
    calls_.push_back(std::string(method) + " " + json);
  }
  // Returns a copy, which stays valid when later calls grow the list, or an empty string when
  // nothing was recorded.
  std::string LastCall() {
    absl::MutexLock lock(&mu_);
    return calls_.empty() ? "" : calls_.back();
  }

  // The unversioned request a call stands for, as the wire would carry it.
  static std::unique_ptr<google::protobuf::Message> RequestOf(const apihttp::Call& call) {
    google::protobuf::Struct vars;
    if (!call.Variables.empty()) {
      auto v = base::ToProtoValue(base::Value(std::make_shared<base::Object>(call.Variables)));
      if (v.ok()) vars = v->struct_value();
    }
    // Generic because the requires tests below must depend on the request type: a type without a
    // query or extensions field then skips that step instead of failing to compile.
    auto fill = [&](auto req) -> std::unique_ptr<google::protobuf::Message> {
      req->set_name(call.Name);
      req->set_operation_name(call.OperationName);
      // Left unset when the call has no variables, so the JSON omits the key rather than showing
      // an empty object.
      if (!call.Variables.empty()) *req->mutable_variables() = vars;
      if constexpr (requires { req->set_query(""); }) req->set_query(call.Query);
      if constexpr (requires { req->extensions(); }) {
        if (call.Extensions) *req->mutable_extensions() = *call.Extensions;
      }
      return req;
    };
    if (call.Method == "ExecuteQuery") return fill(std::make_unique<wire::ExecuteQueryRequest>());
    if (call.Method == "ExecuteMutation") return fill(std::make_unique<wire::ExecuteMutationRequest>());
    // The prefix covers both ImpersonateQuery and ImpersonateMutation; names matched by none of
    // these tests, such as IntrospectGraphql, become a GraphqlRequest.
    if (call.Method.starts_with("Impersonate")) return fill(std::make_unique<wire::ImpersonateRequest>());
    return fill(std::make_unique<wire::GraphqlRequest>());
  }

  grpc::Status Run(http::CallContext& ctx, apihttp::Call call, result::Result* out) override {
    // A fixed trigger for testing refusals. It returns before Record, so LastCall still shows the
    // call before it; ExecuteMutation with the same operation name is answered normally.
    if (call.Method == "ExecuteQuery" && call.OperationName == "Unauthenticated") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unauthenticated: invalid Corvane Auth Credentials");
    }
    Record(call.Method, *RequestOf(call));
    // Keys in byte order, as the Struct the wire carried printed them.
    auto data = std::make_shared<base::Object>();
    data->Set("method", base::Value(std::string(call.Method)));
    data->Set("name", base::Value(call.Name));
    data->Set("peer", base::Value(http::CallPeer(ctx)));
    auto md = ctx.client_metadata();
    // The token key is present only if the header arrived, so a test can tell a missing header
    // from an empty one.
    if (auto it = md.find("x-corvane-auth-token"); it != md.end()) {
      data->Set("token", base::Value(std::string(it->second.data(), it->second.size())));
    }
    out->Data = std::move(data);
    return grpc::Status::OK;
  }

  // The streams send their header and a first answer at once, then one
  // answer per quiet period until the call ends (the feed is dropped).
  template <class Resp>
  class Feed final : public http::StreamFeed {
   public:
    Feed(FakeServer& server, Resp first) : server_(server), first_(std::move(first)) {}
    ~Feed() override {
      {
        // The lock must be released before the join: the ticker needs mu_ to see done_ and leave,
        // so joining while holding it would deadlock.
        absl::MutexLock lock(&mu_);
        done_ = true;
      }
      // Not joinable if Start was never called.
      if (ticker_.joinable()) ticker_.join();
      server_.streams_ended++;
    }
    // Call at most once, since assigning over a running thread ends the process. wake runs on the
    // ticker thread with mu_ held, so it must not call Next or destroy the feed from there.
    void Start(std::function<void()> wake) override {
      ticker_ = std::thread([this, wake = std::move(wake)] {
        absl::MutexLock lock(&mu_);
        // The wait releases mu_ while it sleeps and returns true as soon as done_ is set, so
        // destruction need not sit out the 100 ms. Each time-out adds one tick.
        while (!mu_.AwaitWithTimeout(absl::Condition(&done_), absl::Milliseconds(100))) {
          ++ticks_;
          wake();
        }
      });
    }
    // The first answer needs no tick; after it, each tick pays for one empty message. With two
    // ticks gathered, successive calls give the first answer, two empty ones, then false until the
    // next tick.
    bool Next(google::protobuf::Message* out) override {
      absl::MutexLock lock(&mu_);
      if (!sent_first_) {
        sent_first_ = true;
        // out must be of type Resp, as copying between different message types aborts.
        out->CopyFrom(first_);
        return true;
      }
      if (ticks_ == 0) return false;
      --ticks_;
      // The caller may pass the same message again, which would still hold the first answer.
      out->Clear();
      return true;
    }

   private:
    FakeServer& server_;
    const Resp first_;
    absl::Mutex mu_;
    bool done_ ABSL_GUARDED_BY(mu_) = false;
    bool sent_first_ ABSL_GUARDED_BY(mu_) = false;
    int ticks_ ABSL_GUARDED_BY(mu_) = 0;
    std::thread ticker_;
  };

  // The header is added before the feed is handed over, because initial metadata has to precede
  // the first message.
  template <class Resp>
  grpc::Status Stream(http::CallContext* ctx, std::unique_ptr<http::StreamFeed>* feed, const Resp& first) {
    ctx->AddInitialMetadata("tessaro", "true");
    *feed = std::make_unique<Feed<Resp>>(*this, first);
    return grpc::Status::OK;
  }

  grpc::Status StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                   std::unique_ptr<http::StreamFeed>* feed) override {
    Record("StreamCompileErrors", *req);
    apiemulator::GetCompileErrorsResponse first;
    auto* err = first.add_errors();
    err->set_message("boom");
    err->mutable_extensions()->set_code(google::rpc::NOT_FOUND);
    return Stream(ctx, feed, first);
  }
  grpc::Status StreamEmulatorIssues(http::CallContext* ctx, const apiemulator::StreamEmulatorIssuesRequest* req,
                                    std::unique_ptr<http::StreamFeed>* feed) override {
    Record("StreamEmulatorIssues", *req);
    apiemulator::EmulatorIssuesResponse first;
    auto* issue = first.add_issues();
    issue->set_kind(apiemulator::EmulatorIssue::SQL_MIGRATION);
    issue->set_severity(apiemulator::EmulatorIssue::ALERT);
    issue->set_message("m");
    return Stream(ctx, feed, first);
  }
  grpc::Status SetupSchema(http::CallContext*, const apiemulator::SetupSchemaRequest* req,
                           google::protobuf::Empty*) override {
    Record("SetupSchema", *req);
    return grpc::Status::OK;
  }
  grpc::Status ConfigureEmulator(http::CallContext*, const apiemulator::ConfigureEmulatorRequest* req,
                                 google::protobuf::Empty*) override {
    Record("ConfigureEmulator", *req);
    // Checked after Record, so a refused request still shows up in LastCall.
    if (req->settings_case() == apiemulator::ConfigureEmulatorRequest::SETTINGS_NOT_SET) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no connection string provided");
    return grpc::Status::OK;
  }
  // Does not record, so LastCall is unchanged by it.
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
