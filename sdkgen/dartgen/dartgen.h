#pragma once

// The Dart client-library generator: one connector's model becomes a Dart
// library for the Moravy toolkit over the client library corvane_tessaro.
//
//   dartgen::Generator g;
//   BASE_RETURN_IF_ERROR(g.Generate(info, config, sink));  // needs `package`
//
// Files (straight in the output folder): one part file per operation
// (list_movies.dart for ListMovies), the library file that names them
// (movie_connector.dart for the connector movie-connector) and README.md.
//
// Every operation gets a builder ({U}VariablesBuilder), its response class
// ({U}Data), its variables class ({U}Variables, with variables only) and one
// class per nested selection or input object, named after the path to it
// ({U}Movies, {U}MoviesDirector, {U}VariablesKey). The crawl that names
// those classes works on the run's own copy of the model (ConnectorInfo::
// Clone) and writes the names there: the fields of the operations and the
// type records they reach take the class names, and the records take the
// kind Composite; the model the other runs read stays as it is.
//
// Every file is written by C++ emitters (one function per named fragment);
// nothing is interpreted at run time. The generated text parses as Dart:
//  - an input type that contains itself becomes one class, which its own
//    fields name again instead of being expanded forever, and a type reached
//    twice under one class name (filters: actor.id and actorId) is one class;
//  - every class decides "variables or not" by where it comes from (under an
//    operation's variables), never by its name.
//
// Names, by one rule: a name taken in its scope gets "_" appended until it
// is free, and one that would start with a digit or be private (a leading
// "_") gets "$" in front; the JSON key and the enum value's text stay as the
// server writes them.
//  - The library's names (classes, enums, their functions) share one scope
//    that holds Dart's reserved words, what the library imports or declares
//    itself (Optional, QueryResult, EnumValue, …) and the connector's class;
//    the enums and each operation's classes ({U}Data, {U}Variables,
//    {U}VariablesBuilder and the nested classes the crawl will name after
//    {U}, all made from it) are claimed in it together. A nested class whose
//    name was taken anyway (one under a class that took "_", a second one of
//    a name in one operation) is claimed on its own as the crawl reaches it.
//    The connector's class and the library file come from the id, characters
//    outside Dart's ASCII names separating words (films.v2 → FilmsV2Connector,
//    filmé → FilmConnector; an id with no ASCII letter or digit gives
//    connector.dart); operation files are claimed beside the library file.
//  - A field's Dart name has its leading "_" moved to the end (_id → id_) and
//    is claimed in its class beside Dart's reserved words, the members every
//    class has (hashCode, runtimeType, toString, noSuchMethod), fromJson,
//    toJson and json, the class's own name and the names its code refers to
//    (its fields' types, the library's functions); a variable keeps clear of
//    its builder's and the connector method's names too (ref, execute,
//    vars, tessaro, …).
//  - The connector's methods keep clear of connectorConfig, instance,
//    tessaro and the library's names (a method int would hide the type).
//  - An enum value keeps clear of values, index and the members every enum
//    has; an enum with a renamed value declares each value's text as its
//    serialName and is read and written by it.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "sdkgen/model/model.h"
#include "sdkgen/model/naming.h"

namespace tessaro::dartgen {

using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;

// One Dart class to emit: the type record's content as the crawl left it,
// and whether it comes from an operation's variables (the Variables class
// and every class nested under it).
struct DartTypeInfo : TypeInfo {
  bool IsPartOfVar = false;
  // The Variables class of an operation (its fields are also the builder's
  // and the connector method's parameters).
  bool IsOperationVariables = false;
  // The library's classes the class's code names beside its own and its
  // fields' types (a Variables class's builder and the operation's Data).
  std::vector<std::string> Names;
};

// The classes of one operation in emission order.
using ClassList = std::vector<const DartTypeInfo*>;
// The same classes by name (without the Data class).
using ClassMap = std::map<std::string, const DartTypeInfo*>;

// What one operation file is written from.
struct ConnectorClassInfo {
  // The library file's name ("movie_connector.dart").
  std::string Filename;
  // The operation name as written in the source.
  std::string Name;
  // Its upper camel case (U), as claimed in the library.
  std::string UpperName;
  // The connector's method of the operation.
  std::string Method;
  // The operation file's name without ".dart".
  std::string File;
  sdkmodel::OperationKind Kind = sdkmodel::OperationKind::kQuery;
  bool HasVars = false;
  // The `package` option.
  std::string LibName;
  ClassList Types;
  ClassMap TypeMap;
};

struct ConnectorConfig {
  std::string Location;
  std::string Connector;
  std::string ServiceID;
};

// What the library file and the README are written from.
struct DartConnectorInfo {
  std::vector<ConnectorClassInfo> Operations;
  // Operation file names without ".dart", in operation order.
  std::vector<std::string> OpFiles;
  bool HasQuery = false;
  bool HasMutation = false;
  // Upper camel case of the connector id (as a Dart name).
  std::string UpperName;
  dartgen::ConnectorConfig ConnectorConfig;
  std::string LibName;
  // The enums some operation reaches: built-in ones, then the user's, each
  // in the model's order.
  std::vector<const TypeInfo*> Enums;
  // The connector has a user enum, used or not.
  bool HasUserEnums = false;
};

class Generator final : public sdkmodel::CodeGenerator {
 public:
  // Fails without a package name; no subfolder. Writes the operation files,
  // the library file and README.md.
  base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                       sdkmodel::Sink& sink) override;

  // Every class made by the last Generate, by name.
  const std::map<std::string, const DartTypeInfo*>& Types() const { return types_; }

