// The real `tessaro dev` process against hostile HTTP: headers, targets and
// bodies at and over every budget, partial HTTP/2 prefaces, slow clients and
// requests from pages of other sites. After each case the process must still
// serve, and its CPU use stay flat.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/test_client.h"
#include "tests/dev/example.h"
#include "tests/testutil/dev_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace devtest;
using Clock = std::chrono::steady_clock;

// A new client kept waiting this long beside hostile ones is locked out: the
// time-outs that would free a thread are 10 s and more, while a slow, loaded
// machine answers within a second or two.
constexpr auto kLockedOut = std::chrono::seconds(5);

// The bytes a connection received until the server closed it or `wait`
// passed; `closed` says which.
std::string ReadToClose(int fd, std::chrono::milliseconds wait, bool* closed) {
  std::string got;
  *closed = false;
  for (auto end = Clock::now() + wait; Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One raw exchange with the process: the request sent (as far as the server
// takes it), then whatever comes back until it closes.
std::string Exchange(const testutil::DevProcess& dev, const std::string& request) {
  int fd = http::testing::Connect(dev.port());
  if (fd < 0) return "";
  http::testing::SendAll(fd, request);
  bool closed;
  std::string got = ReadToClose(fd, std::chrono::seconds(10), &closed);
  close(fd);
  return got;
}

// A socket to 127.0.0.1:`port` connected within `wait`, or -1: a server that
// takes no more connections leaves a plain connect waiting for minutes.
int ConnectWithin(const std::string& port, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(wait.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

class HostileE2eTest : public ExampleDevTest {
 protected:
  // Thousands of sockets are opened below, and the process started here
  // inherits the limit.
  static void SetUpTestSuite() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  }

  void SetUp() override {
    ExampleDevTest::SetUp();
    if (HasFatalFailure()) return;
    UseMemory(*dev_);
  }

  // The process still runs and answers.
  void ExpectServing(const std::string& after) {
    ASSERT_TRUE(dev_->Running()) << after << "\n" << dev_->Log();
    EXPECT_EQ(Fetch(dev_->port(), "GET", "/emulator/info").status, 200) << after;
  }

  // An ad-hoc request on a stream of `h2`, its body sent as the window
  // allows; the stream's id.
  int32_t OpenGraphql(http::testing::RawClient& h2, const std::string& body) {
    return h2.OpenWith({{":method", "POST"},
                        {":scheme", "http"},
                        {":authority", "127.0.0.1"},
                        {":path", std::string(kServicePath) + ":executeGraphql"},
                        {"content-type", "application/json"}},
                       body, body.size(), true);
  }
  // An ad-hoc request sent whole on a new HTTP/1.1 connection, its answer
  // unread; the socket, or -1.
  int SendGraphql(const std::string& body) {
    int fd = http::testing::Connect(dev_->port());
    if (fd < 0) return -1;
    if (!http::testing::SendAll(fd, "POST " + std::string(kServicePath) +
                                        ":executeGraphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // The CPU-seconds the process uses over 3 s, from half a second after the
  // callers left: the streams `ids` of `h2` reset and the HTTP/1.1 sockets
  // `h1` closed once `running` has passed.
  double CpuAfterCallersLeft(http::testing::RawClient& h2, const std::vector<int32_t>& ids,
                             const std::vector<int>& h1, std::chrono::milliseconds running) {
    h2.PumpUntil([] { return false; }, running);
    for (int32_t id : ids) h2.Reset(id);
    h2.Pump();
    for (int fd : h1) close(fd);
    // Work stops at its next look, which a loaded (or sanitized) server
    // reaches late; work that ran on would take many seconds more.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = dev_->CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return dev_->CpuSeconds() - cpu;
  }

  int Movies() {
    Reply r = Connector(*dev_, "executeQuery", R"({"operationName":"ListMovies"})");
    return r.status == 200 ? static_cast<int>(r.json()["data"]["movies"].size()) : -1;
  }
};

TEST_F(HostileE2eTest, HeadersTargetsAndBodiesOverTheBudgets) {
  const std::string info = "GET /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST " + std::string(kServicePath) +
                           ":executeGraphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      {"header value of 65,534 bytes", info + "X-Long: " + std::string(65534, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"auth token of 900 KB", info + "X-Corvane-Auth-Token: " + std::string(900 << 10, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"chunked trailer of 2 MB",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + std::string(2 << 20, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"documentation path of 70,000 bytes",
       "GET /docs/" + std::string(70000, 'd') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 431 "},
      {"documentation path of 20,000 bytes",
       "GET /docs/" + std::string(20000, '%') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 "},
      {"declared body over the limit", post + "Content-Length: 67108865\r\n\r\n", "HTTP/1.1 413 "},
      {"chunk over the limit", post + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", "HTTP/1.1 413 "},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
      {"two Host headers", info + "Host: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"wrong method",
       "GET " + std::string(kServicePath) + ":executeGraphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 "},
      {"text after the JSON body", post + "Connection: close\r\nContent-Length: 10\r\n\r\n{} {\"a\":1}",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    std::string got = Exchange(*dev_, c.request);
    EXPECT_THAT(got, StartsWith(c.status_line)) << c.name;
    ExpectServing(c.name);
  }
  EXPECT_THAT(Exchange(*dev_, "GET " + std::string(kServicePath) +
                                  ":executeGraphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              HasSubstr("\r\nAllow: POST\r\n"));
}

TEST_F(HostileE2eTest, PartialPrefacesAndSlowClients) {
  // Two connections stop inside the HTTP/2 preface, one of them leaves; a
  // third sends half a request header, a fourth nothing at all.
  int partial[2] = {http::testing::Connect(dev_->port()), http::testing::Connect(dev_->port())};
  for (int fd : partial) ASSERT_TRUE(http::testing::SendAll(fd, "PRI"));
  close(partial[1]);
  int slow = http::testing::Connect(dev_->port());
  ASSERT_TRUE(http::testing::SendAll(slow, "POST /emulator/configure HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"));
  int silent = http::testing::Connect(dev_->port());

  // Nobody keeps a core busy meanwhile, and everybody else is served.
  double cpu = dev_->CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(dev_->CpuSeconds() - cpu, 0.5);
  ExpectServing("partial preface");

  // The header time-out (10 s from the first byte) ends both unfinished
  // openings; the silent connection waits for the idle time-out.
  bool closed;
  EXPECT_EQ(ReadToClose(partial[0], std::chrono::seconds(15), &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_THAT(ReadToClose(slow, std::chrono::seconds(5), &closed), StartsWith("HTTP/1.1 408 "));
  EXPECT_TRUE(closed);
  for (int fd : {partial[0], slow, silent}) close(fd);
  ExpectServing("slow clients");
}

TEST_F(HostileE2eTest, NoKindOfIdleConnectionLocksNewClientsOut) {
  // More connections than serving threads, of every kind that holds nothing
  // in flight or holds a stream open: silent sockets (then thousands), HTTP/2
  // connections after the preface only, idle after a request, sending PINGs,
  // trickling a body, holding a stream route open. A new client is answered
  // beside each, over HTTP/1.1 and HTTP/2, well before any time-out (10 s) could
  // have freed a thread for it: a lock-out takes that long, a loaded machine not.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 6000) GTEST_SKIP() << "needs 6,000 descriptors, has " << lim.rlim_cur;
  auto served_in_time = [&](const std::string& what) {
    for (http::testing::Via via : {http::testing::Via::kHttp1, http::testing::Via::kHttp2}) {
      const auto start = Clock::now();
      Reply r = http::testing::FetchVia(via, dev_->port(), "GET", "/emulator/info");
      EXPECT_EQ(r.status, 200) << what << " over " << http::testing::ViaName(via);
      EXPECT_LT(Clock::now() - start, kLockedOut) << what << " over " << http::testing::ViaName(via);
    }
  };
  std::vector<int> silent;
  for (int total : {1100, 5000}) {
    while (static_cast<int>(silent.size()) < total) {
      int fd = ConnectWithin(dev_->port(), std::chrono::seconds(2));
      ASSERT_GE(fd, 0) << "connection " << silent.size() << " not accepted";
      silent.push_back(fd);
    }
    served_in_time(std::to_string(total) + " silent sockets");
  }
  for (int fd : silent) close(fd);

  // A new stream route is taken again once hostile ones have left (their
  // slots came back).
  const std::string issues = "/emulator/stream_issues?serviceId=movies";
  auto stream_route_taken = [&] {
    for (auto end = Clock::now() + kLockedOut; Clock::now() < end;) {
      int fd = ConnectWithin(dev_->port(), std::chrono::seconds(2));
      std::string got;
      const bool taken = fd >= 0 && http::testing::SendAll(fd, "GET " + issues + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                         http::testing::ReadUntil(fd, &got, "\r\n\r\n") && got.starts_with("HTTP/1.1 200 ");
      if (fd >= 0) close(fd);
      if (taken) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  enum class Kind { kPreface, kIdle, kPings, kTrickle, kStream, kQuietStream };
  const std::pair<Kind, std::string> kinds[] = {{Kind::kPreface, "preface only"},
                                                {Kind::kIdle, "idle after a request"},
                                                {Kind::kPings, "PINGs"},
                                                {Kind::kTrickle, "a trickled body"},
                                                {Kind::kStream, "a stream route held open"},
                                                {Kind::kQuietStream, "a stream route with nothing to send"}};
  const std::string errors = "/emulator/stream_errors?serviceId=movies";
  for (const auto& [kind, name] : kinds) {
    std::vector<std::unique_ptr<http::testing::RawClient>> hostile;
    std::vector<int32_t> ids;
    for (int i = 0; i < 1100; ++i) {
      hostile.push_back(std::make_unique<http::testing::RawClient>(dev_->port()));
      http::testing::RawClient& c = *hostile.back();
      ASSERT_TRUE(c.connected()) << name << " " << i;
      if (kind == Kind::kTrickle) {
        ids.push_back(c.OpenWith({{":method", "POST"},
                                  {":scheme", "http"},
                                  {":authority", "127.0.0.1"},
                                  {":path", "/emulator/configure"},
                                  {"content-type", "application/json"}},
                                 "{", 1, false));
      } else if (kind == Kind::kIdle || kind == Kind::kStream || kind == Kind::kQuietStream) {
        ids.push_back(c.OpenHttp("GET", kind == Kind::kStream        ? errors
                                        : kind == Kind::kQuietStream ? issues
                                                                     : "/emulator/info"));
      } else {
        ids.push_back(0);
      }
      c.Pump();
    }
    // Every one is under way (answered, or its stream open or refused).
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      http::testing::RawClient& c = *hostile[i];
      c.PumpUntil(
          [&] {
            if (kind == Kind::kIdle) return c.streams[ids[i]].closed;
            if (kind == Kind::kStream || kind == Kind::kQuietStream) return c.streams[ids[i]].fields.contains(":status");
            return true;
          },
          std::chrono::seconds(10));
    }
    std::atomic<bool> stop{false};
    std::thread keep([&] {
      while (!stop.load()) {
        for (std::size_t i = 0; i < hostile.size() && !stop.load(); ++i) {
          if (kind == Kind::kPings) hostile[i]->Ping();
          if (kind == Kind::kTrickle) hostile[i]->Extend(ids[i], hostile[i]->streams[ids[i]].limit + 1);
          hostile[i]->Pump();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    served_in_time(name);
    stop = true;
    keep.join();
    if (kind == Kind::kStream || kind == Kind::kQuietStream) {
      int held = 0;
      for (std::size_t i = 0; i < hostile.size(); ++i) held += hostile[i]->streams[ids[i]].fields[":status"] == "200";
      // The stream slots: half as many as the serving threads.
      EXPECT_EQ(held, 512) << name;
    }
    if (kind == Kind::kQuietStream) {
      // The clients leave: the server notices without a free thread, and
      // serves again at once, stream routes included.
      hostile.clear();
      served_in_time(name + ", its clients gone");
      EXPECT_TRUE(stream_route_taken()) << name;
    }
  }

  // Over HTTP/1.1: stream routes with nothing to send, openings of one
  // byte ("G", "P" of the HTTP/2 preface), requests whose body does not
  // come (none of it, a byte every 5 s, after `Expect: 100-continue`, a
  // chunked body stopped after a chunk) and a pipelined request begun after
  // a whole one, each renewed as the server closes it.
  const std::string post = "POST /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct RawKind {
    std::string opening, name;
    bool stream = false, trickle = false;
  };
  const RawKind raw_kinds[] = {
      {"GET " + issues + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "an HTTP/1.1 stream route with nothing to send", true},
      {"G", "one byte G, renewed"},
      {"P", "one byte P, renewed"},
      {post + "Content-Length: 100000\r\n\r\n", "a header of a 100,000-byte body and no body"},
      {post + "Content-Length: 100000\r\n\r\nx", "a body of a byte every 5 s", false, true},
      {post + "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n", "Expect: 100-continue and no body"},
      {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "a chunked body stopped after a chunk"},
      {"GET /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nG", "a pipelined request begun, renewed"}};
  for (const auto& [opening, name, stream, trickle] : raw_kinds) {
    std::vector<int> fds;
    for (int i = 0; i < 1100; ++i) {
      int fd = ConnectWithin(dev_->port(), std::chrono::seconds(2));
      ASSERT_GE(fd, 0) << name << " " << i;
      ASSERT_TRUE(http::testing::SendAll(fd, opening)) << name << " " << i;
      fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread renew([&, opening = opening, stream = stream, trickle = trickle] {
      auto trickled = Clock::now();
      while (!stop.load() && !stream) {
        if (trickle && Clock::now() - trickled >= std::chrono::seconds(5)) {
          trickled = Clock::now();
          for (int fd : fds) http::testing::SendAll(fd, "x");
        }
        for (int& fd : fds) {
          pollfd p{fd, POLLIN, 0};
          if (stop.load() || poll(&p, 1, 0) != 1) continue;
          char buf[4096];
          if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
          close(fd);
          fd = ConnectWithin(dev_->port(), std::chrono::seconds(2));
          if (fd >= 0) http::testing::SendAll(fd, opening);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    served_in_time(name);
    stop = true;
    renew.join();
    if (stream) {
      int held = 0;
      for (int fd : fds) {
        // Every answer began at once (held, or refused and closed).
        std::string got;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) http::testing::ReadUntil(fd, &got, "\r\n\r\n");
        held += got.starts_with("HTTP/1.1 200 ") ? 1 : 0;
      }
      EXPECT_EQ(held, 512) << name;
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    if (stream) {
      served_in_time(name + ", its clients gone");
      EXPECT_TRUE(stream_route_taken()) << name;
    }
  }
  ExpectServing("idle connections of every kind");
}

TEST_F(HostileE2eTest, PassedThroughGrpcStreamsKeepToTheirShare) {
  // Six connections each open 100 gRPC streams of issues (none pending, so
  // each stays open, holding a thread of the gRPC server): a connection holds
  // 32 of them and the others are refused at once, and another client's
  // control-API and reflection calls over gRPC are answered (all 512 of the
  // server's threads were taken before, and such calls refused).
  using http::testing::RawClient;
  const std::string issues = "/halvorn.corvane.tessaro.emulator.EmulatorService/StreamEmulatorIssues";
  const std::string empty = http::testing::GrpcPrefix(0);
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (int c = 0; c < 6; ++c) {
    hostile.push_back(std::make_unique<RawClient>(dev_->port()));
    RawClient& h = *hostile.back();
    ASSERT_TRUE(h.connected()) << c;
    for (int i = 0; i < 100; ++i) h.Open(issues, empty, empty.size(), true);
    auto refused = [&h] {
      int n = 0;
      for (const auto& [id, s] : h.streams) n += s.closed && s.fields.contains("grpc-status");
      return n;
    };
    EXPECT_TRUE(h.PumpUntil([&] { return refused() >= 68; }, std::chrono::seconds(20))) << c << ": " << refused();
  }
  for (auto& h : hostile) h->Settle(std::chrono::milliseconds(200));
  for (std::size_t c = 0; c < hostile.size(); ++c) {
    int open = 0;
    for (auto& [id, s] : hostile[c]->streams) {
      if (!s.closed) {
        ++open;
        continue;
      }
      EXPECT_EQ(s.fields["grpc-status"], "8") << c << " " << id;
      EXPECT_EQ(s.fields["grpc-message"], "too many streams are open: a connection may hold 32 streaming calls")
          << c << " " << id;
    }
    EXPECT_EQ(open, 32) << c;
  }

  const std::vector<std::pair<std::string, std::string>> grpc = {{"Content-Type", "application/grpc"},
                                                                 {"TE", "trailers"}};
  using http::testing::FetchVia;
  using http::testing::Via;
  Reply info = FetchVia(Via::kHttp2, dev_->port(), "POST",
                        "/halvorn.corvane.tessaro.emulator.EmulatorService/GetEmulatorInfo", empty, grpc);
  EXPECT_EQ(info.headers["grpc-status"], "0") << info.headers["grpc-message"];
  // ServerReflectionRequest{list_services: ""}.
  const std::string list = http::testing::ProtoField(7, "");
  Reply reflect = FetchVia(Via::kHttp2, dev_->port(), "POST", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                           http::testing::GrpcPrefix(static_cast<uint32_t>(list.size())) + list, grpc);
  EXPECT_EQ(reflect.headers["grpc-status"], "0") << reflect.headers["grpc-message"];
  EXPECT_THAT(reflect.body, HasSubstr("EmulatorService"));
  hostile.clear();
  ExpectServing("passed-through streams");
}

TEST_F(HostileE2eTest, AMutationWhoseCallerLeftStopsAndChangesNothing) {
  // A mutation of 1,000 root fields, each updating 1,000 rows in one
  // transaction, runs about two seconds alone; eight of them wait for the
  // store one after the other. Their HTTP/2 streams are reset and their
  // HTTP/1.1 clients leave half a second in: each stops at its next root
  // field (or before it starts), nothing is changed, and the process goes
  // quiet (it ran them all to their ends before, 15 CPU-seconds).
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += "{title: \"t" + std::to_string(i) + "\", releaseYear: 2000, genre: \"x\"} ";
  ASSERT_EQ(Post(*dev_, graphql, nlohmann::json{{"query", "mutation { movie_insertMany(data: [" + rows + "]) }"}}.dump())
                .status,
            200);
  std::string updates;
  for (int i = 0; i < 1000; ++i) {
    updates += " u" + std::to_string(i) + ": movie_updateMany(all: true, data: {releaseYear_update: {inc: 1}})";
  }
  const std::string body = nlohmann::json{{"query", "mutation @transaction {" + updates + " }"}}.dump();

  http::testing::RawClient h2(dev_->port());
  ASSERT_TRUE(h2.connected());
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(OpenGraphql(h2, body));
  }
  std::vector<int> h1;
  for (int i = 0; i < 4; ++i) h1.push_back(SendGraphql(body));
  for (int fd : h1) ASSERT_GE(fd, 0);
  // What was running stops within its root field, what waited stops as it
  // gets the store.
  const double cpu = CpuAfterCallersLeft(h2, ids, h1, std::chrono::milliseconds(500));
#if !defined(__SANITIZE_ADDRESS__)
  // Sanitized, the uninterrupted parts (a plan of 1,000 fields each) take
  // long enough at ctest's parallelism to reach into the measure.
  EXPECT_LT(cpu, 0.75) << "the mutations ran on";
#endif
  Reply r = Post(*dev_, graphql,
                 R"({"query":"query { unchanged: movies(where: {releaseYear: {eq: 2000}}) { _count } }"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["unchanged"][0]["_count"], 1000) << "a stopped mutation changed rows: " << r.body;
}

TEST_F(HostileE2eTest, AnAdHocQueryWhoseCallerLeftStopsCompiling) {
  // A query whose list literal has 2,000,000 items (20 MB) takes seconds of
  // CPU to compile before anything runs. Three HTTP/1.1 clients send it and
  // leave, and an HTTP/2 stream carrying it is reset, a third of a second
  // after their requests arrived: each compile stops at its next look (every
  // few thousand items) and the process goes quiet (it compiled them all to
  // their ends before, 5 CPU-seconds each).
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  std::string titles;
  for (int i = 0; i < 2000000; ++i) titles += "\"t" + std::to_string(i) + "\",";
  const std::string body =
      nlohmann::json{{"query", "query { movies(where: {title: {in: [" + titles + "]}}) { id } }"}}.dump();
  titles.clear();

  http::testing::RawClient h2(dev_->port());
  ASSERT_TRUE(h2.connected());
  const int32_t id = OpenGraphql(h2, body);
  std::vector<int> h1;
  for (int i = 0; i < 3; ++i) h1.push_back(SendGraphql(body));
  for (int fd : h1) ASSERT_GE(fd, 0);
  EXPECT_TRUE(h2.PumpUntil([&] { return h2.streams[id].sent >= body.size(); }, std::chrono::seconds(20)))
      << "the HTTP/2 body did not go out";
  const double cpu = CpuAfterCallersLeft(h2, {id}, h1, std::chrono::milliseconds(300));
#if !defined(__SANITIZE_ADDRESS__)
  // One compile running on takes about 3 CPU-seconds of the 3 s measured;
  // a server that stopped them all, on a loaded machine, took up to 1.34.
  EXPECT_LT(cpu, 2.0) << "the compiles ran on";
#endif
  Reply r = Post(*dev_, graphql, R"({"query":"query { movies(where: {title: {in: [\"a\", \"b\"]}}) { id } }"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"movies":[]},"errors":[]})");
}

TEST_F(HostileE2eTest, AnswersBeforeAClosingRequestArrive) {
  // A page asked for with "Connection: close" and more pipelined behind it,
  // by a client with a small receive buffer that reads late: the server
  // closes with that input unread and the page still queued, and the client
  // must get all of it, not a reset.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 1;  // the kernel makes it its least
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socklen_t len = sizeof small;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, &len);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(dev_->port())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(http::testing::SendAll(
      fd, "GET /docs/movies/query.md HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  http::testing::SendWhatFits(fd, 1 << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool reset;
  std::string got = http::testing::ReadToEnd(fd, std::chrono::seconds(60), &reset);
  close(fd);
  EXPECT_FALSE(reset);
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 "));
  size_t length_at = got.find("Content-Length: ");
  size_t body_at = got.find("\r\n\r\n");
  ASSERT_NE(length_at, std::string::npos);
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(got.size() - body_at - 4, std::stoul(got.substr(length_at + 16)));
  EXPECT_GT(got.size(), 2 * static_cast<size_t>(small)) << "the page should outgrow the receive buffer";
}

TEST_F(HostileE2eTest, CallerMistakesAreAnswered4xx) {
  Reply empty = Post(*dev_, "/emulator/configure", "{}");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(empty.json()["message"], "no connection string provided");
  // A percent-encoded service id that is no UTF-8 text.
  std::string got = Exchange(*dev_, "GET /emulator/stream_issues?serviceId=%FF HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(got, HasSubstr("not valid UTF-8"));
  ExpectServing("caller mistakes");
}

TEST_F(HostileE2eTest, CrossSiteRequestsAreRefusedBeforeTheyRun) {
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  const std::string insert =
      R"({"query":"mutation { movie_insert(data: {title: \"Forged\", releaseYear: 2016, genre: \"x\"}) }"})";
  const std::string review = R"({"operationName":"AddReview","variables":{"movieId":"x","rating":5}})";
  const std::string connector = std::string(kServicePath) + "/connectors/catalogue:executeMutation";
  const std::string evil = "https://evil.example";
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"administrator GraphQL as text/plain", "POST", graphql, insert, {{"Content-Type", "text/plain"}}, 415},
      {"administrator GraphQL from another origin", "POST", graphql, insert,
       {{"Content-Type", "text/plain"}, {"Origin", evil}}, 403},
      {"administrator GraphQL as JSON from another origin", "POST", graphql, insert,
       {{"Content-Type", "application/json"}, {"Origin", evil}}, 403},
      {"administrator GraphQL as a form", "POST", graphql, insert,
       {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"connector mutation, cross-site", "POST", connector, review,
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"control API from another origin", "POST", "/emulator/configure", R"({"serviceId":"forged","useDummy":true})",
       {{"Content-Type", "text/plain"}, {"Origin", evil}}, 403},
      {"control API as text/plain", "POST", "/emulator/configure", R"({"serviceId":"forged","useDummy":true})",
       {{"Content-Type", "text/plain"}}, 415},
      {"stream of issues from another origin", "GET", "/emulator/stream_issues", "", {{"Origin", evil}}, 403},
      {"information from another origin", "GET", "/emulator/info", "", {{"Origin", "null"}}, 403},
      {"documentation from another origin", "GET", "/docs/movies/query.md", "", {{"Origin", evil}}, 403},
      {"pre-flight from another origin", "OPTIONS", graphql, "",
       {{"Origin", evil}, {"Access-Control-Request-Method", "POST"}}, 403},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(dev_->port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // Nothing ran: no movie, no service.
  EXPECT_EQ(Movies(), 0);
  EXPECT_THAT(Fetch(dev_->port(), "GET", "/emulator/info").body, Not(HasSubstr("forged")));

  // Pages of this machine are served, with the CORS grant.
  Reply local = Post(*dev_, graphql, insert, {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.headers["access-control-allow-origin"], "http://localhost:3000");
  EXPECT_EQ(Movies(), 1);
}

// Fragments F1…Fn on Movie, each spreading the one before twice at one
// level; F0 selects the title. Expanded, F20 selects it a million times.
std::string DoublingFragments(int n) {
  std::string text = "fragment F0 on Movie { title } ";
  for (int i = 1; i <= n; ++i) {
    text += "fragment F" + std::to_string(i) + " on Movie { ...F" + std::to_string(i - 1) + " ...F" +
            std::to_string(i - 1) + " } ";
  }
  return text;
}

struct ExpandingCase {
  std::string name, query, error;
};

// Operations that would expand past the budgets, and what each is refused with.
std::vector<ExpandingCase> ExpandingOperations() {
  std::string aliases = "query {";
  for (int i = 0; i < 20000; ++i) aliases += " m" + std::to_string(i) + ": movies { title }";
  aliases += " }";
  std::string nested = "fragment N0 on Movie { title } ";
  for (int i = 1; i <= 20; ++i) {
    std::string prev = "...N" + std::to_string(i - 1);
    nested += "fragment N" + std::to_string(i) + " on Movie { reviews_on_movie { movie { " + prev +
              " } } movieActors_on_movie { movie { " + prev + " } } } ";
  }
  return {
      {"a fragment spread twice per level, 22 levels", "query { movies { ...F22 } } " + DoublingFragments(22),
       "selecting `title` again is not yet supported"},
      {"two fields per level, 20 levels", "query { movies { ...N20 } } " + nested,
       "the operation is too large: it selects more than 10000 fields"},
      {"20,000 aliases", aliases, "the operation is too large: it has more than 1000 aliased fields"},
  };
}

TEST_F(HostileE2eTest, OperationsThatExpandAreRefusedWithinBudgets) {
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  const std::vector<ExpandingCase> cases = ExpandingOperations();
  const long rss_before = dev_->RssKiB();
  for (const ExpandingCase& c : cases) {
    nlohmann::json body = {{"query", c.query}};
    Reply r = Post(*dev_, graphql, body.dump());
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.name;
    ExpectServing(c.name);
  }
  // None of them came near expanding (the first took gigabytes before). The
  // bound leaves room for what the allocator keeps of freed memory.
  EXPECT_LT(dev_->RssKiB() - rss_before, 1024 * 1024);
}

TEST_F(HostileE2eTest, ReloadsNeverLeaveTheConnectorsMissing) {
  // Clients call a connector while its source is rewritten again and again:
  // each answer comes from the old connectors or the new ones.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, missing{0};
  std::mutex mu;
  std::string first_missing;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        Reply r = Connector(*dev_, "executeQuery", R"({"operationName":"ListMovies"})");
        ++calls;
        if (r.status != 200) {
          ++missing;
          std::lock_guard<std::mutex> lock(mu);
          if (first_missing.empty()) first_missing = std::to_string(r.status) + " " + r.body;
        }
      }
    });
  }
  const std::string queries = project_.Read("connector/queries.gql");
  const int reloads_before = dev_->CountLog("Finished reloading");
  // Rewrite until a dozen reloads went by (a loaded machine reloads slower), within a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < 40 || (dev_->CountLog("Finished reloading") - reloads_before <= 10 &&
                             std::chrono::steady_clock::now() < deadline);
       ++i) {
    project_.Write("connector/queries.gql", queries + std::string(i % 2, '\n') + "# edit " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_GT(dev_->CountLog("Finished reloading") - reloads_before, 10);
  EXPECT_GT(calls.load(), 100);
  EXPECT_EQ(missing.load(), 0) << first_missing;
}

TEST_F(HostileE2eTest, WhatCallersSendOrNameStaysBounded) {
  const long rss_before = dev_->RssKiB();
  struct Case {
    std::string name, body, error;
  } cases[] = {
      // Refused while it is read, before a message is built (60 MB of `{}`
      // held gigabytes before).
      {"600,000 JSON values", R"({"operationName":"ListMovies","variables":{"limit":[{})" + [] {
         std::string more;
         for (int i = 1; i < 600000; ++i) more += ",{}";
         return more;
       }() + "]}}",
       "holds more than 500000 JSON values"},
      // Answered with an error that quotes only its first entries.
      {"a list of 400,000 numbers for a string", R"({"operationName":"ListMoviesByGenre","variables":{"genre":[0)" + [] {
         std::string more;
         for (int i = 1; i < 400000; ++i) more += ",0";
         return more;
       }() + "]}}",
       "\"errors\""},
      {"an operation name of 1 MB", R"({"operationName":")" + std::string(1 << 20, 'x') + R"("})", "not found"},
  };
  for (const Case& c : cases) {
    Reply r = Connector(*dev_, "executeQuery", c.body);
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.name;
    EXPECT_LT(r.body.size(), 2048u) << c.name << ": " << r.body.substr(0, 512);
    ExpectServing(c.name);
  }

  // Made-up service names leave nothing behind: neither calls nor
  // documentation make a service.
  for (int i = 0; i < 200; ++i) {
    const std::string ghost = "ghost" + std::to_string(i);
    Reply r = Post(*dev_, "/v1/projects/local/locations/local/services/" + ghost + "/connectors/c:executeQuery",
                   R"({"operationName":"Q"})");
    EXPECT_THAT(r.body, HasSubstr("no schema found for service")) << ghost;
    Fetch(dev_->port(), "GET", "/docs/" + ghost + "/query.md");
  }
  EXPECT_THAT(Fetch(dev_->port(), "GET", "/emulator/info").body, Not(HasSubstr("ghost")));
  // 60 MB of `{}` held gigabytes before; the allocator may keep some freed memory.
  EXPECT_LT(dev_->RssKiB() - rss_before, 1024 * 1024);
}

TEST_F(HostileE2eTest, Http2FormsOfTheBudgets) {
  // The header, body and operation rows above, over cleartext HTTP/2.
  using http::testing::FetchVia;
  using http::testing::Via;
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"header value of 40,000 bytes", "GET", "/emulator/info", "", {{"X-Long", std::string(40000, 'a')}}, 431},
      {"documentation path of 20,000 bytes", "GET", "/docs/" + std::string(20000, '%'), "", {}, 414},
      {"body of 64 MiB and a byte", "POST", graphql, std::string((64 << 20) + 1, ' '), json, 413},
      {"declared body over the limit", "POST", graphql, std::string((64 << 20) + 1, ' '),
       {{"Content-Type", "application/json"}, {"Content-Length", "67108865"}}, 413},
      {"text after the JSON body", "POST", graphql, R"({} {"a":1})", json, 400},
      {"wrong method", "GET", graphql, "", {}, 405},
  };
  const long rss_before = dev_->RssKiB();
  for (const Case& c : cases) {
    Reply r = FetchVia(Via::kHttp2, dev_->port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    ExpectServing(c.name);
  }
  for (const ExpandingCase& c : ExpandingOperations()) {
    nlohmann::json body = {{"query", c.query}};
    Reply r = FetchVia(Via::kHttp2, dev_->port(), "POST", graphql, body.dump(), json);
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.name;
    ExpectServing(c.name);
  }
  EXPECT_LT(dev_->RssKiB() - rss_before, 1024 * 1024);
}

TEST_F(HostileE2eTest, UnreadGrpcAnswersStayBounded) {
  // Four connections each ask for 100 answers of about 1.1 MB and read none
  // of them (no window given back): each connection runs calls only while
  // less than its answer budget waits unsent, so the process holds a few
  // answers per connection, not 400 (440 MB before).
  const std::string title(100000, 't');
  ASSERT_EQ(InsertMovie(*dev_, title).status, 200);
  std::string query = "query {";
  for (int i = 0; i < 11; ++i) query += " a" + std::to_string(i) + ": movies { title }";
  query += " }";
  // GraphqlRequest{name: 1, query: 2}, as one gRPC message.
  using http::testing::ProtoField;
  const std::string msg = ProtoField(1, std::string(kServicePath).substr(4)) + ProtoField(2, query);
  const std::string body = http::testing::GrpcPrefix(static_cast<uint32_t>(msg.size())) + msg;
  ASSERT_LT(msg.size(), 65536u);
  const long rss_before = dev_->RssKiB();
  std::vector<int> conns;
  for (int i = 0; i < 4; ++i) {
    int fd = http::testing::SendUnread(dev_->port(), "POST",
                                       "/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql",
                                       "application/grpc", body, 100);
    ASSERT_GE(fd, 0);
    conns.push_back(fd);
  }
  // Until the process has nothing left to do (at most 30 s).
  double cpu = dev_->CpuSeconds();
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double now = dev_->CpuSeconds();
    if (now - cpu < 0.02) break;
    cpu = now;
  }
  const long grown_mib = (dev_->RssKiB() - rss_before) / 1024;
  EXPECT_LT(grown_mib, 150) << "held for unread answers";
  for (int fd : conns) close(fd);
  ExpectServing("unread answers");
}

TEST_F(HostileE2eTest, GrpcCallsWithoutAWholeMessageAreRefused) {
  // No call runs on a request message its client did not send whole, and
  // the refusal names what came.
  using http::testing::FetchVia;
  using http::testing::Via;
  const std::vector<std::pair<std::string, std::string>> grpc = {{"Content-Type", "application/grpc"},
                                                                 {"TE", "trailers"}};
  const std::string cut = std::string({0, 0, 0, 0, 10}) + "abc";
  struct Case {
    std::string name, path, body, message;
  } cases[] = {
      {"no message", "/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql", "",
       "the request carried no message"},
      {"a message cut short", "/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql", cut,
       "the request ended inside a message, after 8 bytes of it"},
      {"a message cut short, passed through", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", cut,
       "the request ended inside a message, after 8 bytes of it"},
  };
  for (const Case& c : cases) {
    Reply r = FetchVia(Via::kHttp2, dev_->port(), "POST", c.path, c.body, grpc);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.headers["grpc-status"], "13") << c.name;
    EXPECT_EQ(r.headers["grpc-message"], c.message) << c.name;
  }
  EXPECT_EQ(Movies(), 0);
  ExpectServing("gRPC calls without a whole message");
}

}  // namespace
