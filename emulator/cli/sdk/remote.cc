/*
 * Generates SDKs from sources deployed on the hosted service instead of a local project. Both
 * subcommands bind the same set of remote flags and end in pullAndGenerate, which builds a config
 * in memory with a single connector, fills it with the downloaded sources and hands it to the
 * generator. They differ in the flags they insist on and in their usage and log texts. SetFlags
 * has to run before Run, since Run reads the fields that flag parsing fills.
 */
#include "emulator/cli/sdk/remote.h"

#include <glog/logging.h>

#include "core/engineapi/request/context.h"
#include "emulator/cli/generate/generate.h"
#include "emulator/cli/httpclient/pull/pull.h"
#include "emulator/cli/sdk/sdk.h"
#include "lib/base/format.h"

namespace tessaro::sdk {
namespace {

// Makes the one-connector project, downloads its sources and generates.
base::Error pullAndGenerate(const RemoteFlags& flags) {
  // Done first, so that a platform or options it rejects end the command before anything is
  // downloaded.
  BASE_ASSIGN_OR_RETURN(config::GenerateConfig generate, config::NewGenerateConfig(flags.platform, {flags.options}));
  config::Config cfg;
  cfg.Location = flags.locationID;
  cfg.ServiceID = flags.serviceID;
  config::Connector connector;
  connector.ConnectorID = flags.connectorID;
  connector.Generate = std::move(generate);
  cfg.Connectors.push_back(std::move(connector));
  BASE_ASSIGN_OR_RETURN(source::Service deployed, pull::Sources(request::Context(), cfg, flags.projectID));
  // The generator works from cfg, so the downloaded sources have to be in it before the next call.
  cfg.UpdateSources(deployed);
  return generate::Generate(cfg);
}

// The flag set keeps pointers into flags, which must therefore stay in place until parsing is
// over; both callers pass a member of the command.
void bindRemoteFlags(base::FlagSet& f, RemoteFlags& flags, const std::string& fetching,
                     const std::string& connector_usage, const std::string& platform_usage) {
  f.StringVar(&flags.projectID, "project_id", "", "Project ID to use for " + fetching);
  f.StringVar(&flags.locationID, "location_id", "", "Location ID to use for " + fetching);
  f.StringVar(&flags.serviceID, "service_id", "", "Service ID to use for " + fetching);
  f.StringVar(&flags.connectorID, "connector_id", "", connector_usage);
  f.StringVar(&flags.platform, "platform", "", platform_usage);
  // Reset before the options declare their flags, because an assignment afterwards would wipe
  // whatever SetFlags had stored.
  flags.options = config::SDKOptions();
  flags.options.SetFlags(f);
}

constexpr char kPlatformUsage[] =
    "The platform to generate SDKs for; One of javascript, dart, swift, kotlin; if omitted, generate based on "
    "connector.yaml";

}  // namespace

void ConnectorSubCmd::SetFlags(base::FlagSet& f) {
  f.StringVar(&appDir_, "app_dir", "", "Directory containing the app source codes");
  bindRemoteFlags(f, flags_, "fetching deployed schema", "The connector ID to deploy and used by the generate SDKs",
                  kPlatformUsage);
}

base::Error ConnectorSubCmd::Run() const {
  // Only this flag is checked here. An empty project, location or service id is refused later by
  // pull::Sources, before it sends a request.
  if (appDir_.empty()) return base::New("required flag --app_dir was not specified");
  return pullAndGenerate(flags_);
}

base::ExitStatus ConnectorSubCmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  // An Error converts to true when it holds a failure, so the branch is the failing path.
  if (base::Error err = Run()) {
    LOG(ERROR) << base::Sprintf("Failed to generate SDKs:\n%v", err);
    return base::kExitFailure;
  }
  return base::kExitSuccess;
}

void PullSubCmd::SetFlags(base::FlagSet& f) {
  bindRemoteFlags(f, flags_, "fetching deployed schema and connector",
                  "Connector ID to use for fetching deployed schema and connector", kPlatformUsage);
}

base::Error PullSubCmd::Run() const {
  // The order of the pairs decides which missing flag is named: with none given, the message is
  // about --project_id, and the others come up one run at a time.
  for (const auto& [value, name] : {std::pair{&flags_.projectID, "project_id"}, std::pair{&flags_.locationID, "location_id"},
                                    std::pair{&flags_.serviceID, "service_id"},
                                    std::pair{&flags_.connectorID, "connector_id"},
                                    std::pair{&flags_.platform, "platform"}}) {
    if (value->empty()) return base::Errorf("required flag --%s was not specified", name);
  }
  return pullAndGenerate(flags_);
}

base::ExitStatus PullSubCmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  if (base::Error err = Run()) {
    LOG(ERROR) << base::Sprintf("Failed to pull SDKs:\n%v", err);
    return base::kExitFailure;
  }
  return base::kExitSuccess;
}

}  // namespace tessaro::sdk
