#pragma once

// The Kotlin declarations a generated client package is printed from: data
// classes with their constructor parameters and nested classes, enum
// classes and type specifications, plus keyword escaping and the sample
// values the package README shows.
//
//   TypeSpecification list{.Name = "List", .IsNullable = true};
//   list.AppendTypeParameter({.Name = "java.util.UUID", .SerializerClass = "…UUIDSerializer"});
//   EscapeKotlinKeywords("com.example.in.app");   // com.example.`in`.app
//   SampleGenerator g(SampleSeed("title"));
//   SampleKotlinValueOfType(g, {.Name = "String"});  // one of "foo" … "thud"
//
// Everything here is pure computation on values; kotlingen builds the model,
// kotlingen/templates prints it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::kotlinast {

// One Kotlin type as written in source.
struct TypeSpecification {
  // A simple or fully qualified name: Int, java.util.UUID, List, EnumValue,
  // or a generated class.
  std::string Name;
  // The type arguments.
  std::vector<TypeSpecification> TypeParameters;
  // Printed with a trailing "?".
  bool IsNullable = false;
  // The fully qualified class kotlinx.serialization uses for values of this
  // type; empty for the default.
  std::string SerializerClass;

  void AppendTypeParameter(TypeSpecification type) { TypeParameters.push_back(std::move(type)); }
  // TypeSpecification{Name="Int", TypeParameters=[], IsNullable=false, SerializerClass=""}
  std::string String() const;
};

// One constructor parameter of a data class, or one parameter of a
// generated function.
struct FunctionParameter {
  // The Kotlin property name, not keyword-escaped.
  std::string Name;
  TypeSpecification Type;
  // The JSON key when it differs from Name; usually empty.
  std::string SerialName;
  bool IsRequired = false;

  std::string String() const;
};

// One Kotlin data class.
struct DataClass {
  std::string Name;
  // One per field, in field order.
  std::vector<FunctionParameter> ConstructorParameters;
  // The classes declared inside this one, in field order.
  std::vector<DataClass> NestedDataClasses;
  // The class gets a Builder interface and a build function.
  bool HasBuilder = false;
  // The simple name of the enclosing declaration; empty at top level.
  std::string OuterClassName;

  // "Outer.Name", or Name at top level.
  std::string NameQualifiedByOuterClass() const;
  std::vector<FunctionParameter> RequiredConstructorParameters() const;
  std::vector<FunctionParameter> OptionalConstructorParameters() const;
  std::string String() const;
};

// The variables or the data of one operation; no class stands for Unit.
struct DataClassOrUnit {
  std::optional<kotlinast::DataClass> DataClass;

  // The class's Name, or "Unit".
  std::string NameOrUnit() const;
  // The class's qualified name, or "Unit".
  std::string NameQualifiedByOuterClass() const;
  std::string String() const;
};

// One Kotlin enum class.
struct EnumClass {
  std::string Name;
  // The GraphQL value names in schema order, unchanged: what the server
  // writes.
  std::vector<std::string> Values;
  // The entries' Kotlin names, one per value: the value itself, or where it
  // names a member every enum class has (name, ordinal, entries) the value
  // followed by "_" (see EscapeKotlinEnumEntry for the escaping). Empty: the
  // values themselves.
  std::vector<std::string> Entries;
  // "EnumValueSerializer" when a response or key class wraps the enum (the
  // enum then declares that serializer object), else empty.
  std::string EnumValueSerializerClass;

  std::string String() const;
  // The entry name of value i.
  const std::string& Entry(size_t i) const { return i < Entries.size() ? Entries[i] : Values[i]; }
  // Some entry is not named like its value.
  bool HasRenamedEntries() const;
};

// The 28 hard keywords of Kotlin (case-sensitive): as, break, class, … while.
bool IsKotlinKeyword(std::string_view word);
// Each piece between full stops that is a keyword, or is made of
// underscores only (names Kotlin keeps for itself), goes in backticks:
// com.example.in.app → com.example.`in`.app; data and value stay as they are.
std::string EscapeKotlinKeywords(std::string_view text);
// An enum entry's name: as EscapeKotlinKeywords, and also in backticks the
// soft keywords that would start a declaration in an enum body (init,
// constructor).
std::string EscapeKotlinEnumEntry(std::string_view name);

// The deterministic generator behind README sample values: SplitMix64 with
// an unbiased bounded draw written out here, so that the same seed gives the
// same values with every compiler and standard library.
class SampleGenerator {
 public:
  explicit SampleGenerator(int64_t seed) : state_(static_cast<uint64_t>(seed)) {}
  // A uniform draw in [0, n); n must be positive.
  uint64_t Draw(uint64_t n);

 private:
  uint64_t Next();
  uint64_t state_;
};

// The seed of a name's samples: the first 8 bytes of the SHA-256 digest of
// its UTF-8 bytes, read as a little-endian signed 64-bit integer.
int64_t SampleSeed(std::string_view name);

// The sample expression of `type`, drawing from `g`: listOf(...), MovieKey(...),
// numbers, one of foo … thud, dates, timestamps, AnyValue(…); "null" for a
// nullable type without a sample of its own; empty when there is none.
std::string SampleKotlinValueOfType(SampleGenerator& g, const TypeSpecification& type);

}  // namespace tessaro::kotlinast
