// The HTTP/1.1 reader against requests that come in pieces: every message
// shape, cut into two writes at every byte and sent a byte at a time, is
// answered as it is when sent whole, and the server stays up. A real server
// (with its watcher and serving threads) on a real socket; the pause between
// the writes is long enough that the server reads the first piece alone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/http/internal/serve.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// A client's GOAWAY: none of the server's streams processed, no error.
const std::string kClientGoodbye = testing::Frame(7, 0, 0, std::string(8, '\0'));

// Serves a handler that answers what it was given, with the default budgets
// and time-outs, on a port of its own; gives the port.
std::string ServeEcho() {
  auto listener = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener.ok()) << listener.error().Message();
  if (!listener.ok()) return "0";
  Listener* l = listener->release();  // the serving thread outlives the test
  ServeOptions options;
  options.handler = [](const Request& req, ResponseWriter& w) {
    w.Send(200, "ok " + req.path + " body=" + req.body + " sum=" + std::string(req.headers.Get("X-Sum").value_or("-")));
  };
  std::thread([l, options] { Serve(*l, options); }).detach();
  std::string host, port;
  SplitHostPort(l->address(), &host, &port);
  return port;
}

// Reads every connection until the server closes it (then closes it too),
// all within `wait`; gives what each one received.
std::vector<std::string> ReadAllToClose(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<std::string> got;
  const auto end = Clock::now() + wait;
  for (int fd : fds) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    bool reset = false;
    got.push_back(testing::ReadToEnd(fd, std::max(left, std::chrono::milliseconds(0)), &reset));
    close(fd);
  }
  return got;
}

struct Shape {
  std::string_view name;
  std::string bytes;
  // In order: the status line each answer begins with, then the text its
  // body holds (an upgraded request's answer is in its DATA frame).
  std::vector<std::pair<std::string_view, std::string_view>> answers;
};

// Why `got` is not the answers of `shape` (empty when it is).
std::string Wrong(const Shape& shape, const std::string& got) {
  std::size_t at = 0;
  for (const auto& [status, text] : shape.answers) {
    at = got.find(status, at);
    if (at == std::string::npos) return "no \"" + std::string(status) + "\" in: " + got;
    at = got.find(text, at);
    if (at == std::string::npos) return "no \"" + std::string(text) + "\" in: " + got;
  }
  return "";
}

