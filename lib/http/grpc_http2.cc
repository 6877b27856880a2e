// Cleartext HTTP/2 on the connection's own thread: gRPC and plain HTTP.
//
// The connection thread owns the nghttp2 session: it reads, feeds the bytes
// to the session, runs the unary calls of `ServeOptions::grpc_unary` and the
// plain HTTP requests (every stream whose content type does not name
// application/grpc, served by `ServeOptions::handler` as an HTTP/1.1 request
// would be) whose request is complete right there (one at a time, in arrival
// order, like HTTP/1.1 requests) and writes what the session has to send.
// Every other gRPC stream (streaming methods, reflection, unknown methods,
// compressed or otherwise unusual requests) is passed through to the
// in-process gRPC server (ProxiedCall); its answers arrive on gRPC's threads,
// which queue them as events and wake the connection thread through an
// eventfd, so only the connection thread ever touches the session.

#include <nghttp2/nghttp2.h>
#include <malloc.h>
#include <poll.h>
#include <zlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/base/format.h"
#include "lib/http/grpc_proxy.h"
#include "lib/http/internal/serve.h"

namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;

// gRPC's default limit on a received message.
constexpr std::size_t kMaxReceiveMessageBytes = 4 << 20;
// A request's header block (names and values); nghttp2 refuses single
// fields over 64 KiB on its own.
constexpr std::size_t kMaxMetadataBytes = 64 << 10;
constexpr uint32_t kMaxConcurrentStreams = 100;
// Flow control bounds the request bytes a connection holds: window is given
// back only as bytes are handed on (a request once its inline call has run,
// a message once gRPC has taken it) or dropped, so a connection never holds
// more than kConnectionWindow of them, whatever its stream count. A stream
// may hold its own window's worth; one stream at a time whose next message
// does not fit in it is let past it until the message is whole, so messages
// up to the limit always arrive. The session announces given-back window
// once half of it has come back: half the connection's window must take
// every stream's window and one whole message, or streams could wait on one
// another for ever.
constexpr int32_t kStreamWindow = 32 << 10;
constexpr int32_t kConnectionWindow = 16 << 20;
static_assert(std::size_t{kMaxConcurrentStreams} * kStreamWindow + kMaxReceiveMessageBytes + 5 <=
              kConnectionWindow / 2);
// Answer bytes of a passed-through stream waiting here for the client's
// window: past this, gRPC is asked for no next message until they drain.
// Calls and requests run on the connection thread are held the same way:
// while the answers of the connection wait with more than this unsent, no
// further one runs, so what a client that reads nothing makes a connection
// hold does not grow with its streams.
constexpr std::size_t kAnswerBudget = 1 << 20;

// The length a gRPC message prefix announces: `at` holds the prefix's 5 bytes
// (a compression flag, then a big-endian length).
std::size_t MessageLength(const char* at) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  return (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
}
// How often a call running on the connection thread looks at the socket for
// its cancellation (RST_STREAM) or the connection's end; the first look comes
// one interval after the call started.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(20);

// Headers that gRPC consumes itself and never shows a method as metadata.
bool Reserved(std::string_view key) {
  if (key.empty() || key[0] == ':') return true;
  static constexpr std::string_view kReserved[] = {
      "te",           "content-type",         "grpc-timeout", "grpc-encoding", "grpc-accept-encoding",
      "grpc-message", "grpc-status",          "grpc-status-details-bin", "connection", "grpc-trace-bin",
      "grpc-tags-bin", "grpc-internal-encoding-request"};
  for (std::string_view r : kReserved) {
    if (key == r) return true;
  }
  return false;
}

// grpc-message's escape: bytes outside printable ASCII and '%' as %XX.
std::string PercentEncodeMessage(std::string_view msg) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(msg.size());
  for (unsigned char c : msg) {
    if (c < 0x20 || c > 0x7E || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

grpc::Status TooLarge(std::size_t size) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      base::Sprintf("Received message larger than max (%d vs. %d)", size, kMaxReceiveMessageBytes));
}

// One compressed request message in plain, within the message limit.
grpc::Status Decompress(std::string_view encoding, std::string_view in, std::string* out) {
  int bits;
  if (encoding == "gzip") {
    bits = 16 + MAX_WBITS;
  } else if (encoding == "deflate") {
    bits = MAX_WBITS;
  } else if (encoding.empty() || encoding == "identity") {
    return grpc::Status(grpc::StatusCode::INTERNAL, "a compressed message came without a grpc-encoding");
  } else {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, base::Sprintf("unsupported grpc-encoding %q", encoding));
  }
  z_stream z{};
  if (inflateInit2(&z, bits) != Z_OK) return grpc::Status(grpc::StatusCode::INTERNAL, "inflate failed to start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out->size() > kMaxReceiveMessageBytes) {
      inflateEnd(&z);
      return TooLarge(out->size());
    }
    std::size_t had = out->size();
    out->resize(had + (64 << 10));
    z.next_out = reinterpret_cast<Bytef*>(out->data() + had);
    z.avail_out = 64 << 10;
    rc = inflate(&z, Z_NO_FLUSH);
    out->resize(had + (64 << 10) - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in > 0) rc = Z_OK;  // more room needed
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return grpc::Status(grpc::StatusCode::INTERNAL, base::Sprintf("a %s message did not decompress", encoding));
  }
  if (out->size() > kMaxReceiveMessageBytes) return TooLarge(out->size());
  return grpc::Status::OK;
}

