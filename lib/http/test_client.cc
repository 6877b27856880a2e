#include "lib/http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nghttp2/nghttp2.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <iterator>

#include "lib/http/http.h"

namespace http::testing {

namespace bhttp = boost::beast::http;

// Makes one blocking exchange on a fresh connection, which closes when `sock` leaves scope. The
// Beast and Asio calls here take no error code, so a refused connection or a broken answer is
// thrown, not returned as an empty Reply.
Reply Fetch(std::string_view port, std::string method, std::string target, std::string body,
            std::vector<std::pair<std::string, std::string>> headers) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(std::string(port)))});
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::string(port));
  // `set` replaces a field of the same name, so a Host from the caller overrides the default just
  // above, and of two equal names in `headers` the last one is sent.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body and come
  // before the write.
  req.prepare_payload();
  bhttp::write(sock, req);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // An answer to HEAD may announce a Content-Length yet carries no body. Without the skip, the
  // read would wait for bytes that never come.
  parser.skip(method == "HEAD");
  bhttp::read(sock, buf, parser);
  auto res = parser.release();
  Reply r;
  r.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are stored in lower case so that lookups need one spelling. When a field is repeated,
    // the last value replaces the earlier ones.
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  r.protocol = "HTTP/1.1";
  return r;
}

// Returns a connected blocking socket that the caller must close, or -1. `port` must be decimal
// text, since std::stoi throws on anything it cannot read as a number.
int Connect(std::string_view port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(port))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // As real clients do: a frame's last bytes do not wait for the server's
  // delayed acknowledgement.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// `send` may take just part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE would end the process. After
// false, some of the data may already have gone out.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends to `got` until it contains `want`, and returns at once if it already does. Bytes that
// arrive behind `want` stay in `got` for the next call. Each of the 500 rounds waits up to 20 ms,
// so a silent server costs about ten seconds, and one call reads at most 500 * 4096 bytes.
bool ReadUntil(int fd, std::string* got, std::string_view want) {
  for (int i = 0; i < 500 && got->find(want) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got->append(buf, static_cast<size_t>(n));
  }
  return got->find(want) != std::string::npos;
}

