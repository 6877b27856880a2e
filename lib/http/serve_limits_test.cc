// The serving loop against hostile clients: oversize and malformed requests,
// partial HTTP/2 prefaces, slow and idle clients, clients that read nothing,
// failing handlers and the connection cap. The budgets are shortened here so
// that every case ends within a second or two.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/http/internal/serve.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr auto kShort = std::chrono::milliseconds(300);
// An answer far larger than the socket buffers of both ends together.
constexpr size_t kBigAnswer = 24 << 20;

// What a raw client saw: the bytes until the server closed (or the wait
// ended), and whether it closed.
struct Seen {
  std::string text;
  bool closed = false;
};

// Reads until the server closes the connection or `wait` passes.
Seen ReadToClose(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  Seen out;
  const auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 0)) <= 0) continue;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads many connections at once until each is closed by the server (then
// closes it) or `wait` passes, so that none waits for the others to be read.
std::vector<Seen> ReadAllToClose(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<Seen> out(fds.size());
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  const auto end = Clock::now() + wait;
  std::size_t left = fds.size();
  while (left > 0 && Clock::now() < end) {
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (poll(open.data(), open.size(), std::max(ms, 0)) <= 0) continue;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(open[i].fd, buf, sizeof buf);
      if (n > 0) {
        out[i].text.append(buf, static_cast<size_t>(n));
        continue;
      }
      out[i].closed = true;
      close(open[i].fd);
      open[i].fd = -1;
      --left;
    }
  }
  for (const pollfd& p : open) {
    if (p.fd >= 0) close(p.fd);
  }
  return out;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// How often the process's threads (those ended too) went to sleep.
long Sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// Serves `options` (a plain "ok" handler unless set) on a port of its own,
// with the default times unless set: for cases the fixture's short times
// would decide instead of the behaviour under test. Gives the port.
std::string ServeOnItsOwn(ServeOptions options) {
  auto listener = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener.ok()) << listener.error().Message();
  if (!listener.ok()) return "0";
  Listener* l = listener->release();  // the serving thread may outlive the test
  if (!options.handler) options.handler = [](const Request&, ResponseWriter& w) { w.Send(200, "ok"); };
  std::thread([l, options] { Serve(*l, options); }).detach();
  std::string host, port;
  SplitHostPort(l->address(), &host, &port);
  return port;
}

// Serves `options` with one gRPC method, "/test.Svc/Big", whose answer is
// 1,000,000 bytes; gives the port.
std::string ServeBigAnswers(ServeOptions options) {
  auto table = std::make_shared<GrpcUnaryTable>();
  (*table)["/test.Svc/Big"] = [](CallContext&, std::string_view, std::string* out) {
    out->assign(1000000, 'b');
    return grpc::Status::OK;
  };
  options.grpc_unary = table;
  return ServeOnItsOwn(options);
}

// Connections that the server closes after their answers, watched from one
// thread until it has. Their clients see the end of the answers at once (the
// server shuts down its writing side); its close of the socket shows when a
// byte sent after it is answered with a reset. So those that trickle send a
// byte every 100 ms (well within the quiet time of a closing connection),
// the quiet ones one every 2 s to look, and each notes when it saw the reset.
class Closings {
 public:
  struct Conn {
    int fd = -1;
    bool trickle = false;
    Clock::time_point answered;
    Clock::time_point closed = Clock::time_point::max();
    Clock::time_point sent;
  };

  Closings() : watching_([this] { Watch(); }) {}
  ~Closings() {
    stop_ = true;
    watching_.join();
    for (const Conn& c : conns_) close(c.fd);
  }

  // Watches `fd`, whose answer was read just now; gives its index.
  std::size_t Add(int fd, bool trickle) {
    absl::MutexLock lock(&mu_);
    const Clock::time_point now = Clock::now();
    conns_.push_back({fd, trickle, now, Clock::time_point::max(), now});
    return conns_.size() - 1;
  }
  // Whether any connection that trickles has been closed.
  bool TricklingClosed() {
    absl::MutexLock lock(&mu_);
    for (const Conn& c : conns_) {
      if (c.trickle && c.closed != Clock::time_point::max()) return true;
    }
    return false;
  }
  // Waits until connection `i` (every one, when none is named) is closed
  // or `wait` passes; gives the connections as they are then.
  std::vector<Conn> AwaitClosed(std::chrono::milliseconds wait, std::optional<std::size_t> i = std::nullopt) {
    return Await(wait, [&](const std::vector<Conn>& conns) {
      for (std::size_t k = 0; k < conns.size(); ++k) {
        if ((!i || *i == k) && conns[k].closed == Clock::time_point::max()) return false;
      }
      return true;
    });
  }
  // Waits until some connection is closed or `wait` passes.
  std::vector<Conn> AwaitAnyClosed(std::chrono::milliseconds wait) {
    return Await(wait, [](const std::vector<Conn>& conns) {
      return std::any_of(conns.begin(), conns.end(),
                         [](const Conn& c) { return c.closed != Clock::time_point::max(); });
    });
  }

