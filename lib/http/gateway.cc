/*
 * Serves HTTP requests by calling the methods of a MethodTable and writing their answers as JSON.
 * AddRoute ties a verb and a path template to a method, and Match searches these routes for a
 * request or answers 404 or 405 itself. Impl::Call then turns headers into metadata, sets peer and
 * deadline, fills the request from the body or the query and then from the path variables, and
 * runs the method. A unary answer goes out whole; a stream goes out as one JSON line per message,
 * through LineWriter while the method runs or through FeedLines when events feed it. ServeExpired
 * uses the same routes but answers with the deadline error without running the method.
 */
#include "lib/http/gateway.h"

#include <sys/socket.h>

#include <cctype>
#include <chrono>

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/unicode.h"
#include "lib/http/json.h"
#include "lib/http/server.h"

namespace http {
namespace {

namespace pb = google::protobuf;

// Standard request headers that keep a prefixed form in metadata.
constexpr std::string_view kPermanentHeaders[] = {
    "accept",        "accept-charset",      "accept-language",   "accept-ranges",        "authorization",
    "cache-control", "content-type",        "cookie",            "date",                 "expect",
    "from",          "host",                "if-match",          "if-modified-since",    "if-none-match",
    "if-schedule-tag-match", "if-unmodified-since", "max-forwards", "origin", "pragma", "referer",
    "user-agent",    "via",                 "warning"};

constexpr std::string_view kMetadataHeaderPrefix = "grpc-metadata-";

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F may have, hence
  // the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Upper case is refused, so a key has to go through Lower first.
bool ValidMetadataKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// Accepts printable ASCII, 0x20 to 0x7E; an empty value passes.
bool ValidMetadataValue(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// An address that does not split into host and port is returned whole, so an empty address gives
// an empty host.
std::string HostOf(std::string_view address) {
  std::string host, port;
  if (SplitHostPort(address, &host, &port)) return host;
  return std::string(address);
}

// `code` is a gRPC status code, which WriteStatus maps to an HTTP status; 3, for instance, becomes
// 400.
struct Failure {
  int code;
  std::string message;
};

// Whether a Content-Type names JSON: application/json or an application/…+json
// form, parameters (charset) aside. Anything else (a form, text/plain) could
// come from a page of another site without a pre-flight.
bool IsJsonContentType(std::string_view type) {
  // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  std::string media = Lower(base::TrimSpace(type.substr(0, type.find(';'))));
  return media == "application/json" || (media.starts_with("application/") && EndsWith(media, "+json"));
}

// Sets a scalar field from its text form (path variables and query
// parameters). A string that is not UTF-8 is set all the same and noted in
// `*not_utf8`: the message could not travel the wire.
std::optional<Failure> SetScalar(pb::Message* msg, const pb::FieldDescriptor* f, const std::string& text,
                                 bool* not_utf8) {
  const pb::Reflection* r = msg->GetReflection();
  // A repeated field is appended to and a single one overwritten: "id=1&id=2" gives two elements
  // in the first case and 2 in the second.
  bool rep = f->is_repeated();
  auto bad = [&](std::string_view kind) {
    return Failure{3, base::Sprintf("failed to parse %q as %s for field %s", base::ClipForMessage(text), kind, f->name())};
  };
  // strtoll and strtoull report overflow through errno and do not reset it on success, so a stale
  // ERANGE would refuse a good number.
  errno = 0;
  char* end = nullptr;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string v = text;
      // A bytes field takes base64 text, and `v` is replaced by the decoded bytes; a string field
      // keeps the text as it came.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES && !Base64Decode(text, &v)) return bad("bytes");
      if (f->type() == pb::FieldDescriptor::TYPE_STRING && !base::utf8::Valid(v)) *not_utf8 = true;
      rep ? r->AddString(msg, f, v) : r->SetString(msg, f, v);
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      bool v;
      if (text == "true" || text == "1" || text == "True" || text == "TRUE" || text == "t" || text == "T") v = true;
      else if (text == "false" || text == "0" || text == "False" || text == "FALSE" || text == "f" || text == "F") v = false;
      else return bad("bool");
      rep ? r->AddBool(msg, f, v) : r->SetBool(msg, f, v);
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      long long v = std::strtoll(text.c_str(), &end, 10);
      // The parse must reach the end of the text, so "12x" is refused. Empty text needs its own
      // test, since strtoll would return 0 for it with `end` at the terminator.
      if (text.empty() || *end != '\0' || errno == ERANGE) return bad("integer");
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
        // The number is parsed in 64 bits and narrowed after this check, so 2147483648 is refused
        // for an int32 instead of wrapping.
        if (v < INT32_MIN || v > INT32_MAX) return bad("int32");
        rep ? r->AddInt32(msg, f, static_cast<int32_t>(v)) : r->SetInt32(msg, f, static_cast<int32_t>(v));
      } else {
        rep ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
      }
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      // strtoull accepts a minus sign and wraps the result, turning "-1" into
      // 18446744073709551615, so the sign is refused beforehand.
      if (!text.empty() && text[0] == '-') return bad("unsigned integer");
      unsigned long long v = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno == ERANGE) return bad("unsigned integer");
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32) {
        if (v > UINT32_MAX) return bad("uint32");
        rep ? r->AddUInt32(msg, f, static_cast<uint32_t>(v)) : r->SetUInt32(msg, f, static_cast<uint32_t>(v));
      } else {
        rep ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
      }
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0') return bad("number");
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
        rep ? r->AddFloat(msg, f, static_cast<float>(v)) : r->SetFloat(msg, f, static_cast<float>(v));
      } else {
        rep ? r->AddDouble(msg, f, v) : r->SetDouble(msg, f, v);
      }
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // The text is tried as a value's name first, case included, and as a decimal number when no
      // value has that name.
      const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(text);
      if (ev == nullptr) {
        long long n = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && *end == '\0') ev = f->enum_type()->FindValueByNumber(static_cast<int>(n));
      }
      if (ev == nullptr) return bad("enum " + f->enum_type()->full_name());
      rep ? r->AddEnum(msg, f, ev) : r->SetEnum(msg, f, ev);
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return Failure{3, base::Sprintf("field %s is a message and cannot be set from %q", f->name(), text)};
  }
  return bad("value");
}

