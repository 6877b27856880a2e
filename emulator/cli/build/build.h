#pragma once

// The `build` command: compiles a project's schema and connectors once, the
// way the emulator does, and prints one compact JSON report with every
// diagnostic and the database extensions the service needs. It starts no
// listener and touches no database: an emulator server in the process loads
// the sources and answers for them.
//
//   {"errors":[{"message":"…","locations":[{"line":3,"column":5}],"extensions":{"file":"…"}}],
//    "metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":null}}}}
//
// With -project_id the sources deployed for the service on the hosted
// service are downloaded first (pull::Sources) and the local connectors are
// checked against them; a failed download is the report's one diagnostic.
// Diagnostics do not fail the command (status 0); only an unloadable
// configuration does (status 1, nothing printed).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/preview/preview.h"
#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/base/subcommands.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::build {

// The printed report.
struct Result {
  // Errors and warnings, sorted by message.
  graphql::ErrorList Errors;
  // The PostgreSQL extensions the service needs, in the compiler's order;
  // absent (null) when none is needed or the metadata could not be built.
  std::optional<std::vector<std::string>> RequiredExtensions;
};

// The standard GraphQL error form: message, path (left out when empty),
// locations (numbers of 0 and an empty list left out), extensions (keys in
// order; left out when empty).
base::Value ErrorValue(const graphql::GQLError& err);
// Compact JSON with <, >, & and the line and paragraph separators escaped.
base::Result<std::string> Encode(const Result& result);
// In ascending byte order of the message; equal messages keep their order.
void SortDiagnostics(graphql::ErrorList& errs);

// Diagnostics and required extensions of `cfg` compiled in a fresh emulator
// server, against the sources deployed in project `project_id` when it is not
// empty. Never fails: problems become diagnostics or log lines.
Result Build(const preview::Flags& previews, const config::Config& cfg, std::string_view project_id);
// Loads the project of `config_dir` and builds it; the error is the
// configuration's.
base::Result<Result> LoadAndBuild(std::string_view config_dir, std::string_view project_id);

class Cmd : public base::Command {
 public:
  std::string Name() const override { return "build"; }
  std::string Synopsis() const override { return "Builds local schema and local connectors against each other"; }
  std::string Usage() const override { return "Builds local schema and local connectors against each other"; }
  void SetFlags(base::FlagSet& f) override;
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;

 private:
  std::string configDir_;
  std::string projectID_;
};

}  // namespace tessaro::build
