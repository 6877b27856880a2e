#pragma once

// Downloads the schema and connector sources deployed for a service on the
// hosted service, for `build -project_id` and `sdk connector`/`sdk pull`.
//
//   GET <api>/v1beta/projects/{p}/locations/{l}/services/{s}/schemas/main
//   GET <api>/v1beta/projects/{p}/locations/{l}/services/{s}/connectors/{c}
//   200 → {"source": {"files": [{"path": …, "content": …}, …]}}
//
// A 404 counts as "nothing deployed" (logged at warning level); every other
// failure is returned. Ids are checked (httpclient::CheckProject, …) and
// percent-encoded before they reach the path; an empty id fails before any
// request.

#include <string_view>

#include "core/engineapi/request/context.h"
#include "core/engineapi/source/source.h"
#include "emulator/cli/config/config.h"
#include "lib/base/result.h"

namespace tessaro::pull {

// The deployed sources of the service that `cfg` names (its location and
// serviceId) in project `project_id`: the schema (absent when nothing is
// deployed; then no connector is asked for) and, per connector of `cfg` in
// its order, the files deployed under its id (no entry when there are none).
// A later file with the same path replaces an earlier one.
base::Result<source::Service> Sources(const request::Context& ctx, const config::Config& cfg,
                                      std::string_view project_id);

}  // namespace tessaro::pull
