/*
 * Compares two schema descriptions from the top down and collects the changes that turn the first
 * into the second. The public entry points build the options, run the private walk (diffSchema,
 * then diffTable and the per-kind comparisons) and let the driver annotate the finished list, so
 * the nested levels call the private methods and annotation happens once per request. A table's
 * changes become the payload of a ModifyTable, while a schema's are appended flat to the realm's
 * list. An error at any depth ends the walk and discards what was collected. Changes carry
 * pointers to the input objects, so both descriptions must outlive the result.
 */
#include "sql/internal/sqlx/diff.h"

#include <algorithm>
#include <optional>
#include <set>

#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/sqlx.h"

namespace tessaro::sqlx {

// The model's records are this file's vocabulary.
using namespace sqlschema;

namespace {

// Puts a single change before the caller's options, which may leave it out. AddOrSkip takes a
// list, hence the braces.
void Offer(Changes& changes, const DiffOptions& o, ChangePtr c) { o.AddOrSkip(changes, {std::move(c)}); }

// Bypasses the options, so it suits lists whose producer was already given them, as diffSchema and
// ProcFuncsDiff are.
void Append(Changes& to, const Changes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Restores a table's name when the comparison that borrowed another one ends.
class NameSwap {
 public:
  NameSwap(Table* t, const std::string& name) : t_(t), saved_(t->Name) { t_->Name = name; }
  ~NameSwap() { t_->Name = saved_; }

 private:
  Table* t_;
  std::string saved_;
};

// The text of an index-part expression. Parts carry raw expressions; anything
// else has no text and never compares equal.
const std::string* PartExprText(const IndexPart* p) {
  // The returned pointer aims into the expression itself and is valid only as long as the part's
  // expression is. A null X casts to null as well and so has no text.
  if (auto* raw = dynamic_cast<const RawExpr*>(p->X)) return &raw->X;
  return nullptr;
}

// Compares names, not pointers, because the two sides hold separate Column objects. Order counts,
// and lists of unequal length differ.
bool SameColumnNames(const std::vector<Column*>& a, const std::vector<Column*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Column* x, const Column* y) { return x->Name == y->Name; });
}

// The triggers follow their table, and the options judge the table and each trigger separately.
void OfferAddTable(Changes& changes, const DiffOptions& o, Table* t) {
  Offer(changes, o, std::make_shared<AddTable>(t));
  for (Trigger* tr : t->Triggers) Offer(changes, o, std::make_shared<AddTrigger>(tr));
}

void OfferAddView(Changes& changes, const DiffOptions& o, View* v) {
  Offer(changes, o, std::make_shared<AddView>(v));
  for (Trigger* tr : v->Triggers) Offer(changes, o, std::make_shared<AddTrigger>(tr));
}

}  // namespace

base::Result<Changes> Diff::RealmDiff(Realm* from, Realm* to, const std::vector<DiffOption>& opts) {
  DiffOptions o = NewDiffOptions(opts);
  Changes changes;
  // Realm-level objects lead the output, ahead of the schema changes.
  BASE_ASSIGN_OR_RETURN(Changes objs, driver_->RealmObjectDiff(from, to));
  for (const ChangePtr& c : objs) Offer(changes, o, c);
  for (Schema* s1 : from->Schemas) {
    if (Schema* s2 = to->Schema(s1->Name)) {
      BASE_ASSIGN_OR_RETURN(Changes sc, diffSchema(s1, s2, o));
      // diffSchema has already offered these changes one by one, so they are not filtered a second
      // time.
      Append(changes, sc);
    } else if (auto* dropper = dynamic_cast<DropSchemaChanger*>(driver_)) {
      // A driver with this capability replaces the plain DropSchema by its own list, whose members
      // still pass the options.
      for (const ChangePtr& c : dropper->DropSchemaChange(s1)) Offer(changes, o, c);
    } else {
      Offer(changes, o, std::make_shared<DropSchema>(s1));
    }
  }
  // A new schema has no counterpart to compare with, so its contents are written out in full.
  // Objects such as enum types come before the tables that may use them, and views come after the
  // tables.
  for (Schema* s1 : to->Schemas) {
    if (from->Schema(s1->Name) != nullptr) continue;
    Offer(changes, o, std::make_shared<AddSchema>(s1));
    for (Object* obj : s1->Objects) Offer(changes, o, std::make_shared<AddObject>(obj));
    for (Func* f : s1->Funcs) Offer(changes, o, std::make_shared<AddFunc>(f));
    for (Proc* p : s1->Procs) Offer(changes, o, std::make_shared<AddProc>(p));
    for (Table* t : s1->Tables) OfferAddTable(changes, o, t);
    for (View* v : s1->Views) OfferAddView(changes, o, v);
  }
  // Runs after both loops so that the driver sees the whole list at once.
  BASE_RETURN_IF_ERROR(mayAnnotate(changes, o));
  return changes;
}