std::vector<Shape> Shapes() {
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string upgrade =
      "POST /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABk\r\nTransfer-Encoding: chunked\r\n\r\n";
  // What the client says once upgraded: the preface, its settings, goodbye
  // (so that the server closes once it answered stream 1).
  const std::string http2 = std::string(internal::kPreface) + testing::Frame(4, 0, 0, "") + kClientGoodbye;
  return {
      {"GET", "GET /get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {{"HTTP/1.1 200 ", "ok /get body= sum=-"}}},
      {"body by length", post + "Content-Length: 5\r\n\r\nhello", {{"HTTP/1.1 200 ", "ok /p body=hello sum=-"}}},
      {"chunks", chunked + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", {{"HTTP/1.1 200 ", "ok /p body=hello sum=-"}}},
      {"no chunk", chunked + "0\r\n\r\n", {{"HTTP/1.1 200 ", "ok /p body= sum=-"}}},
      {"no chunk, a trailer", chunked + "0\r\nX-Sum: 0\r\n\r\n", {{"HTTP/1.1 200 ", "ok /p body= sum=0"}}},
      {"chunk extensions and a trailer", chunked + "3;x=1\r\nhel\r\n2;y;z=\"q\"\r\nlo\r\n000;end\r\nX-Sum: 5\r\n\r\n",
       {{"HTTP/1.1 200 ", "ok /p body=hello sum=5"}}},
      {"Expect: 100-continue", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {{"HTTP/1.1 200 ", "ok /p body=hello sum=-"}}},
      {"Expect: 100-continue, no chunk", post + "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{"HTTP/1.1 200 ", "ok /p body= sum=-"}}},
      {"pipelined: chunks, then a GET",
       "POST /one HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {{"HTTP/1.1 200 ", "ok /one body=abc sum=-"}, {"HTTP/1.1 200 ", "ok /two body= sum=-"}}},
      {"pipelined: a body by length, then no chunk",
       "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + chunked + "0\r\n\r\n",
       {{"HTTP/1.1 200 ", "ok /one body=abc sum=-"}, {"HTTP/1.1 200 ", "ok /p body= sum=-"}}},
      {"h2c upgrade with chunks", upgrade + "5\r\nhello\r\n0\r\n\r\n" + http2,
       {{"HTTP/1.1 101 ", "ok /up body=hello sum=-"}}},
      {"h2c upgrade, no chunk", upgrade + "0\r\n\r\n" + http2, {{"HTTP/1.1 101 ", "ok /up body= sum=-"}}},
  };
}

TEST(ServeSplitsTest, EveryShapeCutAnywhereIsAnsweredAsWhole) {
  const std::string port = ServeEcho();
  const std::vector<Shape> shapes = Shapes();
  // Sent whole first: the answers expected are the server's own.
  for (const Shape& shape : shapes) {
    const int fd = testing::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, shape.bytes));
    const std::vector<std::string> got = ReadAllToClose({fd}, std::chrono::seconds(30));
    ASSERT_EQ(Wrong(shape, got[0]), "") << shape.name << " whole";
  }
  // In two writes, cut at every byte: a connection for each cut, all cut
  // at once, the rest sent after the server has had time to read the start.
  for (const Shape& shape : shapes) {
    std::vector<int> fds;
    for (std::size_t cut = 1; cut < shape.bytes.size(); ++cut) {
      fds.push_back(testing::Connect(port));
      ASSERT_GE(fds.back(), 0) << shape.name;
      ASSERT_TRUE(testing::SendAll(fds.back(), std::string_view(shape.bytes).substr(0, cut))) << shape.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t cut = 1; cut < shape.bytes.size(); ++cut) {
      ASSERT_TRUE(testing::SendAll(fds[cut - 1], std::string_view(shape.bytes).substr(cut))) << shape.name << " at " << cut;
    }
    const std::vector<std::string> got = ReadAllToClose(fds, std::chrono::seconds(30));
    for (std::size_t cut = 1; cut < shape.bytes.size(); ++cut) {
      EXPECT_EQ(Wrong(shape, got[cut - 1]), "") << shape.name << " cut at " << cut;
    }
  }
  // A client that asks whether to go on sends its body once told to (or,
  // here, never): the server says so to one that stopped after its header.
  // Alone on its connection, as a client waits for it: among the cuts above
  // the connection may be held unread while other bodies take the run
  // budget, and then its body is there before it is read.
  for (const Shape& shape : shapes) {
    if (!shape.name.starts_with("Expect")) continue;
    const std::size_t header = shape.bytes.find("\r\n\r\n") + 4;
    const int fd = testing::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, std::string_view(shape.bytes).substr(0, header)));
    std::string got;
    EXPECT_TRUE(testing::ReadUntil(fd, &got, "\r\n\r\n")) << shape.name;
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n") << shape.name;
    ASSERT_TRUE(testing::SendAll(fd, std::string_view(shape.bytes).substr(header)));
    got += ReadAllToClose({fd}, std::chrono::seconds(30))[0];
    EXPECT_EQ(Wrong(shape, got), "") << shape.name << " told to go on";
  }
  // A byte at a time, every shape at once, with a pause after each round.
  std::vector<int> fds;
  std::size_t longest = 0;
  for (const Shape& shape : shapes) {
    fds.push_back(testing::Connect(port));
    ASSERT_GE(fds.back(), 0) << shape.name;
    longest = std::max(longest, shape.bytes.size());
  }
  for (std::size_t at = 0; at < longest; ++at) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      if (at < shapes[i].bytes.size()) {
        ASSERT_TRUE(testing::SendAll(fds[i], std::string_view(shapes[i].bytes).substr(at, 1)))
            << shapes[i].name << " at " << at;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<std::string> got = ReadAllToClose(fds, std::chrono::seconds(30));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_EQ(Wrong(shapes[i], got[i]), "") << shapes[i].name << " byte by byte";
  }
  EXPECT_EQ(testing::Fetch(port, "GET", "/alive").status, 200);
}

}  // namespace
}  // namespace http
