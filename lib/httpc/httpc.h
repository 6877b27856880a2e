#pragma once

// Outbound HTTP over libcurl: one request, one answer, synchronously on the
// caller's thread. (lib/http is the other direction: serving.)
//
//   httpc::Request req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = json};
//   BASE_ASSIGN_OR_RETURN(httpc::Response resp, httpc::Do(req));
//   if (resp.status == 200 && !resp.read_error) ... resp.body ...
//
// Every request has a connect time-out (kConnectTimeout) and a time-out for
// the whole exchange (kTotalTimeout), so a peer that never answers costs a
// caller two minutes at most; requests are never tied to a caller's
// cancellation. Only http and https are spoken, redirects are followed (at
// most 10, never to another scheme), and an Authorization header is not
// carried to another host. Nothing is written to the log beyond one line per
// exchange at -v=3 (method, URL, status): header values, which carry bearer
// tokens, never are, and libcurl's own tracing stays off.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/result.h"

namespace httpc {

inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kTotalTimeout = std::chrono::seconds(120);

struct Request {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when not empty, or always for POST and PUT.
  std::string body;
};

struct Response {
  int status = 0;
  // As far as it was read.
  std::string body;
  // Set when the answer's status arrived but its body did not arrive whole
  // (connection lost, time-out).
  base::Error read_error;
};

struct Options {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds total_timeout = kTotalTimeout;
};

// Whether `url` can be a request target: an absolute http or https URL with a
// host. The error says what is wrong with it.
base::Error CheckURL(std::string_view url);

// Sends `req` and waits for the answer. The error is a failure before any
// answer arrived (bad URL, connection refused, name not found, TLS, time-out
// before the status line); an answer with any status is a Response.
base::Result<Response> Do(const Request& req, const Options& options = {});

// Anything that sends requests: the plain transport, or one that adds
// credentials first.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<Response> Do(const Request& req) = 0;
};

// The plain transport with `options`.
class Transport final : public Doer {
 public:
  explicit Transport(Options options = {}) : options_(options) {}
  base::Result<Response> Do(const Request& req) override { return httpc::Do(req, options_); }

 private:
  Options options_;
};

// One path segment with everything but letters, digits, "-_.~" and "$&+,:;=@"
// percent-encoded ("a/b c" → "a%2Fb%20c").
std::string PathEscape(std::string_view segment);
// A value of a form body or query ("a b&c" → "a+b%26c").
std::string QueryEscape(std::string_view value);

// Raw bytes for messages: %v and %+v print them as decimal numbers between
// brackets ("[123 34]"), %s and %q as text.
struct Bytes {
  std::string_view data;
};
void GoFormat(base::Printer& p, const Bytes& b, const base::FormatSpec& spec);

}  // namespace httpc
