#pragma once

// The `notices` command: prints the licence notices of the components built
// into the program.

#include <string_view>

#include "lib/base/subcommands.h"

namespace tessaro::notices {

// The notices text exactly as stored.
std::string_view Text();

class Cmd : public base::Command {
 public:
  std::string Name() const override { return "notices"; }
  std::string Synopsis() const override { return "Displays third party notices for Corvane Tessaro's dependencies."; }
  std::string Usage() const override { return "Displays third party notices for Corvane Tessaro's dependencies."; }
  void SetFlags(base::FlagSet&) override {}
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;
};

}  // namespace tessaro::notices
