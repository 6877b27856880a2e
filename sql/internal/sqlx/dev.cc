/*
 * Creates a described realm or schema in a scratch database and reads it back through inspection.
 * Both public methods run their work inside restoring, which takes a snapshot first and restores
 * it afterwards. The realm path creates the schemas under their own names, while the schema path
 * moves everything into the connection's current schema and puts the original name on the result.
 * Each path builds one change list, applies it, and only then inspects.
 */
#include "sql/internal/sqlx/dev.h"

#include <memory>

namespace tessaro::sqlx {

using namespace sqlschema;

namespace {

template <class C>
ChangePtr WithClause(std::shared_ptr<C> c) {
  // The clause is allocated in the change's own arena, so it stays valid for as long as the change
  // does. It lets creation pass when the object already exists.
  c->Extra.push_back(c->Owned().template New<IfNotExists>());
  return c;
}

void AddTableChanges(Changes& changes, Table* t) {
  // The table goes ahead of its triggers, since a trigger can only be created on an existing
  // table.
  changes.push_back(std::make_shared<AddTable>(t));
  for (Trigger* tr : t->Triggers) changes.push_back(std::make_shared<AddTrigger>(tr));
}

void AddViewChanges(Changes& changes, View* v) {
  changes.push_back(std::make_shared<AddView>(v));
  for (Trigger* tr : v->Triggers) changes.push_back(std::make_shared<AddTrigger>(tr));
}

// A copy of the attribute in `arena` for the kinds a schema carries; other
// kinds are shared with the caller's description.
Attr* CopyAttr(Arena& arena, Attr* a) {
  if (auto* c = dynamic_cast<Comment*>(a)) return arena.New<Comment>(*c);
  if (auto* c = dynamic_cast<Charset*>(a)) return arena.New<Charset>(*c);
  if (auto* c = dynamic_cast<Collation*>(a)) return arena.New<Collation>(*c);
  return a;
}

}  // namespace

base::Error DevDriver::restoring(const Context& ctx, const std::function<base::Error()>& body) {
  // A failed snapshot returns here, before `body` has touched the database.
  BASE_ASSIGN_OR_RETURN(sqlmigrate::RestoreFunc restore, ScratchDriver->Snapshot(ctx));
  base::Error err = body();
  // Restoring happens whether or not `body` succeeded. When both fail, the body's error is the
  // wrapped one, so callers can still test for it, and the restore error is added as text.
  if (base::Error rerr = restore(ctx)) {
    err = err ? base::Errorf("%w: %v", err, rerr) : rerr;
  }
  return err;
}

base::Error DevDriver::NormalizeRealm(const Context& ctx, Realm* r, Owned<Realm>* out) {
  return restoring(ctx, [&] { return applyAndInspectRealm(ctx, r, out); });
}

base::Error DevDriver::NormalizeSchema(const Context& ctx, Schema* s, Owned<Schema>* out) {
  return restoring(ctx, [&] { return applyAndInspectSchema(ctx, s, out); });
}

base::Error DevDriver::applyAndInspectRealm(const Context& ctx, Realm* r, Owned<Realm>* out) {
  Changes changes;
  for (Object* o : r->Objects) changes.push_back(WithClause(std::make_shared<AddObject>(o)));
  InspectRealmOption opts;
  for (Schema* s : r->Schemas) {
    // Collecting the names limits the later inspection to the described schemas, leaving out
    // others that the scratch database holds.
    opts.Schemas.push_back(s->Name);
    changes.push_back(WithClause(std::make_shared<AddSchema>(s)));
    for (Table* t : s->Tables) AddTableChanges(changes, t);
    for (View* v : s->Views) AddViewChanges(changes, v);
    for (Object* o : s->Objects) changes.push_back(std::make_shared<AddObject>(o));
    for (Func* f : s->Funcs) changes.push_back(std::make_shared<AddFunc>(f));
    for (Proc* p : s->Procs) changes.push_back(std::make_shared<AddProc>(p));
  }
  BASE_RETURN_IF_ERROR(ScratchDriver->ApplyChanges(ctx, changes, {}));
  BASE_ASSIGN_OR_RETURN(*out, ScratchDriver->InspectRealm(ctx, &opts));
  return {};
}

base::Error DevDriver::applyAndInspectSchema(const Context& ctx, Schema* s, Owned<Schema>* out) {
  InspectOptions only_schema;
  only_schema.Mode = InspectSchemas;
  // The empty name selects the connection's current schema, and the mode asks for the schema
  // record without its contents.
  BASE_ASSIGN_OR_RETURN(Owned<Schema> current, ScratchDriver->InspectSchema(ctx, "", &only_schema));

  // The attribute comparison runs on two fresh records named alike.
  Arena scratch;
  Schema* from = scratch.New<Schema>(current->Name);
  from->Attrs = current->Attrs;
  Schema* to = scratch.New<Schema>(current->Name);
  to->Attrs = s->Attrs;
  // With equal names and no tables on either side, only the attributes can differ. The resulting
  // changes go first in the list, ahead of the objects.
  BASE_ASSIGN_OR_RETURN(Changes changes, ScratchDriver->SchemaDiff(from, to, {}));

  // The name has to be saved before the next line overwrites it, because the result gets it back
  // after inspection.
  std::string name = s->Name;
  s->Name = current->Name;
  for (Table* t : s->Tables) {
    if (t->Schema != s) t->Schema = s;
    for (Column* c : t->Columns) {
      // A column may have no type, and only enum types are repointed; they would otherwise still
      // refer to the schema they were described in.
      auto* e = c->Type != nullptr ? dynamic_cast<EnumType*>(c->Type->Type) : nullptr;
      if (e != nullptr && e->Schema != s) e->Schema = s;
    }
    AddTableChanges(changes, t);
  }
  for (View* v : s->Views) {
    if (v->Schema != s) v->Schema = s;
    AddViewChanges(changes, v);
  }
  for (Object* o : s->Objects) {
    // The hook runs before the object's change is queued, so its edits are in place when the
    // changes are applied.
    if (AdjustObject) AdjustObject(s, o);
    changes.push_back(std::make_shared<AddObject>(o));
  }
  for (Func* f : s->Funcs) changes.push_back(std::make_shared<AddFunc>(f));
  for (Proc* p : s->Procs) changes.push_back(std::make_shared<AddProc>(p));

  // Unqualified statements land in the connection's current schema.
  BASE_RETURN_IF_ERROR(ScratchDriver->ApplyChanges(ctx, changes, {[](sqlmigrate::PlanOptions& o) {
                                                     o.SchemaQualifier = "";
                                                     o.Mode = sqlmigrate::PlanModeInPlace;
                                                   }}));
  BASE_ASSIGN_OR_RETURN(Owned<Schema> got, ScratchDriver->InspectSchema(ctx, "", nullptr));
  got->Name = name;
  // The given attributes are laid over the inspected ones. Copies go into the result's arena, so
  // they live as long as the result.
  for (Attr* a : s->Attrs) ReplaceOrAppend(&got->Attrs, CopyAttr(ArenaOf(got.get()), a));
  *out = got;
  return {};
}

}  // namespace tessaro::sqlx