// Pushes filler without blocking until `most` bytes are taken or the socket accepts no more, and
// returns the number taken. With `most` at 100000 and room for it all, full sends take 65536 and
// then 34464 bytes.
size_t SendWhatFits(int fd, size_t most) {
  const std::string filler(std::min<size_t>(most, 1 << 16), 'x');
  size_t sent = 0;
  while (sent < most) {
    ssize_t n = send(fd, filler.data(), std::min(filler.size(), most - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Collects what arrives until the peer closes, the read fails or `wait` is over. `reset` becomes
// true just for a failed read; an orderly close and a timeout both leave it false, so the caller
// cannot tell those two apart by it.
std::string ReadToEnd(int fd, std::chrono::milliseconds wait, bool* reset) {
  std::string got;
  *reset = false;
  // The deadline is looked at between polls, so a quiet connection can overrun `wait` by up to one
  // poll of 100 ms.
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[1 << 16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) *reset = true;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The status line and header of an HTTP/1.1 answer at the start of `raw`
// (up to the blank line) into `r`; false when it is not there.
bool ParseHead(std::string_view raw, Reply* r, std::size_t* body_at) {
  // Nothing is written to `r` or `body_at` until the blank line has arrived, so callers can retry
  // with a longer `raw` after each read.
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.")) return false;
  r->protocol = "HTTP/1.1";
  // In "HTTP/1.1 200 OK" the version fills offsets 0 to 7 and a space offset 8, so the three
  // digits start at 9.
  r->status = std::stoi(std::string(raw.substr(9, 3)));
  std::size_t at = raw.find("\r\n") + 2;
  // `end` is where the last header line stops, so that line's `eol` equals `end` and the next `at`
  // is past it. With no header lines at all, `at` starts at `end` + 2 and the loop is skipped.
  while (at < end) {
    std::size_t eol = raw.find("\r\n", at);
    std::string_view line = raw.substr(at, eol - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r->headers[Lower(std::string(line.substr(0, colon)))] = std::string(v);
    }
    at = eol + 2;
  }
  *body_at = end + 4;
  return true;
}

// Builds the whole request as text. A Host line is added just when the caller gave none, compared
// without regard to case, and `extra` follows the caller's own headers.
std::string Http1Request(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view port,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) host = host || Lower(k) == "host";
  if (!host) out += "Host: 127.0.0.1:" + std::string(port) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  // An empty POST or PUT still gets "Content-Length: 0", which tells the server plainly that no
  // body follows.
  if (!body.empty() || method == "POST" || method == "PUT") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// One HTTP/2 exchange on a connected socket.
class H2Exchange {
 public:
  // Use is in two steps: first Submit for a direct HTTP/2 request, or Upgraded after a 101, then
  // Run. The socket stays the caller's to close. Non-empty `until` ends Run early, once that text
  // is in the body.
  H2Exchange(int fd, std::string until) : fd_(fd), until_(std::move(until)) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    // The session keeps `this` as the user data its callbacks cast back, so the object must stay
    // at one address while the session lives.
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    reply_.protocol = "HTTP/2";
  }
  ~H2Exchange() { nghttp2_session_del(session_); }

  // The client's SETTINGS, as HTTP2-Settings carries them.
  static std::string SettingsPayload() {
    // Packed, each entry takes 6 bytes, a 2-byte identifier and a 4-byte value, so these two fill
    // 12 of the 64. Upgraded must be given the same bytes that the request announced, or the two
    // ends would start from different settings.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    uint8_t buf[64];
    ssize_t n = nghttp2_pack_settings_payload(buf, sizeof buf, iv, 2);
    return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }

  // Queues the request without sending anything; Run does the sending. A "host" header becomes
  // `:authority`, and the other names are put in lower case, as HTTP/2 requires.
  void Submit(const std::string& method, const std::string& target, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers, std::string_view port) {
    std::string authority = "127.0.0.1:" + std::string(port);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [k, v] : headers) {
      if (Lower(k) == "host") {
        authority = v;
      } else {
        fields.emplace_back(Lower(k), v);
      }
    }
    // HTTP/2 requires the pseudo-headers to stand before all regular fields, hence the insertion
    // at the front.
    fields.insert(fields.begin(), {{":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", target}});
    // The entries point into the strings of `fields`, so `fields` must not change from here until
    // the request is submitted.
    std::vector<nghttp2_nv> nv;
    for (const auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The body is kept in the object because ReadBody draws on it during Run, after this call has
    // returned.
    body_ = body;
    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    // With no provider the request ends with its header block. The id is stored here, before any
    // answer is read, because the callbacks drop events of other streams.
    id_ = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body.empty() ? nullptr : &provider, nullptr);
  }

  // After "101 Switching Protocols": the request was stream 1.
  bool Upgraded(const std::string& settings, bool head, std::string_view early) {
    // `settings` is the raw payload, not its base64 form. The HEAD flag lets the session accept a
    // Content-Length that no data follows.
    if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                                 head ? 1 : 0, nullptr) != 0) {
      return false;
    }
    // This must precede the feeding of `early`: with `id_` still -1, OnHeader and OnData would
    // discard the answer if its frames came together with the 101.
    id_ = 1;
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return early.empty() ||
           nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(early.data()), early.size()) >= 0;
  }

  // Sends what is queued, waits up to 20 ms for input and feeds it to the session, over and over.
  // Whatever was gathered is returned however the loop ends, so after a timeout or a lost
  // connection the Reply can be partial or empty.
  Reply Run() {
    // Ten seconds without anything moving either way ends the wait; a
    // large body on a loaded machine may take longer than that in all.
    // A server that said goodbye and closed may refuse what is still sent,
    // while its answer waits to be read: reading goes on to the end.
    const auto most = Clock::now() + std::chrono::seconds(120);
    bool sending = true;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < std::min(end, most) && !closed_;) {
      // Checked before any waiting, so text already delivered by Upgraded is noticed at once. The
      // cancel is sent directly because no further round would flush it.
      if (!until_.empty() && reply_.body.find(until_) != std::string::npos) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
        Send();
        break;
      }
      // ReadBody advances `body_pos_` while Send runs, so a difference afterwards means that part
      // of the upload moved, which counts as progress.
      const std::size_t sent = body_pos_;
      // Once a send has failed, `sending` stays false and Send is not called again; the loop then
      // just reads.
      sending = sending && Send();
      if (body_pos_ != sent) end = Clock::now() + std::chrono::seconds(10);
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[16384];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0 || nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) break;
      end = Clock::now() + std::chrono::seconds(10);
    }
    return reply_;
  }

 private:
  // Drains the session's output. The pointer from nghttp2 is valid only until the next call on it,
  // so each piece is written out in full before the next is asked for.
  bool Send() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!SendAll(fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
        return false;
      }
    }
  }
  // Hands nghttp2 the next piece of the body and marks the last one. A body of 20000 bytes asked
  // for in pieces of 16384 gives 16384, then 3616 with the EOF flag.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* self) {
    auto* x = static_cast<H2Exchange*>(self);
    std::size_t n = std::min(length, x->body_.size() - x->body_pos_);
    std::memcpy(buf, x->body_.data() + x->body_pos_, n);
    x->body_pos_ += n;
    if (x->body_pos_ == x->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Trailers arrive here too and land in the same map as the headers, where a later value replaces
  // an earlier one of the same name. Likewise a final status overwrites an interim one.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    auto* x = static_cast<H2Exchange*>(self);
    if (frame->hd.stream_id != x->id_) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":status") {
      x->reply_.status = std::stoi(v);
    } else {
      x->reply_.headers[k] = v;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
    auto* x = static_cast<H2Exchange*>(self);
    if (id == x->id_) x->reply_.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  // Runs for a reset stream as well as for a normal end, so `closed_` stops Run in both cases and
  // does not prove that the answer is complete.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    auto* x = static_cast<H2Exchange*>(self);
    if (id == x->id_) x->closed_ = true;
    return 0;
  }

  int fd_;
  std::string until_;
  nghttp2_session* session_ = nullptr;
  int32_t id_ = -1;
  std::string body_;
  // Bytes of `body_` already handed to the session, never more than its size.
  std::size_t body_pos_ = 0;
  bool closed_ = false;
  Reply reply_;
};