// Resolves a dotted field path ("a.b"), creating the messages on the way.
// Nothing when some name is unknown.
std::optional<std::pair<pb::Message*, const pb::FieldDescriptor*>> ResolvePath(pb::Message* msg,
                                                                               std::string_view path) {
  // Each turn consumes one name. For "a.b.c", `a` and `b` must be single message fields, and the
  // result is the message in `b` with the descriptor of `c`.
  for (;;) {
    size_t dot = path.find('.');
    std::string name(path.substr(0, dot));
    const pb::Descriptor* d = msg->GetDescriptor();
    const pb::FieldDescriptor* f = d->FindFieldByName(name);
    // The name from the .proto file goes before the JSON name, so both spellings work.
    if (f == nullptr) f = FieldByJsonName(d, name);
    if (f == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return std::make_pair(msg, f);
    // A scalar has no fields to descend into, and for a repeated message the path does not say
    // which element is meant.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) return std::nullopt;
    msg = msg->GetReflection()->MutableMessage(msg, f);
    path = path.substr(dot + 1);
  }
}

}  // namespace

// Returns the metadata key for a header, or nothing to drop it: "Accept" gives "gateway-accept",
// "Grpc-Metadata-Foo" gives "foo" and "X-Other" gives nothing.
std::optional<std::string> DefaultHeaderMatcher(std::string_view name) {
  std::string key = Lower(name);
  for (std::string_view h : kPermanentHeaders) {
    if (key == h) return "gateway-" + key;
  }
  if (key.starts_with(kMetadataHeaderPrefix)) return key.substr(kMetadataHeaderPrefix.size());
  return std::nullopt;
}

