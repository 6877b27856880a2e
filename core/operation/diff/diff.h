#pragma once

// The change check of a service's connectors: compares the latest sources
// (schema and connectors) with the deployed ones and warns about every change
// that breaks or may break clients built against the deployed version
// (removed operations, changed response fields and variables, weakened access
// rules), and about the access rules of new operations.
//
//   ev::ErrorsAndWarnings out = diff::Services(ctx, env, deployed, latest);
//
// Every diagnostic of the check is a warning with a level, a tag and, for
// most, suggested workarounds. Errors come back only from a compilation the
// check runs itself (the latest schema, the deployed schema, then per
// connector the latest and the deployed one); the first that fails ends the
// check with that compilation's own diagnostics.
//
// The check compiles everything it compares afresh on the caller's thread and
// keeps nothing between calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/value.h"
#include "core/operation/operation.h"
#include "core/plan/step/step.h"

namespace tessaro::engineenv {
class Env;
}  // namespace tessaro::engineenv

namespace tessaro::compiler {
struct Schema;
}  // namespace tessaro::compiler

namespace tessaro::diff {

// One connector compiled for the check: its operations (absent when it did
// not load) and its own diagnostics.
struct LoadedConnector {
  std::optional<operation::Set> Set;
  ev::ErrorsAndWarnings Diagnostics;
};

// One schema compiled for the check.
class ParsedSchema {
 public:
  virtual ~ParsedSchema() = default;
  // Every diagnostic of compiling the schema.
  virtual const ev::ErrorsAndWarnings& Diagnostics() const = 0;
  // The connector's operations compiled against this schema; a schema with
  // errors gives its own diagnostics.
  virtual LoadedConnector LoadConnector(const request::Context& ctx, const source::Sources& sources) const = 0;
};

// Compiles one version's schema sources (with the service's settings).
using ParseFunc = std::function<std::shared_ptr<const ParsedSchema>(const source::Sources& sources)>;

// The check's warnings, or the diagnostics of the first compilation that
// failed. A deployed service without a schema has nothing deployed: every
// latest operation then gets only the access checks. Both versions are
// compiled by the compile driver with `env`; `latest_compiled`, when given,
// is the latest schema already compiled with `env`, used as it is.
ev::ErrorsAndWarnings Services(const request::Context& ctx, std::shared_ptr<const engineenv::Env> env,
                               const source::Service& deployed, const source::Service& latest,
                               std::shared_ptr<const compiler::Schema> latest_compiled = nullptr);
// Services with another compiler of the two versions; `latest_parsed`, when
// given, stands for parse(latest's schema).
ev::ErrorsAndWarnings Services(const request::Context& ctx, const ParseFunc& parse, const source::Service& deployed,
                               const source::Service& latest,
                               std::shared_ptr<const ParsedSchema> latest_parsed = nullptr);

// ---- the parts, for tests ----

// How safely a value of type `from` can be used as type `to`.
enum class ConversionType { SAFE_CONVERSION, LOSSY_CONVERSION, UNSAFE_CONVERSION };
std::string_view Name(ConversionType kind);
ConversionType conversionTypeForDataType(const value::DataTypePtr& to, const value::DataTypePtr& from);

// Removed or changed response fields of one selection level (and below).
void diffFieldSelect(const ev::Reporter& r, const std::vector<std::shared_ptr<gql::FieldSelect>>& deployed,
                     const std::vector<std::shared_ptr<gql::FieldSelect>>& latest);
// Added, removed or changed variables of one operation.
void diffVariables(const ev::Reporter& r, const std::vector<value::ObjectEntry>& deployed,
                   const std::vector<value::ObjectEntry>& latest);

// The access diagnostics of one operation; `old` is none for a new operation
// and for a deployed one without @auth.
void diffAuth(const ev::Reporter& r, std::string_view name, const std::optional<step::AuthPolicy>& old,
              bool old_uses_uid, const std::optional<step::AuthPolicy>& latest, bool latest_uses_uid);
// The access diagnostics of an operation without a deployed counterpart.
void validateNewOperationAuth(const ev::Reporter& r, std::string_view name,
                              const std::optional<step::AuthPolicy>& policy, bool uses_uid);
// The access diagnostics of every operation of a new connector.
void checkNewConnector(const ev::Reporter& r, const operation::Set& set);
// The diagnostics of one connector of both versions.
void diff(const ev::Reporter& r, const operation::Set& deployed, const operation::Set& latest);

}  // namespace tessaro::diff
