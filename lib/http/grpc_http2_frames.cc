// An HTTP/2 connection's flow control (request bytes held against its
// windows, given back as they are handed on, one message lent past them)
// and nghttp2's callbacks, which build its streams from the frames that come
// and take the answers' bytes (internal/http2.h).

#include <glog/logging.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "lib/base/format.h"
#include "lib/http/internal/http2.h"
#include "lib/http/internal/http2_stream.h"

namespace http::internal {

// ---- Flow control ----

void Connection::GiveBack(Stream& s, std::size_t pos) {
  if (pos > s.consumed) {
    // Bytes lent past the window leave the loan; the rest stop holding the
    // window shut (announced when the turn writes).
    const std::size_t lent_end = std::min(pos, s.given_back);
    if (lent_end > s.consumed) lent_ -= lent_end - s.consumed;
    if (pos > s.given_back) {
      charged_ -= pos - s.given_back;
      s.given_back = pos;
    }
    s.consumed = pos;
  }
  GiveBackStream(s, pos);
}

void Connection::Lend(Stream& s) {
  if (s.received <= s.given_back) return;
  // One message past the window, whoever's; an HTTP body, which has no
  // message limit below the body limit, only while the loan is its own.
  std::size_t limit = kMessageLoan;
  if (s.route == Stream::Route::kHttp && lent_ == s.given_back - s.consumed) {
    limit = std::max(limit, options().max_body_bytes);
  }
  if (lent_ >= limit) return;
  const std::size_t n = std::min(s.received - s.given_back, limit - lent_);
  charged_ -= n;
  lent_ += n;
  s.given_back += n;
}

void Connection::AnnounceWindow() {
  // The window goes back exactly as request bytes stop being held (and at
  // once for what the session dropped itself: padding, frames of closed
  // streams), so a connection never holds more than its window and the
  // loan. Small amounts wait until they are worth a frame, unless the
  // client runs short.
  const int32_t received = nghttp2_session_get_effective_recv_data_length(session_);
  if (received <= 0 || static_cast<std::size_t>(received) <= charged_) return;
  const std::size_t back = static_cast<std::size_t>(received) - charged_;
  if (back < kAnnounceStep && nghttp2_session_get_local_window_size(session_) >= kConnectionWindow / 2) return;
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(back));
}

bool Connection::MaySend(const Stream& s) const {
  return nghttp2_session_get_stream_local_window_size(session_, s.id) > 0 &&
         nghttp2_session_get_local_window_size(session_) > 0;
}

void Connection::GiveBackStream(Stream& s, std::size_t pos) {
  if (pos <= s.stream_given) return;
  // A stream the client has ended takes no more: its window stays shut.
  if (!s.closed && !s.half_closed) nghttp2_session_consume_stream(session_, s.id, pos - s.stream_given);
  s.stream_given = pos;
}

void Connection::ReleaseAll(Stream& s) {
  // A running call's request is still held: its window goes back when the
  // call is done, even when its stream closed meanwhile.
  if (s.running) return;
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
  if (s.closed || s.half_closed || s.route == Stream::Route::kDone || s.body.size() < kMessagePrefixBytes ||
      !s.written.empty()) {
    return false;
  }
  std::size_t len = MessageLength(s.body.data());
  if (len > kMaxReceiveMessageBytes) return false;
  std::size_t end = s.body_at + kMessagePrefixBytes + len;
  // Window given back is announced once half the window has come back, so
  // only half of it is sure to be open.
  return end > s.received && end - s.stream_given > static_cast<std::size_t>(kStreamWindow) / 2;
}

bool Connection::Partial(const Stream& s) const {
  if (s.closed || s.half_closed || s.route == Stream::Route::kDone || s.route == Stream::Route::kUndecided) {
    return false;
  }
  if (s.route == Stream::Route::kHttp) return true;
  return s.body.size() >= kMessagePrefixBytes && s.written.empty() &&
         s.body_at + kMessagePrefixBytes + MessageLength(s.body.data()) > s.received;
}

void Connection::Widen(Stream& s) {
  // Its message (or body) must not wait on the connection's window either,
  // which others may hold: the stream borrows past it, within the loan.
  GiveBackStream(s, s.received);
  Lend(s);
}

void Connection::MakeRoom(Stream& s) {
  if (roomy_ == 0 && NeedsRoom(s)) roomy_ = s.id;
  if (roomy_ != s.id) return;
  if (NeedsRoom(s)) {
    Widen(s);
    return;
  }
  // Until its message is whole (its body, for HTTP) it keeps the loan: its
  // last bytes must not wait on the connection's window either.
  if (Partial(s)) {
    Lend(s);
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

// ---- nghttp2's callbacks ----

int Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  // Its bytes came when they were seen: they may have waited for a serving
  // thread since.
  c->StampOpened(*s);
  c->streams_[s->id] = std::move(s);
  return 0;
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Every block of the stream (trailers too) counts.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxHeaderBlockBytes) {
    if (s->header_bytes > kHeaderBlockCutoff) {
      c->calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (!s->header_overflow) {
      s->header_overflow = true;
      s->route = Stream::Route::kDone;
      c->CancelStream(*s);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }
  // Trailers of a request carry nothing a call reads.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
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
  c->token_.AssertHeld();
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    c->WindowBack(frame->hd.stream_id, static_cast<std::uint32_t>(frame->window_update.window_size_increment));
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->route == Stream::Route::kDone) {
    if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->half_closed = true;
    return 0;
  }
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
  c->token_.AssertHeld();
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return 0;  // not held: its window goes back
  s->received += len;
  c->charged_ += len;
  if (s->route == Stream::Route::kDone || s->closed || s->running) {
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
  c->token_.AssertHeld();
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return 0;
  s->closed = true;
  if (error_code != NGHTTP2_NO_ERROR || !s->out_done) c->CancelStream(*s);
  // Whatever of its answer still waits goes, and the window of its request.
  c->answers_.Taken(s->out_size);
  s->out.clear();
  s->out_size = 0;
  s->out_pos = 0;
  s->body.clear();
  c->ReleaseAll(*s);
  return 0;
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type == NGHTTP2_DATA) c->owed_ += frame->hd.length;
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

int Connection::OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int error, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // An answer's header block the session would not send (past a limit):
  // the stream ends for its client all the same.
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->closed) return 0;
  LOG(WARNING) << base::Sprintf("HTTP/2 connection from %s: an answer's header block was not sent (%s); its stream "
                                "is reset",
                                c->peer_, nghttp2_strerror(error));
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

ssize_t Connection::ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source*, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = 0;
  while (n < length && !s->out.empty()) {
    std::string& part = s->out.front();
    const std::size_t take = std::min(length - n, part.size() - s->out_pos);
    std::memcpy(buf + n, part.data() + s->out_pos, take);
    n += take;
    s->out_pos += take;
    if (s->out_pos == part.size()) {
      // Drained parts are freed at once.
      s->out.pop_front();
      s->out_pos = 0;
    }
  }
  // Passed on: room for the connection's writers, woken at the end of the
  // turn.
  s->out_size -= n;
  c->answers_.Taken(n);
  if (s->out.empty()) {
    if (s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // (A block that cannot fit resets the stream: the client learns
        // the call failed rather than waiting for its end.)
        if (!s->trailers.FitStatus(c->HeaderRoom())) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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

}  // namespace http::internal
