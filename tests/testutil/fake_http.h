#pragma once

// An HTTP/1.1 server in the test's own process standing in for a remote
// service: it listens on 127.0.0.1 (a free port), answers each request from a
// script on the connection's own thread (one request per connection, then
// "Connection: close"), and records every request it saw. Request bodies are
// read by Content-Length; reads give up after ten seconds.
//
//   testutil::FakeHTTPServer fake;
//   ASSERT_TRUE(fake.ok());
//   fake.On("GET", "/v1/things/a", {.status = 200, .body = R"({"ok":true})"});
//   ... client calls fake.URL() + "/v1/things/a" ...
//   EXPECT_EQ(fake.Requests().at(0).headers.at("authorization"), "Bearer t");
//
// Requests without a scripted answer get 404 with the body "no answer
// scripted". Stopping (the destructor) refuses new connections; answers
// already running finish on their threads.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {

// One request as it arrived.
struct Captured {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // percent-decoded, without the query
  std::map<std::string, std::string> headers;  // lower-case names; the last value of a repeated name
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (for time-out tests); keep it short.
  std::chrono::milliseconds delay{0};
  // Announces more body than it sends and closes the connection after the
  // body: the status arrives, the body never arrives whole.
  bool cut_short = false;
};

class FakeHTTPServer {
 public:
  using Script = std::function<Answer(const Captured&)>;

  FakeHTTPServer();
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  // Whether it listens.
  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + port_; }

  // Answers `method` on `path` (decoded, without the query) with `answer`
  // from now on, replacing an earlier answer for it.
  void On(const std::string& method, const std::string& path, Answer answer);
  // Answers requests that no On() entry matches.
  void Otherwise(Script script);

  // Every request so far, in arrival order.
  std::vector<Captured> Requests() const;
  // The requests for `path`.
  int Count(std::string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string port_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread accept_;
};

}  // namespace testutil
