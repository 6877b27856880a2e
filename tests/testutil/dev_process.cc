/*
 * Runs a child program for tests, captures its stderr, and reads or copies directory trees. The
 * constructor spawns the child with a pipe and starts a reader thread. That thread appends to err_
 * under mu_ and signals cv_, which the waiting methods sleep on. eof_ ends those waits when no
 * more text can come. A non-negative status_ marks a child already reaped, and Wait, Running and
 * the destructor share it. DevProcess builds on this by reading its port out of the captured log.
 */
#include "tests/testutil/dev_process.h"

#include "tests/testutil/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

namespace testutil {
namespace {

constexpr char kListening[] = "Listening on address (HTTP + gRPC): ";

int CountIn(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Matches don't overlap: "aa" in "aaaa" counts 2, at positions 0 and 2. The needle must not be
  // empty, or pos would stop advancing.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& dir) {
  int err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts, where a stray
  // write end would hold off end of file.
  if (pipe2(err, O_CLOEXEC) == 0) {
    pid_ = Spawn(argv, env, dir, -1, err[1]);
    // The parent's copy of the write end has to go, or the reader would not see end of file when
    // the child exits.
    close(err[1]);
    if (pid_ < 0) close(err[0]);
  }
  if (pid_ < 0) {
    // Nothing to wait for: every wait ends at once.
    eof_ = true;
    return;
  }
  reader_ = std::thread([this, fd = err[0]] { ReadLoop(fd); });
}

Process::~Process() {
  // A child already reaped is skipped, since its pid may belong to another process by now. The
  // join comes after the kill because ReadLoop returns only at end of file or on a read error.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::string Process::WaitForErr(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `done` runs with mu_ held, so it must not call Log or another method that locks it. The text
  // is returned on a timeout too, so the caller has to check it again.
  cv_.wait_for(lock, timeout, [&] { return eof_ || done(err_); });
  return err_;
}

namespace {

std::vector<std::string> DevArgv(const std::string& binary, const std::vector<std::string>& dev_flags,
                                 const std::vector<std::string>& global_flags) {
  std::vector<std::string> argv{binary, "-alsologtostderr"};
  argv.insert(argv.end(), global_flags.begin(), global_flags.end());
  // Global flags go before the subcommand and dev flags after it. Port 0 lets the kernel pick a
  // free port, which is why the real one is read from the log.
  argv.insert(argv.end(), {"dev", "-listen", "127.0.0.1:0"});
  argv.insert(argv.end(), dev_flags.begin(), dev_flags.end());
  return argv;
}

}  // namespace

DevProcess::DevProcess(const std::string& binary, const std::vector<std::string>& dev_flags,
                       const std::vector<std::string>& global_flags, const std::map<std::string, std::string>& env,
                       const std::string& dir, std::chrono::milliseconds timeout)
    : Process(DevArgv(binary, dev_flags, global_flags), env, dir) {
  const std::string err =
      WaitForErr([](const std::string& e) { return e.find(kListening) != std::string::npos; }, timeout);
  size_t at = err.find(kListening);
  if (at == std::string::npos) return;
  size_t end = err.find('\n', at);
  std::string addr = err.substr(at + sizeof(kListening) - 1, end - at - (sizeof(kListening) - 1));
  size_t colon = addr.rfind(':');
  if (colon != std::string::npos) port_ = addr.substr(colon + 1);
}

void Process::ReadLoop(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      // Set under mu_, so a waiter can't miss it between testing its condition and going to sleep.
      // A read error ends the log just as end of file does.
      eof_ = true;
      cv_.notify_all();
      break;
    }
    err_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::string Process::Log() const {
  std::lock_guard lock(mu_);
  return err_;
}

int Process::CountLog(const std::string& text) const {
  std::lock_guard lock(mu_);
  return CountIn(err_, text);
}

bool Process::WaitForLog(const std::string& text, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // End of file also ends the wait, so the count is tested again: one match with `count` 2 gives
  // false. Matches logged before the call count as well.
  return cv_.wait_for(lock, timeout, [&] { return eof_ || CountIn(err_, text) >= count; }) &&
         CountIn(err_, text) >= count;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137. Storing
      // it tells the destructor that the child is reaped.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool Process::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  // Asking also reaps a child that has exited, so its status must be kept here.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

double Process::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  long ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  // With 100 ticks a second, 150 user and 50 system ticks give 2.0 seconds.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// A "Name:   value kB" line of /proc/<pid>/status; -1 when absent.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The match is anchored at the line's start, and the colon rules out longer names. stol skips
    // the padding and stops before the unit.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

long Process::RssKiB() const { return StatusField(pid_, "VmRSS"); }

int Process::Threads() const { return static_cast<int>(StatusField(pid_, "Threads")); }

// The caller owns the returned directory and must remove it. An empty string means failure, after
// a partial copy has been cleared away.
std::string CopyToTempDir(const std::string& from) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tessaro-project-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  std::error_code ec;
  fs::copy(from, tmpl, fs::copy_options::recursive, ec);
  if (ec) {
    fs::remove_all(tmpl, ec);
    return "";
  }
  return tmpl;
}

// Maps paths relative to `root` to contents. Directories get a trailing slash and empty text, and
// links get "-> " and their target, so a change of kind shows as a difference too.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  // A running process may write the tree meanwhile (the collector writes a
  // file aside and renames it into place): a walk that met an entry gone
  // before it was read starts again a moment later, for a few seconds at
  // most; then the last walk is the answer, without what vanished, and the
  // caller sees a tree that differs. Any other error throws.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::map<std::string, std::string> out;
    bool vanished = false;
    auto gone = [&vanished](const std::error_code& ec, const fs::path& p) {
      if (!ec) return false;
      if (ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("snapshot", p, ec);
      vanished = true;
      return true;
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    // Tests the error of the constructor first, then that of each increment. A successful
    // increment clears ec, so a skipped entry doesn't end the walk.
    for (; !gone(ec, root) && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string rel = path.lexically_relative(root).string();
      const fs::file_status status = fs::symlink_status(path, ec);
      if (gone(ec, path)) continue;
      if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(path, ec);
        if (!gone(ec, path)) out[rel] = "-> " + target.string();
      } else if (fs::is_regular_file(status)) {
        std::ifstream in(path);
        // A stream gives no error code, so a second look at the path tells a vanished file from
        // one that can't be opened.
        if (!in && !fs::exists(fs::symlink_status(path))) {
          vanished = true;
          continue;
        }
        std::stringstream text;
        text << in.rdbuf();
        out[rel] = text.str();
      } else {
        out[rel + "/"] = "";
      }
    }
    if (!vanished || std::chrono::steady_clock::now() > give_up) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testutil
