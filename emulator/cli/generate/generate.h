#pragma once

// The `generate` command: the client libraries and tool descriptions of the
// local project, generated once (or, with -watch, again on every change) and
// written through the output collector. All or nothing: when any output
// fails to generate or its folder is refused (a foreign file, a file in the
// way), every failure is reported and nothing is written.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/base/subcommands.h"

namespace tessaro::generate {

// Generates `cfg` with the process's preview flags into a fresh collector
// and writes it. The generation errors and the folder checks' refusals come
// back together, before anything is written; after that, the write's own
// failures.
base::Error Generate(const config::Config& cfg);

// Keeps the connectors of a loaded project as they are configured
// (Config::ProjectConnectors), before a command narrows it to some of them.
void KeepProjectConnectors(config::Config& cfg);

// Loads the project of one folder, narrowed by the command's flags.
using Loader = std::function<base::Result<config::Config>(std::string_view folder)>;

// What `generate` and `sdk generate` both run: the app sources collected
// into the connectors, the project of `config_dir` (the working folder when
// empty) loaded by `load`, generated and written; with `watch`, again on
// every change, each reload through `load`, a failed round logged and the
// watch going on.
base::Error Run(const std::string& config_dir, bool watch, const Loader& load);

class Cmd : public base::Command {
 public:
  std::string Name() const override { return "generate"; }
  std::string Synopsis() const override { return "Generates SDKs for the current schema and connectors."; }
  std::string Usage() const override { return "Generates SDKs for the current schema and connectors."; }
  void SetFlags(base::FlagSet& f) override;
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;

  // Loads the project around `folder` and keeps only the connector of
  // -connector_id when it is given. Every reload in watch mode goes through
  // it too.
  base::Result<config::Config> loadConfig(std::string_view folder) const;

 private:
  std::string configDir_;
  std::string connectorID_;
  bool watch_ = false;
};

}  // namespace tessaro::generate