// Header fields as the session takes them; owns the texts.
class Fields {
 public:
  void Add(std::string_view name, std::string_view value) {
    if (name.ends_with("-bin")) {
      // Unpadded, as gRPC writes binary values.
      std::string b64 = Base64Encode(value);
      while (!b64.empty() && b64.back() == '=') b64.pop_back();
      texts_.emplace_back(name, std::move(b64));
    } else {
      texts_.emplace_back(name, value);
    }
  }
  void AddStatus(const grpc::Status& st) {
    texts_.emplace_back("grpc-status", std::to_string(static_cast<int>(st.error_code())));
    if (!st.error_message().empty()) texts_.emplace_back("grpc-message", PercentEncodeMessage(st.error_message()));
    if (!st.error_details().empty()) Add("grpc-status-details-bin", st.error_details());
  }
  // Fields already encoded.
  void AddAll(const Fields& other) {
    for (const auto& f : other.texts_) texts_.push_back(f);
  }
  std::vector<nghttp2_nv> View() const {
    std::vector<nghttp2_nv> nv;
    nv.reserve(texts_.size());
    for (const auto& [k, v] : texts_) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }
  bool empty() const { return texts_.empty(); }

 private:
  // A deque: the texts must not move once viewed.
  std::deque<std::pair<std::string, std::string>> texts_;
};

Fields ResponseHeaders() {
  Fields f;
  f.Add(":status", "200");
  f.Add("content-type", "application/grpc");
  return f;
}

class Connection;

// One request stream.
struct Stream {
  // kHttp: a plain HTTP request, served by the handler once it is whole.
  enum class Route { kUndecided, kInline, kProxied, kHttp, kDone };

  int32_t id = 0;
  // The request's header block: the pseudo-headers and the fields gRPC
  // reads, then every regular field in arrival order.
  std::string path, method, authority, te, encoding, timeout, content_type;
  bool has_authority = false;
  bool has_timeout = false;
  std::vector<std::pair<std::string, std::string>> fields;
  // gRPC calls: the fields as call metadata.
  Metadata metadata;
  // The block's size as HPACK counts it (gRPC's limit) and as the fields
  // would take in an HTTP/1.1 header (the HTTP limit).
  std::size_t header_bytes = 0;
  std::size_t http_header_bytes = 0;
  bool header_overflow = false;

  Route route = Route::kUndecided;
  Clock::time_point opened;
  // Request bytes not yet taken as messages (all of them for inline calls).
  std::string body;
  // Flow control, as positions in the request's bytes: what the session
  // delivered, how far the connection's and the stream's windows were given
  // back, where body begins, and where each message written to the proxy
  // ends until gRPC takes it.
  std::size_t received = 0;
  std::size_t given_back = 0;
  std::size_t stream_given = 0;
  std::size_t body_at = 0;
  std::deque<std::size_t> written;
  bool half_closed = false;  // END_STREAM received
  bool closed = false;       // the session closed the stream
  bool cancelled = false;    // RST_STREAM received or the connection went

  // The answer: DATA bytes the session has yet to take, then the trailers.
  bool headers_sent = false;
  std::string out;
  std::size_t out_pos = 0;
  bool out_done = false;
  Fields trailers;
  bool deferred = false;

  // Proxied streams.
  std::unique_ptr<ProxiedCall> proxy;
  std::unique_ptr<ProxiedCall::Sink> sink;
  bool proxy_finished = false;
};

// An answer of a proxied stream, queued by gRPC's threads.
struct Event {
  enum class Kind { kHeaders, kMessage, kFinish, kWritten } kind;
  int32_t stream;
  Metadata metadata;
  std::string message;
  grpc::Status status;
};

class Connection {
 public:
  Connection(int fd, const ServeOptions& options)
      : fd_(fd), options_(options), peer_(SocketPeer(fd)), local_(SocketLocal(fd)) {}
  ~Connection();

  // Serves until the connection ends; `upgraded`, when given, is the
  // HTTP/1.1 request that opened it, stream 1.
  void Serve(UpgradedRequest* upgraded = nullptr);

  // Queued from any thread.
  void Post(Event ev) {
    bool wake;
    {
      absl::MutexLock lock(&events_mu_);
      wake = events_.empty();
      events_.push_back(std::move(ev));
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t n = write(event_fd_, &one, sizeof one);
      (void)n;
    }
  }

  // For a call running on the connection thread: whether it has ended for
  // its caller (the stream reset, the connection gone). Reads what has come
  // meanwhile, at most every kCancelCheckInterval.
  bool CallCancelled(const Stream& s);

 private:
  friend class HttpWriter;

  // nghttp2 callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* self);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* self);

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  bool Setup();
  bool TakeUpgrade(UpgradedRequest& req);
  // Reads once; false when the connection is over.
  bool ReadSome();
  bool Feed(const uint8_t* data, std::size_t n);
  // Writes what the session has; false when the connection is over.
  bool Flush();
  bool WriteAll(const char* data, std::size_t n);
  void HandleEvents();
  void RunReady();
  void Sweep();

  void OnRequestHeaders(Stream& s);
  void OnRequestData(Stream& s);
  void OnRequestEnd(Stream& s);
  void StartProxy(Stream& s);
  // Hands the complete messages of s.body to the proxy; false after
  // answering the stream itself (a message too large).
  bool ForwardMessages(Stream& s);
  void RunInline(Stream& s);
  // Plain HTTP requests.
  void OnHttpHeaders(Stream& s);
  void RunHttp(Stream& s);
  // Answers with a short text, as the HTTP/1.1 side refuses a request.
  void AnswerPlain(Stream& s, int status, std::string_view text);
  // Sends what the windows let through; while more than kAnswerBudget of
  // the stream's answer still waits, reads the client's frames (window
  // updates, a reset) until it drains. False once the stream or the
  // connection is gone, or the client took nothing for the write time-out.
  bool WaitForRoom(Stream& s);
  // Answer bytes waiting for the client's windows, all streams together.
  std::size_t Unsent() const;

  // The answer's parts.
  void SendHeaders(Stream& s, const Fields& headers, bool with_data);
  void AppendMessage(Stream& s, std::string_view message);
  void Finish(Stream& s, const grpc::Status& st, const Fields& initial, Fields trailing);
  void Answer(Stream& s, const grpc::Status& st) { Finish(s, st, Fields(), Fields()); }
  void Resume(Stream& s);

