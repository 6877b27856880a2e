#pragma once

// The application-source watcher. A TypeScript web application may hold its
// GraphQL operations inline, as template literals tagged `graphql`. With the
// environment variable WATCH_APP_DIR set, every JavaScript client library
// that names its application (packageJsonDir) gets a watcher that copies
// those operations out of the application's .ts and .tsx files into .gql
// files under the connector's "__app__" folder, where the next
// configuration load picks them up as connector sources:
//
//   <app>/src/pages/home.tsx  →  <connector>/__app__/src/pages/home.gql
//
// holding the bodies of the file's literals back to back. A collection goes
// through the output collector, so .gql files under "__app__" that no
// application file yields any more are removed, and a foreign file there
// stops the collection. With watching on, each watcher collects again on
// its own thread at every change and every 10 seconds (file events react to
// .gql and .yaml files only, so a .ts edit waits for the tick).
// Folders the watchers skip (node_modules, dot folders, …) and links to
// folders are not walked.

#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "lib/base/error.h"

namespace tessaro::appwatch {

inline constexpr char kWatchAppDir[] = "WATCH_APP_DIR";

// Starts a watcher for every JavaScript library with packageJsonDir of the
// project around `project_dir` (empty: the current folder); nothing unless
// WATCH_APP_DIR is set and not empty. Returns once each has made its first
// collection and, with `watch`, runs its loop on a thread of its own (for
// the rest of the process).
void CollectConnector(std::string_view project_dir, bool watch);

// The bodies of every `graphql`-tagged template literal in order, joined
// with nothing between them; empty when there are none.
std::string extractGraphQLInTS(std::string_view text);

class Watcher {
 public:
  Watcher(std::string name, std::string app_dir, std::string output_dir)
      : name_(std::move(name)), app_dir_(std::move(app_dir)), output_dir_(std::move(output_dir)) {}

  // The first collection, then (with `watch`) the loop on its own thread; a
  // failed first collection is logged and leaves the watcher inactive.
  void start(bool watch);
  // One collection: walk, extract, flush.
  base::Error collectGraphql();

  const std::string& name() const { return name_; }

 private:
  absl::Mutex mu_;
  const std::string name_;
  const std::string app_dir_;
  const std::string output_dir_;
};

}  // namespace tessaro::appwatch
