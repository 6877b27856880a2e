// libFuzzer target for the HTTP/1 side of the serving loop: the input is what
// a client sends on one connection (any number of requests, complete or
// not). Every input must be answered or refused and the connection ended,
// never crash, hang or grow past the budgets; what the handler gets must be
// within them.

#include <sys/socket.h>
#include <unistd.h>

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
  // The client says everything at once and then nothing more.
  if (!fuzzsocket::ClientSaysAll(std::string_view(reinterpret_cast<const char*>(data), size), pair)) return 0;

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
  close(pair[0]);
  return 0;
}