  // Flow control: gives the windows back for the stream's request bytes up
  // to `pos`; all of them (the request is over, or no longer wanted); lets
  // one stream past its window while its next message needs it.
  void GiveBack(Stream& s, std::size_t pos);
  void GiveBackStream(Stream& s, std::size_t pos);
  void ReleaseAll(Stream& s);
  bool NeedsRoom(const Stream& s) const;
  void MakeRoom(Stream& s);
  void Widen(Stream& s);
  // Answers the inline requests that have not come whole in time; when the
  // next one is due.
  Clock::time_point ExpireRequests();

  int fd_;
  const ServeOptions& options_;
  const std::string peer_;
  const std::string local_;
  int event_fd_ = -1;
  nghttp2_session* session_ = nullptr;
  // The in-process channel of the passed-through streams.
  std::shared_ptr<grpc::Channel> channel_;
  bool broken_ = false;  // the socket failed: nothing more is written
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  // Inline calls whose request is complete, in arrival order.
  std::deque<int32_t> ready_;
  // The stream let past its window (0: none).
  int32_t roomy_ = 0;
  std::string wbuf_;
  // The inline call's cancellation checks.
  Clock::time_point next_check_{};
  bool peer_gone_ = false;

  absl::Mutex events_mu_;
  std::deque<Event> events_ ABSL_GUARDED_BY(events_mu_);
};

// A proxied stream's sink: queues what gRPC answers for the connection
// thread.
class Sink final : public ProxiedCall::Sink {
 public:
  Sink(Connection* conn, int32_t id) : conn_(conn), id_(id) {}
  void OnHeaders(const Metadata& initial) override {
    conn_->Post({Event::Kind::kHeaders, id_, initial, "", grpc::Status::OK});
  }
  void OnMessage(std::string message) override {
    conn_->Post({Event::Kind::kMessage, id_, {}, std::move(message), grpc::Status::OK});
  }
  void OnFinish(const grpc::Status& status, const Metadata& trailing) override {
    conn_->Post({Event::Kind::kFinish, id_, trailing, "", status});
  }
  void OnWritten() override { conn_->Post({Event::Kind::kWritten, id_, {}, "", grpc::Status::OK}); }

 private:
  Connection* conn_;
  int32_t id_;
};

// The CallContext of an inline call.
class InlineContext final : public CallContext {
 public:
  InlineContext(Connection& conn, const Stream& s) : conn_(conn), s_(s) {}
  bool IsCancelled() const override {
    if (CallContext::IsCancelled()) return true;
    // Only the connection thread reads the socket.
    if (std::this_thread::get_id() != owner_) return false;
    return conn_.CallCancelled(s_);
  }

 private:
  Connection& conn_;
  const Stream& s_;
  const std::thread::id owner_ = std::this_thread::get_id();
};

// Fields of HTTP/1.1 that manage its connection, which HTTP/2 forbids.
bool HopByHop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A handler's header fields as HTTP/2 takes them: lower-case names, without
// the fields of HTTP/1.1's connection handling, and without a length of the
// handler's own (the writer knows the body's).
void AddHttpFields(const Headers& headers, Fields* out) {
  for (const auto& [k, v] : headers) {
    std::string name = LowerName(k);
    if (HopByHop(name) || name == "content-length" || name.empty()) continue;
    out->Add(name, v);
  }
}

// The answer of a plain HTTP request run on the connection thread: status
// and fields in one HEADERS frame, the body as DATA frames (a chunk of a
// stream as it comes), trailer fields in a last HEADERS frame. A HEAD request
// gets the fields alone.
class HttpWriter final : public ResponseWriter {
 public:
  HttpWriter(Connection& conn, Stream& s, bool head) : conn_(conn), s_(s), head_(head) {}

  Headers& headers() override { return headers_; }
  bool started() const override { return started_; }

  bool Send(int status, std::string_view body) override {
    if (started_) return false;
    started_ = true;
    Fields f = Status(status);
    const bool bodiless = status == 204 || status == 304 || status < 200;
    if (!bodiless) f.Add("content-length", std::to_string(body.size()));
    s_.out_done = true;
    if (head_ || bodiless || body.empty()) {
      conn_.SendHeaders(s_, f, false);
    } else {
      s_.out.assign(body.data(), body.size());
      s_.out_pos = 0;
      conn_.SendHeaders(s_, f, true);
    }
    return Live();
  }

  bool StartStream(int status) override {
    if (started_) return false;
    started_ = true;
    streaming_ = true;
    if (head_) {
      s_.out_done = true;
      conn_.SendHeaders(s_, Status(status), false);
    } else {
      conn_.SendHeaders(s_, Status(status), true);
    }
    return Live();
  }

  bool WriteChunk(std::string_view data) override {
    if (!streaming_ || finished_ || failed_) return false;
    // A departed client is noticed as the HTTP/1.1 side notices it.
    if (conn_.CallCancelled(s_)) return Fail();
    if (head_ || data.empty()) return true;
    s_.out.append(data.data(), data.size());
    conn_.Resume(s_);
    if (!conn_.WaitForRoom(s_)) return Fail();
    return true;
  }

  bool Finish(const Headers& trailers) override {
    if (!streaming_ || finished_ || failed_) return false;
    finished_ = true;
    if (head_) return Live();
    Fields t;
    AddHttpFields(trailers, &t);
    s_.trailers = std::move(t);
    s_.out_done = true;
    conn_.Resume(s_);
    return Live();
  }

  // Ends a stream the handler left open.
  void Close() {
    if (streaming_ && !finished_ && !failed_) Finish({});
  }

