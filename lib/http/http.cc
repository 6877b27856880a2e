/*
 * Stores and looks up header fields without regard to case, decodes request targets, query
 * strings, base64 and timeout values, and pumps a held stream on the calling thread. Path and
 * query decoding go through one unescaper and differ in how they treat '+'. The decoders report
 * malformed input by returning false, and their output may then hold what was decoded before the
 * error. The stream pump is the one place with state shared between threads: a flag set by the
 * source's wake-up.
 */
#include "lib/http/http.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output is cleared before the input is read, so `in` must not view the string `out` points
// to.
bool Unescape(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both hex digits must lie inside the input: "%41" passes with i = 0 and size 3, while "%4"
      // is refused.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end, so a replaced name loses its earlier place in the order.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored value and is good only until the fields change.
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // One character outside the token set returns the name with its case untouched, so this check
  // has to finish before any letter is changed.
  for (char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised only at the start or right after '-': "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool PercentDecode(std::string_view in, std::string* out) { return Unescape(in, false, out); }

bool SplitTarget(Request* req) {
  std::string_view target = req->target;
  std::string_view raw_path = target;
  // The split comes before decoding, so an escaped "%3F" stays part of the path. Only the first
  // '?' splits, and without one the query is left as it was.
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    req->query = std::string(target.substr(q + 1));
  }
  return PercentDecode(raw_path, &req->path);
}

bool ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces are skipped: "a=1&&b" gives ("a", "1") and ("b", "").
    if (pair.empty()) continue;
    // Splitting at the first '=' before unescaping keeps later ones in the value: "a=b=c" gives
    // "b=c", and "%3D" never separates.
    size_t eq = pair.find('=');
    std::string name, value;
    if (!Unescape(pair.substr(0, eq), true, &name)) return false;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value)) return false;
    out->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool Base64Decode(std::string_view in, std::string* out) {
  // Standard or URL alphabet, padded or not.
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return false;
    // Old bits shift out of the top harmlessly, since fewer than eight are still pending at this
    // point.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a lone last character, too little for a byte. Two or three last
  // characters leave four or two bits, which are dropped: "TQ" gives "M" with four left.
  return bits < 6;
}

std::string Base64Encode(std::string_view v) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Read as unsigned, since a sign-extended byte of 0x80 or more would overwrite the pending bits
  // in `acc`.
  for (unsigned char c : v) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The last bits are filled with zeros on the right: "M" (77) gives 'T' from its top six bits,
  // then 01 becomes 010000, 'Q', and padding makes it "TQ==".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace http

namespace http {
namespace {

// Forwards a held stream's writes, noting whether it is over (finished, or a
// write failed).
class Noting final : public PumpWriter {
 public:
  explicit Noting(ResponseWriter& w) : w_(w) {}
  // Once over, nothing more reaches the real writer, even if the source keeps writing.
  bool WriteChunk(std::string_view data) override { return Note(!over_ && w_.WriteChunk(data)); }
  bool Finish(const Headers& trailers) override {
    if (over_) return false;
    // Set before the call, so the stream counts as over whether or not the trailers could be
    // written.
    over_ = true;
    return w_.Finish(trailers);
  }
  bool over() const { return over_; }

 private:
  bool Note(bool ok) {
    if (!ok) over_ = true;
    return ok;
  }
  ResponseWriter& w_;
  bool over_ = false;
};

}  // namespace

void PumpHere(HeldStream& held, ResponseWriter& w, const std::function<bool()>& gone, std::chrono::milliseconds poll) {
  struct Woken {
    absl::Mutex mu;
    bool woken = false;
  };
  // The source may call the wake-up after this returns.
  auto state = std::make_shared<Woken>();
  held.Start([state] {
    absl::MutexLock lock(&state->mu);
    state->woken = true;
  });
  Noting noting(w);
  for (;;) {
    held.Pump(noting);
    if (noting.over() || (gone && gone())) return;
    const auto deadline = held.deadline();
    auto wait = poll;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounding up keeps a remainder under a millisecond from becoming a zero wait that spins
      // until the deadline. A deadline already past gives zero, so the next pump comes at once and
      // can write the end.
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0), poll);
    }
    absl::MutexLock lock(&state->mu);
    state->mu.AwaitWithTimeout(absl::Condition(&state->woken), absl::FromChrono(wait));
    // Cleared before the next pump, not after it: a wake-up that comes during the pump leaves the
    // flag set, and the following wait returns at once.
    state->woken = false;
  }
}

bool ParseGrpcTimeout(std::string_view v, std::chrono::nanoseconds* out) {
  // One to eight digits and a unit, so `n` stays at or below 99,999,999 and cannot overflow.
  if (v.size() < 2 || v.size() > 9) return false;
  int64_t n = 0;
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (v.back()) {
    // The cap is 878,400 hours, about 3.2e18 ns, within the 9.2e18 of a signed 64-bit count. The
    // largest minute value, about 6e18 ns, fits without one.
    case 'H': *out = hours(std::min<int64_t>(n, 24 * 366 * 100)); return true;
    case 'M': *out = minutes(n); return true;
    case 'S': *out = seconds(n); return true;
    case 'm': *out = milliseconds(n); return true;
    case 'u': *out = microseconds(n); return true;
    case 'n': *out = nanoseconds(n); return true;
    default: return false;
  }
}

}  // namespace http
