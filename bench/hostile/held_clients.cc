// What clients that hold the dev port cost a new one, on a running
// `tessaro dev` with the example project in memory (bench/hostile/run starts
// it). A new client's latency (connect, GET /emulator/info, whole answer),
// over HTTP/1.1 and over HTTP/2, median and 90th percentile of 30 each
// (beside one-byte openings, one each every 100 ms for 12 s: past the 10 s
// header time-out that closes them; a client that comes after a pause finds
// the machine's caches and CPUs cold and takes about twice as long, so such
// rows are set beside the idle server's paced the same way):
//   - on the idle server, back to back and one every 100 ms;
//   - beside 1,100 held stream routes (GET /emulator/stream_issues with
//     nothing pending), each on its own connection over HTTP/1.1, then over
//     HTTP/2; and again once their clients have gone;
//   - beside 1,100 connections that each sent one byte ("G", or "P" of the
//     HTTP/2 preface), reopened as the server closes them;
//   - beside 1,100 HTTP/1.1 requests whose body does not come (a header of
//     100,000 bytes of body and none of it, one byte of it every 5 s,
//     `Expect: 100-continue` and nothing, a chunked body stopped after a
//     chunk) and 1,100 pipelined requests begun after a whole one, each
//     reopened as the server closes it (goal: within 2 x idle, no client
//     over 1 s).
// Then the server's peak resident memory while one HTTP/2 connection that
// reads nothing (no window given back) holds one call whose answer cannot
// leave and sends 30 bodies of 16 MiB on further streams; and while 200
// HTTP/2 connections that read nothing ask for 100 answers of about 1 MB
// each, beside 200 HTTP/1.1 connections that ask for one each and read
// nothing (goal: at most 3 x per connection).
// Then unfinished requests: how long honest requests (a small POST in two
// writes, bodies of 100 KB and 2 MiB, a pipelined pair in two writes) wait
// after their last byte beside 70 connections that each sent 1 MiB of a
// 10 MiB body and stopped, and beside one that took the loan past the
// budget and trickles a byte every 2 s (goal: within 1 s); the server's peak
// RSS while 1,000 clients each write 1 MiB of a body and stop (goal: within
// the stated bound, 64 MiB + 2 MiB + 16 KiB each + one request); and how
// many of 20 HTTP/2 clients reading a 1 MB answer at 16 KiB/s the server closes beside
// 300 that read none of theirs and reconnect every 3 s (goal: 0).
// With `honest`, what the budgets cost honest clients alone: a 40-byte
// chunked POST and a 5 KiB POST beside one and nine clients that pipeline
// GET /emulator/info and a 5,000-byte query answered with about 8.5 MB and
// read nothing (a 9 MiB POST beside the nine); 5 KiB POSTs over HTTP/1.1
// and HTTP/2 beside an HTTP/2 connection that reads nothing and is given
// room in the run budget for a 9 MiB call it cannot start; ten 60 MiB
// uploads from threads of one process (how many answered 408, goal 0) and
// a whole 1 MiB request beside 70 stalled bodies and beside 70 that send
// 17 KiB every 2.5 s; three 3 MiB uploads beside a 20 KiB/s loan trickler
// (goal: each within 1 s); the peak RSS of 100 ad-hoc inserts of 135 KB
// waiting for the in-memory store's lock, over HTTP/1.1 and over HTTP/2, and
// that over the bodies; and beside 300 such inserts, GET /emulator/info
// behind a 6,000-byte POST waiting for room on one HTTP/2 connection, and
// half-closed whole 6,000-byte POSTs (how many answered, goal 5).
//
//   bench_held_clients PORT PID [unfinished|honest]   (PID: the server's;
//   `unfinished`: the rows of unfinished requests and slow readers alone)

#include <fcntl.h>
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
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile/rss.h"
#include "lib/base/format.h"
#include "lib/http/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using http::testing::RawClient;

const std::string kIssues = "/emulator/stream_issues?serviceId=movies";
const std::string kGraphql = "/v1/projects/local/locations/local/services/movies:executeGraphql";

// A socket connected within two seconds, or -1.
int ConnectSoon(const std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, 2000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Reads from `fd` until `done` says the answer is whole, the connection
// ends or five seconds have passed; true for `done`.
bool ReadAnswer(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    if (done(got)) return true;
  }
  return false;
}

// A new client's GET /emulator/info on its own connection, over HTTP/1.1 or
// HTTP/2 (prior knowledge): true when the whole answer came. Connecting and
// reading are bounded, so a server that takes no more connections costs
// seconds, not the minutes of a plain connect.
bool NewClient(const std::string& port, bool http2) {
  int fd = ConnectSoon(port);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = false;
  if (!http2) {
    ok = http::testing::SendAll(fd, "GET /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
         ReadAnswer(fd, [](const std::string& got) {
           const std::size_t head = got.find("\r\n\r\n");
           const std::size_t length = got.find("Content-Length: ");
           return got.rfind("HTTP/1.1 200 ", 0) == 0 && head != std::string::npos && length != std::string::npos &&
                  got.size() >= head + 4 + std::strtoul(got.c_str() + length + 16, nullptr, 10);
         });
  } else {
    // :method GET, :scheme http, :authority and :path as literals.
    const std::string path = "/emulator/info", authority = "127.0.0.1";
    const std::string block = "\x82\x86" + std::string(1, '\x41') + static_cast<char>(authority.size()) + authority +
                              std::string(1, '\x44') + static_cast<char>(path.size()) + path;
    using http::testing::Frame;
    ok = http::testing::SendAll(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, block)) &&
         ReadAnswer(fd, [](const std::string& got) {
           // Stream 1 ended (HEADERS or DATA with END_STREAM), not reset.
           for (std::size_t at = 0; at + 9 <= got.size();) {
             const std::size_t len = (std::size_t{static_cast<unsigned char>(got[at])} << 16) |
                                     (std::size_t{static_cast<unsigned char>(got[at + 1])} << 8) |
                                     static_cast<unsigned char>(got[at + 2]);
             if (at + 9 + len > got.size()) return false;
             const int type = got[at + 3];
             const bool stream1 = got[at + 8] == 1 && !got[at + 5] && !got[at + 6] && !got[at + 7];
             if ((type == 0 || type == 1) && stream1 && (got[at + 4] & 1)) return true;
             at += 9 + len;
           }
           return false;
         });
  }
  close(fd);
  return ok;
}

