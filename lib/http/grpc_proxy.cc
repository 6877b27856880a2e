#include "lib/http/grpc_proxy.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <google/protobuf/descriptor.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/base/format.h"
#include "lib/http/gateway.h"

namespace http {
namespace {

// The client library reads the status details from the trailing metadata and
// leaves the entry there; they travel in the status.
constexpr std::string_view kStatusDetailsKey = "grpc-status-details-bin";

// Why gRPC would refuse to send a metadata entry ("" when it would not). gRPC
// checks each entry as the call starts and stops the process on a bad one, so
// the entries are checked here first.
std::string MetadataProblem(std::string_view key, std::string_view value) {
  grpc_slice k = grpc_slice_from_static_buffer(key.data(), key.size());
  if (key.empty() || !grpc_header_key_is_legal(k)) return base::Sprintf("invalid metadata key %q", key);
  grpc_slice v = grpc_slice_from_static_buffer(value.data(), value.size());
  if (!grpc_is_binary_header(k) && !grpc_header_nonbin_value_is_legal(v)) {
    return base::Sprintf("invalid value of metadata %q (text values are printable ASCII; binary keys end in -bin)",
                         key);
  }
  return "";
}

Metadata FromGrpc(const std::multimap<grpc::string_ref, grpc::string_ref>& in, bool trailing) {
  Metadata out;
  for (const auto& [k, v] : in) {
    std::string_view key(k.data(), k.size());
    if (trailing && key == kStatusDetailsKey) continue;
    out.emplace(std::string(key), std::string(v.data(), v.size()));
  }
  return out;
}

// Hands the string's bytes to gRPC without a copy.
grpc::ByteBuffer ToBuffer(std::string message) {
  auto* owned = new std::string(std::move(message));
  grpc::Slice slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  size_t n = 0;
  for (const grpc::Slice& s : slices) n += s.size();
  out.reserve(n);
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  buf.Clear();
  return out;
}

}  // namespace

// The generic bidirectional call. gRPC allows one write in flight, so the
// caller's messages wait in a queue; a hold keeps the call open for writes
// from outside the reactions until the writing side closes (WritesDone sent,
// a write failed, the call cancelled or its answer ended). Reads go one after
// the other (the first one's message waits for the initial metadata), so the
// Sink's calls never overlap. With a read gate that says no after a message,
// no next read starts: a hold keeps the call open until Resume (or Cancel).
// The owner destroys the reactor after its finish, on its own thread: a
// reactor (with its channel) released on gRPC's callback threads could take
// the last reference to their completion queue there, which gRPC does not
// survive.
class ProxiedCall::Reactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit Reactor(Sink* sink) : sink_(sink) {}

  void Begin(std::shared_ptr<grpc::Channel> channel, const std::string& method, const Metadata& metadata,
             std::chrono::system_clock::time_point deadline, std::string_view peer) {
    for (const auto& [key, value] : metadata) {
      // Only the transport names the peer and the deadline.
      if (key == kPeerMetadataKey || key == kDeadlineMetadataKey) continue;
      if (std::string problem = MetadataProblem(key, value); !problem.empty()) {
        return Refuse(grpc::Status(grpc::StatusCode::INTERNAL, problem));
      }
      ctx_.AddMetadata(key, value);
    }
    if (!peer.empty()) {
      if (std::string problem = MetadataProblem(kPeerMetadataKey, peer); !problem.empty()) {
        return Refuse(grpc::Status(grpc::StatusCode::INTERNAL, problem));
      }
      ctx_.AddMetadata(std::string(kPeerMetadataKey), std::string(peer));
    }
    if (deadline != std::chrono::system_clock::time_point::max()) {
      if (deadline <= std::chrono::system_clock::now()) {
        return Refuse(DeadlineExceeded());
      }
      // The method stops at the caller's deadline; gRPC ends the call only
      // after the grace, so a result that comes meanwhile is the answer.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline.time_since_epoch());
      ctx_.AddMetadata(std::string(kDeadlineMetadataKey), std::to_string(micros.count()));
      ctx_.set_deadline(deadline + kDeadlineGrace);
    }
    channel_ = std::move(channel);
    grpc::GenericStub(channel_).PrepareBidiStreamingCall(&ctx_, method, grpc::StubOptions(), this);
    started_ = true;
    AddHold();
    StartRead(&read_buf_);
    StartCall();
  }

  void Write(std::string message) {
    Step step;
    {
      absl::MutexLock lock(&mu_);
      if (write_closed_ || writes_done_) return;
      queue_.push_back(std::move(message));
      step = NextStep();
    }
    Run(step);
  }

  void WritesDone() {
    Step step;
    {
      absl::MutexLock lock(&mu_);
      if (writes_done_) return;
      writes_done_ = true;
      step = NextStep();
    }
    Run(step);
  }