 private:
  Fields Status(int status) const {
    Fields f;
    f.Add(":status", std::to_string(status));
    AddHttpFields(headers_, &f);
    return f;
  }
  bool Live() const { return !s_.cancelled && !s_.closed && !conn_.broken_ && !conn_.peer_gone_; }
  bool Fail() {
    failed_ = true;
    return false;
  }

  Connection& conn_;
  Stream& s_;
  const bool head_;
  Headers headers_;
  bool started_ = false;
  bool streaming_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

Connection::~Connection() {
  // Proxied calls end before their sinks and this connection go; their
  // destructors wait for OnFinish, which needs no lock held here.
  for (auto& [id, s] : streams_) {
    if (s->proxy != nullptr && !s->proxy_finished) s->proxy->Cancel();
  }
  for (auto& [id, s] : streams_) s->proxy.reset();
  streams_.clear();
  channel_.reset();
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (event_fd_ >= 0) close(event_fd_);
}

bool Connection::Setup() {
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) return false;
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Window goes back as request bytes are handed on, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rc = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

bool Connection::TakeUpgrade(UpgradedRequest& req) {
  const bool head = req.method == "HEAD";
  if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(req.settings.data()), req.settings.size(),
                               head ? 1 : 0, nullptr) != 0) {
    return false;
  }
  auto owned = std::make_unique<Stream>();
  Stream& s = *owned;
  s.id = 1;
  s.opened = Clock::now();
  streams_[1] = std::move(owned);
  s.method = std::move(req.method);
  s.path = std::move(req.target);
  for (auto& [k, v] : req.fields) {
    s.header_bytes += k.size() + v.size() + 32;
    s.http_header_bytes += k.size() + v.size() + 4;
    if (k == "te") s.te = v;
    if (k == "grpc-encoding") s.encoding = v;
    if (k == "grpc-timeout") {
      s.timeout = v;
      s.has_timeout = true;
    }
    if (k == "content-type") s.content_type = v;
    s.fields.emplace_back(std::move(k), std::move(v));
  }
  s.header_overflow = s.header_bytes > kMaxMetadataBytes;
  // The request came whole over HTTP/1.1, outside the windows: it goes the
  // way a stream's headers, data and end would.
  OnRequestHeaders(s);
  if (s.route != Stream::Route::kDone) {
    s.body = std::move(req.body);
    if (!s.body.empty()) OnRequestData(s);
  }
  s.half_closed = true;
  if (s.route != Stream::Route::kDone) OnRequestEnd(s);
  return req.early.empty() || Feed(reinterpret_cast<const uint8_t*>(req.early.data()), req.early.size());
}

void Connection::Serve(UpgradedRequest* upgraded) {
  if (!Setup()) {
    LOG(ERROR) << "an HTTP/2 connection could not be set up";
    return;
  }
  if (upgraded != nullptr && !TakeUpgrade(*upgraded)) {
    Flush();
    return;
  }
  Clock::time_point idle_since = Clock::now();
  for (;;) {
    HandleEvents();
    RunReady();
    if (peer_gone_) return;
    Clock::time_point due = ExpireRequests();
    Sweep();
    if (!Flush()) return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
    // Without a stream passed through (a call that may stay open for long)
    // the connection waits at most the idle time-out for bytes, then says
    // goodbye: a request that stops coming holds no thread for ever.
    bool passing = false;
    for (const auto& [id, st] : streams_) passing = passing || (st->proxy != nullptr && !st->proxy_finished);
    if (passing) idle_since = Clock::now();
    int timeout = -1;
    if (!passing) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_since + options_.idle_timeout -
                                                                        Clock::now())
                      .count();
      if (left <= 0) {
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        Flush();
        return;
      }
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    if (due != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      left = std::clamp<int64_t>(left, 0, 1 << 30);
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    // Calls held back by unread answers run once those left.
    if (!ready_.empty() && Unsent() <= kAnswerBudget) timeout = 0;
    pollfd p[2] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
    int ready = poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      ssize_t n = read(event_fd_, &count, sizeof count);
      (void)n;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadSome()) return;
      idle_since = Clock::now();
    }
  }
}

bool Connection::ReadSome() {
  uint8_t buf[64 << 10];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return Feed(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      peer_gone_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    peer_gone_ = true;
    return false;
  }
}

bool Connection::Feed(const uint8_t* data, std::size_t n) {
  ssize_t rc = nghttp2_session_mem_recv(session_, data, n);
  if (rc < 0) {
    // Bytes the session cannot take (no preface, a flood): goodbye.
    VLOG(1) << base::Sprintf("HTTP/2 connection from %s: %s", peer_, nghttp2_strerror(static_cast<int>(rc)));
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    Flush();
    return false;
  }
  return true;
}

bool Connection::Flush() {
  if (broken_) return false;
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      broken_ = true;
      return false;
    }
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    // Large answers go out in pieces rather than all at once in memory.
    if (wbuf_.size() >= (256 << 10)) {
      if (!WriteAll(wbuf_.data(), wbuf_.size())) return false;
      wbuf_.clear();
    }
  }
  if (!wbuf_.empty()) {
    bool ok = WriteAll(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    if (!ok) return false;
  }
  return true;
}

bool Connection::WriteAll(const char* data, std::size_t n) {
  // A client that takes nothing for the write time-out loses the connection.
  Clock::time_point deadline = Clock::now() + options_.write_timeout;
  while (n > 0) {
    ssize_t w = send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      deadline = Clock::now() + options_.write_timeout;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30))) == 0) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

bool Connection::CallCancelled(const Stream& s) {
  if (s.cancelled || peer_gone_) return true;
  Clock::time_point now = Clock::now();
  if (now < next_check_) return false;
  next_check_ = now + kCancelCheckInterval;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & POLLIN) {
      // Frames that came meanwhile: a reset of this stream, new calls (run
      // after this one) or the connection's end.
      if (!ReadSome()) peer_gone_ = true;
    } else if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      peer_gone_ = true;
    }
  }
  // Answers that passed-through streams got meanwhile go out too, so a long
  // request run here (a plain HTTP stream) does not hold them back.
  if (!peer_gone_) {
    HandleEvents();
    Flush();
  }
  return s.cancelled || peer_gone_;
}

int Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  s->opened = Clock::now();
  c->streams_[s->id] = std::move(s);
  return 0;
}

int Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  // Trailers of a request carry nothing a call reads.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->header_overflow) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxMetadataBytes) {
    s->header_overflow = true;
    return 0;
  }
  std::string_view k(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!k.empty() && k[0] == ':') {
    if (k == ":path") {
      s->path = v;
    } else if (k == ":method") {
      s->method = v;
    } else if (k == ":authority") {
      s->authority = v;
      s->has_authority = true;
    }
    return 0;
  }
  // As an HTTP/1.1 header line ("name: value\r\n") counts.
  s->http_header_bytes += namelen + valuelen + 4;
  if (k == "te") {
    s->te = v;
  } else if (k == "grpc-encoding") {
    s->encoding = v;
  } else if (k == "grpc-timeout") {
    s->timeout = v;
    s->has_timeout = true;
  } else if (k == "content-type") {
    s->content_type = v;
  }
  s->fields.emplace_back(k, v);
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c->OnRequestHeaders(*s);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !s->half_closed) {
    s->half_closed = true;
    c->OnRequestEnd(*s);
    c->MakeRoom(*s);
  }
  return 0;
}

int Connection::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                            void* self) {
  auto* c = static_cast<Connection*>(self);
  Stream* s = c->Find(stream_id);
  if (s == nullptr) {
    nghttp2_session_consume_connection(c->session_, len);
    return 0;
  }
  s->received += len;
  if (s->route == Stream::Route::kDone || s->closed) {
    c->GiveBack(*s, s->received);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  c->OnRequestData(*s);
  c->MakeRoom(*s);
  return 0;
}

int Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self) {
  auto* c = static_cast<Connection*>(self);
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return 0;
  s->closed = true;
  if (error_code != NGHTTP2_NO_ERROR || !s->out_done) s->cancelled = true;
  if (s->proxy != nullptr && !s->proxy_finished) s->proxy->Cancel();
  // The body may still be a running call's request: only the window goes.
  c->ReleaseAll(*s);
  return 0;
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  // Answered before the request ended (refused, or a method that did not
  // wait for it): the client need send no more.
  Stream* s = c->Find(frame->hd.stream_id);
  if (s != nullptr && !s->half_closed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Connection::ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source*, void* self) {
  auto* c = static_cast<Connection*>(self);
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = std::min(length, s->out.size() - s->out_pos);
  std::memcpy(buf, s->out.data() + s->out_pos, n);
  s->out_pos += n;
  // Passed on: the proxied call may read further.
  if (s->proxy != nullptr && n > 0) s->proxy->Consumed(n);
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
    if (s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nv = s->trailers.View();
        if (nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) != 0) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
    } else if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// The header fields of a gRPC call as its metadata: what gRPC consumes
// itself left out, binary values decoded.
void TakeMetadata(Stream& s) {
  for (auto& [k, v] : s.fields) {
    if (Reserved(k)) continue;
    if (k.ends_with("-bin")) {
      std::string decoded;
      // A value that is not base64 is dropped, as gRPC drops it.
      if (Base64Decode(v, &decoded)) s.metadata.emplace(std::move(k), std::move(decoded));
    } else {
      s.metadata.emplace(std::move(k), std::move(v));
    }
  }
  s.fields.clear();
}

void Connection::OnRequestHeaders(Stream& s) {
  // gRPC is told apart by its content type, as on any HTTP/2 server that
  // also serves pages; a connection without a handler answers everything
  // as gRPC does.
  if (options_.handler && s.content_type.find("application/grpc") == std::string::npos) {
    OnHttpHeaders(s);
    return;
  }
  TakeMetadata(s);
  if (s.header_overflow) {
    Answer(s, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "received initial metadata size exceeds limit"));
    return;
  }
  // What gRPC itself answers requests that are not gRPC.
  if (s.method != "POST") {
    Answer(s, grpc::Status(grpc::StatusCode::UNKNOWN, "Bad method header"));
    return;
  }
  if (s.te != "trailers") {
    Answer(s, grpc::Status(grpc::StatusCode::UNKNOWN, "Missing :te header"));
    return;
  }
  std::chrono::nanoseconds timeout{};
  bool plain = (s.encoding.empty() || s.encoding == "identity") && (!s.has_timeout || ParseGrpcTimeout(s.timeout, &timeout));
  if (plain && options_.grpc_unary != nullptr && options_.grpc_unary->contains(s.path)) {
    s.route = Stream::Route::kInline;
    return;
  }
  StartProxy(s);
}