// Median and 90th percentile of new clients over each protocol (`n` each
// at least, one of each every 100 ms until `seconds` have passed when it is
// given), and how many got no whole answer (within two seconds to connect
// and five to answer; the fourth ends the row).
struct Latency {
  double median[2], p90[2], most[2];
  int samples = 0;
  int failed = 0;
};

Latency NewClients(const std::string& port, int n = 30, double seconds = 0) {
  Latency out;
  std::vector<double> ms[2];
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // A server that locks new clients out shows it by a few failures; the row
  // stops there rather than waiting ten seconds for each.
  while ((static_cast<int>(ms[0].size()) < n || Clock::now() < end) && out.failed < 4) {
    for (int v = 0; v < 2; ++v) {
      const auto start = Clock::now();
      const bool ok = NewClient(port, v == 1);
      ms[v].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      out.failed += !ok;
    }
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int v = 0; v < 2; ++v) {
    std::sort(ms[v].begin(), ms[v].end());
    out.median[v] = ms[v][ms[v].size() / 2];
    out.p90[v] = ms[v][ms[v].size() * 9 / 10];
    out.most[v] = ms[v].back();
  }
  out.samples = static_cast<int>(ms[0].size());
  return out;
}

// The idle server's figures, clients back to back and paced.
Latency idle, idle_paced;

