// How long a new client waits for its answer while many sockets sit open
// without sending a byte, against a server with the default budgets (1,024
// serving threads, 60 s idle time-out). Prints, per number of silent
// sockets, the milliseconds from connect to the whole answer, or that no
// answer came within the bound.
//
//   bench_silent_sockets [--bound-seconds N] [COUNT...]   (default 1024 5000)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connects without waiting past `end`: a server that accepts nothing more
// leaves a plain connect waiting for minutes.
int ConnectBy(int port, Clock::time_point end) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, MillisLeft(end)) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Milliseconds from connect to the end of the answer, or -1 past `bound`.
double ServeOne(int port, std::chrono::seconds bound) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + bound;
  int fd = ConnectBy(port, end);
  if (fd < 0) return -1;
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(end)) != 1) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (got.rfind("HTTP/1.1 200 ", 0) != 0 || got.find("\r\n\r\nok") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds bound(15);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bound-seconds") == 0 && i + 1 < argc) {
      bound = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (std::atoi(argv[i]) > 0) {
      counts.push_back(std::atoi(argv[i]));
    } else {
      std::fprintf(stderr, "usage: %s [--bound-seconds N] [COUNT...]\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty()) counts = {1024, 5000};

  // Both ends of every socket live in this process.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(lim.rlim_cur));

  auto listener = http::Listener::Listen("127.0.0.1:0");
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  http::ServeOptions options;
  options.handler = [](const http::Request&, http::ResponseWriter& w) { w.Send(200, "ok"); };
  std::thread([&] { (void)http::Serve(**listener, options); }).detach();
  std::string host, port_text;
  http::SplitHostPort((*listener)->address(), &host, &port_text);
  const int port = std::atoi(port_text.c_str());
  std::printf("no silent sockets: %.1f ms\n", ServeOne(port, bound));

  for (int count : counts) {
    std::vector<int> silent;
    const Clock::time_point open_end = Clock::now() + bound;
    while (static_cast<int>(silent.size()) < count) {
      int fd = ConnectBy(port, open_end);
      if (fd < 0) break;
      silent.push_back(fd);
    }
    double ms = ServeOne(port, bound);
    if (ms < 0) {
      std::printf("%d silent sockets (%zu connected): no answer within %lld s\n", count, silent.size(),
                  static_cast<long long>(bound.count()));
    } else {
      std::printf("%d silent sockets (%zu connected): %.1f ms\n", count, silent.size(), ms);
    }
    std::fflush(stdout);
    for (int fd : silent) close(fd);
    // The server notices the closes before the next round.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