// Reads from `fd` until the HTTP/1.1 head has come (and, with a length,
// the body), the text `until` is in the body, or the connection ends.
Reply ReadHttp1(int fd, std::string* raw, const std::string& until, bool head_only, std::size_t* body_at) {
  // `raw` keeps all that was received, also bytes past the body, since after a 101 the caller
  // needs them for the HTTP/2 session. No transfer coding is undone, so `until` is matched against
  // the bytes as they came.
  Reply r;
  bool have_head = false;
  // Unlike in H2Exchange::Run, this deadline is fixed: arriving data does not extend the ten
  // seconds.
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    if (!have_head) have_head = ParseHead(*raw, &r, body_at);
    if (have_head) {
      if (head_only) break;
      std::string_view body = std::string_view(*raw).substr(*body_at);
      if (!until.empty() && body.find(until) != std::string_view::npos) break;
      auto length = r.headers.find("content-length");
      // With neither a Content-Length nor a match for `until`, reading goes on until the
      // connection ends or the time is up.
      if (length != r.headers.end() && body.size() >= std::stoul(length->second)) break;
      // What follows a 101 is HTTP/2 and not a body, so waiting here would only delay the switch.
      if (r.status == 101) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw->append(buf, static_cast<std::size_t>(n));
  }
  if (have_head) {
    r.body = raw->substr(*body_at);
    auto length = r.headers.find("content-length");
    // Bytes past the announced length are cut from the Reply but stay in `raw`. With a length of
    // 10 and 14 bytes received, the last 4 are dropped.
    if (length != r.headers.end() && r.body.size() > std::stoul(length->second)) {
      r.body.resize(std::stoul(length->second));
    }
  }
  return r;
}

}  // namespace

// A failed connect leaves `fd_` at -1, but the session is still built, so requests can be queued;
// Step then returns false and nothing moves.
RawClient::RawClient(std::string_view port, int32_t window) : fd_(Connect(port)) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Received data gives no window back until nghttp2_session_consume is called. SetReading and
  // Take depend on this to hold the server up.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (window <= 0) {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return;
  }
  // The setting governs the window of each stream. The connection has a window of its own that
  // SETTINGS cannot change, so stream 0 is set separately below.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
}

RawClient::~RawClient() {
  nghttp2_session_del(session_);
  if (fd_ >= 0) close(fd_);
}