base::Result<Changes> Diff::SchemaDiff(Schema* from, Schema* to, const std::vector<DiffOption>& opts) {
  DiffOptions o = NewDiffOptions(opts);
  BASE_ASSIGN_OR_RETURN(Changes changes, diffSchema(from, to, o));
  BASE_RETURN_IF_ERROR(mayAnnotate(changes, o));
  return changes;
}

base::Result<Changes> Diff::TableDiff(Table* from, Table* to, const std::vector<DiffOption>& opts) {
  DiffOptions o = NewDiffOptions(opts);
  // Only this entry point insists on equal names. diffTable accepts different ones, because a
  // driver's TableFinder may pair tables by a looser rule.
  if (from->Name != to->Name) return base::Errorf("mismatched table names: %q != %q", from->Name, to->Name);
  BASE_ASSIGN_OR_RETURN(Changes changes, diffTable(from, to, o));
  BASE_RETURN_IF_ERROR(mayAnnotate(changes, o));
  return changes;
}

base::Result<Changes> Diff::diffSchema(Schema* from, Schema* to, const DiffOptions& o) {
  if (from->Name != to->Name) return base::Errorf("mismatched schema names: %q != %q", from->Name, to->Name);
  Changes changes;
  Changes attrs = driver_->SchemaAttrDiff(from, to);
  if (!attrs.empty()) Offer(changes, o, std::make_shared<ModifySchema>(to, std::move(attrs)));
  BASE_ASSIGN_OR_RETURN(Changes objs, driver_->SchemaObjectDiff(from, to));
  for (const ChangePtr& c : objs) Offer(changes, o, c);

  for (Table* t1 : from->Tables) {
    base::Result<Table*> t2 = findTable(to, t1->Name);
    if (!t2.ok()) {
      // Only a NotExistError means absent. Any other failure is returned, since treating it as
      // absence would turn a failed lookup into a DropTable.
      if (base::As<NotExistError>(t2.error()) == nullptr) return t2.error();
      Offer(changes, o, std::make_shared<DropTable>(t1));
      continue;
    }
    BASE_ASSIGN_OR_RETURN(Changes tc, diffTable(t1, *t2, o));
    // The list is also empty when the options skipped all the changes inside, and then no
    // ModifyTable appears.
    if (!tc.empty()) Offer(changes, o, std::make_shared<ModifyTable>(*t2, std::move(tc)));
  }
  for (Table* t1 : to->Tables) {
    // Uses the same lookup as the first loop, in the other direction. A plain name comparison here
    // would add "users" again after the finder had paired it with "Users".
    base::Result<Table*> t2 = findTable(from, t1->Name);
    if (t2.ok()) continue;
    if (base::As<NotExistError>(t2.error()) == nullptr) return t2.error();
    OfferAddTable(changes, o, t1);
  }

  for (View* v1 : from->Views) {
    View* v2 = findView(to, v1);
    if (v2 == nullptr) {
      Offer(changes, o, std::make_shared<DropView>(v1));
      continue;
    }
    Changes ic;
    indexDiffV(ic, v1, v2, o);
    // Index changes travel inside the ModifyView, which is also issued with an empty list when
    // just the definition or the attributes differ.
    if (!ic.empty() || viewDefChanged(v1, v2) || driver_->ViewAttrChanged(v1, v2)) {
      Offer(changes, o, std::make_shared<ModifyView>(v1, v2, std::move(ic)));
    }
  }
  for (View* v1 : to->Views) {
    if (findView(from, v1) == nullptr) OfferAddView(changes, o, v1);
  }

  // Without this capability the walk itself compares no functions or procedures of paired schemas.
  if (auto* pf = dynamic_cast<ProcFuncsDiffer*>(driver_)) {
    BASE_ASSIGN_OR_RETURN(Changes fc, pf->ProcFuncsDiff(from, to, o));
    Append(changes, fc);
  }
  return changes;
}

