#pragma once

// The parts of ConfigureEmulator and SetupSchema that read the request: the
// settings asked for, the project folder, the sources, and the texts of their
// failures. The methods combine them with the service states' load road and
// reconfiguration:
//
//   ConfigureEmulator: id (empty: the local service), ConfigureSettings; with a
//     folder: LoadConfigDirectory, remove the state, load the project's sources
//     (LoadSourcesError), the mode of its PostgreSQL block; else the local mode;
//     configure (ConfigureError).
//   SetupSchema: CheckSetupSchema, remove the state, configure with
//     SetupSchemaSettings (ConfigureError), load SetupSchemaSources
//     (LoadSourcesError).

#include <string>
#include <string_view>

#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "emulator/cli/config/config.h"
#include "emulator/server/api/emulator/emulator_service.pb.h"
#include "emulator/server/server.h"
#include "lib/base/result.h"

namespace tessaro::server {

// The settings of a ConfigureEmulator request (schema validation mode
// unset): a non-empty connection string with the request's database, if any,
// put in (PgConnStrWithDBName, whose error is returned) and the request's
// connection limit; or the in-memory database; anything else fails with "no
// connection string provided".
base::Result<Settings> ConfigureSettings(const apiemulator::ConfigureEmulatorRequest& req);

// The project of `dir` for service `id`: never for the local service ("must
// not reset config directory of local service: %s"); `dir` must resolve to an
// existing directory, and the project must load ("cannot load configs from
// %s: %w").
base::Result<config::Config> LoadConfigDirectory(std::string_view id, std::string_view local_service_id,
                                                 const std::string& dir);

// "service_id must be provided" without an id; "service_id=%q is already
// configured by tessaro.yaml" for the local service.
base::Error CheckSetupSchema(const apiemulator::SetupSchemaRequest& req, std::string_view local_service_id);
// The connection string as given (none: the in-memory database).
Settings SetupSchemaSettings(const apiemulator::SetupSchemaRequest& req);
// File path to content for the schema and for each connector; a later file
// of one path replaces an earlier one.
source::Service SetupSchemaSources(const apiemulator::SetupSchemaRequest& req);

// "could not load sources: " followed by the rendered errors and warnings
// when there are errors; none otherwise (warnings alone do not fail).
base::Error LoadSourcesError(const ev::ErrorsAndWarnings& diagnostics);
// "could not configure service %s: %w".
base::Error ConfigureError(std::string_view id, const base::Error& err);

}  // namespace tessaro::server
