#pragma once

// The `dev` command: the local emulator. It creates one emulator server,
// loads the project folder of -config_dir into it (without the flag, the
// project around the working folder when there is one), keeps it in step with
// the folder through the configuration watcher, and serves gRPC, the HTTP/JSON
// gateway and the documentation pages on every address of -listen until the
// process is killed.
//
// Each reload (loadServer) runs under one lock: it hands the sources to the
// server, writes the enabled outputs into the project (the schema extension
// documents under .tessaro/schema, the client libraries and tool
// descriptions of connector.yaml, the data dump under .tessaro/data) and,
// when the main schema files changed, publishes the reload notice on the
// service's issue stream. A reload never ends the process: every failure is
// logged and the server keeps serving what it had.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "emulator/cli/config/config.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/server/server.h"
#include "lib/base/result.h"
#include "lib/base/subcommands.h"

namespace tessaro::dev {

// What a reload needs of the emulator server. ServerEmulator is the real one;
// tests use stand-ins that record the calls.
class Emulator {
 public:
  virtual ~Emulator() = default;

  virtual void SetLocalServiceID(const std::string& id) = 0;
  virtual void SetLocalSchemaValidationMode(engineenv::SchemaValidationMode mode) = 0;
  virtual std::string PreludeGQL(const std::string& id) = 0;
  // The server's load road; both lists empty when nothing changed.
  virtual ev::ErrorsAndWarnings LoadSources(const std::string& id, const source::Service& sources) = 0;
  // The extension documents of the service's compiled schema tree (part →
  // text, empty parts left out), or the lookup's NOT_FOUND error.
  virtual base::Result<std::map<std::string, std::string>> SchemaExtensions(const std::string& id) = 0;
  virtual base::Error Configure(const std::string& id, const server::Settings& settings) = 0;
  virtual base::Error MaybeUpdateSchemaValidation(const std::string& id, engineenv::SchemaValidationMode mode) = 0;
  virtual base::Result<std::string> DataDump(const std::string& id) = 0;
  virtual void ReportReload(const std::string& id) = 0;
  // Whether the service's last migration failed: then even an unchanged
  // configuration reloads, which retries it.
  virtual bool MigrationFailed(const std::string& id) = 0;
};

// The Emulator calls on the process's emulator server.
std::unique_ptr<Emulator> ServerEmulator(server::Server& server);
// What the dev port serves of the server: its data plane, its control API
// and the documentation pages of its services.
Services ServeServices(server::Server& server);

// The command's flags and reload state.
struct Config {
  std::string Listen;
  std::string ConfigDir;
  std::string LocalConnectionString;
  // The pool's ceiling on the local database; 0 or less: what the server
  // leaves (pg::ServerSlots::Ceiling, followed as it changes).
  int64_t LocalMaxOpenConnections = 0;
  bool EnableOutputSchemaExtensions = false;
  bool EnableOutputGenSDK = false;
  bool EnableOutputDataDump = false;
  std::string ResolversEmulator;
  int64_t RPCRetryCount = 0;

  // Binds the nine flags to the fields above, writing each default first.
  void SetFlags(base::FlagSet& f);

  // Starts everything and blocks until the process ends. Listening or
  // serving failures end the process with status 1.
  void StartServer();

  // One reload with the configuration `cfg` (the watcher's callback). Runs
  // under the reload lock; an unchanged configuration does nothing unless
  // the data dump is enabled or the service's last migration failed.
  void loadServer(Emulator& server, const config::Config& cfg);

 private:
  absl::Mutex mu_;
  std::optional<config::Config> prevCfg_ ABSL_GUARDED_BY(mu_);
};

class Cmd : public base::Command, public Config {
 public:
  std::string Name() const override { return "dev"; }
  std::string Synopsis() const override { return "Starts a Corvane Tessaro dev server."; }
  std::string Usage() const override {
    return "Starts a dev server that exposes the data plane API with all detected operations, a GraphQL "
           "introspection endpoint for tooling, and generates SDKs and SQL DDL.\n";
  }
  void SetFlags(base::FlagSet& f) override { Config::SetFlags(f); }
  // Runs StartServer; returns 1 only when a flag asks for something this
  // program cannot do yet.
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;
};

}  // namespace tessaro::dev
