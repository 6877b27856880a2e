#pragma once

// A PostgreSQL 15 cluster of one test's own, for tests that stop or restart
// the server (which would disturb every other test on the shared server of
// scripts/with-postgres). Set up the way that script does it: initdb in a
// temporary folder (as the postgres user when run as root), lc_messages=C
// (or another language: ClusterOptions), listening on 127.0.0.1 on a free
// port; stopped and removed afterwards.

#include <memory>
#include <string>

namespace testutil {

struct ClusterOptions {
  // Server settings added to its command line ("-c max_connections=40"),
  // after the defaults, so that they win.
  std::string settings;
  // The server's lc_messages ("de_DE.UTF-8"): the locale is compiled into
  // the cluster's own folder (localedef) and found by the server through
  // LOCPATH, so the machine needs glibc's locale sources only. Empty: C.
  std::string lc_messages;
};

class Cluster {
 public:
  // Starts the cluster; on failure records a test failure (or a skip when
  // the server programs are not installed, or the locale of `options`
  // cannot be made) and returns null.
  static std::unique_ptr<Cluster> Start(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // A key=value connection string for the "postgres" database.
  std::string conninfo() const;
  // "pg_ctl restart -m fast": open connections are cut, the server is back
  // when it returns. The empty text on success, else what pg_ctl printed.
  std::string Restart();
  // The same with `settings` in place of ClusterOptions::settings from now
  // on ("-c max_connections=10").
  std::string Restart(const std::string& settings);
  // "pg_ctl stop -m fast": the server is down when it returns. The empty text
  // on success, else what pg_ctl printed.
  std::string Stop();
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of
  // it, as a machine that froze would look: connections are accepted by the
  // kernel and nothing answers. A frozen cluster is resumed before it is
  // removed. False when the server's processes were not found.
  bool Freeze(bool frozen);
  // Connections over TCP of every role but "postgres" must give their role's
  // password (pg_hba.conf rewritten, the configuration reloaded). The empty
  // text on success, else what failed.
  std::string RequirePasswords();
  // The server's log so far.
  std::string ServerLog() const;

 private:
  Cluster() = default;
  std::string pgCtl(const std::string& action, const std::string& extra = "");

  std::string dir_;
  ClusterOptions options_;
  int port_ = 0;
  bool frozen_ = false;
};

}  // namespace testutil
