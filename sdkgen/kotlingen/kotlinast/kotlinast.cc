/*
 * Renders the Kotlin declaration model as text and supplies what a writer of Kotlin source needs
 * around it: class names, escaped identifiers and sample argument values. The String methods nest,
 * a data class printing its parameters and inner classes through their own String. Sample values
 * come from a deterministic generator whose state moves with each draw, so the same starting state
 * and the same sequence of calls give the same text. Adding, dropping or reordering a draw
 * therefore changes the samples that follow it.
 */
#include "sdkgen/kotlingen/kotlinast/kotlinast.h"

#include <openssl/evp.h>

#include <array>
#include <set>

#include "lib/base/exit.h"
#include "lib/base/format.h"

namespace tessaro::kotlinast {

namespace {

template <class T>
std::string JoinStrings(const std::vector<T>& items) {
  // The separator depends on the text so far, not on an index; this works because no item's
  // String() is empty.
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ", ";
    out += item.String();
  }
  return out;
}

}  // namespace

std::string TypeSpecification::String() const {
  return base::Sprintf("TypeSpecification{Name=%q, TypeParameters=%v, IsNullable=%v, SerializerClass=%q}", Name,
                       TypeParameters, IsNullable, SerializerClass);
}

std::string FunctionParameter::String() const {
  return base::Sprintf("FunctionParameter{Name=%q, Type=%v, SerialName=%q, IsRequired=%v}", Name, Type, SerialName,
                       IsRequired);
}

// Joins one level only: Variables in ListMoviesQuery gives ListMoviesQuery.Variables, while a
// class nested in Data gives Data.MoviesItem, since its outer name is the declaring class's simple
// name.
std::string DataClass::NameQualifiedByOuterClass() const {
  return OuterClassName.empty() ? Name : OuterClassName + "." + Name;
}

// Copies the parameters in declaration order; together with OptionalConstructorParameters it
// splits the list without loss or overlap.
std::vector<FunctionParameter> DataClass::RequiredConstructorParameters() const {
  std::vector<FunctionParameter> out;
  for (const FunctionParameter& p : ConstructorParameters) {
    if (p.IsRequired) out.push_back(p);
  }
  return out;
}

std::vector<FunctionParameter> DataClass::OptionalConstructorParameters() const {
  std::vector<FunctionParameter> out;
  for (const FunctionParameter& p : ConstructorParameters) {
    if (!p.IsRequired) out.push_back(p);
  }
  return out;
}

std::string DataClass::String() const {
  return base::Sprintf(
      "DataClass{Name=%q, OuterClassName=%q, HasBuilder=%v, ConstructorParameters=[%v], NestedDataClasses=[%v]}", Name,
      OuterClassName, HasBuilder, JoinStrings(ConstructorParameters), JoinStrings(NestedDataClasses));
}

std::string DataClassOrUnit::NameOrUnit() const { return DataClass ? DataClass->Name : "Unit"; }

std::string DataClassOrUnit::NameQualifiedByOuterClass() const {
  return DataClass ? DataClass->NameQualifiedByOuterClass() : "Unit";
}

std::string DataClassOrUnit::String() const {
  return base::Sprintf("DataClassOrUnit{DataClass=%v}", DataClass ? DataClass->String() : std::string("<nil>"));
}

std::string EnumClass::String() const {
  return base::Sprintf("EnumClass{Name=%q, Values=%v, EnumValueSerializerClass=%v}", Name, Values,
                       EnumValueSerializerClass);
}

// Matches a whole word, case-sensitively, against the hard keywords. Soft ones such as init are
// legal identifiers in most places and are absent here.
bool IsKotlinKeyword(std::string_view word) {
  static const std::set<std::string_view> keywords = {
      "as",    "break", "class", "continue", "do",        "else",   "false", "for", "fun", "if",
      "in",    "interface", "is", "null",   "object",    "package", "return", "super", "this", "throw",
      "true",  "try",   "typealias", "typeof", "val",    "var",    "when",  "while"};
  return keywords.contains(word);
}

// Stops at the first entry whose Kotlin name differs from its value; an enum without values has
// none renamed.
bool EnumClass::HasRenamedEntries() const {
  for (size_t i = 0; i < Values.size(); ++i) {
    if (Entry(i) != Values[i]) return true;
  }
  return false;
}

namespace {

bool OnlyUnderscores(std::string_view name) { return !name.empty() && name.find_first_not_of('_') == name.npos; }

}  // namespace

std::string EscapeKotlinEnumEntry(std::string_view name) {
  // Inside an enum body these two words would begin an initializer block or a secondary
  // constructor, so they need backquotes there though not elsewhere.
  if (name == "init" || name == "constructor") return "`" + std::string(name) + "`";
  return EscapeKotlinKeywords(name);
}

