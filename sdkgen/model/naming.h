#pragma once

// What the generators' naming layers share: one scope of generated names and
// the rules that turn a project's names into identifiers of a language.
//
//   sdkmodel::NameScope members({"hashCode", "toJson"});   // the type's own members
//   members.Claim("title");      // title
//   members.Claim("toJson");     // toJson_
//   members.Claim("toJson");     // toJson__
//
// The one rename rule every generator states in terms of this: a name that is
// reserved in its scope or taken there before gets "_" appended until it is
// free. Only the identifier changes: each generator keeps the wire name (the
// JSON key, the GraphQL name, the enum value's text) where it writes one.
//
// The project's own declarations of a scope are claimed together
// (ClaimDeclared), after everything the generated code reserves there, so an
// identifier never passes from one declaration to another when declarations
// come, go or move: each one's identifier depends on its own GraphQL name and
// the scope's reserved names, and declarations whose identifiers would
// coincide all take one spelled after their own GraphQL name
// (`GetMovie`, `getMovie` → getMovie_GetMovie, getMovie_getMovie). Such a
// forced spelling is never taken over by a declaration that asks for it as
// its own (an alias `getMovie_GetMovie` beside them): neither gets it.
//
// Names that come from free text (a connector id) go through
// IdentifierCamelCase first: characters the language cannot put in an
// identifier separate words, as "-" does, and a name that would start with a
// digit gets the language's prefix.

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sdkmodel {

// The names one scope has given out.
class NameScope {
 public:
  NameScope() = default;
  NameScope(std::initializer_list<std::string_view> reserved) { Reserve(reserved); }

  // Marks names as taken: the scope's own members, the words of the language
  // that cannot name anything in it, the names its code refers to.
  void Reserve(std::string_view name) { taken_.emplace(name); }
  template <class Names>
  void ReserveAll(const Names& names) {
    for (const auto& n : names) taken_.emplace(n);
  }
  void Reserve(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) taken_.emplace(n);
  }

  bool Taken(std::string_view name) const { return taken_.find(name) != taken_.end(); }

  // `name` followed by as many "_" as make it free; taken from now on.
  std::string Claim(std::string name);

  // The names made from an identifier: itself and the names that always go
  // with it (a class and its Impl, an operation's functions and types).
  using NamesOf = std::function<std::vector<std::string>(const std::string&)>;

  // One of the project's declarations in this scope: the identifier it asks
  // for, its GraphQL name and the names made from its identifier (unset: the
  // identifier alone).
  struct Declared {
    std::string name;
    std::string wire;
    NamesOf names;
  };
  // Claims every declaration of the scope at once and returns their
  // identifiers in the same order. Each asks for its own spelling, `name`
  // with "_" appended while one of its names is reserved. Those whose names
  // then coincide with another's are forced: each asks for `name` + "_" +
  // `wire` instead, again "_" appended past reserved names, in the order of
  // the GraphQL names (only where forced spellings meet does that order
  // decide who appends "_"). A forced spelling is never taken over: it is
  // never a name that any declaration asks for as its own. Where it would
  // be, that declaration is forced too and the name goes to neither (nor to
  // anything claimed later in the scope), so code that used it fails to
  // compile instead of reaching another declaration. Call it before claiming
  // anything else that is not reserved.
  std::vector<std::string> ClaimDeclared(const std::vector<Declared>& declared);

 private:
  // Whether none of `names` is taken.
  bool Free(const std::vector<std::string>& names) const;

  std::set<std::string, std::less<>> taken_;
};

// Whether a character can stand in an identifier of a language (not at its
// start: digits count).
using IdentifierChar = bool (*)(char32_t);
// ASCII letters and digits.
bool AsciiAlnum(char32_t c);
// Letters and decimal digits of any script (Unicode L and Nd).
bool UnicodeAlnum(char32_t c);

// Upper (lower) camel case of free text, every character `allowed` refuses
// standing for a word separator: films.v2 → FilmsV2, with ASCII letters
// only filmé → Film. A result that starts with a digit gets `digit_prefix`
// in front (2films → _2films with "_").
std::string IdentifierCamelCase(std::string_view text, bool upper, IdentifierChar allowed,
                                std::string_view digit_prefix);

// Upper (lower) camel case of a GraphQL name as an identifier: the name
// itself where camel case leaves nothing (a name of underscores only), and
// `digit_prefix` in front where it starts with a digit (_2nd → 2nd → _2nd
// with "_").
std::string CamelName(std::string_view name, bool upper, std::string_view digit_prefix);

// `name` with `prefix` in front when it starts with an ASCII digit.
std::string PrefixLeadingDigit(std::string name, std::string_view prefix);

}  // namespace tessaro::sdkmodel