 private:
  // Names the class of `field`'s type (when it is a selection, a key type or
  // an input object) and of everything under it, depth first, writing the
  // names into `model`, the run's own copy.
  base::Result<ClassList> crawlField(sdkmodel::ConnectorInfo& model, FieldInfo& field, bool is_part_of_var);
  // The classes under an operation's response fields or variables, then the
  // class `name` that holds them (the Data or the Variables class), whose
  // code also names the library's classes `names`.
  base::Result<ClassList> crawlClass(sdkmodel::ConnectorInfo& model, std::vector<FieldInfo>& fields,
                                     const std::string& name, const std::string& prefix, bool is_part_of_var,
                                     std::vector<std::string> names = {});
  // Keeps `value` for the run and enters it in Types under its name;
  // `record` is the type record a crawled class comes from.
  base::Result<DartTypeInfo*> newClass(DartTypeInfo value, const TypeInfo* record = nullptr);

  std::map<std::string, const DartTypeInfo*> types_;
  std::vector<std::unique_ptr<DartTypeInfo>> owned_;
  std::string current_prefix_;
  // The fields beside the one crawled: fields whose classes would take one
  // name (aliases Movie and movie) each take one after their own name.
  const std::vector<FieldInfo>* siblings_ = nullptr;
  std::set<std::string> enums_used_;
  // The records the crawl is inside of, so a type that contains itself is
  // named once.
  std::vector<const TypeInfo*> crawling_;
  // Every class name the library declares so far, with the type record a
  // crawled class was made from (null for the others).
  struct Declared {
    const TypeInfo* record = nullptr;
    bool is_part_of_var = false;
  };
  std::map<std::string, Declared> declared_;
  // The library's names (see the file comment).
  sdkmodel::NameScope library_;
  // The names of the nested classes the crawled operation's claim holds,
  // each given to the first class of that name under it.
  std::set<std::string> own_nested_;
};

// ---- the vocabulary of the emitters ----

// How the library spells an operation kind: the method of the client
// library that makes its reference ("query", "mutation"), the prefix of its
// reference class ("Query", "Mutation") and of its execute result ("Query",
// "Operation").
struct DartKind {
  std::string_view Method;
  std::string_view Ref;
  std::string_view Result;
};
DartKind DartKindOf(sdkmodel::OperationKind kind);

// The Dart type of a GraphQL type name: ID/String/UUID → String, Int/Int64 →
// int, Float → double, Boolean → bool, Date → DateTime, Any → AnyValue,
// anything else unchanged.
std::string DartType(std::string_view name);
// String, Boolean, Int, Float, Date, UUID, ID, DateTime, Int64.
bool IsNativeType(const TypeInfo& type);
// The leading underscores moved to the end (_id → id_), and "_" after a
// word Dart keeps for itself (in → in_).
std::string ToIdiomaticDartFieldName(std::string_view name);
// Words no generated member may be named: Dart's reserved words and get,
// set, operator, Function, await, yield.
bool IsDartReservedWord(std::string_view name);
// The Dart names of a class's fields, in field order (see the file comment).
std::vector<std::string> DartFieldNames(const DartTypeInfo& type);
// The builder's private fields of an operation's optional variables: "_"
// and the variable's name, unique beside the builder's own _tessaro; empty
// entries for the required ones.
std::vector<std::string> BuilderFieldNames(const DartTypeInfo& vars);
// The Dart names of an enum's values, and whether one differs from its
// value's text.
std::vector<std::string> DartEnumValueNames(const TypeInfo& e);
bool HasRenamedValues(const TypeInfo& e);
// The lower camel case an enum's functions start with ({e}Serializer,
// {e}Deserializer); the "_" at the end of a renamed enum stay (Kind_ →
// kind_), so every rename gives the functions new names too.
std::string EnumFunctionBase(std::string_view enum_name);
// ListMoviesById → list_movies_by_id, ABc → a_bc.
std::string DartFileName(std::string_view name);
// The fields of a variables class that are neither nullable nor defaulted;
// all fields of any other class.
std::vector<FieldInfo> NonOptionalFields(const DartTypeInfo& type);
// The class is in `classes` and has a required (optional) field.
bool HasRequiredVars(const ClassMap& classes, std::string_view name);
bool HasOptionalVars(const ClassMap& classes, std::string_view name);

// The texts the builder, the data classes and the connector class are made
// of; `name` is looked up in `types` (the last class of that name). Each is
// empty when the class is not there.
std::string FieldDeclarationForBuilder(const ClassList& types, std::string_view name);
// Field `i` of `type`.
std::string FieldDeclarationForVarClass(const DartTypeInfo& type, size_t i);
std::string GettersSetters(const ClassList& types, std::string_view name, std::string_view builder);
std::string RequiredVarsParamsForBuilder(const ClassList& types, std::string_view name);
std::string RequiredVarsParamsForConnectorClass(const ClassList& types, std::string_view name);
std::string VarsAssignForOperationClass(const ClassList& types, std::string_view name);
std::string VarsAssignForBuilder(const ClassList& types, std::string_view name);
// The deserializer and serializer handed to Optional.optional.
std::string OptionalFromJSON(const FieldInfo& field);
std::string OptionalToJSON(const FieldInfo& field);

// The three files.
std::string OperationFile(const ConnectorClassInfo& op);
std::string ConnectorClassFile(const DartConnectorInfo& data);
std::string ReadMe(const DartConnectorInfo& data);

}  // namespace tessaro::dartgen
