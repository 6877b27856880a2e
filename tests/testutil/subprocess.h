#pragma once

// Runs a program and collects what it writes, for tests of whole programs.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testutil {

struct RunResult {
  int status = -1;  // exit status; 128+signal when killed
  std::string out;
  std::string err;
};

// Starts `argv` (argv[0] is the program path) in `dir` (when not empty) with
// the extra environment `env`, standard input from /dev/null, standard output and error on the given
// descriptors (-1: /dev/null). Returns the child's id, or -1.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& dir, int out_fd, int err_fd);

// Runs `argv` as Spawn does, collects its output and waits for it (killed
// after `limit`, twenty minutes unless given: only a hang's bound, a compiler's
// run passed five minutes at a load of six times the cores; with a note at the
// end of `err`).
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& dir = "", std::chrono::seconds limit = std::chrono::seconds(1200));

}  // namespace testutil
