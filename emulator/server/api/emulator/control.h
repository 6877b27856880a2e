#pragma once

// The control API (EmulatorService) as the emulator server implements it,
// whichever transport brings the call: the methods read an http::CallContext
// (the caller's metadata and socket peer) and open their streams as feeds
// (http::StreamFeed), so that the HTTP/JSON gateway can call them directly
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

  // The two streams are fed by events (http::StreamFeed of
  // GetCompileErrorsResponse, of EmulatorIssuesResponse): opened here, their
  // messages taken as they come.
  virtual grpc::Status StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                           std::unique_ptr<http::StreamFeed>* feed);
  virtual grpc::Status StreamEmulatorIssues(http::CallContext* ctx,
                                            const apiemulator::StreamEmulatorIssuesRequest* req,
                                            std::unique_ptr<http::StreamFeed>* feed);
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
