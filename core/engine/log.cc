/*
 * Writes a request's outcome to the log. LogRequest picks the severity from the status, errors and
 * data, and hands Details the verbosity from which the fuller text is added.
 */
#include "core/engine/log.h"

#include <glog/logging.h>

#include "lib/base/format.h"
#include "lib/base/value_json.h"

namespace tessaro::engine {
namespace {

// JSON with one entry per line, every line after the first led by one space.
std::string Indented(const base::Value& v) {
  base::Result<std::string> text = base::ToJSON(v, {.indent = "  "});
  // A value that cannot be converted leaves its error in the text, and the rest of the entry is
  // still written.
  if (!text.ok()) return base::Sprintf("<%v>", text.error());
  std::string out;
  for (char c : *text) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

std::string Details(int level, const request::Request& req, const result::Result& res,
                    std::string_view connector_id, const source::Sources& sources) {
  std::string out;
  if (!connector_id.empty()) out += base::Sprintf("Connector: %s", connector_id);
  // Below `level` the text ends with the connector. At -v=0 a status failure (level 1) stops here,
  // while errors beside data (level 0) go on to the auth, errors and sources.
  if (!VLOG_IS_ON(level)) return out;
  out += base::Sprintf("\nAuth: %s\n", req.Auth.LogString());
  // Values of variables and data are the users' own: never at -v=0.
  bool values = VLOG_IS_ON(1);
  if (values && !req.Variables.empty()) {
    out += base::Sprintf("Variables:\n%s\n", Indented(base::Value(std::make_shared<base::Object>(req.Variables))));
  }
  if (res.Status) out += base::Sprintf("Status: %v\n", res.Status->Err());
  if (!res.Errors.empty()) out += base::Sprintf("Errors: %v\n", graphql::ListAsError(res.Errors));
  if (values && res.Data != nullptr) out += base::Sprintf("Data:\n%s\n", Indented(base::Value(res.Data)));
  out += source::Describe(sources);
  return out;
}

}  // namespace

void LogRequest(std::string_view log_prefix, const request::Request& req, const result::Result& res,
                std::string_view connector_id, const source::Sources& sources) {
  std::string head = base::Sprintf("%s %s %s", log_prefix, req.Method, req.OperationName);
  // Tested first, so a result with both a status and errors is logged as a status failure.
  if (res.Status) {
    LOG(WARNING) << base::Sprintf("%s: failed with explicit status error: %v. %s", head, res.Status->Err(),
                                  Details(1, req, res, connector_id, sources));
  } else if (res.Errors.empty()) {
    if (VLOG_IS_ON(1)) {
      // Level 3 here against 1 in the guard: at -v=1 or 2 a success logs its head and connector
      // only.
      LOG(INFO) << base::Sprintf("%s: succeeded. %s", head, Details(3, req, res, connector_id, sources));
    }
  } else if (res.Data != nullptr) {
    // Errors beside data mean the operation ran at least in part, hence a warning; errors without
    // data are logged below as an invalid request, at info severity.
    LOG(WARNING) << base::Sprintf("%s: failed. %s", head, Details(0, req, res, connector_id, sources));
  } else {
    LOG(INFO) << base::Sprintf("%s: invalid request. %s", head, Details(1, req, res, connector_id, sources));
  }
}

}  // namespace tessaro::engine
