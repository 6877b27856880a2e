// The dev command over the process's emulator server: the reload's calls,
// what the port serves, and the start-up.

#include <chrono>
#include <thread>

#include <glog/logging.h>

#include "core/resolver/batch/batch.h"
#include "core/schema/compiler.h"
#include "emulator/cli/config/env/env.h"
#include "emulator/cli/dev/dev.h"
#include "emulator/cli/dev/docs/docs.h"
#include "emulator/cli/dev/resolver/http/http.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/cli/watch/app/app.h"
#include "emulator/cli/dev/sorbelai/sorbelai.h"
#include "emulator/cli/watch/watch.h"
#include "lib/base/format.h"

namespace tessaro::dev {
namespace {

class ServerCalls final : public Emulator {
 public:
  explicit ServerCalls(server::Server& server) : server_(server) {}

  void SetLocalServiceID(const std::string& id) override { server_.SetLocal(id, server_.LocalSchemaValidationMode()); }
  void SetLocalSchemaValidationMode(engineenv::SchemaValidationMode mode) override {
    server_.SetLocal(server_.LocalServiceID(), mode);
  }
  std::string PreludeGQL(const std::string& id) override { return server_.PreludeGQL(id); }
  ev::ErrorsAndWarnings LoadSources(const std::string& id, const source::Service& sources) override {
    return server_.LoadSources(id, sources);
  }
  base::Result<std::map<std::string, std::string>> SchemaExtensions(const std::string& id) override {
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<const compiler::Schema> schema, server_.LiveSchema(id));
    if (!schema->Model) return std::map<std::string, std::string>{};
    return schema->Model->Tree().Extensions();
  }
  base::Error Configure(const std::string& id, const server::Settings& settings) override {
    return server_.Configure(id, settings);
  }
  base::Error MaybeUpdateSchemaValidation(const std::string& id, engineenv::SchemaValidationMode mode) override {
    return server_.MaybeUpdateSchemaValidation(id, mode);
  }
  base::Result<std::string> DataDump(const std::string& id) override { return server_.DataDump(id); }
  void ReportReload(const std::string& id) override { server_.ReportReload(id); }
  bool MigrationFailed(const std::string& id) override { return server_.MigrationFailed(id); }

 private:
  server::Server& server_;
};

}  // namespace

std::unique_ptr<Emulator> ServerEmulator(server::Server& server) { return std::make_unique<ServerCalls>(server); }

Services ServeServices(server::Server& server) {
  Services services;
  services.data_plane = &server;
  services.control = &server;
  server::Server* srv = &server;
  services.docs = docs::NewHandler(docs::Server{
      .schema = [srv](const std::string& id) -> base::Result<std::shared_ptr<const graphql::Schema>> {
        BASE_ASSIGN_OR_RETURN(std::shared_ptr<const compiler::Schema> schema, srv->LiveSchema(id));
        if (!schema->Loader) return base::Errorf("no schema found for service %q.", id);
        // The engine schema lives as long as the compiled schema holding it.
        return std::shared_ptr<const graphql::Schema>(schema, &schema->Loader->Schema());
      },
      .local_service_id = [srv] { return srv->LocalServiceID(); },
  });
  return services;
}

void Config::StartServer() {
  std::shared_ptr<const preview::Flags> previews = configenv::PreviewFlags();
  server::ServerOptions options;
  if (previews) options.previews = *previews;
  // Checked by Execute before the server starts.
  if (auto timeout = configenv::StatementTimeout(); timeout.ok() && timeout->has_value()) {
    options.timeouts.statement = **timeout;
  }
  if (auto timeout = configenv::MigrationTimeout(); timeout.ok() && timeout->has_value()) {
    options.timeouts.migration = **timeout;
  }
  // Embeddings come from the Sorbel prediction API; custom resolvers go to
  // the resolver emulator, one shared client for every request's batches.
  options.vector_generator = sorbelai::NewGenerator();
  if (!ResolversEmulator.empty()) options.new_resolver = batch::New(resolverhttp::New(ResolversEmulator));
  // Everything below serves until the process ends, so it is never freed.
  static server::Server* srv = new server::Server(std::move(options));
  static Emulator* emulator = ServerEmulator(*srv).release();

  // Without -config_dir, the project around the working folder, if there is
  // one: `tessaro dev` inside a project serves it.
  std::string folder = ConfigDir;
  if (folder.empty()) {
    if (base::Result<std::string> found = config::FindProject(""); found.ok()) {
      folder = *found;
      LOG(INFO) << base::Sprintf("No --config_dir given: serving the project in %q", folder);
    }
  }
  if (!folder.empty()) {
    // Operations inlined in the application's sources become connector
    // files before the first load reads them.
    appwatch::CollectConnector(folder, /*watch=*/true);
    base::Result<config::Config> cfg = config::Load(folder);
    if (!cfg.ok()) {
      LOG(ERROR) << base::Sprintf("Failed to load initial config from %q: %v", folder, cfg.error());
    } else {
      loadServer(*emulator, *cfg);
    }
    std::thread([this, folder] {
      // After a failed migration every reload tries it again, also the
      // 10-second one, so fixing the data in the database is enough.
      watch::ConfigDir<config::Config>(
          [](std::string_view dir) { return config::Load(dir); }, folder,
          [this](const config::Config& c) { loadServer(*emulator, c); },
          [](const config::Config& c) { return emulator->MigrationFailed(c.ServiceID); });
    }).detach();
  } else {
    LOG(INFO) << "Skipping watch and loading local service because --config_dir is empty";
  }

  static Serving* serving = StartServing(Listen, &RPCRetryCount, ServeServices(*srv)).release();
  (void)serving;
  // Nothing cancels the command: it serves until the process is killed.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

base::ExitStatus Cmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  for (auto read : {configenv::StatementTimeout, configenv::MigrationTimeout}) {
    if (auto timeout = read(); !timeout.ok()) {
      LOG(ERROR) << base::Sprintf("%v", timeout.error());
      return base::kExitFailure;
    }
  }
  StartServer();
  return base::kExitSuccess;
}

}  // namespace tessaro::dev
