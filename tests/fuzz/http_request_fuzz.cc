// libFuzzer target for the HTTP/1 side of the serving loop: the input is what
// a client sends on one connection (any number of requests, complete or
// not), in pieces cut where the input itself says (CutsOf), the server
// reading each before the next comes. Every input must be answered or
// refused and the connection ended, never crash, fail an assertion (they are
// on in this build, Beast's parser's included), hang or grow past the
// budgets; what the handler gets must be within them.

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/http/http.h"
#include "lib/http/internal/serve.h"
#include "lib/http/server.h"
#include "tests/fuzz/client_socket.h"

namespace http::internal {

// This target serves no HTTP/2: connections that open with the HTTP/2
// preface end, and so do those upgraded to it once answered 101.
void ServeHttp2(int fd, const ServeOptions&, std::chrono::steady_clock::time_point) { close(fd); }
void ServeHttp2Upgraded(int fd, const ServeOptions&, UpgradedRequest) { close(fd); }
bool ValidSettingsPayload(std::string_view payload) { return payload.size() % 6 == 0; }

}  // namespace http::internal

namespace {

// Where the client cuts `bytes` into pieces, derived from the bytes alone so
// that an input that fails fails again: a quarter of the inputs are sent
// whole, a quarter in two writes, a quarter in up to six, and a quarter a
// byte at a time through a window of up to 8 bytes (where a parser that
// takes its input in steps meets each step cut short).
std::vector<size_t> CutsOf(std::string_view bytes) {
  std::vector<size_t> cuts;
  if (bytes.size() < 2) return cuts;
  std::uint64_t state = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : bytes) state = (state ^ c) * 1099511628211ull;
  auto next = [&state] {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const size_t inner = bytes.size() - 1;  // cuts fall at 1 .. size-1
  switch (next() % 4) {
    case 0:
      break;
    case 1:
      cuts.push_back(1 + next() % inner);
      break;
    case 2:
      for (std::uint64_t i = 0, n = 2 + next() % 4; i < n; ++i) cuts.push_back(1 + next() % inner);
      break;
    default:
      for (size_t at = 1 + next() % inner, end = std::min(at + 8, bytes.size()); at < end; ++at) cuts.push_back(at);
      break;
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The client of the connection being served: its socket, the server's, and
// what it has yet to say. Its next piece goes out when the server waits for
// input (poll, below), so the server has read all before it, whatever the
// machine's load, and no thread or timer is involved.
struct Client {
  int fd = -1;
  int server = -1;
  std::string_view bytes;
  std::vector<size_t> cuts;
  size_t said = 0;    // bytes sent so far
  size_t pieces = 0;  // cuts passed so far
  bool shut = false;

  void SayMore() {
    if (pieces < cuts.size()) {
      fuzzsocket::SendAll(fd, bytes.substr(said, cuts[pieces] - said));
      said = cuts[pieces++];
    } else if (!shut) {
      fuzzsocket::SendAll(fd, bytes.substr(said));
      said = bytes.size();
      shutdown(fd, SHUT_WR);
      shut = true;
    }
  }
};
Client client;

}  // namespace

// The serving loop waits for input in poll alone (its reads never block):
// a wait for the server's socket to become readable lets the client say its
// next piece first.
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Real = int (*)(pollfd*, nfds_t, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "poll"));
  for (nfds_t i = 0; i < count; ++i) {
    if (client.server >= 0 && fds[i].fd == client.server && (fds[i].events & POLLIN) != 0) client.SayMore();
  }
  return real(fds, count, timeout);
}

namespace {

constexpr std::size_t kHeaderBytes = 2048;
constexpr std::size_t kTargetBytes = 512;
constexpr std::size_t kBodyBytes = 1024;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Looks at everything a request carries and answers it whole or as a stream.
void Handle(const http::Request& req, http::ResponseWriter& w) {
  if (req.body.size() > kBodyBytes) Die("a body over the budget reached the handler", req.target);
  if (req.target.size() > kTargetBytes) Die("a target over the budget reached the handler", req.target);
  std::size_t header_bytes = 0;
  for (const auto& [name, value] : req.headers) {
    header_bytes += name.size() + value.size();
    (void)http::CanonicalHeaderKey(name);
  }
  if (header_bytes > kHeaderBytes) Die("header fields over the budget reached the handler", req.target);
  if (req.headers.Values("Host").size() > 1) Die("two Host headers reached the handler", req.target);
  std::vector<std::pair<std::string, std::string>> query;
  (void)http::ParseQuery(req.query, &query);
  std::string decoded;
  (void)http::Base64Decode(req.body, &decoded);
  w.headers().Set("Content-Type", "text/plain");
  if (req.path.starts_with("/stream")) {
    if (w.StartStream(200)) {
      w.WriteChunk(req.body);
      w.WriteChunk(req.path);
      http::Headers trailers;
      trailers.Add("X-Done", "yes");
      w.Finish(trailers);
    }
    return;
  }
  w.Send(req.path.starts_with("/missing") ? 404 : 200, req.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (!fuzzsocket::Pair(pair)) return 0;
  client = Client{pair[0], pair[1], std::string_view(reinterpret_cast<const char*>(data), size), {}};
  client.cuts = CutsOf(client.bytes);
  client.SayMore();

  http::ServeOptions options;
  options.handler = Handle;
  options.max_header_bytes = kHeaderBytes;
  options.max_target_bytes = kTargetBytes;
  options.max_body_bytes = kBodyBytes;
  options.idle_timeout = std::chrono::milliseconds(20);
  options.header_timeout = std::chrono::milliseconds(20);
  options.body_timeout = std::chrono::milliseconds(20);
  options.write_timeout = std::chrono::milliseconds(20);
  http::internal::ServeConnection(pair[1], options);  // ends the connection
  client = Client{};
  close(pair[0]);
  return 0;
}
