// Masking secrets in connection strings and in libpq's messages about them.

#include <libpq-fe.h>

#include <cctype>
#include <set>
#include <vector>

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

// A connection string with its secrets masked, and the secrets' texts as they
// stood in it (libpq quotes those pieces in its parse errors).
struct Masked {
  std::string text;
  std::vector<std::string> secrets;
};

void AddSecret(Masked& m, std::string_view raw) {
  if (raw.empty()) return;
  m.secrets.emplace_back(raw);
  if (std::string decoded = PercentDecode(raw); decoded != raw) m.secrets.push_back(std::move(decoded));
}

// scheme://user:password@host:port/db?key=value&…
Masked MaskURL(std::string s) {
  Masked m;
  const size_t authority = s.find("://") + 3;
  // libpq ends the user part at an '@' before the first '/'; a password may
  // hold '?' or '@' when the writer did not percent-encode it, so the last such
  // '@' counts. Without one, an '@' before the query still ends a user part:
  // "u:pa/ss@h" is no valid URL, but "pa/ss" reads like a password, and masking
  // too much is the safe way to be wrong. An '@' inside a query value is no
  // user part.
  const size_t slash = s.find('/', authority);
  size_t at = s.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < authority) {
    at = s.rfind('@', std::min(s.find('?', authority), s.size()));
    if (at != std::string::npos && at < authority) at = std::string::npos;
  }
  if (at != std::string::npos) {
    size_t colon = s.find(':', authority);
    if (colon < at) {
      AddSecret(m, std::string_view(s).substr(colon + 1, at - colon - 1));
      s = s.substr(0, colon + 1) + std::string(kMask) + s.substr(at);
    }
  }
  size_t query = s.find('?', authority);
  if (query == std::string::npos) {
    m.text = std::move(s);
    return m;
  }
  std::string& out = m.text;
  out = s.substr(0, query + 1);
  std::string_view rest = std::string_view(s).substr(query + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && IsSecretKey(PercentDecode(param.substr(0, eq)))) {
      AddSecret(m, param.substr(eq + 1));
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  return m;
}

// A key=value value as libpq reads it: quotes dropped, escapes resolved.
std::string Unquote(std::string_view raw) {
  if (raw.starts_with('\'')) raw.remove_prefix(1);
  if (raw.ends_with('\'') && !raw.ends_with("\\'")) raw.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// key = value pairs separated by white space; values are bare (a backslash
// escapes the next character) or single-quoted (the same escapes inside).
Masked MaskKeyValue(std::string_view s) {
  Masked m;
  std::string& out = m.text;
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
      // secret that lost its key, and so may the word itself.
      AddSecret(m, key);
      AddSecret(m, s.substr(j));
      out.append(key);
      out += ' ';
      out.append(kMask);
      return m;
    }
    ++j;
    while (j < s.size() && IsSpace(s[j])) ++j;
    const size_t value_start = j;
    if (j < s.size() && s[j] == '\'') {
      ++j;
      while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
    } else {
      while (j < s.size() && !IsSpace(s[j])) j += s[j] == '\\' ? 2 : 1;
      j = std::min(j, s.size());
    }
    if (IsSecretKey(key)) {
      AddSecret(m, Unquote(s.substr(value_start, j - value_start)));
      out.append(key);
      out += '=';
      out.append(kMask);
    } else {
      out.append(s.substr(key_start, j - key_start));
    }
    i = j;
  }
  return m;
}

Masked Mask(const std::string& conninfo) { return IsURL(conninfo) ? MaskURL(conninfo) : MaskKeyValue(conninfo); }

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

std::string MaskPassword(const std::string& conninfo) { return Mask(conninfo).text; }

std::string MaskParseError(std::string_view message, const std::string& conninfo) {
  // libpq quotes pieces of the string it could not read (a keyword, a token,
  // a parameter, the whole URL). The whole string is shown masked; a piece
  // that holds a secret, or is part of one, is masked; keywords, lone
  // punctuation marks and other pieces stay readable.
  const Masked masked = Mask(conninfo);
  auto secret = [&](std::string_view piece) {
    if (piece.empty()) return false;
    for (const std::string& s : masked.secrets) {
      if (piece.find(s) != std::string_view::npos || s.find(piece) != std::string::npos) return true;
    }
    return false;
  };
  std::string out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= message.size(); ++i) {
    if (i < message.size() && message[i] != '"') continue;
    std::string_view piece = message.substr(start, i - start);
    bool keep = !quoted || Keywords().contains(piece) ||
                (piece.size() == 1 && std::ispunct(static_cast<unsigned char>(piece[0])));
    if (keep) {
      out.append(piece);
    } else if (piece == conninfo) {
      out.append(masked.text);
    } else {
      out.append(secret(piece) ? kMask : piece);
    }
    if (i < message.size()) out += '"';
    quoted = !quoted;
    start = i + 1;
  }
  return out;
}

}  // namespace pg
