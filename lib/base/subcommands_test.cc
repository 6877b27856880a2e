/*
 * Runs a Commander on canned argument lists and checks the exit status, the text on both streams
 * and whether the command ran. The fixture joins a top-level flag set, the three built-ins and a
 * small echo command; building it parses the top-level flags, and Run then dispatches on the words
 * left over. Whole output strings are compared, so a change in the help layout shows up here.
 */
#include "lib/base/subcommands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

// The word "fail" turns the result into kExitFailure, so a test can see both that the command's
// flags were parsed and that its own status reached the caller.
class EchoCmd : public Command {
 public:
  std::string Name() const override { return "echo"; }
  std::string Synopsis() const override { return "print the word"; }
  std::string Usage() const override { return "echo [-word w]:\n\tPrints a word.\n"; }
  void SetFlags(FlagSet& f) override { f.StringVar(&word, "word", "hi", "what to print"); }
  ExitStatus Execute(CommandContext&, FlagSet&, const std::vector<std::any>&) override {
    ran = true;
    return word == "fail" ? kExitFailure : kExitSuccess;
  }
  std::string word;
  // Stays false when the commander refuses the command line before Execute.
  bool ran = false;
};

// Member order matters: `cdr` keeps a pointer to `top` and references to `out` and `err`, so those
// must be declared before it.
struct Cli {
  std::ostringstream out, err;
  FlagSet top{"prog", FlagSet::ErrorHandling::kContinueOnError};
  bool verbose = false;
  Commander cdr{&top, "prog", out, err};
  // Held here as well as in the commander, so a test can read `ran` afterwards.
  std::shared_ptr<EchoCmd> echo = std::make_shared<EchoCmd>();

  // Registration order is the order in which `commands` prints the names; the top-level usage
  // sorts them instead.
  explicit Cli(std::vector<std::string> args) {
    top.BoolVar(&verbose, "verbose", false, "more output");
    top.SetOutput(&err);
    cdr.Register(cdr.HelpCommand(), "");
    cdr.Register(cdr.FlagsCommand(), "");
    cdr.Register(cdr.CommandsCommand(), "");
    cdr.Register(echo, "");
    (void)top.Parse(args);
  }
  ExitStatus Run() {
    CommandContext ctx;
    return cdr.Execute(ctx);
  }
};

TEST(SubcommandsTest, Dispatch) {
  // Top-level parsing takes -verbose and stops at "echo"; "-word fail" is left for the command's
  // own flag set.
  Cli ok({"-verbose", "echo", "-word", "fail"});
  EXPECT_EQ(ok.Run(), kExitFailure);
  EXPECT_TRUE(ok.verbose);
  EXPECT_TRUE(ok.echo->ran);

  Cli bad_flag({"echo", "-nope"});
  EXPECT_EQ(bad_flag.Run(), kExitUsageError);
  EXPECT_FALSE(bad_flag.echo->ran);
  EXPECT_EQ(bad_flag.err.str(),
            "flag provided but not defined: -nope\n"
            "echo [-word w]:\n\tPrints a word.\n"
            "  -word string\n    \twhat to print (default \"hi\")\n");

  Cli none({});
  EXPECT_EQ(none.Run(), kExitUsageError);
  EXPECT_EQ(none.err.str(),
            "Usage: prog <flags> <subcommand> <subcommand args>\n\n"
            "Subcommands:\n"
            "\tcommands         list all command names\n"
            "\techo             print the word\n"
            "\tflags            describe all known top-level flags\n"
            "\thelp             describe subcommands and their syntax\n"
            "\n\n"
            "Use \"prog flags\" for a list of top-level flags\n");
}