// Gives the peer as an address without its scheme, or an empty string when none can be told. For
// an in-process call the address is taken from the metadata entry kPeerMetadataKey.
std::string CallPeer(const grpc::ServerContext& ctx) {
  std::string peer = ctx.peer();
  // The in-process transport names no peer ("unknown" in this gRPC version).
  if (peer.starts_with("inproc") || peer == "unknown") {
    auto md = ctx.client_metadata();
    auto it = md.find(grpc::string_ref(kPeerMetadataKey.data(), kPeerMetadataKey.size()));
    if (it == md.end()) return "";
    return std::string(it->second.data(), it->second.size());
  }
  if (peer.starts_with("fd:")) {
    // A connection the serving loop adopted: its socket stays open while the
    // call runs, so it still names the peer.
    int fd = std::atoi(peer.c_str() + 3);
    // atoi returns 0 for text that is no number, so 0 counts as no descriptor.
    return fd > 0 ? SocketPeer(fd) : "";
  }
  if (peer.starts_with("ipv4:")) return peer.substr(5);
  if (peer.starts_with("ipv6:")) return peer.substr(5);
  return "";
}

// Maps gRPC status codes to HTTP ones. Several share a status (3, 9 and 11 give 400), so the JSON
// body has to carry the exact code; a number outside the list gives 500.
int HttpStatusOf(int code) {
  switch (code) {
    case 0: return 200;
    case 1: return 499;
    case 2: return 500;
    case 3: return 400;
    case 4: return 504;
    case 5: return 404;
    case 6: return 409;
    case 7: return 403;
    case 8: return 429;
    case 9: return 400;
    case 10: return 409;
    case 11: return 400;
    case 12: return 501;
    case 13: return 500;
    case 14: return 503;
    case 15: return 500;
    case 16: return 401;
    default: return 500;
  }
}

void WriteStatus(ResponseWriter& w, int code, std::string_view message, std::string_view details) {
  w.headers().Set("Content-Type", "application/json");
  // HTTP requires a challenge header on a 401, which is what code 16 maps to.
  if (code == 16) w.headers().Set("WWW-Authenticate", std::string(message));
  w.Send(HttpStatusOf(code), StatusJson(code, message, details));
}

// A route resolved once, so that a request needs no descriptor lookup. `handler` points into
// Impl::methods, so that table must stay as it is once routes exist. The prototypes belong to
// protobuf's generated factory; New() makes the messages from them.
struct Gateway::Compiled {
  Route route;
  PathTemplate tmpl;
  const pb::MethodDescriptor* method;
  const Method* handler;
  const pb::Message* input;   // prototypes
  const pb::Message* output;
};

struct Gateway::Impl {
  MethodTable methods;
  GatewayOptions options;
  // Searched from the front: when two templates match the same path and verb, the route added
  // first wins.
  std::vector<Compiled> routes;

  void Call(const Compiled& route, const std::vector<std::pair<std::string, std::string>>& vars,
            const Request& req, ResponseWriter& w) const;
};

Gateway::Gateway(MethodTable methods, GatewayOptions options) : impl_(new Impl) {
  impl_->methods = std::move(methods);
  impl_->options = std::move(options);
}

Gateway::~Gateway() = default;

// Checks a route fully before storing it, so a failed call leaves the routes unchanged.
base::Error Gateway::AddRoute(const Route& route) {
  BASE_ASSIGN_OR_RETURN(PathTemplate tmpl, PathTemplate::Parse(route.path));
  std::string_view name = route.method;
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  std::string full(name);
  // Descriptors are found by dotted name: "/pkg.Echo/Say" becomes "pkg.Echo.Say".
  if (size_t slash = full.rfind('/'); slash != std::string::npos) full[slash] = '.';
  const pb::MethodDescriptor* m = pb::DescriptorPool::generated_pool()->FindMethodByName(full);
  if (m == nullptr) return base::Errorf("unknown method %s", route.method);
  if (m->client_streaming()) return base::Errorf("method %s streams its requests and has no HTTP route", route.method);
  if (route.body != "*" && !route.body.empty()) {
    return base::Errorf("route %s %s: only the whole body (\"*\") or none is supported", route.verb, route.path);
  }
  Route r = route;
  // The name is rebuilt from the descriptor into the form of the table's keys, so a route given as
  // "pkg.Echo/Say" still finds "/pkg.Echo/Say".
  r.method = "/" + m->service()->full_name() + "/" + m->name();
  auto handler = impl_->methods.find(r.method);
  // The entry must have a function of the method's kind. A JSON codec alone is enough only with
  // the body "*", because Call uses the codec for such routes only.
  if (handler == impl_->methods.end() ||
      !(m->server_streaming() ? handler->second.stream || handler->second.feed
                              : handler->second.unary || (handler->second.json && route.body == "*"))) {
    return base::Errorf("no %s method %s is served", m->server_streaming() ? "streaming" : "unary", r.method);
  }
  auto* factory = pb::MessageFactory::generated_factory();
  impl_->routes.push_back({std::move(r), std::move(tmpl), m, &handler->second, factory->GetPrototype(m->input_type()),
                           factory->GetPrototype(m->output_type())});
  return {};
}