  void Cancel() {
    Step step;
    bool paused;
    {
      absl::MutexLock lock(&mu_);
      if (cancelled_ || finished_) return;
      cancelled_ = true;
      paused = read_paused_;
      read_paused_ = false;
      step = NextStep();
    }
    if (started_) ctx_.TryCancel();
    Run(step);
    // A cancelled call reads no more: the paused read's hold goes.
    if (paused) RemoveHold();
  }

  void SetReadGate(std::function<bool()> may_read) {
    absl::MutexLock lock(&mu_);
    gate_ = std::move(may_read);
  }

  void Resume() {
    {
      absl::MutexLock lock(&mu_);
      if (!read_paused_) return;
      read_paused_ = false;
    }
    StartRead(&read_buf_);
    RemoveHold();
  }

  // Cancels the call unless it has finished and waits (kFinishWait at most)
  // for its finish: true when the reactor may go. Past the wait the Sink is
  // dropped and the reactor must stay.
  bool AwaitFinish() {
    {
      absl::MutexLock lock(&mu_);
      if (finished_) return true;
    }
    Cancel();
    {
      absl::MutexLock lock(&mu_);
      if (mu_.AwaitWithTimeout(absl::Condition(&finished_), absl::FromChrono(kFinishWait))) return true;
    }
    LOG(ERROR) << "a call passed to the gRPC server did not finish " << kFinishWait.count()
               << " s after its cancellation; it is left to finish alone";
    absl::MutexLock lock(&sink_mu_);
    sink_ = nullptr;
    return false;
  }

  // gRPC reports an answer whose initial metadata came with its status (a
  // unary answer over the in-process transport) as "not ok" here, though its
  // initial metadata and message are there; OnHeaders goes with any initial
  // metadata, and before the first message in any case.
  void OnReadInitialMetadataDone(bool ok) override {
    Read parked;
    {
      absl::MutexLock lock(&sink_mu_);
      initial_ = FromGrpc(ctx_.GetServerInitialMetadata(), false);
      initial_done_ = true;
      if (ok || !initial_.empty()) SendHeaders();
      parked = std::move(parked_);
    }
    if (parked.done) OnRead(std::move(parked));
  }

  void OnReadDone(bool ok) override {
    Read read{.done = true, .ok = ok, .message = ok ? FromBuffer(read_buf_) : std::string()};
    {
      // The first read can finish before the initial metadata is in: it
      // waits for it.
      absl::MutexLock lock(&sink_mu_);
      if (!initial_done_) {
        parked_ = std::move(read);
        return;
      }
    }
    OnRead(std::move(read));
  }

  void OnWriteDone(bool ok) override {
    Step step = Step::kNone;
    {
      absl::MutexLock lock(&mu_);
      writing_ = false;
      write_buf_.Clear();
      if (ok) {
        step = NextStep();
      } else if (!write_closed_) {
        write_closed_ = true;
        queue_.clear();
        step = Step::kRelease;
      }
    }
    if (ok) ToSink([](Sink* s) { s->OnWritten(); });
    Run(step);
  }

  void OnDone(const grpc::Status& status) override {
    Finish(status, FromGrpc(ctx_.GetServerTrailingMetadata(), true));
  }

 private:
  // What the writing side does next, decided under mu_ and run after it.
  enum class Step { kNone, kWrite, kWritesDone, kRelease };

