// What an HPACK bomb costs a running server, beside a plain request: each of
// CONNECTIONS connections puts one 4,000-byte field into the dynamic table
// (a request that names it once), then sends either a plain request or a
// bomb (12,000 one-byte references to that field in one HEADERS frame: 48 MB
// of fields from 12 KB). The server's CPU time (from /proc/PID/stat) per
// connection, less that of the connections that stop after the first
// request, is the cost of one plain request and of one bomb.
//
//   bench_hpack_bomb PORT PID [CONNECTIONS]   (default 500; PID: the server's)
//   (bench/hostile/run runs it against bench/port's port_server)

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/http/test_client.h"

namespace {

using http::testing::Frame;

// The server's CPU seconds so far.
double ServerCpu(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads until the server has answered `want` streams or closed (at most 5 s).
void ReadAnswers(int fd, int want) {
  std::string got;
  int done = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       done < want && std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
    done = 0;
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const std::size_t len = (std::size_t{static_cast<unsigned char>(got[at])} << 16) |
                              (std::size_t{static_cast<unsigned char>(got[at + 1])} << 8) |
                              static_cast<unsigned char>(got[at + 2]);
      if (at + 9 + len > got.size()) break;
      // The end of an answer (END_STREAM on HEADERS or DATA), a reset, a goodbye.
      const int type = got[at + 3];
      if (((type == 0 || type == 1) && (got[at + 4] & 1)) || type == 3 || type == 7) ++done;
      at += 9 + len;
    }
  }
}

// CPU seconds the server spent on `connections` connections that each send
// the first request, then `then` (nothing, when empty).
double Run(const std::string& port, const std::string& pid, int connections, const std::string& then) {
  // :method GET, :scheme http, :path /, :authority localhost.
  const std::string request = "\x82\x86\x84" + std::string("\x01\x09", 2) + "localhost";
  // "x-b" with indexing, its value 4,000 bytes (HPACK's integer: 127 + 3873).
  const std::string field = std::string("\x40\x03x-b\x7f\xa1\x1e", 8) + std::string(4000, 'v');
  const std::string opening =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, request + field);
  const double before = ServerCpu(pid);
  for (int i = 0; i < connections; ++i) {
    int fd = http::testing::Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot connect to 127.0.0.1:%s\n", port.c_str());
      std::exit(1);
    }
    http::testing::SendAll(fd, opening);
    ReadAnswers(fd, 1);
    if (!then.empty()) {
      http::testing::SendAll(fd, Frame(1, 0x5, 3, request + then));
      ReadAnswers(fd, 1);
    }
    close(fd);
  }
  // Closed connections are the server's to finish.
  usleep(200000);
  return ServerCpu(pid) - before;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_hpack_bomb PORT PID [CONNECTIONS]\n");
    return 2;
  }
  const std::string port = argv[1], pid = argv[2];
  const int connections = argc > 3 ? std::atoi(argv[3]) : 500;
  Run(port, pid, 20, "");  // warm-up
  const double opening = Run(port, pid, connections, "");
  const double plain = Run(port, pid, connections, "");
  const double with_plain = Run(port, pid, connections, std::string("\xbe", 1));
  const double with_bomb = Run(port, pid, connections, std::string(12000, '\xbe'));
  const double base = (opening + plain) / 2 / connections;
  std::printf("opening request per connection: %.3f ms of server CPU\n", base * 1e3);
  std::printf("plain request (one reference) per stream: %.3f ms\n", (with_plain / connections - base) * 1e3);
  std::printf("HPACK bomb (12,000 references) per stream: %.3f ms\n", (with_bomb / connections - base) * 1e3);
  return 0;
}