// Opens a gRPC-style POST whose body is `prefix`, then filler up to `limit` bytes in total. `end`
// says whether the stream finishes there or stays open for Extend. `extra` comes after regular
// fields, so it must hold no pseudo-headers.
int32_t RawClient::Open(const std::string& path, std::string prefix, std::size_t limit, bool end,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> headers = {{":method", "POST"},
                                                              {":scheme", "http"},
                                                              {":authority", "localhost"},
                                                              {":path", path},
                                                              {"te", "trailers"},
                                                              {"content-type", "application/grpc"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return OpenWith(headers, std::move(prefix), limit, end);
}

int32_t RawClient::OpenHttp(const std::string& method, const std::string& path) {
  return OpenWith({{":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}}, "", 0,
                  true);
}

// Must come before any Step or Open: a Step would put queued HTTP/2 bytes on the socket ahead of
// the GET, and the upgrade needs stream 1 to be unused. Returns 1, the stream of the answer, or
// -1.
int32_t RawClient::Upgrade(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
  // The SETTINGS that HTTP2-Settings carries: 100 streams at most.
  static constexpr uint8_t kSettings[] = {0, 3, 0, 0, 0, 100};
  // The HTTP2-Settings text and `kSettings` must stay in agreement, since the server applies the
  // one and the local session the other.
  std::string head = "GET " + path +
                     " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                     "HTTP2-Settings: AAMAAABk\r\n";
  for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
  if (fd_ < 0 || !SendAll(fd_, head + "\r\n")) return -1;
  std::string raw;
  std::size_t body_at = 0;
  if (ReadHttp1(fd_, &raw, "", false, &body_at).status != 101 ||
      nghttp2_session_upgrade2(session_, kSettings, sizeof kSettings, 0, nullptr) != 0) {
    return -1;
  }
  // The entry is made before the early frames are fed in, because the callbacks write to
  // `streams`; assigning it afterwards would wipe what they recorded. The request has no body,
  // hence `end`.
  streams[1] = Stream{.end = true};
  // Frames that came right behind the 101.
  const std::string_view early = std::string_view(raw).substr(body_at);
  if (!early.empty() &&
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(early.data()), early.size()) < 0) {
    return -1;
  }
  return 1;
}

// Queues a request and returns its stream id. Read looks up the entry in `streams`, which is
// filled in time because Read first runs from a later Step.
int32_t RawClient::OpenWith(const std::vector<std::pair<std::string, std::string>>& headers, std::string prefix,
                            std::size_t limit, bool end) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [k, v] : headers) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Read;
  // Without a body to send, the header block ends the stream. With `limit` 0 and `end` false the
  // provider is still needed, to keep the stream open until Extend.
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                      limit == 0 && end ? nullptr : &provider, nullptr);
  streams[id] = Stream{.prefix = std::move(prefix), .limit = limit, .end = end};
  return id;
}

// `limit` is the new total, not an increase: after 5 bytes, Extend(id, 12) releases 7 more. It
// must not be below what was sent, as Read subtracts the two unsigned. The resume is needed
// because nghttp2 does not ask a deferred stream for data again by itself.
void RawClient::Extend(int32_t id, std::size_t limit) {
  streams[id].limit = limit;
  nghttp2_session_resume_data(session_, id);
}

// Like Ping, this only queues a frame; it leaves with a later Step.
void RawClient::Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

void RawClient::Ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

// Turning reading off does not stop reads from the socket. It withholds window credit, so the
// server must stop once its window is used up. Turning it on credits the whole backlog at once.
void RawClient::SetReading(bool on) {
  reading_ = on;
  if (!on) return;
  for (auto& [id, n] : unread_) nghttp2_session_consume(session_, id, n);
  unread_.clear();
}

// Gives back credit for at most `most` unread bytes and returns how much that was. With 300 unread
// on stream 1 and 500 on stream 3, visited in that order, Take(400) clears stream 1 and leaves 400
// on stream 3.
std::size_t RawClient::Take(std::size_t most) {
  std::size_t took = 0;
  for (auto it = unread_.begin(); it != unread_.end() && took < most;) {
    const std::size_t n = std::min(it->second, most - took);
    nghttp2_session_consume(session_, it->first, n);
    took += n;
    it->second -= n;
    it = it->second == 0 ? unread_.erase(it) : std::next(it);
  }
  return took;
}

// `done` is asked again after the last Step, so a condition met by the final bytes counts even if
// the connection ended or the time ran out.
bool RawClient::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    if (!Step(10)) return done();
  }
  return done();
}

// Returns once no byte has moved in either direction for longer than `quiet`, when the connection
// ends, or after 20 seconds if traffic never pauses.
void RawClient::Settle(std::chrono::milliseconds quiet) {
  auto last = std::chrono::steady_clock::now();
  for (auto end = last + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    std::size_t before = moved_;
    if (!Step(10)) return;
    if (moved_ != before) {
      last = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last > quiet) {
      return;
    }
  }
}

