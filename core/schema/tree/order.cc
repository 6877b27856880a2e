// The one order of fields and definitions: key fields in key order, then
// fields with relational meaning, generated fields by purpose, plain fields by
// name. Generated input types of a table list their fields at the places of
// the table's fields; definitions list scalars, objects, inputs.

#include <algorithm>
#include <tuple>

#include "core/schema/directive/proto/proto.h"
#include "core/schema/tree/tree.h"
#include "lib/base/exit.h"

namespace tessaro::tree {

void Field::SetGenerated(label::GeneratedFieldPtr label) {
  // The context is read before the label is moved into the field two steps later.
  label::GenFieldContext ctx = label->GenFieldContext();
  // The offset of 10 puts generated fields behind the fixed ranks 1 to 4; a kind numbered from 0
  // to 89 also stays ahead of plain fields at 100.
  generated_rank_ = static_cast<int>(ctx.Kind) + 10;
  generated_table_ = std::move(ctx.Table);
  GeneratedField = std::move(label);
}

// A lower number sorts first, then the second name, then the listed name. The listed name may be a
// variant such as `title_expr`: it takes the number and name of `title`, so it lands right behind
// that field.
Field::Rank Field::OrderRank(std::string_view listed_name) const {
  bool has_ref = DMap.Has("ref");
  if (PrimaryKey) {
    if (has_ref) return {1, Name(), listed_name};
    int n = 0;
    int i = -1;
    if (auto table = object->DMap.Get<directive::proto::Table>("table")) {
      n = table->key_size();
      for (int k = 0; k < n; ++k) {
        if (table->key(k) == Name()) {
          i = k;
          break;
        }
      }
    }
    // With the key [b, a], n is 2: `b` gets 0 - 2 = -2 and `a` gets 1 - 2 = -1, so key order beats
    // name order and both precede rank 1.
    return {i - n, Name(), listed_name};
  }
  if (!ForeignKeyOf.empty()) return {2, Name(), listed_name};
  if (has_ref) return {3, Name(), listed_name};
  if (DMap.Has("col")) return {4, Name(), listed_name};
  if (!GeneratedField) return {100, Name(), listed_name};
  // The table stands where other fields have their name, so two fields of one kind sort by table
  // first and by listed name second.
  return {generated_rank_, generated_table_, listed_name};
}

bool FieldOrder(const Field& a, const Field& b) { return a.OrderRank(a.Name()) < b.OrderRank(b.Name()); }

// The whole name is tried first, so a table field that itself contains an underscore is not cut.
// Otherwise only the last part goes: `a_b_expr` looks up `a_b`.
Field* Object::BaseField(std::string_view name) const {
  if (Field* f = FindField(name)) return f;
  size_t cut = name.rfind('_');
  if (cut == std::string_view::npos) return nullptr;
  return FindField(name.substr(0, cut));
}

void Object::SortFields(graphql::FieldList& fields) const {
  std::vector<std::pair<Field::Rank, std::unique_ptr<graphql::FieldDefinition>>> ranked;
  ranked.reserve(fields.size());
  for (auto& f : fields) {
    const Field* base = BaseField(f->name);
    // Fields without a base get -1000, below the negative ranks of key fields, and sort by name
    // among themselves. The rank is computed before `f` is moved from.
    Field::Rank rank = base != nullptr ? base->OrderRank(f->name) : Field::Rank{-1000, "", f->name};
    ranked.emplace_back(std::move(rank), std::move(f));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = std::move(ranked[i].second);
}

void Tree::SortFields(graphql::Definition& def) const {
  if (def.built_in) return;
  switch (def.kind) {
    case graphql::DefinitionKind::kObject:
      if (Object* o = FindObject(def.name)) o->SortFields(def.fields);
      return;
    case graphql::DefinitionKind::kInputObject:
      // `Movie_Filter` is looked up as `Movie`. Inputs whose base name is no object, such as those
      // of enums, keep the order they were written in.
      if (Object* o = FindObject(label::ParsePerTypeSuffix(def.name).first)) o->SortFields(def.fields);
      return;
    default:
      return;
  }
}

namespace {

using DefinitionRank = std::tuple<int, std::string, std::string>;

// The base name comes before the full name so that a type's inputs stay together. By full name
// alone `MovieGenre_Filter` would split off ahead of `Movie_Data`, since `G` sorts before the
// underscore.
DefinitionRank RankOf(const graphql::Definition& def) {
  int kind = 0;
  switch (def.kind) {
    case graphql::DefinitionKind::kScalar:
      kind = 1;
      break;
    case graphql::DefinitionKind::kObject:
      kind = 2;
      break;
    case graphql::DefinitionKind::kInputObject:
      kind = 3;
      break;
    default:
      base::BrokenInvariant("no order rank defined for kind %v", graphql::KindName(def.kind));
  }
  return {kind, label::ParsePerTypeSuffix(def.name).first, def.name};
}

}  // namespace

void Tree::SortDefinitions(std::vector<std::unique_ptr<graphql::Definition>>& defs) const {
  std::vector<std::pair<DefinitionRank, std::unique_ptr<graphql::Definition>>> ranked;
  ranked.reserve(defs.size());
  for (auto& d : defs) {
    DefinitionRank rank = RankOf(*d);
    ranked.emplace_back(std::move(rank), std::move(d));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < defs.size(); ++i) {
    defs[i] = std::move(ranked[i].second);
    SortFields(*defs[i]);
  }
}

}  // namespace tessaro::tree