base::Result<Changes> Diff::diffTable(Table* from, Table* to, const DiffOptions& o) {
  // Held in an optional at function scope so that the old name comes back on every return,
  // including the early ones on error. While it lives, the driver sees equal names on both tables.
  std::optional<NameSwap> swap;
  if (from->Name != to->Name) swap.emplace(from, to->Name);
  // Must precede the comparisons, because it may alter both tables.
  if (auto* n = dynamic_cast<Normalizer*>(driver_)) BASE_RETURN_IF_ERROR(n->Normalize(from, to));
  // The driver's list is the start of the result and does not pass through Offer, so skip options
  // leave table attribute changes in place.
  BASE_ASSIGN_OR_RETURN(Changes changes, driver_->TableAttrDiff(from, to));
  BASE_RETURN_IF_ERROR(columnDiff(changes, from, to, o));
  pkDiff(changes, from, to, o);
  indexDiffT(changes, from, to, o);
  fkDiff(changes, from, to, o);
  return changes;
}

// Drops and modifications come out in the order of the existing columns, followed by additions in
// the wanted order. On an error the list may be partly filled, and diffTable then drops it.
base::Error Diff::columnDiff(Changes& changes, Table* from, Table* to, const DiffOptions& o) {
  for (Column* c1 : from->Columns) {
    Column* c2 = to->Column(c1->Name);
    if (c2 == nullptr) {
      Offer(changes, o, std::make_shared<DropColumn>(c1));
      continue;
    }
    BASE_ASSIGN_OR_RETURN(ChangeKind k, driver_->ColumnChange(from, c1, c2));
    if (k != NoChange) Offer(changes, o, std::make_shared<ModifyColumn>(c1, c2, k));
  }
  for (Column* c1 : to->Columns) {
    if (from->Column(c1->Name) == nullptr) Offer(changes, o, std::make_shared<AddColumn>(c1));
  }
  return {};
}

void Diff::pkDiff(Changes& changes, Table* from, Table* to, const DiffOptions& o) {
  Index* p1 = from->PrimaryKey;
  Index* p2 = to->PrimaryKey;
  if (p1 == nullptr && p2 != nullptr) {
    Offer(changes, o, std::make_shared<AddPrimaryKey>(p2));
  } else if (p1 != nullptr && p2 == nullptr) {
    Offer(changes, o, std::make_shared<DropPrimaryKey>(p1));
  } else if (p1 != nullptr) {
    // The Unique flag says nothing about a primary key, which is unique by definition. Keys that
    // differ in that flag alone yield ChangeUnique, which the mask reduces to NoChange.
    ChangeKind k = indexChange(p1, p2) & ~ChangeUnique;
    if (k != NoChange) Offer(changes, o, std::make_shared<ModifyPrimaryKey>(p1, p2, k));
  }
}