// Counts body bytes handed to the session by Read. Some may still wait in `wbuf_`, and frame
// headers are not included.
std::size_t RawClient::SentTotal() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams) n += s.sent;
  return n;
}

// One round of sending and receiving. True means that the connection is still usable, even if
// nothing moved; false is final, because `ended_` is never cleared here.
bool RawClient::Step(int wait_ms) {
  if (ended_ || fd_ < 0) return false;
  // Stops pulling output once 256 KiB are waiting, so a server that does not read cannot make the
  // buffer grow with the size of the bodies. The last piece may go somewhat over.
  while (wbuf_.size() < (256 << 10)) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  // POLLOUT is asked for only with data waiting. An idle socket is nearly always writable, so poll
  // would otherwise return at once and the callers' loops would spin.
  pollfd p{fd_, static_cast<short>(POLLIN | (wbuf_.empty() ? 0 : POLLOUT)), 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  if (p.revents & POLLOUT) {
    ssize_t n = send(fd_, wbuf_.data(), wbuf_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) {
      ended_ = true;
      return false;
    }
    if (n > 0) {
      wbuf_.erase(0, static_cast<std::size_t>(n));
      moved_ += static_cast<std::size_t>(n);
    }
  }
  // Hang-ups and errors also lead to `recv`, whose result then ends the connection; otherwise poll
  // would keep reporting them without effect.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[64 << 10];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ended_ = true;
      return false;
    }
    if (n > 0) {
      moved_ += static_cast<std::size_t>(n);
      // The callbacks run inside this call. Frames that the session queues in response go out in
      // the next Step.
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) {
        ended_ = true;
        return false;
      }
    }
  }
  return true;
}

// Produces the body on demand. With a 5-byte prefix, a limit of 8 and `end` set, one large enough
// request yields the prefix, three 'x' and the EOF flag.
ssize_t RawClient::Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source*, void* self) {
  Stream& s = static_cast<RawClient*>(self)->streams[id];
  std::size_t n = std::min(length, s.limit - s.sent);
  for (std::size_t i = 0; i < n; ++i) {
    buf[i] = s.sent + i < s.prefix.size() ? static_cast<uint8_t>(s.prefix[s.sent + i]) : 'x';
  }
  s.sent += n;
  if (s.sent == s.limit) {
    // Without `end`, bytes that reach the limit are still delivered first; the next call has
    // nothing left and defers the stream until Extend resumes it.
    if (s.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// Pseudo-headers such as ":status" and trailers are stored in `fields` along with the regular
// headers, and a repeated name keeps its last value.
int RawClient::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  static_cast<RawClient*>(self)->streams[frame->hd.stream_id].fields[std::string(
      reinterpret_cast<const char*>(name), namelen)] = std::string(reinterpret_cast<const char*>(value), valuelen);
  return 0;
}

int RawClient::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  auto* c = static_cast<RawClient*>(self);
  Stream& s = c->streams[id];
  s.received += len;
  // Only the first 4096 bytes are kept, while `received` counts them all. With 4000 kept and 1000
  // arriving, 96 are added.
  if (s.body.size() < (4 << 10)) s.body.append(reinterpret_cast<const char*>(data), std::min(len, (4u << 10) - s.body.size()));
  if (c->reading_) {
    nghttp2_session_consume(session, id, len);
  } else {
    // Remembers the credit owed to this stream until SetReading or Take returns it.
    c->unread_[id] += len;
  }
  return 0;
}

int RawClient::OnClose(nghttp2_session*, int32_t id, uint32_t error, void* self) {
  Stream& s = static_cast<RawClient*>(self)->streams[id];
  s.closed = true;
  s.error = error;
  return 0;
}

// A GOAWAY is only noted; streams already open may still finish, so the connection is not marked
// as ended.
int RawClient::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<RawClient*>(self)->goaway_ = true;
  return 0;
}

