#include "emulator/server/identity.h"

#include <glog/logging.h>

#include <optional>
#include <vector>

#include "lib/base/value_json.h"

namespace tessaro::server {

namespace {

// An error about a token whose caller text quotes the token (or its decoded
// payload), with a second text for logs that leaves it out.
class TokenError final : public base::ErrorBase {
 public:
  TokenError(std::string message, std::string log_message)
      : message_(std::move(message)), log_message_(std::move(log_message)) {}
  std::string Message() const override { return message_; }
  const std::string& log_message() const { return log_message_; }

 private:
  std::string message_;
  std::string log_message_;
};

base::Error NewTokenError(std::string message, std::string log_message) {
  return base::Error(std::make_shared<TokenError>(std::move(message), std::move(log_message)));
}

// Decodes unpadded base64url. Padding, white space and every other character
// outside the alphabet are refused, as is a length no encoding produces; the
// error names the first offending byte as Go's decoder does.
base::Result<std::string> DecodeRawURLBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = value(in[i]);
    if (v < 0) return base::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone last character carries fewer than 8 bits: no encoder writes one.
  if (in.size() % 4 == 1) return base::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(in.size() - 1));
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const request::User>> ParseUnverifiedJWT(std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return NewTokenError(base::Sprintf("unable to parse JWT %#q, invalid format", token),
                         base::Sprintf("unable to parse JWT (%d bytes, %d parts), invalid format",
                                       static_cast<int64_t>(token.size()), static_cast<int64_t>(parts.size())));
  }
  auto payload = DecodeRawURLBase64(parts[1]);
  if (!payload.ok()) return base::Errorf("unable to decode base64 JWT claims: %w", payload.error());
  auto claims = base::ParseJSON(*payload);
  if (!claims.ok() || !claims->is_object()) {
    return NewTokenError(base::Sprintf("unable to unmarshal JWT claims %#q", *payload),
                         base::Sprintf("unable to unmarshal JWT claims (%d bytes)", static_cast<int64_t>(payload->size())));
  }
  auto [user, err] = request::UserFromToken(std::shared_ptr<const base::Object>(claims->object()));
  if (err) return err;
  return user;
}

base::Result<std::shared_ptr<const request::User>> UserFromHeader(const Metadata* md) {
  if (md == nullptr) {
    VLOG(3) << "No metadata found in context";
    return std::shared_ptr<const request::User>();
  }
  auto [first, last] = md->equal_range(kAuthTokenHeader);
  if (first == last) {
    VLOG(3) << base::Sprintf("Cannot find %q header: %v", kAuthTokenHeader, MetadataForLog(*md));
    return std::shared_ptr<const request::User>();
  }
  if (std::next(first) != last) return base::New("unable to parse auth token, multiple authorization headers detected");
  if (first->second.empty()) return std::shared_ptr<const request::User>();
  return ParseUnverifiedJWT(first->second);
}

std::string LogText(const base::Error& err) {
  if (const auto* t = dynamic_cast<const TokenError*>(err.get())) return t->log_message();
  return err.Message();
}

bool CarriesCredentials(std::string_view key) {
  // The gateway forwards headers under prefixes ("gateway-authorization"),
  // and proxies add their own ("proxy-authorization", "set-cookie"): a key
  // is a credential when its last dash-separated words are one.
  for (std::string_view name : {std::string_view("authorization"), std::string_view("cookie"), kAuthTokenHeader}) {
    if (key.size() < name.size() || key.substr(key.size() - name.size()) != name) continue;
    if (key.size() == name.size() || key[key.size() - name.size() - 1] == '-') return true;
  }
  return false;
}

std::string MetadataForLog(const Metadata& md) {
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [key, value] : md) {
    std::string_view k = key;
    if (CarriesCredentials(k)) continue;
    sorted[std::string(k)].emplace_back(value);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += key + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

}  // namespace tessaro::server
