// What a data plane saturated with long mutations costs the calls beside it,
// on a running `tessaro dev` with the example project in memory
// (bench/hostile/run starts it): 1,100 HTTP/1.1 connections each loop an
// ad-hoc insert of 2,000 movies (every one of them waits for the in-memory
// store's lock, which the others hold in turn) while, every 500 ms, a call
// with a 1 s deadline (a read through executeGraphql, which waits for the
// same lock) goes over HTTP/1.1, over HTTP/2 as JSON and as gRPC, and a new
// client asks GET /emulator/info over HTTP/1.1 and HTTP/2. Prints the
// deadline calls' answer times and statuses (goal: about 1 s, none later),
// /emulator/info's times (goal: under 1 s), the inserts answered, and the
// server's peak resident memory over its size before.
//
//   bench_long_mutations PORT PID [SECONDS]   (PID: the server's)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile/rss.h"
#include "lib/http/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using http::testing::RawClient;

const std::string kGraphql = "/v1/projects/local/locations/local/services/movies:executeGraphql";
const std::string kService = "projects/local/locations/local/services/movies";
constexpr int kConnections = 1100;
constexpr int kItems = 2000;

int Connect(const std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The insert every looping connection sends, whole: an ad-hoc mutation
// with its 2,000 items as a list literal (input objects cannot be
// variables of an ad-hoc request). The store takes at most 1,000 rows, so
// each one fails at its end, having done all its work.
std::string InsertRequest() {
  std::string items;
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) items += ", ";
    items += R"({title: \"bench movie )" + std::to_string(i) + R"(\", releaseYear: 2000, genre: \"drama\"})";
  }
  const std::string body = R"({"query":"mutation { movie_insertMany(data: [)" + items + R"(]) }"})";
  return "POST " + kGraphql + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Connections that send the insert again as soon as its answer is whole,
// driven by one thread each for a share of them.
class Loopers {
 public:
  Loopers(const std::string& port, int count, int threads) : port_(port), request_(InsertRequest()) {
    std::printf("  each insert: %zu bytes\n", request_.size());
    for (int t = 0; t < threads; ++t) {
      const int share = count / threads + (t < count % threads ? 1 : 0);
      threads_.emplace_back([this, share] { Loop(share); });
    }
  }
  ~Loopers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long answered() const { return answered_.load(); }

 private:
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::string in;
  };

  void Loop(int share) {
    std::vector<Conn> conns(static_cast<std::size_t>(share));
    std::vector<pollfd> polls(conns.size());
    while (!stop_) {
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0) {
          c = Conn{Connect(port_), 0, ""};
        }
        polls[i] = {c.fd, static_cast<short>(c.sent < request_.size() ? POLLOUT : POLLIN), 0};
      }
      if (poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (polls[i].revents == 0 || c.fd < 0) continue;
        if (c.sent < request_.size()) {
          ssize_t n = send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) {
            Reset(c);
          }
          continue;
        }
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Reset(c);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        const std::size_t head = c.in.find("\r\n\r\n");
        const std::size_t length = c.in.find("Content-Length: ");
        if (head == std::string::npos || length == std::string::npos) continue;
        if (c.in.size() < head + 4 + std::strtoul(c.in.c_str() + length + 16, nullptr, 10)) continue;
        ++answered_;
        c.sent = 0;
        c.in.clear();
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) close(c.fd);
    }
  }

  static void Reset(Conn& c) {
    close(c.fd);
    c.fd = -1;
  }

  const std::string port_;
  const std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

// A protobuf string field.
std::string Field(int number, const std::string& text) { return http::testing::ProtoField(number, text); }

struct Sample {
  double ms = 0;
  std::string status;
};

const std::string kRead = R"(query { movies(limit: 1) { id } })";

Sample DeadlineHttp1(const std::string& port) {
  const auto start = Clock::now();
  auto r = http::testing::Fetch(port, "POST", kGraphql, R"({"query":")" + kRead + R"("})",
                                {{"Content-Type", "application/json"}, {"Grpc-Timeout", "1S"}});
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), std::to_string(r.status)};
}

