/*
 * Runs the built program as a child process and checks its exit status, standard output and
 * standard error for the commands that need no project. Going through the real binary covers what
 * main() sets up: the start-up steps, the top-level flags and the registration of the commands.
 * The statuses tell the kinds of outcome apart, with 2 for nearly all usage errors, and the tests
 * also pin which stream a text goes to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/cli/notices/notices.h"
#include "tests/testutil/subprocess.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes the arguments without the program name, which is put in front here; args is a copy, so
// callers may pass a temporary list.
testutil::RunResult Tessaro(std::vector<std::string> args) {
  args.insert(args.begin(), TESSARO_BIN);
  // Log files of these runs stay out of the shared temporary folder.
  return testutil::Run(args, {{"TMPDIR", ::testing::TempDir()}});
}

TEST(CommandLineTest, NoArgumentsPrintsUsageAndFails) {
  auto r = Tessaro({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Usage: tessaro <flags> <subcommand> <subcommand args>\n\nSubcommands:\n"));
  // Listed by name, with the pointer to the flags command at the end.
  size_t commands = r.err.find("\tcommands ");
  // The tab before and the space after the name make the search hit the listing entry and not the
  // same word inside a description.
  size_t flags = r.err.find("\tflags ");
  size_t help = r.err.find("\thelp ");
  size_t notices = r.err.find("\tnotices ");
  size_t build = r.err.find("\tbuild ");
  size_t dev = r.err.find("\tdev ");
  // The names must rise alphabetically, build before commands before dev, although main()
  // registers them in another order.
  EXPECT_LT(build, commands);
  EXPECT_LT(commands, dev);
  EXPECT_LT(dev, flags);
  EXPECT_LT(flags, help);
  EXPECT_LT(help, notices);
  EXPECT_THAT(r.err, HasSubstr("\tdev              Starts a Corvane Tessaro dev server.\n"));
  EXPECT_THAT(r.err, HasSubstr("\tbuild            Builds local schema and local connectors against each other\n"));
  EXPECT_THAT(r.err, HasSubstr("\tcommands         list all command names\n"));
  EXPECT_THAT(r.err, EndsWith("\n\nUse \"tessaro flags\" for a list of top-level flags\n"));
}

TEST(CommandLineTest, UnknownCommandPrintsUsage) {
  auto r = Tessaro({"nosuch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("Usage: tessaro"));
}

// The output follows the Register calls in main() one for one, so adding or moving a command there
// changes this expectation. The usage text sorts the same names instead.
TEST(CommandLineTest, CommandsInRegistrationOrder) {
  auto r = Tessaro({"commands"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "help\nflags\ncommands\nnotices\ndev\nbuild\nsdk\ngenerate\n");
}

// A stray word ends the flags: every command without arguments refuses it
// before doing anything, so `dev extra -listen …` never serves on the default
// address.
TEST(CommandLineTest, StrayArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"commands", "x"},
      {"dev", "extra", "-listen", "127.0.0.1:1"},
      {"build", "-config_dir", ".", "extra"},
      {"notices", "x"},
      {"generate", "x"},
      {"sdk", "generate", "x"},
  };
  for (const auto& args : cases) {
    auto r = Tessaro(args);
    // For the nested command the message starts with the inner name: "sdk generate x" reports
    // "generate: unexpected argument". The other cases report their first word.
    const std::string& name = args.size() == 3 && args[0] == "sdk" ? args[1] : args[0];
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_THAT(r.err, StartsWith(name + ": unexpected argument \"")) << args[0];
    EXPECT_THAT(r.err, HasSubstr(name + " takes none)\n")) << args[0];
  }
}

// Asking for help succeeds and writes to standard output, unlike the usage text printed after a
// mistake, which goes to standard error.
TEST(CommandLineTest, HelpAndFlags) {
  auto help = Tessaro({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: tessaro"));

  auto help_notices = Tessaro({"help", "notices"});
  EXPECT_EQ(help_notices.status, 0);
  EXPECT_EQ(help_notices.out, "Displays third party notices for Corvane Tessaro's dependencies.");

  // A command's help is its usage text followed by its flags. The notices command declares no
  // flags, so its help above is the bare sentence, without even a newline.
  auto help_build = Tessaro({"help", "build"});
  EXPECT_EQ(help_build.status, 0);
  EXPECT_EQ(help_build.out,
            "Builds local schema and local connectors against each other\n"
            "  -config_dir string\n    \tDirectory containing tessaro.yaml\n"
            "  -project_id string\n    \tProject ID to use for fetching deployed sources\n");
  auto help_dev = Tessaro({"help", "dev"});
  EXPECT_EQ(help_dev.status, 0);
  EXPECT_THAT(help_dev.out, StartsWith("Starts a dev server that exposes the data plane API with all detected "
                                       "operations, a GraphQL introspection endpoint for tooling, and generates "
                                       "SDKs and SQL DDL.\n  -config_dir string\n"));
  EXPECT_THAT(help_dev.out, HasSubstr("  -rpc_retry_count int\n    \tRPC retry count (default 30)\n"));
  auto help_bad = Tessaro({"help", "nosuch"});
  EXPECT_EQ(help_bad.status, 2);
  EXPECT_THAT(help_bad.err, StartsWith("Subcommand nosuch not understood\nhelp [<subcommand>]:\n"));

  // An unknown name gives status 1 here but 2 from the help command above; scripts may tell them
  // apart, so both are pinned.
  auto flags_bad = Tessaro({"flags", "nosuch"});
  EXPECT_EQ(flags_bad.status, 1);
  EXPECT_EQ(flags_bad.err, "Subcommand nosuch not understood\n");

  // The flag list goes to standard error even on success, which is why standard output is expected
  // to be empty.
  auto flags = Tessaro({"flags"});
  EXPECT_EQ(flags.status, 0);
  EXPECT_EQ(flags.out, "");
  EXPECT_THAT(flags.err, HasSubstr("  -alsologtostderr\n    \tlog to standard error as well as files\n"));
  EXPECT_THAT(flags.err, HasSubstr("  -stderrthreshold value\n    \tlogs at or above this threshold go to stderr "
                                   "(default 2)\n"));
  EXPECT_THAT(flags.err, HasSubstr("  -v value\n    \tlog level for V logs\n"));
}

TEST(CommandLineTest, LoggingFlagsBeforeTheCommandOnly) {
  // One or two dashes, and a value joined with "=" or given as the next word, must all be
  // accepted.
  EXPECT_EQ(Tessaro({"-v=2", "commands"}).status, 0);
  EXPECT_EQ(Tessaro({"--v", "2", "commands"}).status, 0);
  // Behind the command name the flag is parsed by the command's own set, which knows nothing of
  // the logging flags.
  auto after = Tessaro({"commands", "-v=2"});
  EXPECT_EQ(after.status, 2);
  EXPECT_THAT(after.err, StartsWith("flag provided but not defined: -v\ncommands:\n"));

  auto undefined = Tessaro({"-nosuch", "commands"});
  EXPECT_EQ(undefined.status, 2);
  EXPECT_THAT(undefined.err, StartsWith("flag provided but not defined: -nosuch\nUsage: tessaro"));

  // Help asked for at the top level ends with 0, while the same request to a command, tested next,
  // ends with 2.
  auto top_help = Tessaro({"-h"});
  EXPECT_EQ(top_help.status, 0);
  EXPECT_THAT(top_help.err, StartsWith("Usage: tessaro"));

  auto cmd_help = Tessaro({"notices", "-help"});
  EXPECT_EQ(cmd_help.status, 2);
  EXPECT_EQ(cmd_help.err, "Displays third party notices for Corvane Tessaro's dependencies.");
}

TEST(CommandLineTest, NoticesWritesTheStoredTextToStandardError) {
  auto r = Tessaro({"notices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Compares with the text linked into this test, so a write that stops early or alters a byte
  // shows up.
  EXPECT_EQ(r.err, tessaro::notices::Text());
  // Without this, an empty text on both sides would satisfy the comparison above.
  EXPECT_THAT(std::string(tessaro::notices::Text()), HasSubstr("Name: "));
}

}  // namespace