void Connection::StartProxy(Stream& s) {
  s.route = Stream::Route::kProxied;
  if (options_.grpc == nullptr) {
    Answer(s, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  auto deadline = std::chrono::system_clock::time_point::max();
  std::chrono::nanoseconds timeout{};
  if (s.has_timeout && ParseGrpcTimeout(s.timeout, &timeout)) {
    deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  }
  const Metadata& md = s.metadata;
  if (channel_ == nullptr) {
    channel_ = options_.grpc_channel != nullptr ? options_.grpc_channel : ProxiedCall::NewChannel(*options_.grpc);
  }
  s.sink = std::make_unique<Sink>(this, s.id);
  s.proxy = ProxiedCall::Start(channel_, s.path, md, deadline, s.sink.get(), peer_);
  s.proxy->SetReadBudget(kAnswerBudget);
  if (!ForwardMessages(s)) return;
  if (s.half_closed) s.proxy->WritesDone();
}

bool Connection::ForwardMessages(Stream& s) {
  std::size_t pos = 0;
  while (s.body.size() - pos >= 5) {
    std::size_t len = MessageLength(s.body.data() + pos);
    if (len > kMaxReceiveMessageBytes) {
      s.proxy->Cancel();
      Answer(s, TooLarge(len));
      return false;
    }
    if (s.body.size() - pos - 5 < len) break;
    if (s.body[pos] == 0) {
      s.proxy->Write(s.body.substr(pos + 5, len));
    } else {
      // The in-process server takes messages in plain.
      std::string plain;
      grpc::Status st = Decompress(s.encoding, std::string_view(s.body).substr(pos + 5, len), &plain);
      if (!st.ok()) {
        s.proxy->Cancel();
        Answer(s, st);
        return false;
      }
      s.proxy->Write(std::move(plain));
    }
    pos += 5 + len;
    s.written.push_back(s.body_at + pos);
  }
  s.body.erase(0, pos);
  s.body_at += pos;
  return true;
}

void Connection::OnRequestData(Stream& s) {
  if (s.route == Stream::Route::kHttp) {
    if (s.body.size() > options_.max_body_bytes) AnswerPlain(s, 413, "413 Request Entity Too Large");
    return;
  }
  if (s.route == Stream::Route::kProxied) {
    if (s.proxy != nullptr) ForwardMessages(s);
    return;
  }
  if (s.route != Stream::Route::kInline || s.body.size() < 5) return;
  std::size_t len = MessageLength(s.body.data());
  if (len > kMaxReceiveMessageBytes) {
    s.body.clear();
    Answer(s, TooLarge(len));
  } else if (s.body.size() > 5 + len) {
    // More than one message: not a call to run here.
    StartProxy(s);
  }
}

// A request that ended before its message did: gRPC refuses it rather than
// run the method on a message it never got.
grpc::Status Incomplete(std::size_t had) {
  if (had == 0) return grpc::Status(grpc::StatusCode::INTERNAL, "the request carried no message");
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      base::Sprintf("the request ended inside a message, after %d bytes of it", had));
}

void Connection::OnRequestEnd(Stream& s) {
  if (s.route == Stream::Route::kHttp) {
    ready_.push_back(s.id);
    return;
  }
  if (s.route == Stream::Route::kProxied) {
    if (s.proxy == nullptr) return;
    if (!s.body.empty()) {
      s.proxy->Cancel();
      Answer(s, Incomplete(s.body.size()));
      return;
    }
    s.proxy->WritesDone();
    return;
  }
  if (s.route != Stream::Route::kInline) return;
  // A unary call takes exactly one message: one whole uncompressed message
  // runs here, a compressed one is the gRPC server's to answer.
  if (s.body.size() < 5 || MessageLength(s.body.data()) > s.body.size() - 5) {
    Answer(s, Incomplete(s.body.size()));
    return;
  }
  if (s.body[0] == 0) {
    ready_.push_back(s.id);
    return;
  }
  StartProxy(s);
}

void Connection::RunReady() {
  while (!ready_.empty()) {
    // Settings acknowledgements and window updates go out before the call
    // runs, and so does what the windows let through of earlier answers:
    // while more than the budget of them waits, the next call waits too.
    if (!Flush() || Unsent() > kAnswerBudget) return;
    int32_t id = ready_.front();
    ready_.pop_front();
    Stream* s = Find(id);
    if (s == nullptr || s->cancelled) continue;
    if (s->route == Stream::Route::kInline) {
      RunInline(*s);
    } else if (s->route == Stream::Route::kHttp) {
      RunHttp(*s);
    }
  }
}

std::size_t Connection::Unsent() const {
  std::size_t n = wbuf_.size();
  for (const auto& [id, s] : streams_) {
    if (!s->closed) n += s->out.size() - s->out_pos;
  }
  return n;
}

bool Connection::WaitForRoom(Stream& s) {
  Clock::time_point deadline = Clock::now() + options_.write_timeout;
  std::size_t waiting = s.out.size() - s.out_pos;
  for (;;) {
    if (!Flush()) return false;
    if (s.cancelled || s.closed || peer_gone_) return false;
    std::size_t now_waiting = s.out.size() - s.out_pos;
    if (now_waiting <= kAnswerBudget) return true;
    if (now_waiting < waiting) {
      waiting = now_waiting;
      deadline = Clock::now() + options_.write_timeout;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // The client took nothing for the write time-out: this answer ends.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
      s.cancelled = true;
      Flush();
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30))) > 0 && !ReadSome()) return false;
  }
}

void Connection::OnHttpHeaders(Stream& s) {
  s.route = Stream::Route::kHttp;
  // The HTTP/1.1 side's budgets: the request line counts with the header.
  const std::size_t line = s.method.size() + s.path.size() + sizeof(" HTTP/1.1\r\n");
  if (s.header_overflow || s.http_header_bytes + line > options_.max_header_bytes) {
    AnswerPlain(s, 431, "431 Request Header Fields Too Large");
    return;
  }
  if (s.path.size() > options_.max_target_bytes) {
    AnswerPlain(s, 414, "414 URI Too Long");
    return;
  }
  int hosts = 0;
  for (const auto& [k, v] : s.fields) {
    if (k == "host") {
      ++hosts;
      // :authority is the Host of HTTP/2; a host field beside it must agree.
      if (s.has_authority && v != s.authority) hosts = 2;
    } else if (k == "content-length") {
      std::size_t declared = 0;
      bool number = !v.empty() && v.size() <= 19 && v.find_first_not_of("0123456789") == std::string::npos;
      if (number) declared = std::stoull(v);
      if (number && declared > options_.max_body_bytes) {
        AnswerPlain(s, 413, "413 Request Entity Too Large");
        return;
      }
    }
  }
  if (hosts > 1) {
    AnswerPlain(s, 400, "400 Bad Request: more than one Host header");
    return;
  }
}