// Five bytes: a zero for "not compressed", then the length with its high byte first, so 300 gives
// 0, 0, 0, 1, 44. As the prefix of Open with a limit of 5 + `len`, it makes one complete message
// of filler.
std::string GrpcPrefix(uint32_t len) {
  return {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

// Writes the 9-byte frame header and the payload without checking that they make sense together.
// The length has 24 bits, high byte first: 300 bytes of payload give 0, 1, 44. The payload must
// stay below 16 MiB to fit.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f = {static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags),
                   static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  return f + payload;
}

// Encodes a length-delimited protobuf field. The tag is written as one byte, so `number` must be
// from 1 to 15. The length is a varint, low seven bits first: 300 becomes 0xAC 0x02.
std::string ProtoField(int number, std::string_view text) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (std::size_t n = text.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  return out.append(text);
}

// Records what a client would send, using a session with no socket. No window update ever reaches
// it, so all bodies together must fit the initial connection window of 65535 bytes; four streams
// of 20000 would not.
std::string Http2RequestBytes(const std::string& authority, const std::string& method, const std::string& path,
                              const std::string& content_type, const std::string& body, int streams) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session* session;
  nghttp2_session_client_new(&session, cb, nullptr);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<std::pair<std::string, std::string>> headers = {
      {":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", path}, {"te", "trailers"}};
  if (!content_type.empty()) headers.emplace_back("content-type", content_type);
  std::vector<nghttp2_nv> nv;
  for (const auto& [k, v] : headers) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  struct Source {
    const std::string* body;
    std::size_t pos = 0;
  };
  // Each stream needs its own read position. The vector is sized once, so the pointers taken below
  // stay valid until the session is drained.
  std::vector<Source> sources(static_cast<std::size_t>(streams), Source{&body});
  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) -> ssize_t {
    auto* src = static_cast<Source*>(source->ptr);
    std::size_t n = std::min(length, src->body->size() - src->pos);
    std::memcpy(buf, src->body->data() + src->pos, n);
    src->pos += n;
    if (src->pos == src->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  for (Source& src : sources) {
    provider.source.ptr = &src;
    nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), body.empty() ? nullptr : &provider, nullptr);
  }
  std::string out;
  const uint8_t* data;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  nghttp2_session_del(session);
  return out;
}

// Sends the requests and reads nothing back, so the answers pile up on the connection. The caller
// owns the returned descriptor and must close it; -1 means that connecting or sending failed.
int SendUnread(std::string_view port, const std::string& method, const std::string& path,
               const std::string& content_type, const std::string& body, int streams) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string bytes =
      Http2RequestBytes("127.0.0.1:" + std::string(port), method, path, content_type, body, streams);
  if (!SendAll(fd, bytes)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string_view ViaName(Via via) {
  switch (via) {
    case Via::kHttp1:
      return "HTTP/1.1";
    case Via::kHttp2:
      return "HTTP/2";
    case Via::kH2c:
      return "h2c upgrade";
  }
  return "";
}

// A failed connection gives an empty Reply here, except on the path through Fetch, which throws.
Reply FetchVia(Via via, std::string_view port, std::string method, std::string target, std::string body,
               std::vector<std::pair<std::string, std::string>> headers, std::string until) {
  // Fetch reads the whole answer and cannot stop at `until`, so an HTTP/1.1 request with such a
  // text takes the socket path below.
  if (via == Via::kHttp1 && until.empty()) {
    return Fetch(port, std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  int fd = Connect(port);
  if (fd < 0) return {};
  Reply r;
  if (via == Via::kHttp2) {
    H2Exchange x(fd, until);
    x.Submit(method, target, body, headers, port);
    r = x.Run();
  } else {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string settings = H2Exchange::SettingsPayload();
    if (via == Via::kH2c) {
      std::string b64 = Base64Encode(settings);
      // HTTP2-Settings uses the URL-safe base64 alphabet without padding, so '+' and '/' are
      // replaced and trailing '=' removed.
      for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
      while (!b64.empty() && b64.back() == '=') b64.pop_back();
      extra = {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", b64}};
    }
    // The result is not looked at, because a server may answer and close before it has taken the
    // whole request; the answer is read either way.
    SendAll(fd, Http1Request(method, target, body, headers, port, extra));
    std::string raw;
    std::size_t body_at = 0;
    r = ReadHttp1(fd, &raw, until, method == "HEAD", &body_at);
    // A server may ignore the upgrade and answer in HTTP/1.1, and that Reply then stands. After a
    // 101, the bytes behind the head are already HTTP/2 frames and go to the session first.
    if (r.status == 101) {
      H2Exchange x(fd, until);
      r = x.Upgraded(settings, method == "HEAD", std::string_view(raw).substr(body_at)) ? x.Run() : Reply{};
    }
  }
  close(fd);
  return r;
}

}  // namespace http::testing
