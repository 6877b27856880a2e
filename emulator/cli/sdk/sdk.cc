/*
 * Runs the `sdk` group as a commander inside a commander and implements `generate` for a local
 * project. Execute parses what is left after `sdk` and hands over to the subcommand named there.
 * For `generate`, the parsed flags sit in members and generate::Run gets loadConfig as its loader,
 * so the overrides are part of the configuration it receives. loadConfig applies them in a fixed
 * order, connectors, platform, output folder, each working on what the step before left.
 */
#include "emulator/cli/sdk/sdk.h"

#include <glog/logging.h>

#include <iostream>

#include "emulator/cli/generate/generate.h"
#include "emulator/cli/sdk/remote.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "sdkgen/sdkgen.h"

namespace tessaro::sdk {

std::vector<std::shared_ptr<base::Command>> Subcommands() {
  return {
      std::make_shared<GenerateSubCmd>(),
      std::make_shared<ConnectorSubCmd>(),
      std::make_shared<PullSubCmd>(),
  };
}

base::ExitStatus Cmd::Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>&) {
  base::FlagSet nested_flags("sdk", base::FlagSet::ErrorHandling::kContinueOnError);
  base::Commander nested(&nested_flags, "sdk", std::cout, std::cerr);
  nested_flags.SetOutput(&std::cerr);
  // Holds `nested` by reference, which works because both objects are locals of this call and the
  // callback is not used after it.
  nested_flags.Usage = [&nested] { nested.Explain(std::cerr); };
  nested.Register(nested.HelpCommand(), "");
  nested.Register(nested.CommandsCommand(), "");
  nested.Register(nested.FlagsCommand(), "");
  for (auto& cmd : Subcommands()) nested.Register(std::move(cmd), "");
  // With kContinueOnError a bad flag comes back as an error here, and it ends in the usage exit
  // code.
  if (base::Error err = nested_flags.Parse(f.Args())) {
    LOG(ERROR) << base::Sprintf("Error parsing %s flags: %v", "sdk", err);
    return base::kExitUsageError;
  }
  return nested.Execute(ctx);
}

void GenerateSubCmd::SetFlags(base::FlagSet& f) {
  f.StringVar(&configDir_, "config_dir", "", "Directory containing tessaro.yaml");
  f.BoolVar(&watch_, "watch", false, "Whether to continually watch for changes and generate SDKs");
  f.StringVar(&connectorIDs_, "connector_id", "",
              "The specified connectorID to generate; To specify multiple connectorIDs, use a comma-separated list; "
              "if omitted, generate all connectors found");
  f.StringVar(&platform_, "platform", "",
              "The platform to generate SDKs for; One of javascript, dart, swift, kotlin; if omitted, generate all "
              "platforms");
  f.StringVar(&outputDir_, "output_dir", "", "Override the output directory configured in the connector.yaml");
}

base::Result<config::Config> GenerateSubCmd::loadConfig(std::string_view folder) const {
  base::Result<config::Config> loaded = config::Load(folder);
  if (!loaded.ok()) return base::Errorf("could not load config from %q: %v", folder, loaded.error());
  config::Config cfg = std::move(*loaded);
  if (!connectorIDs_.empty()) {
    generate::KeepProjectConnectors(cfg);
    // In the order of the list; an id listed twice selects its connector twice.
    std::vector<config::Connector> selected;
    // Ids are compared exactly, blanks included: "a, b" looks for "a" and then for " b".
    for (std::string_view id : base::Split(connectorIDs_, ",")) {
      auto it = std::find_if(cfg.Connectors.begin(), cfg.Connectors.end(),
                             [&](const config::Connector& c) { return c.ConnectorID == id; });
      if (it == cfg.Connectors.end()) return base::Errorf("connector %q is not found", id);
      // Copied rather than moved, since a later id may select the same connector again.
      selected.push_back(*it);
    }
    cfg.Connectors = std::move(selected);
  }
  if (!platform_.empty()) {
    for (config::Connector& c : cfg.Connectors) {
      // The platform's existing entries are carried over, or an empty list if there are none. The
      // new block replaces the old one, which is how the other platforms drop out, and an unknown
      // platform name fails here.
      config::SDKOptionsList list = c.Generate ? c.Generate->Get(platform_) : config::SDKOptionsList{};
      BASE_ASSIGN_OR_RETURN(c.Generate, config::NewGenerateConfig(platform_, std::move(list)));
    }
  }
  // Runs after the platform step, so it touches just the lists that survived it.
  if (!outputDir_.empty()) {
    for (config::Connector& c : cfg.Connectors) {
      if (!c.Generate) continue;
      // Every client library; the tool descriptions name a file, not a folder.
      for (const sdkgen::Platform& p : sdkgen::ProgramPlatforms()) {
        if (p.List == nullptr) continue;
        for (config::SDKOptions& o : (*c.Generate).*p.List) o.OutputDir = outputDir_;
      }
    }
  }
  return cfg;
}

base::ExitStatus GenerateSubCmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  // A missing folder takes the same path as a failed generation: it is logged and gives
  // kExitFailure, not the usage code.
  base::Error err = configDir_.empty()
                        ? base::New("required flag --config_dir was not specified")
                        : generate::Run(configDir_, watch_, [this](std::string_view dir) { return loadConfig(dir); });
  if (err) {
    LOG(ERROR) << base::Sprintf("Failed to generate SDKs:\n%v", err);
    return base::kExitFailure;
  }
  return base::kExitSuccess;
}

}  // namespace tessaro::sdk
