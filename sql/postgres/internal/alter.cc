// Table and enum type modifications. A table modification becomes, in order:
// its index drops, one ALTER TABLE carrying every column, key, constraint and
// check change (with the sequence statements a serial column needs before or
// after it), its index creations, and last its comment and rename statements.

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/internal/diff.h"
#include "sql/postgres/internal/plan.h"

namespace tessaro::postgres::internal {

using namespace sqlschema;
using sqlx::Builder;
using sqlx::Find;

namespace {

// Tells whether a unique or exclusion constraint stands behind the index. PostgreSQL refuses DROP
// INDEX on such an index, so it has to be added and dropped as a constraint inside ALTER TABLE.
bool IsConstraintIndex(const Index* idx) {
  return UniqueConst(idx->Attrs) != nullptr || ExcludeConst(idx->Attrs) != nullptr;
}

// Gives the change as a T, or null when it is of another type. The pointer is borrowed: it is
// valid as long as some ChangePtr keeps the record alive.
template <class T>
T* As(const ChangePtr& c) {
  return dynamic_cast<T*>(c.get());
}

// The clauses AlterTable moves to the front. DropColumn is deliberately not among them, since it
// has to follow the constraint drops.
bool IsDropClause(const ChangePtr& c) {
  return As<DropPrimaryKey>(c) || As<DropForeignKey>(c) || As<DropIndex>(c) || As<DropCheck>(c);
}

// The integer type a serial type stands for, as FormatType prints it.
std::string IntegerOf(const SerialType* s) {
  if (s->T == "serial2" || s->T == "smallserial") return "smallint";
  if (s->T == "serial8" || s->T == "bigserial") return "bigint";
  return "integer";
}

// A membership test, in spite of its name: true when v occurs anywhere in the list.
bool SameValues(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// The statements that go before and after one ALTER TABLE.
struct PlanState::Group {
  // AlterTable appends these lists only once the forward and reverse texts are both complete, so a
  // failing clause leaves none of its sequence statements in the plan.
  std::vector<std::shared_ptr<sqlmigrate::Change>> before, after;
};

// Removes the index and foreign key drops that PostgreSQL carries out itself when a column goes; a
// separate drop would then fail on a missing object. Dropping column a, for example, also removes
// an index on (a, b), so its DropIndex is left out. The input list is not changed.
Changes SkipAutoChanges(const Changes& changes) {
  std::set<std::string> dropped;
  // The names are collected in a pass of their own, so that a drop is recognised even when it
  // stands before its DropColumn in the list.
  for (const ChangePtr& c : changes) {
    if (auto* d = As<DropColumn>(c)) dropped.insert(d->C->Name);
  }
  Changes kept;
  for (const ChangePtr& c : changes) {
    if (auto* d = As<DropIndex>(c)) {
      // Parts without a column, such as expressions, never match, so an index made only of them
      // keeps its explicit drop.
      bool uses = std::any_of(d->I->Parts.begin(), d->I->Parts.end(),
                              [&](const IndexPart* p) { return p->C != nullptr && dropped.count(p->C->Name) > 0; });
      if (uses) continue;
    }
    if (auto* d = As<DropForeignKey>(c)) {
      bool uses = std::any_of(d->F->Columns.begin(), d->F->Columns.end(),
                              [&](const Column* col) { return dropped.count(col->Name) > 0; });
      if (uses) continue;
    }
    kept.push_back(c);
  }
  return kept;
}

// Returns the old and the new comment text, in that order; an added comment has an empty old text.
// Attributes other than comments are errors, which is how ModifyTable rejects unsupported table
// attributes.
base::Result<std::pair<std::string, std::string>> CommentChangeTexts(const ChangePtr& c) {
  if (auto* a = As<AddAttr>(c)) {
    auto* comment = dynamic_cast<Comment*>(a->A);
    if (comment == nullptr) return base::Errorf("unexpected AddAttr.(%T) for comment change", a->A);
    return std::make_pair(std::string(), comment->Text);
  }
  if (auto* m = As<ModifyAttr>(c)) {
    auto* from = dynamic_cast<Comment*>(m->From);
    auto* to = dynamic_cast<Comment*>(m->To);
    if (from == nullptr || to == nullptr) return base::Errorf("unsupported ModifyAttr(%T, %T) change", m->From, m->To);
    return std::make_pair(from->Text, to->Text);
  }
  return base::Errorf("unexpected change %T", c);
}

// Sorts the changes into four lists, index drops, ALTER TABLE clauses, index creations and
// separate statements, and appends statements only after the loop. An unsupported change found
// while sorting therefore leaves the plan untouched.
base::Error PlanState::ModifyTable(sqlschema::ModifyTable* modify, const ChangePtr& source) {
  const Table* t = modify->T;
  Changes clauses;
  std::vector<DropIndex*> drops;
  std::vector<AddIndex*> creates;
  std::vector<std::shared_ptr<sqlmigrate::Change>> separate;
  // Change records made here for a rebuilt index live as long as the call.
  Changes made;
  auto drop_index = [&](const ChangePtr& c) {
    auto* d = As<DropIndex>(c);
    if (IsConstraintIndex(d->I)) {
      clauses.push_back(c);
    } else {
      drops.push_back(d);
    }
  };
  auto add_index = [&](const ChangePtr& c) {
    auto* a = As<AddIndex>(c);
    if (IsConstraintIndex(a->I)) {
      clauses.push_back(c);
    } else {
      // Only a raw pointer is kept. It stays valid until AddIndexes runs because modify->Changes
      // or made owns the record.
      creates.push_back(a);
    }
  };
  for (const ChangePtr& c : SkipAutoChanges(modify->Changes)) {
    if (As<AddAttr>(c) != nullptr || As<ModifyAttr>(c) != nullptr) {
      BASE_ASSIGN_OR_RETURN(auto texts, CommentChangeTexts(c));
      // The comment functions take the new text first and the old one second, the reverse of the
      // order in the pair.
      separate.push_back(TableComment(source, t, texts.second, texts.first));
    } else if (As<DropAttr>(c) != nullptr) {
      return base::Errorf("unsupported change type: %T", c);
    } else if (auto* add = As<AddIndex>(c)) {
      if (auto* comment = Find<Comment>(add->I->Attrs)) {
        // The comment waits in the separate list because the index must exist before it can be
        // commented on.
        separate.push_back(IndexComment(source, t, add->I, comment->Text, ""));
      }
      add_index(c);
    } else if (As<DropIndex>(c) != nullptr) {
      drop_index(c);
    } else if (auto* mod = As<ModifyIndex>(c)) {
      if (Is(mod->Change, ChangeComment)) {
        BASE_ASSIGN_OR_RETURN(auto texts, CommentChangeTexts(sqlx::CommentDiff(mod->From->Attrs, mod->To->Attrs)));
        separate.push_back(IndexComment(source, t, mod->To, texts.second, texts.first));
        // A changed comment alone needs no rebuild; any other difference falls through to a drop
        // and a new creation.
        if (mod->Change == ChangeComment) continue;
      }
      // Old and new index may share a name, so the drop has to come first. That holds for any mix
      // of plain and constraint indexes: plain drops precede the ALTER TABLE, constraint drops
      // lead its clauses, and plain creations follow it.
      made.push_back(std::make_shared<DropIndex>(mod->From));
      drop_index(made.back());
      made.push_back(std::make_shared<AddIndex>(mod->To));
      add_index(made.back());
    } else if (auto* rename = As<RenameIndex>(c)) {
      // Index names are per schema: the old name is qualified like the table.
      Builder b = Build({"ALTER INDEX"});
      b.P(SchemaPrefix(t->Schema) + QuoteIdent(rename->From->Name), "RENAME TO").Ident(rename->To->Name);
      Builder rev = Build({"ALTER INDEX"});
      rev.P(SchemaPrefix(t->Schema) + QuoteIdent(rename->To->Name), "RENAME TO").Ident(rename->From->Name);
      separate.push_back(NewStmt(b.String(),
                                 base::Sprintf("rename an index from %q to %q", rename->From->Name, rename->To->Name),
                                 rev.String(), c));
    } else if (auto* mod = As<ModifyPrimaryKey>(c)) {
      // A key cannot be altered in place, so it becomes a drop and an addition, and AlterTable
      // puts the drop first.
      clauses.push_back(std::make_shared<DropPrimaryKey>(mod->From));
      clauses.push_back(std::make_shared<AddPrimaryKey>(mod->To));
    } else if (auto* mod = As<ModifyForeignKey>(c)) {
      clauses.push_back(std::make_shared<DropForeignKey>(mod->From));
      clauses.push_back(std::make_shared<AddForeignKey>(mod->To));
    } else if (auto* add = As<sqlschema::AddColumn>(c)) {
      if (auto* comment = Find<Comment>(add->C->Attrs)) {
        separate.push_back(ColumnComment(source, t, add->C, comment->Text, ""));
      }
      clauses.push_back(c);
    } else if (auto* mod = As<ModifyColumn>(c)) {
      ChangeKind k = mod->Change;
      if (Is(k, ChangeComment)) {
        BASE_ASSIGN_OR_RETURN(auto texts, CommentChangeTexts(sqlx::CommentDiff(mod->From->Attrs, mod->To->Attrs)));
        separate.push_back(ColumnComment(source, t, mod->To, texts.second, texts.first));
        // The comment bit is taken out because AlterColumn reports any bit it does not handle as
        // an error.
        k &= ~ChangeComment;
        if (k == NoChange) continue;
      }
      clauses.push_back(std::make_shared<ModifyColumn>(mod->From, mod->To, k, mod->Extra));
    } else if (auto* rename = As<RenameColumn>(c)) {
      Builder b = Build({"ALTER TABLE"});
      b.Table(t).P("RENAME COLUMN").Ident(rename->From->Name).P("TO").Ident(rename->To->Name);
      Builder rev = Build({"ALTER TABLE"});
      rev.Table(t).P("RENAME COLUMN").Ident(rename->To->Name).P("TO").Ident(rename->From->Name);
      separate.push_back(NewStmt(b.String(),
                                 base::Sprintf("rename a column from %q to %q", rename->From->Name, rename->To->Name),
                                 rev.String(), c));
    } else {
      clauses.push_back(c);
    }
  }
  // Plain indexes are dropped before the table changes and created after them, since a new index
  // may use a column added by the ALTER TABLE. Comments and renames come last, when the objects
  // they name exist.
  BASE_RETURN_IF_ERROR(DropIndexes(source, t, drops));
  if (!clauses.empty()) BASE_RETURN_IF_ERROR(AlterTable(t, std::move(clauses)));
  BASE_RETURN_IF_ERROR(AddIndexes(source, t, creates));
  for (auto& s : separate) Append(std::move(s));
  return {};
}

// Writes all clauses into one ALTER TABLE and collects the inverse of each, from which the reverse
// statement is then built. Index drops and creations of plain indexes must not reach it;
// ModifyTable keeps them apart.
base::Error PlanState::AlterTable(const Table* t, Changes clauses) {
  // With DROP COLUMN c first, a check on c alone would vanish with the column and its own DROP
  // CONSTRAINT would then fail. The partition is stable, so the order within both groups is kept.
  std::stable_partition(clauses.begin(), clauses.end(), IsDropClause);
  auto source = std::make_shared<sqlschema::ModifyTable>(const_cast<Table*>(t), clauses);
  Group g;
  Changes reverse;
  bool reversible = true;
  Builder b = Build({"ALTER TABLE"});
  b.Table(t);
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) b.Comma();
    if (base::Error err = Clause(b, g, t, clauses[i], &reverse, &reversible)) {
      return base::Errorf("alter table %q: %v", t->Name, err);
    }
  }
  auto stmt = NewStmt(b.String(), base::Sprintf("modify %q table", t->Name), {}, source);
  if (reversible) {
    // Undoing runs backwards: ADD COLUMN c, ADD CONSTRAINT k becomes DROP CONSTRAINT k, DROP
    // COLUMN c.
    std::reverse(reverse.begin(), reverse.end());
    // The sequence statements of the reverse rendering are thrown away, because those in g already
    // carry reverses of their own.
    Group ignored;
    Changes unused;
    bool also = true;
    Builder rev = Build({"ALTER TABLE"});
    rev.Table(t);
    for (size_t i = 0; i < reverse.size(); ++i) {
      if (i > 0) rev.Comma();
      if (base::Error err = Clause(rev, ignored, t, reverse[i], &unused, &also)) {
        return base::Errorf("reverse alter table %q: %v", t->Name, err);
      }
    }
    stmt->Reverse = rev.String();
  }
  // A new sequence must exist before a default refers to it, and an old one can be dropped only
  // after the default is gone.
  for (auto& s : g.before) Append(std::move(s));
  Append(stmt);
  for (auto& s : g.after) Append(std::move(s));
  return {};
}

// Writes one change as a clause of an open ALTER TABLE and adds its inverse to reverse. AlterTable
// also calls it to render the inverses, so whatever is pushed there must be a change this method
// accepts. It may set reversible to false but never back to true. The caller writes the commas
// between clauses.
base::Error PlanState::Clause(Builder& b, Group& g, const Table* t, const ChangePtr& c, Changes* reverse,
                          bool* reversible) {
  if (auto* x = As<sqlschema::AddColumn>(c)) {
    b.P("ADD COLUMN");
    BASE_RETURN_IF_ERROR(ColumnDef(b, x->C));
    reverse->push_back(std::make_shared<DropColumn>(x->C));
  } else if (auto* x = As<DropColumn>(c)) {
    b.P("DROP COLUMN").Ident(x->C->Name);
    reverse->push_back(std::make_shared<sqlschema::AddColumn>(x->C));
  } else if (auto* x = As<ModifyColumn>(c)) {
    BASE_RETURN_IF_ERROR(AlterColumn(b, g, t, c, x));
    // PostgreSQL cannot turn an ordinary column back into a generated one, so dropping the
    // expression makes the whole statement irreversible.
    if (Is(x->Change, ChangeGenerated)) *reversible = false;
    reverse->push_back(std::make_shared<ModifyColumn>(x->To, x->From, x->Change & ~ChangeGenerated, x->Extra));
  } else if (auto* x = As<AddIndex>(c)) {
    b.P("ADD");
    BASE_RETURN_IF_ERROR(ConstraintDef(b, x->I));
    reverse->push_back(std::make_shared<DropIndex>(x->I));
  } else if (auto* x = As<DropIndex>(c)) {
    b.P("DROP CONSTRAINT").Ident(x->I->Name);
    reverse->push_back(std::make_shared<AddIndex>(x->I));
  } else if (auto* x = As<AddPrimaryKey>(c)) {
    b.P("ADD PRIMARY KEY");
    BASE_RETURN_IF_ERROR(KeyBody(b, x->P));
    reverse->push_back(std::make_shared<DropPrimaryKey>(x->P));
  } else if (auto* x = As<DropPrimaryKey>(c)) {
    // An unnamed key is dropped under the name PostgreSQL gives it by default, such as users_pkey
    // for table users.
    b.P("DROP CONSTRAINT").Ident(x->P->Name.empty() ? t->Name + "_pkey" : x->P->Name);
    reverse->push_back(std::make_shared<AddPrimaryKey>(x->P));
  } else if (auto* x = As<AddForeignKey>(c)) {
    b.P("ADD");
    ForeignKeys(b, {x->F});
    if (Find<NotValid>(x->Extra) != nullptr) b.P("NOT VALID");
    reverse->push_back(std::make_shared<DropForeignKey>(x->F));
  } else if (auto* x = As<DropForeignKey>(c)) {
    if (x->F->Symbol.empty()) return base::New("cannot drop unnamed foreign key");
    b.P("DROP CONSTRAINT");
    if (Find<IfExists>(x->Extra) != nullptr) b.P("IF EXISTS");
    b.Ident(x->F->Symbol);
    reverse->push_back(std::make_shared<AddForeignKey>(x->F));
  } else if (auto* x = As<AddCheck>(c)) {
    b.P("ADD");
    CheckClause(b, x->C);
    if (Find<NotValid>(x->Extra) != nullptr) b.P("NOT VALID");
    if (*reversible) {
      // The server picks the name of an unnamed check, so there is nothing a reverse DROP
      // CONSTRAINT could refer to.
      if (x->C->Name.empty()) {
        *reversible = false;
      } else {
        reverse->push_back(std::make_shared<DropCheck>(x->C));
      }
    }
  } else if (auto* x = As<DropCheck>(c)) {
    if (x->C->Name.empty()) return base::New("cannot drop unnamed check constraint");
    b.P("DROP CONSTRAINT").Ident(x->C->Name);
    reverse->push_back(std::make_shared<AddCheck>(x->C));
  } else if (auto* x = As<ModifyCheck>(c)) {
    if (x->From->Name.empty()) return base::New("cannot modify unnamed check constraint");
    // A modification replaces the check under its own name; a different name is an error here, not
    // a rename.
    if (x->From->Name != x->To->Name) {
      return base::Errorf("mismatch check constraint names: %q != %q", x->From->Name, x->To->Name);
    }
    bool from_ni = Find<NoInherit>(x->From->Attrs) != nullptr;
    bool to_ni = Find<NoInherit>(x->To->Attrs) != nullptr;
    // Only the expression and NO INHERIT are compared. If neither differs, the change has no
    // meaning here and is refused instead of rebuilding the same check.
    if (x->From->Expr == x->To->Expr && from_ni == to_ni) return base::New("unknown check constraint change");
    // This clause holds two actions, so it writes its own comma between them.
    b.P("DROP CONSTRAINT").Ident(x->From->Name).Comma().P("ADD");
    CheckClause(b, x->To);
    reverse->push_back(std::make_shared<ModifyCheck>(x->To, x->From));
  } else if (auto* x = As<AddUniqueConstraint>(c)) {
    b.P("ADD");
    if (!x->Name.empty()) b.P("CONSTRAINT").Ident(x->Name);
    b.P("UNIQUE USING INDEX").Ident(x->Using->Name);
    auto d = std::make_shared<DropIndex>(x->Using);
    if (!x->Name.empty()) {
      // PostgreSQL renames the index to the constraint's name, so the reverse must drop it under
      // that name. The name is set on a copy owned by the change record, which leaves the caller's
      // index as it was.
      d->I = d->Owned().New<Index>(*x->Using);
      d->I->Name = x->Name;
    }
    reverse->push_back(d);
  } else if (auto* x = As<AddPKConstraint>(c)) {
    b.P("ADD");
    if (!x->Name.empty()) b.P("CONSTRAINT").Ident(x->Name);
    b.P("PRIMARY KEY USING INDEX").Ident(x->Using->Name);
    auto d = std::make_shared<DropPrimaryKey>(x->Using);
    if (!x->Name.empty()) {
      // As for the unique constraint, the reverse needs the new name and gets it on a copy.
      d->P = d->Owned().New<Index>(*x->Using);
      d->P->Name = x->Name;
    }
    reverse->push_back(d);
  } else {
    return base::Errorf("unsupported change type: %T", c);
  }
  return {};
}

// Turns the bits of the change into ALTER COLUMN actions, one per round, separated by commas. A
// round clears the bit it handled or returns an error, so the loop ends. A change of type and
// nullability, for instance, gives a TYPE action followed by SET NOT NULL or DROP NOT NULL.
base::Error PlanState::AlterColumn(Builder& b, Group& g, const Table* t, const ChangePtr& source,
                                   const ModifyColumn* m) {
  ChangeKind k = m->Change;
  const Column* to = m->To;
  if (to->Type == nullptr || m->From->Type == nullptr) {
    return base::Errorf("postgres: missing type information for column %q", to->Name);
  }
  for (bool first = true; k != NoChange; first = false) {
    if (!first) b.Comma();
    b.P("ALTER COLUMN").Ident(to->Name);
    if (Is(k, ChangeType)) {
      BASE_RETURN_IF_ERROR(AlterType(b, g, t, source, m));
      k &= ~ChangeType;
    } else if (Is(k, ChangeNull) && to->Type->Null) {
      // Serial columns are NOT NULL by definition, so a nullable one is refused.
      if (auto* s = dynamic_cast<const SerialType*>(to->Type->Type)) {
        return base::Errorf("NOT NULL constraint is required for %s column %q", s->T, to->Name);
      }
      b.P("DROP NOT NULL");
      k &= ~ChangeNull;
    } else if (Is(k, ChangeNull)) {
      b.P("SET NOT NULL");
      k &= ~ChangeNull;
    } else if (Is(k, ChangeDefault) && to->Default == nullptr) {
      b.P("DROP DEFAULT");
      k &= ~ChangeDefault;
    } else if (Is(k, ChangeDefault)) {
      b.P("SET");
      FormatDefault(b, to->Type->Type, to->Default);
      k &= ~ChangeDefault;
    } else if (Is(k, ChangeAttr)) {
      std::optional<Identity> from_id = IdentityOf(m->From->Attrs);
      std::optional<Identity> id = IdentityOf(to->Attrs);
      if (!id.has_value() && from_id.has_value()) {
        b.P("DROP IDENTITY");
      } else if (!id.has_value()) {
        return base::Errorf("unexpected attribute change (expect IDENTITY): %v", to->Attrs);
      } else if (!from_id.has_value()) {
        // SET GENERATED works only on a column that already is an identity.
        IdentityClause(b, "ADD GENERATED", *id);
      } else {
        const Sequence* seq = id->Sequence;
        b.P("SET GENERATED", id->Generation, "SET START WITH").Int64(seq->Start);
        b.P("SET INCREMENT BY").Int64(seq->Increment);
        // RESTART sets the sequence back to its start value, so it is written only if neither side
        // has already passed that value. With a start of 100 and last values of 5 and 1 it
        // restarts; with 150 on either side it does not. Both sides are checked because the
        // reverse statement comes through here with them swapped.
        if (seq->Last < seq->Start && from_id->Sequence->Last < seq->Start) b.P("RESTART");
      }
      k &= ~ChangeAttr;
    } else if (Is(k, ChangeGenerated)) {
      // An expression can be dropped but not replaced, so the desired column must no longer have
      // one.
      if (Find<GeneratedExpr>(to->Attrs) != nullptr) {
        return base::Errorf("unexpected generation expression change (expect DROP EXPRESSION): %v", to->Attrs);
      }
      b.P("DROP EXPRESSION");
      k &= ~ChangeGenerated;
    } else {
      return base::Errorf("unexpected column change: %d", static_cast<int64_t>(k));
    }
  }
  return {};
}

// Without a recorded name this falls back on PostgreSQL's own pattern for serial columns: column
// id of table users gives users_id_seq, qualified with the table's schema.
std::string PlanState::SequenceName(const Table* t, const Column* c, const SerialType* s) const {
  std::string name = s->SequenceName.empty() ? base::Sprintf("%s_%s_seq", t->Name, c->Name) : s->SequenceName;
  return SchemaPrefix(t->Schema) + QuoteIdent(name);
}

// Continues the ALTER COLUMN that AlterColumn has begun. A serial type is really an integer type
// with a sequence and a default, so moving to or from one changes those parts, while the sequence
// itself is created or dropped by statements placed in g.
base::Error PlanState::AlterType(Builder& b, Group& g, const Table* t, const ChangePtr& source, const ModifyColumn* m) {
  auto* from = dynamic_cast<const SerialType*>(m->From->Type->Type);
  auto* to = dynamic_cast<const SerialType*>(m->To->Type->Type);
  const Column* col = m->To;
  auto seq_drop = [&](const SerialType* s) {
    Builder d = Build({"DROP SEQUENCE IF EXISTS"});
    d.P(SequenceName(t, col, s));
    return d.String();
  };
  auto seq_create = [&](const SerialType* s) {
    Builder c = Build({"CREATE SEQUENCE IF NOT EXISTS"});
    c.P(SequenceName(t, col, s), "OWNED BY");
    c.P(SchemaPrefix(t->Schema) + QuoteIdent(t->Name) + "." + QuoteIdent(col->Name));
    return c.String();
  };
  if (from != nullptr && to == nullptr) {
    // Removing the default frees the sequence, which is why its drop is placed after the ALTER
    // TABLE.
    b.P("DROP DEFAULT");
    g.after.push_back(NewStmt(seq_drop(from), base::Sprintf("drop sequence used by serial column %q", m->From->Name),
                              seq_create(from), source));
    BASE_ASSIGN_OR_RETURN(std::string typ, TypeText(col->Type->Type));
    // The type is changed only where it differs: serial to integer needs no TYPE action, serial to
    // bigint does.
    if (typ != IntegerOf(from)) b.Comma().P("ALTER COLUMN").Ident(col->Name).P("TYPE", typ);
  } else if (to != nullptr && from == nullptr) {
    // The default below calls nextval on the sequence, so the sequence has to be created before
    // the ALTER TABLE runs.
    g.before.push_back(NewStmt(seq_create(to), base::Sprintf("create sequence for serial column %q", col->Name),
                               seq_drop(to), source));
    b.P("SET DEFAULT", "nextval(" + Quote(SequenceName(t, col, to)) + ")");
    BASE_ASSIGN_OR_RETURN(std::string old, TypeText(m->From->Type->Type));
    if (IntegerOf(to) != old) b.Comma().P("ALTER COLUMN").Ident(col->Name).P("TYPE", IntegerOf(to));
  } else if (to != nullptr) {
    // Between two serial types the sequence and default stay, and only the integer type changes:
    // serial to bigserial gives TYPE bigint.
    b.P("TYPE", IntegerOf(to));
  } else {
    BASE_ASSIGN_OR_RETURN(std::string typ, TypeText(col->Type->Type));
    b.P("TYPE", typ);
  }
  if (auto* c = Find<Collation>(col->Attrs)) b.P("COLLATE").Ident(c->V);
  if (auto* u = Find<ConvertUsing>(m->Extra)) b.P("USING", u->X);
  return {};
}

// Gets the drops by planning the creation of the same indexes in a scratch PlanState and swapping
// the two directions: the creation's reverse becomes the command, and its command the reverse.
// Options in Extra thus shape both texts alike.
base::Error PlanState::DropIndexes(const ChangePtr& source, const Table* t, const std::vector<DropIndex*>& drops) {
  PlanState fresh(conn, PlanOptions);
  // Keeps the AddIndex records alive while adds points at them.
  std::vector<std::shared_ptr<AddIndex>> owned;
  std::vector<AddIndex*> adds;
  for (DropIndex* d : drops) {
    owned.push_back(std::make_shared<AddIndex>(d->I, d->Extra));
    adds.push_back(owned.back().get());
  }
  BASE_RETURN_IF_ERROR(fresh.AddIndexes(source, t, adds));
  for (size_t i = 0; i < drops.size(); ++i) {
    // Relies on AddIndexes producing one change per index, in the order given.
    const auto& creation = fresh.Plan.Changes[i];
    const auto* drop = std::any_cast<std::string>(&creation->Reverse);
    if (drop == nullptr) return base::Errorf("cannot drop an unnamed index of table %q", t->Name);
    Append(NewStmt(*drop, base::Sprintf("drop index %q from table: %q", drops[i]->I->Name, t->Name), creation->Cmd,
                   source));
  }
  return {};
}

// Plans the new values of an enum, one ALTER TYPE each. PostgreSQL can neither remove nor reorder
// values, so the old values must all remain in their old order; both rules are checked on the way,
// and the statements have no reverse.
base::Error PlanState::AlterEnum(ModifyObject* modify, const ChangePtr& source) {
  auto* from = dynamic_cast<EnumType*>(modify->From);
  auto* to = dynamic_cast<EnumType*>(modify->To);
  if (from == nullptr || to == nullptr) {
    return base::Errorf("altering objects (%T) to (%T) is not supported", modify->From, modify->To);
  }
  for (const std::string& v : from->Values) {
    if (!SameValues(to->Values, v)) return base::Errorf("dropping value %q from enum %q is not supported", v, from->T);
  }
  // Counts the old values already met, so from->Values[m] is the one that has to come next. From
  // {a, b} to {b, a}, the first value b meets a and is refused; a repeated old value fails the
  // same test.
  size_t m = 0;
  const std::string name = TypeIdent(from->Schema, from->T);
  for (size_t k = 0; k < to->Values.size(); ++k) {
    const std::string& v = to->Values[k];
    if (SameValues(from->Values, v)) {
      if (m >= from->Values.size() || from->Values[m] != v)
        return base::Errorf("reordering enum %q value %q is not supported", from->T, v);
      ++m;
      continue;
    }
    Builder b = Build({"ALTER TYPE"});
    b.P(name, "ADD VALUE", Quote(v));
    // A new first value goes before the old first one. Later ones go after their neighbour in the
    // new list, which exists by then: {a, c} to {a, b, c} adds b after a. Once all old values have
    // been met, a plain ADD VALUE appends at the end.
    if (k == 0 && !from->Values.empty()) {
      b.P("BEFORE", Quote(from->Values[0]));
    } else if (k > 0 && m < from->Values.size()) {
      b.P("AFTER", Quote(to->Values[k - 1]));
    }
    Append(NewStmt(b.String(), base::Sprintf("add value to enum type: %q", from->T), {}, source));
  }
  return {};
}

}  // namespace tessaro::postgres::internal
