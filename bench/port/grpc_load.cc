// Unary gRPC calls per second on the dev port: `grpc_load PORT [THREADS]
// [SECONDS]` calls ConnectorService.ExecuteQuery (unversioned and v1) from
// THREADS threads, each on its own connection, and prints the rate. Run by
// bench/port/run beside the HTTP figures, so that a change to the gateway
// shows whether it touched gRPC serving.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "emulator/server/api/http/connector_service.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpc_load PORT [THREADS] [SECONDS]\n");
    return 2;
  }
  std::string target = std::string("127.0.0.1:") + argv[1];
  int threads = argc > 2 ? std::atoi(argv[2]) : 32;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  namespace wire = ::halvorn::corvane::tessaro::http;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0}, failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", t);  // a connection of its own
      auto stub = wire::ConnectorService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      wire::ExecuteQueryRequest req;
      req.set_name("projects/p/locations/l/services/s/connectors/c");
      req.set_operation_name("ListMovies");
      while (!stop.load(std::memory_order_relaxed)) {
        grpc::ClientContext ctx;
        wire::ExecuteQueryResponse resp;
        if (stub->ExecuteQuery(&ctx, req, &resp).ok()) {
          calls++;
        } else {
          failures++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  std::printf("%.0f %lld\n", static_cast<double>(calls.load()) / seconds, static_cast<long long>(failures.load()));
  return failures.load() > 0 ? 1 : 0;
}
