// Unary gRPC calls per second on the dev port: `grpc_load PORT [CONNECTIONS]
// [SECONDS] [NAME OPERATION [VARIABLES [STREAMS]]]` calls
// ConnectorService.ExecuteQuery over CONNECTIONS connections, STREAMS calls
// in flight on each (one unless given), and prints the rate and the
// failures. Run by bench/port/run beside the HTTP figures (the
// default connector and ListMovies), and by bench/dev_serve/run on a real
// service (NAME a connector's resource name, VARIABLES a JSON object).
//
// The load is driven the way wrk drives HTTP, so that the two figures compare
// servers and not clients: a few event loops, each owning its connections,
// and nothing per call that the calls do not need. Each loop is a process of
// its own with one thread: gRPC's threads in one process take turns at
// waiting for the sockets and wake each other for every event, which cost
// the client more CPU per call than the server spends on a short call. The
// request is encoded once; an answer is checked for its status, and the
// first one of each loop is decoded and must carry no errors.

#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "emulator/server/api/http/connector_service.grpc.pb.h"

namespace {

namespace wire = ::halvorn::corvane::tessaro::http;

// Event loops, as many as wrk's threads.
constexpr int kLoops = 4;
constexpr char kMethod[] = "/halvorn.corvane.tessaro.http.ConnectorService/ExecuteQuery";

// One call in flight, on the stub of its connection.
struct Slot {
  grpc::GenericStub* stub = nullptr;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
  grpc::ByteBuffer resp;
  grpc::Status status;
};

void Start(Slot& s, const grpc::ByteBuffer& req, grpc::CompletionQueue* cq) {
  s.ctx = std::make_unique<grpc::ClientContext>();
  s.call = s.stub->PrepareUnaryCall(s.ctx.get(), kMethod, req, cq);
  s.call->StartCall();
  s.call->Finish(&s.resp, &s.status, &s);
}

// A first answer that decodes and carries no GraphQL errors.
bool CheckAnswer(const grpc::ByteBuffer& bytes) {
  wire::ExecuteQueryResponse resp;
  std::vector<grpc::Slice> slices;
  std::string flat;
  if (bytes.Dump(&slices).ok()) {
    for (const auto& slice : slices) flat.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  if (!resp.ParseFromString(flat)) {
    std::fprintf(stderr, "grpc_load: the answer does not decode\n");
    return false;
  }
  if (resp.errors_size() > 0) {
    std::fprintf(stderr, "grpc_load: the answer has errors: %s\n", resp.errors(0).ShortDebugString().c_str());
    return false;
  }
  return true;
}

struct Counts {
  int64_t calls = 0;
  int64_t failures = 0;
};

// One event loop: `connections` connections, until `seconds` have passed and
// the calls in flight have come back.
Counts Loop(const std::string& target, int loop, int connections, int streams, int seconds,
           const std::string& request) {
  grpc::Slice slice(request);
  const grpc::ByteBuffer req(&slice, 1);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", loop * 100000 + i);  // a connection of its own
    stubs.push_back(std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
  }
  std::vector<Slot> slots(static_cast<std::size_t>(connections * streams));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].stub = stubs[i / static_cast<std::size_t>(streams)].get();
    Start(slots[i], req, &cq);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Counts counts;
  bool checked = false;
  int in_flight = static_cast<int>(slots.size());
  void* tag;
  bool ok;
  while (in_flight > 0 && cq.Next(&tag, &ok)) {
    auto* s = static_cast<Slot*>(tag);
    bool good = ok && s->status.ok();
    if (good && !checked) {
      checked = true;
      good = CheckAnswer(s->resp);
    }
    if (good) {
      counts.calls++;
    } else {
      if (!s->status.ok() && counts.failures == 0) {  // the first failure of the loop tells why
        std::fprintf(stderr, "grpc_load: status %d: %s\n", static_cast<int>(s->status.error_code()),
                     s->status.error_message().c_str());
      }
      counts.failures++;
    }
    if (std::chrono::steady_clock::now() >= end) {
      --in_flight;
    } else {
      Start(*s, req, &cq);
    }
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpc_load PORT [CONNECTIONS] [SECONDS] [NAME OPERATION [VARIABLES [STREAMS]]]\n");
    return 2;
  }
  // As in the server: the system's Abseil checks lock order on every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string target = std::string("127.0.0.1:") + argv[1];
  int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  int streams = argc > 7 ? std::atoi(argv[7]) : 1;
  if (connections < 1 || seconds < 1 || streams < 1) {
    std::fprintf(stderr, "grpc_load: CONNECTIONS, SECONDS and STREAMS must be positive\n");
    return 2;
  }
  wire::ExecuteQueryRequest req;
  req.set_name(argc > 4 ? argv[4] : "projects/p/locations/l/services/s/connectors/c");
  req.set_operation_name(argc > 5 ? argv[5] : "ListMovies");
  if (argc > 6 && !google::protobuf::util::JsonStringToMessage(argv[6], req.mutable_variables()).ok()) {
    std::fprintf(stderr, "grpc_load: VARIABLES is not a JSON object: %s\n", argv[6]);
    return 2;
  }
  const std::string request = req.SerializeAsString();

  // The loops are forked before anything starts gRPC in this process; each
  // writes its counts to its pipe.
  const int loops = std::min(kLoops, connections);
  std::vector<int> pipes;
  std::vector<pid_t> children;
  for (int l = 0; l < loops; ++l) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::perror("grpc_load: pipe");
      return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("grpc_load: fork");
      return 2;
    }
    if (pid == 0) {
      close(fds[0]);
      int own = connections / loops + (l < connections % loops ? 1 : 0);
      Counts c = Loop(target, l, own, streams, seconds, request);
      char line[64];
      int n = std::snprintf(line, sizeof line, "%" PRId64 " %" PRId64 "\n", c.calls, c.failures);
      bool written = write(fds[1], line, n) == n;
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
    children.push_back(pid);
  }
  Counts total;
  for (size_t i = 0; i < pipes.size(); ++i) {
    char line[64] = {};
    ssize_t n = read(pipes[i], line, sizeof line - 1);
    close(pipes[i]);
    long long calls = 0, failures = 0;
    int status = 0;
    waitpid(children[i], &status, 0);
    if (n <= 0 || std::sscanf(line, "%lld %lld", &calls, &failures) != 2 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "grpc_load: loop %zu ended without its counts\n", i);
      total.failures++;
      continue;
    }
    total.calls += calls;
    total.failures += failures;
  }
  std::printf("%.0f %lld\n", static_cast<double>(total.calls) / seconds, static_cast<long long>(total.failures));
  return total.failures > 0 ? 1 : 0;
}
