/*
 * Turns a Builder, a plain value, into a shared Env by way of Build, and back by way of ToBuilder,
 * so that a variation of a live environment can be built without touching the original.
 * Process-wide defaults sit in one lazily created object behind a mutex. Build takes the default
 * CEL environment from it, so code that calls Build or DefaultEnv must not hold that mutex.
 * Service keys, validation modes and lists of missing objects are also put into words here.
 */
#include "core/engineapi/env/env.h"

#include "core/engineapi/env/copy.h"

namespace tessaro::engineenv {

namespace {

struct Defaults {
  absl::Mutex mu;
  std::shared_ptr<const cel::Env> cel_env ABSL_GUARDED_BY(mu);
  std::shared_ptr<const Env> env ABSL_GUARDED_BY(mu);
};

Defaults& TheDefaults() {
  // Never deleted, so the mutex and the cached environments stay usable while other statics are
  // destroyed at exit.
  static Defaults* d = new Defaults;
  return *d;
}

}  // namespace

std::string ServiceKey::String() const { return base::Sprintf("%s/%s/%s", ProjectID, Region, Service); }

std::string KeyString(const ServiceKey* key) { return key == nullptr ? "" : key->String(); }

void GoFormat(base::Printer& p, const std::shared_ptr<const ServiceKey>& key, const base::FormatSpec& spec) {
  p.String(KeyString(key.get()), spec, "*engineenv.ServiceKey");
}

std::string_view Name(SchemaValidationMode mode) {
  switch (mode) {
    case SchemaValidationMode::UNSET:
      return "";
    case SchemaValidationMode::STRICT:
      return "STRICT";
    case SchemaValidationMode::COMPATIBLE:
      return "COMPATIBLE";
  }
  return "";
}

std::optional<SchemaValidationMode> ParseSchemaValidationMode(std::string_view text) {
  // A mode added to the enum must join this list as well as Name, or its text is not parsed.
  for (SchemaValidationMode m :
       {SchemaValidationMode::UNSET, SchemaValidationMode::STRICT, SchemaValidationMode::COMPATIBLE}) {
    if (text == Name(m)) return m;
  }
  return std::nullopt;
}

Builder Builder::InEmulator(const preview::Flags& explicit_flags) const {
  Builder out = *this;
  out.Previews = preview::Flags();
  // Each flag of the table gets an entry, so Has finds a setting for it and does not fall back to
  // its backend stage. The explicit flags follow because the later Set has to win.
  for (const auto& [name, stage] : preview::AllFlags()) out.Previews.Set(name, stage.InEmulator());
  for (const auto& [name, on] : explicit_flags) out.Previews.Set(name, on);
  return out;
}

Builder Builder::InEmulator(const std::shared_ptr<const preview::Flags>& explicit_flags) const {
  return InEmulator(explicit_flags ? *explicit_flags : preview::Flags());
}

std::shared_ptr<Env> Builder::Build() const {
  // The defaults go into a copy, so the same Builder can be changed and built again.
  Builder b = *this;
  if (b.SchemaName.empty()) b.SchemaName = "public";
  if (!b.CELEnv) b.CELEnv = DefaultCELEnv();
  if (!b.NewResolver) b.NewResolver = resolver::DefaultProviderFactory();
  return std::make_shared<Env>(b);
}

Env::Env(const Builder& b)
    : Key(b.Key),
      SchemaName(b.SchemaName),
      CELEnv(b.CELEnv),
      WebhookProvider(b.WebhookProvider),
      NewResolver(b.NewResolver),
      VectorGenerator(b.VectorGenerator),
      Previews(b.Previews),
      db_(b.DB),
      mode_(b.SchemaValidationMode),
      ml_(b.EnableHalvornMLIntegration) {}

std::shared_ptr<engineenv::DB> Env::DB() const {
  absl::ReaderMutexLock lock(&mu_);
  return db_;
}

void Env::SetDB(std::shared_ptr<engineenv::DB> db) {
  {
    absl::MutexLock lock(&mu_);
    db_.swap(db);
  }
  // `db` now holds the old handle; its last owner may close it, which is
  // better done outside the lock.
}

Builder ToBuilder(const Env& env) {
  Builder b;
  // One name per field of Builder: a new field makes this fail to compile
  // until it is carried below.
  auto& [key, db, schema_name, schema_validation_mode, cel_env, webhook_provider, new_resolver, vector_generator,
         enable_ml, previews] = b;
  key = env.Key;
  // The accessors give the values in force now, not those of the original build. Each read is
  // atomic by itself, not together with the others.
  db = env.DB();
  schema_name = env.SchemaName;
  schema_validation_mode = env.SchemaValidationMode();
  cel_env = env.CELEnv;
  webhook_provider = env.WebhookProvider;
  new_resolver = env.NewResolver;
  vector_generator = env.VectorGenerator;
  enable_ml = env.EnableHalvornMLIntegration();
  previews = env.Previews;
  return b;
}

bool Env::Has(std::string_view flag) const {
  // An explicit false ends the search here just as true does.
  if (const bool* on = Previews.Find(flag)) return *on;
  return preview::StageOf(flag).InBackend();
}

std::shared_ptr<const Env> DefaultEnv() {
  Defaults& d = TheDefaults();
  {
    absl::ReaderMutexLock lock(&d.mu);
    if (d.env) return d.env;
  }
  // Built without the lock because Build calls DefaultCELEnv, which locks the same non-reentrant
  // mutex. Two callers may both build; the first to store wins and both return its object.
  std::shared_ptr<const Env> built = Builder().Build();
  absl::MutexLock lock(&d.mu);
  if (!d.env) d.env = std::move(built);
  return d.env;
}

void SetDefaultCELEnv(std::shared_ptr<const cel::Env> cel_env) {
  Defaults& d = TheDefaults();
  {
    absl::MutexLock lock(&d.mu);
    d.cel_env = std::move(cel_env);
    // The cached environment carries the previous CEL environment, so it is dropped. Callers that
    // still hold it keep it alive.
    d.env = nullptr;
  }
  // Called after the lock is released, since DefaultEnv takes it again.
  DefaultEnv();
}

std::shared_ptr<const cel::Env> DefaultCELEnv() {
  Defaults& d = TheDefaults();
  absl::ReaderMutexLock lock(&d.mu);
  return d.cel_env;
}

std::string DescribeMissing(const std::vector<MissingObject>& objects) {
  std::string out;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Three objects read "a, b and c": i = 1 puts ", " before b, and i = 2, the last, puts " and "
    // before c.
    if (i > 0) out += i + 1 == objects.size() ? " and " : ", ";
    const MissingObject& o = objects[i];
    const std::string table = o.schema.empty() ? o.table : o.schema + "." + o.table;
    out += o.column.empty() ? base::Sprintf("the table %q", table)
                            : base::Sprintf("the column %q of the table %q", o.column, table);
  }
  return out;
}

std::string MissingSchemaError::Message() const {
  return base::Sprintf(
      "%s that the schema declares %s missing from the database; the server migrates the schema again at its next "
      "reload",
      DescribeMissing(objects), objects.size() == 1 ? "is" : "are");
}

}  // namespace tessaro::engineenv
