/*
 * Puts schema changes into an order in which they can run, then checks or runs the plan made from
 * them. DetachCycles looks at foreign keys between tables: it builds a graph of table names, walks
 * it depth first, and either sorts by the walk or, on a cycle, moves keys into separate table
 * changes. SortChanges asks dependsOn about each pair of changes and emits dependencies first.
 * Both return new lists and leave the input records unmodified. The rest are independent steps: a
 * scope check, two passes over a finished plan, and a loop that executes one.
 */
#include "sql/internal/sqlx/plan.h"

#include <glog/logging.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace tessaro::sqlx {

// The model's records are this file's vocabulary.
using namespace sqlschema;

namespace {

// Yields null when the change is of another kind, so callers chain these casts as a type switch.
// The pointer is borrowed and lives no longer than the change.
template <class T>
T* As(const ChangePtr& c) {
  return dynamic_cast<T*>(c.get());
}

// Both absent, or both present with equal names.
bool SameSchema(const Schema* a, const Schema* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Name == b->Name;
}

bool SameNamed(std::string_view n1, const Schema* s1, std::string_view n2, const Schema* s2) {
  return n1 == n2 && SameSchema(s1, s2);
}

// The object's schema is present and named `name`.
bool InSchema(const Schema* s, const std::string& name) { return s != nullptr && s->Name == name; }

// Compares addresses, not names: a dependency is found when the list holds the very record that
// the change carries.
bool Contains(const std::vector<Object*>& list, const Object* o) {
  return std::find(list.begin(), list.end(), o) != list.end();
}

// The column type is `t`, or unwraps (arrays, domains) to it.
bool dependsOnT(Type* c, const Type* t) {
  if (c == nullptr || t == nullptr) return false;
  return c == t || UnderlyingType(c) == t;
}

bool ColumnsDependOn(const std::vector<Column*>& columns, const Type* t) {
  for (const Column* c : columns) {
    if (c->Type != nullptr && dependsOnT(c->Type->Type, t)) return true;
  }
  return false;
}

bool ArgsDependOn(const std::vector<FuncArg>& args, const Type* t) {
  for (const FuncArg& a : args) {
    if (dependsOnT(a.Type, t)) return true;
  }
  return false;
}

// The change adds an object that is on `deps`.
bool depOfAdd(const ChangePtr& c, const std::vector<Object*>& deps) {
  if (auto* x = As<AddTable>(c)) return Contains(deps, x->T);
  // A modified table counts as well as an added one, so a dependent object waits until the table
  // has its new shape.
  if (auto* x = As<ModifyTable>(c)) return Contains(deps, x->T);
  if (auto* x = As<AddView>(c)) return Contains(deps, x->V);
  if (auto* x = As<AddFunc>(c)) return Contains(deps, x->F);
  if (auto* x = As<AddProc>(c)) return Contains(deps, x->P);
  if (auto* x = As<AddTrigger>(c)) return Contains(deps, x->T);
  if (auto* x = As<AddObject>(c)) return Contains(deps, x->O);
  return false;
}

bool TriggersDependOn(const std::vector<Trigger*>& triggers, const Object* o) {
  for (const Trigger* t : triggers) {
    if (Contains(t->Deps, o)) return true;
  }
  return false;
}

// The change drops something that depends on `o`.
bool depOfDrop(const ChangePtr& c, const Object* o) {
  if (auto* x = As<DropFunc>(c)) return Contains(x->F->Deps, o);
  if (auto* x = As<DropProc>(c)) return Contains(x->P->Deps, o);
  if (auto* x = As<DropTrigger>(c)) return Contains(x->T->Deps, o);
  // A dropped table takes its triggers along, so what those triggers use counts as used by the
  // drop itself.
  if (auto* x = As<DropTable>(c)) return Contains(x->T->Deps, o) || TriggersDependOn(x->T->Triggers, o);
  if (auto* x = As<DropView>(c)) return Contains(x->V->Deps, o) || TriggersDependOn(x->V->Triggers, o);
  return false;
}

// The column type carried by an AddObject, or null.
Type* AddedType(const ChangePtr& c) {
  auto* add = As<AddObject>(c);
  return add != nullptr ? dynamic_cast<Type*>(add->O) : nullptr;
}

template <class Fn>
bool AnyChange(const Changes& changes, Fn fn) {
  return std::any_of(changes.begin(), changes.end(), fn);
}

bool AddsFKTo(const Changes& changes, const Table* parent) {
  return AnyChange(changes, [&](const ChangePtr& c) {
    auto* add = As<AddForeignKey>(c);
    return add != nullptr && SameTable(add->F->RefTable, parent);
  });
}

// The parent test is passed in so that dropping one table and dropping a whole schema can share
// the search. It may be called with a null RefTable and has to cope with that.
bool DropsFKTo(const Changes& changes, const std::function<bool(const Table*)>& parent) {
  return AnyChange(changes, [&](const ChangePtr& c) {
    auto* drop = As<DropForeignKey>(c);
    return drop != nullptr && parent(drop->F->RefTable);
  });
}

bool FKsTo(const Table* t, const std::function<bool(const Table*)>& parent) {
  return std::any_of(t->ForeignKeys.begin(), t->ForeignKeys.end(),
                     [&](const ForeignKey* fk) { return parent(fk->RefTable); });
}

// Whether a depends on the object change b through the Depender hook.
bool HookDepends(const ChangePtr& a, const ChangePtr& b) {
  // A change of any other kind gives null, and dynamic_cast of null is null, so the hook is then
  // skipped. For a modification the new object answers.
  auto object = [](const ChangePtr& c) -> Object* {
    if (auto* x = As<AddObject>(c)) return x->O;
    if (auto* x = As<DropObject>(c)) return x->O;
    if (auto* x = As<ModifyObject>(c)) return x->To;
    return nullptr;
  };
  // Either side may claim the order: a's object can say it needs b, and b's object can say that a
  // needs it. Each is passed its own change first.
  if (auto* d = dynamic_cast<Depender*>(object(a)); d != nullptr && d->DependsOn(a.get(), b.get())) return true;
  if (auto* d = dynamic_cast<Depender*>(object(b)); d != nullptr && d->DependencyOf(b.get(), a.get())) return true;
  return false;
}

bool addTableDepends(Table* t, const ChangePtr& b) {
  if (auto* s = As<AddSchema>(b)) return t->Schema != nullptr && t->Schema->Name == s->S->Name;
  if (Type* typ = AddedType(b)) {
    if (ColumnsDependOn(t->Columns, typ)) return true;
  } else if (auto* u = As<AddTable>(b)) {
    if (FKsTo(t, [&](const Table* p) { return SameTable(p, u->T); })) return true;
  } else if (auto* u = As<ModifyTable>(b)) {
    // A change of the same table is left out because it has to follow the creation. If a table is
    // added with a key to itself and also modified, counting that key would make the two changes
    // wait for each other, and SortChanges, starting at the creation, would emit the modification
    // first.
    bool same = u->T->Name == t->Name && SameSchema(u->T->Schema, t->Schema);
    if (!same && FKsTo(t, [&](const Table* p) { return SameTable(p, u->T); })) return true;
  } else if (auto* u = As<DropTable>(b)) {
    return SameTable(t, u->T);
  }
  return depOfAdd(b, t->Deps);
}

bool modifyTableDepends(ModifyTable* a, const ChangePtr& b) {
  if (auto* u = As<AddTable>(b)) return SameTable(a->T, u->T) || AddsFKTo(a->Changes, u->T);
  // Two modified tables are tied when this one adds a foreign key whose referenced columns include
  // one that the other adds. For a key from t to the column extra of p, the change that adds extra
  // goes first; without such a column this test puts no order between them.
  if (auto* u = As<ModifyTable>(b); u != nullptr && u->T != a->T) {
    return AnyChange(a->Changes, [&](const ChangePtr& c) {
      auto* add = As<AddForeignKey>(c);
      if (add == nullptr || !SameTable(add->F->RefTable, u->T)) return false;
      return AnyChange(u->Changes, [&](const ChangePtr& bc) {
        auto* col = As<AddColumn>(bc);
        return col != nullptr &&
               std::find(add->F->RefColumns.begin(), add->F->RefColumns.end(), col->C) != add->F->RefColumns.end();
      });
    });
  }
  if (Type* typ = AddedType(b)) {
    bool uses = AnyChange(a->Changes, [&](const ChangePtr& c) {
      if (auto* add = As<AddColumn>(c)) return ColumnsDependOn({add->C}, typ);
      if (auto* mod = As<ModifyColumn>(c)) return ColumnsDependOn({mod->To}, typ);
      return false;
    });
    if (uses) return true;
  }
  return depOfAdd(b, a->T->Deps);
}

bool dropTableDepends(Table* t, const ChangePtr& b) {
  if (auto* u = As<ModifyTable>(b)) return DropsFKTo(u->Changes, [&](const Table* p) { return SameTable(p, t); });
  if (auto* tr = As<DropTrigger>(b)) {
    if (tr->T->Table == t) return true;
  } else if (auto* u = As<DropTable>(b)) {
    if (FKsTo(u->T, [&](const Table* p) { return SameTable(p, t); })) return true;
  }
  return depOfDrop(b, t);
}

bool dropSchemaDepends(Schema* s, const ChangePtr& b) {
  const std::string& name = s->Name;
  // The schema waits for changes to tables inside it and for the removal of keys that point into
  // it from elsewhere. The null check covers keys without a referenced table.
  auto in = [&](const Table* p) { return p != nullptr && InSchema(p->Schema, name); };
  if (auto* u = As<ModifyTable>(b)) return InSchema(u->T->Schema, name) || DropsFKTo(u->Changes, in);
  if (auto* u = As<DropTable>(b)) return InSchema(u->T->Schema, name) || FKsTo(u->T, in);
  if (auto* u = As<DropView>(b)) return InSchema(u->V->Schema, name);
  if (auto* u = As<DropFunc>(b)) return InSchema(u->F->Schema, name);
  if (auto* u = As<DropProc>(b)) return InSchema(u->P->Schema, name);
  return false;
}

bool dropObjectDepends(Object* o, const ChangePtr& b) {
  auto* t = dynamic_cast<Type*>(o);
  // Among generic objects, types alone get an order here; any other object drop relies on the
  // Depender hook, asked earlier in dependsOn.
  if (t == nullptr) return false;
  if (auto* u = As<ModifyTable>(b)) {
    return AnyChange(u->Changes, [&](const ChangePtr& c) {
      auto* drop = As<DropColumn>(c);
      return drop != nullptr && ColumnsDependOn({drop->C}, t);
    });
  }
  if (auto* u = As<DropFunc>(b)) return Contains(u->F->Deps, o) || u->F->Ret == t || ArgsDependOn(u->F->Args, t);
  if (auto* u = As<DropProc>(b)) return Contains(u->P->Deps, o) || ArgsDependOn(u->P->Args, t);
  if (auto* u = As<DropTable>(b)) return TriggersDependOn(u->T->Triggers, o) || ColumnsDependOn(u->T->Columns, t);
  if (auto* u = As<DropView>(b)) return TriggersDependOn(u->V->Triggers, o);
  return false;
}

// Whether a must come after b.
bool dependsOn(const ChangePtr& a, const ChangePtr& b) {
  // The hook can only add an order: a no from it leaves the built-in rules below to decide.
  if (HookDepends(a, b)) return true;
  if (auto* x = As<AddTable>(a)) return addTableDepends(x->T, b);
  if (auto* x = As<ModifyTable>(a)) return modifyTableDepends(x, b);
  if (auto* x = As<DropTable>(a)) return dropTableDepends(x->T, b);
  if (auto* x = As<DropSchema>(a)) return dropSchemaDepends(x->S, b);
  if (auto* x = As<DropObject>(a)) return dropObjectDepends(x->O, b);
  if (auto* x = As<AddView>(a)) {
    View* v = x->V;
    if (auto* s = As<AddSchema>(b)) return v->Schema != nullptr && v->Schema->Name == s->S->Name;
    // Replacing a view by a drop and an addition works when the drop runs first, hence the match
    // by name rather than by record.
    if (auto* w = As<DropView>(b)) return SameNamed(v->Name, v->Schema, w->V->Name, w->V->Schema);
    return depOfAdd(b, v->Deps);
  }
  if (auto* x = As<ModifyView>(a)) {
    if (auto* w = As<AddView>(b)) return SameNamed(x->From->Name, x->From->Schema, w->V->Name, w->V->Schema);
    return depOfAdd(b, x->To->Deps);
  }
  if (auto* x = As<DropView>(a)) {
    if (auto* tr = As<DropTrigger>(b); tr != nullptr && tr->T->View == x->V) return true;
    return depOfDrop(b, x->V);
  }
  if (auto* x = As<AddFunc>(a)) {
    Func* f = x->F;
    if (auto* g = As<DropFunc>(b)) return SameNamed(f->Name, f->Schema, g->F->Name, g->F->Schema);
    if (auto* s = As<AddSchema>(b)) return f->Schema != nullptr && f->Schema->Name == s->S->Name;
    if (Type* t = AddedType(b); t != nullptr && (f->Ret == t || ArgsDependOn(f->Args, t))) return true;
    return depOfAdd(b, f->Deps);
  }
  if (auto* x = As<ModifyFunc>(a)) {
    if (auto* g = As<AddFunc>(b); g != nullptr && SameNamed(x->From->Name, x->From->Schema, g->F->Name, g->F->Schema)) {
      return true;
    }
    return depOfAdd(b, x->To->Deps);
  }
  if (auto* x = As<DropFunc>(a)) return depOfDrop(b, x->F);
  if (auto* x = As<AddProc>(a)) {
    Proc* p = x->P;
    if (auto* s = As<AddSchema>(b)) return p->Schema != nullptr && p->Schema->Name == s->S->Name;
    if (Type* t = AddedType(b)) return ArgsDependOn(p->Args, t);
    if (auto* q = As<DropProc>(b)) return SameNamed(p->Name, p->Schema, q->P->Name, q->P->Schema);
    // Like every other added object, a procedure follows what it depends on.
    return depOfAdd(b, p->Deps);
  }
  if (auto* x = As<ModifyProc>(a)) {
    if (auto* q = As<AddProc>(b); q != nullptr && SameNamed(x->From->Name, x->From->Schema, q->P->Name, q->P->Schema)) {
      return true;
    }
    return depOfAdd(b, x->To->Deps);
  }
  if (auto* x = As<DropProc>(a)) return depOfDrop(b, x->P);
  if (auto* x = As<AddTrigger>(a)) {
    if (auto* u = As<AddTable>(b)) return x->T->Table == u->T;
    if (auto* w = As<AddView>(b)) return x->T->View == w->V;
    return depOfAdd(b, x->T->Deps);
  }
  if (auto* x = As<ModifyTrigger>(a)) return depOfAdd(b, x->To->Deps) || depOfDrop(b, x->From);
  if (auto* x = As<DropTrigger>(a)) return depOfDrop(b, x->T);
  return false;
}

// ---- foreign-key cycles ----

base::Error checkFK(const ForeignKey* fk) {
  // Gathers what is absent into one message instead of stopping at the first gap. Passing this
  // check is what lets later code read RefTable without a null test.
  std::vector<std::string> missing;
  if (fk->Table == nullptr) missing.push_back("child table");
  if (fk->Columns.empty()) missing.push_back("child columns");
  if (fk->RefTable == nullptr) missing.push_back("parent table");
  if (fk->RefColumns.empty()) missing.push_back("parent columns");
  if (missing.empty()) return {};
  return base::Errorf("missing %q for foreign key: %q", missing, fk->Symbol);
}

using DepMap = std::map<std::string, std::vector<Table*>>;

// Maps a table name to the tables that have to be handled before it. An added or modified table
// waits for the tables its keys point to; for drops the edge runs the other way. The first
// incomplete key ends it with an error.
base::Result<DepMap> dependencies(const Changes& changes) {
  std::set<std::string> dropped;
  // Gathered before the main loop, because a key may point to a table whose drop comes later in
  // the list.
  for (const ChangePtr& c : changes) {
    if (auto* d = As<DropTable>(c)) dropped.insert(d->T->Name);
  }
  DepMap deps;
  // A referenced table that is dropped too goes after its referencing table.
  auto dropped_key = [&](const ForeignKey* fk) -> base::Error {
    BASE_RETURN_IF_ERROR(checkFK(fk));
    // If orders references users and both are dropped, the entry for users holds orders, so orders
    // goes first. A key to a table that stays adds nothing. A dropped table that references itself
    // becomes its own dependency, which sortMap reports as a cycle.
    if (dropped.count(fk->RefTable->Name) > 0) deps[fk->RefTable->Name].push_back(fk->Table);
    return {};
  };
  for (const ChangePtr& c : changes) {
    if (auto* add = As<AddTable>(c)) {
      for (const ForeignKey* fk : add->T->ForeignKeys) {
        BASE_RETURN_IF_ERROR(checkFK(fk));
        // A key to the table itself is no obstacle to creating it and would look like a cycle of
        // one.
        if (fk->RefTable != add->T) deps[add->T->Name].push_back(fk->RefTable);
      }
    } else if (auto* drop = As<DropTable>(c)) {
      for (const ForeignKey* fk : drop->T->ForeignKeys) BASE_RETURN_IF_ERROR(dropped_key(fk));
    } else if (auto* mod = As<ModifyTable>(c)) {
      for (const ChangePtr& inner : mod->Changes) {
        if (auto* af = As<AddForeignKey>(inner)) {
          BASE_RETURN_IF_ERROR(checkFK(af->F));
          if (af->F->RefTable != mod->T) deps[mod->T->Name].push_back(af->F->RefTable);
        } else if (auto* df = As<DropForeignKey>(inner)) {
          BASE_RETURN_IF_ERROR(dropped_key(df->F));
        } else if (auto* mf = As<ModifyForeignKey>(inner)) {
          BASE_RETURN_IF_ERROR(checkFK(mf->To));
          if (mf->To->RefTable != mod->T) deps[mod->T->Name].push_back(mf->To->RefTable);
        }
      }
    }
  }
  return deps;
}

// Completion positions of a depth-first walk over the names in byte order;
// false when a cycle was met.
bool sortMap(const DepMap& deps, std::map<std::string, int>* pos) {
  // Names on the current path; meeting one again means a cycle. With a waiting for b and b for a,
  // the walk enters a, then b, then finds a in this set and gives up with false.
  std::set<std::string> visiting;
  int next = 0;
  std::function<bool(const std::string&)> visit = [&](const std::string& name) {
    if (pos->count(name) > 0) return true;
    if (visiting.count(name) > 0) return false;
    visiting.insert(name);
    if (auto it = deps.find(name); it != deps.end()) {
      for (const Table* t : it->second) {
        if (!visit(t->Name)) return false;
      }
    }
    // A name gets its number after all it waits for. If a waits for b, then b gets 0 and a gets 1.
    visiting.erase(name);
    (*pos)[name] = next++;
    return true;
  };
  for (const auto& [name, _] : deps) {
    if (!visit(name)) return false;
  }
  return true;
}

std::string KeyName(const ChangePtr& c) {
  if (auto* x = As<AddTable>(c)) return x->T->Name;
  if (auto* x = As<DropTable>(c)) return x->T->Name;
  if (auto* x = As<ModifyTable>(c)) return x->T->Name;
  return "";
}

// Takes keys to other tables out of additions and drops, whether or not they are part of the
// cycle. New tables go to the front and get those keys in a later ModifyTable; for drops the keys
// go first and the tables last. With the keys apart, no creation or drop has to wait for another,
// so mutual references no longer conflict.
Changes detachReferences(const Changes& changes) {
  Changes front, back;
  for (const ChangePtr& c : changes) {
    if (auto* add = As<AddTable>(c)) {
      Table* t = add->T;
      std::vector<ForeignKey*> self, others;
      for (ForeignKey* fk : t->ForeignKeys) (fk->RefTable == t ? self : others).push_back(fk);
      if (others.empty()) {
        front.push_back(c);
        continue;
      }
      auto copy_change = std::make_shared<AddTable>(nullptr, add->Extra);
      // The copy belongs to the new change's arena, so cutting its keys leaves the caller's table
      // whole. The ModifyTable below still points to the original; SameTable matches the two by
      // name.
      Table* copy = copy_change->Owned().New<Table>(*t);
      copy->ForeignKeys = self;
      copy_change->T = copy;
      front.push_back(copy_change);
      Changes adds;
      for (ForeignKey* fk : others) adds.push_back(std::make_shared<AddForeignKey>(fk));
      back.push_back(std::make_shared<ModifyTable>(t, std::move(adds)));
    } else if (auto* drop = As<DropTable>(c)) {
      Table* t = drop->T;
      Changes drops;
      for (ForeignKey* fk : t->ForeignKeys) {
        if (fk->RefTable != t) drops.push_back(std::make_shared<DropForeignKey>(fk));
      }
      // A table with no keys to others is dropped unchanged, but still goes to the back with the
      // other drops.
      if (drops.empty()) {
        back.push_back(c);
        continue;
      }
      front.push_back(std::make_shared<ModifyTable>(t, std::move(drops)));
      auto copy_change = std::make_shared<DropTable>(nullptr, drop->Extra);
      Table* copy = copy_change->Owned().New<Table>(*t);
      copy->ForeignKeys.clear();
      copy_change->T = copy;
      back.push_back(copy_change);
    } else if (auto* mod = As<ModifyTable>(c)) {
      Changes adds, rest;
      // Added keys wait in the back until the new tables exist; the other edits go to the front.
      // An empty half yields no change, so one modification becomes at most two.
      for (const ChangePtr& inner : mod->Changes) (As<AddForeignKey>(inner) ? adds : rest).push_back(inner);
      if (!rest.empty()) front.push_back(std::make_shared<ModifyTable>(mod->T, std::move(rest)));
      if (!adds.empty()) back.push_back(std::make_shared<ModifyTable>(mod->T, std::move(adds)));
    } else {
      front.push_back(c);
    }
  }
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

}  // namespace

bool SameTable(const Table* a, const Table* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Name == b->Name && SameSchema(a->Schema, b->Schema);
}

base::Error CheckChangesScope(const sqlmigrate::PlanOptions& opts, const Changes& changes) {
  std::string qualifier = opts.SchemaQualifier.value_or("");
  std::set<std::string> names;
  auto add_table = [&](const Table* t) {
    // Tables without a schema, or with an unnamed one, add nothing and so fit any scope. Enum
    // columns count by the enum's own schema, which may differ from the table's.
    if (t->Schema != nullptr && !t->Schema->Name.empty()) names.insert(t->Schema->Name);
    for (const Column* c : t->Columns) {
      auto* e = c->Type != nullptr ? dynamic_cast<const EnumType*>(c->Type->Type) : nullptr;
      if (e != nullptr && e->Schema != nullptr && !e->Schema->Name.empty()) names.insert(e->Schema->Name);
    }
  };
  for (const ChangePtr& c : changes) {
    if (As<AddSchema>(c) != nullptr || As<DropSchema>(c) != nullptr) {
      return base::Errorf("%T is not allowed when migration plan is scoped to one schema", c);
    }
    if (auto* m = As<ModifySchema>(c)) {
      // Changing the schema itself needs in-place mode, and with a non-empty qualifier the names
      // have to agree as well.
      if (!sqlmigrate::Is(opts.Mode, sqlmigrate::PlanModeInPlace)) {
        return base::Errorf("%T is not allowed when migration plan is scoped to one schema", c);
      }
      if (!qualifier.empty() && m->S->Name != qualifier) {
        return base::Errorf("modify schema %s is not allowed when migration plan is scoped to schema %s", m->S->Name,
                            qualifier);
      }
      names.insert(m->S->Name);
    } else if (auto* x = As<AddTable>(c)) {
      add_table(x->T);
    } else if (auto* x = As<DropTable>(c)) {
      add_table(x->T);
    } else if (auto* x = As<ModifyTable>(c)) {
      add_table(x->T);
    }
  }
  if (names.size() > 1) {
    return base::Errorf("found %d schemas when migration plan is scoped to one: %q", static_cast<int>(names.size()),
                        std::vector<std::string>(names.begin(), names.end()));
  }
  return {};
}

base::Result<Changes> DetachCycles(const Changes& changes) {
  BASE_ASSIGN_OR_RETURN(DepMap deps, dependencies(changes));
  std::map<std::string, int> pos;
  if (!sortMap(deps, &pos)) return detachReferences(changes);
  Changes sorted = changes;
  auto key = [&](const ChangePtr& c) {
    auto it = pos.find(KeyName(c));
    // Changes that are not of a table, and tables outside the foreign-key graph, have no position
    // and count as 0, level with the first table of the walk. The stable sort keeps such equals in
    // the order they came in.
    return it == pos.end() ? 0 : it->second;
  };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const ChangePtr& a, const ChangePtr& b) { return key(a) < key(b); });
  return sorted;
}