namespace {
// The first match in list order wins.
Index* FindIndex(const std::vector<Index*>& list, const std::string& name) {
  for (Index* i : list) {
    if (i->Name == name) return i;
  }
  return nullptr;
}
}  // namespace

void Diff::indexDiff(Changes& changes, const DiffOptions& o, const std::vector<Index*>& from,
                     const std::vector<Index*>& to, const std::function<Index*(Index*)>& unnamed_counterpart) {
  // Holds the *to* indexes already paired. A counterpart found without its name would otherwise
  // look new in the second loop: "users_email_key" pairs with an unnamed index, and looking up the
  // empty name in `from` need not find anything.
  std::set<const Index*> matched;
  for (Index* idx1 : from) {
    if (Index* idx2 = FindIndex(to, idx1->Name)) {
      ChangeKind k = indexChange(idx1, idx2);
      if (k != NoChange) Offer(changes, o, std::make_shared<ModifyIndex>(idx1, idx2, k));
      matched.insert(idx2);
    } else if (Index* sim = unnamed_counterpart(idx1)) {
      // No change is offered, as similarUnnamedIndex accepts an index only when uniqueness and
      // parts agree.
      matched.insert(sim);
    } else {
      Offer(changes, o, std::make_shared<DropIndex>(idx1));
    }
  }
  for (Index* idx1 : to) {
    if (matched.count(idx1) == 0 && FindIndex(from, idx1->Name) == nullptr) {
      Offer(changes, o, std::make_shared<AddIndex>(idx1));
    }
  }
}

void Diff::indexDiffT(Changes& changes, Table* from, Table* to, const DiffOptions& o) {
  indexDiff(changes, o, from->Indexes, to->Indexes, [&](Index* idx) -> Index* {
    // A name the user chose gets no such search, so its absence from the wanted state means a
    // drop.
    return driver_->IsGeneratedIndexName(from, idx) ? similarUnnamedIndex(to, idx) : nullptr;
  });
}

void Diff::indexDiffV(Changes& changes, View* from, View* to, const DiffOptions& o) {
  indexDiff(changes, o, from->Indexes, to->Indexes, [](Index*) -> Index* { return nullptr; });
}

// Pairs by Symbol alone: the same key under a new symbol is a drop and an add.
void Diff::fkDiff(Changes& changes, Table* from, Table* to, const DiffOptions& o) {
  for (ForeignKey* fk1 : from->ForeignKeys) {
    if (ForeignKey* fk2 = to->ForeignKey(fk1->Symbol)) {
      ChangeKind k = fkChange(fk1, fk2);
      if (k != NoChange) Offer(changes, o, std::make_shared<ModifyForeignKey>(fk1, fk2, k));
    } else {
      Offer(changes, o, std::make_shared<DropForeignKey>(fk1));
    }
  }
  for (ForeignKey* fk1 : to->ForeignKeys) {
    if (from->ForeignKey(fk1->Symbol) == nullptr) Offer(changes, o, std::make_shared<AddForeignKey>(fk1));
  }
}

ChangeKind Diff::indexChange(Index* from, Index* to) {
  ChangeKind k = NoChange;
  if (from->Unique != to->Unique) k |= ChangeUnique;
  if (driver_->IndexAttrChanged(from->Attrs, to->Attrs)) k |= ChangeAttr;
  k |= partsChange(from, to);
  k |= CommentChange(from->Attrs, to->Attrs);
  return k;
}

