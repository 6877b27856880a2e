#include "sdkgen/model/naming.h"

#include <algorithm>
#include <map>

#include "lib/base/unicode.h"
#include "sdkgen/model/model.h"

namespace tessaro::sdkmodel {

std::string NameScope::Claim(std::string name) {
  while (Taken(name)) name += '_';
  taken_.insert(name);
  return name;
}

std::string NameScope::ClaimWith(std::string name, const std::vector<std::string_view>& suffixes) {
  return ClaimAll(std::move(name), [&suffixes](const std::string& base) {
    std::vector<std::string> out;
    for (std::string_view s : suffixes) out.push_back(base + std::string(s));
    return out;
  });
}

std::string NameScope::ClaimAll(std::string name, const NamesOf& names) {
  auto free = [&](const std::string& base) {
    for (const std::string& n : names(base)) {
      if (Taken(n)) return false;
    }
    return true;
  };
  while (!free(name)) name += '_';
  for (std::string& n : names(name)) taken_.insert(std::move(n));
  return name;
}

std::vector<std::string> NameScope::ClaimDeclared(const std::vector<Declared>& declared) {
  auto names_of = [&declared](size_t i, const std::string& base) {
    return declared[i].names ? declared[i].names(base) : std::vector<std::string>{base};
  };
  auto free_here = [this](const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (Taken(n)) return false;
    }
    return true;
  };
  // The first spelling of each: its name past the reserved ones only, never
  // past another declaration, so it depends on nothing else declared.
  std::vector<std::string> out(declared.size());
  std::map<std::string, std::vector<size_t>, std::less<>> wanted_by;
  for (size_t i = 0; i < declared.size(); ++i) {
    std::string base = declared[i].name;
    while (!free_here(names_of(i, base))) base += '_';
    out[i] = base;
    for (const std::string& n : names_of(i, base)) {
      std::vector<size_t>& who = wanted_by[n];
      if (who.empty() || who.back() != i) who.push_back(i);
    }
  }
  std::vector<bool> clash(declared.size(), false);
  for (const auto& [name, who] : wanted_by) {
    if (who.size() > 1) {
      for (size_t i : who) clash[i] = true;
    }
  }
  std::vector<size_t> clashing;
  for (size_t i = 0; i < declared.size(); ++i) {
    if (!clash[i]) {
      for (std::string& n : names_of(i, out[i])) taken_.insert(std::move(n));
    } else {
      clashing.push_back(i);
    }
  }
  std::stable_sort(clashing.begin(), clashing.end(),
                   [&declared](size_t a, size_t b) { return declared[a].wire < declared[b].wire; });
  for (size_t i : clashing) {
    const Declared& d = declared[i];
    out[i] = ClaimAll(d.apart.empty() ? d.name + "_" + d.wire : d.apart,
                      [&](const std::string& base) { return names_of(i, base); });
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