Changes SortChanges(const Changes& changes) {
  // The groups set the order for changes that have no dependency between them: additions and
  // edits, then view changes, then drops. DropView belongs to the view group and DropTrigger to
  // the first one, so by default both come ahead of table drops.
  Changes views, drops, base;
  for (const ChangePtr& c : changes) {
    if (As<AddView>(c) || As<ModifyView>(c) || As<DropView>(c)) {
      views.push_back(c);
    } else if (As<DropTable>(c) || As<DropSchema>(c) || As<DropFunc>(c) || As<DropProc>(c) || As<DropObject>(c)) {
      drops.push_back(c);
    } else {
      base.push_back(c);
    }
  }
  base.insert(base.end(), views.begin(), views.end());
  base.insert(base.end(), drops.begin(), drops.end());

  const size_t n = base.size();
  std::vector<std::vector<size_t>> deps(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // Each ordered pair is asked once, so the work grows with the square of the list length.
      // Indices are stored in rising order, so dependencies are visited in base order.
      if (i != j && dependsOn(base[i], base[j])) deps[i].push_back(j);
    }
  }
  std::vector<bool> seen(n, false);
  Changes out;
  std::function<void(size_t)> visit = [&](size_t i) {
    // Marked on entry, not on exit: that is what ends the recursion on a cycle. If 0 and 1 wait
    // for each other, the visit of 0 enters 1, finds 0 seen, emits 1 and then 0.
    seen[i] = true;
    for (size_t j : deps[i]) {
      if (!seen[j]) visit(j);
    }
    out.push_back(base[i]);
  };
  for (size_t i = 0; i < n; ++i) {
    if (!seen[i]) visit(i);
  }
  return out;
}

