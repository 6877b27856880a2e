/*
 * Sets up, controls and removes a private PostgreSQL server by running its command-line programs.
 * Start makes a temporary folder, compiles a locale if one is asked for, runs initdb and starts
 * the server through pgCtl, which Restart and Stop use too. The folder holds data, socket, log and
 * locale, so removing it removes everything. Under root the server programs run as the postgres
 * user, which is why ownership and modes are adjusted first. The destructor resumes a frozen
 * server, stops it and deletes the folder.
 */
#include "tests/testutil/pg_cluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/subprocess.h"

namespace testutil {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 makes the kernel choose a free port. The socket is closed again so that the
  // server can bind that number itself.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// initdb and pg_ctl refuse to run as root.
std::vector<std::string> asPostgres(std::vector<std::string> argv) {
  if (getuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

std::unique_ptr<Cluster> Cluster::Start(ClusterOptions options) {
  if (!std::filesystem::exists(std::string(kBin) + "/initdb")) {
    // GTEST_SKIP contains a return without a value, which this function can't have; the lambda
    // takes that return, and null is returned separately.
    [] { GTEST_SKIP() << "PostgreSQL 15 server programs are not installed"; }();
    return nullptr;
  }
  char tmpl[] = "/tmp/tessaro-cluster.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  std::unique_ptr<Cluster> c(new Cluster());
  // Set before the remaining steps, so that on a later early return the destructor removes the
  // folder.
  c->dir_ = tmpl;
  c->options_ = std::move(options);
  // mkdtemp makes the folder with mode 0700; others need to enter it, the postgres user among
  // them.
  std::filesystem::permissions(c->dir_, std::filesystem::perms(0755));
  if (const std::string& locale = c->options_.lc_messages; !locale.empty()) {
    // "de_DE.UTF-8": the sources de_DE and UTF-8, compiled under that name.
    const size_t dot = locale.find('.');
    std::error_code ec;
    std::filesystem::create_directories(c->dir_ + "/locale", ec);
    // "de_DE.UTF-8" has its dot at 5, giving "de_DE" and "UTF-8"; a name without a dot is compiled
    // with UTF-8. Success is judged by the LC_MESSAGES folder, not by localedef's exit status.
    RunResult made = Run({"/usr/bin/localedef", "-i", locale.substr(0, dot), "-f",
                          dot == std::string::npos ? "UTF-8" : locale.substr(dot + 1), c->dir_ + "/locale/" + locale});
    if (!std::filesystem::exists(c->dir_ + "/locale/" + locale + "/LC_MESSAGES", ec)) {
      [&] { GTEST_SKIP() << "the locale " << locale << " cannot be made here: " << made.out << made.err; }();
      return nullptr;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(c->dir_ + "/locale", ec)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms(0755), std::filesystem::perm_options::add, ec);
    }
  }
  if (getuid() == 0) {
    // Only the folder itself changes owner, which is enough for initdb and pg_ctl to create the
    // data folder and the log in it.
    RunResult chown = Run({"/bin/chown", "postgres:postgres", c->dir_});
    if (chown.status != 0) {
      ADD_FAILURE() << "chown: " << chown.err;
      return nullptr;
    }
  }
  RunResult init = Run(asPostgres({std::string(kBin) + "/initdb", "-D", c->dir_ + "/data", "-U", "postgres", "-A",
                                   "trust", "-E", "UTF8", "--locale=C.UTF-8"}));
  if (init.status != 0) {
    ADD_FAILURE() << "initdb: " << init.out << init.err;
    return nullptr;
  }
  c->port_ = freePort();
  if (std::string out = c->pgCtl("start"); !out.empty()) {
    ADD_FAILURE() << "pg_ctl start: " << out << c->ServerLog();
    return nullptr;
  }
  return c;
}

Cluster::~Cluster() {
  if (dir_.empty()) return;
  // Stopped processes can't act on a shutdown request until they are continued, so resuming comes
  // first.
  if (frozen_) Freeze(false);
  // Immediate mode skips the clean shutdown, which costs nothing as the data is deleted next. The
  // result is ignored because the server may never have started or may already be down.
  Run(asPostgres({std::string(kBin) + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "stop"}));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Cluster::pgCtl(const std::string& action, const std::string& extra) {
  // The server finds a locale of the cluster's own through LOCPATH.
  std::vector<std::string> argv = {"/usr/bin/env", "LOCPATH=" + dir_ + "/locale", std::string(kBin) + "/pg_ctl", "-D",
                                   dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60"};
  if (!extra.empty()) {
    argv.push_back("-m");
    argv.push_back(extra);
  }
  argv.push_back("-o");
  const std::string messages = options_.lc_messages.empty() ? "C" : options_.lc_messages;
  // The options are built anew on each call, so a restart picks up changed settings while keeping
  // the port. -k puts the Unix socket in the cluster's own folder.
  argv.push_back("-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ + " -c lc_messages=" +
                 messages + " -c fsync=off -c max_connections=100 " + options_.settings);
  argv.push_back(action);
  RunResult r = Run(asPostgres(argv));
  return r.status == 0 ? "" : r.out + r.err;
}

std::string Cluster::conninfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres sslmode=disable";
}

std::string Cluster::Restart() { return pgCtl("restart", "fast"); }

std::string Cluster::Restart(const std::string& settings) {
  options_.settings = settings;
  return Restart();
}

std::string Cluster::Stop() { return pgCtl("stop", "fast"); }

bool Cluster::Freeze(bool frozen) {
  std::ifstream pidfile(dir_ + "/data/postmaster.pid");
  // The first line of postmaster.pid is the process id of the main server process; the other
  // server processes are its direct children.
  pid_t postmaster = 0;
  if (!(pidfile >> postmaster) || postmaster <= 0) return false;
  std::vector<pid_t> pids = {postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces, the ")" before
    // the state is the last one.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    // From "4711 (postgres) S 4700 ..." this reads state "S" and parent 4700. A process that ended
    // during the walk yields an empty line and was skipped above.
    if (rest >> state >> ppid && ppid == postmaster) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  for (pid_t pid : pids) kill(pid, frozen ? SIGSTOP : SIGCONT);
  frozen_ = frozen;
  return true;
}

std::string Cluster::RequirePasswords() {
  {
    std::ofstream hba(dir_ + "/data/pg_hba.conf", std::ios::trunc);
    // PostgreSQL uses the first line that matches, so the trust line for postgres must stand
    // before the one for all roles. The enclosing block closes the file before the reload reads
    // it.
    hba << "local all all trust\nhost all postgres 127.0.0.1/32 trust\nhost all all 127.0.0.1/32 scram-sha-256\n";
    if (!hba) return "cannot write pg_hba.conf";
  }
  RunResult r = Run(asPostgres({std::string(kBin) + "/pg_ctl", "-D", dir_ + "/data", "reload"}));
  return r.status == 0 ? "" : r.out + r.err;
}

std::string Cluster::ServerLog() const {
  // A log that doesn't exist yet reads as empty text.
  std::ifstream in(dir_ + "/server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testutil
