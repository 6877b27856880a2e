/*
 * Picks a subcommand by name, parses its flags and runs it, and prints the help for the whole set.
 * Commands are registered into named groups first, and the top-level flags must be parsed before
 * Execute, which takes the first remaining argument as the name and gives the rest to a FlagSet
 * made for that command. Help texts build such a FlagSet too, just to list what SetFlags declares.
 * The built-in commands work through a pointer back to the Commander and share its two output
 * streams.
 */
#include "lib/base/subcommands.h"

#include <algorithm>

#include "lib/base/quote.h"

namespace base {

Commander::Commander(FlagSet* top, std::string name, std::ostream& out, std::ostream& err)
    : top_(top), name_(std::move(name)), out_(out), err_(err) {
  if (top_) {
    // The callback captures `this`, so the Commander must stay alive and at the same address while
    // the top-level flags can still call it.
    top_->Usage = [this]() { Explain(err_); };
  }
}

// The first command under a group name creates the group, so groups and their commands keep
// registration order. Duplicate command names are accepted here, and Find then returns the first
// in group order.
void Commander::Register(std::shared_ptr<Command> cmd, const std::string& group) {
  for (Group& g : groups_) {
    if (g.name == group) {
      g.commands.push_back(std::move(cmd));
      return;
    }
  }
  groups_.push_back(Group{group, {std::move(cmd)}});
}

std::vector<std::shared_ptr<Command>> Commander::AllCommands() const {
  std::vector<std::shared_ptr<Command>> all;
  for (const Group& g : groups_) all.insert(all.end(), g.commands.begin(), g.commands.end());
  return all;
}

std::shared_ptr<Command> Commander::Find(const std::string& name) const {
  for (const Group& g : groups_) {
    for (const auto& c : g.commands) {
      if (c->Name() == name) return c;
    }
  }
  return nullptr;
}

void Commander::Explain(std::ostream& w) const {
  w << "Usage: " << name_ << " <flags> <subcommand> <subcommand args>\n\n";
  // Pointers are sorted instead of the groups, which leaves the registration order intact for Find
  // and AllCommands. The group with an empty name sorts first, so its plain heading leads the
  // list.
  std::vector<const Group*> groups;
  for (const Group& g : groups_) groups.push_back(&g);
  std::stable_sort(groups.begin(), groups.end(), [](const Group* a, const Group* b) { return a->name < b->name; });
  for (const Group* g : groups) {
    if (g->commands.empty()) continue;
    if (g->name.empty()) {
      w << "Subcommands:\n";
    } else {
      w << "Subcommands for " << g->name << ":\n";
    }
    std::vector<Command*> cmds;
    for (const auto& c : g->commands) cmds.push_back(c.get());
    std::stable_sort(cmds.begin(), cmds.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    // Names are padded to 15 columns to line up the synopses; a longer name pushes its own
    // synopsis to the right.
    for (Command* c : cmds) w << Sprintf("\t%-15s  %s\n", c->Name(), c->Synopsis());
    w << "\n";
  }
  if (top_ && top_->HasFlags()) {
    w << "\nUse \"" << name_ << " flags\" for a list of top-level flags\n";
  }
}

void Commander::ExplainCommand(std::ostream& w, Command& cmd) {
  const std::string usage = cmd.Usage();
  w << usage;
  // Nothing is parsed with this FlagSet. It exists so that SetFlags can declare the flags and
  // PrintDefaults can list them on `w`.
  FlagSet sub(cmd.Name(), FlagSet::ErrorHandling::kContinueOnError);
  sub.SetOutput(&w);
  cmd.SetFlags(sub);
  // Some usage texts end without a line break; a flag list still starts on
  // a line of its own.
  if (sub.HasFlags() && !usage.empty() && usage.back() != '\n') w << '\n';
  sub.PrintDefaults();
}

ExitStatus Commander::Execute(CommandContext& ctx, const std::vector<std::any>& extra) {
  // Without a top-level FlagSet there is no place to read a name from, so that case ends like a
  // missing subcommand.
  if (!top_ || top_->NArg() < 1) {
    Explain(err_);
    return kExitUsageError;
  }
  std::string name = top_->Arg(0);
  std::shared_ptr<Command> cmd = Find(name);
  if (!cmd) {
    Explain(err_);
    return kExitUsageError;
  }
  FlagSet f(name, FlagSet::ErrorHandling::kContinueOnError);
  f.SetOutput(&err_);
  // Capturing the shared pointer keeps the command alive for as long as the callback exists.
  // HelpCmd and FlagsCmd reach it through f.Usage.
  f.Usage = [this, cmd]() { ExplainCommand(err_, *cmd); };
  cmd->SetFlags(f);
  // Skips the subcommand's own name, which the NArg check above guarantees is there: "help serve"
  // leaves just "serve".
  std::vector<std::string> rest(top_->Args().begin() + 1, top_->Args().end());
  if (f.Parse(rest)) return kExitUsageError;
  // Leftover arguments are refused before the command runs, so a flag written after a stray word
  // is reported instead of silently ignored.
  if (f.NArg() > 0 && !cmd->TakesArguments()) {
    err_ << name << ": unexpected argument " << Quote(f.Arg(0)) << " (flags go before any argument; " << name
         << " takes none)\n";
    ExplainCommand(err_, *cmd);
    return kExitUsageError;
  }
  return cmd->Execute(ctx, f, extra);
}

namespace {

// Asked-for help goes to out() and succeeds; an unknown name or too many arguments go to err() and
// end as a usage error.
class HelpCmd : public Command {
 public:
  explicit HelpCmd(Commander* c) : c_(c) {}
  std::string Name() const override { return "help"; }
  std::string Synopsis() const override { return "describe subcommands and their syntax"; }
  std::string Usage() const override {
    return "help [<subcommand>]:\n"
           "\tWith an argument, prints detailed information on the use of\n"
           "\tthe specified subcommand. With no argument, print a list of\n"
           "\tall commands and a brief description of each.\n";
  }
  // Without this, Commander::Execute would refuse "help <subcommand>" before this command could
  // run.
  bool TakesArguments() const override { return true; }
  void SetFlags(FlagSet&) override {}
  ExitStatus Execute(CommandContext&, FlagSet& f, const std::vector<std::any>&) override {
    if (f.NArg() == 0) {
      c_->Explain(c_->out());
      return kExitSuccess;
    }
    if (f.NArg() == 1) {
      if (auto cmd = c_->Find(f.Arg(0))) {
        Commander::ExplainCommand(c_->out(), *cmd);
        return kExitSuccess;
      }
      // Control goes on to the usage text below, while FlagsCmd returns kExitFailure straight
      // after the same message.
      c_->err() << "Subcommand " << f.Arg(0) << " not understood\n";
    }
    if (f.Usage) f.Usage();
    return kExitUsageError;
  }

 private:
  Commander* c_;
};

class FlagsCmd : public Command {
 public:
  explicit FlagsCmd(Commander* c) : c_(c) {}
  std::string Name() const override { return "flags"; }
  std::string Synopsis() const override { return "describe all known top-level flags"; }
  std::string Usage() const override {
    return "flags [<subcommand>]:\n"
           "\tWith an argument, print all flags of <subcommand>. Else,\n"
           "\tprint a description of all known top-level flags.  (The basic\n"
           "\thelp information only discusses the most generally important\n"
           "\ttop-level flags.)\n";
  }
  bool TakesArguments() const override { return true; }
  void SetFlags(FlagSet&) override {}
  ExitStatus Execute(CommandContext&, FlagSet& f, const std::vector<std::any>&) override {
    if (f.NArg() == 0) {
      if (!c_->top_flags()) {
        c_->out() << "No top-level flags are defined.\n";
      } else {
        c_->top_flags()->PrintDefaults();
      }
      return kExitSuccess;
    }
    if (f.NArg() == 1) {
      if (auto cmd = c_->Find(f.Arg(0))) {
        // A fresh FlagSet lists the command's flags without its usage text, which is what sets
        // this apart from ExplainCommand.
        FlagSet sub(cmd->Name(), FlagSet::ErrorHandling::kContinueOnError);
        sub.SetOutput(&c_->out());
        cmd->SetFlags(sub);
        sub.PrintDefaults();
        return kExitSuccess;
      }
      c_->err() << "Subcommand " << f.Arg(0) << " not understood\n";
      return kExitFailure;
    }
    if (f.Usage) f.Usage();
    return kExitUsageError;
  }

 private:
  Commander* c_;
};

class CommandsCmd : public Command {
 public:
  explicit CommandsCmd(Commander* c) : c_(c) {}
  std::string Name() const override { return "commands"; }
  std::string Synopsis() const override { return "list all command names"; }
  std::string Usage() const override { return "commands:\n\tPrint a list of all commands.\n"; }
  void SetFlags(FlagSet&) override {}
  ExitStatus Execute(CommandContext&, FlagSet&, const std::vector<std::any>&) override {
    // Names come in registration order, group by group, with no heading or sorting, unlike the
    // list from Explain.
    for (const auto& cmd : c_->AllCommands()) c_->out() << cmd->Name() << "\n";
    return kExitSuccess;
  }

 private:
  Commander* c_;
};

}  // namespace

// The new command is not registered until it is passed to Register. It holds a plain pointer, so a
// Commander that owns it forms no ownership cycle, but the command must not be used after the
// Commander is gone.
std::shared_ptr<Command> Commander::HelpCommand() { return std::make_shared<HelpCmd>(this); }
std::shared_ptr<Command> Commander::FlagsCommand() { return std::make_shared<FlagsCmd>(this); }
std::shared_ptr<Command> Commander::CommandsCommand() { return std::make_shared<CommandsCmd>(this); }

}  // namespace base
