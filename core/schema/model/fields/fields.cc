/*
 * Builds GraphQL definitions from argument lists, parses raw argument maps into values held by
 * name, and turns the parsed fields of one row into a write payload. Definitions and Fields share
 * the template Declare and differ only in the definition type they emit. Parse fills a Static,
 * whose getters look a name up and ask std::any for one exact type. When the stored type is wrong,
 * most getters report it and return an empty result, so reading goes on after an error. Entry
 * repeats this for a single model field, and Ordered::AsData uses those getters to collect
 * columns, row values and update operators.
 */
#include "core/schema/model/fields/fields.h"

#include <algorithm>

#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/template/listbuilder/parsed.h"

namespace tessaro::fields {
namespace {

using listbuilder::Parsed;

// Reports a value of an unexpected kind under `name`.
void Mismatch(const ev::Reporter& r, std::string_view name, std::string_view expected, const std::any& v) {
  // The value is wrapped twice because %T and %v each consume an argument of their own.
  r({ev::ArgPath({std::string(name)}),
     ev::Message("expect %s, but got %T %v", expected, Parsed{v}, Parsed{v})});
}

// The declaration of one argument or input field and its siblings.
template <class D, class Sibling>
void Declare(const Arg& arg, const template_::ParamPtr& p, std::vector<std::unique_ptr<D>>& out, Sibling sibling) {
  template_::DefPtr def = arg.Type->FillTemplate(p);
  // Leaving here drops the variant siblings too, since they come from the same filled definition.
  if (def == nullptr) return;
  auto d = std::make_unique<D>();
  d->name = arg.Name;
  d->type = def->Type;
  d->description = arg.Description;
  if (arg.Default) d->default_value = directive::MustValue(*arg.Default);
  // `base` refers to the heap object, not to the unique_ptr, so it stays valid after the move and
  // while `out` grows and relocates its pointers.
  const D& base = *d;
  out.push_back(std::move(d));
  for (const template_::VariantDef& v : def->Variants) out.push_back(sibling(v, base));
}

// Any value as a typed value; the empty any and other kinds give null.
value::ValuePtr AsValue(const std::any& v) {
  // The pointer form of any_cast matches the exact stored type only: an any that holds a pointer
  // to a concrete literal type gives null here.
  if (const auto* x = std::any_cast<value::ValuePtr>(&v)) return *x;
  return nullptr;
}

template <class T>
const T* Find(const std::map<std::string, std::any, std::less<>>& values, std::string_view name, const std::any** raw) {
  auto it = values.find(name);
  if (it == values.end()) return nullptr;
  *raw = &it->second;
  return std::any_cast<T>(&it->second);
}

}  // namespace

// ---- Args ----

Args Args::MaybeAppend(std::optional<Arg> arg) const {
  // The receiver is left untouched, so a shared list can serve as the base of several longer ones;
  // std::nullopt gives a plain copy.
  Args out = *this;
  if (arg) out.list_.push_back(std::move(*arg));
  return out;
}

Args Args::Append(std::vector<Arg> args) const {
  Args out = *this;
  // `args` was taken by value, so its elements can be moved out without touching the caller's
  // list.
  for (Arg& a : args) out.list_.push_back(std::move(a));
  return out;
}

graphql::ArgumentDefinitionList Args::Definitions(const template_::ParamPtr& p) const {
  graphql::ArgumentDefinitionList out;
  for (const Arg& a : list_) {
    // Declare deduces the definition type from `out`; the lambda only chooses which form of the
    // variant to build, OfArg here and OfField in Fields.
    Declare(a, p, out, [](const template_::VariantDef& v, const graphql::ArgumentDefinition& d) { return v.OfArg(d); });
  }
  return out;
}

graphql::FieldList Args::Fields(const template_::ParamPtr& p) const {
  graphql::FieldList out;
  for (const Arg& a : list_) {
    Declare(a, p, out, [](const template_::VariantDef& v, const graphql::FieldDefinition& d) { return v.OfField(d); });
  }
  return out;
}

Static Args::Parse(input::Map& m) const {
  Static s;
  // The default depends on the key being absent, not on its value: with a default of 100 for
  // limit, an empty map is read as if it held 100, while a map that has the key limit keeps what
  // it holds.
  for (const Arg& a : list_) {
    // A fresh raw value per parse: the catalogue's default is never handed
    // to a reader, which consumes what it reads.
    if (a.Default && !m.Args.contains(a.Name)) m.Args.emplace(a.Name, template_::Raw::FromValue(*a.Default));
    // An argument for which As returns nothing gets no key in Values, so Has is false for it and
    // the getters treat it as absent.
    std::optional<std::any> v = m.As(a.Name, *a.Type);
    if (v) s.Values[a.Name] = std::move(*v);
  }
  return s;
}

// ---- Static ----

std::vector<std::string> Static::Keys() const {
  std::vector<std::string> out;
  // Values is a std::map, so walking it already yields the names in sorted order.
  for (const auto& [k, v] : Values) out.push_back(k);
  return out;
}

// Absent, empty and wrongly typed values all come back as null; a caller that must tell a missing
// name apart has to ask Has.
value::ValuePtr Static::Value(const ev::Reporter&, std::string_view name) const {
  auto it = Values.find(name);
  if (it == Values.end()) return nullptr;
  return AsValue(it->second);
}

bool Static::Bool(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  if (it == Values.end()) return false;
  // A dynamic_cast of null is null, so a present but empty value reaches the report below, while
  // an absent name returned false silently above. `b` remains usable after the temporary from
  // AsValue is gone because Values still holds the object.
  if (const auto* b = dynamic_cast<const literal::Boolean*>(AsValue(it->second).get())) return b->Val();
  Mismatch(r, name, "literal.Boolean", it->second);
  return false;
}

filter::FilterPtr Static::Filter(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  // An absent name and an empty any both mean that nothing was given and are not reported; only a
  // value of another type is. The other getters with this test follow the same rule.
  if (it == Values.end() || !it->second.has_value()) return nullptr;
  if (const auto* f = std::any_cast<filter::FilterPtr>(&it->second)) return *f;
  Mismatch(r, name, "filter.Filter", it->second);
  return nullptr;
}

std::optional<std::vector<filter::FilterPtr>> Static::Filters(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  // std::nullopt means not given or mismatched, whereas an empty list that was given comes back as
  // an engaged optional with no elements.
  if (it == Values.end() || !it->second.has_value()) return std::nullopt;
  if (const auto* f = std::any_cast<std::vector<filter::FilterPtr>>(&it->second)) return *f;
  Mismatch(r, name, "[]filter.Filter", it->second);
  return std::nullopt;
}

std::string Static::VectorSimilarityMethod(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  // Stands for an absent name so that it takes the same reporting path as a wrong value. It must
  // outlive `v`, which refers to it in that case.
  std::any none;
  const std::any& v = it == Values.end() ? none : it->second;
  if (const auto* m = dynamic_cast<const enum_::VectorSimilarityMethod*>(AsValue(v).get())) return m->String();
  Mismatch(r, name, "VectorSimilarityMethod literal value", v);
  return "";
}

std::string Static::QueryFormat(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  std::any none;
  const std::any& v = it == Values.end() ? none : it->second;
  // Both a missing name and a literal of another enum fail this cast and are reported, so a caller
  // that gets "" has already had its error recorded.
  if (const auto* f = dynamic_cast<const enum_::QueryFormat*>(AsValue(v).get())) return f->String();
  Mismatch(r, name, "QueryFormat literal value", v);
  return "";
}

std::optional<std::vector<order::Order>> Static::Orders(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  if (it == Values.end() || !it->second.has_value()) return std::nullopt;
  if (const auto* o = std::any_cast<std::vector<order::Order>>(&it->second)) return *o;
  Mismatch(r, name, "[]order.Order", it->second);
  return std::nullopt;
}

std::shared_ptr<const data::Data> Static::Data(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  if (it == Values.end() || !it->second.has_value()) return nullptr;
  if (const auto* d = std::any_cast<std::shared_ptr<const data::Data>>(&it->second)) return *d;
  Mismatch(r, name, "*data.Data", it->second);
  return nullptr;
}

std::shared_ptr<const node::Clauses> Static::Clauses(const ev::Reporter& r, std::string_view name) const {
  auto it = Values.find(name);
  if (it == Values.end() || !it->second.has_value()) return nullptr;
  // The const is part of the stored type: a shared_ptr to non-const Clauses would be reported as a
  // mismatch.
  if (const auto* c = std::any_cast<std::shared_ptr<const node::Clauses>>(&it->second)) return *c;
  Mismatch(r, name, "*node.Clauses", it->second);
  return nullptr;
}

// ---- Entry ----

const std::string& Entry::Key() const { return Field->Name(); }

// Unlike Static::Value, this reports a non-empty value of another type. The report uses Key(),
// which reads through Field, so Field must be set.
value::ValuePtr Entry::Value(const ev::Reporter& r) const {
  if (!Val.has_value()) return nullptr;
  if (const auto* v = std::any_cast<value::ValuePtr>(&Val)) return *v;
  Mismatch(r, Key(), "value.Value", Val);
  return nullptr;
}

filter::FilterPtr Entry::Filter(const ev::Reporter& r) const {
  if (!Val.has_value()) return nullptr;
  if (const auto* f = std::any_cast<filter::FilterPtr>(&Val)) return *f;
  Mismatch(r, Key(), "filter.Filter", Val);
  return nullptr;
}

std::shared_ptr<const data::Data> Entry::Data(const ev::Reporter& r) const {
  if (!Val.has_value()) return nullptr;
  if (const auto* d = std::any_cast<std::shared_ptr<const data::Data>>(&Val)) return *d;
  Mismatch(r, Key(), "*data.Data", Val);
  return nullptr;
}

std::shared_ptr<data::Update> Entry::Update(const ev::Reporter& r) const {
  // An empty Val and a null pointer count as mismatches here, unlike in Value, Filter and Data, so
  // call this only for entries known to carry an update.
  if (const auto* u = std::any_cast<std::shared_ptr<data::Update>>(&Val); u != nullptr && *u != nullptr) return *u;
  Mismatch(r, Key(), "*data.Update", Val);
  return nullptr;
}

std::optional<order::Order> Entry::Order(const ev::Reporter& r) const {
  // any_cast gives null for an empty Val as well, so a missing order is reported rather than
  // passed over.
  if (const auto* o = std::any_cast<order::Order>(&Val)) return *o;
  Mismatch(r, Key(), "order.Order", Val);
  return std::nullopt;
}

// ---- Ordered ----

void Ordered::Sort() {
  // The sort is stable, so entries with equal names keep their relative order; in AsData the later
  // of two plain values for one name replaces the earlier in the row.
  std::stable_sort(Entries.begin(), Entries.end(), [](const Entry& a, const Entry& b) { return a.Key() < b.Key(); });
}

std::vector<std::string> Ordered::Keys() const {
  std::vector<std::string> out;
  for (const Entry& e : Entries) out.push_back(e.Key());
  return out;
}

std::shared_ptr<const data::Data> Ordered::AsData(const ev::Reporter& r) const {
  // The row is keyed by model field name, while `columns` holds the column objects; the
  // foreign-key pass below relies on this when it looks for names already present.
  std::map<std::string, value::ValuePtr> row;
  std::vector<erm::ColumnPtr> columns;
  data::TableUpdate updates;
  for (const Entry& e : Entries) {
    // An update operator goes only into `updates`: its column enters neither the row nor the
    // column list. A null update pointer falls through to the switch.
    if (const auto* u = std::any_cast<std::shared_ptr<data::Update>>(&e.Val); u != nullptr && *u != nullptr) {
      updates.push_back(std::make_shared<const data::ColumnUpdate>(e.Field->Column(), *u));
      continue;
    }
    switch (e.Field->FieldKind()) {
      case label::FieldKind::kScalar:
      case label::FieldKind::kScalarList:
      case label::FieldKind::kEnum:
      case label::FieldKind::kEnumList: {
        // The column is listed even when the value turns out null, so a null entry stays part of
        // the set with value::Null in the row.
        columns.push_back(e.Field->Column());
        value::ValuePtr v = e.Value(r);
        row[e.Key()] = v != nullptr ? v : value::ValuePtr(value::Null());
        break;
      }
      case label::FieldKind::kEmbed:
      case label::FieldKind::kEmbedList: {
        columns.push_back(e.Field->Column());
        std::shared_ptr<const data::Data> d = e.Data(r);
        // The whole value object of the nested payload becomes the value of this single column; if
        // any level of it is missing, the column gets null.
        row[e.Key()] = d != nullptr && d->Set != nullptr && d->Set->Val != nullptr ? d->Set->Val : value::ValuePtr(value::Null());
        break;
      }
      // Other kinds, references among them, have no column of their own to list, so only a null is
      // kept under the field's name.
      default:
        row[e.Key()] = value::Null();
    }
  }
  // The foreign keys need a second pass because a key field may sort after its reference. With
  // author before authorId, a single pass would add authorId from the reference first, then
  // overwrite it and list its column twice.
  for (const Entry& e : Entries) {
    if (e.Field->FieldKind() != label::FieldKind::kRef) continue;
    const auto* key = std::any_cast<std::shared_ptr<const data::Data>>(&e.Val);
    if (key == nullptr || *key == nullptr) continue;
    std::vector<model::Field*> locals = e.Field->FKFields();
    std::vector<model::Field*> refs = e.Field->FKReferences();
    // Local and referenced fields pair up by position. With two locals and one reference, the
    // second local has no partner, finds no value and is reported with <nil> as the column.
    for (size_t i = 0; i < locals.size(); ++i) {
      model::Field* local = locals[i];
      model::Field* ref = i < refs.size() ? refs[i] : nullptr;
      if (local == nullptr) continue;
      erm::ColumnPtr ref_column = ref != nullptr ? ref->Column() : nullptr;
      value::ValuePtr v = ref_column != nullptr ? (*key)->ColumnValue(*ref_column) : nullptr;
      if (v == nullptr) {
        // For a field author whose TypeName is User, the report carries User_Key as the argument
        // type and author_Key in its text.
        std::string arg_type = e.Field->TypeName() + "_Key";
        r({ev::ArgPath({e.Key()}), ev::ArgType(arg_type),
           ev::Message("could not resolve foreign key column %v from %s",
                       ref_column != nullptr ? ref_column->String() : (ref != nullptr ? ref->Name() : "<nil>"),
                       e.Key() + "_Key")});
        continue;
      }
      // emplace never overwrites, so `inserted` tells whether the name was still free in the row.
      auto [it, inserted] = row.emplace(local->Name(), v);
      if (inserted) {
        columns.push_back(local->Column());
      } else {
        // The foreign-key field was given too; its value stays (and its
        // column is listed once).
        r({ev::Message("only one of `%s` and `%s` may be specified", e.Key(), local->Name())});
      }
    }
  }
  // This empties `columns` and `row`, so it has to follow both passes.
  auto set = std::make_shared<const data::ColumnSet>(
      data::ColumnSet{std::move(columns), std::make_shared<valueliteral::Object>(std::move(row))});
  return std::make_shared<const data::Data>(std::move(set), std::move(updates));
}

}  // namespace tessaro::fields
