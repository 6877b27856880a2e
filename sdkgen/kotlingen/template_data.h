#pragma once

// What the Kotlin files are printed from: the connector, its operations
// (sorted by their connector property), and the key and enum classes the
// operations reach. Everything that can fail is checked while this data is
// built, so printing cannot fail.

#include <cstddef>
#include <string>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "sdkgen/kotlingen/kotlinast/kotlinast.h"
#include "sdkgen/model/model.h"

namespace tessaro::kotlingen {

struct ConnectorData {
  // The connector id.
  std::string Name;
  std::string Location;
  std::string ServiceID;
  // Upper camel case of the id followed by "Connector": MoviesConnector.
  std::string KotlinClass;
};

// How the package names an operation kind: the word in prose ("query"), the
// class prefix ("Query": QueryRef, GeneratedQuery, GetMovieQuery), the
// connector's list function ("queries") and the README's title
// ("Queries").
struct KotlinKind {
  std::string_view Word;
  std::string_view Class;
  std::string_view List;
  std::string_view Title;
};
KotlinKind KotlinKindOf(sdkmodel::OperationKind kind);

struct OperationData {
  // As written in the source.
  std::string Name;
  sdkmodel::OperationKind Kind = sdkmodel::OperationKind::kQuery;
  // GetMovieQuery, CreateMovieMutation.
  std::string KotlinClass;
  // The connector's property holding the operation: getMovie.
  std::string ConnectorVariable;
  // QueryRef, MutationRef.
  std::string KotlinRefClass;
  // QueryResult, MutationResult.
  std::string KotlinResultClass;
  // GeneratedQuery, GeneratedMutation.
  std::string KotlinSuperInterface;
  ConnectorData Connector;
  // The Variables class, or Unit.
  kotlinast::DataClassOrUnit VariablesClassOrUnit;
  // Always holds the Data class.
  kotlinast::DataClassOrUnit DataClassOrUnit;

  bool IsQuery() const { return Kind == sdkmodel::OperationKind::kQuery; }
  // The parameters of the Variables class (none for Unit).
  std::vector<kotlinast::FunctionParameter> RequiredVariables() const;
  std::vector<kotlinast::FunctionParameter> OptionalVariables() const;
};

// The connector's implementation makes its operations in groups of
// kOperationsPerGroup, each group a class nested in it, so that no class
// grows with the number of operations past the JVM's limits (jvm_limits.h).
inline constexpr size_t kOperationsPerGroup = 100;

struct OperationGroup {
  // The nested class: Operations0, Operations1, …
  std::string Class;
  // The implementation's private property holding it: operations0, with "_"
  // appended while an operation's property has the name.
  std::string Property;
  // Its operations: Operations[Begin, End).
  size_t Begin = 0;
  size_t End = 0;
};

// The data of the connector, keys, enums, EnumValue, EnumValueSerializer and
// README files.
struct ConnectorRootData {
  // The package option as configured (escaped where printed).
  std::string KotlinPackage;
  ConnectorData Connector;
  // Sorted by ConnectorVariable.
  std::vector<OperationData> Operations;
  // The operations in groups, in order; none without operations.
  std::vector<OperationGroup> Groups;
  // The key classes, by name.
  std::vector<kotlinast::DataClass> Keys;
  // The enum classes, by name.
  std::vector<kotlinast::EnumClass> Enums;

  int QueryCount() const;
  int MutationCount() const;
  int OperationCount() const { return static_cast<int>(Operations.size()); }
  // The first operation of the kind, or null.
  const OperationData* SampleOperation(sdkmodel::OperationKind kind) const;
  // The first of the kind whose variables are Unit, or null.
  const OperationData* SampleOperationWithNoVariables(sdkmodel::OperationKind kind) const;
  // Of those with a required variable, the one with the most, the earliest
  // on a tie; or null.
  const OperationData* SampleOperationWithRequiredVariables(sdkmodel::OperationKind kind) const;
  // Of those with an optional variable, the one with the most; on a tie the
  // one with fewer required variables, then the earliest; or null.
  const OperationData* SampleOperationWithOptionalVariables(sdkmodel::OperationKind kind) const;
  bool HasEnumsNeedingValueSerializer() const;
  // Some enum with a serializer object has an entry named apart from its
  // value: the serializer then takes the values' texts.
  bool HasRenamedSerializedEntries() const;
};

// The data of one operation file.
struct OperationRootData {
  std::string KotlinPackage;
  ConnectorData Connector;
  const OperationData* Operation = nullptr;
};

// The data of the connector's package: the date class checked, every
// operation's classes built, key and enum classes built from what the
// operations reached.
//
// Names: the connector's class is the camel case of its id, characters no
// Kotlin name holds separating words, with "_" before a leading digit. The
// package's classes are claimed in one scope that holds the platform's
// classes its code names (String, List, Unit, …) and the classes the package
// always declares (EnumValue, the connector's): each operation's class with
// its Impl, then every enum and key type of the connector; a name taken gets
// "_" appended (GetMovie and getMovie: GetMovieQuery, GetMovieQuery_). The
// connector's properties (one per operation) keep clear of tessaro and
// instance the same way. Enum entries named like a member of every enum
// class (name, ordinal, entries) get "_" appended and keep their value as
// their serial name; keywords are escaped with backticks.
base::Result<ConnectorRootData> NewConnectorRootData(const sdkmodel::ConnectorInfo& info,
                                                     const config::SDKOptions& options);

// Letters, digits and "_" (and any non-ASCII byte), not starting with a digit
// and not only underscores: what can name a Kotlin package piece.
bool IsKotlinIdentifier(std::string_view name);

}  // namespace tessaro::kotlingen
