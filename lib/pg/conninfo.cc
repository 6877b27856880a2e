// Masking secrets in connection strings and in libpq's messages about them.

#include <libpq-fe.h>

#include <cctype>
#include <set>

#include "lib/pg/pg.h"

namespace pg {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The keys whose values are secrets. libpq's keywords are case-sensitive; the
// masking is not, to stay on the safe side.
bool IsSecretKey(std::string_view key) {
  std::string k = Lower(key);
  return k == "password" || k == "sslpassword";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsURL(std::string_view s) { return s.starts_with("postgres://") || s.starts_with("postgresql://"); }

// scheme://user:password@host:port/db?key=value&…
std::string MaskURL(std::string s) {
  const size_t authority = s.find("://") + 3;
  // The user part ends at the last '@': a password may hold '/', '?' or '@'
  // when the writer did not percent-encode it. Masking too much is the safe
  // way to be wrong.
  if (size_t at = s.rfind('@'); at != std::string::npos && at >= authority) {
    size_t colon = s.find(':', authority);
    if (colon < at) s = s.substr(0, colon + 1) + std::string(kMask) + s.substr(at);
  }
  size_t query = s.find('?', authority);
  if (query == std::string::npos) return s;
  std::string out = s.substr(0, query + 1);
  std::string_view rest = std::string_view(s).substr(query + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && IsSecretKey(PercentDecode(param.substr(0, eq)))) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// key = value pairs separated by white space; values are bare (a backslash
// escapes the next character) or single-quoted (the same escapes inside).
std::string MaskKeyValue(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t space = i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    out.append(s.substr(space, i - space));
    if (i >= s.size()) break;
    const size_t key_start = i;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=') ++i;
    std::string_view key = s.substr(key_start, i - key_start);
    size_t j = i;
    while (j < s.size() && IsSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != '=') {
      // Not a connection string libpq accepts: whatever follows may be a
      // secret that lost its key.
      out.append(key);
      out += ' ';
      out.append(kMask);
      return out;
    }
    ++j;
    while (j < s.size() && IsSpace(s[j])) ++j;
    if (j < s.size() && s[j] == '\'') {
      ++j;
      while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
    } else {
      while (j < s.size() && !IsSpace(s[j])) j += s[j] == '\\' ? 2 : 1;
      j = std::min(j, s.size());
    }
    if (IsSecretKey(key)) {
      out.append(key);
      out += '=';
      out.append(kMask);
    } else {
      out.append(s.substr(key_start, j - key_start));
    }
    i = j;
  }
  return out;
}

const std::set<std::string, std::less<>>& Keywords() {
  static const auto* keywords = [] {
    auto* out = new std::set<std::string, std::less<>>();
    if (PQconninfoOption* defaults = PQconndefaults()) {
      for (PQconninfoOption* o = defaults; o->keyword; ++o) out->insert(o->keyword);
      PQconninfoFree(defaults);
    }
    return out;
  }();
  return *keywords;
}

}  // namespace

std::string MaskPassword(const std::string& conninfo) {
  return IsURL(conninfo) ? MaskURL(conninfo) : MaskKeyValue(conninfo);
}

std::string MaskParseError(std::string_view message) {
  // libpq quotes pieces of the string it could not read (a token, a
  // parameter, the whole URL): every quoted piece but a keyword or a lone
  // punctuation mark is masked.
  std::string out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= message.size(); ++i) {
    if (i < message.size() && message[i] != '"') continue;
    std::string_view piece = message.substr(start, i - start);
    bool keep = !quoted || Keywords().contains(piece) ||
                (piece.size() == 1 && std::ispunct(static_cast<unsigned char>(piece[0])));
    out.append(keep ? piece : kMask);
    if (i < message.size()) out += '"';
    quoted = !quoted;
    start = i + 1;
  }
  return out;
}

}  // namespace pg
