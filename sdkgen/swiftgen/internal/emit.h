#pragma once

// The emitters of the Swift generator, one function per named fragment.
// files.cc writes Package.swift and the client and key files, operations.cc
// the operations file, readme.cc the README.
//
// Notation in comments: ON an operation's upper camel case name followed by
// its kind (ListMoviesQuery), OV the same in lower camel case, S(t) the Swift
// type of a GraphQL type name (GQLTypeToSwiftType).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdkgen/model/code_writer.h"
#include "sdkgen/model/model.h"
#include "sdkgen/swiftgen/swiftgen.h"

namespace tessaro::swiftgen::internal {

using sdkmodel::CodeWriter;
using sdkmodel::FieldInfo;
using sdkmodel::OperationInfo;
using sdkmodel::TypeInfo;

// Text inside a double-quoted Swift string literal ("\" and "\\" escaped;
// ids and names are plain in practice, so the text is the value itself).
std::string SwiftString(std::string_view text);

// "import Foundation", "import CorvaneCore" and "import CorvaneTessaro".
void SourceImports(CodeWriter& w);

// ---- files ----
std::string PackageSwift(const Generator& g);
std::string ConnectorClientSwift(const Generator& g);
std::string ConnectorKeysSwift(const Generator& g);
std::string ConnectorOperationsSwift(const Generator& g);
std::string ReadmeMd(const Generator& g);

// The types the package's code names, which no type or member of the
// package may hide.
inline constexpr std::string_view kPlatformTypeNames[] = {
    "Any", "AnyValue", "Bool", "CodecHelper", "Codable", "CodingKey", "ConnectorConfig", "CorvaneCore",
    "CorvaneTessaro", "Decodable", "Decoder", "Double", "Encodable", "Encoder", "Equatable", "Error", "Foundation",
    "Hashable", "Hasher", "Identifiable", "Int", "Int64", "LocalDate", "MainActor", "MutationRef", "OperationResult",
    "OperationVariable", "Optional", "OptionalVariable", "QueryRefObservableObject", "QueryRefObservation",
    "RawRepresentable", "Self", "Sendable", "String", "Tessaro", "Timestamp", "UUID"};

// The names backticks do not free: what Swift reads as the instance, the
// type, an initializer or a metatype member wherever it stands.
inline constexpr std::string_view kUnescapable[] = {"_",         "self", "Self", "init", "deinit",
                                                    "subscript", "Type", "Protocol"};

// What the generated types declare or have synthesized inside themselves
// that a type of the module could be named: the coding keys, an enum's
// RawValue, an operation's Data, Variables, Ref and OperationName,
// Identifiable's ID, the unknown case of an enum. Inside those types the
// name means theirs, so no type of the module takes it.
inline constexpr std::string_view kDeclaredInTypes[] = {"CodingKeys", "RawValue",      "Data",    "Variables",
                                                        "Ref",        "OperationName", "ID",      "_UNKNOWN"};

// ---- fragments of the operations file ----
// A field or variable name as a Swift identifier: a keyword (`default`,
// `in`, …) in backticks, any other name as it stands.
std::string SwiftIdent(std::string_view name);
// The words Swift reserves, which name nothing outside backticks.
bool IsSwiftKeyword(std::string_view name);

// The fields of one Swift type with the names it declares them under.
struct Members {
  std::vector<FieldInfo> fields;
  std::vector<std::string> names;
  const SwiftNames* types = nullptr;

  // Names[i] as written: in backticks where it is a keyword.
  std::string Ident(size_t i) const { return SwiftIdent(names[i]); }
  // Some field is declared under another name than its JSON key.
  bool Renamed() const;
};

// How a type declares its fields.
struct MemberOptions {
  // The struct name of each field written with a struct of its own (empty
  // for the others).
  std::vector<std::string> structs;
  // The type has coding and hashing code of its own.
  bool coding = true;
  // Optional fields are @OptionalVariable properties, which declare their
  // storage `_name` beside them.
  bool wrapped = false;
};

// The names `fields` are declared under in one type: the GraphQL name, or
// with "_" appended where the type's scope has it. That scope starts from
// the module's (every type the code names, every type declared at the top
// level, and what the generated types declare inside themselves) and holds
// `members` (what the type declares beside its fields), the names backticks
// do not free (self, Self, init, Type, …), the members of its coding key
// (stringValue, intValue, rawValue), the types of its fields (a struct of
// their own among them), and with `coding`, what the type's coding and
// hashing code declares or names (CodingKeys, hashValue, container, hasher,
// …).
Members MemberNames(const std::vector<FieldInfo>& fields, const SwiftNames& names,
                    const std::vector<std::string_view>& members, const MemberOptions& options = {});

// The names of an operation's variables: the properties of its Variables
// struct and the parameters of `ref` and `execute`.
Members VariableMembers(const OperationInfo& op, const SwiftNames& names);

// "tags: [String]?": field i's name, the list brackets, "?" when optional;
// `named` is the Swift type name when it is not the one the field's type
// maps to.
std::string renderField(const Members& m, size_t i, std::string_view named = {});
// The CodingKeys enum and `encode(to:)`; optional fields only when set.
void renderEncodableCompliance(CodeWriter& w, const Members& m);
// The CodingKeys enum and `init(from:)`; `named`, when given, holds the
// Swift type name of each field that renderField was given one for.
void renderDecodableCompliance(CodeWriter& w, const Members& m, const std::vector<std::string>& named = {});
// `hash(into:)` over the fields, or over those at the positions `only`
// (in that order).
void renderHashableCompliance(CodeWriter& w, const Members& m, const std::vector<size_t>& only = {});

// The struct names visible where a variable declaration is written: every
// struct declared in this scope or an enclosing one (a struct's own name is
// visible inside it). An input type is declared only where its name is not
// visible yet, so a type that contains itself is declared once.
using VisibleStructs = std::vector<std::set<std::string>>;

// A variable (or an input type's field), field i of `m`: its nested struct
// first when its type has fields and is not a key type, then
// "@OptionalVariable" when optional and "public var " + renderField.
void VariableField(CodeWriter& w, const Members& m, size_t i, VisibleStructs& visible);
// A response field, field i of `m`: its nested struct first when its type
// has fields and is not a key type, then "public var " + renderField. The
// struct is named `struct_name`, chosen with its siblings' names
// (ResponseStructNames in operations.cc); `enclosing` holds the names of the
// structs it is written in: a struct named like one of them (a movie's
// sequel, also a movie) would hide that struct inside itself, so it takes the
// field's name after its own.
void ResponseField(CodeWriter& w, const Members& m, size_t i, std::string_view struct_name,
                   std::vector<std::string>& enclosing);

}  // namespace tessaro::swiftgen::internal
