/*
 * Asks the hosted API for a service's schema and then for its connectors, one GET after another,
 * and gathers the files into a source::Service. Sources stores the project, location and service
 * ids in a derived context; serviceEndpoint reads them back from there, so the endpoint helpers
 * need that context and not the caller's. Each URL goes through call, which sorts out transport
 * and status failures before Decode reads the body, and SourceSet turns the decoded list into a
 * map by path. A missing resource travels as an empty file list rather than as an error, and the
 * first real error ends the whole download.
 */
#include "emulator/cli/httpclient/pull/pull.h"

#include <glog/logging.h>

#include "emulator/cli/httpclient/httpclient.h"
#include "emulator/server/context/context.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"
#include "lib/httpc/httpc.h"

namespace tessaro::pull {
namespace {

// The record of a successful answer; files in the order sent.
struct DeployedSources {
  // Pairs of path and content. Repeated paths are kept here and collapse only in SourceSet. An
  // empty list is how a 404, a null source and a source without files all look to Sources.
  std::vector<std::pair<std::string, std::string>> files;
};

std::string CredentialsHint() {
  return base::Sprintf(
      "Please ensure that you have set up Halvorn Cloud application default credentials. See %s for more details.",
      httpclient::kCredentialsDocs);
}

// Reads the answer as the record: unknown keys ignored, null as absent, a
// value of another kind an error.
base::Result<DeployedSources> Decode(std::string_view body) {
  // An empty body is no JSON document, so a 200 with nothing in it fails here, while a body of
  // null is accepted below as no files.
  BASE_ASSIGN_OR_RETURN(base::Value doc, base::ParseJSON(body));
  DeployedSources out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return httpclient::UnmarshalTypeError(doc, "deployedSources", "pull.deployedSources");
  const base::Value* source = doc.object()->Find("source");
  if (source == nullptr || source->is_null()) return out;
  if (!source->is_object()) return httpclient::UnmarshalTypeError(*source, "deployedSources.source", "pull.source");
  const base::Value* files = source->object()->Find("files");
  if (files == nullptr || files->is_null()) return out;
  if (!files->is_list()) return httpclient::UnmarshalTypeError(*files, "deployedSources.source.files", "[]pull.file");
  for (const base::Value& f : *files->list()) {
    std::pair<std::string, std::string> entry;
    // A null element still counts as a file, with empty path and content. The answer
    // {"source":{"files":[null]}} thus gives one entry, and the resource is treated as deployed.
    if (f.is_null()) {
      out.files.push_back(entry);
      continue;
    }
    if (!f.is_object()) return httpclient::UnmarshalTypeError(f, "deployedSources.source.files", "pull.file");
    // Both keys share one check by way of pointers into entry, so entry may be moved away only
    // after this loop. A key that is absent or null leaves its string empty: {"path":"s.gql"}
    // becomes ("s.gql", "").
    for (auto [key, slot] : {std::pair{"path", &entry.first}, std::pair{"content", &entry.second}}) {
      const base::Value* v = f.object()->Find(key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) {
        return httpclient::UnmarshalTypeError(*v, std::string("deployedSources.source.files.") + key, "string");
      }
      *slot = v->string_value();
    }
    out.files.push_back(std::move(entry));
  }
  return out;
}

// One GET of `url` into `out`; a 404 leaves `out` empty.
base::Error call(const request::Context& ctx, const std::string& url, DeployedSources* out) {
  base::Result<std::shared_ptr<httpc::Doer>> client = httpclient::Get(ctx);
  if (!client.ok()) return base::Errorf("failed to build HTTP client for calling Corvane Tessaro. Error: %w", client.error());
  base::Result<httpc::Response> resp = (*client)->Do({.method = "GET", .url = url});
  if (!resp.ok()) {
    return base::Errorf("failed to send GET request to %s. Error: %w\n%s", url, resp.error(), CredentialsHint());
  }
  if (resp->status == 403) {
    return base::Errorf(
        "request to %s failed with HTTP status code %d. Take the following steps on your project to remediate:\n"
        "1. Ensure %s is enabled on your project.\n"
        "2. Set Halvorn Cloud application default credentials. See %s for more details.\n"
        "3. Add the Corvane Tessaro API Viewer role to your user in the project.",
        url, resp->status, httpclient::kAPIHost, httpclient::kCredentialsDocs);
  }
  // Tested before the general status check below, which would turn it into an error. Success with
  // out untouched is what lets the callers return an empty record.
  if (resp->status == 404) {
    LOG(WARNING) << base::Sprintf("resource is not found: %s", url);
    return base::Error();
  }
  if (resp->status != 200) return base::Errorf("request to %s failed with HTTP status code %d", url, resp->status);
  // A body cut short is reported as a read failure; if Decode ran first, the same answer would
  // show up as a misleading parse error. The status checks come earlier still, so a 500 is named
  // as such whatever happened to its body.
  if (resp->read_error) return base::Errorf("failed to read response from %s. Error: %w", url, resp->read_error);
  base::Result<DeployedSources> decoded = Decode(resp->body);
  if (!decoded.ok()) {
    // Bytes prints the body as decimal byte values, so "no json" appears as [110 111 32 106 115
    // 111 110].
    return base::Errorf("failed to parse response from %s. Response: %+v. Error: %w", url, httpc::Bytes{resp->body},
                        decoded.error());
  }
  *out = std::move(*decoded);
  return base::Error();
}

// "<api>/v1beta/projects/{p}/locations/{l}/services/{s}" of the context's
// identity, its ids checked.
base::Result<std::string> serviceEndpoint(const request::Context& ctx) {
  emulatorcontext::Info info = emulatorcontext::From(ctx);
  // The first bad id in the order project, location, service decides the error, and no URL is
  // built from unchecked ids.
  BASE_RETURN_IF_ERROR(httpclient::CheckProject(info.Project));
  BASE_RETURN_IF_ERROR(httpclient::CheckLocation(info.Location));
  BASE_RETURN_IF_ERROR(httpclient::CheckSegment("service", info.Service));
  return base::Sprintf("%s/v1beta/projects/%s/locations/%s/services/%s", httpclient::Of(ctx).settings().api_endpoint,
                       httpc::PathEscape(info.Project), httpc::PathEscape(info.Location),
                       httpc::PathEscape(info.Service));
}

base::Result<std::string> getSchemaEndpoint(const request::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::string service, serviceEndpoint(ctx));
  return service + "/schemas/main";
}

base::Result<std::string> getConnectorEndpoint(const request::Context& ctx, std::string_view connector_id) {
  BASE_ASSIGN_OR_RETURN(std::string service, serviceEndpoint(ctx));
  // Runs after the service's own checks. A slash inside a connector id passes and is then escaped,
  // so "ops/v1" stays one path segment, ops%2Fv1.
  BASE_RETURN_IF_ERROR(httpclient::CheckSegment("connector", connector_id));
  return service + "/connectors/" + httpc::PathEscape(connector_id);
}

base::Result<DeployedSources> getSchema(const request::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::string url, getSchemaEndpoint(ctx));
  DeployedSources out;
  BASE_RETURN_IF_ERROR(call(ctx, url, &out));
  return out;
}

