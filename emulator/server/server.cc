/*
 * Finds or creates the per-service state behind each service id and answers control calls from it.
 * Methods that change or subscribe to a service go through LookupService, which creates a missing
 * state; those that only read use FindService or their own search of the map. LiveSchema, DataDump
 * and DeploymentMetadata share LookupServiceWithSchema, whose failure lists the services that do
 * have a schema. The streaming methods check the peer, subscribe to one of the state's trackers
 * and wrap the mailbox in a feed. One mutex, mu_, guards the map and the local service's id and
 * mode.
 */
#include "emulator/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "emulator/server/converters/converters.h"
#include "core/engine/blackhole/blackhole.h"
#include "core/engineapi/result/result.h"
#include "core/execution/graph/vector/vector.h"
#include "core/engine/service.h"
#include "core/schema/compiler.h"
#include "core/schema/prelude/prelude.h"
#include "emulator/server/postgres.h"
#include "lib/base/strings.h"
#include "lib/http/gateway.h"
#include "lib/http/server.h"
#include "lib/pg/pg.h"

namespace tessaro::server {

namespace {

// A subscription as a stream feed: each list that arrives in its mailbox is
// one message; the mailbox wakes the transport, so nothing waits on a
// thread meanwhile. The header entry "tessaro": "true" goes first. Dropping
// the feed (the caller left) closes the mailbox.
template <class Response, class T, class Fill>
class SubscriptionFeed final : public http::StreamFeed {
 public:
  SubscriptionFeed(std::shared_ptr<Mailbox<T>> sub, Fill fill) : sub_(std::move(sub)), fill_(std::move(fill)) {}
  ~SubscriptionFeed() override { sub_->Close(); }
  void Start(std::function<void()> wake) override { sub_->SetWake(std::move(wake)); }
  // Takes at most one list per call and does not wait: false means that no list was there to take.
  // The cast is unchecked, so the transport must pass a message of type Response.
  bool Next(google::protobuf::Message* out) override {
    auto list = sub_->TryTake();
    if (!list) return false;
    fill_(*list, static_cast<Response*>(out));
    return true;
  }

