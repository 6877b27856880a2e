// Unary gRPC calls per second on the dev port: `grpc_load PORT [CONNECTIONS]
// [SECONDS] [NAME OPERATION [VARIABLES]]` calls ConnectorService.ExecuteQuery
// over CONNECTIONS connections, one call in flight on each, from four client
// threads (as wrk drives HTTP: few threads, many connections), and prints the
// rate and the failures. Run by bench/port/run beside the HTTP figures (the
// default connector and ListMovies), and by bench/dev_serve/run on a real
// service (NAME a connector's resource name, VARIABLES a JSON object).

#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/server/api/http/connector_service.grpc.pb.h"

namespace {

namespace wire = ::halvorn::corvane::tessaro::http;

constexpr int kClientThreads = 4;

// One connection with its call in flight.
struct Slot {
  std::unique_ptr<wire::ConnectorService::Stub> stub;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientAsyncResponseReader<wire::ExecuteQueryResponse>> call;
  wire::ExecuteQueryResponse resp;
  grpc::Status status;
};

void Start(Slot& s, const wire::ExecuteQueryRequest& req, grpc::CompletionQueue* cq) {
  s.ctx = std::make_unique<grpc::ClientContext>();
  s.resp.Clear();
  s.call = s.stub->AsyncExecuteQuery(s.ctx.get(), req, cq);
  s.call->Finish(&s.resp, &s.status, &s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpc_load PORT [CONNECTIONS] [SECONDS] [NAME OPERATION [VARIABLES]]\n");
    return 2;
  }
  std::string target = std::string("127.0.0.1:") + argv[1];
  int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  wire::ExecuteQueryRequest req;
  req.set_name(argc > 4 ? argv[4] : "projects/p/locations/l/services/s/connectors/c");
  req.set_operation_name(argc > 5 ? argv[5] : "ListMovies");
  if (argc > 6 && !google::protobuf::util::JsonStringToMessage(argv[6], req.mutable_variables()).ok()) {
    std::fprintf(stderr, "grpc_load: VARIABLES is not a JSON object: %s\n", argv[6]);
    return 2;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0}, failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kClientThreads; ++t) {
    pool.emplace_back([&, t] {
      grpc::CompletionQueue cq;
      std::vector<Slot> slots(connections / kClientThreads + (t < connections % kClientThreads ? 1 : 0));
      for (size_t i = 0; i < slots.size(); ++i) {
        grpc::ChannelArguments args;
        args.SetInt("grpc.channel_id", static_cast<int>(t * 100000 + i));  // a connection of its own
        slots[i].stub = wire::ConnectorService::NewStub(
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
        Start(slots[i], req, &cq);
      }
      size_t in_flight = slots.size();
      void* tag;
      bool ok;
      while (in_flight > 0 && cq.Next(&tag, &ok)) {
        auto* s = static_cast<Slot*>(tag);
        if (ok && s->status.ok()) {
          calls++;
        } else {
          failures++;
        }
        if (stop.load(std::memory_order_relaxed)) {
          --in_flight;
        } else {
          Start(*s, req, &cq);
        }
      }
      cq.Shutdown();
      while (cq.Next(&tag, &ok)) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  std::printf("%.0f %lld\n", static_cast<double>(calls.load()) / seconds, static_cast<long long>(failures.load()));
  return failures.load() > 0 ? 1 : 0;
}