  Step NextStep() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (write_closed_ || writing_) return Step::kNone;
    if (cancelled_ || read_closed_) {
      write_closed_ = true;
      queue_.clear();
      return Step::kRelease;
    }
    if (!queue_.empty()) {
      write_buf_ = ToBuffer(std::move(queue_.front()));
      queue_.pop_front();
      writing_ = true;
      return Step::kWrite;
    }
    if (writes_done_) {
      write_closed_ = true;
      return Step::kWritesDone;
    }
    return Step::kNone;
  }

  void Run(Step step) {
    switch (step) {
      case Step::kNone: return;
      case Step::kWrite: return StartWrite(&write_buf_);
      case Step::kWritesDone: StartWritesDone(); return RemoveHold();
      case Step::kRelease: return RemoveHold();
    }
  }

  struct Read {
    bool done = false;
    bool ok = false;
    std::string message;
  };

  // A read's outcome, once the initial metadata is in.
  void OnRead(Read read) {
    if (!read.ok) return CloseRead();
    {
      absl::MutexLock lock(&sink_mu_);
      SendHeaders();
      if (sink_ != nullptr) sink_->OnMessage(std::move(read.message));
    }
    {
      // The gate and the pause are one step: a Resume that comes after the
      // gate said no finds the call paused.
      absl::MutexLock lock(&mu_);
      if (gate_ && !cancelled_ && !gate_()) {
        read_paused_ = true;
        AddHold();
        return;
      }
    }
    StartRead(&read_buf_);
  }

  void SendHeaders() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sink_mu_) {
    if (headers_sent_) return;
    headers_sent_ = true;
    if (sink_ != nullptr) sink_->OnHeaders(initial_);
  }

  // The answer has ended (or the call failed): nothing more will be sent.
  void CloseRead() {
    Step step;
    {
      absl::MutexLock lock(&mu_);
      read_closed_ = true;
      step = NextStep();
    }
    Run(step);
  }

  // Answers a call that cannot start, on gRPC's threads like every answer.
  void Refuse(grpc::Status status) {
    {
      absl::MutexLock lock(&mu_);
      write_closed_ = read_closed_ = true;
    }
    alarm_ = std::make_unique<grpc::Alarm>();
    alarm_->Set(std::chrono::system_clock::now(), [this, status = std::move(status)](bool) { Finish(status, {}); });
  }

  void Finish(const grpc::Status& status, const Metadata& trailing) {
    ToSink([&](Sink* s) { s->OnFinish(status, trailing); });
    // The last touch: the owner may destroy the reactor from here on.
    absl::MutexLock lock(&mu_);
    finished_ = true;
  }

  template <class F>
  void ToSink(F&& f) ABSL_LOCKS_EXCLUDED(sink_mu_) {
    absl::MutexLock lock(&sink_mu_);
    if (sink_ != nullptr) f(sink_);
  }

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  bool started_ = false;  // set before Start returns
  std::unique_ptr<grpc::Alarm> alarm_;
  grpc::ByteBuffer read_buf_;

  absl::Mutex mu_;
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  grpc::ByteBuffer write_buf_;  // the write in flight's, set under mu_
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool writes_done_ ABSL_GUARDED_BY(mu_) = false;   // the caller half-closed
  bool write_closed_ ABSL_GUARDED_BY(mu_) = false;  // the hold is released: no more writes
  bool read_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  std::function<bool()> gate_ ABSL_GUARDED_BY(mu_);
  bool read_paused_ ABSL_GUARDED_BY(mu_) = false;  // no read started; a hold is kept

  // Held while the Sink runs, so that a destructor giving up on the finish
  // drops the Sink between its calls; it also orders the first read after
  // the initial metadata.
  absl::Mutex sink_mu_;
  Sink* sink_ ABSL_GUARDED_BY(sink_mu_);
  bool initial_done_ ABSL_GUARDED_BY(sink_mu_) = false;
  Metadata initial_ ABSL_GUARDED_BY(sink_mu_);
  bool headers_sent_ ABSL_GUARDED_BY(sink_mu_) = false;
  Read parked_ ABSL_GUARDED_BY(sink_mu_);  // the first read, done before the initial metadata
};

ProxiedCall::ProxiedCall(std::unique_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}

std::shared_ptr<grpc::Channel> ProxiedCall::NewChannel(grpc::Server& server) {
  // The server holds requests to its own limit; the hop adds none.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return server.InProcessChannel(args);
}

bool ProxiedCall::MayStream(std::string_view method) {
  // "/pkg.Service/Method" is "pkg.Service.Method" in the descriptors of the
  // services compiled in.
  if (method.size() < 2 || method[0] != '/') return true;
  std::string name(method.substr(1));
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return true;
  name[slash] = '.';
  const google::protobuf::MethodDescriptor* m =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  return m == nullptr || m->client_streaming() || m->server_streaming();
}

std::unique_ptr<ProxiedCall> ProxiedCall::Start(grpc::Server& server, std::string method, const Metadata& metadata,
                                                std::chrono::system_clock::time_point deadline, Sink* sink) {
  return Start(NewChannel(server), std::move(method), metadata, deadline, sink, {});
}

std::unique_ptr<ProxiedCall> ProxiedCall::Start(std::shared_ptr<grpc::Channel> channel, std::string method,
                                                const Metadata& metadata,
                                                std::chrono::system_clock::time_point deadline, Sink* sink,
                                                std::string_view peer) {
  auto reactor = std::make_unique<Reactor>(sink);
  reactor->Begin(std::move(channel), method, metadata, deadline, peer);
  return std::unique_ptr<ProxiedCall>(new ProxiedCall(std::move(reactor)));
}

void ProxiedCall::Write(std::string message) { reactor_->Write(std::move(message)); }
void ProxiedCall::WritesDone() { reactor_->WritesDone(); }
void ProxiedCall::Cancel() { reactor_->Cancel(); }
void ProxiedCall::SetReadGate(std::function<bool()> may_read) { reactor_->SetReadGate(std::move(may_read)); }
void ProxiedCall::Resume() { reactor_->Resume(); }

ProxiedCall::~ProxiedCall() {
  // A call that would not finish keeps its reactor, which gRPC still holds.
  if (!reactor_->AwaitFinish()) reactor_.release();
}

}  // namespace http