// Flags end at the first word that is not one: a command that takes no
// arguments refuses a stray word instead of running without the flags after it.
TEST(SubcommandsTest, StrayArgumentsAreRefused) {
  // If "extra" were accepted, "-word fail" would go unread and echo would succeed with its default
  // "hi".
  Cli stray({"echo", "extra", "-word", "fail"});
  EXPECT_EQ(stray.Run(), kExitUsageError);
  EXPECT_FALSE(stray.echo->ran);
  EXPECT_EQ(stray.err.str(),
            "echo: unexpected argument \"extra\" (flags go before any argument; echo takes none)\n"
            "echo [-word w]:\n\tPrints a word.\n"
            "  -word string\n    \twhat to print (default \"hi\")\n");

  // After "--" even a word that starts with a dash counts as an argument, so "-x" is refused.
  Cli after({"echo", "-word", "w", "--", "-x"});
  EXPECT_EQ(after.Run(), kExitUsageError);
  EXPECT_FALSE(after.echo->ran);

  Cli commands({"commands", "x"});
  EXPECT_EQ(commands.Run(), kExitUsageError);
  EXPECT_EQ(commands.out.str(), "");
}

TEST(SubcommandsTest, BuiltIns) {
  Cli commands({"commands"});
  EXPECT_EQ(commands.Run(), kExitSuccess);
  EXPECT_EQ(commands.out.str(), "help\nflags\ncommands\necho\n");

  Cli help_echo({"help", "echo"});
  EXPECT_EQ(help_echo.Run(), kExitSuccess);
  EXPECT_EQ(help_echo.out.str(), "echo [-word w]:\n\tPrints a word.\n  -word string\n    \twhat to print (default \"hi\")\n");

  // With too many names, help prints its own usage on `err`; the 20 characters compared are just
  // its heading.
  Cli help_two({"help", "a", "b"});
  EXPECT_EQ(help_two.Run(), kExitUsageError);
  EXPECT_EQ(help_two.err.str().substr(0, 20), "help [<subcommand>]:");

  // Without a name the listing goes to the output of the top-level flag set, here `err`; with a
  // command name, as below, it goes to `out`.
  Cli flags({"flags"});
  EXPECT_EQ(flags.Run(), kExitSuccess);
  EXPECT_EQ(flags.err.str(), "  -verbose\n    \tmore output\n");

  Cli flags_echo({"flags", "echo"});
  EXPECT_EQ(flags_echo.Run(), kExitSuccess);
  EXPECT_EQ(flags_echo.out.str(), "  -word string\n    \twhat to print (default \"hi\")\n");

  // An unknown command name is a failure (1), not a usage error (2).
  Cli flags_bad({"flags", "x"});
  EXPECT_EQ(flags_bad.Run(), kExitFailure);
}

// A usage text without a final line break: the flag list still starts on a
// line of its own, in `help` and after a flag error. (Without flags the text
// stays as it is.)
TEST(SubcommandsTest, UsageWithoutFinalLineBreak) {
  struct BareCmd : EchoCmd {
    std::string Name() const override { return "bare"; }
    std::string Usage() const override { return "Prints a word"; }
  };
  const std::string explained = "Prints a word\n  -word string\n    \twhat to print (default \"hi\")\n";
  // Help writes the text to `out`, while a flag error writes it to `err` after the error line;
  // both must join usage and flag list the same way.
  for (bool help : {true, false}) {
    std::ostringstream out, err;
    FlagSet top("prog", FlagSet::ErrorHandling::kContinueOnError);
    top.SetOutput(&err);
    Commander cdr(&top, "prog", out, err);
    cdr.Register(cdr.HelpCommand(), "");
    cdr.Register(std::make_shared<BareCmd>(), "");
    (void)top.Parse(help ? std::vector<std::string>{"help", "bare"} : std::vector<std::string>{"bare", "-nope"});
    CommandContext ctx;
    cdr.Execute(ctx);
    if (help) {
      EXPECT_EQ(out.str(), explained);
    } else {
      EXPECT_EQ(err.str(), "flag provided but not defined: -nope\n" + explained);
    }
  }
}

}  // namespace
}  // namespace base
