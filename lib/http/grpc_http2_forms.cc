// The forms of gRPC over HTTP/2 that the transport's files share: header
// fields as the session takes them, a message's 5-byte prefix, the
// trailers-only block of a call that failed before its first message, the
// metadata of a request's fields, and gRPC's refusals (internal/http2.h).

#include <zlib.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/http/internal/http2.h"

namespace http::internal {
namespace {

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

}  // namespace

// ---- Fields ----

void Fields::Add(std::string_view name, std::string_view value) {
  if (name.ends_with("-bin")) {
    // Unpadded, as gRPC writes binary values.
    std::string b64 = Base64Encode(value);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    texts_.emplace_back(name, std::move(b64));
  } else {
    texts_.emplace_back(name, value);
  }
}

void Fields::AddStatus(const grpc::Status& st) {
  texts_.emplace_back("grpc-status", std::to_string(static_cast<int>(st.error_code())));
  if (!st.error_message().empty()) texts_.emplace_back("grpc-message", PercentEncodeMessage(st.error_message()));
  if (!st.error_details().empty()) Add("grpc-status-details-bin", st.error_details());
}

bool Fields::FitStatus(std::size_t limit) {
  auto size = [this] {
    std::size_t n = 0;
    for (const auto& [k, v] : texts_) n += k.size() + v.size() + 32;
    return n;
  };
  if (size() <= limit) return true;
  auto field = [this](std::string_view name) {
    return std::find_if(texts_.begin(), texts_.end(), [name](const auto& f) { return f.first == name; });
  };
  auto details = field("grpc-status-details-bin");
  if (details == texts_.end()) return false;
  // The status itself reaches the client, saying what it lost; its
  // details alone are too large for the block.
  const std::size_t dropped = details->second.size() * 3 / 4;
  texts_.erase(details);
  auto said = [dropped](bool clipped) {
    return base::Sprintf("%sthe status details, %d bytes, were left out: they do not fit in the answer's header fields",
                         clipped ? "the rest of the message and " : "", dropped);
  };
  // After a message of the status's own, in brackets.
  auto note = [&said](bool clipped) { return PercentEncodeMessage(" (" + said(clipped) + ")"); };
  auto message = field("grpc-message");
  if (message == texts_.end()) {
    texts_.emplace_back("grpc-message", PercentEncodeMessage(said(false)));
    return size() <= limit;
  }
  std::string text = std::move(message->second);
  message->second = text + note(false);
  if (size() <= limit) return true;
  // A message too long itself keeps its start.
  message->second = text + note(true);
  const std::size_t over = size() - limit;
  if (over > text.size()) return false;
  std::size_t keep = text.size() - over;
  // Never inside an escape ('%' only ever starts one), nor inside a
  // character of several bytes.
  if (keep >= 1 && text[keep - 1] == '%') {
    keep -= 1;
  } else if (keep >= 2 && text[keep - 2] == '%') {
    keep -= 2;
  }
  auto escaped = [&text](std::size_t end) {
    return end >= 3 && text[end - 3] == '%' ? std::stoi(text.substr(end - 2, 2), nullptr, 16) : -1;
  };
  while (escaped(keep) >= 0x80 && escaped(keep) < 0xC0) keep -= 3;
  if (escaped(keep) >= 0xC0) keep -= 3;
  message->second = text.substr(0, keep) + note(true);
  return size() <= limit;
}

void Fields::AddAll(const Fields& other) {
  for (const auto& f : other.texts_) texts_.push_back(f);
}

std::vector<nghttp2_nv> Fields::View() const {
  std::vector<nghttp2_nv> nv;
  nv.reserve(texts_.size());
  for (const auto& [k, v] : texts_) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

Fields ResponseHeaders() {
  Fields f;
  f.Add(":status", "200");
  f.Add("content-type", "application/grpc");
  return f;
}

// ---- gRPC's forms ----

void TakeMetadata(std::vector<std::pair<std::string, std::string>>* fields, Metadata* metadata) {
  for (auto& [k, v] : *fields) {
    if (Reserved(k)) continue;
    if (k.ends_with("-bin")) {
      std::string decoded;
      // A value that is not base64 is dropped, as gRPC drops it.
      if (Base64Decode(v, &decoded)) metadata->emplace(std::move(k), std::move(decoded));
    } else {
      metadata->emplace(std::move(k), std::move(v));
    }
  }
  fields->clear();
}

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

std::size_t MessageLength(const char* at) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  return (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
}

std::string MessagePrefix(std::size_t len) {
  const char prefix[kMessagePrefixBytes] = {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                            static_cast<char>(len >> 8), static_cast<char>(len)};
  return std::string(prefix, kMessagePrefixBytes);
}

Fields TrailersOnly(const grpc::Status& st, const Fields& initial, const Fields& trailing) {
  Fields headers = ResponseHeaders();
  headers.AddStatus(st);
  headers.AddAll(initial);
  headers.AddAll(trailing);
  return headers;
}

grpc::Status TooLarge(std::size_t size) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      base::Sprintf("Received message larger than max (%d vs. %d)", size, kMaxReceiveMessageBytes));
}

grpc::Status Incomplete(std::size_t had) {
  // A request that ended before its message did: gRPC refuses it rather
  // than run the method on a message it never got.
  if (had == 0) return grpc::Status(grpc::StatusCode::INTERNAL, "the request carried no message");
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      base::Sprintf("the request ended inside a message, after %d bytes of it", had));
}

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

}  // namespace http::internal