// Escapes each dot-separated piece on its own, so com.object.Foo becomes com.`object`.Foo. Names
// made only of underscores are reserved in Kotlin and are quoted too. Empty pieces pass through
// unchanged.
std::string EscapeKotlinKeywords(std::string_view text) {
  std::string out;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (IsKotlinKeyword(piece) || OnlyUnderscores(piece)) {
      out += '`';
      out += piece;
      out += '`';
    } else {
      out += piece;
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    text.remove_prefix(dot + 1);
  }
}

uint64_t SampleGenerator::Next() {
  // The increment is odd, so with unsigned wraparound the state passes through all 2^64 values
  // before repeating; the lines below only mix a copy of it.
  state_ += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t SampleGenerator::Draw(uint64_t n) {
  if (n == 0) base::BrokenInvariant("SampleGenerator::Draw(0)");
  // Values below 2^64 mod n would make the low remainders likelier; they are
  // drawn again (for the bounds used here, less than once in 10^9 draws).
  const uint64_t threshold = (0 - n) % n;
  while (true) {
    const uint64_t r = Next();
    if (r >= threshold) return r % n;
  }
}

int64_t SampleSeed(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The loop below reads eight bytes, hence the check on the size.
  if (EVP_Digest(name.data(), name.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size < 8) {
    base::BrokenInvariant("SHA-256 digest failed");
  }
  uint64_t seed = 0;
  // Reads the first eight digest bytes as little-endian whatever the host's byte order: digest[0]
  // ends up lowest. The result may be negative once cast.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | digest[i];
  return static_cast<int64_t>(seed);
}

namespace {

std::string DateArguments(SampleGenerator& g) {
  // Separate statements fix the order of the draws, which C++ leaves open among function
  // arguments. Days stop at 28, so every month has them; years run from 1583 to 2032.
  const uint64_t year = 1583 + g.Draw(450);
  const uint64_t month = 1 + g.Draw(12);
  const uint64_t day = 1 + g.Draw(28);
  return base::Sprintf("%d, %d, %d", year, month, day);
}

}  // namespace

// Picks by exact type name, except that a name ending in Key is treated as a key class.
std::string SampleKotlinValueOfType(SampleGenerator& g, const TypeSpecification& type) {
  static constexpr const char* kWords[] = {"foo",    "bar",    "baz",   "qux",  "quux", "corge",
                                           "grault", "garply", "waldo", "fred", "thud"};
  const std::string& name = type.Name;
  if (name == "List") return "listOf(...)";
  if (name.size() > 2 && name.ends_with("Key")) return name + "(...)";
  if (name == "Int") return base::Sprintf("%d", g.Draw(10000));
  // Seven digits, from 1000000 to 9999998.
  if (name == "Long") return base::Sprintf("%d", 1000000 + g.Draw(8999999));
  if (name == "Double") {
    // Drawn ahead of the call so that the whole part always takes the earlier draw.
    const uint64_t whole = g.Draw(10000);
    return base::Sprintf("%d.%d", whole, g.Draw(100));
  }
  if (name == "String") return base::Sprintf("\"%s\"", kWords[g.Draw(std::size(kWords))]);
  if (name == "Boolean") return g.Draw(2) == 1 ? "false" : "true";
  if (name == "OrderDirection") return g.Draw(2) == 1 ? "OrderDirection.DESC" : "OrderDirection.ASC";
  if (name == "java.util.UUID") return "java.util.UUID.randomUUID()";
  if (name == "java.time.LocalDate") return "java.time.LocalDate.of(" + DateArguments(g) + ")";
  if (name == "kotlinx.datetime.LocalDate") return "kotlinx.datetime.LocalDate(" + DateArguments(g) + ")";
  if (name == "com.halvorn.corvane.tessaro.LocalDate") return "LocalDate(" + DateArguments(g) + ")";
  if (name == "com.halvorn.corvane.Timestamp") {
    const uint64_t seconds = g.Draw(2147483648ULL);
    return base::Sprintf("Timestamp(%d, %d)", seconds, g.Draw(1000000000));
  }
  if (name == "com.halvorn.corvane.tessaro.AnyValue") {
    static constexpr const char* kPicks[] = {"Boolean", "Double", "String"};
    // None of the picks is AnyValue, so the recursion ends after one level; it goes on drawing
    // from the same generator.
    const TypeSpecification picked{.Name = kPicks[g.Draw(3)]};
    return "AnyValue(" + SampleKotlinValueOfType(g, picked) + ")";
  }
  // Reached by types with no rule above, such as most enums. Nullability counts only here: a
  // nullable Int still gets a number, and a non-null type without a rule gives an empty string.
  return type.IsNullable ? "null" : "";
}

}  // namespace tessaro::kotlinast