void Connection::AnswerPlain(Stream& s, int status, std::string_view text) {
  s.route = Stream::Route::kDone;
  s.body.clear();
  ReleaseAll(s);
  if (s.closed || s.headers_sent) return;
  Fields f;
  f.Add(":status", std::to_string(status));
  f.Add("content-type", "text/plain; charset=utf-8");
  f.Add("content-length", std::to_string(text.size()));
  s.out.assign(text.data(), text.size());
  s.out_pos = 0;
  s.out_done = true;
  SendHeaders(s, f, s.method != "HEAD");
}

void Connection::RunHttp(Stream& s) {
  Request req;
  req.method = s.method;
  req.target = s.path;
  req.version = 20;
  req.peer = peer_;
  req.local = local_;
  if (!SplitTarget(&req)) {
    AnswerPlain(s, 400, "400 Bad Request: invalid URL escape");
    return;
  }
  // :authority stands for Host; cookies split over several fields are one
  // header again.
  if (s.has_authority) req.headers.Add("host", s.authority);
  std::string cookie;
  int cookies = 0;
  for (auto& [k, v] : s.fields) {
    if (k == "host" && s.has_authority) continue;
    if (k == "cookie") {
      cookie += (cookies++ == 0 ? "" : "; ") + v;
      continue;
    }
    req.headers.Add(std::move(k), std::move(v));
  }
  if (cookies > 0) req.headers.Add("cookie", std::move(cookie));
  s.fields.clear();
  req.body = std::move(s.body);
  s.body.clear();
  // As for gRPC calls run here: the first look at the socket waits an
  // interval.
  next_check_ = Clock::now() + kCancelCheckInterval;
  req.client_gone = [this, &s] { return CallCancelled(s); };
  const bool large = req.body.size() >= (1 << 20);
  HttpWriter w(*this, s, req.method == "HEAD");
  try {
    options_.handler(req, w);
  } catch (const std::exception& e) {
    LOG(ERROR) << base::Sprintf("HTTP/2 request %s failed: %s", s.path, e.what());
  }
  if (!w.started()) w.Send(500, "");
  w.Close();
  s.route = Stream::Route::kDone;
  ReleaseAll(s);
  if (large) {
    // As on the HTTP/1.1 side: what a large body cost goes back.
    req = Request();
    malloc_trim(0);
  }
}

void Connection::RunInline(Stream& s) {
  auto start = std::chrono::system_clock::now();
  InlineContext ctx(*this, s);
  ctx.mutable_client_metadata() = std::move(s.metadata);
  ctx.set_peer(peer_);
  std::chrono::nanoseconds timeout{};
  if (s.has_timeout && ParseGrpcTimeout(s.timeout, &timeout)) {
    ctx.set_deadline(start + std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  }
  const GrpcUnary& fn = options_.grpc_unary->find(s.path)->second;
  // A request read a moment ago has its client: the first look at the
  // socket waits an interval.
  next_check_ = Clock::now() + kCancelCheckInterval;
  std::string response;
  grpc::Status st;
  if (std::chrono::system_clock::now() > ctx.deadline()) {
    st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  } else {
    try {
      st = fn(ctx, std::string_view(s.body).substr(5), &response);
    } catch (const std::exception& e) {
      LOG(ERROR) << base::Sprintf("gRPC call %s failed: %s", s.path, e.what());
      st = grpc::Status(grpc::StatusCode::UNKNOWN, "");
    }
    if (st.ok() && std::chrono::system_clock::now() > ctx.deadline()) {
      st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
  }
  s.body.clear();
  ReleaseAll(s);
  if (s.cancelled || s.closed) return;
  Fields initial, trailing;
  for (auto& [k, v] : ctx.initial_metadata()) initial.Add(k, v);
  for (auto& [k, v] : ctx.trailing_metadata()) trailing.Add(k, v);
  if (st.ok()) {
    Fields headers = ResponseHeaders();
    headers.AddAll(initial);
    SendHeaders(s, headers, true);
    AppendMessage(s, response);
    Fields t;
    t.AddStatus(st);
    t.AddAll(trailing);
    s.trailers = std::move(t);
    s.out_done = true;
    s.route = Stream::Route::kDone;
    Resume(s);
    return;
  }
  Finish(s, st, initial, std::move(trailing));
}

void Connection::SendHeaders(Stream& s, const Fields& headers, bool with_data) {
  s.headers_sent = true;
  std::vector<nghttp2_nv> nv = headers.View();
  nghttp2_data_provider provider{};
  provider.read_callback = ReadData;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), with_data ? &provider : nullptr);
}

void Connection::AppendMessage(Stream& s, std::string_view message) {
  char prefix[5] = {0, static_cast<char>(message.size() >> 24), static_cast<char>(message.size() >> 16),
                    static_cast<char>(message.size() >> 8), static_cast<char>(message.size())};
  s.out.append(prefix, 5);
  s.out.append(message);
}

void Connection::Resume(Stream& s) {
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
}

void Connection::Finish(Stream& s, const grpc::Status& st, const Fields& initial, Fields trailing) {
  s.route = Stream::Route::kDone;
  s.body.clear();
  ReleaseAll(s);
  if (s.closed) return;
  if (!s.headers_sent) {
    // Trailers-only: one header block with the status, as gRPC answers a
    // call that failed before its first message.
    Fields headers = ResponseHeaders();
    headers.AddStatus(st);
    headers.AddAll(initial);
    headers.AddAll(trailing);
    std::vector<nghttp2_nv> nv = headers.View();
    s.headers_sent = true;
    s.out_done = true;
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
    return;
  }
  Fields t;
  t.AddStatus(st);
  t.AddAll(trailing);
  s.trailers = std::move(t);
  s.out_done = true;
  Resume(s);
}

