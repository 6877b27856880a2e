/*
 * Turns a loaded project into generated files. Execute hands Run a loader bound to the command's
 * flags, Run passes the loaded config to Generate, and Generate collects the output, checks it and
 * writes it. In watch mode the same loader serves the reloads, so the choice of connector holds
 * for them too. An error in the first round ends the command, while a later failed generation is
 * only logged.
 */
#include "emulator/cli/generate/generate.h"

#include <glog/logging.h>

#include "emulator/cli/config/env/env.h"
#include "emulator/cli/watch/app/app.h"
#include "emulator/cli/watch/watch.h"
#include "emulator/collector/collector.h"
#include "lib/base/format.h"
#include "sdkgen/sdkgen.h"

namespace tessaro::generate {

base::Error Generate(const config::Config& cfg) {
  collector::Collector root;
  base::Error gen_err = sdkgen::GenerateSDK(configenv::PreviewFlags(), root, cfg);
  // Every folder is checked before anything is written, also after a
  // failed generation, so that one answer names every problem.
  base::Error check_err = root.Check();
  // Flush is reached only when both errors are clear.
  if (gen_err || check_err) return base::Join({gen_err, check_err});
  LOG(INFO) << "Generated all sources. Writing them to disk...";
  return root.Flush();
}

void KeepProjectConnectors(config::Config& cfg) {
  cfg.ProjectConnectors = cfg.Connectors;
  // Only the copies lose their files; cfg.Connectors keeps its own for the generation.
  for (config::Connector& c : cfg.ProjectConnectors) c.Files.reset();
}

void Cmd::SetFlags(base::FlagSet& f) {
  f.StringVar(&configDir_, "config_dir", "", "Directory containing tessaro.yaml");
  f.StringVar(&connectorID_, "connector_id", "", "Which connector to generate SDKs for");
  f.BoolVar(&watch_, "watch", false, "Whether to continually watch for changes and generate SDKs");
}

base::Result<config::Config> Cmd::loadConfig(std::string_view folder) const {
  base::Result<config::Config> cfg = config::Load(folder);
  if (!cfg.ok()) return base::Errorf("could not load config from %q: %v", folder, cfg.error());
  if (connectorID_.empty()) return cfg;
  // Must come before the narrowing, or ProjectConnectors would hold just the chosen connector.
  KeepProjectConnectors(*cfg);
  for (config::Connector& c : cfg->Connectors) {
    if (c.ConnectorID != connectorID_) continue;
    // Moved out first because the assignment replaces the elements that c refers to. The loop
    // cannot go on after it, hence the immediate return.
    config::Connector only = std::move(c);
    cfg->Connectors = {std::move(only)};
    return cfg;
  }
  return base::Errorf("connector %q is not found", connectorID_);
}

base::Error Run(const std::string& config_dir, bool watch, const Loader& load) {
  // Runs before the load, which reads the connector files collected here.
  appwatch::CollectConnector(config_dir, watch);
  BASE_ASSIGN_OR_RETURN(config::Config cfg, load(config_dir));
  BASE_RETURN_IF_ERROR(Generate(cfg));
  if (!watch) return base::Error();
  watch::ConfigDir<config::Config>(load, config_dir.empty() ? "." : config_dir, [](const config::Config& c) {
    if (base::Error err = Generate(c)) {
      LOG(ERROR) << base::Sprintf("Failed to generate SDKs:\n%v", err);
    }
  });
}

base::ExitStatus Cmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  if (base::Error err = Run(configDir_, watch_, [this](std::string_view dir) { return loadConfig(dir); })) {
    LOG(ERROR) << base::Sprintf("Failed to generate SDKs:\n%v", err);
    return base::kExitFailure;
  }
  return base::kExitSuccess;
}

}  // namespace tessaro::generate
