#pragma once

// The control API (EmulatorService) as the emulator server implements it,
// whichever transport brings the call: the methods read an http::CallContext
// (the caller's metadata and socket peer) and write streams through an
// http::ServerWriter, so that the HTTP/JSON gateway can call them directly
// while gRPC clients reach them through ControlService.
//
// Every method answers UNIMPLEMENTED until an implementation overrides it, as
// a generated service does.

#include <memory>

#include "emulator/server/api/emulator/emulator_service.grpc.pb.h"
#include "lib/http/call.h"

namespace tessaro::apicontrol {

namespace apiemulator = ::halvorn::corvane::tessaro::emulator;

class Control {
 public:
  virtual ~Control() = default;

  virtual grpc::Status StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                           http::ServerWriter<apiemulator::GetCompileErrorsResponse>* writer);
  virtual grpc::Status StreamEmulatorIssues(http::CallContext* ctx,
                                            const apiemulator::StreamEmulatorIssuesRequest* req,
                                            http::ServerWriter<apiemulator::EmulatorIssuesResponse>* writer);
  virtual grpc::Status SetupSchema(http::CallContext* ctx, const apiemulator::SetupSchemaRequest* req,
                                   google::protobuf::Empty* resp);
  virtual grpc::Status ConfigureEmulator(http::CallContext* ctx, const apiemulator::ConfigureEmulatorRequest* req,
                                         google::protobuf::Empty* resp);
  virtual grpc::Status GetEmulatorInfo(http::CallContext* ctx, const apiemulator::GetEmulatorInfoRequest* req,
                                       apiemulator::EmulatorInfo* resp);
};

// `control` as the gRPC EmulatorService; it must outlive the service.
std::unique_ptr<grpc::Service> NewControlService(Control& control);

// `control`'s methods for the HTTP/JSON gateway, by full method name.
http::MethodTable ControlMethods(Control& control);

}  // namespace tessaro::apicontrol
