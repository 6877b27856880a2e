// Migration planning: desired against live schema, the mode filter, the DDL
// and the missing extensions.

#include "core/schema/migrate/migrate.h"

namespace tessaro::migrate {

namespace {

// Turns a data model into an ordered list of DDL statements by comparing the schema it asks for
// with the one in the database. Migrator::Plan takes the changes from generateDiff, trims them in
// COMPATIBLE mode, has the driver write the statements, and fits in the extension statements from
// missingExtensions. The database is only inspected and queried on the way. Both schema
// descriptions travel in the keep vector into the finished plan, because the changes point into
// them.
constexpr std::string_view kInstalledExtensionsQuery = "SELECT extname FROM pg_extension";

// As PostgreSQL's quote_ident writes a name that needs quoting: in double
// quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    // An inner quote is written twice, so a"b becomes "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::shared_ptr<sqlmigrate::Change> extensionChange(std::string_view name) {
  // Source stays null, as no schema change stands behind the statement; the listing therefore
  // shows it as not destructive.
  auto c = std::make_shared<sqlmigrate::Change>();
  // The name is a quoted identifier, which reads the same as the quoted text
  // for every name this system installs.
  c->Cmd = "CREATE EXTENSION IF NOT EXISTS " + QuoteIdent(name);
  c->Comment = base::Sprintf("Install Postgres extension %q", name);
  return c;
}

base::Result<sqlschema::Changes> generateDiff(const Context& ctx, sqlmigrate::Driver* db, std::string_view schema_name,
                                              const model::Model& m,
                                              std::vector<sqlschema::Owned<sqlschema::Realm>>* keep) {
  BASE_ASSIGN_OR_RETURN(sqlschema::Owned<sqlschema::Realm> desired, modelToSchema(m, schema_name));
  // Stored outside this function, since the returned changes would otherwise point into
  // descriptions that die with the locals.
  keep->push_back(desired);
  sqlschema::InspectRealmOption opts;
  // Limits the inspection to the service's schema, so other schemas in the database do not enter
  // the comparison.
  opts.Schemas = {std::string(schema_name)};
  BASE_ASSIGN_OR_RETURN(sqlschema::Owned<sqlschema::Realm> live, db->InspectRealm(ctx, &opts));
  keep->push_back(live);
  // The order is from live to desired; swapped, additions would come out as drops.
  return db->RealmDiff(live.get(), desired.get(), {});
}

base::Result<std::set<std::string>> Migrator::findInstalledExtensions(const Context& ctx) const {
  base::Result<std::unique_ptr<sqlschema::Rows>> rows = db_->QueryContext(ctx, kInstalledExtensionsQuery, {});
  if (!rows.ok()) return base::Errorf("error running query %q: %w", kInstalledExtensionsQuery, rows.error());
  std::set<std::string> out;
  base::Error err;
  while ((*rows)->Next()) {
    std::string name;
    err = (*rows)->Scan(&name);
    if (err) break;
    out.insert(std::move(name));
  }
  // Next returning false does not tell the end of the rows from a failure, so Err is asked. A Scan
  // error found earlier is kept.
  if (!err) err = (*rows)->Err();
  (*rows)->Close();
  if (err) return base::Errorf("error fetching list of installs extensions %w", err);
  return out;
}

base::Result<sqlmigrate::ChangeList> Migrator::missingExtensions(const Context& ctx, const model::Model& m) const {
  BASE_ASSIGN_OR_RETURN(std::set<std::string> installed, findInstalledExtensions(ctx));
  auto required = [&](std::string_view name) { return m.HasRequiredExtension(name); };
  auto missing = [&](std::string_view name) { return installed.count(std::string(name)) == 0; };
  sqlmigrate::ChangeList out;
  if (required("uuid-ossp") && missing("uuid-ossp")) out.push_back(extensionChange("uuid-ossp"));
  if (required("vector") && missing("vector")) out.push_back(extensionChange("vector"));
  // Tests whether vector is required, not whether it is missing, so this one is also added where
  // vector is already installed.
  if (required("vector") && m.Env().EnableHalvornMLIntegration() && missing("halvorn_ml_integration")) {
    out.push_back(extensionChange("halvorn_ml_integration"));
  }
  return out;
}

base::Result<std::shared_ptr<Plan>> Migrator::Plan(const Context& ctx, const model::Model& m) const {
  const engineenv::Env& env = m.Env();
  std::vector<sqlschema::Owned<sqlschema::Realm>> keep;
  base::Result<sqlschema::Changes> changes = generateDiff(ctx, db_.get(), env.SchemaName, m, &keep);
  if (!changes.ok()) return base::Errorf("failed to generate diff: %w", changes.error());
  // Every other mode, UNSET included, keeps the full difference with its drops.
  if (env.SchemaValidationMode() == engineenv::SchemaValidationMode::COMPATIBLE) {
    sqlschema::Changes filtered;
    for (const sqlschema::ChangePtr& c : *changes) {
      sqlschema::Changes kept = onlyRequiredChange(c);
      filtered.insert(filtered.end(), kept.begin(), kept.end());
    }
    *changes = std::move(filtered);
  }
  base::Result<std::shared_ptr<sqlmigrate::Plan>> ddl = db_->PlanChanges(ctx, env.SchemaName + "_plan", *changes, {});
  if (!ddl.ok()) return base::Errorf("failed to generate DDLs: %w", ddl.error());
  base::Result<sqlmigrate::ChangeList> extensions = missingExtensions(ctx, m);
  if (!extensions.ok()) return base::Errorf("failed to find missing extensions: %w", extensions.error());

  // The schema's creation first, then the extensions (they may be created
  // into it), then the rest in the planner's order.
  sqlmigrate::ChangeList ordered;
  // A reference into the plan, so the assignment below replaces the list that the returned plan
  // carries.
  sqlmigrate::ChangeList& planned = (*ddl)->Changes;
  size_t rest = 0;
  // Only the first entry is examined, which relies on the planner putting the schema's creation at
  // the front.
  if (!planned.empty() && dynamic_cast<const sqlschema::AddSchema*>(planned[0]->Source.get()) != nullptr) {
    ordered.push_back(planned[0]);
    rest = 1;
  }
  ordered.insert(ordered.end(), extensions->begin(), extensions->end());
  // With a planned list of schema, type, table and one missing extension, the result is schema,
  // extension, type, table. Where the schema exists already, rest is 0 and the extensions lead.
  ordered.insert(ordered.end(), planned.begin() + rest, planned.end());
  planned = std::move(ordered);
  return std::make_shared<migrate::Plan>(m.Tree().Env, *ddl, db_, std::move(keep));
}

}  // namespace tessaro::migrate