 private:
  std::shared_ptr<Mailbox<T>> sub_;
  Fill fill_;
};

// Response appears in no parameter, so the caller names it; T and Fill are deduced from the
// mailbox and the lambda.
template <class Response, class T, class Fill>
grpc::Status OpenSubscription(http::CallContext* ctx, std::shared_ptr<Mailbox<T>> sub, Fill fill,
                              std::unique_ptr<http::StreamFeed>* feed) {
  ctx->AddInitialMetadata("tessaro", "true");
  *feed = std::make_unique<SubscriptionFeed<Response, T, Fill>>(std::move(sub), std::move(fill));
  return grpc::Status::OK;
}

}  // namespace

// ---- DeploymentMetadata ----

base::Value DeploymentMetadata::ToValue() const {
  base::Value extensions;  // null when none
  const auto& required = PrimaryDataSource.Postgres.RequiredExtensions;
  if (!required.empty()) {
    base::List list;
    for (const auto& e : required) list.push_back(base::Value(e));
    extensions = base::Value(std::move(list));
  }
  // Built from the inside out, because each object is moved into its parent and cannot be filled
  // afterwards. With the one extension "vector" the result is
  // {"primaryDataSource":{"postgres":{"requiredExtensions":["vector"]}}}.
  base::Object postgres;
  postgres.Set("requiredExtensions", std::move(extensions));
  base::Object primary;
  primary.Set("postgres", base::Value(std::move(postgres)));
  base::Object out;
  out.Set("primaryDataSource", base::Value(std::move(primary)));
  return base::Value(std::move(out));
}

// ---- Settings ----

std::string_view GoTypeName(const Settings&) { return "server.Settings"; }

void GoFormat(base::Printer& p, const Settings& s, const base::FormatSpec& spec) {
  // Masked before the branches, so that each of them prints this copy; a new branch must use
  // `conn`, not s.ConnectionString.
  std::string conn = pg::MaskPassword(s.ConnectionString);
  std::string_view mode = engineenv::Name(s.SchemaValidationMode);
  // A verb such as %d gets the bad-verb text around the %v form. The inner Sprintf comes back here
  // with verb 'v', so the recursion ends after one level and its text is masked too.
  if (spec.verb != 'v') {
    p.BadVerb(spec, GoTypeName(s), base::Sprintf("%v", s));
  } else if (spec.sharp) {
    // Tested before `plus`, so a spec with both flags set prints this form.
    p.Write(base::Sprintf(
        "server.Settings{ConnectionString:%q, MaxOpenConnection:%d, UseDummy:%t, EnableHalvornMLIntegration:%t, "
        "SchemaValidationMode:%q}",
        conn, s.MaxOpenConnection, s.UseDummy, s.EnableHalvornMLIntegration, mode));
  } else if (spec.plus) {
    p.Write(base::Sprintf(
        "{ConnectionString:%s MaxOpenConnection:%d UseDummy:%t EnableHalvornMLIntegration:%t SchemaValidationMode:%s}",
        conn, s.MaxOpenConnection, s.UseDummy, s.EnableHalvornMLIntegration, mode));
  } else {
    p.Write(base::Sprintf("{%s %d %t %t %s}", conn, s.MaxOpenConnection, s.UseDummy, s.EnableHalvornMLIntegration,
                          mode));
  }
}

// ---- Errors ----

base::Error NotConfiguredError(std::string_view service_id) {
  // Takes the error out of the result that the blackhole engine builds, so code and text are
  // defined in one place.
  return blackholeengine::NotConfiguredResult(service_id).Status->Err();
}

// Each hint part begins with its own space, as the final format puts none after the full stop. For
// service "a", local service "b" and schemas in z, c and d, the text is: no schema found for
// service "a". Local service_id is "b". Do you mean c, d or z?
base::Error NoSchemaError(std::string_view service_id, std::vector<std::string> with_schema,
                          std::string_view local_service_id) {
  std::string hint;
  if (!local_service_id.empty() && local_service_id != service_id) {
    hint = base::Sprintf(" Local service_id is %q.", local_service_id);
  }
  // The list comes in any order; sorting this function's own copy makes the message the same each
  // time.
  std::sort(with_schema.begin(), with_schema.end());
  if (with_schema.empty()) {
    hint += " No service has a schema.";
  } else if (with_schema.size() == 1) {
    hint += base::Sprintf(" Do you mean %s?", with_schema[0]);
  } else {
    std::string all_but_last;
    // Stops before the last name, which follows "or". Writing i + 1 < size() instead of i < size()
    // - 1 avoids unsigned wrap-around if the list were ever empty here.
    for (size_t i = 0; i + 1 < with_schema.size(); ++i) all_but_last += (i ? ", " : "") + with_schema[i];
    hint += base::Sprintf(" Do you mean %s or %s?", all_but_last, with_schema.back());
  }
  return result::Status{grpc::StatusCode::NOT_FOUND,
                        base::Sprintf("no schema found for service %q.%s", base::ClipForMessage(service_id), hint)}
      .Err();
}

bool IsLoopbackPeer(std::string_view peer) {
  std::string host, port;
  // A peer that does not split into host and port counts as remote, so CheckLoopbackPeer refuses
  // it.
  if (!http::SplitHostPort(peer, &host, &port)) return false;
  if (http::IsLoopbackHost(host)) return true;
  // An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d.
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  return false;
}

grpc::Status CheckLoopbackPeer(const http::CallContext& ctx) {
  std::string peer = http::CallPeer(ctx);
  if (IsLoopbackPeer(peer)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      base::Sprintf("the emulator answers this method for clients on this machine only, not for %q",
                                    peer));
}

// ---- IssueReporterVectorGenerator ----

base::Result<base::List> IssueReporterVectorGenerator::GenerateEmbedding(const request::Context& ctx,
                                                                          std::string_view model,
                                                                          std::string_view text) {
  // Returns before the tracker is reached: a missing generator is an error to the caller but,
  // unlike a failing one, not an issue.
  if (!inner_) return graphvector::ErrGeneratorNotFound();
  auto r = inner_->GenerateEmbedding(ctx, model, text);
  if (!r.ok()) {
    issue_tracker_->Report(apiemulator::EmulatorIssue::SORBEL_AI, apiemulator::EmulatorIssue::ALERT,
                           r.error().Message());
  }
  return r;
}

// ---- Server ----

void Server::SetLocal(std::string service_id, engineenv::SchemaValidationMode mode) {
  // Id and mode are replaced under one lock, but each getter locks on its own, so two getter calls
  // are not one snapshot.
  absl::MutexLock lock(&mu_);
  local_service_id_ = std::move(service_id);
  local_mode_ = mode;
}

std::string Server::LocalServiceID() const {
  absl::MutexLock lock(&mu_);
  return local_service_id_;
}

engineenv::SchemaValidationMode Server::LocalSchemaValidationMode() const {
  absl::MutexLock lock(&mu_);
  return local_mode_;
}

std::shared_ptr<ServiceState> Server::LookupService(const std::string& id) {
  {
    // The inner block ends the reader lock before the writer lock below is taken; absl::Mutex
    // cannot be upgraded, and locking it again while held would deadlock.
    absl::ReaderMutexLock lock(&mu_);
    auto it = services_.find(id);
    if (it != services_.end()) return it->second;
  }
  // Built outside the lock; a state another caller inserted meanwhile wins.
  auto fresh = std::make_shared<ServiceState>(id, options_);
  absl::MutexLock lock(&mu_);
  // If the id is already there, try_emplace leaves `fresh` unmoved. As `fresh` is declared before
  // the lock, the unused state is then destroyed after the lock is released.
  return services_.try_emplace(id, std::move(fresh)).first->second;
}

std::shared_ptr<ServiceState> Server::FindService(const std::string& id) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : it->second;
}

