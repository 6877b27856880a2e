#include "sdkgen/model/naming.h"

#include <algorithm>
#include <map>
#include <queue>
#include <set>

#include "lib/base/unicode.h"
#include "sdkgen/model/model.h"

namespace tessaro::sdkmodel {

std::string NameScope::Claim(std::string name) {
  while (Taken(name)) name += '_';
  taken_.insert(name);
  return name;
}

bool NameScope::Free(const std::vector<std::string>& names) const {
  for (const std::string& n : names) {
    if (Taken(n)) return false;
  }
  return true;
}

std::vector<std::string> NameScope::ClaimDeclared(const std::vector<Declared>& declared) {
  auto names_of = [&declared](size_t i, const std::string& base) {
    return declared[i].names ? declared[i].names(base) : std::vector<std::string>{base};
  };
  // The own spelling of each: its name past the reserved ones only, never
  // past another declaration, so it depends on nothing else declared.
  std::vector<std::string> own(declared.size());
  std::map<std::string, std::vector<size_t>, std::less<>> wanted_by;
  std::set<std::string, std::less<>> contested;
  for (size_t i = 0; i < declared.size(); ++i) {
    std::string base = declared[i].name;
    while (!Free(names_of(i, base))) base += '_';
    for (const std::string& n : names_of(i, base)) {
      std::vector<size_t>& who = wanted_by[n];
      if (who.empty() || who.back() != i) who.push_back(i);
    }
    own[i] = std::move(base);
  }
  // Declarations whose own spellings coincide are all forced to one spelled
  // after their GraphQL names, claimed in the order of those names.
  std::vector<bool> forced(declared.size(), false);
  auto later = [&declared](size_t a, size_t b) {
    return declared[a].wire != declared[b].wire ? declared[a].wire > declared[b].wire : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> waiting(later);
  for (const auto& [name, who] : wanted_by) {
    if (who.size() < 2) continue;
    for (size_t i : who) {
      if (!forced[i]) waiting.push(i);
      forced[i] = true;
    }
  }
  // A forced spelling is never one a declaration asks for as its own: where
  // one would be, that declaration is forced too and neither gets the name
  // (it is contested: nothing in the scope gets it). Otherwise a name added
  // later would take the identifier an earlier one was forced to, and code
  // written against it would go on compiling, reading another field.
  std::vector<std::string> out(declared.size());
  while (!waiting.empty()) {
    const size_t i = waiting.top();
    waiting.pop();
    std::string base = declared[i].name + "_" + declared[i].wire;
    for (;; base += '_') {
      const std::vector<std::string> names = names_of(i, base);
      if (!Free(names)) continue;
      bool met = false;
      for (const std::string& n : names) {
        auto it = wanted_by.find(n);
        if (it == wanted_by.end()) continue;
        met = true;
        contested.insert(n);
        for (size_t j : it->second) {
          if (!forced[j]) waiting.push(j);
          forced[j] = true;
        }
      }
      if (met) continue;
      ReserveAll(names);
      break;
    }
    out[i] = std::move(base);
  }
  ReserveAll(contested);
  for (size_t i = 0; i < declared.size(); ++i) {
    if (!forced[i]) {
      out[i] = std::move(own[i]);
      ReserveAll(names_of(i, out[i]));
    }
  }
  return out;
}

bool AsciiAlnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool UnicodeAlnum(char32_t c) {
  return AsciiAlnum(c) || (c >= 0x80 && (base::unicode::IsLetter(c) || base::unicode::IsDigit(c)));
}

std::string IdentifierCamelCase(std::string_view text, bool upper, IdentifierChar allowed,
                                std::string_view digit_prefix) {
  // Underscores and the other separators of camel case stay what they are;
  // everything else the language refuses (and bytes that are not UTF-8)
  // becomes a hyphen, a separator too.
  std::string words;
  while (!text.empty()) {
    size_t size = 0;
    const char32_t c = base::utf8::Decode(text, &size);
    const bool invalid = c == base::utf8::kRuneError && size <= 1;
    if (!invalid && (allowed(c) || c == '_' || c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      words.append(text.substr(0, size));
    } else {
      words += '-';
    }
    text.remove_prefix(size == 0 ? 1 : size);
  }
  return PrefixLeadingDigit(upper ? UpperCamelCase(words) : LowerCamelCase(words), digit_prefix);
}

std::string CamelName(std::string_view name, bool upper, std::string_view digit_prefix) {
  std::string camel = upper ? UpperCamelCase(name) : LowerCamelCase(name);
  if (camel.empty()) camel = std::string(name);
  return PrefixLeadingDigit(std::move(camel), digit_prefix);
}

std::string PrefixLeadingDigit(std::string name, std::string_view prefix) {
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') name.insert(0, prefix);
  return name;
}

}  // namespace tessaro::sdkmodel