base::Result<DeployedSources> getConnector(const request::Context& ctx, std::string_view connector_id) {
  BASE_ASSIGN_OR_RETURN(std::string url, getConnectorEndpoint(ctx, connector_id));
  DeployedSources out;
  BASE_RETURN_IF_ERROR(call(ctx, url, &out));
  return out;
}

source::Sources SourceSet(const DeployedSources& d) {
  source::Sources out;
  // Assignment, not insertion, makes the last of several files with one path win: "schema.gql"
  // sent as "old" and later as "type A" ends as "type A".
  for (const auto& [path, content] : d.files) out[path] = content;
  return out;
}

}  // namespace

base::Result<source::Service> Sources(const request::Context& ctx, const config::Config& cfg,
                                      std::string_view project_id) {
  request::Context with = emulatorcontext::New(ctx, std::string(project_id), cfg.Location, cfg.ServiceID);
  BASE_ASSIGN_OR_RETURN(DeployedSources schema, getSchema(with));
  source::Service out;
  // Schema is still unset at this point, which is how the caller learns that nothing is deployed.
  // Assigning it before this test would yield a schema that is present but empty.
  if (schema.files.empty()) return out;
  out.Schema = SourceSet(schema);
  for (const config::Connector& c : cfg.Connectors) {
    // An error here drops the schema and the connectors already fetched, so callers get a complete
    // result or none.
    BASE_ASSIGN_OR_RETURN(DeployedSources connector, getConnector(with, c.ConnectorID));
    if (!connector.files.empty()) out.Connectors[c.ConnectorID] = SourceSet(connector);
  }
  return out;
}

}  // namespace tessaro::pull