// A row; `paced`: its clients came one every 100 ms.
void Row(const std::string& what, const Latency& l, bool paced, const std::string& note = "") {
  const Latency& base = paced ? idle_paced : idle;
  std::printf(
      "  %-48s HTTP/1.1 median %7.2f ms p90 %7.2f ms max %7.1f ms (x%.1f)   HTTP/2 median %7.2f ms p90 %7.2f ms max "
      "%7.1f ms (x%.1f)",
      what.c_str(), l.median[0], l.p90[0], l.most[0], l.median[0] / base.median[0], l.median[1], l.p90[1], l.most[1],
      l.median[1] / base.median[1]);
  if (l.failed) std::printf("   %d of %d failed", l.failed, 2 * l.samples);
  if (!note.empty()) std::printf("   %s", note.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// Whether the answer on `fd` has begun with "HTTP/1.1 200" (within 100 ms).
bool Began200(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  if (poll(&p, 1, 100) != 1) return false;
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

// 1,100 HTTP/1.1 connections each send `opening`; unless they hold stream
// routes they are reopened as the server closes them while the new clients
// are measured (`trickle`: and send one more byte every 5 s).
enum class Held { kStream, kReopened, kTrickled };
void RawOpenings(const std::string& port, const std::string& opening, const std::string& what,
                 Held held_as = Held::kReopened) {
  const bool renew = held_as != Held::kStream;
  std::vector<int> fds;
  for (int i = 0, failed = 0; i < 1100 && failed < 3; ++i) {
    int fd = ConnectSoon(port);
    if (fd >= 0 && http::testing::SendAll(fd, opening)) {
      fds.push_back(fd);
    } else {
      ++failed;
      if (fd >= 0) close(fd);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread keep([&] {
    auto trickled = Clock::now();
    while (renew && !stop.load()) {
      if (held_as == Held::kTrickled && Clock::now() - trickled >= std::chrono::seconds(5)) {
        trickled = Clock::now();
        for (int fd : fds) http::testing::SendAll(fd, "x");
      }
      for (int& fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (stop.load() || poll(&p, 1, 0) != 1) continue;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        close(fd);
        fd = ConnectSoon(port);
        if (fd >= 0 && http::testing::SendAll(fd, opening)) ++reopened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One-byte openings are measured past the header time-out (10 s), when
  // the server closes them and they come back.
  const Latency l = NewClients(port, 30, renew ? 12 : 0);
  stop = true;
  keep.join();
  std::string note = std::to_string(fds.size()) + " connected";
  if (renew) {
    note += ", " + std::to_string(reopened.load()) + " reopened";
  } else {
    int held = 0;
    for (int fd : fds) held += Began200(fd);
    note += ", " + std::to_string(held) + " held, the rest refused";
  }
  Row(what, l, renew, note);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (!renew) Row(what + ", gone", NewClients(port), false);
}

// 1,100 HTTP/2 connections, each with one stream route, pumped as the
// clients are measured.
void Http2StreamRoutes(const std::string& port) {
  std::vector<std::unique_ptr<RawClient>> hostile;
  std::vector<int32_t> ids;
  for (int i = 0; i < 1100; ++i) {
    hostile.push_back(std::make_unique<RawClient>(port));
    ids.push_back(hostile.back()->OpenHttp("GET", kIssues));
    hostile.back()->Pump();
  }
  // Every stream answered or refused, within 15 s for all of them.
  const auto end = Clock::now() + std::chrono::seconds(15);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    RawClient& c = *hostile[i];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    c.PumpUntil([&] { return c.streams[ids[i]].fields.contains(":status"); },
                std::max(left, std::chrono::milliseconds(1)));
  }
  std::atomic<bool> stop{false};
  std::thread keep([&] {
    while (!stop.load()) {
      for (std::size_t i = 0; i < hostile.size() && !stop.load(); ++i) hostile[i]->Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const Latency l = NewClients(port);
  stop = true;
  keep.join();
  int held = 0;
  for (std::size_t i = 0; i < hostile.size(); ++i) held += hostile[i]->streams[ids[i]].fields[":status"] == "200";
  Row("1,100 HTTP/2 stream routes", l, false, std::to_string(held) + " held, the rest refused");
  hostile.clear();
  Row("1,100 HTTP/2 stream routes, gone", NewClients(port), false);
}

// Peak resident memory while one connection that reads nothing holds a call
// whose answer (about 2.2 MB: past the client's 64 KiB window and the
// connection's answer budget, so no further call starts) cannot leave and
// sends 30 bodies of 16 MiB on further streams.
// A film whose title is 100,000 characters: aliased lists of the films
// make answers of about 1 MB.
void InsertLongTitle(const std::string& port) {
  const std::string title(100000, 't');
  http::testing::Fetch(port, "POST", kGraphql,
                       R"({"query":"mutation { movie_insert(data: {title: \")" + title +
                           R"(\", releaseYear: 2016, genre: \"g\"}) }"})",
                       {{"Content-Type", "application/json"}});
}

void HeldBodies(const std::string& port, const std::string& pid) {
  InsertLongTitle(port);
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "http"},
                                                                 {":authority", "localhost"},
                                                                 {":path", kGraphql},
                                                                 {"content-type", "application/json"}};
  PeakRss rss(pid);
  const long before = rss.before();
  RawClient client(port);
  client.SetReading(false);
  std::string query = R"({"query":"query {)";
  for (int i = 0; i < 22; ++i) query += " a" + std::to_string(i) + ": movies { title }";
  query += R"( }"})";
  const int32_t stuck = client.OpenWith(post, query, query.size(), true);
  client.PumpUntil([&] { return client.streams[stuck].received > 0; }, std::chrono::seconds(10));
  const std::size_t sent_before = client.SentTotal();
  std::vector<int32_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(client.OpenWith(post, "", 16 << 20, true));
  client.Settle(std::chrono::milliseconds(1000));
  const std::size_t taken = client.SentTotal() - sent_before;
  const long held_peak = rss.peak();
  client.SetReading(true);
  client.PumpUntil(
      [&] {
        return client.streams[stuck].closed &&
               std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.streams[id].closed; });
      },
      std::chrono::seconds(60));
  rss.Stop();
  int answered = 0;
  for (int32_t id : ids) answered += !client.streams[id].fields[":status"].empty();
  std::printf(
      "  30 x 16 MiB bodies behind an unread answer   peak RSS %6.1f MB (before %6.1f MB, +%.1f MB); "
      "the server took %.1f MiB of 480 MiB while held; %d of 30 answered once read\n",
      static_cast<double>(held_peak) / 1024, static_cast<double>(before) / 1024,
      static_cast<double>(held_peak - before) / 1024, static_cast<double>(taken) / (1 << 20), answered);
}

// The server's peak resident memory while the connections `open` makes are
// kept, until it has not risen for 3 s (the calls they asked for have all
// answered as far as they can; at most 90 s), less what it had before, in
// KiB; then `close` ends them.
long PeakGrowth(const std::string& pid, const std::function<void()>& open, const std::function<void()>& close) {
  PeakRss rss(pid);
  open();
  const auto start = Clock::now();
  long last = rss.peak();
  auto risen = Clock::now();
  while (Clock::now() - risen < std::chrono::seconds(3) && Clock::now() - start < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (rss.peak() > last + 1024) {
      last = rss.peak();
      risen = Clock::now();
    }
  }
  close();
  rss.Stop();
  return rss.peak() - rss.before();
}

// 200 connections that read nothing ask for answers of about 1 MB: over
// HTTP/2, 100 requests each with the protocol's 64 KiB windows never given
// back; over HTTP/1.1, one request each (its thread writes as much as the
// sockets take and waits). The server's peak growth per connection.
void UnreadAnswers(const std::string& port, const std::string& pid) {
  constexpr int kConnections = 200;
  std::string query = R"({"query":"query {)";
  for (int i = 0; i < 10; ++i) query += " a" + std::to_string(i) + ": movies { title }";
  query += R"( }"})";
  const std::size_t answer =
      http::testing::Fetch(port, "POST", kGraphql, query, {{"Content-Type", "application/json"}}).body.size();
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "http"},
                                                                 {":authority", "localhost"},
                                                                 {":path", kGraphql},
                                                                 {"content-type", "application/json"}};
  std::vector<int> fds;
  const long h1 = PeakGrowth(
      pid,
      [&] {
        const std::string request = "POST " + kGraphql +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(query.size()) + "\r\n\r\n" + query;
        for (int c = 0; c < kConnections; ++c) {
          const int fd = ConnectSoon(port);
          if (fd < 0) continue;
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, 2000) == 1) (void)!write(fd, request.data(), request.size());
          fds.push_back(fd);
        }
      },
      [&] {
        for (int fd : fds) close(fd);
      });
  // HTTP/1.1 first: memory the allocator kept from the larger HTTP/2 row
  // would hide its growth.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int h2_ended = 0;
  std::vector<std::unique_ptr<RawClient>> clients;
  const long h2 = PeakGrowth(
      pid,
      [&] {
        for (int c = 0; c < kConnections; ++c) {
          clients.push_back(std::make_unique<RawClient>(port));
          clients.back()->SetReading(false);
          for (int i = 0; i < 100; ++i) clients.back()->OpenWith(post, query, query.size(), true);
          clients.back()->Pump();
        }
      },
      [&] {
        for (auto& client : clients) {
          for (int i = 0; i < 40 && client->Pump(); ++i) {
          }
          h2_ended += client->ended() || client->goaway();
        }
        clients.clear();
      });
  const double h2_each = static_cast<double>(h2) / kConnections / 1024;
  const double h1_each = static_cast<double>(h1) / kConnections / 1024;
  std::printf(
      "  %d connections reading none of %zu-byte answers: HTTP/2 (100 each) peak +%.1f MB, %.2f MB each "
      "(%d ended by the server's answer budget); HTTP/1.1 (1 each) peak +%.1f MB, %.2f MB each; x %.2f (goal <= 3)\n",
      kConnections, answer, static_cast<double>(h2) / 1024, h2_each, h2_ended, static_cast<double>(h1) / 1024, h1_each,
      h1_each > 0 ? h2_each / h1_each : 0.0);
}

