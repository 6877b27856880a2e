// The program's entry: logging flags before the command name, then one command.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/cel/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/prelude/prelude.h"
#include "emulator/cli/build/build.h"
#include "emulator/cli/dev/adaptor/adaptor.h"
#include "emulator/cli/dev/dev.h"
#include "emulator/cli/generate/generate.h"
#include "emulator/cli/notices/notices.h"
#include "emulator/cli/sdk/sdk.h"
#include "lib/base/flag.h"
#include "lib/base/logging.h"
#include "lib/base/subcommands.h"

// The allocator's settings (read by jemalloc at start; ignored by other
// allocators). One arena per CPU, not per thread: requests are served by
// whichever serving thread is free, and with an arena per thread each
// arena kept what the requests it once served had freed.
extern "C" const char* malloc_conf;
const char* malloc_conf = "percpu_arena:percpu";

namespace {

std::string BaseName(const char* argv0) {
  std::string s = argv0 ? argv0 : "tessaro";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  // The system's Abseil is built with lock-order checking on: every lock of
  // every mutex then takes one process-wide lock and updates a graph, which
  // concurrent requests queue on. The tests keep the checking; the program
  // runs without it, as a release build of Abseil would.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string name = BaseName(argv[0]);

  base::FlagSet top(argv[0] ? argv[0] : "tessaro", base::FlagSet::ErrorHandling::kExitOnError);
  static base::LoggingFlags logging_flags;
  base::DeclareLoggingFlags(top, &logging_flags);

  base::Commander commander(&top, name, std::cout, std::cerr);

  std::vector<std::string> args(argv + 1, argv + argc);
  (void)top.Parse(args);  // ends the process itself on errors
  base::InitLogging(argv[0], logging_flags);
  // The built-in definitions are part of the program: if they do not load,
  // no command can work, so the process ends here (status 1).
  tessaro::prelude::Init();
  // The directive catalogue binds to the prelude's definitions; a directive
  // the prelude lacks ends the process the same way.
  tessaro::directive::Init();
  // The built-in scalars and enums: their behaviours, column types and the
  // tables plans are decoded through. A scalar registered twice or used
  // without a behaviour is a broken invariant (status 2).
  tessaro::literal::Init();
  // The kinds that plans carry: the data types, then the nodes, over the
  // scalars and enums above. A registration whose sample does not
  // round-trip is a broken invariant (status 2).
  tessaro::stepgraphinit::Init();
  // Every service's CEL expressions extend the base CEL environment; a
  // failure to build it is a broken invariant (status 2).
  tessaro::celenv::Init();
  // The wire schemas are in the descriptor pool from the start, so that
  // reflection and Any details find every one of them.
  tessaro::adaptor::RegisterDescriptors();

  commander.Register(commander.HelpCommand(), "");
  commander.Register(commander.FlagsCommand(), "");
  commander.Register(commander.CommandsCommand(), "");
  commander.Register(std::make_shared<tessaro::notices::Cmd>(), "");
  commander.Register(std::make_shared<tessaro::dev::Cmd>(), "");
  commander.Register(std::make_shared<tessaro::build::Cmd>(), "");
  commander.Register(std::make_shared<tessaro::sdk::Cmd>(), "");
  commander.Register(std::make_shared<tessaro::generate::Cmd>(), "");

  base::CommandContext ctx;
  int status = commander.Execute(ctx);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
