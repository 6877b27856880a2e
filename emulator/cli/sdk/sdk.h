#pragma once

// The `sdk` command group: a nested commander with its own subcommands.
//
//   tessaro sdk generate -config_dir . [-connector_id a,b] [-platform kotlin] [-output_dir out] [-watch]
//
// `generate` works on the local project, with command-line overrides of
// which connectors and platforms are generated and where. `connector` and
// `pull` (remote.h) take their sources from the hosted service instead.

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/base/subcommands.h"

namespace tessaro::sdk {

// The nested command table, in listing order after help, commands and flags.
std::vector<std::shared_ptr<base::Command>> Subcommands();

class Cmd : public base::Command {
 public:
  std::string Name() const override { return "sdk"; }
  std::string Synopsis() const override { return "Provides functionality to generate SDKs."; }
  std::string Usage() const override { return "Usage: " + Name() + " <command> [args]\n" + Synopsis() + "\n"; }
  void SetFlags(base::FlagSet&) override {}
  bool TakesArguments() const override { return true; }
  // Runs the subcommand named by the arguments left after `sdk`.
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;
};

class GenerateSubCmd : public base::Command {
 public:
  std::string Name() const override { return "generate"; }
  std::string Synopsis() const override {
    return "Generates SDKs based on the tessaro local config directory (tessaro.yaml, connector.yaml, and gql files).";
  }
  std::string Usage() const override { return "Usage: " + Name() + " [args]\n" + Synopsis() + "\n"; }
  void SetFlags(base::FlagSet& f) override;
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;

  // Loads the project around `folder` and applies -connector_id, -platform
  // and -output_dir; every reload in watch mode goes through it too.
  base::Result<config::Config> loadConfig(std::string_view folder) const;

 private:
  std::string configDir_;
  bool watch_ = false;
  std::string connectorIDs_;
  std::string platform_;
  std::string outputDir_;
};

}  // namespace tessaro::sdk