 private:
  std::vector<Conn> Await(std::chrono::milliseconds wait, const std::function<bool(const std::vector<Conn>&)>& done) {
    const auto end = Clock::now() + wait;
    for (;;) {
      {
        absl::MutexLock lock(&mu_);
        if (done(conns_) || Clock::now() >= end) return conns_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Watch() {
    while (!stop_) {
      {
        absl::MutexLock lock(&mu_);
        const Clock::time_point now = Clock::now();
        for (Conn& c : conns_) {
          if (c.closed != Clock::time_point::max()) continue;
          char buf[256];
          while (recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
          tcp_info info{};
          socklen_t len = sizeof info;
          if (getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE) {
            c.closed = now;
          } else if (now - c.sent >= (c.trickle ? std::chrono::milliseconds(100) : std::chrono::seconds(2))) {
            (void)!send(c.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            c.sent = now;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  absl::Mutex mu_;
  std::vector<Conn> conns_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
  std::thread watching_;
};

class ServeLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = listener->release();
    std::string host;
    SplitHostPort(listener_->address(), &host, &port_);
    ServeOptions options;
    options.handler = [](const Request& req, ResponseWriter& w) {
      if (req.path == "/throw") throw std::runtime_error("handler failed");
      if (req.path == "/big-header") w.headers().Set("X-Big", std::string(70000, 'h'));
      if (req.path == "/endless") {
        // Writes until the client is found gone (or 1 GiB went out).
        const std::string chunk(1 << 20, 'e');
        bool ok = w.StartStream(200);
        for (int i = 0; ok && i < 1024; ++i) ok = w.WriteChunk(chunk);
        endless_ended_ = true;
        return;
      }
      w.Send(200, "ok " + std::to_string(req.body.size()));
    };
    options.max_body_bytes = 1 << 20;
    options.idle_timeout = kShort;
    options.header_timeout = kShort;
    options.body_timeout = kShort;
    options.write_timeout = kShort;
    options.max_connections = 8;
    std::thread([options] { Serve(*listener_, options); }).detach();
  }

  static int Connect() { return testing::Connect(port_); }

  // One raw exchange: `request` sent whole, then everything until close.
  static Seen Exchange(std::string_view request) {
    int fd = Connect();
    EXPECT_GE(fd, 0);
    testing::SendAll(fd, request);
    Seen s = ReadToClose(fd);
    close(fd);
    return s;
  }

  static bool Alive() { return testing::Fetch(port_, "GET", "/alive").status == 200; }

  static inline Listener* listener_ = nullptr;
  static inline std::atomic<bool> endless_ended_{false};
  static inline std::string port_;
};

TEST_F(ServeLimitsTest, RefusesOversizeAndMalformedRequests) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: localhost\r\n";
  std::string many_fields;
  for (int i = 0; i < 40; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      // One field whose value the field store could not hold, and many that
      // together pass the header budget: refused before anything is stored.
      {"long value", get + "X-Long: " + std::string(65534, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"long token", get + "X-Corvane-Auth-Token: " + std::string(900 << 10, 't') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"many fields", get + many_fields + "\r\n", "HTTP/1.1 431 "},
      {"long trailer",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           std::string(2 << 20, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"long target", "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 414 "},
      {"declared body over the limit", "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked body over the limit",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"other transfer coding", "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 "},
      {"coding before chunked",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"two Host headers", "GET /x HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 "},
      // A trailer's fields join the header's, under the same rules and budget.
      {"a second Host in the trailer",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 "},
      {"header and trailer over the budget together",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nX-H: " + std::string(20000, 'h') +
           "\r\n\r\n1\r\na\r\n0\r\nX-T: " + std::string(20000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    Seen s = Exchange(c.request);
    EXPECT_THAT(s.text, StartsWith(c.status_line)) << c.name;
    EXPECT_TRUE(s.closed) << c.name;
  }
  // Within the budgets all is served.
  Seen ok = Exchange(get + "X-Fine: " + std::string(16000, 'a') + "\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(ok.text, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(Alive());
}

TEST_F(ServeLimitsTest, FailuresEndOnlyTheirConnection) {
  Seen thrown = Exchange("GET /throw HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(thrown.closed);
  EXPECT_TRUE(Alive());
  // A response header too large to send becomes a server error.
  Seen big = Exchange("GET /big-header HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(big.text, StartsWith("HTTP/1.1 500 "));
  EXPECT_TRUE(Alive());
}

TEST_F(ServeLimitsTest, PartialPrefacesNeitherSpinNorStay) {
  // Connections stop inside the HTTP/2 preface, one sends it and leaves.
  // None may keep a core busy, and the waiting ones are closed once the
  // opening times out.
  double cpu_before = CpuSeconds();
  int waiting[2] = {Connect(), Connect()};
  for (int fd : waiting) ASSERT_TRUE(testing::SendAll(fd, "PRI"));
  int leaving = Connect();
  ASSERT_TRUE(testing::SendAll(leaving, "PRI * HTTP/2"));
  close(leaving);
  for (int fd : waiting) {
    Seen s = ReadToClose(fd, std::chrono::seconds(5));
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.text, "");
    close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(CpuSeconds() - cpu_before, 0.25);
  EXPECT_TRUE(Alive());

  // Nor do they wake up to look again while nothing new comes: sixteen of
  // them for a whole header time-out of 1.5 s cost some sleeps each (the
  // hand-off to a serving thread, the thread started to watch in its stead,
  // the wait itself; a loaded machine adds lock waits), not one per look
  // (which every 20 ms made 75 each). The time-out is long so that the bound
  // sits far from both.
  ServeOptions own;
  own.header_timeout = std::chrono::milliseconds(1500);
  const std::string own_port = ServeOnItsOwn(own);
  std::vector<int> partial;
  for (int i = 0; i < 16; ++i) partial.push_back(testing::Connect(own_port));
  long sleeps_before = Sleeps();
  for (int fd : partial) ASSERT_TRUE(testing::SendAll(fd, "PRI * HTTP"));
  for (int fd : partial) {
    EXPECT_TRUE(ReadToClose(fd, std::chrono::seconds(8)).closed);
    close(fd);
  }
  EXPECT_LT(Sleeps() - sleeps_before, 16 * 40);
  // A request that merely starts like the preface is not held back by the
  // wait for the rest of it.
  int post = Connect();
  ASSERT_TRUE(testing::SendAll(post, "P"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(testing::SendAll(post, "OST /a HTTP/1.0\r\n\r\n"));
  EXPECT_THAT(ReadToClose(post).text, StartsWith("HTTP/1.0 200 "));
  close(post);
}

TEST_F(ServeLimitsTest, SlowAndIdleClientsAreClosed) {
  // Nothing at all, nothing after a first request: closed without a word.
  int idle = Connect();
  Seen s = ReadToClose(idle);
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.text, "");
  close(idle);
  int kept = Connect();
  ASSERT_TRUE(testing::SendAll(kept, "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  s = ReadToClose(kept);
  EXPECT_THAT(s.text, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(s.closed);
  close(kept);

  // A header or a body that does not come in time is answered 408.
  for (std::string partial : {"GET /a HTTP/1.1\r\nHost: loc",
                              "POST /a HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Length: 10\r\n\r\nab"}) {
    s = Exchange(partial);
    EXPECT_THAT(s.text, StartsWith("HTTP/1.1 408 ")) << partial;
    EXPECT_TRUE(s.closed) << partial;
  }

  // A client that reads nothing of an endless answer: the server's write
  // gives up (once the kernel's buffers are full) and the handler ends.
  int deaf = Connect();
  ASSERT_TRUE(testing::SendAll(deaf, "GET /endless HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && !endless_ended_.load();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(endless_ended_.load());
  close(deaf);
}

TEST_F(ServeLimitsTest, SilentConnectionsHoldNoThread) {
  // Far more silent connections than threads: a client that speaks is
  // served at once, and the silent ones are closed after the idle time-out.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(Connect());
  Seen served = Exchange("GET /a HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(served.text, StartsWith("HTTP/1.1 200 "));
  for (int fd : silent) {
    EXPECT_TRUE(ReadToClose(fd, std::chrono::seconds(5)).closed);
    close(fd);
  }
}

TEST(ServeWaitingTest, PastTheBudgetTheOldestSilentMakeRoom) {
  // Twenty silent connections against a budget of sixteen: the first four
  // are closed, the others wait on and are served when they speak.
  ServeOptions options;
  options.max_waiting = 16;
  const std::string port = ServeOnItsOwn(options);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(testing::Connect(port));
  for (int i = 0; i < 4; ++i) {
    Seen s = ReadToClose(silent[static_cast<size_t>(i)], std::chrono::seconds(5));
    EXPECT_TRUE(s.closed) << i;
    EXPECT_EQ(s.text, "");
  }
  for (size_t i = 4; i < silent.size(); ++i) {
    EXPECT_FALSE(ReadToClose(silent[i], std::chrono::milliseconds(10)).closed) << i;
  }
  ASSERT_TRUE(testing::SendAll(silent[4], "GET /a HTTP/1.0\r\n\r\n"));
  EXPECT_THAT(ReadToClose(silent[4]).text, StartsWith("HTTP/1.0 200 "));
  for (int fd : silent) close(fd);
}

TEST(ServeThreadsTest, PartialOpeningsHoldNoThread) {
  // Three times as many connections as threads stop inside their opening,
  // with the default header time-out (10 s): after one byte ("G", or "P" of
  // the HTTP/2 preface) or half a header. They wait without a thread: a new
  // client is served well before a time-out could have freed one, and each
  // of them is served once the rest of it comes.
  ServeOptions options;
  options.max_connections = 2;
  const std::string port = ServeOnItsOwn(options);
  const std::string_view openings[] = {"G", "P", "GET /a HTTP/1.1\r\nHo"};
  const std::string_view rests[] = {"ET /a HTTP/1.1\r\nHost: x\r\n\r\n", "OST /a HTTP/1.1\r\nHost: x\r\n\r\n",
                                    "st: x\r\n\r\n"};
  std::vector<int> partial;
  for (std::string_view opening : openings) {
    for (int i = 0; i < 2; ++i) {
      partial.push_back(testing::Connect(port));
      ASSERT_TRUE(testing::SendAll(partial.back(), opening));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (testing::Via via : {testing::Via::kHttp1, testing::Via::kHttp2}) {
    const auto start = Clock::now();
    EXPECT_EQ(testing::FetchVia(via, port, "GET", "/a").status, 200) << testing::ViaName(via);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << testing::ViaName(via);
  }
  for (std::size_t i = 0; i < partial.size(); ++i) {
    ASSERT_TRUE(testing::SendAll(partial[i], rests[i / 2])) << i;
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(partial[i], &got, "ok")) << i << ": " << got;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 ")) << i;
    close(partial[i]);
  }
}

// The big-endian 32 bits of `bytes` at `at` (a frame header's first four
// bytes: its length and its type).
std::uint32_t Be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

// A client's GOAWAY: no stream of the server's was processed, no error.
const std::string kClientGoodbye("\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 17);

// Whether the frames a server sent hold a GOAWAY that processed none of the
// client's streams (last stream 0, no error): the client may send them again
// on a new connection.
bool SaidGoodbyeBeforeAnyStream(std::string_view frames) {
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    const std::size_t length = Be32(frames, at) >> 8;
    const auto type = static_cast<unsigned char>(frames[at + 3]);
    if (type == 7 && length >= 8 && at + 17 <= frames.size()) {
      return (Be32(frames, at + 9) & 0x7fffffffu) == 0 && Be32(frames, at + 13) == 0;
    }
    at += 9 + length;
  }
  return false;
}

TEST(ServeThreadsTest, RequestsStoppedAtAnyByteHoldNoThread) {
  // Valid exchanges, each stopped at every byte offset by two connections,
  // against two serving threads and the default time-outs (10 s for a
  // header, 60 s for a body): none of them holds a thread, so a new client
  // is served at once beside all of them; each is answered whole once the
  // rest of it comes. HTTP/1.1 requests, and an HTTP/2 call with a body
  // (preface, settings, header block, data) whose client then says goodbye,
  // so that the server closes once it answered.
  ServeOptions options;
  options.max_connections = 2;
  options.handler = [](const Request& req, ResponseWriter& w) { w.Send(200, "ok " + req.path + " " + req.body); };
  const std::string port = ServeOnItsOwn(options);
  struct Exchange {
    std::string_view name;
    std::string bytes;
    std::vector<std::string_view> answers;
    bool http2 = false;
  };
  const Exchange exchanges[] = {
      {"GET", "GET /get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"ok /get "}},
      {"POST with a length", "POST /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       {"ok /len hello"}},
      {"chunked POST with a trailer",
       "POST /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nhel\r\n2\r\nlo\r\n0\r\nX-Sum: 5\r\n\r\n",
       {"ok /chunked hello"}},
      {"Expect: 100-continue",
       "POST /expect HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"
       "hello",
       {"ok /expect hello"}},
      {"two pipelined requests",
       "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"ok /one abc", "ok /two "}},
      {"HTTP/2 call with a body",
       testing::Http2RequestBytes("x", "POST", "/h2", "text/plain", "hello", 1) + kClientGoodbye,
       {"ok /h2 hello"},
       true},
  };
  constexpr int kPerOffset = 2;
  for (const Exchange& ex : exchanges) {
    const std::size_t header_end = ex.bytes.find("\r\n\r\n") + 4;
    std::vector<std::pair<std::size_t, int>> stopped;
    for (std::size_t offset = 0; offset < ex.bytes.size(); ++offset) {
      for (int i = 0; i < kPerOffset; ++i) {
        const int fd = testing::Connect(port);
        ASSERT_GE(fd, 0) << ex.name;
        ASSERT_TRUE(testing::SendAll(fd, std::string_view(ex.bytes).substr(0, offset))) << ex.name;
        stopped.emplace_back(offset, fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (testing::Via via : {testing::Via::kHttp1, testing::Via::kHttp2}) {
      const auto start = Clock::now();
      EXPECT_EQ(testing::FetchVia(via, port, "GET", "/new").status, 200) << ex.name << " over " << testing::ViaName(via);
      // A thread held until a time-out would keep it 10 s or more.
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << ex.name << " over " << testing::ViaName(via);
    }
    // A client stopped after an Expect header without any of its body is
    // told to go on, and sends its body once told, as such a client does
    // (the server may come to it late on a loaded machine: whatever it
    // reads whole needs no leave).
    const bool expecting = ex.name == "Expect: 100-continue";
    std::vector<int> fds;
    std::vector<std::string> continued(stopped.size());
    for (std::size_t i = 0; i < stopped.size(); ++i) {
      const auto& [offset, fd] = stopped[i];
      if (expecting && offset == header_end) {
        EXPECT_TRUE(testing::ReadUntil(fd, &continued[i], "\r\n\r\n")) << offset << ": " << continued[i];
        EXPECT_EQ(continued[i], "HTTP/1.1 100 Continue\r\n\r\n") << offset;
      }
      ASSERT_TRUE(testing::SendAll(fd, std::string_view(ex.bytes).substr(offset))) << ex.name << " at " << offset;
      fds.push_back(fd);
    }
    const std::vector<Seen> answers = ReadAllToClose(fds, std::chrono::seconds(30));
    for (std::size_t i = 0; i < stopped.size(); ++i) {
      const std::size_t offset = stopped[i].first;
      const Seen& seen = answers[i];
      EXPECT_TRUE(seen.closed) << ex.name << " at " << offset;
      // An HTTP/2 connection without an open stream is idle to the server,
      // which says goodbye to idle ones under pressure (two threads, a few
      // hundred connections here), processing none of their streams: a
      // refusal its client retries elsewhere. Either that or the answer.
      if (ex.http2 && SaidGoodbyeBeforeAnyStream(seen.text)) continue;
      std::size_t at = 0;
      for (std::string_view answer : ex.answers) {
        // An HTTP/2 answer's body is in its DATA frame as it stands.
        if (!ex.http2) at = seen.text.find("HTTP/1.1 200 ", at);
        ASSERT_NE(at, std::string::npos) << ex.name << " at " << offset << ": " << seen.text;
        at = seen.text.find(answer, at);
        ASSERT_NE(at, std::string::npos) << ex.name << " at " << offset << ": " << seen.text;
      }
      // Told to go on once only, then answered.
      if (expecting && offset == header_end) {
        EXPECT_THAT(seen.text, StartsWith("HTTP/1.1 200 ")) << offset;
      }
    }
  }
}

TEST(ServeThreadsTest, Http1RequestsArriveWhenTheirBytesComeNotWhenAThreadTakesThem) {
  // One serving thread, held by a request until the test lets it go: a
  // request sent meanwhile arrived when it was sent, before the thread was
  // free (a deadline counts that wait); the next request on its kept
  // connection arrives when it is sent, not when the connection last spoke;
  // and a request whose body comes later arrived with its header. Each of
  // those moments is kGap from the other moment that a fault would give,
  // and an arrival is checked within half of it.
  constexpr auto kGap = std::chrono::seconds(2);
  struct Gate {
    absl::Mutex mu;
    bool held = false;
    bool free = false;
  };
  auto gate = std::make_shared<Gate>();
  ServeOptions options;
  options.max_connections = 1;
  options.handler = [gate](const Request& req, ResponseWriter& w) {
    if (req.path == "/hold") {
      absl::MutexLock lock(&gate->mu);
      gate->held = true;
      gate->mu.AwaitWithTimeout(absl::Condition(&gate->free), absl::Seconds(60));
    }
    // When the request arrived, by the system clock.
    w.Send(200, std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                   req.arrived.time_since_epoch()).count()) + "us");
  };
  const std::string port = ServeOnItsOwn(options);
  using SysClock = std::chrono::system_clock;
  const auto arrival = [](int fd) {
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(fd, &got, "us")) << got;
    const std::size_t body = got.find("\r\n\r\n");
    const long long us = body == std::string::npos ? 0 : std::atoll(got.c_str() + body + 4);
    return SysClock::time_point(std::chrono::microseconds(us));
  };
  const auto ms = [](SysClock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };

  int hold = testing::Connect(port);
  ASSERT_TRUE(testing::SendAll(hold, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  {
    absl::MutexLock lock(&gate->mu);
    ASSERT_TRUE(gate->mu.AwaitWithTimeout(absl::Condition(&gate->held), absl::Seconds(30)));
  }
  int kept = testing::Connect(port);
  const auto queued_sent = SysClock::now();
  ASSERT_TRUE(testing::SendAll(kept, "GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(kGap);
  const auto freed = SysClock::now();
  {
    absl::MutexLock lock(&gate->mu);
    gate->free = true;
  }
  const auto queued = arrival(kept);
  EXPECT_LT(queued, freed - kGap / 2) << "arrived " << ms(queued - queued_sent) << " after it was sent, "
                                      << ms(freed - queued_sent) << " of them waiting for the thread";
  EXPECT_GT(queued, queued_sent - kGap / 2) << ms(queued_sent - queued) << " before it was sent";

  std::this_thread::sleep_for(kGap);
  const auto next_sent = SysClock::now();
  ASSERT_TRUE(testing::SendAll(kept, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto next = arrival(kept);
  EXPECT_GT(next, next_sent - kGap / 2) << "arrived " << ms(next_sent - next) << " before it was sent";

  // A body gathered without a thread.
  const auto header_sent = SysClock::now();
  ASSERT_TRUE(testing::SendAll(kept, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(kGap);
  const auto body_sent = SysClock::now();
  ASSERT_TRUE(testing::SendAll(kept, "ab"));
  const auto with_body = arrival(kept);
  EXPECT_LT(with_body, body_sent - kGap / 2) << "arrived " << ms(with_body - header_sent) << " after its header";
  EXPECT_GT(with_body, header_sent - kGap / 2) << ms(header_sent - with_body) << " before its header";
  close(kept);
  close(hold);
}

TEST(ServeThreadsTest, BodiesPastTheGatheringBudgetsWaitInTheKernelAndAllComplete) {
  // Eight bodies of 1 MiB against a share of 64 KiB a connection and 256
  // KiB for the server: the server reads no further while the budget is
  // spent, but one body at a time goes on past it, so all of them complete,
  // and a new client is served meanwhile.
  ServeOptions options;
  options.max_connections = 2;
  options.gather_share = 64 << 10;
  options.gather_budget = 256 << 10;
  options.handler = [](const Request& req, ResponseWriter& w) { w.Send(200, "ok " + std::to_string(req.body.size())); };
  const std::string port = ServeOnItsOwn(options);
  constexpr std::size_t kBody = 1 << 20;
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody, 'b');
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(testing::Connect(port));
    ASSERT_GE(fds.back(), 0);
  }
  // Half of each body first, from threads: a full window blocks the sender.
  std::vector<std::thread> senders;
  for (int fd : fds) {
    senders.emplace_back([&, fd] { testing::SendAll(fd, head + body.substr(0, kBody / 2)); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(testing::Fetch(port, "GET", "/new").status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  for (std::thread& t : senders) t.join();
  senders.clear();
  for (int fd : fds) {
    senders.emplace_back([&, fd] { testing::SendAll(fd, std::string_view(body).substr(kBody / 2)); });
  }
  const std::vector<Seen> answers = ReadAllToClose(fds, std::chrono::seconds(30));
  for (std::thread& t : senders) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_THAT(answers[i].text, StartsWith("HTTP/1.1 200 ")) << i;
    EXPECT_THAT(answers[i].text, HasSubstr("ok " + std::to_string(kBody))) << i;
  }
}

TEST(ServeGatheringTest, TimeLeftUnreadForWantOfRoomIsNotTheBodysTimeOut) {
  // One client sends a part of its body within its share and pauses;
  // another then takes the loan with a body sent steadily over about three
  // seconds; the first one's rest waits for the loan, unread, until then.
  // Its time-out (4 s) passes meanwhile, but the wait was the server's: it
  // is served whole, as is the other.
  ServeOptions options;
  options.gather_share = 64 << 10;
  options.body_timeout = std::chrono::seconds(4);
  options.handler = [](const Request& req, ResponseWriter& w) { w.Send(200, "ok " + std::to_string(req.body.size())); };
  const std::string port = ServeOnItsOwn(options);
  constexpr std::size_t kBody = 1 << 20;
  constexpr std::size_t kPiece = 32 << 10;
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody, 'b');
  const int waiting = testing::Connect(port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(testing::SendAll(waiting, head + body.substr(0, kPiece)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int lent = testing::Connect(port);
  ASSERT_GE(lent, 0);
  std::thread steady([&] {
    if (!testing::SendAll(lent, head)) return;
    for (std::size_t at = 0; at < kBody; at += kPiece) {
      if (!testing::SendAll(lent, std::string_view(body).substr(at, kPiece))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(90));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread rest([&] { testing::SendAll(waiting, std::string_view(body).substr(kPiece)); });
  const std::vector<Seen> answers = ReadAllToClose({waiting, lent}, std::chrono::seconds(60));
  steady.join();
  rest.join();
  EXPECT_THAT(answers[0].text, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answers[0].text, HasSubstr("ok " + std::to_string(kBody)));
  // The steady one has a second of its own time-out to spare: on a machine
  // too loaded for that it may be late, never unanswered.
  EXPECT_THAT(answers[1].text, StartsWith("HTTP/1.1 ")) << "the steady client";
}

TEST(ServeGatheringTest, HonestRequestsAreAnsweredBesideThoseThatHoldTheBudgets) {
  // Clients that hold what unfinished requests may take (bodies stopped
  // past their share until the budget is spent, a body that took the loan
  // and then trickles a byte at a time, bodies that trickle from the start,
  // pipelined requests begun and left) against budgets of 64 KiB a
  // connection and 256 KiB in all, with the holders' body time-out at 30 s:
  // every honest request (a small POST whose body comes after its header,
  // one that waits for 100 Continue, a 2 MiB body, a pipelined pair whose
  // second request comes in two writes) is answered well before any holder
  // times out, at once after its own last byte, holders that stopped giving
  // way to it (answered 408).
  constexpr std::size_t kShare = 64 << 10;
  constexpr std::size_t kBudget = 256 << 10;
  constexpr std::size_t kBig = 2 << 20;
  // What the fault costs (a holder's time-out) against a loaded machine.
  constexpr auto kCeiling = std::chrono::seconds(8);
  const std::string big_body(kBig, 'b');
  const auto head = [](std::string_view path, std::size_t length, std::string_view extra = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Holders {
    std::string_view name;
    // Opens the holders (their sockets go into `fds`); `trickle` is called
    // every 100 ms while the honest requests are sent.
    std::function<void(const std::string& port, std::vector<int>& fds)> open;
    std::function<void(const std::vector<int>& fds)> trickle;
  };
  const auto stalled_bodies = [&](const std::string& port, std::vector<int>& fds, int count) {
    for (int i = 0; i < count; ++i) {
      fds.push_back(testing::Connect(port));
      ASSERT_TRUE(testing::SendAll(fds.back(), head("/held", 1 << 20)));
      testing::SendWhatFits(fds.back(), kShare + (16 << 10));
    }
  };
  const Holders holders[] = {
      {"stalled bodies past the budget", [&](const std::string& port, std::vector<int>& fds) {
         stalled_bodies(port, fds, 2 * static_cast<int>(kBudget / kShare));
       },
       nullptr},
      {"a loan trickler beside stalled bodies",
       [&](const std::string& port, std::vector<int>& fds) {
         fds.push_back(testing::Connect(port));
         ASSERT_TRUE(testing::SendAll(fds.back(), head("/loan", 4 << 20)));
         testing::SendWhatFits(fds.back(), 1 << 20);
         stalled_bodies(port, fds, static_cast<int>(kBudget / kShare));
       },
       [](const std::vector<int>& fds) { (void)!send(fds.front(), "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT); }},
      {"slow bodies",
       [&](const std::string& port, std::vector<int>& fds) {
         for (int i = 0; i < 16; ++i) {
           fds.push_back(testing::Connect(port));
           ASSERT_TRUE(testing::SendAll(fds.back(), head("/slow", 1 << 20)));
         }
       },
       [](const std::vector<int>& fds) {
         for (int fd : fds) (void)!send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
       }},
      {"pipelined rests", [&](const std::string& port, std::vector<int>& fds) {
         for (int i = 0; i < 16; ++i) {
           fds.push_back(testing::Connect(port));
           ASSERT_TRUE(testing::SendAll(fds.back(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\nPOST /rest HTTP/1.1\r\nHo"));
         }
       },
       nullptr},
  };
  struct Honest {
    std::string_view name;
    // Sends the request (on `fd`), the last write of which it times; gives
    // what must come back last, whole.
    std::function<std::string(int fd, Clock::time_point* last)> send;
  };
  const Honest honest[] = {
      {"small POST in two writes",
       [&](int fd, Clock::time_point* last) {
         EXPECT_TRUE(testing::SendAll(fd, head("/small", 39)));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         EXPECT_TRUE(testing::SendAll(fd, std::string(39, 's')));
         *last = Clock::now();
         return std::string("ok /small 39");
       }},
      {"Expect: 100-continue",
       [&](int fd, Clock::time_point* last) {
         EXPECT_TRUE(testing::SendAll(fd, head("/expect", 100, "Expect: 100-continue\r\n")));
         std::string got;
         EXPECT_TRUE(testing::ReadUntil(fd, &got, "100 Continue\r\n\r\n")) << got;
         EXPECT_TRUE(testing::SendAll(fd, std::string(100, 'e')));
         *last = Clock::now();
         return std::string("ok /expect 100");
       }},
      {"2 MiB body",
       [&](int fd, Clock::time_point* last) {
         // Written from a thread: the server reads it as it comes.
         std::thread writer([&] { EXPECT_TRUE(testing::SendAll(fd, head("/big", kBig) + big_body)); });
         writer.join();
         *last = Clock::now();
         return "ok /big " + std::to_string(kBig);
       }},
      {"pipelined pair in two writes",
       [&](int fd, Clock::time_point* last) {
         EXPECT_TRUE(testing::SendAll(fd, "GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHo"));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         EXPECT_TRUE(testing::SendAll(fd, "st: x\r\nContent-Length: 3\r\n\r\nabc"));
         *last = Clock::now();
         return std::string("ok /two 3");
       }},
  };
  for (const Holders& h : holders) {
    SCOPED_TRACE(h.name);
    ServeOptions options;
    options.gather_share = kShare;
    options.gather_budget = kBudget;
    options.body_timeout = std::chrono::seconds(30);
    options.handler = [](const Request& req, ResponseWriter& w) {
      w.Send(200, "ok " + req.path + " " + std::to_string(req.body.size()));
    };
    const std::string port = ServeOnItsOwn(options);
    std::vector<int> held;
    h.open(port, held);
    // Past the quiet after which a holder that sends nothing has stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    std::atomic<bool> done{false};
    std::thread trickling([&] {
      while (h.trickle && !done.load()) {
        h.trickle(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    for (const Honest& r : honest) {
      const int fd = testing::Connect(port);
      ASSERT_GE(fd, 0) << r.name;
      Clock::time_point last;
      const std::string want = r.send(fd, &last);
      std::string got;
      EXPECT_TRUE(testing::ReadUntil(fd, &got, want)) << r.name << ": " << got.substr(0, 200);
      EXPECT_LT(Clock::now() - last, kCeiling) << r.name;
      close(fd);
    }
    done = true;
    trickling.join();
    for (int fd : held) close(fd);
  }
}

TEST(ServeRunBudgetTest, NoRequestWaitsBehindAClientThatDoesNotRead) {
  // One connection (a 4 KiB receive buffer) pipelines a small GET and a
  // 5,000-byte POST whose answer is 8 MiB, and reads nothing: its answer
  // waits for it until the write time-out. Beside it, with a run budget of
  // 8 KiB, a 40-byte chunked POST and a 5 KiB POST are answered at once:
  // the holder's room went back when its answer was made, and a chunked
  // body is charged by what came, not by the body limit.
  constexpr auto kCeiling = std::chrono::seconds(5);  // the fault: the write time-out, 60 s
  ServeOptions options;
  options.run_budget = 8 << 10;
  auto big = std::make_shared<std::string>(8 << 20, 'a');
  options.handler = [big](const Request& req, ResponseWriter& w) {
    if (req.path == "/big") {
      w.Send(200, *big);
      return;
    }
    w.Send(200, "ok " + req.path + " " + std::to_string(req.body.size()));
  };
  const std::string port = ServeOnItsOwn(options);
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int small = 4096;
  setsockopt(holder, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(testing::SendAll(holder, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n"
                                       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                                           std::string(5000, 'p')));
  // Its answer is being written, and stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const struct {
    std::string_view name;
    std::string request, want;
  } honest[] = {
      {"chunked 40 bytes",
       "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'c') +
           "\r\n0\r\n\r\n",
       "ok /chunked 40"},
      {"5 KiB", "POST /five HTTP/1.1\r\nHost: x\r\nContent-Length: 5120\r\n\r\n" + std::string(5120, 'f'),
       "ok /five 5120"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& h : honest) {
      const int fd = testing::Connect(port);
      ASSERT_GE(fd, 0);
      const auto start = Clock::now();
      ASSERT_TRUE(testing::SendAll(fd, h.request));
      std::string got;
      EXPECT_TRUE(testing::ReadUntil(fd, &got, h.want)) << h.name << ": " << got.substr(0, 200);
      EXPECT_LT(Clock::now() - start, kCeiling) << h.name;
      close(fd);
    }
  }
  close(holder);
}

// A run budget of 8 KiB, 5 KiB of which a POST /hold holds (`holding` once
// it does) until `release` is set (10 s at most); other requests are
// answered "got" and their body's size. Gives the port.
std::string ServeHeldRoom(ServeOptions options, std::shared_ptr<std::atomic<bool>> holding,
                          std::shared_ptr<std::atomic<bool>> release) {
  options.run_budget = 8 << 10;
  options.handler = [holding, release](const Request& req, ResponseWriter& w) {
    if (req.path == "/hold") {
      *holding = true;
      for (int i = 0; i < 1000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      w.Send(200, "held");
      return;
    }
    w.Send(200, "got " + std::to_string(req.body.size()));
  };
  return ServeOnItsOwn(options);
}

// Requests of 6,000 bytes sent whole, past what the room held above leaves:
// one announced (it waits unread), one chunked (it waits read).
const std::pair<std::string_view, std::string> kPastTheHeldRoom[] = {
    {"announced", "POST /six HTTP/1.1\r\nHost: x\r\nContent-Length: 6000\r\n\r\n" + std::string(6000, 'a')},
    {"chunked",
     "POST /six HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1770\r\n" + std::string(6000, 'c') +
         "\r\n0\r\n\r\n"},
};

// Starts the POST /hold (on a thread of its own, joined by the caller) and
// waits until it holds its room.
std::thread HoldRoom(const std::string& port, const std::atomic<bool>& holding) {
  std::thread holder([port] { testing::Fetch(port, "POST", "/hold", std::string(5 << 10, 'h')); });
  for (int i = 0; i < 1000 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return holder;
}

TEST(ServeRunBudgetTest, AHalfClosedWholeRequestWaitingForRoomIsAnswered) {
  // Whole requests that wait for room in the run budget, whose clients
  // then shut their writing side down and read (nc -N, some HTTP/1.0
  // clients and proxies): a half-close is not a close. Once the room comes
  // each is answered.
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  const std::string port = ServeHeldRoom(ServeOptions(), holding, release);
  std::thread holder = HoldRoom(port, *holding);
  ASSERT_TRUE(holding->load());
  std::vector<int> fds;
  for (const auto& [name, request] : kPastTheHeldRoom) {
    fds.push_back(testing::Connect(port));
    ASSERT_GE(fds.back(), 0) << name;
    ASSERT_TRUE(testing::SendAll(fds.back(), request)) << name;
    shutdown(fds.back(), SHUT_WR);
  }
  // They wait, their clients' FIN seen meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  *release = true;
  holder.join();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    bool reset = false;
    const std::string got = testing::ReadToEnd(fds[i], std::chrono::seconds(10), &reset);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200")) << kPastTheHeldRoom[i].first << ": " << got.substr(0, 120);
    EXPECT_THAT(got, ::testing::EndsWith("got 6000")) << kPastTheHeldRoom[i].first;
    close(fds[i]);
  }
}

TEST(ServeRunBudgetTest, ARequestWhoseWaitForRoomEndsIsToldTheServerWasBusy) {
  // Whole requests that wait for room in the run budget past the body
  // time-out (1 s here) never ran, and their clients sent all they had to:
  // they are answered 503 with Retry-After, not 408.
  ServeOptions options;
  options.body_timeout = std::chrono::seconds(1);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  const std::string port = ServeHeldRoom(options, holding, release);
  std::thread holder = HoldRoom(port, *holding);
  ASSERT_TRUE(holding->load());
  for (const auto& [name, request] : kPastTheHeldRoom) {
    const int fd = testing::Connect(port);
    ASSERT_GE(fd, 0) << name;
    ASSERT_TRUE(testing::SendAll(fd, request)) << name;
    bool reset = false;
    const std::string got = testing::ReadToEnd(fd, std::chrono::seconds(10), &reset);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503")) << name << ": " << got.substr(0, 120);
    EXPECT_THAT(got, HasSubstr("\r\nRetry-After: ")) << name;
    close(fd);
  }
  *release = true;
  holder.join();
}

// Serves bodies past a share of 64 KiB (1 MiB for the server), each
// answered "got" and its size; gives the port.
std::string ServeBodySizes() {
  ServeOptions options;
  options.gather_share = 64 << 10;
  options.gather_budget = 1 << 20;
  options.handler = [](const Request& req, ResponseWriter& w) { w.Send(200, "got " + std::to_string(req.body.size())); };
  return ServeOnItsOwn(options);
}

TEST(ServeGatheringTest, UploadsFromThreadsOfOneProcessAreNeverCutAsStalled) {
  // Ten 4 MiB bodies past their share (64 KiB here, 1 MiB for the server)
  // sent from threads of this process while it is loaded (a spinning thread
  // per CPU), each pausing 1.5 s halfway, as a busy process pauses between
  // writes: every one is answered 200, none 408 "stopped sending".
  constexpr int kUploads = 10;
  constexpr std::size_t kBody = 4 << 20;
  const std::string port = ServeBodySizes();
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  const std::string chunk(256 << 10, 'u');
  std::vector<std::string> answers(kUploads);
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&, i] {
      const int fd = testing::Connect(port);
      if (fd < 0) return;
      bool ok = testing::SendAll(fd, "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(kBody) + "\r\n\r\n");
      for (std::size_t sent = 0; ok && sent < kBody; sent += chunk.size()) {
        if (sent == kBody / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ok = testing::SendAll(fd, chunk);
      }
      bool reset = false;
      answers[i] = testing::ReadToEnd(fd, std::chrono::seconds(60), &reset);
      close(fd);
    });
  }
  for (auto& t : uploads) t.join();
  done = true;
  for (auto& t : load) t.join();
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_THAT(answers[i], ::testing::StartsWith("HTTP/1.1 200")) << i << ": " << answers[i].substr(0, 120);
    EXPECT_THAT(answers[i], ::testing::EndsWith("got " + std::to_string(kBody))) << i;
  }
}

TEST(ServeGatheringTest, ATricklerKeepsTheLoanOnlyForASlice) {
  // A body past its share (64 KiB here) takes the loan and then comes at
  // 20 KiB/s, steadily: never stalled, it would keep the loan until its
  // last byte. Three 3 MiB uploads sent beside it at full speed are each
  // answered within seconds, the loan going on to them in slices; the
  // trickler, its loan back, is answered too once it ends.
  constexpr auto kCeiling = std::chrono::seconds(6);  // the fault: the trickle's 25 s
  constexpr std::size_t kTrickled = 600 << 10;
  const std::string port = ServeBodySizes();
  const int trickler = testing::Connect(port);
  ASSERT_GE(trickler, 0);
  ASSERT_TRUE(testing::SendAll(trickler, "POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(kTrickled) + "\r\n\r\n" + std::string(100 << 10, 't')));
  std::atomic<bool> done{false};
  std::size_t trickled = 100 << 10;
  std::thread trickling([&] {
    while (trickled < kTrickled && !done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!testing::SendAll(trickler, std::string(2 << 10, 't'))) break;
      trickled += 2 << 10;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  constexpr std::size_t kBody = 3 << 20;
  std::vector<std::string> answers(3);
  std::vector<Clock::duration> took(3);
  std::vector<std::thread> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.emplace_back([&, i] {
      const int fd = testing::Connect(port);
      if (fd < 0) return;
      const auto start = Clock::now();
      testing::SendAll(fd, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                               std::string(kBody, 'u'));
      EXPECT_TRUE(testing::ReadUntil(fd, &answers[i], "got " + std::to_string(kBody))) << answers[i].substr(0, 120);
      took[i] = Clock::now() - start;
      close(fd);
    });
  }
  for (auto& t : uploads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_LT(took[i], kCeiling) << i;
  done = true;
  trickling.join();
  ASSERT_TRUE(testing::SendAll(trickler, std::string(kTrickled - trickled, 't')));
  std::string got;
  EXPECT_TRUE(testing::ReadUntil(trickler, &got, "got " + std::to_string(kTrickled))) << got.substr(0, 120);
  close(trickler);
}

TEST(ServeGatheringTest, AWholeRequestGathersBesideSlowSteadySenders) {
  // Eight clients each send 1 MiB of a 10 MiB body at once, past what the
  // server's budget (4 MiB here) and the loan take, and then 17 KiB every
  // 2.5 s: just over what the stall rule asks, so none is cut. A 1 MiB
  // request (its own room and share) sent in one write beside them is
  // answered within seconds each time, not once they are done, and none of
  // the slow senders is answered.
  constexpr auto kCeiling = std::chrono::seconds(5);  // the fault: until the senders stop
  constexpr int kSenders = 8;
  constexpr std::size_t kFirst = 1 << 20;
  ServeOptions options;
  options.gather_budget = 4 << 20;
  options.handler = [](const Request& req, ResponseWriter& w) { w.Send(200, "got " + std::to_string(req.body.size())); };
  const std::string port = ServeOnItsOwn(options);
  std::vector<int> senders;
  std::vector<std::size_t> sent(kSenders, 0);
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(testing::Connect(port));
    ASSERT_GE(senders.back(), 0);
    ASSERT_TRUE(testing::SendAll(senders.back(), "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                     std::to_string(10 << 20) + "\r\n\r\n"));
  }
  // Their first MiB, as the sockets take it.
  const std::string first(kFirst, 's');
  for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    for (int i = 0; i < kSenders; ++i) {
      const ssize_t n = send(senders[i], first.data() + sent[i], kFirst - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::atomic<bool> done{false};
  std::thread steady([&] {
    const std::string step(17 << 10, 's');
    while (!done.load()) {
      for (int fd : senders) (void)!send(fd, step.data(), step.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 50 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  constexpr std::size_t kBody = 1 << 20;
  for (int round = 0; round < 3; ++round) {
    const int fd = testing::Connect(port);
    ASSERT_GE(fd, 0);
    timeval most{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &most, sizeof most);
    const auto start = Clock::now();
    std::thread writer([&] {
      testing::SendAll(fd, "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                               "\r\n\r\n" + std::string(kBody, 'w'));
    });
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(fd, &got, "got " + std::to_string(kBody))) << round << ": " << got.substr(0, 120);
    EXPECT_LT(Clock::now() - start, kCeiling) << round;
    writer.join();
    close(fd);
  }
  done = true;
  steady.join();
  int answered = 0;
  for (int fd : senders) {
    char buf[16];
    answered += recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
    close(fd);
  }
  EXPECT_EQ(answered, 0) << "slow senders were answered";
}

TEST(ServeGatheringTest, UnfinishedRequestsHoldNoMoreThanTheBudgetsFirstReadsIncluded) {
  // Two hundred clients each send the header of a 1 MiB body and as much of
  // it as the sockets take, and stop. By the server's own count, what it
  // holds of them never passes its budget (1 MiB here) and one share (what
  // a holder of the loan keeps when it hands it on), plus each one's own
  // room, plus one request lent (1 MiB body at most here): the first read
  // of each, on a serving thread, takes no more than it was granted. A new
  // client is served beside them.
  constexpr int kClients = 200;
  auto held = std::make_shared<HeldBytes>();
  ServeOptions options;
  options.gather_share = 64 << 10;
  options.gather_budget = 1 << 20;
  options.max_body_bytes = 1 << 20;
  options.held_requests = held;
  const std::string port = ServeOnItsOwn(options);
  const std::string head =
      "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(options.max_body_bytes) + "\r\n\r\n";
  std::vector<int> fds;
  std::size_t sent = 0;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(testing::Connect(port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(testing::SendAll(fds.back(), head));
    sent += testing::SendWhatFits(fds.back(), 256 << 10);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(testing::Fetch(port, "GET", "/new").status, 200);
  const std::size_t bound = options.gather_budget + options.gather_share + kClients * (kGatherOwn + head.size()) +
                            options.max_header_bytes + options.max_body_bytes;
  EXPECT_GT(sent, 4 * bound) << "the clients sent too little to show the bound";
  EXPECT_LE(held->peak(), bound);
  for (int fd : fds) close(fd);
}

TEST(ServeThreadsTest, Http2CallsArriveWhenTheirBytesComeNotWhenAThreadTakesThem) {
  // Every serving thread is held (HTTP/1.1 requests, let go 2 s on) while
  // an HTTP/2 connection sends a gRPC call and an HTTP request, each with a
  // 500 ms deadline, and a call without one: the wait for a thread counts
  // against the deadlines, as it does over HTTP/1.1, so the first two are
  // answered without running (DEADLINE_EXCEEDED, the `expired` answer) and
  // only the third runs. So it goes whether the connection is new then or
  // open already (one call answered, its socket watched between turns), and
  // for an upgrade sent meanwhile, whose request counts from its HTTP/1.1
  // bytes. A connection open before then stays idle for longer than a
  // deadline of 2 s, and a call with that deadline runs: idle time counts
  // for nothing. (Four threads: while all are taken, a connection woken by
  // frames that start nothing, as a SETTINGS acknowledgement, says goodbye,
  // and a smaller pool may have them all taken while the first call is
  // served.)
  struct Case {
    std::string name;
    testing::Via via;
    bool open_before;  // one call answered before the threads are held
    bool late;         // calls with deadlines sent while they are held (else only the one without)
  };
  const std::vector<Case> cases = {
      {"new connection", testing::Via::kHttp2, false, true},
      {"open connection", testing::Via::kHttp2, true, true},
      {"open upgraded connection", testing::Via::kH2c, true, true},
      {"upgrade while held", testing::Via::kH2c, false, true},
      {"idle connection", testing::Via::kHttp2, true, false},
  };
  const std::string empty = testing::GrpcPrefix(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = std::make_shared<std::atomic<int>>(0);
    struct Gate {
      absl::Mutex mu;
      int held = 0;
      bool free = false;
    };
    auto gate = std::make_shared<Gate>();
    ServeOptions options;
    options.max_connections = 4;
    options.handler = [ran, gate](const Request& req, ResponseWriter& w) {
      if (req.path == "/slow") {
        absl::MutexLock lock(&gate->mu);
        ++gate->held;
        gate->mu.AwaitWithTimeout(absl::Condition(&gate->free), absl::Seconds(60));
      } else {
        ++*ran;
      }
      w.Send(200, "ran");
    };
    options.expired = [](const Request& req, ResponseWriter& w) { w.Send(504, "late " + req.path); };
    auto table = std::make_shared<GrpcUnaryTable>();
    (*table)["/test.Svc/Run"] = [ran](CallContext&, std::string_view, std::string*) {
      ++*ran;
      return grpc::Status::OK;
    };
    options.grpc_unary = table;
    const std::string port = ServeOnItsOwn(options);
    testing::RawClient client(port);
    ASSERT_TRUE(client.connected());
    const bool upgrade = c.via == testing::Via::kH2c;
    auto answered = [&client](const std::vector<int32_t>& ids) {
      return client.PumpUntil(
          [&] {
            return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.streams[id].closed; });
          },
          std::chrono::seconds(20));
    };
    int expect_ran = 0;
    if (c.open_before) {
      const int32_t first = upgrade ? client.Upgrade("/first") : client.Open("/test.Svc/Run", empty, empty.size(), true);
      ASSERT_GT(first, 0);
      ASSERT_TRUE(answered({first}));
      EXPECT_EQ(client.streams[first].fields[upgrade ? ":status" : "grpc-status"], upgrade ? "200" : "0");
      ++expect_ran;
      // The SETTINGS acknowledged both ways before the threads are held.
      client.Settle(std::chrono::milliseconds(200));
    }
    std::vector<int> slow;
    for (int i = 0; i < options.max_connections; ++i) {
      slow.push_back(testing::Connect(port));
      ASSERT_TRUE(testing::SendAll(slow.back(), "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    const int threads = options.max_connections;
    const auto all_held = [&gate, threads] { return gate->held == threads; };
    {
      absl::MutexLock lock(&gate->mu);
      ASSERT_TRUE(gate->mu.AwaitWithTimeout(absl::Condition(&all_held), absl::Seconds(30)));
    }
    // Let go four deadlines on, while the calls sent now wait (an upgrade
    // waits here for its answer, which comes once a thread is free).
    std::jthread freeing([gate] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      absl::MutexLock lock(&gate->mu);
      gate->free = true;
    });
    int32_t grpc_late = -1;
    int32_t http_late = -1;
    if (c.late && upgrade && !c.open_before) {
      // Answered 101 once the thread is free: its request is stream 1.
      http_late = client.Upgrade("/late", {{"grpc-timeout", "500m"}});
      ASSERT_EQ(http_late, 1);
    } else if (c.late) {
      grpc_late = client.Open("/test.Svc/Run", empty, empty.size(), true, {{"grpc-timeout", "500m"}});
      http_late = client.OpenWith({{":method", "GET"},
                                   {":scheme", "http"},
                                   {":authority", "localhost"},
                                   {":path", "/late"},
                                   {"grpc-timeout", "500m"}},
                                  "", 0, true);
    }
    const int32_t timeless = client.Open("/test.Svc/Run", empty, empty.size(), true);
    ++expect_ran;
    std::vector<int32_t> ids = {timeless};
    for (int32_t id : {grpc_late, http_late}) {
      if (id > 0) ids.push_back(id);
    }
    ASSERT_TRUE(answered(ids));
    if (grpc_late > 0) {
      EXPECT_EQ(client.streams[grpc_late].fields["grpc-status"], "4");
      EXPECT_EQ(client.streams[grpc_late].fields["grpc-message"], "Deadline Exceeded");
    }
    if (http_late > 0) {
      EXPECT_EQ(client.streams[http_late].fields[":status"], "504");
      EXPECT_EQ(client.streams[http_late].body, "late /late");
    }
    EXPECT_EQ(client.streams[timeless].fields["grpc-status"], "0");
    EXPECT_EQ(ran->load(), expect_ran);
    for (int fd : slow) close(fd);
    if (!c.open_before) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const int32_t after_idle = client.Open("/test.Svc/Run", empty, empty.size(), true, {{"grpc-timeout", "2S"}});
    ASSERT_TRUE(answered({after_idle}));
    EXPECT_EQ(client.streams[after_idle].fields["grpc-status"], "0");
    EXPECT_EQ(ran->load(), expect_ran + 1);
  }
}

TEST(ServeThreadsTest, HeldAnswersComeBackWithinTheServersBudget) {
  // Eight connections that read nothing each ask for twenty answers of
  // 1 MB on a server whose answer budget for all its clients is 4 MiB: each
  // holds its own budget's worth at most, and once the server's is spent,
  // those whose clients took nothing (8 s with the protocol's windows: what
  // a reader at kLeastReadPace takes of a 64 KiB window) are closed, so by
  // the server's own count what it holds comes back within its budget (the
  // write time-out, a minute, is what a fault would cost). A new client is
  // served throughout.
  auto held = std::make_shared<HeldAnswers>();
  ServeOptions options;
  options.answer_budget = 4 << 20;
  options.held_answers = held;
  const std::string port = ServeBigAnswers(options);
  const std::string empty = testing::GrpcPrefix(0);
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::make_unique<testing::RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->SetReading(false);
    for (int i = 0; i < 20; ++i) clients.back()->Open("/test.Svc/Big", empty, empty.size(), true);
    clients.back()->Pump();
  }
  for (auto& client : clients) client->Settle(std::chrono::milliseconds(100));
  EXPECT_GT(held->peak(), options.answer_budget);
  EXPECT_LE(held->peak(), 8 * (kAnswerBudget + 2 * std::size_t{1000064}));
  const auto start = std::chrono::steady_clock::now();
  while (held->bytes() > options.answer_budget && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    for (auto& client : clients) client->Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(held->bytes(), options.answer_budget);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  testing::RawClient fresh(port);
  const int32_t id = fresh.Open("/test.Svc/Big", empty, empty.size(), true);
  ASSERT_TRUE(fresh.PumpUntil([&] { return fresh.streams[id].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(fresh.streams[id].fields["grpc-status"], "0");
  EXPECT_GT(fresh.streams[id].received, 1000000u);
}

TEST(ServeThreadsTest, PastTheServersAnswerBudgetSlowReadersKeepTheirConnections) {
  // Past the server's answer budget (1 MiB here), HTTP/2 clients that read
  // their answers at 16 KiB/s, giving window back as the protocol's clients
  // do (once half of a window was read: a step every two seconds), keep
  // their connections beside clients that read nothing, until those are
  // closed.
  auto held = std::make_shared<HeldAnswers>();
  ServeOptions options;
  options.answer_budget = 1 << 20;
  options.held_answers = held;
  const std::string port = ServeBigAnswers(options);
  const std::string empty = testing::GrpcPrefix(0);
  std::vector<std::unique_ptr<testing::RawClient>> idle, slow;
  for (int c = 0; c < 6; ++c) {
    idle.push_back(std::make_unique<testing::RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->SetReading(false);
    for (int i = 0; i < 4; ++i) idle.back()->Open("/test.Svc/Big", empty, empty.size(), true);
  }
  std::vector<int32_t> ids;
  for (int c = 0; c < 3; ++c) {
    slow.push_back(std::make_unique<testing::RawClient>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->SetReading(false);
    ids.push_back(slow.back()->Open("/test.Svc/Big", empty, empty.size(), true));
  }
  const auto start = Clock::now();
  std::size_t over = 0;  // turns that found the server past its budget
  const auto idle_left = [&] {
    return std::any_of(idle.begin(), idle.end(), [](const auto& c) { return !c->ended(); });
  };
  // Twelve seconds at least, and until the non-readers are closed (8 s after
  // their answers began to wait, on a loaded machine later), within a
  // ceiling far below the slow readers' whole answers (a minute).
  for (auto next = start; Clock::now() - start < std::chrono::seconds(12) ||
                          (idle_left() && Clock::now() - start < std::chrono::seconds(40));) {
    for (auto& c : idle) c->Pump();
    for (auto& c : slow) {
      c->Take(1638);
      c->Pump();
    }
    if (held->bytes() > options.answer_budget) ++over;
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  EXPECT_GT(over, 0u) << "the server's budget was never spent";
  for (std::size_t c = 0; c < slow.size(); ++c) {
    EXPECT_FALSE(slow[c]->ended()) << c;
    EXPECT_FALSE(slow[c]->streams[ids[c]].closed) << c << ": closed with " << slow[c]->streams[ids[c]].error;
    // Twelve seconds at 16 KiB/s, a window ahead.
    EXPECT_GT(slow[c]->streams[ids[c]].received, std::size_t{150000}) << c;
  }
  int closed = 0;
  for (auto& c : idle) closed += c->ended() ? 1 : 0;
  EXPECT_EQ(closed, static_cast<int>(idle.size()));
}

TEST(ServeThreadsTest, KeptConnectionsUnderPressureLoseNoRequest) {
  // Keep-alive HTTP/1.1 clients beside HTTP/2 connections whose slow calls
  // keep every serving thread taken (pressure): each request written on a
  // kept connection is answered on it, none is reset or cut off. New HTTP/2
  // clients whose first request comes a moment after their preface and
  // settings are answered too: a connection in its opening is not an idle
  // one to say goodbye to.
  ServeOptions options;
  options.max_connections = 4;
  options.handler = [](const Request& req, ResponseWriter& w) {
    if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.Send(200, "ok");
  };
  const std::string port = ServeOnItsOwn(options);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pressing;
  for (int t = 0; t < 2; ++t) {
    pressing.emplace_back([&] {
      while (!stop.load()) {
        testing::RawClient c(port);
        std::vector<int32_t> ids;
        for (int i = 0; i < 32; ++i) ids.push_back(c.OpenHttp("GET", "/slow"));
        c.PumpUntil(
            [&] {
              for (int32_t id : ids) {
                if (!c.streams[id].closed) return stop.load();
              }
              return true;
            },
            std::chrono::seconds(10));
      }
    });
  }
  std::atomic<int> failed{0}, answered{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 16; ++k) {
    clients.emplace_back([&] {
      int fd = testing::Connect(port);
      for (int i = 0; i < 25; ++i) {
        std::string got;
        if (!testing::SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n") || !testing::ReadUntil(fd, &got, "ok")) {
          ++failed;
          break;
        }
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      close(fd);
    });
  }
  const std::string call = testing::Http2RequestBytes("x", "GET", "/a", "", "", 1) + kClientGoodbye;
  // The preface (24 bytes) and the client's SETTINGS frame.
  const std::size_t opening = 24 + 9 + (Be32(call, 24) >> 8);
  std::vector<std::string> refusals;
  absl::Mutex refusals_mu;
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const int fd = testing::Connect(port);
        const bool sent = testing::SendAll(fd, std::string_view(call).substr(0, opening));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const Seen seen = sent && testing::SendAll(fd, std::string_view(call).substr(opening))
                              ? ReadToClose(fd, std::chrono::seconds(20))
                              : Seen{};
        close(fd);
        if (seen.text.find("ok") == std::string::npos) {
          absl::MutexLock lock(&refusals_mu);
          refusals.push_back(SaidGoodbyeBeforeAnyStream(seen.text) ? "goodbye before any stream" : "no answer");
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  for (auto& t : pressing) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), 16 * 25);
  EXPECT_EQ(refusals.size(), 0u) << absl::StrJoin(refusals, ", ");
}

TEST(ServeClosingTest, ClosingKeepsTheAnswersAlreadyWritten) {
  // A large answer to a last request, with more pipelined behind it that the
  // server never reads: the client still gets every byte of the answer,
  // although it starts reading late.
  ServeOptions options;
  options.handler = [](const Request&, ResponseWriter& w) { w.Send(200, std::string(kBigAnswer, 'b')); };
  int fd = testing::Connect(ServeOnItsOwn(options));
  ASSERT_TRUE(testing::SendAll(fd, "GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // As much of a next request as the buffers take: more than the server's
  // read buffer, which holds the rest of a header at most.
  ASSERT_GT(testing::SendWhatFits(fd, 1 << 20), size_t{64 << 10});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool reset;
  // Read to its end: 24 MB may take seconds on a loaded machine.
  std::string got = testing::ReadToEnd(fd, std::chrono::seconds(60), &reset);
  close(fd);
  EXPECT_FALSE(reset);
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.size() - body - 4, kBigAnswer);
}

TEST(ServeThreadsTest, ClosingConnectionsHoldNoThread) {
  // Two serving threads, and clients that the server closes after their
  // answers (asked with "Connection: close", refused, timed out) but that
  // go on sending a byte every 100 ms, or go quiet after a last few bytes.
  // Their closing waits hold no thread: each next client is served while all
  // those before it still trickle, and so is a new client after them. The
  // quiet ones are closed after the quiet time, the trickling ones at the
  // write time-out. Every bound is half the write time-out, which keeps it
  // seconds away both from what the server should do and from the fault it
  // tells (a thread held until the write time-out, a connection closed
  // while it sends or kept while it is quiet).
  constexpr auto kMost = std::chrono::seconds(10);
  ServeOptions options;
  options.max_connections = 2;
  options.write_timeout = kMost;
  options.header_timeout = std::chrono::milliseconds(300);
  const std::string port = ServeOnItsOwn(options);
  struct Case {
    std::string_view name;
    std::string_view request;
    std::string_view answer;  // its end
    bool trickle;
  };
  const Case cases[] = {
      {"closing GET", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nok", true},
      {"another closing GET", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nok", true},
      {"refused", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n400 Bad Request: invalid URL escape", true},
      {"header timed out", "GET /a HTTP/1.1\r\nHo", "\r\n\r\n408 Request Timeout", true},
      {"quiet after a closing GET", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nok",
       false},
      {"quiet after a refusal", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n400 Bad Request", false},
  };
  Closings closings;
  for (const Case& c : cases) {
    const int fd = testing::Connect(port);
    ASSERT_GE(fd, 0) << c.name;
    const auto start = Clock::now();
    ASSERT_TRUE(testing::SendAll(fd, c.request)) << c.name;
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(fd, &got, c.answer)) << c.name << ": " << got;
    // A thread held by a closing client frees up at the write time-out only.
    EXPECT_LT(Clock::now() - start, kMost / 2) << c.name;
    EXPECT_FALSE(closings.TricklingClosed()) << c.name << " was served only once a closing client was closed";
    if (!c.trickle) (void)!send(fd, "last", 4, MSG_NOSIGNAL);
    closings.Add(fd, c.trickle);
  }
  for (testing::Via via : {testing::Via::kHttp1, testing::Via::kHttp2}) {
    const auto start = Clock::now();
    EXPECT_EQ(testing::FetchVia(via, port, "GET", "/new").status, 200) << testing::ViaName(via);
    EXPECT_LT(Clock::now() - start, kMost / 2) << testing::ViaName(via);
  }
  EXPECT_FALSE(closings.TricklingClosed());
  const std::vector<Closings::Conn> closed = closings.AwaitClosed(kMost + std::chrono::seconds(20));
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const Closings::Conn& c = closed[i];
    ASSERT_NE(c.closed, Clock::time_point::max()) << cases[i].name;
    const auto lingered = c.closed - c.answered;
    if (c.trickle) {
      EXPECT_GE(lingered, kMost / 2) << cases[i].name << " was not kept while it sent";
    } else {
      // Found closed by its first look, 2 s in.
      EXPECT_LT(lingered, kMost / 2) << cases[i].name << " was kept while it was quiet";
    }
  }
}

TEST(ServeClosingTest, PastTheClosingBudgetAConnectionClosesAtOnce) {
  // A waiting budget of 4 leaves room for one closing connection. Two are
  // closed after their answers (each whole) and both go on sending: the one
  // that reached the closing set first (the serving threads decide which)
  // is kept there while it sends, up to the write time-out, a minute off;
  // the other is closed at once.
  ServeOptions options;
  options.max_waiting = 4;
  options.write_timeout = std::chrono::seconds(60);
  const std::string port = ServeOnItsOwn(options);
  Closings closings;
  for (int i = 0; i < 2; ++i) {
    const int fd = testing::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(fd, &got, "\r\n\r\nok")) << i << ": " << got;
    closings.Add(fd, true);
  }
  // Only the budget closes one before the write time-out.
  std::vector<Closings::Conn> seen = closings.AwaitAnyClosed(std::chrono::seconds(30));
  const auto closed = [](const Closings::Conn& c) { return c.closed != Clock::time_point::max(); };
  ASSERT_EQ(std::count_if(seen.begin(), seen.end(), closed), 1) << "one waits in the set, the other past it";
  const std::size_t kept = closed(seen[0]) ? 1 : 0;
  // The one in the set stays while it sends: four times the quiet time on.
  seen = closings.AwaitClosed(4 * internal::kLingerQuiet, kept);
  EXPECT_FALSE(closed(seen[kept])) << "connection " << kept << " was not kept while it sent";
}

TEST(ServeClosingTest, ClosingConnectionsCloseWhenServingEnds) {
  // A client closed after its answer that keeps sending would be kept for
  // the write time-out (a minute); when Serve ends, it is closed.
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  std::shared_ptr<Listener> l(std::move(*listener));
  ServeOptions options;
  options.handler = [](const Request&, ResponseWriter& w) { w.Send(200, "ok"); };
  std::thread serving([l, options] { Serve(*l, options); });
  std::string host, port;
  SplitHostPort(l->address(), &host, &port);
  Closings closings;
  const int fd = testing::Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(testing::ReadUntil(fd, &got, "\r\n\r\nok")) << got;
  closings.Add(fd, true);
  // Past the quiet time: it is kept because it sends.
  EXPECT_EQ(closings.AwaitClosed(std::chrono::seconds(1))[0].closed, Clock::time_point::max());
  shutdown(l->fd(), SHUT_RDWR);
  serving.join();
  const auto stopped = Clock::now();
  const Closings::Conn c = closings.AwaitClosed(std::chrono::seconds(20))[0];
  ASSERT_NE(c.closed, Clock::time_point::max());
  EXPECT_LT(c.closed - stopped, std::chrono::seconds(10));
}

TEST(ServeThreadsTest, IdleKeptConnectionsGiveWayToWaitingOnes) {
  // Two threads, both held by kept connections idle after one request, and
  // the default (minute-long) idle time-out: a third client is served at
  // once, an idle one giving its thread up for it. The kept connections stay
  // open, waiting without a thread, and are served when they ask again.
  ServeOptions options;
  options.max_connections = 2;
  const std::string port = ServeOnItsOwn(options);

  std::vector<int> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(testing::Connect(port));
    ASSERT_TRUE(testing::SendAll(kept.back(), "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(testing::ReadUntil(kept.back(), &got, "ok"));
  }
  int fd = testing::Connect(port);
  ASSERT_TRUE(testing::SendAll(fd, "GET /a HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(ReadToClose(fd, std::chrono::seconds(5)).text, StartsWith("HTTP/1.1 200 "));
  close(fd);
  for (int k : kept) {
    Seen s = ReadToClose(k, std::chrono::milliseconds(300));
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(s.text, "");
    ASSERT_TRUE(testing::SendAll(k, "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(k, &got, "ok")) << got;
    close(k);
  }
}

TEST(ServeStreamsTest, HeldStreamsWaitWithoutAThreadUntilTheirClientLeaves) {
  // Stream answers handed over to the transport (Hold) with nothing to send:
  // their handlers return at once, what their source gets later still goes
  // out, and a client that leaves drops its stream and frees its slot. One
  // HTTP/2 connection holds at most its share of the slots (2 of 32 here).
  struct Source {
    absl::Mutex mu;
    std::function<void()> wake;
    std::string pending;
    std::atomic<bool> dropped{false};
  };
  struct Held final : HeldStream {
    explicit Held(std::shared_ptr<Source> s) : source(std::move(s)) {}
    ~Held() override { source->dropped = true; }
    void Start(std::function<void()> wake) override {
      absl::MutexLock lock(&source->mu);
      source->wake = std::move(wake);
    }
    void Pump(ResponseWriter& w) override {
      std::string out;
      {
        absl::MutexLock lock(&source->mu);
        out.swap(source->pending);
      }
      if (!out.empty()) w.WriteChunk(out);
    }
    std::shared_ptr<Source> source;
  };
  static absl::Mutex sources_mu;
  static std::vector<std::shared_ptr<Source>> sources;
  static std::atomic<int> returned{0};
  ServeOptions options;
  options.max_connections = 64;
  options.handler = [](const Request&, ResponseWriter& w) {
    if (!w.ReserveStream() || !w.StartStream(200)) return;
    auto source = std::make_shared<Source>();
    {
      absl::MutexLock lock(&sources_mu);
      sources.push_back(source);
    }
    auto held = std::make_shared<Held>(source);
    if (!w.Hold(held)) PumpHere(*held, w, nullptr);
    ++returned;
  };
  const std::string port = ServeOnItsOwn(options);
  auto last_source = [](std::size_t count) -> std::shared_ptr<Source> {
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      {
        absl::MutexLock lock(&sources_mu);
        if (sources.size() >= count && returned.load() >= static_cast<int>(count)) return sources[count - 1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  };
  auto send = [](Source& source, const std::string& text) {
    std::function<void()> wake;
    {
      absl::MutexLock lock(&source.mu);
      source.pending += text;
      wake = source.wake;
    }
    if (wake) wake();
  };
  auto dropped_in_time = [](Source& source) {
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && !source.dropped.load();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return source.dropped.load();
  };

  // HTTP/1.1.
  int fd = testing::Connect(port);
  ASSERT_TRUE(testing::SendAll(fd, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(testing::ReadUntil(fd, &got, "\r\n\r\n"));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 "));
  auto first = last_source(1);
  ASSERT_NE(first, nullptr) << "the handler did not return";
  send(*first, "line one\n");
  EXPECT_TRUE(testing::ReadUntil(fd, &got, "line one\n")) << got;
  close(fd);
  EXPECT_TRUE(dropped_in_time(*first));

  // HTTP/2: two streams held, the third refused (the connection's share).
  {
    testing::RawClient c(port);
    const int32_t ids[] = {c.OpenHttp("GET", "/held"), c.OpenHttp("GET", "/held"), c.OpenHttp("GET", "/held")};
    c.PumpUntil([&] { return c.streams[ids[0]].fields.contains(":status") && c.streams[ids[1]].fields.contains(":status") &&
                             c.streams[ids[2]].closed; },
                std::chrono::seconds(20));
    std::vector<std::string> statuses;
    for (int32_t id : ids) statuses.push_back(c.streams[id].fields[":status"]);
    EXPECT_THAT(statuses, ::testing::UnorderedElementsAre("200", "200", "503"));
    auto held = last_source(3);
    ASSERT_NE(held, nullptr) << "the handlers did not return";
    send(*held, "line two\n");
    EXPECT_TRUE(c.PumpUntil(
        [&] {
          for (int32_t id : ids) {
            if (c.streams[id].body.find("line two") != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(20)));
  }
  // The client left: its streams are dropped.
  std::vector<std::shared_ptr<Source>> all;
  {
    absl::MutexLock lock(&sources_mu);
    all = sources;
  }
  for (auto& source : all) EXPECT_TRUE(dropped_in_time(*source));
}

TEST_F(ServeLimitsTest, Http2RequestsMeetTheSameBudgets) {
  using testing::Via;
  std::vector<std::pair<std::string, std::string>> many_fields;
  for (int i = 0; i < 40; ++i) many_fields.emplace_back("x-f" + std::to_string(i), std::string(1000, 'f'));
  const std::string over(2 << 20, 'b');
  struct Case {
    std::string name, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"long value", "/x", "", {{"x-long", std::string(40000, 'a')}}, 431},
      {"many fields", "/x", "", many_fields, 431},
      {"long target", "/" + std::string(9000, 'p'), "", {}, 414},
      {"declared body over the limit", "/x", over, {{"content-length", std::to_string(over.size())}}, 413},
      {"body over the limit", "/x", over, {}, 413},
      {"body within the limit", "/x", std::string(900 << 10, 'b'), {}, 200},
  };
  for (const Case& c : cases) {
    testing::Reply r = testing::FetchVia(Via::kHttp2, port_, "POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.protocol, "HTTP/2") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(Alive());
}

TEST_F(ServeLimitsTest, UpgradeToHttp2OnlyWhenItIsWellFormed) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\n";
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      {"upgrade", get + "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n", "HTTP/1.1 101 "},
      {"no settings", get + "Upgrade: h2c\r\n\r\n", "HTTP/1.1 200 "},
      {"two settings", get + "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\nHTTP2-Settings: AAMAAABk\r\n\r\n",
       "HTTP/1.1 200 "},
      {"settings not base64url", get + "Upgrade: h2c\r\nHTTP2-Settings: AAMA+/Bk\r\n\r\n", "HTTP/1.1 200 "},
      {"settings cut short", get + "Upgrade: h2c\r\nHTTP2-Settings: AAMAAA\r\n\r\n", "HTTP/1.1 200 "},
      // ENABLE_PUSH of 2.
      {"settings out of range", get + "Upgrade: h2c\r\nHTTP2-Settings: AAIAAAAC\r\n\r\n", "HTTP/1.1 200 "},
      // 33 entries: more than a SETTINGS frame may carry here.
      {"33 settings", get + "Upgrade: h2c\r\nHTTP2-Settings: " + [] {
         std::string entries;
         for (int i = 0; i < 33; ++i) entries += "AAMAAABk";
         return entries;
       }() + "\r\n\r\n",
       "HTTP/1.1 200 "},
      // Bytes after the request that cannot begin the preface: the client
      // goes on with HTTP/1.1.
      {"not the preface after it",
       get + "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n\r\nGET /y HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 200 "},
      {"another protocol", get + "Upgrade: websocket\r\nHTTP2-Settings: AAMAAABk\r\n\r\n", "HTTP/1.1 200 "},
      {"not named in Connection",
       "GET /x HTTP/1.1\r\nHost: localhost\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n\r\n", "HTTP/1.1 200 "},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n\r\n",
       "HTTP/1.0 200 "},
      // A body over the limit is refused as HTTP/1.1 refuses it.
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                              "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, c.request));
    std::string got;
    testing::ReadUntil(fd, &got, "\r\n\r\n");
    close(fd);
    EXPECT_THAT(got, StartsWith(c.status_line)) << c.name;
    if (c.status_line.find("101") != std::string::npos) {
      EXPECT_THAT(got, HasSubstr("Upgrade: h2c\r\n")) << c.name;
    }
  }
  // An upgraded request is answered on HTTP/2 as stream 1, its body included.
  testing::Reply r = testing::FetchVia(testing::Via::kH2c, port_, "POST", "/x", std::string(5000, 'b'));
  EXPECT_EQ(r.protocol, "HTTP/2");
  EXPECT_EQ(r.body, "ok 5000");

  // A client that is answered 101 and then sends no preface still gets
  // stream 1's answer (a HEADERS frame on stream 1), then a goodbye.
  int fd = Connect();
  ASSERT_TRUE(testing::SendAll(fd, get + "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(testing::ReadUntil(fd, &got, "\r\n\r\n"));
  ASSERT_THAT(got, StartsWith("HTTP/1.1 101 "));
  ASSERT_TRUE(testing::SendAll(fd, "GET /z HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Seen after = ReadToClose(fd);
  close(fd);
  got += after.text;
  EXPECT_TRUE(after.closed);
  bool answered = false;
  for (std::size_t at = got.find("\r\n\r\n") + 4; at + 9 <= got.size();) {
    const std::size_t len = (std::size_t{static_cast<uint8_t>(got[at])} << 16) |
                            (std::size_t{static_cast<uint8_t>(got[at + 1])} << 8) | static_cast<uint8_t>(got[at + 2]);
    answered = answered || (got[at + 3] == 1 && got[at + 8] == 1);  // HEADERS on stream 1
    at += 9 + len;
  }
  EXPECT_TRUE(answered);
}

TEST_F(ServeLimitsTest, Http2ClientThatReadsNothingLosesItsStream) {
  // An endless answer over HTTP/2 to a client that gives no window back: the
  // answer waits here for at most its budget, and once the client has taken
  // nothing for the write time-out the stream ends and so does the handler.
  endless_ended_ = false;
  int fd = testing::SendUnread(port_, "GET", "/endless", "", "", 1);
  ASSERT_GE(fd, 0);
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && !endless_ended_.load();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(endless_ended_.load());
  close(fd);
  EXPECT_TRUE(Alive());
}

// A raw client's frame on the socket beside its session (frames that touch
// no HPACK state).
std::string RawFrame(uint8_t type, uint32_t stream, const std::string& payload) {
  return testing::Frame(type, 0, stream, payload);
}

TEST_F(ServeLimitsTest, Http2ConnectionsWithNothingInFlightEndWhateverTheySend) {
  // Once nothing is in flight, the idle time-out runs whatever frames keep
  // coming: PINGs, window updates for a stream long closed, the bytes of a
  // body past its time-out. Each connection is told goodbye and closed.
  struct Case {
    std::string name;
    std::function<void(testing::RawClient&, int32_t)> nudge;
    bool trickle;
  } cases[] = {
      {"PINGs", [](testing::RawClient& c, int32_t) { c.Ping(); }, false},
      {"frames for a closed stream",
       [](testing::RawClient& c, int32_t id) {
         testing::SendAll(c.fd(), RawFrame(8, static_cast<uint32_t>(id), std::string("\0\0\0\1", 4)));
       },
       false},
      {"a trickled body", [](testing::RawClient& c, int32_t id) { c.Extend(id, c.streams[id].limit + 1); }, true},
  };
  for (const Case& c : cases) {
    testing::RawClient client(port_);
    ASSERT_TRUE(client.connected());
    int32_t id = c.trickle ? client.OpenWith({{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"},
                                              {":path", "/a"}},
                                             "", 1, false)
                           : client.OpenHttp("GET", "/a");
    const auto start = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() - start < std::chrono::seconds(5)) {
      c.nudge(client, id);
      client.PumpUntil([&] { return client.goaway(); }, std::chrono::milliseconds(50));
      ended = client.goaway() || client.ended();
    }
    EXPECT_TRUE(ended) << c.name;
    if (c.trickle) {
      EXPECT_EQ(client.streams[id].fields[":status"], "408") << c.name;
    }
  }
  EXPECT_TRUE(Alive());
}

TEST(ServeHostileTest, NewClientsAreServedBesideHostileHttp2Connections) {
  // Twice as many hostile HTTP/2 connections of each kind as there are
  // serving threads (8), with the default time-outs: none of them keeps a
  // new client waiting for a thread. Streams held open take at most half
  // the threads (the others are answered 503).
  ServeOptions options;
  options.max_connections = 8;
  options.handler = [](const Request& req, ResponseWriter& w) {
    if (req.path == "/stream") {
      bool ok = w.StartStream(200);
      for (int i = 0; ok && i < 600; ++i) {
        ok = w.WriteChunk("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    w.Send(200, "ok");
  };
  const std::string port = ServeOnItsOwn(options);
  enum class Kind { kPreface, kIdle, kPings, kTrickle, kStream };
  const std::pair<Kind, std::string> kinds[] = {{Kind::kPreface, "preface only"},
                                                {Kind::kIdle, "idle after a request"},
                                                {Kind::kPings, "PINGs"},
                                                {Kind::kTrickle, "a trickled body"},
                                                {Kind::kStream, "a stream held open"}};
  for (const auto& [kind, name] : kinds) {
    std::vector<std::unique_ptr<testing::RawClient>> hostile;
    std::vector<int32_t> ids;
    std::vector<int> raw;
    for (int i = 0; i < 16; ++i) {
      if (kind == Kind::kPreface) {
        raw.push_back(testing::Connect(port));
        testing::SendAll(raw.back(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawFrame(4, 0, ""));
        continue;
      }
      hostile.push_back(std::make_unique<testing::RawClient>(port));
      testing::RawClient& c = *hostile.back();
      if (kind == Kind::kTrickle) {
        ids.push_back(c.OpenWith({{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"},
                                  {":path", "/a"}},
                                 "", 1, false));
      } else if (kind == Kind::kIdle || kind == Kind::kStream) {
        ids.push_back(c.OpenHttp("GET", kind == Kind::kStream ? "/stream" : "/a"));
      } else {
        ids.push_back(0);
      }
      c.PumpUntil(
          [&] {
            if (kind == Kind::kIdle) return c.streams[ids.back()].closed;
            if (kind == Kind::kStream) return c.streams[ids.back()].fields.contains(":status");
            return true;
          },
          std::chrono::seconds(2));
    }
    // The hostile clients keep at it while new clients come.
    std::atomic<bool> stop{false};
    std::thread keep([&] {
      while (!stop.load()) {
        for (std::size_t i = 0; i < hostile.size(); ++i) {
          if (kind == Kind::kPings) hostile[i]->Ping();
          if (kind == Kind::kTrickle) hostile[i]->Extend(ids[i], hostile[i]->streams[ids[i]].limit + 1);
          hostile[i]->PumpUntil([] { return false; }, std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (testing::Via via : {testing::Via::kHttp1, testing::Via::kHttp2}) {
      const auto start = Clock::now();
      testing::Reply r = testing::FetchVia(via, port, "GET", "/a");
      EXPECT_EQ(r.status, 200) << name << " over " << testing::ViaName(via);
      // The default time-outs (10 s and more) would free a thread: a wait
      // of several seconds is a lock-out, a loaded machine takes less.
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << name << " over " << testing::ViaName(via);
    }
    stop = true;
    keep.join();
    if (kind == Kind::kStream) {
      int held = 0, refused = 0;
      for (std::size_t i = 0; i < hostile.size(); ++i) {
        const std::string status = hostile[i]->streams[ids[i]].fields[":status"];
        held += status == "200" ? 1 : 0;
        refused += status == "503" ? 1 : 0;
      }
      EXPECT_EQ(held, 4) << name;
      EXPECT_EQ(refused, 12) << name;
    }
    for (int fd : raw) close(fd);
  }
}

TEST(ServeClosingTest, Http2CallsRunningWhenServingEndsFinishWithinTheGrace) {
  // When Serve ends (its listener shut down), HTTP/2 connections are told
  // goodbye: a call running then still answers within the grace (its 300 ms
  // take a tenth of it), one that runs past it ends with its connection,
  // at the grace.
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  std::shared_ptr<Listener> l(std::move(*listener));
  std::atomic<int> running{0};
  std::atomic<bool> forever_ended{false};
  ServeOptions options;
  options.shutdown_grace = std::chrono::seconds(3);
  options.handler = [&](const Request& req, ResponseWriter& w) {
    running++;
    if (req.path == "/forever") {
      while (!req.client_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      forever_ended = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Send(200, "done");
  };
  std::thread serving([l, options] { Serve(*l, options); });
  std::string host, port;
  SplitHostPort(l->address(), &host, &port);
  testing::RawClient quick(port), forever(port);
  int32_t a = quick.OpenHttp("GET", "/slow");
  int32_t b = forever.OpenHttp("GET", "/forever");
  ASSERT_TRUE(quick.PumpUntil([&] { return running.load() >= 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(forever.PumpUntil([&] { return running.load() >= 2; }, std::chrono::seconds(20)));
  shutdown(l->fd(), SHUT_RDWR);
  serving.join();
  ASSERT_TRUE(quick.PumpUntil([&] { return quick.streams[a].closed; }, std::chrono::seconds(20)));
  EXPECT_TRUE(quick.goaway());
  EXPECT_EQ(quick.streams[a].fields[":status"], "200");
  EXPECT_EQ(quick.streams[a].body, "done");
  const auto start = Clock::now();
  forever.PumpUntil([&] { return forever.ended(); }, std::chrono::seconds(30));
  EXPECT_TRUE(forever.goaway());
  EXPECT_TRUE(forever.ended());
  EXPECT_LT(Clock::now() - start, options.shutdown_grace + std::chrono::seconds(10));
  for (int i = 0; i < 2000 && !forever_ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(forever_ended.load());
  EXPECT_FALSE(forever.streams[b].fields.contains(":status"));
}

}  // namespace
}  // namespace http
