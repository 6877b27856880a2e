/*
 * Turns ConfigureEmulator and SetupSchema requests into settings and sources and applies them to
 * the state of one service. The free functions read the request, the disk or the diagnostics and
 * return values or errors; the two Server methods at the end call them in a fixed order and make
 * the changes. Both check the peer first and return at the first step that fails, without
 * restoring what an earlier step removed.
 */
#include "emulator/server/control.h"

#include <filesystem>
#include <system_error>

#include "emulator/server/converters/converters.h"
#include "emulator/server/postgres.h"

namespace tessaro::server {

namespace {

source::Sources SourcesOf(const apiemulator::Source& src) {
  source::Sources out;
  for (const auto& f : src.files()) out[f.path()] = f.content();
  return out;
}

// A request the caller got wrong (no usable setting, a folder or schema that
// does not load, a service id that may not be used) is INVALID_ARGUMENT, so
// HTTP callers get 400 rather than a server error; a failure to configure a
// well-formed request keeps its own status.
grpc::Status CallerMistake(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.Message());
}

}  // namespace

base::Result<Settings> ConfigureSettings(const apiemulator::ConfigureEmulatorRequest& req) {
  Settings s;
  // Both the oneof case and its value are tested, so an explicitly empty connection string or
  // use_dummy set to false falls through to the error at the end.
  if (req.settings_case() == apiemulator::ConfigureEmulatorRequest::kConnectionString &&
      !req.connection_string().empty()) {
    BASE_ASSIGN_OR_RETURN(s.ConnectionString, PgConnStrWithDBName(req.connection_string(), req.database()));
    // Passed on as given, zero and negative limits included.
    s.MaxOpenConnection = req.max_open_connections();
    return s;
  }
  if (req.settings_case() == apiemulator::ConfigureEmulatorRequest::kUseDummy && req.use_dummy()) {
    s.UseDummy = true;
    return s;
  }
  return base::New("no connection string provided");
}

base::Result<config::Config> LoadConfigDirectory(std::string_view id, std::string_view local_service_id,
                                                 const std::string& dir) {
  // Plain equality, so an empty id is refused as well when the local id is empty.
  if (id == local_service_id) return base::Errorf("must not reset config directory of local service: %s", id);
  // Only an existing folder names a project: a made-up path must not send
  // the project search up through the folders above it.
  std::error_code ec;
  // canonical fails through ec when the path does not exist, and otherwise resolves symlinks and
  // dot-dot parts. A regular file gets this far and is stopped by is_directory.
  std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(resolved, ec)) {
    return base::Errorf("cannot load configs from %s: %w", dir,
                        base::Errorf("%q is not an existing directory", dir));
  }
  auto cfg = config::Load(resolved.string());
  if (!cfg.ok()) return base::Errorf("cannot load configs from %s: %w", dir, cfg.error());
  return cfg;
}

base::Error CheckSetupSchema(const apiemulator::SetupSchemaRequest& req, std::string_view local_service_id) {
  // Tested before the comparison, so an empty id gets this text even when the local id is empty
  // too.
  if (req.service_id().empty()) return base::New("service_id must be provided");
  if (req.service_id() == local_service_id) {
    return base::Errorf("service_id=%q is already configured by tessaro.yaml", req.service_id());
  }
  return base::Error();
}

Settings SetupSchemaSettings(const apiemulator::SetupSchemaRequest& req) {
  // The string is not parsed here, so unlike ConfigureSettings this step has no failure to return.
  return Settings{.ConnectionString = req.connection_string(), .UseDummy = req.connection_string().empty()};
}

source::Service SetupSchemaSources(const apiemulator::SetupSchemaRequest& req) {
  source::Service out;
  // Assigned even when the request has no schema, which makes Schema present with no files rather
  // than absent.
  out.Schema = SourcesOf(req.schema());
  for (const auto& [id, src] : req.connectors()) out.Connectors[id] = SourcesOf(src);
  return out;
}

base::Error LoadSourcesError(const ev::ErrorsAndWarnings& diagnostics) {
  if (!diagnostics.HasErrors()) return base::Error();
  return base::Errorf("could not load sources: %w", diagnostics.AsError());
}

base::Error ConfigureError(std::string_view id, const base::Error& err) {
  return base::Errorf("could not configure service %s: %w", id, err);
}

// ---- The control methods of Server that load and configure ----

grpc::Status Server::ConfigureEmulator(http::CallContext* ctx, const apiemulator::ConfigureEmulatorRequest* req,
                                       google::protobuf::Empty*) {
  if (auto st = CheckLoopbackPeer(*ctx); !st.ok()) return st;
  // An empty id means the local service, which LoadConfigDirectory then refuses if the request
  // names a folder as well.
  std::string id = req->service_id().empty() ? LocalServiceID() : req->service_id();
  auto settings = ConfigureSettings(*req);
  if (!settings.ok()) return CallerMistake(settings.error());
  if (!req->config_directory().empty()) {
    auto cfg = LoadConfigDirectory(id, LocalServiceID(), req->config_directory());
    if (!cfg.ok()) return CallerMistake(cfg.error());
    // Reached only after the settings and the project were both read, so a bad connection string
    // or folder leaves the existing state alone. The old state has to go before the project's
    // sources are loaded under the same id.
    RemoveService(id);
    if (base::Error err = LoadSourcesError(LoadSources(id, cfg->Sources()))) return CallerMistake(err);
    settings->SchemaValidationMode = cfg->SchemaValidationMode();
  } else {
    settings->SchemaValidationMode = LocalSchemaValidationMode();
  }
  if (base::Error err = Configure(id, *settings)) return converters::StatusOf(ConfigureError(id, err));
  return grpc::Status::OK;
}

grpc::Status Server::SetupSchema(http::CallContext* ctx, const apiemulator::SetupSchemaRequest* req,
                                 google::protobuf::Empty*) {
  if (auto st = CheckLoopbackPeer(*ctx); !st.ok()) return st;
  if (base::Error err = CheckSetupSchema(*req, LocalServiceID())) return CallerMistake(err);
  const std::string& id = req->service_id();
  RemoveService(id);
  // Settings come before sources here, the reverse of ConfigureEmulator with a folder, so a
  // request that is wrong in both answers with the configuration error.
  if (base::Error err = Configure(id, SetupSchemaSettings(*req))) {
    return converters::StatusOf(ConfigureError(id, err));
  }
  if (base::Error err = LoadSourcesError(LoadSources(id, SetupSchemaSources(*req)))) return CallerMistake(err);
  return grpc::Status::OK;
}

}  // namespace tessaro::server
