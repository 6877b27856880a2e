/*
 * Binds the command's flags and carries out one reload of the project into the emulator server. A
 * reload is skipped or started by comparing the configuration with the previous one, then loads
 * the sources, and goes on to database settings, SDK and data dump only when the sources loaded
 * without errors. Generated files are gathered under one collector root and flushed when the
 * function is left, so an early return still writes what was collected. Failures are logged rather
 * than returned to the caller.
 */
#include "emulator/cli/dev/dev.h"

#include <filesystem>

#include <glog/logging.h>

#include "emulator/cli/config/env/env.h"
#include "emulator/collector/collector.h"
#include "lib/base/format.h"
#include "sdkgen/sdkgen.h"

namespace tessaro::dev {
namespace {

// The relative path must not start with a slash, because joining an absolute path would drop
// cfg.Path. With "/work/app" and ".tessaro/schema" the result is "/work/app/.tessaro/schema".
std::string UnderProject(const config::Config& cfg, std::string_view rel) {
  return (std::filesystem::path(cfg.Path) / rel).string();
}

}  // namespace

void Config::SetFlags(base::FlagSet& f) {
  f.StringVar(&Listen, "listen", "127.0.0.1:3628", "[required] comma-separated list of host:port to listen on");
  f.StringVar(&ConfigDir, "config_dir", "", "[optional] config directory with tessaro.yaml to watch");
  f.StringVar(&LocalConnectionString, "local_connection_string", "", "[optional] Local Postgres connection string");
  f.Int64Var(&LocalMaxOpenConnections, "local_max_open_connections", 0,
             "[optional] most connections dev opens to the local Postgres database; 0 reads a ceiling from the server");
  f.StringVar(&ResolversEmulator, "resolvers_emulator", "", "HTTP host:port for resolver's emulator");
  // The default here differs from the field's initial 0, so a Config whose SetFlags was never
  // called holds 0 instead of 30.
  f.Int64Var(&RPCRetryCount, "rpc_retry_count", 30, "RPC retry count");
  f.BoolVar(&EnableOutputSchemaExtensions, "enable_output_schema_extensions", false,
            "Enable writing the generated schema extensions to `.tessaro/schema` folder");
  f.BoolVar(&EnableOutputGenSDK, "enable_output_generated_sdk", false,
            "Enable writing the generated SDK to configured output folders");
  f.BoolVar(&EnableOutputDataDump, "enable_output_data_dump", false,
            "Enable writing the data dump to `.tessaro/data/dump.gql` folder");
}

void Config::loadServer(Emulator& server, const config::Config& cfg) {
  absl::MutexLock lock(&mu_);
  // The first call always passes, as there is no previous configuration. The server is asked about
  // a failed migration only when the dump is off and the configuration is equal.
  if (!EnableOutputDataDump && prevCfg_.has_value() && *prevCfg_ == cfg && !server.MigrationFailed(cfg.ServiceID)) {
    return;
  }
  LOG(INFO) << "Reloading schema and connectors...";

  // Decided before prevCfg_ moves on: connector sources do not count.
  const bool schema_changed = !prevCfg_.has_value() || prevCfg_->MainSchemaFiles != cfg.MainSchemaFiles;
  prevCfg_ = cfg;
  const std::string& id = cfg.ServiceID;

  // Must be declared before finish: locals are destroyed in reverse order, so the flush still
  // finds the collector alive.
  collector::Collector root;
  // Whichever way the reload ends: the outputs collected so far, the notice,
  // the closing line, then the lock goes.
  struct Finish {
    collector::Collector& root;
    Emulator& server;
    const std::string& id;
    bool schema_changed;
    ~Finish() {
      if (base::Error err = root.Flush()) LOG(ERROR) << base::Sprintf("Errors flushing generated files: %v", err);
      // Sent after the flush, even when the flush or the load failed.
      if (schema_changed) server.ReportReload(id);
      LOG(INFO) << "Finished reloading";
    }
  } finish{root, server, id, schema_changed};

  server.SetLocalServiceID(id);
  collector::Collector& extensions = root.Child("schema extensions", UnderProject(cfg, ".tessaro/schema"));
  if (EnableOutputSchemaExtensions) extensions.WriteFile("prelude.gql", server.PreludeGQL(id));

  ev::ErrorsAndWarnings loaded = server.LoadSources(id, cfg.Sources());

  if (EnableOutputSchemaExtensions) {
    // Runs before the load errors are checked, so the extension documents are attempted even for
    // sources that did not load cleanly.
    base::Result<std::map<std::string, std::string>> parts = server.SchemaExtensions(id);
    if (!parts.ok()) {
      LOG(ERROR) << base::Sprintf("Could not generate extensions: %v", parts.error());
    } else {
      extensions.MkdirAll("main");
      for (const auto& [part, text] : *parts) extensions.WriteFile("main/" + part + ".gql", text);
    }
  }
  if (loaded.HasErrors()) {
    LOG(ERROR) << base::Sprintf("Could not load sources: %v", loaded.Error());
    // Leaves the database settings, SDK and dump untouched for this reload; finish still runs.
    return;
  }

  const engineenv::SchemaValidationMode mode = cfg.SchemaValidationMode();
  server.SetLocalSchemaValidationMode(mode);
  // With a connection string the mode travels inside the full settings; without one, only the mode
  // is updated. An error in either case does not stop the steps below.
  if (!LocalConnectionString.empty()) {
    server::Settings settings{.ConnectionString = LocalConnectionString,
                              .MaxOpenConnection = LocalMaxOpenConnections,
                              .UseDummy = false,
                              .EnableHalvornMLIntegration = false,
                              .SchemaValidationMode = mode};
    if (base::Error err = server.Configure(id, settings)) {
      LOG(ERROR) << base::Sprintf("could not configure service: %v", err);
    }
  } else if (base::Error err = server.MaybeUpdateSchemaValidation(id, mode)) {
    LOG(ERROR) << base::Sprintf("could not update schema validation mode: %v", err);
  }

  if (EnableOutputGenSDK) {
    // Receives the same root, so its output is written by the common flush.
    if (base::Error err = sdkgen::GenerateSDK(configenv::PreviewFlags(), root, cfg)) {
      LOG(ERROR) << base::Sprintf("Errors generating SDK: %v", err);
    }
  }

  if (EnableOutputDataDump) {
    base::Result<std::string> dump = server.DataDump(id);
    if (!dump.ok()) {
      LOG(ERROR) << base::Sprintf("Could not dump data: %v", dump.error());
    } else {
      root.Child("data_dump", UnderProject(cfg, ".tessaro/data")).WriteFile("dump.gql", *dump);
    }
  }
}

}  // namespace tessaro::dev