Sample DeadlineHttp2(const std::string& port) {
  const auto start = Clock::now();
  auto r = http::testing::FetchVia(http::testing::Via::kHttp2, port, "POST", kGraphql,
                                   R"({"query":")" + kRead + R"("})",
                                   {{"Content-Type", "application/json"}, {"Grpc-Timeout", "1S"}});
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), std::to_string(r.status)};
}

Sample DeadlineGrpc(const std::string& port) {
  const auto start = Clock::now();
  RawClient c(port);
  const std::string msg = Field(1, kService) + Field(2, kRead);
  const std::string body = http::testing::GrpcPrefix(static_cast<uint32_t>(msg.size())) + msg;
  int32_t id = c.Open("/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql", body, body.size(), true,
                      {{"grpc-timeout", "1S"}});
  c.PumpUntil([&] { return c.streams[id].closed; }, std::chrono::seconds(120));
  const std::string status = c.streams[id].fields.count("grpc-status") ? "grpc " + c.streams[id].fields["grpc-status"]
                                                                        : "none";
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), status};
}

Sample Info(const std::string& port, http::testing::Via via) {
  const auto start = Clock::now();
  auto r = http::testing::FetchVia(via, port, "GET", "/emulator/info");
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), std::to_string(r.status)};
}

void Print(const std::string& what, std::vector<Sample> samples) {
  if (samples.empty()) return;
  std::map<std::string, int> statuses;
  for (const Sample& s : samples) ++statuses[s.status];
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  std::printf("  %-36s median %8.1f ms  p90 %8.1f ms  max %8.1f ms  (%zu;", what.c_str(), samples[samples.size() / 2].ms,
              samples[samples.size() * 9 / 10].ms, samples.back().ms, samples.size());
  for (const auto& [status, n] : statuses) std::printf(" %s x%d", status.c_str(), n);
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_long_mutations PORT PID [SECONDS]\n");
    return 2;
  }
  const std::string port = argv[1], pid = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  PeakRss rss(pid);
  std::printf("beside %d connections looping %d-item inserts, %d s:\n", kConnections, kItems, seconds);
  Loopers loopers(port, kConnections, 4);
  // The loopers take every thread first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<Sample> h1, h2, grpc, info1, info2;
  std::mutex mu;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> askers;
  while (Clock::now() < end) {
    askers.emplace_back([&] {
      Sample s = DeadlineHttp1(port);
      std::lock_guard<std::mutex> lock(mu);
      h1.push_back(s);
    });
    askers.emplace_back([&] {
      Sample s = DeadlineHttp2(port);
      std::lock_guard<std::mutex> lock(mu);
      h2.push_back(s);
    });
    askers.emplace_back([&] {
      Sample s = DeadlineGrpc(port);
      std::lock_guard<std::mutex> lock(mu);
      grpc.push_back(s);
    });
    askers.emplace_back([&] {
      Sample s = Info(port, http::testing::Via::kHttp1);
      std::lock_guard<std::mutex> lock(mu);
      info1.push_back(s);
    });
    askers.emplace_back([&] {
      Sample s = Info(port, http::testing::Via::kHttp2);
      std::lock_guard<std::mutex> lock(mu);
      info2.push_back(s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (auto& t : askers) t.join();
  loopers.Stop();
  rss.Stop();
  Print("1 s deadline, HTTP/1.1 JSON", h1);
  Print("1 s deadline, HTTP/2 JSON", h2);
  Print("1 s deadline, gRPC", grpc);
  Print("GET /emulator/info, HTTP/1.1", info1);
  Print("GET /emulator/info, HTTP/2", info2);
  std::printf("  inserts answered: %ld; peak RSS +%.0f MB (from %.0f MB)\n", loopers.answered(),
              static_cast<double>(rss.peak() - rss.before()) / 1024.0, static_cast<double>(rss.before()) / 1024.0);
  return 0;
}
