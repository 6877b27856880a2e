#pragma once

// The settings of one emulated service (Env): who it is, which database it
// talks to, the PostgreSQL schema of its tables, how strictly migration treats
// that schema, the CEL environment of its expressions, the factories and
// generators execution calls out to, and its preview flags.
//
// An Env is assembled with Builder and shared by reference. Reconfiguring a
// service changes three of its settings in place (the database handle, the
// schema validation mode and the in-database embedding switch) while requests
// may be reading them, so those are read and written through accessors that
// are safe to use concurrently; everything else is fixed when it is built.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "core/engineapi/env/db.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/engineapi/request/context.h"
#include "core/resolver/resolver.h"
#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace cel {
class Env;
}  // namespace cel

namespace tessaro::engineenv {

// The identity of a service. The emulator's services have an empty project
// and the region "emulator".
struct ServiceKey {
  std::string ProjectID;
  std::string Region;
  std::string Service;

  // "project/region/service".
  std::string String() const;
};

// The key's text; empty for no key. Also what %v prints for a key reference.
std::string KeyString(const ServiceKey* key);
void GoFormat(base::Printer& p, const std::shared_ptr<const ServiceKey>& key, const base::FormatSpec& spec);

// How strictly migration treats the service's schema; UNSET when the project
// does not say.
enum class SchemaValidationMode { UNSET, STRICT, COMPATIBLE };
// "", "STRICT", "COMPATIBLE".
std::string_view Name(SchemaValidationMode mode);
// The mode named exactly by `text` ("" is UNSET); nullopt for other texts.
std::optional<SchemaValidationMode> ParseSchemaValidationMode(std::string_view text);

// Delivers webhook events. Nothing in the system sets or reads one yet.
class WebhookProvider {
 public:
  virtual ~WebhookProvider() = default;
  virtual base::Error Post(const request::Context& ctx, const base::Value& event) = 0;
};

// Computes text embeddings for vector fields.
class EmbeddingGenerator {
 public:
  virtual ~EmbeddingGenerator() = default;
  // The embedding of `text` with the model `model`; a list of numbers.
  virtual base::Result<base::List> GenerateEmbedding(const request::Context& ctx, std::string_view model,
                                                     std::string_view text) = 0;
};

class Env;

// The fields of an Env, to assemble one.
struct Builder {
  std::shared_ptr<const ServiceKey> Key;
  std::shared_ptr<engineenv::DB> DB;
  std::string SchemaName;
  engineenv::SchemaValidationMode SchemaValidationMode = engineenv::SchemaValidationMode::UNSET;
  std::shared_ptr<const ::cel::Env> CELEnv;
  std::shared_ptr<engineenv::WebhookProvider> WebhookProvider;
  resolver::ProviderFactory NewResolver;
  std::shared_ptr<EmbeddingGenerator> VectorGenerator;
  bool EnableHalvornMLIntegration = false;
  preview::Flags Previews;

  // The builder with Previews replaced: every flag of the table set to what
  // its stage implies in the emulator, then each explicit setting over it.
  [[nodiscard]] Builder InEmulator(const preview::Flags& explicit_flags) const;
  // As above; no set (null) means no explicit settings.
  [[nodiscard]] Builder InEmulator(const std::shared_ptr<const preview::Flags>& explicit_flags) const;

  // A new Env with the defaults filled in: SchemaName "public", the default
  // CEL environment, the log-only resolver factory.
  std::shared_ptr<Env> Build() const;
};

class Env {
 public:
  // Use Builder::Build.
  explicit Env(const Builder& b);
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Identity of the service; may be null.
  const std::shared_ptr<const ServiceKey> Key;

  // The connection pool; null when the service has no database (also after
  // reconfiguring it onto the in-memory database).
  std::shared_ptr<engineenv::DB> DB() const;
  void SetDB(std::shared_ptr<engineenv::DB> db);
  // Whether the service has a database.
  bool HasDB() const { return DB() != nullptr; }

  // The PostgreSQL schema that holds the service's tables.
  const std::string SchemaName;

  engineenv::SchemaValidationMode SchemaValidationMode() const { return mode_.load(); }
  void SetSchemaValidationMode(engineenv::SchemaValidationMode mode) { mode_.store(mode); }

  // The base environment that every CEL expression of the service extends.
  const std::shared_ptr<const ::cel::Env> CELEnv;
  const std::shared_ptr<engineenv::WebhookProvider> WebhookProvider;
  // Makes the custom-resolver provider of one request.
  const resolver::ProviderFactory NewResolver;
  // May be null.
  const std::shared_ptr<EmbeddingGenerator> VectorGenerator;

  // In-database embedding calls and the installation of their extension.
  bool EnableHalvornMLIntegration() const { return ml_.load(); }
  void SetEnableHalvornMLIntegration(bool on) { ml_.store(on); }

  // Explicit preview settings.
  const preview::Flags Previews;

  // The explicit setting of `flag`, else what its stage implies in the
  // backend (false outside the table).
  bool Has(std::string_view flag) const;

 private:
  mutable absl::Mutex mu_;
  std::shared_ptr<engineenv::DB> db_ ABSL_GUARDED_BY(mu_);
  std::atomic<engineenv::SchemaValidationMode> mode_;
  std::atomic<bool> ml_;
};

// The environment used where no service environment is at hand, built from
// an empty Builder: no key, no database, schema "public", no preview settings.
std::shared_ptr<const Env> DefaultEnv();

// Installs the base CEL environment that Build gives environments without one
// (the CEL integration calls it at start-up) and rebuilds DefaultEnv with it.
void SetDefaultCELEnv(std::shared_ptr<const ::cel::Env> cel_env);
std::shared_ptr<const ::cel::Env> DefaultCELEnv();

}  // namespace tessaro::engineenv
