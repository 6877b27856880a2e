/*
 * Decides which generated fields a normalised model receives and attaches each one as a label
 * through generateField. For every object it adds static fields, then aggregates, relations and
 * root operations. The receiver is often another object: relation fields go to the target of a
 * reference, and root operations go to the Query and Mutation objects. Handling one object can
 * therefore add fields to others, whether they come earlier or later in the loop.
 */
#include "core/schema/model/generate.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ev/workaround/workaround.h"
#include "core/schema/model/internal/internal.h"
#include "core/schema/model/model.h"

namespace tessaro::model {

namespace {

using label::GenFieldKind;

void generateStaticFields(Object& t) {
  t.generateField(t.AddErr(), std::make_shared<label::MetadataField>("_metadata", t.Name()), t.Position());
  if (t.model().Has("typename")) {
    t.generateField(t.AddErr(), std::make_shared<label::TypeNameField>("__typename", t.Name()), t.Position());
  }
}

// The count over the whole table has an empty source field; the others are named after the field
// and the kind's suffix, so score with the sum kind becomes score_sum.
void generateAggregates(Object& t) {
  t.generateField(t.AddErr(),
                  std::make_shared<label::AggregateField>("_count", t.Name(), GenFieldKind::kTableCount, ""),
                  t.Position());
  for (Field* f : t.SortedFields()) {
    for (GenFieldKind k : f->SupportedAggregates()) {
      std::optional<std::string_view> suffix = label::PerFieldSuffix(k);
      // A kind without a per-field suffix has no name to generate under and is skipped.
      if (!suffix) continue;
      t.generateField(t.AddErr(),
                      std::make_shared<label::AggregateField>(f->Name() + std::string(*suffix), t.Name(), k, f->Name()),
                      f->Position());
    }
  }
}

std::vector<std::string> refFields(const Field& f) { return internal::ToVector(f.DRef()->fields()); }

void generateRelations(Object& t) {
  if (!t.IsTable() && !t.IsView()) return;
  std::set<std::string> key;
  // Without a table directive the key stays empty, so no reference can qualify as a key reference
  // and no many-to-many field arises.
  if (auto table = t.DTable()) key.insert(table->key().begin(), table->key().end());

  std::vector<Field*> candidates;
  std::vector<Field*> key_refs;
  for (Field* f : t.SortedFields()) {
    if (f->DRef() == nullptr) continue;
    Object* target = f->ObjectTo();
    if (target == nullptr) continue;
    std::vector<std::string> fk = refFields(*f);
    // If the foreign-key fields are a primary key or unique index, at most one row can point at a
    // given target, so the target gets a singular field such as account_on_user. Otherwise it gets
    // a plural one such as accounts_on_other.
    if (t.HasPKorUniqueIndex(fk)) {
      target->generateField(
          target->AddErr(),
          std::make_shared<label::QueryOneToOneField>(t.Singular() + "_on_" + f->Name(), f->Name(), t.Name()),
          f->Position());
    } else {
      target->generateField(
          target->AddErr(),
          std::make_shared<label::QueryOneToManyField>(t.Plural() + "_on_" + f->Name(), f->Name(), t.Name()),
          f->Position());
    }
    // This name test serves only the warning below: PostTag contains both Post and Tag, so its
    // references to them are candidates.
    if (t.Name().find(target->Name()) != std::string::npos) candidates.push_back(f);
    // The emptiness check matters because all_of is true for an empty range.
    if (f->NonNull() && !fk.empty() &&
        std::all_of(fk.begin(), fk.end(), [&](const std::string& n) { return key.contains(n); })) {
      key_refs.push_back(f);
    }
  }

  // Through T from the target of `a` to the rows of the target of `b`.
  auto manyToMany = [&](Field* a, Field* b) {
    Object* from = a->ObjectTo();
    Object* to = b->ObjectTo();
    std::string name = to->Plural() + "_via_" + t.Name();
    // When both references lead to one type, both directions land on the same object and would
    // share a name; the suffix separates users_via_Friendship_on_a from users_via_Friendship_on_b.
    if (from == to) name += "_on_" + b->Name();
    from->generateField(t.AddErr(),
                        std::make_shared<label::QueryManyToManyField>(name, a->Name(), t.Name(), b->Name(), to->Name()),
                        t.Position());
  };
  bool join_table = false;
  for (size_t i = 0; i < key_refs.size(); ++i) {
    for (size_t j = i + 1; j < key_refs.size(); ++j) {
      std::set<std::string> covered;
      for (Field* f : {key_refs[i], key_refs[j]}) {
        for (const std::string& n : refFields(*f)) covered.insert(n);
      }
      // Each key reference uses only key fields, so equal sizes mean the pair covers exactly the
      // key. With a key over three references, two of them leave a field uncovered and nothing is
      // generated.
      if (covered.size() != key.size()) continue;
      manyToMany(key_refs[i], key_refs[j]);
      manyToMany(key_refs[j], key_refs[i]);
      join_table = true;
    }
  }

  if (t.model().Has("linter_jointable_key") && !join_table && candidates.size() == 2) {
    t.AddErr()({ev::Message("This table looks like a join table, but it is missing the composite primary key "
                            "definition."),
                ev::Level(ev::WarningLevel::INTERACTIVE_ACK, ev::ErrorTag::MISSING_JOIN_TABLE_KEY),
                ev::Workarounds({workaround::AddJoinTableKey(candidates[0]->Name(), candidates[1]->Name())})});
  }
}

void generateRootOperations(Object& t) {
  Model& m = t.model();
  // A model without a Query or Mutation object skips the operations meant for it.
  auto root = [&](Object* on, GenFieldKind kind, std::string name, std::string from_field = "") {
    if (on == nullptr) return;
    on->generateField(
        t.AddErr(),
        std::make_shared<label::RootField>(kind, std::move(name), t.Name(), t.Name(), std::move(from_field)),
        t.Position());
  };
  if (t.IsView()) root(m.Query, GenFieldKind::kQueryMultiple, t.Plural());
  if (!t.IsTable()) return;

  const std::string singular = t.Singular();
  const std::string plural = t.Plural();
  root(m.Query, GenFieldKind::kQuerySingle, singular);
  root(m.Query, GenFieldKind::kQueryMultiple, plural);
  struct Mutation {
    GenFieldKind kind;
    const char* suffix;
  };
  static constexpr Mutation kMutations[] = {
      {GenFieldKind::kInsertSingle, "_insert"}, {GenFieldKind::kInsertMultiple, "_insertMany"},
      {GenFieldKind::kUpsertSingle, "_upsert"}, {GenFieldKind::kUpsertMultiple, "_upsertMany"},
      {GenFieldKind::kUpdateSingle, "_update"}, {GenFieldKind::kUpdateMultiple, "_updateMany"},
      {GenFieldKind::kDeleteSingle, "_delete"}, {GenFieldKind::kDeleteMultiple, "_deleteMany"},
  };
  // The mutations on many rows also start from the singular name, as in post_insertMany; only
  // queries use the plural.
  for (const Mutation& mu : kMutations) root(m.Mutation, mu.kind, singular + mu.suffix);

  bool searchable = false;
  for (Field* f : t.SortedFields()) {
    // A list of vectors has no distance operator: no similarity query.
    if (f->Column() != nullptr && f->TypeName() == "Vector" && !f->IsArray()) {
      root(m.Query, GenFieldKind::kQueryMultipleBySimilarity, plural + "_" + f->Name() + "_similarity", f->Name());
    }
    // One searchable field is enough, and the table gets a single search query however many there
    // are.
    if (m.Has("full_text_search") && f->DMap().Has("searchable")) searchable = true;
  }
  if (searchable) root(m.Query, GenFieldKind::kQueryMultipleByFullTextSearch, plural + "_search");
}

}  // namespace

// Run this once per model: a second run would meet the fields of the first as existing names and
// report collisions.
void AddGenerateLabels(Model& m) {
  for (Object* t : m.SortedObjects()) {
    generateStaticFields(*t);
    generateAggregates(*t);
    generateRelations(*t);
    generateRootOperations(*t);
  }
}

}  // namespace tessaro::model
