#pragma once

// What the Kotlin files are printed from: the connector, its operations
// (sorted by their connector property), and the key and enum classes the
// operations reach. Everything that can fail is checked while this data is
// built, so printing cannot fail.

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

// The data of the connector, keys, enums, EnumValue, EnumValueSerializer and
// README files.
struct ConnectorRootData {
  // The package option as configured (escaped where printed).
  std::string KotlinPackage;
  ConnectorData Connector;
  // Sorted by ConnectorVariable.
  std::vector<OperationData> Operations;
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
};

// The data of one operation file.
struct OperationRootData {
  std::string KotlinPackage;
  ConnectorData Connector;
  const OperationData* Operation = nullptr;
};

// The data of the connector's package: the date class checked, every
// operation's classes built, names checked for conflicts, key and enum
// classes built from what the operations reached.
base::Result<ConnectorRootData> NewConnectorRootData(const sdkmodel::ConnectorInfo& info,
                                                     const config::SDKOptions& options);

// Letters, digits and "_" (and any non-ASCII byte), not starting with a digit
// and not only underscores: what can name a Kotlin class, property or
// package piece without backticks.
bool IsKotlinIdentifier(std::string_view name);

}  // namespace tessaro::kotlingen