void Connection::HandleEvents() {
  std::deque<Event> events;
  {
    absl::MutexLock lock(&events_mu_);
    events.swap(events_);
  }
  for (Event& ev : events) {
    Stream* s = Find(ev.stream);
    if (s == nullptr) continue;
    if (ev.kind == Event::Kind::kFinish) s->proxy_finished = true;
    if (ev.kind == Event::Kind::kWritten) {
      // gRPC took a message: its bytes' window goes back.
      if (!s->written.empty()) {
        GiveBack(*s, s->written.front());
        s->written.pop_front();
        MakeRoom(*s);
      }
      continue;
    }
    if (s->route != Stream::Route::kProxied || s->closed) continue;
    switch (ev.kind) {
      case Event::Kind::kHeaders: {
        if (s->headers_sent) break;
        Fields headers = ResponseHeaders();
        for (auto& [k, v] : ev.metadata) headers.Add(k, v);
        SendHeaders(*s, headers, true);
        break;
      }
      case Event::Kind::kMessage:
        if (!s->headers_sent) SendHeaders(*s, ResponseHeaders(), true);
        AppendMessage(*s, ev.message);
        Resume(*s);
        break;
      case Event::Kind::kFinish: {
        Fields trailing;
        for (auto& [k, v] : ev.metadata) trailing.Add(k, v);
        Finish(*s, ev.status, Fields(), std::move(trailing));
        break;
      }
      case Event::Kind::kWritten:
        break;
    }
  }
}

void Connection::GiveBack(Stream& s, std::size_t pos) {
  if (pos > s.given_back) {
    nghttp2_session_consume_connection(session_, pos - s.given_back);
    s.given_back = pos;
  }
  GiveBackStream(s, pos);
}

void Connection::GiveBackStream(Stream& s, std::size_t pos) {
  if (pos <= s.stream_given) return;
  // A stream the client has ended takes no more: its window stays shut.
  if (!s.closed && !s.half_closed) nghttp2_session_consume_stream(session_, s.id, pos - s.stream_given);
  s.stream_given = pos;
}

void Connection::ReleaseAll(Stream& s) {
  s.written.clear();
  GiveBack(s, s.received);
  MakeRoom(s);
}

bool Connection::NeedsRoom(const Stream& s) const {
  // A plain HTTP body has no message length: the stream needs room
  // whenever half its window is used up, until the body ends.
  if (s.route == Stream::Route::kHttp) {
    return !s.closed && !s.half_closed && s.received - s.stream_given >= static_cast<std::size_t>(kStreamWindow) / 2;
  }
  // A stream whose earlier messages gRPC has yet to take waits for them.
  if (s.closed || s.half_closed || s.route == Stream::Route::kDone || s.body.size() < 5 || !s.written.empty()) {
    return false;
  }
  std::size_t len = MessageLength(s.body.data());
  if (len > kMaxReceiveMessageBytes) return false;
  std::size_t end = s.body_at + 5 + len;
  // Window given back is announced once half the window has come back, so
  // only half of it is sure to be open.
  return end > s.received && end - s.stream_given > static_cast<std::size_t>(kStreamWindow) / 2;
}

void Connection::Widen(Stream& s) {
  // A body is held whole (within the body limit) until its request runs, so
  // it must not wait on the connection's window either, which is smaller.
  if (s.route == Stream::Route::kHttp) {
    GiveBack(s, s.received);
  } else {
    GiveBackStream(s, s.received);
  }
}

void Connection::MakeRoom(Stream& s) {
  if (roomy_ == 0 && NeedsRoom(s)) roomy_ = s.id;
  if (roomy_ != s.id) return;
  if (NeedsRoom(s)) {
    Widen(s);
    return;
  }
  // Its message came (or it ended): the next stream waiting gets the room.
  roomy_ = 0;
  for (auto& [id, other] : streams_) {
    if (NeedsRoom(*other)) {
      roomy_ = id;
      Widen(*other);
      return;
    }
  }
}

Clock::time_point Connection::ExpireRequests() {
  // A request that runs here must come whole within the body time-out, as an
  // HTTP/1.1 request's body must; passed-through streams are the gRPC
  // server's calls, which may stay open as long as their callers like.
  Clock::time_point next = Clock::time_point::max();
  Clock::time_point now = Clock::now();
  for (auto& [id, s] : streams_) {
    if ((s->route != Stream::Route::kInline && s->route != Stream::Route::kHttp) || s->half_closed || s->closed) {
      continue;
    }
    Clock::time_point due = s->opened + options_.body_timeout;
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    if (s->route == Stream::Route::kHttp) {
      AnswerPlain(*s, 408, "408 Request Timeout");
      continue;
    }
    Answer(*s, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            base::Sprintf("request timed out: its message did not come whole within %d ms",
                                          options_.body_timeout.count())));
  }
  return next;
}

void Connection::Sweep() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = *it->second;
    if (s.closed && (s.proxy == nullptr || s.proxy_finished)) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void ServeHttp2(int fd, const ServeOptions& options) {
  {
    Connection conn(fd, options);
    conn.Serve();
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void ServeHttp2Upgraded(int fd, const ServeOptions& options, UpgradedRequest request) {
  {
    Connection conn(fd, options);
    conn.Serve(&request);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

bool ValidSettingsPayload(std::string_view payload) {
  if (payload.size() % 6 != 0) return false;
  for (std::size_t i = 0; i < payload.size(); i += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + i);
    const uint32_t id = (uint32_t{p[0]} << 8) | p[1];
    const uint32_t value = (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 8) | p[5];
    if (id == NGHTTP2_SETTINGS_ENABLE_PUSH && value > 1) return false;
    if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE && value > NGHTTP2_MAX_WINDOW_SIZE) return false;
    // The frame sizes HTTP/2 allows: 16 KiB to 16 MiB less a byte.
    if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE && (value < (1u << 14) || value > (1u << 24) - 1)) return false;
  }
  return true;
}

}  // namespace http::internal