// Returns the route for the request, or null after having written the answer, so the caller must
// not write again on null.
const Gateway::Compiled* Gateway::Match(const Request& req, ResponseWriter& w,
                                        std::vector<std::pair<std::string, std::string>>* vars) const {
  std::vector<std::string_view> allowed;  // the verbs of the routes the path matches
  for (const Compiled& c : impl_->routes) {
    if (!c.tmpl.Match(req.path, vars)) continue;
    // A matching path with another verb does not end the search, since a later route may have the
    // right verb. The verb is noted for the Allow header.
    if (c.route.verb != req.method) {
      if (std::find(allowed.begin(), allowed.end(), c.route.verb) == allowed.end()) allowed.push_back(c.route.verb);
      continue;
    }
    return &c;
  }
  if (!allowed.empty()) {
    std::string allow;
    for (std::string_view verb : allowed) allow += (allow.empty() ? "" : ", ") + std::string(verb);
    w.headers().Set("Allow", allow);
    w.headers().Set("Content-Type", "application/json");
    // Sent directly because WriteStatus would turn code 12 into 501.
    w.Send(405, StatusJson(12, "Method Not Allowed"));
  } else {
    WriteStatus(w, 5, "Not Found");
  }
  return nullptr;
}

void Gateway::Serve(const Request& req, ResponseWriter& w) const {
  std::vector<std::pair<std::string, std::string>> vars;
  if (const Compiled* c = Match(req, w, &vars)) impl_->Call(*c, vars, req, w);
}

namespace {

using MetadataList = std::vector<std::pair<std::string, std::string>>;

// Response metadata in key order (as a gRPC client lists it), binary values
// in base64, under `prefix` + the canonical key.
void ForEachMetadata(MetadataList md, std::string_view prefix,
                     const std::function<void(std::string, std::string)>& add) {
  // The sort is stable, so several values of one key keep the order in which they were added.
  std::stable_sort(md.begin(), md.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, value] : md) {
    if (EndsWith(key, "-bin")) value = Base64Encode(value);
    add(std::string(prefix) + CanonicalHeaderKey(key), std::move(value));
  }
}

// Headers leave with the start of the response, so this has to run after the method has added its
// metadata and before Send or StartStream.
void ForwardHeaderMetadata(CallContext& ctx, ResponseWriter& w) {
  ForEachMetadata(ctx.initial_metadata(), "Grpc-Metadata-",
                  [&](std::string k, std::string v) { w.headers().Add(std::move(k), std::move(v)); });
}

bool WantsTrailers(const Request& req) {
  for (std::string_view te : req.headers.Values("TE")) {
    if (Lower(te).find("trailers") != std::string::npos) return true;
  }
  return false;
}

// Takes the trailing metadata as it stands at this moment; what is added afterwards is not in the
// result.
Headers TrailerFields(CallContext& ctx) {
  Headers out;
  ForEachMetadata(ctx.trailing_metadata(), "Grpc-Trailer-",
                  [&](std::string k, std::string v) { out.Add(std::move(k), std::move(v)); });
  return out;
}