void Server::RemoveService(const std::string& id) {
  std::shared_ptr<ServiceState> removed;  // released outside the lock
  // Must stay below `removed`: locals are destroyed in reverse order, so the mutex is released
  // first and a last reference to the state is dropped without it.
  absl::MutexLock lock(&mu_);
  auto it = services_.find(id);
  if (it == services_.end()) return;
  // Callers that still hold the pointer keep the old state alive and can go on using it; only the
  // map forgets it.
  removed = std::move(it->second);
  services_.erase(it);
}

// Copies the pointers, so callers can work on the states without holding mu_. A state removed
// meanwhile stays valid in the copy.
std::vector<std::shared_ptr<ServiceState>> Server::Services() const {
  absl::ReaderMutexLock lock(&mu_);
  std::vector<std::shared_ptr<ServiceState>> out;
  out.reserve(services_.size());
  for (const auto& [id, state] : services_) out.push_back(state);
  return out;
}

void Server::ReportReload(const std::string& id) {
  LookupService(id)->issue_tracker().Report(apiemulator::EmulatorIssue::FILE_RELOAD,
                                            apiemulator::EmulatorIssue::NOTICE,
                                            base::Sprintf("Finished reloading schema for service %s.", id));
}

// The temporary pointer from env() lives until the full expression ends, so a reconfiguration
// cannot free the environment while the prelude is made.
std::string Server::PreludeGQL(const std::string& id) { return prelude::NonBuiltin(*LookupService(id)->env()); }

ev::ErrorsAndWarnings Server::LoadSources(const std::string& id, const source::Service& sources) {
  return LookupService(id)->LoadSources(sources);
}

bool Server::MigrationFailed(const std::string& id) const {
  absl::ReaderMutexLock lock(&mu_);
  // Searches the map directly, since LookupService would create a state for an unknown id.
  auto it = services_.find(id);
  return it != services_.end() && it->second->MigrationFailed();
}

void Server::SetDeployedSources(const std::string& id, source::Service sources) {
  LookupService(id)->SetDeployedSources(std::move(sources));
}

base::Error Server::Configure(const std::string& id, const Settings& settings) {
  return LookupService(id)->Configure(settings);
}

base::Error Server::MaybeUpdateSchemaValidation(const std::string& id, engineenv::SchemaValidationMode mode) {
  auto state = LookupService(id);
  // These are the settings last applied, not those of a configuration still waiting for its
  // database. A new state whose first connection is pending thus has an empty connection string
  // here and is left alone.
  Settings settings = state->settings();
  if (settings.ConnectionString.empty() || settings.SchemaValidationMode == mode) return base::Error();
  settings.SchemaValidationMode = mode;
  return state->Configure(settings);
}

