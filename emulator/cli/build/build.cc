#include "emulator/cli/build/build.h"

#include <iostream>

#include <glog/logging.h>

#include "emulator/cli/config/env/env.h"
#include "emulator/server/server.h"
#include "lib/base/format.h"

namespace tessaro::build {

Result Build(const preview::Flags& previews, const config::Config& cfg, std::string_view project_id) {
  Result out;
  if (!project_id.empty()) {
    // Fetching the deployed sources needs the hosted service's client, which
    // this program does not have yet: the report says so instead of
    // comparing against nothing.
    out.Errors.push_back(std::make_shared<graphql::GQLError>(base::Sprintf(
        "cannot fetch the deployed sources of project %q: -project_id is not supported yet, this build has no "
        "client of the hosted service",
        project_id)));
    return out;
  }
  server::ServerOptions options;
  options.previews = previews;
  // Lives until the process exits right after the report (the services'
  // tracker threads run until then), kept reachable for leak checkers.
  static auto* kept = new std::vector<server::Server*>();
  auto* srv = kept->emplace_back(new server::Server(std::move(options)));
  ev::ErrorsAndWarnings loaded = srv->LoadSources(cfg.ServiceID, cfg.Sources());
  out.Errors = loaded.ErrorWarnings();
  base::Result<server::DeploymentMetadata> metadata = srv->DeploymentMetadata(cfg.ServiceID);
  if (!metadata.ok()) {
    LOG(WARNING) << base::Sprintf("Failed to construct deployment metadata: %v", metadata.error());
  } else if (!metadata->PrimaryDataSource.Postgres.RequiredExtensions.empty()) {
    out.RequiredExtensions = metadata->PrimaryDataSource.Postgres.RequiredExtensions;
  }
  SortDiagnostics(out.Errors);
  return out;
}

base::Result<Result> LoadAndBuild(std::string_view config_dir, std::string_view project_id) {
  BASE_ASSIGN_OR_RETURN(config::Config cfg, config::Load(config_dir));
  std::shared_ptr<const preview::Flags> previews = configenv::PreviewFlags();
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
  std::cout << *json;
  std::cout.flush();
  return base::kExitSuccess;
}

}  // namespace tessaro::build
