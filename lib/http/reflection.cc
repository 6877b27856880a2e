/*
 * Adds gRPC server reflection, in versions v1 and v1alpha, to a server under construction.
 * AddReflection sets an option on the builder; the option contributes a plugin, and the plugin
 * registers one service per version and hands both the server's list of service names. From then
 * on each stream answers requests one by one from the descriptors compiled into the program. A
 * stream's only state is the set of files it has sent, while the service list is shared by all
 * streams through an atomic pointer.
 */
#include "lib/http/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "lib/http/reflection/v1/reflection.grpc.pb.h"
#include "lib/http/reflection/v1alpha/reflection.grpc.pb.h"

namespace http {
namespace {

namespace pb = google::protobuf;

// One implementation for both versions: their messages differ only in package.
template <class Proto>
class Reflection final : public Proto::ServerReflection::Service {
  using Request = typename Proto::ServerReflectionRequest;
  using Response = typename Proto::ServerReflectionResponse;

 public:
  // Keeps the pointer, not a copy, so the list must outlive the service.
  void set_services(const std::vector<std::string>* services) { services_.store(services); }

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<Response, Request>* stream) override {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    std::set<std::string> sent;  // files this stream has already sent
    Request req;
    // Read returns false once the client has finished sending or the stream has broken, which ends
    // the call.
    while (stream->Read(&req)) {
      Response resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      switch (req.message_request_case()) {
        case Request::kFileByFilename:
          Files(pool->FindFileByName(req.file_by_filename()), "File not found.", &sent, &resp);
          break;
        case Request::kFileContainingSymbol:
          Files(pool->FindFileContainingSymbol(req.file_containing_symbol()), "Symbol not found.", &sent, &resp);
          break;
        case Request::kFileContainingExtension: {
          const auto& ext = req.file_containing_extension();
          const pb::Descriptor* d = pool->FindMessageTypeByName(ext.containing_type());
          // An unknown type and an unknown extension number both end as a null file and so get the
          // same error.
          const pb::FieldDescriptor* f = d ? pool->FindExtensionByNumber(d, ext.extension_number()) : nullptr;
          Files(f ? f->file() : nullptr, "Extension not found.", &sent, &resp);
          break;
        }
        case Request::kAllExtensionNumbersOfType: {
          const pb::Descriptor* d = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
          if (d == nullptr) {
            Error(grpc::StatusCode::NOT_FOUND, "Type not found.", &resp);
            break;
          }
          std::vector<const pb::FieldDescriptor*> exts;
          pool->FindAllExtensions(d, &exts);
          auto* out = resp.mutable_all_extension_numbers_response();
          out->set_base_type_name(d->full_name());
          for (const auto* f : exts) out->add_extension_number(f->number());
          break;
        }
        case Request::kListServices: {
          // Created before the list is looked at, so that a server without a list still answers
          // with an empty one rather than no response at all.
          auto* out = resp.mutable_list_services_response();
          if (const auto* services = services_.load()) {
            for (const std::string& s : *services) out->add_service()->set_name(s);
          }
          break;
        }
        // Also reached by a request that sets none of the kinds.
        default:
          Error(grpc::StatusCode::UNIMPLEMENTED, "The server does not implement the reflection request.", &resp);
      }
      // A failed write means the stream is gone, so reading further requests would be pointless.
      if (!stream->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

 private:
  static void Error(grpc::StatusCode code, const char* message, Response* resp) {
    resp->mutable_error_response()->set_error_code(code);
    resp->mutable_error_response()->set_error_message(message);
  }

  // The file, then its dependencies depth first, each once per stream.
  static void Files(const pb::FileDescriptor* file, const char* not_found, std::set<std::string>* sent,
                    Response* resp) {
    if (file == nullptr) {
      Error(grpc::StatusCode::NOT_FOUND, not_found, resp);
      return;
    }
    auto* out = resp->mutable_file_descriptor_response();
    std::vector<const pb::FileDescriptor*> todo{file};
    bool first = true;
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.back();
      todo.pop_back();
      // The file asked for is sent even when sent before; dependencies once.
      if (!sent->insert(f->name()).second && !first) continue;
      // Cleared only after the test above, whose insert runs first and so records the requested
      // file too. Asking for a file again sends it once more but skips dependencies this stream
      // already has, which also stops files shared by several others from repeating.
      first = false;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      // Pushed in reverse because the stack is read from its end: with dependencies x and y, y
      // goes in first and x is sent first.
      for (int i = f->dependency_count() - 1; i >= 0; --i) todo.push_back(f->dependency(i));
    }
  }

  // Atomic because handlers on other threads load it; null until the plugin sets it.
  std::atomic<const std::vector<std::string>*> services_{nullptr};
};

// Bundles the generated types of one version under common names, which is what lets Reflection be
// written once.
struct V1 {
  using ServerReflection = grpc::reflection::v1::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1alpha {
  using ServerReflection = grpc::reflection::v1alpha::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1alpha::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1alpha::ServerReflectionResponse;
};

class ReflectionPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "tessaro_reflection"; }
  // The server keeps the services alive from here on.
  void InitServer(grpc::ServerInitializer* si) override {
    si->RegisterService(alpha_);
    si->RegisterService(v1_);
    // Both services share the server's own list.
    alpha_->set_services(si->GetServiceList());
    v1_->set_services(si->GetServiceList());
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}
  // The handlers are synchronous, and the builder asks this to decide whether the server needs
  // threads to run such methods.
  bool has_sync_methods() const override { return true; }
  bool has_async_methods() const override { return false; }

 private:
  std::shared_ptr<Reflection<V1alpha>> alpha_ = std::make_shared<Reflection<V1alpha>>();
  std::shared_ptr<Reflection<V1>> v1_ = std::make_shared<Reflection<V1>>();
};

class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Each builder gets a plugin of its own, and with it its own pair of services.
    plugins->push_back(std::make_unique<ReflectionPlugin>());
  }
};

}  // namespace

// Nothing is registered yet at this point; that happens when the builder builds the server, so
// this has to be called before then.
void AddReflection(grpc::ServerBuilder& builder) { builder.SetOption(std::make_unique<ReflectionOption>()); }

}  // namespace http
