/*
 * Runs one compile of a project in an in-process emulator server and prints the outcome as JSON.
 * Control passes from Cmd::Execute through LoadAndBuild, which reads the configuration and preview
 * flags, to Build, which fills a Result that Encode then turns into text. SetFlags binds the two
 * options to members of Cmd, so they must be parsed before Execute reads them. Logs carry the
 * failures that have no place in the report.
 */
#include "emulator/cli/build/build.h"

#include <iostream>

#include <glog/logging.h>

#include "core/ev/ev.h"
#include "emulator/cli/config/env/env.h"
#include "emulator/cli/httpclient/pull/pull.h"
#include "emulator/server/server.h"
#include "lib/base/format.h"

namespace tessaro::build {

Result Build(const preview::Flags& previews, const config::Config& cfg, std::string_view project_id) {
  Result out;
  server::ServerOptions options;
  options.previews = previews;
  // Lives until the process exits right after the report (the services'
  // tracker threads run until then), kept reachable for leak checkers.
  static auto* kept = new std::vector<server::Server*>();
  auto* srv = kept->emplace_back(new server::Server(std::move(options)));
  if (!project_id.empty()) {
    // The local connectors are checked against what is deployed; without
    // the deployed sources the report says why and nothing is compiled.
    base::Result<source::Service> deployed = pull::Sources(request::Context(), cfg, project_id);
    if (!deployed.ok()) {
      out.Errors = ev::FromError(deployed.error());
      SortDiagnostics(out.Errors);
      return out;
    }
    // Has to come before LoadSources, so that the deployed sources are in place when the local
    // ones are compiled.
    srv->SetDeployedSources(cfg.ServiceID, std::move(*deployed));
  }
  ev::ErrorsAndWarnings loaded = srv->LoadSources(cfg.ServiceID, cfg.Sources());
  out.Errors = loaded.ErrorWarnings();
  base::Result<server::DeploymentMetadata> metadata = srv->DeploymentMetadata(cfg.ServiceID);
  if (!metadata.ok()) {
    // Only logged: the diagnostics collected above are still returned, with the extensions left
    // unset.
    LOG(WARNING) << base::Sprintf("Failed to construct deployment metadata: %v", metadata.error());
  } else if (!metadata->PrimaryDataSource.Postgres.RequiredExtensions.empty()) {
    // An empty list never gets here, so the report shows null rather than [] when no extension is
    // needed.
    out.RequiredExtensions = metadata->PrimaryDataSource.Postgres.RequiredExtensions;
  }
  SortDiagnostics(out.Errors);
  return out;
}

base::Result<Result> LoadAndBuild(std::string_view config_dir, std::string_view project_id) {
  BASE_ASSIGN_OR_RETURN(config::Config cfg, config::Load(config_dir));
  std::shared_ptr<const preview::Flags> previews = configenv::PreviewFlags();
  // A null flag set counts as no flags.
  return Build(previews ? *previews : preview::Flags(), cfg, project_id);
}

void Cmd::SetFlags(base::FlagSet& f) {
  f.StringVar(&configDir_, "config_dir", "", "Directory containing tessaro.yaml");
  f.StringVar(&projectID_, "project_id", "", "Project ID to use for fetching deployed sources");
}

base::ExitStatus Cmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  base::Result<Result> result = LoadAndBuild(configDir_, projectID_);
  if (!result.ok()) {
    LOG(ERROR) << base::Sprintf("Error loading tessaro config: %v", result.error());
    return base::kExitFailure;
  }
  base::Result<std::string> json = Encode(*result);
  if (!json.ok()) {
    LOG(ERROR) << base::Sprintf("Unable to marshal response into JSON: %v", json.error());
    return base::kExitFailure;
  }
  // Written only after encoding succeeded, so a failure leaves standard output empty. No newline
  // is added.
  std::cout << *json;
  std::cout.flush();
  return base::kExitSuccess;
}

}  // namespace tessaro::build