base::Result<Server::WithSchema> Server::LookupServiceWithSchema(const std::string& id) {
  // A lookup that only reads makes no state: names made up by callers would
  // otherwise pile up for ever.
  if (auto state = FindService(id)) {
    // The engine is fetched once and returned with its own schema; a second engine() call could
    // give the engine of a newer configuration.
    auto engine = state->engine();
    if (auto schema = engine->Schema()) return WithSchema{state, engine, std::move(schema)};
  }
  std::vector<std::string> with_schema;
  // Services() returns a copy with mu_ released, which matters because LocalServiceID() below
  // takes mu_ itself.
  for (const auto& other : Services()) {
    if (other->engine()->Schema() != nullptr) with_schema.push_back(other->id());
  }
  return NoSchemaError(id, std::move(with_schema), LocalServiceID());
}

base::Result<std::shared_ptr<const compiler::Schema>> Server::LiveSchema(const std::string& id) {
  BASE_ASSIGN_OR_RETURN(auto found, LookupServiceWithSchema(id));
  return found.schema;
}

base::Result<std::string> Server::DataDump(const std::string& id) {
  // `found` holds the engine until the dump returns, so a reconfiguration meanwhile does not
  // release it.
  BASE_ASSIGN_OR_RETURN(auto found, LookupServiceWithSchema(id));
  // A dump runs to the end whoever asked for it.
  return found.engine->DataDump(request::Context());
}

base::Result<DeploymentMetadata> Server::DeploymentMetadata(const std::string& id) {
  BASE_ASSIGN_OR_RETURN(auto found, LookupServiceWithSchema(id));
  // The `struct` keyword is needed: inside the class, the method of the same name hides the type.
  struct DeploymentMetadata out;
  // A schema without a Model leaves the list empty, which ToValue writes as null.
  if (found.schema->Model != nullptr) {
    out.PrimaryDataSource.Postgres.RequiredExtensions = found.schema->Model->Metadata.RequiredExtensions;
  }
  return out;
}

grpc::Status Server::StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                         std::unique_ptr<http::StreamFeed>* feed) {
  // Comes before the lookup, so a refused caller creates no state.
  if (auto st = CheckLoopbackPeer(*ctx); !st.ok()) return st;
  std::string id = req->service_id().empty() ? LocalServiceID() : req->service_id();
  // Because the lookup creates a missing state, a client may subscribe before the service has
  // loaded anything.
  auto sub = LookupService(id)->error_tracker().Subscribe(req->document_path());
  return OpenSubscription<apiemulator::GetCompileErrorsResponse>(
      ctx, std::move(sub),
      [](const graphql::ErrorList& errs, apiemulator::GetCompileErrorsResponse* resp) {
        // An empty list still goes out as a message, one without errors.
        for (auto& e : converters::FromErrors(errs)) *resp->add_errors() = std::move(e);
      },
      feed);
}

grpc::Status Server::StreamEmulatorIssues(http::CallContext* ctx, const apiemulator::StreamEmulatorIssuesRequest* req,
                                          std::unique_ptr<http::StreamFeed>* feed) {
  if (auto st = CheckLoopbackPeer(*ctx); !st.ok()) return st;
  std::string id = req->service_id().empty() ? LocalServiceID() : req->service_id();
  // Covers the whole service, whereas compile errors are subscribed to by document path.
  auto sub = LookupService(id)->issue_tracker().Subscribe();
  return OpenSubscription<apiemulator::EmulatorIssuesResponse>(
      ctx, std::move(sub),
      [](const std::vector<apiemulator::EmulatorIssue>& issues, apiemulator::EmulatorIssuesResponse* resp) {
        // The list is const here, so each issue is copied into the response.
        for (const auto& i : issues) *resp->add_issues() = i;
      },
      feed);
}

grpc::Status Server::GetEmulatorInfo(http::CallContext* ctx, const apiemulator::GetEmulatorInfoRequest*,
                                     apiemulator::EmulatorInfo* resp) {
  if (auto st = CheckLoopbackPeer(*ctx); !st.ok()) return st;
  // Walks a snapshot, so the map is not locked while the answer is filled in; a service removed
  // meanwhile may still be listed.
  for (const auto& state : Services()) {
    auto* info = resp->add_services();
    info->set_service_id(state->id());
    // Passwords never leave the process, the emulator's own answers included.
    // A configuration still connecting shows what it connects to.
    info->set_connection_string(pg::MaskPassword(state->configured().ConnectionString));
  }
  return grpc::Status::OK;
}

}  // namespace tessaro::server