std::string StatusOf(const grpc::Status& st) {
  return StatusJson(st.error_code(), st.error_message(), st.error_details());
}

// A deadline of max() means that the call has none.
bool PastDeadline(const CallContext& ctx) {
  return ctx.deadline() != std::chrono::system_clock::time_point::max() &&
         std::chrono::system_clock::now() > ctx.deadline();
}



// The lines of a server stream: the response starts with the first message.
class LineWriter final : public StreamWriter {
 public:
  LineWriter(CallContext& ctx, ResponseWriter& w) : ctx_(ctx), w_(w) {}

  // Nothing goes out yet: while no line is sent, a method that fails can still be answered with
  // the HTTP status of its error.
  void SendInitialMetadata() override {}
  bool Write(const pb::Message& msg) override {
    // Once the client has left, further writes fail at once without touching the response.
    if (gone_) return false;
    if (!started_) {
      started_ = true;
      ForwardHeaderMetadata(ctx_, w_);
      w_.headers().Set("Content-Type", "application/json");
      if (!w_.StartStream(200)) return Leave();
    }
    auto json = EncodeJson(msg);
    // A message that cannot be printed becomes an error line, and the stream goes on with the next
    // one.
    std::string line = json.ok() ? "{\"result\":" + *json + "}\n"
                                 : "{\"error\":" + StatusJson(13, "failed to marshal the response to JSON") + "}\n";
    if (!w_.WriteChunk(line)) return Leave();
    return true;
  }

  bool started() const { return started_; }
  bool gone() const { return gone_; }

 private:
  // Marks the stream as dead and cancels the context, so a method that watches its context can
  // stop as well. The result is false so that Write can return it directly.
  bool Leave() {
    gone_ = true;
    ctx_.Cancel();
    return false;
  }

  CallContext& ctx_;
  ResponseWriter& w_;
  bool started_ = false;
  bool gone_ = false;
};

// The lines of a server stream fed by events (StreamFeed), held open by the
// transport between them. A deadline of the call ends it with its error line.
class FeedLines final : public HeldStream {
 public:
  FeedLines(std::unique_ptr<StreamFeed> feed, const pb::Message& prototype,
            std::chrono::system_clock::time_point deadline, Headers trailers)
      : feed_(std::move(feed)), message_(prototype.New()), trailers_(std::move(trailers)) {
    if (deadline != std::chrono::system_clock::time_point::max()) {
      // The time left is moved onto the steady clock, so a later change of the system time does
      // not shift the end. A deadline 5 s ahead becomes steady now plus 5 s; one already past
      // makes the first Pump end the stream.
      deadline_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline -
                                                                                 std::chrono::system_clock::now());
    }
  }

  void Start(std::function<void()> wake) override { feed_->Start(std::move(wake)); }
  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }

  // Writes what the feed has ready and returns with the response still open, so it can be called
  // again after a wake-up.
  void Pump(ResponseWriter& w) override {
    for (;;) {
      // Checked before each message, so a feed that always has another one ready cannot run past
      // the deadline.
      if (std::chrono::steady_clock::now() >= deadline_) {
        if (w.WriteChunk("{\"error\":" + StatusOf(DeadlineExceeded()) + "}\n")) w.Finish(trailers_);
        return;
      }
      // One message object serves the whole stream, so the fields of the previous message are
      // cleared first.
      message_->Clear();
      if (!feed_->Next(message_.get())) return;
      auto json = EncodeJson(*message_);
      std::string line = json.ok() ? "{\"result\":" + *json + "}\n"
                                   : "{\"error\":" + StatusJson(13, "failed to marshal the response to JSON") + "}\n";
      if (!w.WriteChunk(line)) return;
    }
  }

 private:
  std::unique_ptr<StreamFeed> feed_;
  std::unique_ptr<pb::Message> message_;
  Headers trailers_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace

// A call through the gateway: it has also ended once its HTTP client closed
// the connection.
class GatewayCallContext final : public CallContext {
 public:
  // Keeps a reference, not a copy: the function passed in must outlive the context. Call passes a
  // member of the request, which does.
  explicit GatewayCallContext(const std::function<bool()>& client_gone) : client_gone_(client_gone) {}
  // Calling an empty std::function throws, so it is tested first; without one, only the base class
  // decides.
  bool IsCancelled() const override { return CallContext::IsCancelled() || (client_gone_ && client_gone_()); }

 private:
  const std::function<bool()>& client_gone_;
};

// Runs one matched request from its headers to its answer. A step that fails writes the answer
// itself and returns, so what comes after it can count on a response that has not been started.
void Gateway::Impl::Call(const Compiled& route, const std::vector<std::pair<std::string, std::string>>& vars,
                         const Request& req, ResponseWriter& w) const {
  GatewayCallContext ctx(req.client_gone);
  Metadata& md = ctx.mutable_client_metadata();
  // Headers to metadata.
  for (const auto& [name, value] : req.headers) {
    std::optional<std::string> key = options.header_matcher(name);
    if (!key) continue;
    *key = Lower(*key);
    // A client may not set this key, because CallPeer takes the caller's address from it on
    // in-process calls.
    if (*key == kPeerMetadataKey) continue;
    if (!ValidMetadataKey(*key)) {
      VLOG(3) << base::Sprintf("Dropped the HTTP header: %q", name);
      continue;
    }
    // Keys ending in "-bin" carry raw bytes in metadata and base64 in HTTP. Text that does not
    // decode refuses the whole request.
    if (EndsWith(*key, "-bin")) {
      std::string decoded;
      if (!Base64Decode(value, &decoded)) {
        WriteStatus(w, 3, base::Sprintf("invalid binary header %s: illegal base64 data", name));
        return;
      }
      md.emplace(std::move(*key), std::move(decoded));
    } else if (ValidMetadataValue(value)) {
      // A value with other characters than printable ASCII is left out, and the call goes on
      // without it.
      md.emplace(std::move(*key), value);
    }
  }
  // Passed on under its plain name too, besides the "gateway-authorization" that
  // DefaultHeaderMatcher gives it.
  for (std::string_view auth : req.headers.Values("Authorization")) {
    if (ValidMetadataValue(auth)) md.emplace("authorization", std::string(auth));
  }
  std::string fwd_host(req.headers.Get("X-Forwarded-Host").value_or(req.headers.Get("Host").value_or("")));
  if (ValidMetadataValue(fwd_host)) md.emplace("x-forwarded-host", fwd_host);
  std::string fwd_for;
  for (std::string_view v : req.headers.Values("X-Forwarded-For")) {
    if (!fwd_for.empty()) fwd_for += ", ";
    fwd_for += v;
  }
  if (std::string client = HostOf(req.peer); !client.empty()) {
    if (!fwd_for.empty()) fwd_for += ", ";
    fwd_for += client;
  }
  if (ValidMetadataValue(fwd_for)) md.emplace("x-forwarded-for", fwd_for);
  ctx.set_peer(req.peer);
  if (auto timeout = req.headers.Get("Grpc-Timeout")) {
    std::chrono::nanoseconds d;
    // A malformed timeout refuses the request, since running it without a limit would ignore what
    // the client asked for.
    if (!ParseGrpcTimeout(*timeout, &d)) {
      WriteStatus(w, 3, base::Sprintf("invalid grpc-timeout: %s", *timeout));
      return;
    }
    // From the request's arrival: time it waited for a thread counts.
    const auto from = req.arrived == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                                              : req.arrived;
    // Cut to whole microseconds: 1500 ns count as 1 µs.
    ctx.set_deadline(from + std::chrono::duration_cast<std::chrono::microseconds>(d));
  }

  // The request: a method with a JSON codec of its own reads it itself, the
  // path's variables included; for the others, the request message.
  const bool own_codec = route.handler->json && route.route.body == "*";
  // With a codec of its own the method gets no message, so `in` is null and must not be used on
  // that path.
  std::unique_ptr<pb::Message> in(own_codec ? nullptr : route.input->New());
  JsonRun json_run;
  bool not_utf8 = false;
  if (route.route.body == "*") {
    // An empty body needs no Content-Type, so a bare POST is accepted.
    if (!req.body.empty() && !IsJsonContentType(req.headers.Get("Content-Type").value_or(""))) {
      w.headers().Set("Content-Type", "application/json");
      // Sent directly because code 3 would otherwise become 400 instead of 415.
      w.Send(415, StatusJson(3, base::Sprintf("the request body must be JSON sent as application/json, not %q",
                                              base::ClipForMessage(req.headers.Get("Content-Type").value_or("")))));
      return;
    }
  }
  if (own_codec) {
    // This only decodes; the call itself is kept in `json_run` and made further down, after the
    // UTF-8 and deadline checks.
    auto run = route.handler->json(req.body, vars, &not_utf8);
    if (!run.ok()) {
      WriteStatus(w, 3, run.error().Message());
      return;
    }
    json_run = std::move(*run);
  } else if (route.route.body == "*") {
    if (base::Error err = DecodeJson(req.body, in.get())) {
      WriteStatus(w, 3, err.Message());
      return;
    }
  } else {
    std::vector<std::pair<std::string, std::string>> params;
    if (!ParseQuery(req.query, &params)) {
      WriteStatus(w, 3, "invalid URL escape in the query string");
      return;
    }
    for (const auto& [name, value] : params) {
      bool bound = false;
      // A path variable wins over a query parameter of the same name, which is skipped here.
      for (const auto& [var, _] : vars) bound = bound || var == name;
      if (bound) continue;
      auto target = ResolvePath(in.get(), name);
      if (!target) continue;  // parameters that name no field are ignored
      if (auto fail = SetScalar(target->first, target->second, value, &not_utf8)) {
        WriteStatus(w, fail->code, fail->message);
        return;
      }
    }
  }
  static const std::vector<std::pair<std::string, std::string>> kNone;
  // Path variables are set after the body or the query, so they replace what those put in the same
  // field. A codec of its own has already received them, hence the empty list.
  for (const auto& [var, value] : own_codec ? kNone : vars) {
    auto target = ResolvePath(in.get(), var);
    // Unlike an unknown query parameter, a variable that names no field is an error, because the
    // route itself asks for it.
    if (!target) {
      WriteStatus(w, 3, base::Sprintf("missing parameter %s", var));
      return;
    }
    // SetScalar appends to repeated fields, so elements from the body would otherwise stay in
    // front of the path's value.
    if (target->second->is_repeated()) target->first->GetReflection()->ClearField(target->first, target->second);
    if (auto fail = SetScalar(target->first, target->second, value, &not_utf8)) {
      WriteStatus(w, fail->code, fail->message);
      return;
    }
  }

  if (!route.method->server_streaming()) {
    // The answer's text: written by a method with a codec of its own, else
    // printed from the response message.
    std::string json;
    std::unique_ptr<pb::Message> out;
    // Wrapped in a lambda so that the method runs only when the choice below reaches it.
    auto call = [&]() -> grpc::Status {
      if (json_run) return json_run(ctx, &json);
      out.reset(route.output->New());
      return route.handler->unary(ctx, *in, out.get());
    };
    // The deadline decides whether the work starts (and the method stops at
    // it); work that finished is answered with its result, however late.
    grpc::Status status = not_utf8          ? route.handler->undecodable
                          : PastDeadline(ctx) ? DeadlineExceeded()
                                              : call();
    // Done before the status is looked at, so a failed call also returns the metadata its method
    // added.
    ForwardHeaderMetadata(ctx, w);
    if (!status.ok()) {
      WriteStatus(w, status.error_code(), status.error_message(), status.error_details());
      return;
    }
    // `out` is null when the codec has already written the answer into `json`.
    if (out != nullptr) {
      auto text = EncodeJson(*out);
      if (!text.ok()) {
        WriteStatus(w, 13, "failed to marshal the response to JSON");
        return;
      }
      json = std::move(*text);
    }
    w.headers().Set("Content-Type", "application/json");
    if (WantsTrailers(req)) {
      Headers trailers = TrailerFields(ctx);
      std::string announce;
      // The Trailer header names the fields that follow the body, so it has to be set before
      // StartStream.
      for (const auto& [k, v] : trailers) announce += (announce.empty() ? "" : ", ") + k;
      if (!announce.empty()) w.headers().Set("Trailer", announce);
      if (w.StartStream(200) && w.WriteChunk(json)) w.Finish(trailers);
      return;
    }
    // A client that did not ask for trailers gets the answer without the trailing metadata.
    w.Send(200, json);
    return;
  }

  // A server stream: one line per message. It holds a stream slot from
  // here on, whatever it sends.
  if (!w.ReserveStream()) return;
  if (route.handler->feed) {
    // Fed by events: the transport holds it open between them.
    std::unique_ptr<StreamFeed> feed;
    grpc::Status status = not_utf8            ? route.handler->undecodable
                          : PastDeadline(ctx) ? DeadlineExceeded()
                                              : route.handler->feed(ctx, *in, &feed);
    ForwardHeaderMetadata(ctx, w);
    w.headers().Set("Content-Type", "application/json");
    // An OK status without a feed is an empty stream: 200 and no lines. An error picks the HTTP
    // status, since nothing has been sent yet.
    if (!status.ok() || feed == nullptr) {
      if (w.StartStream(status.ok() ? 200 : HttpStatusOf(status.error_code()))) {
        if (!status.ok()) w.WriteChunk("{\"error\":" + StatusOf(status) + "}\n");
        w.Finish();
      }
      return;
    }
    if (!w.StartStream(200)) return;
    // The transport may keep this object after Call has returned and `ctx` is gone, so it is
    // shared and gets the deadline and the trailers now.
    auto held = std::make_shared<FeedLines>(std::move(feed), *route.output, ctx.deadline(),
                                            WantsTrailers(req) ? TrailerFields(ctx) : Headers());
    // When the transport does not take the stream over, it is pumped on this thread, with the
    // context telling when the caller has left.
    if (w.Hold(held)) return;
    PumpHere(*held, w, [&ctx] { return ctx.IsCancelled(); });
    return;
  }
  LineWriter lines(ctx, w);
  grpc::Status status = not_utf8 ? route.handler->undecodable : StreamEnded(ctx, route.handler->stream(ctx, *in, lines));
  // The client has left, so neither a status nor trailers can reach it.
  if (lines.gone()) return;
  // No line has gone out, so the status can still choose the HTTP code: 200 with an empty body, or
  // the error's own code with one error line.
  if (!lines.started()) {
    ForwardHeaderMetadata(ctx, w);
    w.headers().Set("Content-Type", "application/json");
    if (!status.ok()) {
      if (w.StartStream(HttpStatusOf(status.error_code()))) {
        w.WriteChunk("{\"error\":" + StatusOf(status) + "}\n");
        w.Finish();
      }
      return;
    }
    if (w.StartStream(200)) w.Finish();
    return;
  }
  // The 200 went out with the first line, so a late error can only be told as the last line.
  if (!status.ok()) w.WriteChunk("{\"error\":" + StatusOf(status) + "}\n");
  w.Finish(WantsTrailers(req) ? TrailerFields(ctx) : Headers());
}

// The route is still looked up first, so an unknown path or a wrong verb gets its usual 404 or 405
// and not a deadline error.
void Gateway::ServeExpired(const Request& req, ResponseWriter& w) const {
  std::vector<std::pair<std::string, std::string>> vars;
  const Compiled* c = Match(req, w, &vars);
  if (c == nullptr) return;
  if (!c->method->server_streaming()) {
    WriteStatus(w, 4, DeadlineExceeded().error_message());
    return;
  }
  w.headers().Set("Content-Type", "application/json");
  // Code 4 gives 504. A streaming method's client reads lines, so the error comes as an error line
  // and not as a bare status.
  if (w.StartStream(HttpStatusOf(4))) {
    w.WriteChunk("{\"error\":" + StatusOf(DeadlineExceeded()) + "}\n");
    w.Finish();
  }
}

}  // namespace http