base::Error SetReversible(sqlmigrate::Plan* p) {
  // An empty plan counts as reversible. The loop goes on after a statement without a reverse,
  // because a later ReverseStmts may still fail; on such an error the plan keeps its old flag.
  bool reversible = true;
  for (const auto& c : p->Changes) {
    BASE_ASSIGN_OR_RETURN(std::vector<std::string> stmts, c->ReverseStmts());
    if (stmts.empty()) reversible = false;
  }
  p->Reversible = reversible;
  return {};
}

base::Error RefuseNUL(const sqlmigrate::Plan& p) {
  for (const auto& c : p.Changes) {
    BASE_ASSIGN_OR_RETURN(std::vector<std::string> stmts, c->ReverseStmts());
    // The forward command is searched together with the reverse ones, so a NUL in a rollback is
    // refused up front too.
    stmts.push_back(c->Cmd);
    for (const std::string& stmt : stmts) {
      if (stmt.find('\0') != std::string::npos) {
        return base::Errorf("sql: a name or text of %q holds a NUL (\\x00) character, which PostgreSQL cannot store",
                            c->Comment);
      }
    }
  }
  return {};
}

base::Error ApplyChanges(const sqlschema::Context& ctx, const Changes& changes, ExecPlanner* p,
                         const std::vector<sqlmigrate::PlanOption>& opts) {
  // A failure to plan is returned as it is; ApplyError is kept for a planned statement that
  // failed.
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<sqlmigrate::Plan> plan, p->PlanChanges(ctx, "apply", changes, opts));
  int applied = 0;
  for (const auto& c : plan->Changes) {
    if (sqlmigrate::Destructive(*c)) LOG(WARNING) << "destructive statement: " << c->Comment << ": " << c->Cmd;
    base::Result<sqlschema::ExecResult> r = p->ExecContext(ctx, c->Cmd, c->Args);
    if (!r.ok()) {
      base::Error cause = r.error();
      // Wrapping with %w puts the comment in front while base::Is can still find the cause.
      if (!c->Comment.empty()) cause = base::Errorf("%s: %w", c->Comment, cause);
      return base::Error(std::make_shared<ApplyError>(cause, applied));
    }
    ++applied;
  }
  return {};
}

}  // namespace tessaro::sqlx
