// HTTP/JSON requests per second over cleartext HTTP/2 (prior knowledge) on
// the dev port: `h2_load PORT CONNECTIONS SECONDS PATH BODY [STREAMS]` POSTs
// BODY as application/json to PATH over CONNECTIONS connections, STREAMS
// requests in flight on each (one unless given), and prints the rate and the
// failures (answers other than 200). Run by bench/dev_serve/run beside the
// HTTP/1.1 (wrk) and gRPC figures of the same query.
//
// Driven the way wrk drives HTTP/1.1, so that the figures compare the
// server's protocols and not clients: four event loops, each a process of
// its own owning its share of the connections, the request's header block
// and body made once.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/http/test_client.h"

namespace {

constexpr int kLoops = 4;

struct Request {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

struct Conn {
  int fd = -1;
  bool goaway = false;  // the server said goodbye: nothing more is asked
  nghttp2_session* session = nullptr;
  const Request* req = nullptr;
  // Per stream in flight: how much of the body went, and the status.
  std::map<int32_t, std::pair<std::size_t, int>> streams;
  int64_t done = 0;
  int64_t failed = 0;
  bool stop = false;
  std::string wbuf;
};

ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                 void* self) {
  auto* c = static_cast<Conn*>(self);
  std::size_t& pos = c->streams[id].first;
  std::size_t n = std::min(length, c->req->body.size() - pos);
  std::memcpy(buf, c->req->body.data() + pos, n);
  pos += n;
  if (pos == c->req->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Submit(Conn& c) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [k, v] : c.req->fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = ReadBody;
  int32_t id = nghttp2_submit_request(c.session, nullptr, nv.data(), nv.size(), &provider, nullptr);
  if (id > 0) {
    c.streams[id] = {0, 0};
  } else {
    c.goaway = true;
  }
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Conn*>(self)->goaway = true;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* self) {
  if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) {
    static_cast<Conn*>(self)->streams[frame->hd.stream_id].second =
        std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*) { return 0; }

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto* c = static_cast<Conn*>(self);
  auto it = c->streams.find(id);
  if (it != c->streams.end() && it->second.second == 200) {
    ++c->done;
  } else {
    ++c->failed;
  }
  if (it != c->streams.end()) c->streams.erase(it);
  if (!c->stop && !c->goaway) Submit(*c);
  return 0;
}

bool Flush(Conn& c) {
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    c.wbuf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  while (!c.wbuf.empty()) {
    ssize_t n = send(c.fd, c.wbuf.data(), c.wbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.wbuf.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
  return true;
}

constexpr int32_t kWindow = 4 << 20;

// One event loop over `count` connections for `seconds`; its totals.
std::pair<int64_t, int64_t> Loop(int port, int count, int streams, int seconds, const Request& req) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  for (Conn& c : conns) {
    c.fd = http::testing::Connect(std::to_string(port));
    if (c.fd < 0) {
      std::fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
      std::exit(1);
    }
    c.req = &req;
    nghttp2_session_client_new(&c.session, cb, &c);
    // Windows as gRPC's own client (and browsers) announce them: the server
    // runs more than two calls of a connection at once only for a client
    // whose windows would take their answers.
    nghttp2_settings_entry window[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, window, 1);
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, kWindow);
    for (int i = 0; i < streams; ++i) Submit(c);
    Flush(c);
  }
  nghttp2_session_callbacks_del(cb);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pollfd> fds(conns.size());
  uint8_t buf[64 << 10];
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      fds[i] = {conns[i].fd, static_cast<short>(POLLIN | (conns[i].wbuf.empty() ? 0 : POLLOUT)), 0};
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0 || nghttp2_session_mem_recv(c.session, buf, static_cast<std::size_t>(n)) < 0) {
          std::fprintf(stderr, "a connection ended\n");
          std::exit(1);
        }
      }
      if (!Flush(c)) {
        std::fprintf(stderr, "a connection failed\n");
        std::exit(1);
      }
    }
  }
  int64_t done = 0, failed = 0;
  for (Conn& c : conns) {
    c.stop = true;
    done += c.done;
    failed += c.failed;
    nghttp2_session_del(c.session);
    close(c.fd);
  }
  return {done, failed};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: h2_load PORT CONNECTIONS SECONDS PATH BODY [STREAMS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int streams = argc == 7 ? std::atoi(argv[6]) : 1;
  if (streams < 1 || streams > 100) {
    std::fprintf(stderr, "h2_load: STREAMS must be 1 to 100 (the server's stream limit)\n");
    return 2;
  }
  Request req;
  req.fields = {{":method", "POST"},
                {":scheme", "http"},
                {":authority", "127.0.0.1:" + std::string(argv[1])},
                {":path", argv[4]},
                {"content-type", "application/json"}};
  req.body = argv[5];
  std::vector<std::pair<pid_t, int>> children;  // with the pipe each reports on
  for (int i = 0; i < kLoops; ++i) {
    int share = connections / kLoops + (i < connections % kLoops ? 1 : 0);
    if (share == 0) continue;
    int p[2];
    if (pipe(p) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      auto [done, failed] = Loop(port, share, streams, seconds, req);
      dprintf(p[1], "%" PRId64 " %" PRId64 "\n", done, failed);
      _exit(0);
    }
    close(p[1]);
    children.emplace_back(pid, p[0]);
  }
  int64_t done = 0, failed = 0;
  for (auto [pid, fd] : children) {
    char text[64] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    int64_t d = 0, f = 0;
    if (n > 0) std::sscanf(text, "%" SCNd64 " %" SCNd64, &d, &f);
    done += d;
    failed += f;
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  std::printf("%.0f %" PRId64 "\n", static_cast<double>(done) / seconds, failed);
  return 0;
}