// Reports the first difference and stops. The argument order matters, because the expression
// comparison below is not symmetric.
ChangeKind Diff::partsChange(Index* from, Index* to) {
  if (from->Parts.size() != to->Parts.size()) return ChangeParts;
  // Stable: parts with equal numbers (the desired side leaves them all at 0)
  // must keep their written order.
  auto by_seq = [](const IndexPart* a, const IndexPart* b) { return a->SeqNo < b->SeqNo; };
  // The loop and the driver's check both address parts by position, so both lists must be in SeqNo
  // order first.
  std::stable_sort(to->Parts.begin(), to->Parts.end(), by_seq);
  std::stable_sort(from->Parts.begin(), from->Parts.end(), by_seq);
  for (size_t i = 0; i < from->Parts.size(); ++i) {
    const IndexPart* p1 = from->Parts[i];
    const IndexPart* p2 = to->Parts[i];
    bool differ;
    if (p1->Desc != p2->Desc) {
      differ = true;
    } else if (driver_->IndexPartAttrChanged(from, to, static_cast<int>(i))) {
      differ = true;
    } else if (p1->C != nullptr && p2->C != nullptr) {
      differ = p1->C->Name != p2->C->Name;
    } else {
      const std::string* x1 = PartExprText(p1);
      const std::string* x2 = PartExprText(p2);
      // Parentheses are forgiven in one direction: "(lower(name))" in the database equals a wanted
      // "lower(name)", but not the reverse. A side without text counts as different.
      differ = x1 == nullptr || x2 == nullptr || (*x1 != *x2 && *x1 != MayWrap(*x2));
    }
    if (differ) return ChangeParts;
  }
  return NoChange;
}

ChangeKind Diff::fkChange(ForeignKey* from, ForeignKey* to) {
  ChangeKind k = NoChange;
  auto ref_name = [](const ForeignKey* fk) { return fk->RefTable != nullptr ? fk->RefTable->Name : std::string(); };
  if (ref_name(from) != ref_name(to)) {
    // Columns of another table are other columns even under equal names, so moving from p1.id to
    // p2.id sets both flags.
    k |= ChangeRefTable | ChangeRefColumn;
  } else if (!SameColumnNames(from->RefColumns, to->RefColumns)) {
    k |= ChangeRefColumn;
  }
  if (!SameColumnNames(from->Columns, to->Columns)) k |= ChangeColumn;
  if (driver_->ReferenceChanged(from->OnUpdate, to->OnUpdate)) k |= ChangeUpdateAction;
  if (driver_->ReferenceChanged(from->OnDelete, to->OnDelete)) k |= ChangeDeleteAction;
  return k;
}

Index* Diff::similarUnnamedIndex(Table* t, Index* idx) {
  if (auto* finder = dynamic_cast<GeneratedIndexFinder*>(driver_)) {
    Index* found = finder->FindGeneratedIndex(t, idx);
    // The driver's candidate has to pass the same test as the ones below. If it fails, the search
    // goes on through the unnamed indexes.
    if (found != nullptr && found->Unique == idx->Unique && partsChange(idx, found) == NoChange) return found;
  }
  for (Index* other : t->Indexes) {
    if (other->Name.empty() && other->Unique == idx->Unique && partsChange(idx, other) == NoChange) return other;
  }
  return nullptr;
}

base::Result<Table*> Diff::findTable(Schema* s, std::string_view name) {
  if (auto* finder = dynamic_cast<TableFinder*>(driver_)) return finder->FindTable(s, name);
  if (Table* t = s->Table(name)) return t;
  return NewNotExistError(base::Errorf("table %q was not found", name));
}

// Materialized and plain views are looked up apart, so switching a view from one to the other
// gives a drop and an add.
View* Diff::findView(Schema* s, View* v) { return v->Materialized() ? s->Materialized(v->Name) : s->View(v->Name); }

bool Diff::viewDefChanged(View* from, View* to) {
  if (auto* c = dynamic_cast<ViewDefChanger*>(driver_)) return c->ViewDefChanged(from, to);
  return BodyDefChanged(from->Def, to->Def);
}

base::Error Diff::mayAnnotate(Changes& changes, const DiffOptions& o) {
  if (auto* a = dynamic_cast<ChangesAnnotator*>(driver_)) return a->AnnotateChanges(changes, o);
  return {};
}

}  // namespace tessaro::sqlx
