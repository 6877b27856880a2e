// When the kernel will not watch a connection that would wait without a
// thread (epoll_ctl failing, as it does when the kernel is short of memory):
// the connection is served on its thread instead, and the idle HTTP/2
// connection that made room for it among the waiting ones is still told to
// go. The refusal is made here: this binary's epoll_ctl refuses one watch of
// a chosen client's connection when asked to, and passes everything else on.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/server.h"
#include "lib/http/test_client.h"

namespace {

// The client port whose connection's next watch is refused (0: none), and
// how many watches were refused.
std::atomic<int> refused_port{0};
std::atomic<int> refusals{0};

int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  using Real = int (*)(int, int, int, epoll_event*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_ctl"));
  int port = refused_port.load();
  if (port != 0 && op == EPOLL_CTL_ADD && PeerPort(fd) == port && refused_port.compare_exchange_strong(port, 0)) {
    refusals++;
    errno = ENOMEM;
    return -1;
  }
  return real(epfd, op, fd, event);
}

namespace http {
namespace {

using ::testing::StartsWith;

// A client socket bound to a port of its own, not yet connected; gives the
// port too.
int Unconnected(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectTo(int fd, const std::string& server_port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(server_port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

TEST(ServeUnwatchedTest, TheIdleConnectionThatMadeRoomIsToldToGo) {
  // A waiting budget of one, held by an idle HTTP/2 connection: whatever
  // comes to wait next takes its place, and the kernel refuses to watch it.
  struct Case {
    std::string_view name;
    // What a kept HTTP/1.1 connection sends next (empty: a new connection
    // sends `request` instead), and the answer it gets.
    std::string_view kept;
    std::string_view request;
    std::string_view answer;
  } cases[] = {
      {"a new connection", "", "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
      {"part of a kept connection's next header", "GET /next HTTP/1.1\r\nHo", "st: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 "},
      // Answered whole or as late (its body not gathered by the watcher).
      {"a kept connection's header without its body",
       "POST /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nab", "cd", "HTTP/1.1 "},
  };
  for (const Case& c : cases) {
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    Listener* l = listener->release();  // the serving thread outlives the test
    ServeOptions options;
    options.max_waiting = 1;
    options.handler = [](const Request&, ResponseWriter& w) { w.Send(200, "ok"); };
    std::thread([l, options] { Serve(*l, options); }).detach();
    std::string host, port;
    SplitHostPort(l->address(), &host, &port);

    int kept_port = 0;
    const int kept = Unconnected(&kept_port);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(ConnectTo(kept, port), 0);
    std::string got;
    ASSERT_TRUE(testing::SendAll(kept, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(testing::ReadUntil(kept, &got, "ok")) << c.name;

    testing::RawClient idle(port);
    ASSERT_TRUE(idle.connected());
    idle.Pump();
    // Idle for a second, it counts among the waiting ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    const int before = refusals.load();
    int fd = kept;
    if (c.kept.empty()) {
      int new_port = 0;
      fd = Unconnected(&new_port);
      ASSERT_GE(fd, 0);
      refused_port = new_port;
      ASSERT_EQ(ConnectTo(fd, port), 0);
    } else {
      refused_port = kept_port;
      ASSERT_TRUE(testing::SendAll(kept, c.kept));
    }
    EXPECT_TRUE(idle.PumpUntil([&] { return idle.goaway(); }, std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(refusals.load(), before + 1) << c.name;
    refused_port = 0;
    // A connection answered as late may be closed before this comes.
    testing::SendAll(fd, c.request);
    bool reset = false;
    EXPECT_THAT(testing::ReadToEnd(fd, std::chrono::seconds(10), &reset), StartsWith(c.answer)) << c.name;
    if (fd != kept) close(fd);
    close(kept);
  }
}

}  // namespace
}  // namespace http
