/*
 * Runs a small HTTP/1.1 server on a loopback port so that tests can script a remote service and
 * inspect what reached it. The constructor binds the socket and starts one accept thread, which
 * hands each connection to a detached thread running Serve. Serve reads a request, records it,
 * picks an answer and writes it. Routes, fallback script and recorded requests sit in a State
 * behind one mutex, and a shared_ptr keeps that State alive for connection threads that outlast
 * the server object. A pipe wakes the accept thread for shutdown.
 */
#include "tests/testutil/fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace testutil {

// mu guards the other members, which the test's thread and the connection threads use at the same
// time. An empty `otherwise` leaves the 404 answer in place.
struct FakeHTTPServer::State {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Answer> routes;
  Script otherwise;
  std::vector<Captured> seen;
};

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  // The end set also holds "\r". For "\r" alone b is 0 and e is npos, so e - b + 1 wraps to 0 and
  // the result is empty.
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut off or not hexadecimal is copied as it stands: "%41b" gives "Ab", "%4"
    // stays "%4". A "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(s[i + 1]) && isxdigit(s[i + 2])) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE could end
    // the whole test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one request from `fd`; false when the peer sent none whole.
bool ReadRequest(int fd, Captured* got) {
  std::string in;
  char buf[8192];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, head_end);
  // The last recv may have run past the blank line, so what follows it is already the start of the
  // body.
  std::string body = in.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  // With "GET /a%20b?x=1 HTTP/1.1" the spaces are at 3 and 14, so the target is "/a%20b?x=1" and
  // the path "/a b". The query is cut off before decoding, so an encoded "%3F" stays part of the
  // path.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  got->method = line.substr(0, sp1);
  got->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  got->path = PercentDecode(got->target.substr(0, got->target.find('?')));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head was cut before its final CRLF, so the last field has no line end of its own.
    if (end == std::string::npos) end = head.size();
    std::string field = head.substr(pos, end - pos);
    if (size_t colon = field.find(':'); colon != std::string::npos) {
      got->headers[Lower(field.substr(0, colon))] = Trim(field.substr(colon + 1));
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = got->headers.find("content-length"); it != got->headers.end()) {
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  // Without a Content-Length the length is 0, and the body is recorded as empty.
  while (body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  got->body = body.substr(0, length);
  return true;
}

void Serve(int fd, const std::shared_ptr<FakeHTTPServer::State>& state) {
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Captured got;
  if (!ReadRequest(fd, &got)) {
    close(fd);
    return;
  }
  Answer answer{.status = 404, .body = "no answer scripted"};
  FakeHTTPServer::Script script;
  {
    std::lock_guard lock(state->mu);
    // Recorded before anything is sent, so a client that has its answer finds the request in
    // Requests().
    state->seen.push_back(got);
    if (auto it = state->routes.find({got.method, got.path}); it != state->routes.end()) {
      answer = it->second;
    } else {
      script = state->otherwise;
    }
  }
  // The script and the delay run without the lock: a script may call the server's own methods, and
  // a slow answer doesn't hold up other connections. Scripts can therefore run on several threads
  // at once.
  if (script) answer = script(got);
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Fake\r\nConnection: close\r\n";
  bool has_type = false;
  for (const auto& [name, value] : answer.headers) {
    out += name + ": " + value + "\r\n";
    has_type = has_type || Lower(name) == "content-type";
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  // A cut-short body "abc" is announced as 103 bytes, and the client meets the end of the stream
  // after 3.
  size_t announced = answer.body.size() + (answer.cut_short ? 100 : 0);
  out += "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + answer.body;
  WriteAll(fd, out);
  // Ends only the sending side. Closing a socket with unread input can reset the connection and
  // cost the client the answer, so input is drained until the client closes or a receive times
  // out.
  shutdown(fd, SHUT_WR);
  // Lets the client read everything before the close.
  char drain[256];
  while (recv(fd, drain, sizeof drain, 0) > 0) {
  }
  close(fd);
}

}  // namespace

FakeHTTPServer::FakeHTTPServer() : state_(std::make_shared<State>()) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  // port_ is set only after every call has succeeded, which is what ok() relies on.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = std::to_string(ntohs(addr.sin_port));
  accept_ = std::thread([this, state = state_] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a stop wins over a connection that is waiting.
      if (fds[1].revents != 0) return;
      int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) std::thread(Serve, conn, state).detach();
    }
  });
}

FakeHTTPServer::~FakeHTTPServer() {
  if (accept_.joinable()) {
    (void)!write(stop_pipe_[1], "x", 1);
    // The thread must be gone before the descriptors it polls are closed.
    accept_.join();
  }
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FakeHTTPServer::On(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->routes[{method, path}] = std::move(answer);
}

void FakeHTTPServer::Otherwise(Script script) {
  std::lock_guard lock(state_->mu);
  state_->otherwise = std::move(script);
}

std::vector<Captured> FakeHTTPServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

int FakeHTTPServer::Count(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(std::count_if(state_->seen.begin(), state_->seen.end(),
                                        [&](const Captured& c) { return c.path == path; }));
}

}  // namespace testutil
