#pragma once

// A subcommand-style command line: one commander over a top-level flag set, with
// the built-in commands help, flags and commands. Texts and exit statuses follow
// the conventions users of such tools expect (0 success, 1 failure, 2 usage).

#include <any>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lib/base/flag.h"

namespace base {

enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsageError = 2 };

// Per-run state handed to commands (a cancellation-free background context).
struct CommandContext {};

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string Name() const = 0;
  virtual std::string Synopsis() const = 0;
  virtual std::string Usage() const = 0;
  // Resets the command's flag fields to their defaults and declares them on `f`.
  virtual void SetFlags(FlagSet& f) = 0;
  // Whether positional arguments may follow the flags. Flags stop at the
  // first argument that is not one, so a stray word would silently hide
  // every flag after it: a command that reads none refuses them.
  virtual bool TakesArguments() const { return false; }
  virtual ExitStatus Execute(CommandContext& ctx, FlagSet& f, const std::vector<std::any>& extra) = 0;
};

class Commander {
 public:
  // `top` may be null (no top-level flags). `name` is printed in usage texts.
  Commander(FlagSet* top, std::string name, std::ostream& out, std::ostream& err);

  const std::string& name() const { return name_; }
  std::ostream& out() const { return out_; }
  std::ostream& err() const { return err_; }
  FlagSet* top_flags() const { return top_; }

  // Registers `cmd` in the group `group` ("" is the unnamed group).
  void Register(std::shared_ptr<Command> cmd, const std::string& group);
  // The built-ins.
  std::shared_ptr<Command> HelpCommand();
  std::shared_ptr<Command> FlagsCommand();
  std::shared_ptr<Command> CommandsCommand();

  // Runs the command named by the first positional argument left in the
  // top-level flag set.
  ExitStatus Execute(CommandContext& ctx, const std::vector<std::any>& extra = {});

  // The top-level usage.
  void Explain(std::ostream& w) const;
  // A command's usage text followed by its flag listing.
  static void ExplainCommand(std::ostream& w, Command& cmd);

  // Commands in registration order, group by group.
  std::vector<std::shared_ptr<Command>> AllCommands() const;
  std::shared_ptr<Command> Find(const std::string& name) const;

 private:
  struct Group {
    std::string name;
    std::vector<std::shared_ptr<Command>> commands;
  };

  FlagSet* top_;
  std::string name_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<Group> groups_;
};

}  // namespace base
