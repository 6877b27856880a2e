/*
 * Exposes one Control object's five emulator calls in two ways: as a gRPC service and as a table
 * of handlers keyed by method path. Both routes end in the same Control methods, which take an
 * http::CallContext rather than gRPC's own context, so a call's behaviour is written once. The
 * adapters from call_adapt.h sit between each route and Control. Neither route owns the Control,
 * which has to outlive whatever was built from it.
 */
#include "emulator/server/api/emulator/control.h"

#include "lib/http/call_adapt.h"

namespace tessaro::apicontrol {

namespace {

// The message is empty, so a caller has only the status code to go by.
grpc::Status Unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

// Overrides the generated service's handlers and keeps no state beyond the reference. An RPC added
// to the proto but not overridden here still compiles, because the generated base class answers it
// with UNIMPLEMENTED.
class ControlService final : public apiemulator::EmulatorService::Service {
 public:
  explicit ControlService(Control& control) : c_(control) {}

  grpc::Status StreamCompileErrors(grpc::ServerContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                   grpc::ServerWriter<apiemulator::GetCompileErrorsResponse>* writer) override {
    // Control's streaming methods have no writer parameter: they get a slot for a StreamFeed, and
    // the writer goes to the adapter alone. The lambda's auto parameters take whatever pointer
    // types the adapter passes.
    return http::ServeGrpcFeed(ctx, req, writer,
                               [this](auto* c, auto* q, auto* f) { return c_.StreamCompileErrors(c, q, f); });
  }
  grpc::Status StreamEmulatorIssues(grpc::ServerContext* ctx, const apiemulator::StreamEmulatorIssuesRequest* req,
                                    grpc::ServerWriter<apiemulator::EmulatorIssuesResponse>* writer) override {
    return http::ServeGrpcFeed(ctx, req, writer,
                               [this](auto* c, auto* q, auto* f) { return c_.StreamEmulatorIssues(c, q, f); });
  }
  grpc::Status SetupSchema(grpc::ServerContext* ctx, const apiemulator::SetupSchemaRequest* req,
                           google::protobuf::Empty* resp) override {
    // Unary calls have no feed: Control gets a response pointer to fill in and reports the outcome
    // through the returned status.
    return http::ServeGrpcUnary(ctx, req, resp, [this](auto* c, auto* q, auto* r) { return c_.SetupSchema(c, q, r); });
  }
  grpc::Status ConfigureEmulator(grpc::ServerContext* ctx, const apiemulator::ConfigureEmulatorRequest* req,
                                 google::protobuf::Empty* resp) override {
    return http::ServeGrpcUnary(ctx, req, resp,
                                [this](auto* c, auto* q, auto* r) { return c_.ConfigureEmulator(c, q, r); });
  }
  grpc::Status GetEmulatorInfo(grpc::ServerContext* ctx, const apiemulator::GetEmulatorInfoRequest* req,
                               apiemulator::EmulatorInfo* resp) override {
    return http::ServeGrpcUnary(ctx, req, resp,
                                [this](auto* c, auto* q, auto* r) { return c_.GetEmulatorInfo(c, q, r); });
  }

 private:
  Control& c_;
};

}  // namespace

// This body and the four below leave their arguments untouched, so the feed slot or response stays
// as the caller passed it.
grpc::Status Control::StreamCompileErrors(http::CallContext*, const apiemulator::GetCompileErrorsRequest*,
                                          std::unique_ptr<http::StreamFeed>*) {
  return Unimplemented();
}
grpc::Status Control::StreamEmulatorIssues(http::CallContext*, const apiemulator::StreamEmulatorIssuesRequest*,
                                           std::unique_ptr<http::StreamFeed>*) {
  return Unimplemented();
}
grpc::Status Control::SetupSchema(http::CallContext*, const apiemulator::SetupSchemaRequest*,
                                  google::protobuf::Empty*) {
  return Unimplemented();
}
grpc::Status Control::ConfigureEmulator(http::CallContext*, const apiemulator::ConfigureEmulatorRequest*,
                                        google::protobuf::Empty*) {
  return Unimplemented();
}
grpc::Status Control::GetEmulatorInfo(http::CallContext*, const apiemulator::GetEmulatorInfoRequest*,
                                      apiemulator::EmulatorInfo*) {
  return Unimplemented();
}

// The caller owns the returned service and must destroy it before the Control.
std::unique_ptr<grpc::Service> NewControlService(Control& control) {
  return std::make_unique<ControlService>(control);
}

// The lambdas capture the caller's Control by reference, not a copy, so the table must not be used
// once that object is gone.
http::MethodTable ControlMethods(Control& control) {
  // Keys follow gRPC's path form, a slash, the full service name, a slash and the method: for a
  // service named pkg.Svc, SetupSchema gets "/pkg.Svc/SetupSchema".
  const std::string prefix = std::string("/") + apiemulator::EmulatorService::service_full_name() + "/";
  http::MethodTable out;
  // Method names are plain strings the compiler can't check against the proto, so a renamed RPC
  // must be changed here by hand. The request and response types are spelled out because the
  // generic lambda doesn't reveal them.
  out[prefix + "StreamCompileErrors"] =
      http::FeedMethod<apiemulator::GetCompileErrorsRequest, apiemulator::GetCompileErrorsResponse>(
          [&control](auto* c, auto* q, auto* f) { return control.StreamCompileErrors(c, q, f); });
  out[prefix + "StreamEmulatorIssues"] =
      http::FeedMethod<apiemulator::StreamEmulatorIssuesRequest, apiemulator::EmulatorIssuesResponse>(
          [&control](auto* c, auto* q, auto* f) { return control.StreamEmulatorIssues(c, q, f); });
  out[prefix + "SetupSchema"] = http::UnaryMethod<apiemulator::SetupSchemaRequest, google::protobuf::Empty>(
      [&control](auto* c, auto* q, auto* r) { return control.SetupSchema(c, q, r); });
  out[prefix + "ConfigureEmulator"] =
      http::UnaryMethod<apiemulator::ConfigureEmulatorRequest, google::protobuf::Empty>(
          [&control](auto* c, auto* q, auto* r) { return control.ConfigureEmulator(c, q, r); });
  out[prefix + "GetEmulatorInfo"] = http::UnaryMethod<apiemulator::GetEmulatorInfoRequest, apiemulator::EmulatorInfo>(
      [&control](auto* c, auto* q, auto* r) { return control.GetEmulatorInfo(c, q, r); });
  return out;
}

}  // namespace tessaro::apicontrol