// Sockets that each write `head` (a request header) and `body` bytes of a
// body that never ends, as the server takes them, from one thread, until
// each has written all of its own or Stop. With `head_first` the header
// comes alone, 200 ms before the body, so that the server reads the body as
// it comes rather than with the header.
class Holders {
 public:
  Holders(const std::string& port, int count, const std::string& head, std::size_t body, bool head_first)
      : bytes_(head) {
    bytes_.append(body, 'h');
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectSoon(port);
      if (fd >= 0 && (!head_first || http::testing::SendAll(fd, head))) {
        conns_.push_back({fd, head_first ? head.size() : 0});
      } else if (fd >= 0) {
        close(fd);
      }
    }
    writer_ = std::thread([this, head_first] {
      if (head_first) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      while (!stop_.load()) {
        bool left = false;
        for (Conn& c : conns_) {
          if (c.sent == bytes_.size()) continue;
          const ssize_t n =
              send(c.fd, bytes_.data() + c.sent, bytes_.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.sent += static_cast<std::size_t>(n);
          if (n == 0 || (n < 0 && errno != EAGAIN)) c.sent = bytes_.size();
          left = left || c.sent < bytes_.size();
        }
        if (!left) written_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Holders() {
    Stop();
    for (const Conn& c : conns_) close(c.fd);
  }
  void Stop() {
    if (!stop_.exchange(true)) writer_.join();
  }
  // Sends one more byte on the first socket.
  void Trickle() { (void)!send(conns_.front().fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT); }
  // Sends `bytes` more on every socket, as far as it takes them now.
  void Step(std::size_t bytes) {
    const std::string step(bytes, 's');
    for (const Conn& c : conns_) (void)!send(c.fd, step.data(), step.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::size_t sent() const {
    std::size_t n = 0;
    for (const Conn& c : conns_) n += c.sent;
    return n;
  }
  // How many the server answered 408 (looked at once Stop was called).
  int answered_late() const {
    int late = 0;
    for (const Conn& c : conns_) {
      char buf[64];
      const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      late += n >= 12 && std::string(buf, 12) == "HTTP/1.1 408";
    }
    return late;
  }
  std::size_t size() const { return conns_.size(); }

 private:
  struct Conn {
    int fd;
    std::size_t sent;
  };
  std::string bytes_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> written_{false};
  std::thread writer_;
};

const std::string kHeldHead = "POST /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(10 << 20) + "\r\n\r\n";

// The slowest of `reps` honest requests of each kind, in ms from its own
// last byte to its whole answer (the route answers at once: 404, a body
// read whole first), beside what holds the server's gathering budgets.
void HonestRequests(const std::string& port, const std::string& what, Holders& holders,
                    const std::function<void()>& meanwhile = nullptr) {
  struct Kind {
    std::string name;
    std::vector<std::string> writes;  // 50 ms apart
  };
  const auto post = [](std::size_t length) {
    return "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::vector<Kind> kinds = {
      {"small split POST", {post(39), std::string(39, 's')}},
      {"100 KB body", {post(100000) + std::string(100000, 'b')}},
      {"2 MiB body", {post(2 << 20) + std::string(2 << 20, 'b')}},
      {"split pipelined pair",
       {"GET /bench/one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /bench/two HTTP/1.1\r\nHo",
        "st: 127.0.0.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"}},
  };
  std::string row = "  honest requests beside " + what + ": slowest of 5 after its last byte";
  for (const Kind& k : kinds) {
    double most = 0;
    int failed = 0;
    for (int rep = 0; rep < 5; ++rep) {
      if (meanwhile) meanwhile();
      const int fd = ConnectSoon(port);
      if (fd < 0) {
        ++failed;
        continue;
      }
      bool sent = true;
      for (std::size_t i = 0; i < k.writes.size() && sent; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Written from a thread while this one reads nothing: the server
        // takes a large body as it comes.
        std::thread writer([&] { sent = http::testing::SendAll(fd, k.writes[i]); });
        writer.join();
      }
      const auto last = Clock::now();
      const bool answered = sent && ReadAnswer(fd, [&](const std::string& got) {
        // Every answer of the request (two for a pipelined pair) whole.
        std::size_t at = 0, answers = 0;
        for (std::size_t head; (head = got.find("\r\n\r\n", at)) != std::string::npos; ++answers) {
          const std::size_t length = got.find("Content-Length: ", at);
          if (length == std::string::npos || length > head) return false;
          at = head + 4 + std::strtoul(got.c_str() + length + 16, nullptr, 10);
          if (at > got.size()) return false;
        }
        return answers >= (k.name == "split pipelined pair" ? 2u : 1u);
      });
      close(fd);
      if (!answered) ++failed;
      most = std::max(most, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
    }
    row += base::Sprintf("; %s %.1f ms", k.name, most);
    if (failed) row += base::Sprintf(" (%d of 5 unanswered within 5 s)", failed);
  }
  std::printf("%s\n", row.c_str());
  std::fflush(stdout);
}

// Honest requests beside 70 connections that each sent 1 MiB of a 10 MiB
// body and stopped (past the server's 64 MiB budget), and beside one that
// took the loan past the budget and trickles a byte every 2 s (goal: each
// within 1 s of its last byte).
void GatheringHolders(const std::string& port) {
  {
    Holders holders(port, 70, kHeldHead, 1 << 20, true);
    // Past the quiet after which a holder has stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    HonestRequests(port, "70 body holders (1 MiB of 10 MiB each)", holders);
    holders.Stop();
    std::printf("    (%zu connected, %.1f MiB sent, %d answered 408)\n", holders.size(),
                static_cast<double>(holders.sent()) / (1 << 20), holders.answered_late());
  }
  {
    Holders holders(port, 1, kHeldHead, 4 << 20, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    auto trickled = Clock::now();
    HonestRequests(port, "a loan trickler (4 MiB, then a byte every 2 s)", holders, [&] {
      if (Clock::now() - trickled < std::chrono::seconds(2)) return;
      trickled = Clock::now();
      holders.Trickle();
    });
    holders.Stop();
    std::printf("    (%.1f MiB sent, %d answered 408)\n", static_cast<double>(holders.sent()) / (1 << 20),
                holders.answered_late());
  }
}

// The server's peak growth while 1,000 clients each write 1 MiB of a 10 MiB
// body and stop (the stated bound: 64 MiB and two shares of 1 MiB, 16 KiB
// each, one request).
void UnfinishedBodies(const std::string& port, const std::string& pid) {
  std::unique_ptr<Holders> holders;
  std::size_t sent = 0;
  const long grown = PeakGrowth(
      pid, [&] { holders = std::make_unique<Holders>(port, 1000, kHeldHead, 1 << 20, false); },
      [&] {
        holders->Stop();
        sent = holders->sent();
        holders.reset();
      });
  std::printf("  1,000 unfinished bodies of 1 MiB: peak RSS +%.1f MB (clients sent %.1f MiB; bound %.1f MiB)\n",
              static_cast<double>(grown) / 1024, static_cast<double>(sent) / (1 << 20),
              64.0 + 2.0 + 1000 * 16.0 / 1024 + 64.0);
  std::fflush(stdout);
}

// HTTP/2 clients that read a 1 MB answer at 16 KiB/s, giving window back as
// the protocol's clients do, beside 300 connections that read none of theirs
// and reconnect every 3 s, past the server's answer budget: how many of the
// slow readers the server closed in 20 s (goal 0).
void SlowReaders(const std::string& port, const std::string& pid) {
  std::string query = R"({"query":"query {)";
  for (int i = 0; i < 10; ++i) query += " a" + std::to_string(i) + ": movies { title }";
  query += R"( }"})";
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "http"},
                                                                 {":authority", "localhost"},
                                                                 {":path", kGraphql},
                                                                 {"content-type", "application/json"}};
  std::atomic<bool> stop{false};
  std::atomic<int> renewed{0};
  PeakRss rss(pid);
  std::thread hostile([&] {
    std::vector<std::unique_ptr<RawClient>> clients(300);
    std::vector<Clock::time_point> since(clients.size());
    while (!stop.load()) {
      for (std::size_t c = 0; c < clients.size() && !stop.load(); ++c) {
        if (clients[c] == nullptr || Clock::now() - since[c] >= std::chrono::seconds(3)) {
          renewed += clients[c] != nullptr;
          clients[c] = std::make_unique<RawClient>(port);
          clients[c]->SetReading(false);
          for (int i = 0; i < 100; ++i) clients[c]->OpenWith(post, query, query.size(), true);
          since[c] = Clock::now();
        }
        clients[c]->Pump();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::unique_ptr<RawClient>> slow;
  std::vector<int32_t> ids;
  for (int c = 0; c < 20; ++c) {
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->SetReading(false);
    ids.push_back(slow.back()->OpenWith(post, query, query.size(), true));
  }
  const auto start = Clock::now();
  for (auto next = start; Clock::now() - start < std::chrono::seconds(20);) {
    for (auto& c : slow) {
      c->Take(1638);
      c->Pump();
    }
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  stop = true;
  hostile.join();
  rss.Stop();
  int closed = 0;
  std::size_t read = 0;
  for (std::size_t c = 0; c < slow.size(); ++c) {
    const RawClient::Stream& s = slow[c]->streams[ids[c]];
    closed += slow[c]->ended() || slow[c]->goaway() || (s.closed && s.error != 0);
    read += s.received;
  }
  std::printf(
      "  20 HTTP/2 clients reading at 16 KiB/s beside 300 non-readers renewed every 3 s: %d closed in 20 s (goal 0), "
      "%.0f KB read each; %d non-readers renewed; peak RSS +%.1f MB\n",
      closed, static_cast<double>(read) / slow.size() / 1000, renewed.load(),
      static_cast<double>(rss.peak() - rss.before()) / 1024);
  std::fflush(stdout);
}


// What the budgets cost honest clients (`honest`): the slowest of 5 after
// its last byte of a 40-byte chunked POST and a 5 KiB POST beside one and
// beside nine connections (4 KiB receive buffers) that each pipeline GET
// /emulator/info and a 5,000-byte query whose answer is about 8.5 MB and
// read nothing, and a 9 MiB POST beside the nine (goal: within 1 s).
// A socket connected within two seconds whose writes wait (at most 10 s
// for room), or -1.
int ConnectSending(const std::string& port) {
  const int fd = ConnectSoon(port);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval most{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &most, sizeof most);
  return fd;
}

std::string AnsweredWithin(const std::string& port, const std::string& request, double* ms) {
  const int fd = ConnectSending(port);
  if (fd < 0) return "no connection";
  bool sent = true;
  std::thread writer([&] { sent = http::testing::SendAll(fd, request); });
  writer.join();
  const auto last = Clock::now();
  const bool answered = sent && ReadAnswer(fd, [](const std::string& got) {
    const std::size_t head = got.find("\r\n\r\n");
    const std::size_t length = got.find("Content-Length: ");
    return head != std::string::npos && length != std::string::npos && length < head &&
           got.size() >= head + 4 + std::strtoul(got.c_str() + length + 16, nullptr, 10);
  });
  close(fd);
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
  return answered ? "" : "unanswered within 5 s";
}

// An ad-hoc insert of 2,000 films (135 KB).
std::string InsertBody() {
  std::string items;
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) items += ", ";
    items += R"({title: \"bench movie )" + std::to_string(i) + R"(\", releaseYear: 2000, genre: \"drama\"})";
  }
  return R"({"query":"mutation { movie_insertMany(data: [)" + items + R"(]) }"})";
}

std::string Http1Post(const std::string& body) {
  return "POST " + kGraphql + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `count` aliased lists of the films (each about 100 KB answered, with the
// long title), padded to `size` bytes if shorter (past the 4 KiB of a small
// body, a query holds room in the run budget while its answer is made).
std::string AliasesQuery(int count, std::size_t size = 0) {
  std::string query = R"({"query":"query {)";
  for (int i = 0; i < count; ++i) query += " a" + std::to_string(i) + ": movies { title }";
  if (query.size() + 3 < size) query += std::string(size - query.size() - 3, ' ');
  return query + R"(}"})";
}

// An HTTP/2 POST's header block.
std::vector<std::pair<std::string, std::string>> H2Post(const std::string& path) {
  return {{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path},
          {"content-type", "application/json"}};
}

void NonReaders(const std::string& port) {
  const std::string query = AliasesQuery(85, 5000);
  const std::string holder_bytes = "GET /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST " + kGraphql +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
  const std::string honest = "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = honest + "Transfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'c') + "\r\n0\r\n\r\n";
  const std::string five = honest + "Content-Length: 5120\r\n\r\n" + std::string(5120, 'f');
  const std::string nine = honest + "Content-Length: " + std::to_string(9 << 20) + "\r\n\r\n" + std::string(9 << 20, 'n');
  for (int count : {1, 9}) {
    std::vector<int> holders;
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && http::testing::SendAll(fd, holder_bytes)) {
        holders.push_back(fd);
      } else {
        close(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string row = base::Sprintf("  beside %d non-reader%s (8.5 MB answer each): slowest of 5", count,
                                    count == 1 ? "" : "s");
    std::vector<std::pair<std::string, const std::string*>> kinds = {{"chunked 40 B", &chunked}, {"5 KiB", &five}};
    if (count == 9) kinds.push_back({"9 MiB", &nine});
    for (const auto& [name, request] : kinds) {
      double most = 0;
      int failed = 0;
      for (int rep = 0; rep < 5; ++rep) {
        double ms = 0;
        failed += !AnsweredWithin(port, *request, &ms).empty();
        most = std::max(most, ms);
      }
      row += base::Sprintf("; %s %.1f ms", name, most);
      if (failed) row += base::Sprintf(" (%d of 5 unanswered within 5 s)", failed);
    }
    std::printf("%s\n", row.c_str());
    std::fflush(stdout);
    for (int fd : holders) close(fd);
  }
}

// Ten 60 MiB POSTs at full speed from threads of this process, three
// times: how many were answered 408 (goal 0); and a whole 1 MiB request
// beside 70 stalled bodies (goal: within 1 s of its last byte).
void Uploads(const std::string& port) {
  const std::string request = "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(60 << 20) + "\r\n\r\n" + std::string(60 << 20, 'u');
  std::string row = "  ten 60 MiB uploads from threads of one process, answered 408 in each of 3 runs:";
  double slowest = 0;
  for (int run = 0; run < 3; ++run) {
    std::atomic<int> late{0}, failed{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        const int fd = ConnectSending(port);
        if (fd < 0 || !http::testing::SendAll(fd, request)) {
          ++failed;
          if (fd >= 0) close(fd);
          return;
        }
        std::string got;
        ReadAnswer(fd, [&](const std::string& g) {
          got = g;
          return g.find("\r\n\r\n") != std::string::npos;
        });
        close(fd);
        if (got.rfind("HTTP/1.1 408", 0) == 0) {
          ++late;
        } else if (got.empty()) {
          ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    row += base::Sprintf(" %d", late.load());
    if (failed) row += base::Sprintf(" (+%d failed)", failed.load());
  }
  std::printf("%s (slowest run %.1f s)\n", row.c_str(), slowest);
  std::fflush(stdout);
  Holders holders(port, 70, kHeldHead, 1 << 20, true);
  // Past the quiet after which a holder has stopped.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string whole = "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(1 << 20) + "\r\n\r\n" + std::string(1 << 20, 'w');
  double most = 0;
  int failed = 0;
  for (int rep = 0; rep < 5; ++rep) {
    double ms = 0;
    failed += !AnsweredWithin(port, whole, &ms).empty();
    most = std::max(most, ms);
  }
  holders.Stop();
  std::printf("  a whole 1 MiB request beside 70 stalled bodies: slowest of 5 %.1f ms%s\n", most,
              failed ? base::Sprintf(" (%d of 5 unanswered within 5 s)", failed).c_str() : "");
  std::fflush(stdout);
  // The same beside 70 that go on sending, 17 KiB every 2.5 s: just over
  // what the stall rule asks (16 KiB in 3 s), so none is to be cut.
  Holders steady(port, 70, kHeldHead, 1 << 20, true);
  std::atomic<bool> stop{false};
  std::thread stepping([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    while (!stop.load()) {
      steady.Step(17 << 10);
      for (int i = 0; i < 50 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  most = 0;
  failed = 0;
  for (int rep = 0; rep < 5; ++rep) {
    double ms = 0;
    failed += !AnsweredWithin(port, whole, &ms).empty();
    most = std::max(most, ms);
  }
  stop = true;
  stepping.join();
  steady.Stop();
  std::printf("  a whole 1 MiB request beside 70 slow senders (17 KiB every 2.5 s): slowest of 5 %.1f ms%s (%d of them "
              "answered 408)\n",
              most, failed ? base::Sprintf(" (%d of 5 unanswered within 5 s)", failed).c_str() : "",
              steady.answered_late());
  std::fflush(stdout);
}

// 5 KiB POSTs over HTTP/1.1 and HTTP/2 beside an HTTP/2 connection that
// reads nothing (its 64 KiB windows never given back) and is given room in
// the run budget for a call it cannot start: it sends a 9 MiB body but its
// last byte; another client's 9 KB query holds room while its 40 MB answer
// is made (about a second); meanwhile the connection sends a small query
// answered with about 8.5 MB and the body's last byte (goal: each within
// 1 s).
void UnstartableRoom(const std::string& port) {
  RawClient h2(port);
  h2.SetReading(false);
  constexpr std::size_t kNine = 9 << 20;
  const int32_t nine = h2.OpenWith(H2Post("/bench/honest"), "", kNine - 1, false);
  h2.PumpUntil([&] { return h2.streams[nine].sent == kNine - 1; }, std::chrono::seconds(30));
  const std::string large = AliasesQuery(400), small = AliasesQuery(85);
  std::thread other([&] {
    double ms = 0;
    AnsweredWithin(port, Http1Post(large), &ms);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The query first (it starts), then the body's last byte (its call asks
  // for room, while the query's answer is not made yet).
  const int32_t query = h2.OpenWith(H2Post(kGraphql), small, small.size(), true);
  h2.PumpUntil([&] { return h2.streams[query].sent == small.size(); }, std::chrono::seconds(5));
  h2.streams[nine].end = true;
  h2.Extend(nine, kNine);
  for (int i = 0; i < 100 && h2.Pump(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  other.join();
  const std::string five(5120, 'f');
  std::string row = "  5 KiB POSTs beside an HTTP/2 connection given room it cannot start (9 MiB body, 8.5 MB unread): "
                    "slowest of 5";
  for (const bool over_h2 : {false, true}) {
    double most = 0;
    int failed = 0;
    for (int rep = 0; rep < 5; ++rep) {
      double ms = 0;
      if (over_h2) {
        const auto start = Clock::now();
        failed += http::testing::FetchVia(http::testing::Via::kHttp2, port, "POST", "/bench/honest", five).status == 0;
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      } else {
        failed += !AnsweredWithin(port, "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5120\r\n\r\n" + five,
                                  &ms)
                       .empty();
      }
      most = std::max(most, ms);
    }
    row += base::Sprintf("; %s %.1f ms", over_h2 ? "HTTP/2" : "HTTP/1.1", most);
    if (failed) row += base::Sprintf(" (%d of 5 unanswered)", failed);
  }
  std::printf("%s\n", row.c_str());
  std::fflush(stdout);
}

// Three 3 MiB uploads at full speed beside a body that took the loan
// (1.5 MiB at once) and comes on at 20 KiB/s for 20 s: the slowest, from
// its first byte to its answer (goal: within 1 s).
void Trickler(const std::string& port) {
  const int fd = ConnectSending(port);
  if (fd < 0) return;
  http::testing::SendAll(fd, "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(8 << 20) + "\r\n\r\n" + std::string(3 << 19, 't'));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (auto end = Clock::now() + std::chrono::seconds(20); !stop.load() && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)!send(fd, std::string(2 << 10, 't').data(), 2 << 10, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string upload = "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(3 << 20) + "\r\n\r\n" + std::string(3 << 20, 'u');
  std::vector<double> took(3, 0);
  std::vector<int> answered(3, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      const auto start = Clock::now();
      const int up = ConnectSending(port);
      if (up < 0) return;
      http::testing::SendAll(up, upload);
      // Up to 30 s: the trickle's 20 s are the fault.
      for (int tries = 0; tries < 6 && !answered[i]; ++tries) {
        answered[i] = ReadAnswer(up, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
      }
      close(up);
      took[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  trickle.join();
  close(fd);
  std::printf("  three 3 MiB uploads beside a 20 KiB/s loan trickler: slowest %.1f ms (%d of 3 answered)\n",
              *std::max_element(took.begin(), took.end()), answered[0] + answered[1] + answered[2]);
  std::fflush(stdout);
}

// 100 ad-hoc inserts of 2,000 movies (135 KB each) sent at once, each on
// its own connection, over HTTP/1.1 and over HTTP/2: they wait for the
// in-memory store's lock one after another; the server's peak growth, and
// that over the bodies sent.
void StoreLockBodies(const std::string& port, const std::string& pid) {
  const std::string body = InsertBody();
  constexpr int kCount = 100;
  for (const bool h2 : {false, true}) {
    PeakRss rss(pid);
    int answered = 0;
    const auto end = Clock::now() + std::chrono::seconds(120);
    if (h2) {
      std::vector<std::unique_ptr<RawClient>> clients;
      std::vector<int32_t> ids;
      for (int i = 0; i < kCount; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ids.push_back(clients.back()->OpenWith({{":method", "POST"},
                                                {":scheme", "http"},
                                                {":authority", "localhost"},
                                                {":path", kGraphql},
                                                {"content-type", "application/json"}},
                                               body, body.size(), true));
      }
      while (answered < kCount && Clock::now() < end) {
        answered = 0;
        for (std::size_t c = 0; c < clients.size(); ++c) {
          clients[c]->Pump();
          answered += clients[c]->streams[ids[c]].closed || clients[c]->ended();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      std::vector<int> fds;
      std::vector<std::thread> senders;
      for (int i = 0; i < kCount; ++i) {
        const int fd = ConnectSending(port);
        if (fd < 0) continue;
        fds.push_back(fd);
        senders.emplace_back([fd, &body] { http::testing::SendAll(fd, Http1Post(body)); });
      }
      for (auto& t : senders) t.join();
      for (int fd : fds) {
        bool reset = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        answered += !http::testing::ReadToEnd(fd, std::max(left, std::chrono::milliseconds(1)), &reset).empty();
        close(fd);
      }
    }
    rss.Stop();
    const double grown = static_cast<double>(rss.peak() - rss.before()) * 1024;
    std::printf("  %d inserts of %.0f KB waiting for the store's lock over %s: peak RSS +%.1f MB, %.1fx the bodies "
                "(%d answered)\n",
                kCount, static_cast<double>(body.size()) / 1000, h2 ? "HTTP/2" : "HTTP/1.1", grown / 1e6,
                grown / (static_cast<double>(kCount) * static_cast<double>(body.size())), answered);
    std::fflush(stdout);
  }
}

// Beside 300 ad-hoc inserts of 135 KB (five times the run budget's 8 MiB)
// that wait for the in-memory store's lock one after another, for seconds:
// on one HTTP/2 connection a 6,000-byte POST and then GET /emulator/info,
// how long each waits (goal for the GET: within 1 s); and five 6,000-byte POSTs
// sent whole (announced or chunked) whose clients then shut their writing
// side down and read, how many are answered (goal: 5).
void BesideInserts(const std::string& port) {
  const std::string body = InsertBody();
  std::vector<std::thread> inserts;
  const auto launched = Clock::now();
  std::atomic<long> last_ns{0};
  for (int i = 0; i < 300; ++i) {
    inserts.emplace_back([&] {
      const int fd = ConnectSending(port);
      if (fd < 0) return;
      bool reset = false;
      if (http::testing::SendAll(fd, Http1Post(body))) http::testing::ReadToEnd(fd, std::chrono::seconds(60), &reset);
      close(fd);
      const long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - launched).count();
      for (long seen = last_ns.load(); ns > seen && !last_ns.compare_exchange_weak(seen, ns);) {
      }
    });
  }
  // Those waiting for room have waited past the patience (1 s): no large
  // body passes them now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Half-closed whole requests, read on a thread of their own.
  int answered = 0;
  double slowest = 0;
  std::thread half_closed([&] {
    std::vector<int> fds;
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 5; ++i) {
      const int fd = ConnectSending(port);
      if (fd < 0) continue;
      const std::string head = "POST /bench/honest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      http::testing::SendAll(fd, i % 2 == 0 ? head + "Content-Length: 6000\r\n\r\n" + std::string(6000, 'a')
                                            : head + "Transfer-Encoding: chunked\r\n\r\n1770\r\n" +
                                                  std::string(6000, 'c') + "\r\n0\r\n\r\n");
      shutdown(fd, SHUT_WR);
      fds.push_back(fd);
      sent.push_back(Clock::now());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      bool reset = false;
      const std::string got = http::testing::ReadToEnd(fds[i], std::chrono::seconds(30), &reset);
      answered += got.rfind("HTTP/1.1 ", 0) == 0;
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
      close(fds[i]);
    }
  });
  // Neither needs the store: the large one waits for room, the small one
  // for nothing.
  RawClient h2(port);
  const auto start = Clock::now();
  const int32_t large = h2.OpenWith(H2Post("/bench/honest"), "", 6000, true);
  for (int i = 0; i < 5; ++i) {
    h2.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  const auto small_start = Clock::now();
  const int32_t small = h2.OpenHttp("GET", "/emulator/info");
  double small_ms = 0, large_ms = 0;
  h2.PumpUntil(
      [&] {
        if (small_ms == 0 && h2.streams[small].closed) {
          small_ms = std::chrono::duration<double, std::milli>(Clock::now() - small_start).count();
        }
        if (large_ms == 0 && h2.streams[large].closed) {
          large_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        return small_ms > 0 && large_ms > 0;
      },
      std::chrono::seconds(30));
  half_closed.join();
  for (auto& t : inserts) t.join();
  std::printf("  beside 300 inserts of 135 KB waiting for the store's lock (the last answered after %.1f s): on one "
              "HTTP/2 connection GET /emulator/info behind a 6,000-byte POST %.1f ms (the POST %.1f ms); 5 half-closed "
              "whole 6,000-byte POSTs (announced, chunked) %d of 5 answered, slowest %.1f ms\n",
              static_cast<double>(last_ns.load()) / 1e9, small_ms, large_ms, answered, slowest);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && (std::string(argv[3]) == "unfinished" || std::string(argv[3]) == "honest"))) {
    std::fprintf(stderr, "usage: bench_held_clients PORT PID [unfinished|honest]\n");
    return 2;
  }
  const std::string port = argv[1], pid = argv[2];
  // Thousands of sockets are opened here.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  if (argc == 4 && std::string(argv[3]) == "honest") {
    InsertLongTitle(port);
    NonReaders(port);
    UnstartableRoom(port);
    Uploads(port);
    Trickler(port);
    StoreLockBodies(port, pid);
    BesideInserts(port);
    return 0;
  }
  if (argc == 4) {
    InsertLongTitle(port);
    GatheringHolders(port);
    UnfinishedBodies(port, pid);
    SlowReaders(port, pid);
    return 0;
  }
  NewClients(port, 10);  // warm-up
  idle = NewClients(port);
  idle_paced = NewClients(port, 30, 3);
  std::printf(
      "a new client (GET /emulator/info), at least 30 each way; x: median over the idle server's, paced alike "
      "(goal <= 2)\n");
  Row("idle server", idle, false);
  Row("idle server, one every 100 ms", idle_paced, true);
  RawOpenings(port, "GET " + kIssues + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "1,100 HTTP/1.1 stream routes",
              Held::kStream);
  Http2StreamRoutes(port);
  RawOpenings(port, "G", "1,100 one-byte openings G, reopened");
  RawOpenings(port, "P", "1,100 one-byte openings P, reopened");
  const std::string post = "POST /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  RawOpenings(port, post + "Content-Length: 100000\r\n\r\n", "1,100 headers of a body, no body");
  RawOpenings(port, post + "Content-Length: 100000\r\n\r\nx", "1,100 bodies of a byte every 5 s", Held::kTrickled);
  RawOpenings(port, post + "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n",
              "1,100 Expect: 100-continue, no body");
  RawOpenings(port, post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "1,100 chunked bodies stopped");
  RawOpenings(port, "GET /emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nG", "1,100 pipelined requests begun");
  HeldBodies(port, pid);
  UnreadAnswers(port, pid);
  GatheringHolders(port);
  UnfinishedBodies(port, pid);
  SlowReaders(port, pid);
  return 0;
}
