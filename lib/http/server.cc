#include "lib/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cctype>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/base/format.h"
#include "lib/http/internal/admission.h"
#include "lib/http/internal/answer_budget.h"
#include "lib/http/internal/serve.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using internal::kLargeBodyBytes;
using internal::kPreface;

std::string ErrnoText(int err) {
  // Go prints the system's text in lower case ("address already in use").
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 client of a dual-stack socket: named as IPv4, as the client
      // itself and its Host header name it.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return base::Sprintf("%s:%d", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

using Clock = std::chrono::steady_clock;

// For this long after a request was read, its client is taken to be there.
constexpr std::chrono::milliseconds kFreshRequest{5};

// Milliseconds left until `deadline` for poll(), at least 0.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Which kind of connection this is, decided by its first bytes; kWaiting:
// not yet decided, it waits for more without a thread.
enum class Opening { kHttp2, kHttp1, kClosed, kWaiting };

// Waits for the first bytes without consuming them: the HTTP/2 session
// reads the preface itself. Nothing for `idle` closes the connection, and so
// does a preface still incomplete `header` after it began. A partial preface
// leaves readable bytes behind, so the wait for the rest raises the socket's
// low-water mark past the bytes seen: poll then sleeps until a new byte (or
// the peer's close) comes instead of waking for the ones already there. A
// mark of the whole preface would hold back a short HTTP/1 request that
// merely starts like it ("P" of "POST" sent alone).
Opening PeekOpening(int fd, std::chrono::milliseconds idle, std::chrono::milliseconds header) {
  pollfd first{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&first, 1, static_cast<int>(idle.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return Opening::kClosed;
  const Clock::time_point deadline = Clock::now() + header;
  char buf[kPreface.size()];
  bool raised = false;
  Opening opening = Opening::kClosed;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (std::memcmp(buf, kPreface.data(), static_cast<size_t>(n)) != 0) {
      opening = Opening::kHttp1;
      break;
    }
    if (static_cast<size_t>(n) == kPreface.size()) {
      opening = Opening::kHttp2;
      break;
    }
    int mark = static_cast<int>(n) + 1;
    const bool marked = setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
    raised = raised || marked;
    int left = MillisLeft(deadline);
    if (left == 0) break;
    // Without the raised mark poll would return at once: look again after
    // a short sleep rather than spin.
    pollfd p{fd, static_cast<short>(marked ? POLLIN | POLLRDHUP : POLLRDHUP), 0};
    int got = poll(&p, 1, marked ? left : std::min(left, 20));
    if (got > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
  }
  if (raised) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  return opening;
}

// Whether a short answer would go out at once (the socket's buffer has
// room).
bool WritableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Whether the peer has closed its side (nothing more will come).
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The bytes a connection has sent that no one has read yet, up to `most`;
// empty when the peer closed without any. False when the socket failed.
bool PeekInput(int fd, std::size_t most, std::string* got) {
  got->resize(most);
  for (;;) {
    ssize_t n = recv(fd, got->data(), most, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) {
      got->resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno == EINTR) continue;
    got->clear();
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `got` begins an HTTP/1.x request whose header has not come whole:
// its end not there yet, within the limit, and the bytes so far could begin
// a request line (anything else is refused at once, as is a header past the
// limit).
bool HeaderUnfinished(std::string_view got, std::size_t max_header) {
  if (got.empty() || got.size() > max_header) return false;
  if (got.find("\r\n\r\n") != std::string_view::npos || got.find("\n\n") != std::string_view::npos) return false;
  for (char c : got) {
    if (c == ' ') break;
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The start of what a connection has sent, as far as it decides whether a
// request header is whole: a first look at a few KiB, and at as much as the
// header budget allows only when the header goes on past them. False when
// the socket failed.
bool PeekHead(int fd, std::size_t max_header, std::string* got) {
  const std::size_t first = std::min<std::size_t>(4096, max_header + 1);
  if (!PeekInput(fd, first, got)) return false;
  if (got->size() < first || !HeaderUnfinished(*got, max_header)) return true;
  return PeekInput(fd, max_header + 1, got);
}

// The Admission whose threadless waits a connection served on this thread
// may use, or null (outside Serve, or serving one connection on its own).
internal::Admission* ThreadlessWaits() {
  internal::Admission* a = internal::Admission::Current();
  return a != nullptr && !a->one_thread() ? a : nullptr;
}

// On a serving thread of an Admission, for a connection that became
// readable: what its bytes so far open. An opening not yet whole (part of
// the preface, of a first request's header) waits without a thread until
// more comes or `*deadline` (set here at the first byte) passes; past it,
// half a preface is closed and half a header answered 408.
Opening LookAtOpening(int fd, const ServeOptions& options, Clock::time_point* deadline) {
  internal::Admission* const admission = ThreadlessWaits();
  std::string got;
  if (!PeekHead(fd, std::max(options.max_header_bytes, kPreface.size()), &got)) return Opening::kClosed;
  if (got.empty()) {
    // Readable but nothing there: the client closed, or it was a false
    // alarm, and it waits on as silent.
    if (PeerClosed(fd)) return Opening::kClosed;
    admission->Admit(fd);
    return Opening::kWaiting;
  }
  const Clock::time_point now = Clock::now();
  if (*deadline == Clock::time_point::max()) *deadline = now + options.header_timeout;
  const bool preface = kPreface.starts_with(std::string_view(got).substr(0, kPreface.size()));
  if (preface && got.size() >= kPreface.size()) return Opening::kHttp2;
  const bool unfinished = preface || HeaderUnfinished(got, options.max_header_bytes);
  if (!unfinished) return Opening::kHttp1;
  if (now >= *deadline || PeerClosed(fd)) return preface ? Opening::kClosed : Opening::kHttp1;
  if (admission->AwaitOpening(fd, *deadline, static_cast<int>(got.size()))) return Opening::kWaiting;
  if (internal::Admission::OnTriage()) {
    // The triage thread never waits: a serving thread does.
    admission->Submit([fd, &options, d = *deadline] { internal::ServeConnection(fd, options, d); }, fd,
                      admission->HandOn());
    return Opening::kWaiting;
  }
  // It cannot wait without a thread: the rest is waited for here.
  if (!preface) return Opening::kHttp1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
  return PeekOpening(fd, options.idle_timeout, std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace

namespace internal {

Lingering::Lingering(int fd, std::chrono::milliseconds most) : fd_(fd) {
  shutdown(fd, SHUT_WR);
  const Clock::time_point now = Clock::now();
  end_ = now + most;
  quiet_end_ = now + kLingerQuiet;
}

std::optional<Lingering::Clock::time_point> Lingering::Look(Clock::time_point now) {
  char drop[16 << 10];
  for (std::size_t dropped = 0; dropped < kLingerDropPerLook;) {
    ssize_t n = recv(fd_, drop, sizeof drop, MSG_DONTWAIT);
    if (n == 0) return std::nullopt;
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      quiet_end_ = now + kLingerQuiet;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return std::nullopt;
  }
  // The client taking the answer counts as activity too.
  int queued = 0;
  if (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued != unsent_) {
    if (unsent_ >= 0 && queued < unsent_) quiet_end_ = now + kLingerQuiet;
    unsent_ = queued;
  }
  if (now >= end_ || now >= quiet_end_) return std::nullopt;
  // Progress of the answer is looked at every tenth of the quiet time while
  // some of it is still queued.
  Clock::time_point next = std::min(end_, quiet_end_);
  if (unsent_ > 0) next = std::min(next, now + kLingerQuiet / 10);
  return next;
}

}  // namespace internal

namespace {

// Closes a connection by the rules of internal::Lingering, waiting on this
// thread; on a serving thread of Serve the watcher waits instead.
void LingeringClose(int fd, std::chrono::milliseconds most) {
  internal::Lingering closing(fd, most);
  internal::Admission* const threadless = ThreadlessWaits();
  if (threadless != nullptr && threadless->Linger(closing)) return;
  for (;;) {
    const std::optional<Clock::time_point> next = closing.Look(Clock::now());
    if (!next) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, MillisLeft(*next));
  }
  close(fd);
}

// Beast's stream concepts want each operation in a throwing form too.
template <class Op>
std::size_t Throwing(Op op) {
  beast::error_code ec;
  std::size_t n = op(ec);
  if (ec) throw beast::system_error(ec);
  return n;
}

// The connection's socket as a synchronous stream for Beast's writes, which
// end when the client takes nothing for a while. Owns the descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ < 0) return;
    // A client silent for the whole idle time has had every answer long
    // ago: nothing of it is left to lose.
    if (timed_out_idle_) {
      close(fd_);
    } else {
      LingeringClose(fd_, write_timeout_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor to another owner (a connection upgraded to HTTP/2).
  int Release() { return std::exchange(fd_, -1); }

  enum class Await { kInput, kIdle, kGaveWay };
  // Waits up to `idle` for the first byte of a next request (or the
  // client's close); under pressure the wait ends at once, kGaveWay: the
  // connection is to wait without a thread.
  Await AwaitRequest(std::chrono::milliseconds idle) {
    const Clock::time_point deadline = Clock::now() + idle;
    pollfd p[2] = {{fd_, POLLIN, 0}, {internal::ThreadPressureFd(), POLLIN, 0}};
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    for (;;) {
      int left = MillisLeft(deadline);
      if (left == 0) {
        timed_out_idle_ = true;
        return Await::kIdle;
      }
      int n = poll(p, count, left);
      if (n <= 0) continue;
      if (p[0].revents != 0) return Await::kInput;
      if (count == 2 && p[1].revents != 0) return Await::kGaveWay;
    }
  }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16;
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    for (;;) {
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      int left = MillisLeft(deadline);
      pollfd p{fd_, POLLOUT, 0};
      if (left == 0 || poll(&p, 1, left) == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return Throwing([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  int fd_;
  std::chrono::milliseconds write_timeout_ = kWriteTimeout;
  bool timed_out_idle_ = false;
};

class Conn final : public ResponseWriter {
 public:
  // `keep_alive`: whether the client wants the connection kept.
  Conn(Socket& sock, int version, bool head, bool keep_alive)
      : sock_(sock), version_(version), head_(head), close_(!keep_alive) {}
  ~Conn() override {
    if (slot_ != nullptr) slot_->ReturnStreamSlot();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Headers& headers() override { return headers_; }
  bool started() const override { return started_; }
  bool failed() const { return failed_; }
  bool wants_close() const { return close_; }

  // The request's room in the run budget: given back once its answer is
  // made, before it is written (a client that does not read holds its
  // answer, bounded by the answer budgets, and no room another body waits
  // for).
  void Charge(internal::RunCharge running) { running_ = std::move(running); }

  bool Send(int status, std::string_view body) override {
    running_.Release();
    if (started_) return false;
    started_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version_};
    try {
      for (const auto& [k, v] : headers_) res.insert(k, v);
    } catch (const std::length_error&) {
      // A header field too large to be sent: the answer cannot be given.
      res = bhttp::response<bhttp::string_body>{bhttp::status::internal_server_error, version_};
      body = "500 Internal Server Error: a response header is too large";
      close_ = true;
    }
    res.body().assign(body.data(), body.size());
    res.prepare_payload();
    res.keep_alive(!close_);
    beast::error_code ec;
    if (head_) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(sock_, sr, ec);
    } else {
      bhttp::write(sock_, res, ec);
    }
    return Ok(ec);
  }

  bool ReserveStream() override {
    if (slot_ != nullptr) return true;
    if (started_) return false;
    // Streams held open take at most their share of the stream slots.
    internal::Admission* admission = internal::Admission::Current();
    if (admission == nullptr) return true;
    if (!admission->TakeStreamSlot()) {
      headers_ = Headers();
      close_ = true;
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
      Send(503, "503 Service Unavailable: " + std::string(internal::Admission::kNoStreamSlot));
      failed_ = true;
      return false;
    }
    slot_ = admission;
    return true;
  }

  bool Hold(std::shared_ptr<HeldStream> held) override {
    if (!streaming_ || failed_ || finished_ || held_ != nullptr || ThreadlessWaits() == nullptr) return false;
    held_ = std::move(held);
    return true;
  }
  // The stream handed over by Hold, and the slot it holds.
  std::shared_ptr<HeldStream> TakeHeld() { return std::move(held_); }
  internal::Admission* TakeSlot() { return std::exchange(slot_, nullptr); }
  bool chunked() const { return version_ >= 11; }

  bool StartStream(int status) override {
    running_.Release();
    if (started_) return false;
    if (!ReserveStream()) return false;
    started_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    for (const auto& [k, v] : headers_) res.insert(k, v);
    if (version_ >= 11) {
      res.chunked(true);
      res.keep_alive(!close_);
    } else {
      // HTTP/1.0 knows no chunks: the body runs until the connection closes.
      close_ = true;
      res.keep_alive(false);
    }
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(sock_, sr, ec);
    return Ok(ec);
  }

  bool WriteChunk(std::string_view data) override {
    if (!streaming_ || failed_) return false;
    if (PeerClosed(sock_.fd())) {
      failed_ = true;
      return false;
    }
    if (data.empty()) return true;
    beast::error_code ec;
    if (version_ >= 11) {
      asio::write(sock_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), ec);
    } else {
      asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    }
    return Ok(ec);
  }

  bool Finish(const Headers& trailers) override {
    if (!streaming_ || failed_ || finished_) return false;
    finished_ = true;
    if (version_ < 11) return true;
    beast::error_code ec;
    if (trailers.fields().empty()) {
      asio::write(sock_, bhttp::make_chunk_last(), ec);
    } else {
      bhttp::fields f;
      for (const auto& [k, v] : trailers) f.insert(k, v);
      asio::write(sock_, bhttp::make_chunk_last(f), ec);
    }
    return Ok(ec);
  }

  // Ends a stream the handler left open.
  void Close() {
    if (streaming_ && !finished_ && !failed_) Finish({});
  }

 private:
  bool Ok(const beast::error_code& ec) {
    if (ec) failed_ = true;
    return !ec;
  }

  Socket& sock_;
  int version_;
  bool head_;
  Headers headers_;
  bool started_ = false;
  bool streaming_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool close_ = false;
  // The Admission whose stream slot this answer holds.
  internal::Admission* slot_ = nullptr;
  std::shared_ptr<HeldStream> held_;
  internal::RunCharge running_;
};

// An HTTP/1.x stream held open without a thread (ResponseWriter::Hold): its
// socket waits in the serving set, its source wakes it for its next parts,
// written without blocking (a full socket is waited for in the serving set
// too, for at most the write time-out), and the client's close ends it. The
// connection closes once the stream has ended. Its unsent bytes are its
// connection's answer budget: past kAnswerBudget it takes no further parts
// from its source until the client has taken some.
class HeldHttp1 final : public internal::Waiting, public std::enable_shared_from_this<HeldHttp1> {
 public:
  HeldHttp1(int fd, internal::Admission& admission, bool chunked, internal::Admission* slot,
            std::shared_ptr<HeldStream> held)
      : fd_(fd), admission_(admission.shared_from_this()), chunked_(chunked), slot_(slot), held_(std::move(held)) {
    last_progress_ = Clock::now();
  }
  ~HeldHttp1() override {
    if (slot_ != nullptr) slot_->ReturnStreamSlot();
  }

  static void Begin(int fd, internal::Admission& admission, bool chunked, internal::Admission* slot,
                    std::shared_ptr<HeldStream> held) {
    auto self = std::make_shared<HeldHttp1>(fd, admission, chunked, slot, std::move(held));
    {
      absl::MutexLock lock(&self->mu_);
      self->busy_ = true;  // the first turn is this thread's
    }
    self->held_->Start([weak = std::weak_ptr<HeldHttp1>(self)] {
      if (auto s = weak.lock()) s->Wake();
    });
    self->key_ = admission.Register(self, fd);
    if (self->key_ == 0) {
      LOG(ERROR) << "a held stream could not be watched";
      self->End();
      return;
    }
    self->Serve();
  }

  void OnReady(std::uint32_t) override { Turn(); }
  void GiveWay() override {}
  void Shutdown() override {
    {
      absl::MutexLock lock(&mu_);
      shutdown_ = true;
    }
    Turn();
  }

 private:
  // The source's parts, framed for the connection.
  class Out final : public PumpWriter {
   public:
    explicit Out(HeldHttp1& h) : h_(h) {}
    bool WriteChunk(std::string_view data) override {
      if (h_.finished_) return false;
      if (data.empty()) return true;
      if (h_.chunked_) {
        h_.out_ += base::Sprintf("%x\r\n", data.size());
        h_.out_.append(data);
        h_.out_ += "\r\n";
      } else {
        h_.out_.append(data);
      }
      return true;
    }
    bool Finish(const Headers& trailers) override {
      if (h_.finished_) return false;
      h_.finished_ = true;
      if (!h_.chunked_) return true;
      h_.out_ += "0\r\n";
      for (const auto& [k, v] : trailers) h_.out_ += k + ": " + v + "\r\n";
      h_.out_ += "\r\n";
      return true;
    }

   private:
    HeldHttp1& h_;
  };

  void Wake() {
    {
      absl::MutexLock lock(&mu_);
      if (ended_ || scheduled_) return;
      scheduled_ = true;
    }
    admission_->Submit([self = shared_from_this()] {
      {
        absl::MutexLock lock(&self->mu_);
        self->scheduled_ = false;
      }
      self->Turn();
    });
  }

  // Takes the token, or has its holder look again.
  void Turn() {
    {
      absl::MutexLock lock(&mu_);
      if (ended_) return;
      if (busy_) {
        again_ = true;
        return;
      }
      busy_ = true;
    }
    Serve();
  }

  // With the token: writes and pumps until nothing is left to do.
  void Serve() {
    for (;;) {
      bool shutdown;
      {
        absl::MutexLock lock(&mu_);
        again_ = false;
        shutdown = shutdown_;
      }
      if (shutdown || PeerClosed(fd_) || !Step()) {
        End();
        return;
      }
      absl::MutexLock lock(&mu_);
      if (!again_) {
        busy_ = false;
        return;
      }
    }
  }

  // One look: false once the stream is over.
  bool Step() {
    const bool flushed = Flush();
    if (flushed && !finished_ && answers_.HasRoom()) {
      const std::size_t before = out_.size();
      Out out(*this);
      held_->Pump(out);
      answers_.Queue(out_.size() - before);
      if (!Flush()) return false;
    }
    answers_.Report();
    if (!flushed) return false;
    if (pos_ < out_.size()) {
      // The socket is full: its room wakes the turn, or the write time-out
      // ends the stream.
      const Clock::time_point due = last_progress_ + admission_->options().write_timeout;
      if (due <= Clock::now()) return false;
      admission_->WakeAt(key_, due);
      return true;
    }
    if (finished_) return false;
    if (held_->deadline() != Clock::time_point::max()) admission_->WakeAt(key_, held_->deadline());
    return true;
  }

  bool Flush() {
    while (pos_ < out_.size()) {
      ssize_t n = send(fd_, out_.data() + pos_, out_.size() - pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pos_ += static_cast<std::size_t>(n);
        answers_.Taken(static_cast<std::size_t>(n));
        last_progress_ = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    out_.clear();
    pos_ = 0;
    return true;
  }

  void End() {
    {
      absl::MutexLock lock(&mu_);
      ended_ = true;
    }
    if (key_ != 0) admission_->Forget(key_, fd_);
    held_.reset();
    answers_.Leave();
    if (slot_ != nullptr) std::exchange(slot_, nullptr)->ReturnStreamSlot();
    close(fd_);
  }

  const int fd_;
  const std::shared_ptr<internal::Admission> admission_;
  const bool chunked_;
  internal::Admission* slot_;
  std::uint64_t key_ = 0;
  // The token holder's.
  std::shared_ptr<HeldStream> held_;
  std::string out_;
  std::size_t pos_ = 0;
  internal::AnswerBudget answers_{admission_->held_answers()};
  bool finished_ = false;
  Clock::time_point last_progress_;

  absl::Mutex mu_;
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  bool again_ ABSL_GUARDED_BY(mu_) = false;
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
};

void SendPlain(Socket& sock, bhttp::status status, std::string_view text, std::string_view retry_after = {}) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  if (!retry_after.empty()) res.set(bhttp::field::retry_after, std::string(retry_after));
  res.body() = std::string(text);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(sock, res, ec);
}

// The refusal of a request the parser could not take, or nothing when the
// client simply left.
void RefuseUnreadable(Socket& sock, const beast::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    SendPlain(sock, bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    return;
  }
  if (ec == bhttp::error::body_limit) {
    SendPlain(sock, bhttp::status::payload_too_large, "413 Request Entity Too Large");
    return;
  }
  SendPlain(sock, bhttp::status::bad_request, "400 Bad Request");
}

// What is wrong with a parsed header that Beast lets through: a body framing
// this server does not speak (only chunked), or an ambiguous Host.
std::optional<std::pair<bhttp::status, std::string_view>> CheckHeader(const bhttp::request_header<>& hdr,
                                                                      std::size_t max_target) {
  if (hdr.target().size() > max_target) return std::make_pair(bhttp::status::uri_too_long, "414 URI Too Long");
  int hosts = 0;
  int encodings = 0;
  for (const auto& f : hdr) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() == bhttp::field::transfer_encoding) {
      ++encodings;
      if (!beast::iequals(f.value(), "chunked")) {
        return std::make_pair(bhttp::status::not_implemented, "501 Not Implemented: unsupported Transfer-Encoding");
      }
    }
  }
  if (encodings > 1) {
    return std::make_pair(bhttp::status::not_implemented, "501 Not Implemented: unsupported Transfer-Encoding");
  }
  if (hosts > 1) return std::make_pair(bhttp::status::bad_request, "400 Bad Request: more than one Host header");
  return std::nullopt;
}

// What is wrong with a chunked request once its trailer's fields joined the
// header's (Beast's parser adds them to the same fields): the header's
// rules hold for them all, and so does its budget, counted as the fields'
// lines (a header within its budget is within this count).
std::optional<std::pair<bhttp::status, std::string_view>> CheckTrailer(const bhttp::request_header<>& hdr,
                                                                       const ServeOptions& options) {
  if (auto bad = CheckHeader(hdr, options.max_target_bytes)) return bad;
  std::size_t lines = 0;
  for (const auto& f : hdr) lines += f.name_string().size() + f.value().size() + 4;  // ": ", CRLF
  if (lines > options.max_header_bytes) {
    return std::make_pair(bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  return std::nullopt;
}

// Whether `token` is one of the comma-separated tokens of the `name` fields.
bool HasToken(const bhttp::request_header<>& hdr, bhttp::field name, std::string_view token) {
  for (auto [it, end] = hdr.equal_range(name); it != end; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (beast::iequals(beast::string_view(t.data(), t.size()), beast::string_view(token.data(), token.size()))) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The decoded HTTP2-Settings of a request that asks to go on as cleartext
// HTTP/2 and may: HTTP/1.1, "Upgrade: h2c" named in Connection, and exactly
// one HTTP2-Settings header holding a valid SETTINGS payload. Anything else
// is served as plain HTTP/1.1, which the upgrade allows.
std::optional<std::string> H2cSettings(const bhttp::request_header<>& hdr) {
  if (hdr.version() != 11 || !HasToken(hdr, bhttp::field::upgrade, "h2c") ||
      !HasToken(hdr, bhttp::field::connection, "upgrade")) {
    return std::nullopt;
  }
  auto settings = hdr.equal_range("HTTP2-Settings");
  if (std::distance(settings.first, settings.second) != 1) return std::nullopt;
  std::string value(settings.first->value().data(), settings.first->value().size());
  std::string payload;
  if (value.find_first_of("+/=") != std::string::npos || !Base64Decode(value, &payload) ||
      !internal::ValidSettingsPayload(payload)) {
    return std::nullopt;
  }
  return payload;
}

// Whether what came after a request may be (the start of) the HTTP/2
// preface.
bool PrefaceMayFollow(const beast::flat_buffer& buffer) {
  auto early = buffer.data();
  std::string_view got(static_cast<const char*>(early.data()), std::min(early.size(), kPreface.size()));
  return kPreface.substr(0, got.size()) == got;
}

// Answers 101 and serves the connection as HTTP/2 from here on, the request
// being its stream 1, whose deadline counts from `arrived` as it would have
// over HTTP/1.1.
void UpgradeToHttp2(Socket& sock, beast::flat_buffer& buffer, bhttp::request<bhttp::string_body>& msg,
                    std::string settings, const ServeOptions& options, Clock::time_point arrived) {
  bhttp::response<bhttp::empty_body> res{bhttp::status::switching_protocols, 11};
  res.set(bhttp::field::connection, "Upgrade");
  res.set(bhttp::field::upgrade, "h2c");
  beast::error_code ec;
  bhttp::write(sock, res, ec);
  if (ec) return;
  internal::UpgradedRequest up;
  up.settings = std::move(settings);
  up.method = std::string(msg.method_string());
  up.target = std::string(msg.target());
  up.arrived = arrived;
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The upgrade's own fields and those of HTTP/1.1's connection handling
    // mean nothing on the HTTP/2 stream.
    if (name == "connection" || name == "upgrade" || name == "http2-settings" || name == "keep-alive" ||
        name == "proxy-connection" || name == "transfer-encoding" || name == "expect" ||
        HasToken(msg.base(), bhttp::field::connection, name)) {
      continue;
    }
    up.fields.emplace_back(std::move(name), std::string(f.value()));
  }
  up.body = std::move(msg.body());
  auto early = buffer.data();
  up.early.assign(static_cast<const char*>(early.data()), early.size());
  buffer.consume(buffer.size());
  internal::ServeHttp2Upgraded(sock.Release(), options, std::move(up));
}

// The system clock's time of `at`, a moment past.
std::chrono::system_clock::time_point SystemTimeOf(Clock::time_point at) {
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - at);
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One HTTP/1.x request being read: its parser and the connection's buffer
// (what was read past the request before: a pipelined one's start),
// advanced by what the socket holds and never waiting for more, first on a
// serving thread, then, while it is not whole, by the watcher
// (Admission::Gather). Its deadline is the header time-out from its first
// byte, then the body time-out from the header's end.
class Intake {
 public:
  Intake(const ServeOptions& options, beast::flat_buffer buffer, Clock::time_point arrived,
         Clock::time_point deadline)
      : options_(options), buffer_(std::move(buffer)), arrived_(arrived), deadline_(deadline) {
    parser_.body_limit(options.max_body_bytes);
    parser_.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    held_ = buffer_.size();
  }

  // Takes what the socket holds, at most `room` bytes (added to *took);
  // true once the request is whole or refused, or its client left.
  bool Advance(int fd, std::size_t room, std::size_t* took) {
    const std::size_t before = held_;
    const bool ended = Parse(fd, room);
    *took += held_ - before;
    if (ended) return true;
    if (header_ && expect_) {
      // The client waits for leave to send its body; one that sent some
      // already needs none.
      if (parser_.get().body().empty() && buffer_.size() == 0) out_ = kContinue;
      expect_ = false;
    }
    while (!out_.empty()) {
      ssize_t n = send(fd, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;  // sent once the socket has room (wants_write)
      } else {
        ec_ = asio::error::connection_reset;
        return true;
      }
    }
    return false;
  }

  Clock::time_point deadline() const { return deadline_; }
  // Its time-out counts `by` less (time the server left it unread).
  void Defer(Clock::duration by) {
    if (deadline_ != Clock::time_point::max()) deadline_ += by;
  }
  Clock::time_point arrived() const { return arrived_; }
  // The caller's deadline once the header is there: its Grpc-Timeout (the
  // first), counted from its arrival, where an expired request has an
  // answer of its own (ServeOptions::expired); max otherwise.
  Clock::time_point due() const {
    if (!header_ || bad_ || !options_.expired) return Clock::time_point::max();
    auto field = parser_.get().find("Grpc-Timeout");
    std::chrono::nanoseconds timeout{};
    if (field == parser_.get().end() || !ParseGrpcTimeout(std::string_view(field->value().data(), field->value().size()), &timeout)) {
      return Clock::time_point::max();
    }
    return arrived_ + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  // Whether it is to be refused (SendRefusal) rather than served.
  bool refused() const { return bad_.has_value() || static_cast<bool>(ec_); }
  // Whether it came whole (a request past its caller's deadline is
  // answered with its body still coming).
  bool whole() const { return parser_.is_done(); }
  // Whether its caller's deadline passed before it came whole: it is
  // answered as late at once, unread further.
  bool ExpiredBeforeWhole(Clock::time_point now) const { return !whole() && !refused() && due() <= now; }
  bool wants_write() const { return !out_.empty(); }
  // Bytes of its body read so far.
  std::size_t body_bytes() const { return parser_.get().body().size(); }
  // Bytes read for it so far (its header, its body, what came past it).
  std::size_t held() const { return held_; }
  // Bytes of its body still to come, as its header announced them (max: a
  // chunked body, or a header not whole yet).
  std::size_t rest() const {
    if (!parser_.is_header_done() || parser_.chunked()) return std::numeric_limits<std::size_t>::max();
    const auto left = parser_.content_length_remaining();
    return left ? static_cast<std::size_t>(*left) : std::numeric_limits<std::size_t>::max();
  }

  // Serving it: sends what is left of a 100 Continue before anything else;
  // false when the client takes none of it.
  bool SendOwed(Socket& sock) {
    if (out_.empty()) return true;
    beast::error_code ec;
    asio::write(sock, asio::buffer(out_.data(), out_.size()), ec);
    out_.clear();
    return !ec;
  }
  // Refuses it (true) if it is refused.
  bool SendRefusal(Socket& sock) {
    if (bad_) {
      SendPlain(sock, bad_->first, bad_->second);
      return true;
    }
    if (ec_) {
      RefuseUnreadable(sock, ec_);
      return true;
    }
    return false;
  }
  bhttp::request<bhttp::string_body> Release() { return parser_.release(); }
  beast::flat_buffer& buffer() { return buffer_; }
  // The room in the run budget taken for its body before it was read: held
  // while it is read and while it waits for a thread, then until its answer
  // is made (TakeCharge).
  void Hold(internal::RunCharge charge) { charge_ = std::move(charge); }
  internal::RunCharge TakeCharge() { return std::move(charge_); }

 private:
  // Beast's parser keeps, between two puts, where it stopped looking in the
  // bytes it was handed (the end of a header, a chunk header, a trailer)
  // and takes the next put to hold those bytes again with more behind them:
  // handed the same bytes again it fails an assertion (a last chunk seen
  // short) or looks again for nothing. So a put that asked for more is
  // followed by the next only once the socket gave more, as in Beast's own
  // read loop (Beast's read, called again after a read that would block,
  // would hand over the bytes it holds before reading). One more rule of
  // its own: once it asked for more at the first chunk of a body, it takes
  // that place back only with as many bytes as the shortest last chunk
  // ("0\r\n\r\n"), which a body cut there needs anyway; a last chunk with no
  // chunk before it, seen as "0\r\n" and handed back with one byte more,
  // fails an assertion of its own.
  //
  // Feeds the parser what the buffer holds that it has not seen, reading
  // the socket (at most `room` bytes, counted in held_) for more: true once
  // the request is whole or refused or its client left (ec_ set then),
  // false when the socket holds nothing more for now.
  bool Parse(int fd, std::size_t room) {
    for (;;) {
      if (buffer_.size() >= put_at_) {
        beast::error_code ec;
        const std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != bhttp::error::need_more) {
          ec_ = ec;
          return true;
        }
        if (!header_ && parser_.is_header_done()) {
          LookAtHeader();
          if (bad_) return true;
        }
        if (parser_.is_done()) {
          if (parser_.chunked()) bad_ = CheckTrailer(parser_.get(), options_);
          return true;
        }
        if (ec || used == 0) {
          // What is left was looked at and found short.
          put_at_ = buffer_.size() + 1;
          if (header_ && parser_.chunked() && parser_.get().body().empty()) {
            put_at_ = std::max(put_at_, kShortestLastChunk);
          }
        } else {
          // A step taken (a header, a chunk's size, a chunk's bytes): the
          // rest is new to it.
          put_at_ = 1;
        }
        continue;
      }
      const std::size_t space = beast::read_size(buffer_, kReadBytes);
      if (space == 0) {
        // What the parser waits for (a header, a trailer) would not fit.
        ec_ = bhttp::error::buffer_overflow;
        return true;
      }
      if (room == 0) return false;
      auto into = buffer_.prepare(std::min(space, room));
      const ssize_t n = recv(fd, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        room -= static_cast<std::size_t>(n);
        held_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        // The client stopped sending within a request (nothing is left
        // over once one is whole): cut short, or not begun.
        ec_ = parser_.got_some() ? beast::error_code(bhttp::error::partial_message)
                                 : beast::error_code(bhttp::error::end_of_stream);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec_ = beast::error_code(errno, boost::system::system_category());
      return true;
    }
  }

  void LookAtHeader() {
    header_ = true;
    deadline_ = Clock::now() + options_.body_timeout;
    bad_ = CheckHeader(parser_.get(), options_.max_target_bytes);
    expect_ = !bad_ && parser_.get().version() >= 11 &&
              beast::iequals(parser_.get()[bhttp::field::expect], "100-continue");
  }

  // At most this much is read at once, as Beast's own loop reads.
  static constexpr std::size_t kReadBytes = 64 << 10;
  static constexpr std::size_t kShortestLastChunk = 5;

  const ServeOptions& options_;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::string_body> parser_;
  Clock::time_point arrived_;
  Clock::time_point deadline_;
  std::size_t held_ = 0;
  // The parser is handed the buffer once it holds this many bytes (Parse).
  std::size_t put_at_ = 1;
  bool header_ = false;  // whole and looked at
  bool expect_ = false;  // a 100 Continue is owed if the body is waited for
  std::string out_;      // the part of a 100 Continue not yet sent
  std::optional<std::pair<bhttp::status, std::string_view>> bad_;
  beast::error_code ec_;
  internal::RunCharge charge_;
};

void ServeHttp1(int fd, const ServeOptions& options, Clock::time_point opening_deadline, Clock::time_point spoke_at,
                std::unique_ptr<Intake> gathered = nullptr, bool late = false,
                std::optional<internal::RunCharge> charge = std::nullopt);

// What a request's header says of its body and its deadline, read from
// bytes peeked at; false when the header is not whole in them.
struct Announced {
  std::size_t body = 0;  // chunked: 0, charged by what comes once whole
  std::optional<std::chrono::nanoseconds> timeout;
};
bool ReadAnnounced(std::string_view got, const ServeOptions& options, Announced* out) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  beast::error_code ec;
  parser.put(asio::buffer(got.data(), got.size()), ec);
  if (!parser.is_header_done()) return false;
  if (parser.chunked()) {
    out->body = 0;
  } else if (auto length = parser.content_length()) {
    out->body = static_cast<std::size_t>(std::min<std::uint64_t>(*length, options.max_body_bytes));
  }
  auto field = parser.get().find("Grpc-Timeout");
  std::chrono::nanoseconds timeout{};
  if (field != parser.get().end() &&
      ParseGrpcTimeout(std::string_view(field->value().data(), field->value().size()), &timeout)) {
    out->timeout = timeout;
  }
  return true;
}

// A request whose bytes the watcher gathers: served once whole.
class Http1Gathering final : public internal::Gathering {
 public:
  Http1Gathering(int fd, const ServeOptions& options, std::unique_ptr<Intake> intake)
      : fd_(fd), options_(options), intake_(std::move(intake)) {}
  ~Http1Gathering() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Take(std::size_t room, std::size_t* took) override { return intake_->Advance(fd_, room, took); }
  Clock::time_point deadline() const override { return intake_->deadline(); }
  bool wants_write() const override { return intake_->wants_write(); }
  void Serve(bool late) override {
    ServeHttp1(std::exchange(fd_, -1), options_, Clock::time_point::max(), Clock::time_point::max(),
               std::move(intake_), late);
  }
  Clock::time_point due() const override { return intake_->due(); }
  // On the triage thread, ServeHttp1 answers it as expired.
  void Expire() override { Serve(false); }
  std::size_t body() const override { return intake_->refused() ? 0 : intake_->body_bytes(); }
  std::size_t rest() const override { return intake_->rest(); }
  void Busy() override { internal::RefuseHeld(std::exchange(fd_, -1), options_); }
  void HoldRun(internal::RunCharge charge) override { intake_->Hold(std::move(charge)); }
  void Defer(Clock::duration by) override { intake_->Defer(by); }

 private:
  int fd_;
  const ServeOptions& options_;
  std::unique_ptr<Intake> intake_;
};

// Reads a request on this thread as far as its bytes are there. One not
// whole goes to the watcher (false: the connection is no longer this
// thread's); outside Serve the rest is waited for here (`*late` once its
// deadline passed). In Serve this read takes no more than the gathering
// budgets grant it, as the watcher's do: what a client sends and stops
// counts against them from its first byte; but a request whose body the
// run budget holds room for (`covered` bytes) and whose rest is all in the
// socket is read whole, waiting for no room others hold. One past its
// caller's deadline is not read further (true, not whole).
bool ReadRequest(Socket& sock, std::unique_ptr<Intake>& intake, const ServeOptions& options,
                 internal::Admission* threadless, bool* late, std::size_t covered) {
  for (;;) {
    // In Serve the request's own room first: one that fits it (nearly all
    // do) touches no count shared by the serving threads.
    const std::size_t own = threadless != nullptr ? internal::Admission::OwnRoom(intake->held())
                                                  : std::numeric_limits<std::size_t>::max();
    std::size_t took = 0;
    if (intake->Advance(sock.fd(), own, &took)) return true;
    if (threadless != nullptr && intake->ExpiredBeforeWhole(Clock::now())) return true;
    if (threadless != nullptr) {
      internal::Admission::ReadRoom room;
      int pending = 0;
      if (took == own && covered > 0 && ioctl(sock.fd(), FIONREAD, &pending) == 0 && pending > 0 &&
          intake->body_bytes() + static_cast<std::size_t>(pending) >= covered) {
        // All of it is there, and its room was taken in the run budget.
        const std::size_t rest = std::min(static_cast<std::size_t>(pending), covered + options.max_header_bytes);
        if (intake->Advance(sock.fd(), rest, &took)) return true;
      } else if (took == own) {
        // The socket may hold more: as much as the budgets spare now.
        room = threadless->TakeReadRoom(intake->held());
        if (intake->Advance(sock.fd(), room.bytes, &took)) {
          threadless->ReturnReadRoom(room);
          return true;
        }
      }
      if (intake->ExpiredBeforeWhole(Clock::now())) {
        threadless->ReturnReadRoom(room);
        return true;
      }
      // Its body comes in pieces: while it comes the gathering budgets hold
      // it, not the run budget, so that a client that stops sending keeps no
      // other body waiting unread; once whole it waits for room in the run
      // budget again (Admission::TakeGathered).
      intake->Hold(internal::RunCharge());
      const std::size_t held = intake->held();
      const int fd = sock.Release();
      threadless->Gather(fd, std::make_shared<Http1Gathering>(fd, options, std::move(intake)), held, room);
      return false;
    }
    const int left = MillisLeft(intake->deadline());
    pollfd p{sock.fd(), static_cast<short>(POLLIN | (intake->wants_write() ? POLLOUT : 0)), 0};
    if (left == 0 || poll(&p, 1, left) == 0) {
      *late = true;
      return true;
    }
  }
}

// Serves HTTP/1.x; `opening_deadline`, when given, ends the first request's
// header (its first bytes are there); `spoke_at`, when given, is when they
// were seen. `gathered`: a first request the watcher read (`late`: not whole
// by its deadline).
void ServeHttp1(int fd, const ServeOptions& options, Clock::time_point opening_deadline, Clock::time_point spoke_at,
                std::unique_ptr<Intake> gathered, bool late, std::optional<internal::RunCharge> charge) {
  Socket sock(fd);
  sock.set_write_timeout(options.write_timeout);
  const std::string peer = SocketPeer(fd);
  const std::string local = SocketLocal(fd);
  internal::Admission* const threadless = ThreadlessWaits();
  // On the triage thread the request is read as far as it came, answered
  // there only when its deadline has passed, and else handed to a serving
  // thread with its deadline: nothing here runs a handler or waits.
  const bool triage = threadless != nullptr && internal::Admission::OnTriage();
  // Bounded like the header: a trailer, too, waits whole in the buffer.
  beast::flat_buffer buffer(options.max_header_bytes);
  std::string early;
  std::unique_ptr<Intake> intake = std::move(gathered);
  for (bool first = true;; first = false) {
    if (intake == nullptr) {
      // Whether `early` holds what the socket held just now.
      bool peeked = false;
      Clock::time_point arrived = Clock::now();
      Clock::time_point deadline = arrived + options.header_timeout;
      if (buffer.size() > 0) {
        // Pipelined bytes already began the next request.
      } else if (first && opening_deadline != Clock::time_point::max()) {
        // Its header is there (the opening was looked at), perhaps since
        // before this thread took the connection.
        deadline = opening_deadline;
        if (spoke_at != Clock::time_point::max()) arrived = spoke_at;
      } else {
        // A kept connection waits here for its next request while threads
        // are to be had; under pressure it waits without one (it is served
        // again when it speaks: nothing it writes meanwhile is lost), and so
        // does a request whose header comes in pieces.
        if (triage) {
          threadless->Admit(sock.Release());
          return;
        }
        switch (sock.AwaitRequest(options.idle_timeout)) {
          case Socket::Await::kIdle:
            return;
          case Socket::Await::kGaveWay:
            threadless->Admit(sock.Release());
            return;
          case Socket::Await::kInput:
            break;
        }
        if (threadless != nullptr) {
          if (!PeekHead(fd, options.max_header_bytes, &early) || early.empty()) return;
          peeked = true;
          if (HeaderUnfinished(early, options.max_header_bytes) &&
              threadless->AwaitOpening(fd, Clock::now() + options.header_timeout, static_cast<int>(early.size()))) {
            sock.Release();
            return;
          }
        }
        arrived = Clock::now();
        deadline = arrived + options.header_timeout;
      }
      // A body that the run budget has no room for waits unread, its
      // connection held back, unless room was taken for it already or its
      // deadline has passed (it is read to be answered as late).
      internal::RunCharge room;
      // The body bytes the room taken covers.
      std::size_t covered = 0;
      if (charge.has_value()) {
        room = std::move(*charge);
        charge.reset();
        Announced announced;
        if (room && PeekHead(fd, options.max_header_bytes, &early) && ReadAnnounced(early, options, &announced)) {
          covered = announced.body;
        }
      } else if (threadless != nullptr && buffer.size() == 0) {
        Announced announced;
        if ((peeked || PeekHead(fd, options.max_header_bytes, &early)) && ReadAnnounced(early, options, &announced)) {
          const Clock::time_point due = announced.timeout.has_value() && options.expired
                                            ? arrived + std::chrono::duration_cast<Clock::duration>(*announced.timeout)
                                            : Clock::time_point::max();
          if (due > Clock::now()) {
            std::optional<internal::RunCharge> taken = threadless->ChargeRun(announced.body);
            if (!taken.has_value()) {
              threadless->HoldBack(sock.Release(), announced.body, due, arrived);
              return;
            }
            room = std::move(*taken);
            if (room) covered = announced.body;
          }
        }
      }
      intake = std::make_unique<Intake>(options, std::move(buffer), arrived, deadline);
      intake->Hold(std::move(room));
      late = false;
      if (!ReadRequest(sock, intake, options, threadless, &late, covered)) return;
    }
    if (triage) {
      // Answered here only when its deadline has passed and the answer
      // can go out at once; else a serving thread serves it, and answers it
      // here at its deadline if it has waited for one until then.
      const Clock::time_point due = late ? Clock::time_point::max() : intake->due();
      const Clock::time_point now = Clock::now();
      if (late || intake->refused() || intake->wants_write() || due > now || !WritableNow(fd)) {
        auto rest = std::make_shared<Http1Gathering>(sock.Release(), options, std::move(intake));
        std::function<void()> expire;
        if (due > now && due != Clock::time_point::max()) expire = [rest] { rest->Expire(); };
        threadless->Submit([rest, late] { rest->Serve(late); }, -1, threadless->HandOn(),
                           due > now ? due : Clock::time_point::max(), std::move(expire));
        return;
      }
    }
    if (!intake->SendOwed(sock)) return;
    if (late) {
      SendPlain(sock, bhttp::status::request_timeout, "408 Request Timeout");
      return;
    }
    if (intake->SendRefusal(sock)) return;
    // Past its caller's deadline with its body still coming: answered as
    // late, and the connection closes (the rest is dropped as it does).
    const bool partial = !intake->whole();
    if (partial && !options.expired) {
      SendPlain(sock, bhttp::status::request_timeout, "408 Request Timeout");
      return;
    }
    // Its body holds its share of the run budget until its answer is made
    // (what the handler makes of it goes with it): the room taken before it
    // was read, else taken now on the same terms; without room it waits
    // held back, read whole (a chunked or pipelined body).
    internal::RunCharge running = intake->TakeCharge();
    if (!triage && !partial && threadless != nullptr && !running && intake->body_bytes() > kSmallBodyBytes) {
      std::optional<internal::RunCharge> taken = threadless->ChargeRun(intake->body_bytes());
      if (!taken.has_value()) {
        const std::size_t held = intake->held();
        const std::size_t body = intake->body_bytes();
        const int held_fd = sock.Release();
        threadless->HoldWhole(held_fd, std::make_shared<Http1Gathering>(held_fd, options, std::move(intake)), held,
                              body);
        return;
      }
      running = std::move(*taken);
    }
    const Clock::time_point arrived = intake->arrived();
    buffer = std::move(intake->buffer());
    auto msg = intake->Release();
    intake.reset();
    // Bytes after the request that cannot begin the HTTP/2 preface mean the
    // client goes on with HTTP/1.1: the upgrade is not taken.
    auto settings = H2cSettings(msg.base());
    if (!partial && settings && PrefaceMayFollow(buffer)) {
      UpgradeToHttp2(sock, buffer, msg, std::move(*settings), options, arrived);
      return;
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    req.peer = peer;
    req.local = local;
    req.arrived = SystemTimeOf(arrived);
    // A request read a moment ago has its client: work started at once
    // (the pool looks before each statement) costs no look at the socket.
    req.client_gone = [fd, read_at = Clock::now()] {
      return Clock::now() - read_at >= kFreshRequest && PeerClosed(fd);
    };
    if (!SplitTarget(&req)) {
      SendPlain(sock, bhttp::status::bad_request, "400 Bad Request: invalid URL escape");
      return;
    }
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());

    Conn conn(sock, req.version, req.method == "HEAD", msg.keep_alive() && !partial);
    conn.Charge(std::move(running));
    const bool large = req.body.size() >= kLargeBodyBytes;
    (triage || partial ? options.expired : options.handler)(req, conn);
    if (auto held = conn.TakeHeld()) {
      // The stream goes on without this thread; the connection ends with it.
      HeldHttp1::Begin(sock.Release(), *threadless, conn.chunked(), conn.TakeSlot(), std::move(held));
      return;
    }
    if (!conn.started()) conn.Send(500, "");
    conn.Close();
    if (large) {
      // What a large body cost stays with the allocator's arenas otherwise
      // (one per thread that ever ran a request), long after the request.
      req = Request();
      malloc_trim(0);
    }
    if (conn.failed() || conn.wants_close()) return;
  }
}


}  // namespace

namespace internal {

void ServeHttp1Charged(int fd, const ServeOptions& options, std::optional<RunCharge> charge,
                       Clock::time_point arrived) {
  if (!charge.has_value()) charge = RunCharge();
  ServeHttp1(fd, options, Clock::now() + options.header_timeout, arrived, nullptr, false, std::move(charge));
}

void RefuseHeld(int fd, const ServeOptions& options) {
  Socket sock(fd);
  sock.set_write_timeout(options.write_timeout);
  // Its client sent what it had to: the wait was the server's. Room it
  // waited for may be back by then; a retry waits for it in turn.
  SendPlain(sock, bhttp::status::service_unavailable,
            "503 Service Unavailable: the server was too busy to take the request's body in time", "1");
}

void ServeConnection(int fd, const ServeOptions& options, Clock::time_point opening_deadline,
                     Clock::time_point spoke_at) {
  switch (ThreadlessWaits() != nullptr ? LookAtOpening(fd, options, &opening_deadline)
                                       : PeekOpening(fd, options.idle_timeout, options.header_timeout)) {
    case Opening::kWaiting:
      return;
    case Opening::kClosed:
      close(fd);
      return;
    case Opening::kHttp2:
      if (options.grpc == nullptr && options.grpc_unary == nullptr && !options.handler) {
        close(fd);
        return;
      }
      ServeHttp2(fd, options, spoke_at);
      return;
    case Opening::kHttp1:
      ServeHttp1(fd, options, opening_deadline, spoke_at);
      return;
  }
}

}  // namespace internal

namespace {

bool Temporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == ECONNABORTED || err == EAGAIN || err == EPROTO || err == EPERM;
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') return false;
    *host = std::string(address.substr(1, end - 1));
    *port = std::string(address.substr(end + 2));
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (address.substr(0, colon).find(':') != std::string_view::npos) return false;  // "too many colons"
  *host = std::string(address.substr(0, colon));
  *port = std::string(address.substr(colon + 1));
  return true;
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Errorf("listen tcp %s: address %s: missing port in address", address, address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Errorf("listen tcp %s: lookup %s: %s", address, host.empty() ? port : host, gai_strerror(rc));
  }
  // An empty host means every interface: prefer the dual-stack IPv6 socket,
  // as Go does; otherwise take the first address (IPv4 for "localhost").
  const addrinfo* pick = res;
  if (host.empty()) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  } else {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
  }
  int fd = socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(res);
    return base::Errorf("listen tcp %s: socket: %s", address, ErrnoText(err));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    freeaddrinfo(res);
    close(fd);
    return base::Errorf("listen tcp %s: bind: %s", address, ErrnoText(err));
  }
  freeaddrinfo(res);
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return base::Errorf("listen tcp %s: listen: %s", address, ErrnoText(err));
  }
  return std::unique_ptr<Listener>(new Listener(fd, SocketLocal(fd)));
}

std::string SocketPeer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

std::string SocketLocal(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9) {
    bool localhost = true;
    for (size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "localhost"[i]) localhost = false;
    }
    if (localhost) return true;
  }
  in_addr a4{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

base::Error Serve(const Listener& listener, const ServeOptions& options) {
  auto admission = internal::Admission::Start(std::make_shared<const ServeOptions>(options));
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Out of descriptors: the oldest connection that has said nothing
      // makes room for the new one, which may have something to say.
      if ((err == EMFILE || err == ENFILE) && admission->DropOldest()) continue;
      if (Temporary(err)) {
        if (err != EINTR) {
          LOG(WARNING) << base::Sprintf("accept on %s: %s; retrying in %dms", listener.address(), ErrnoText(err),
                                        static_cast<int>(backoff.count()));
          std::this_thread::sleep_for(backoff);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        }
        continue;
      }
      admission->Stop();
      return base::Errorf("accept tcp %s: %s", listener.address(), ErrnoText(err));
    }
    backoff = std::chrono::milliseconds(5);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    admission->Admit(fd);
  }
}

}  // namespace http
