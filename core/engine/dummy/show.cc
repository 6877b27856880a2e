// How the operation tree's kinds appear in messages of the in-memory engine.

#include <utility>
#include <variant>

#include "core/engine/dummy/internal/internal.h"
#include "core/operation/node/node.h"
#include "core/operation/node/search/search.h"

namespace tessaro::dummy {

namespace {

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// The Text overloads turn a field's value into finished text before the verb of the outer node is
// looked at. A nested filter or source comes back through Show and GoFormat with plain %v, so
// under %#v only the outermost node shows its type and field names.
std::string Text(const graph::NodePtr& n) { return n == nullptr ? "<nil>" : base::Sprintf("%v", *n); }
// Needs no null check of its own: Show wraps the null pointer and GoFormat hands it to the
// printer's Nil.
std::string Text(const gql::FieldSource* s) { return base::Sprintf("%v", Show(s)); }
std::string Text(const filter::FilterPtr& f) { return f == nullptr ? "<nil>" : base::Sprintf("%v", Show(f.get())); }
// A column used inside another node is shown by name alone; one that is itself the field source
// shows its Column too.
std::string Text(const erm::ColumnPtr& c) { return c == nullptr ? "<nil>" : c->Name; }

// The kind name and the named fields of a filter.
std::pair<std::string_view, Fields> Describe(const filter::Filter& f) {
  // The casts are tried from top to bottom and the first match wins, so a kind derived from
  // another one would have to stand before it.
  if (auto* x = dynamic_cast<const filter::And*>(&f)) {
    std::string list;
    // An empty list can stand for "no member yet" because Text gives at least "<nil>" for a
    // member. Two members print as "[a b]", none as "[]".
    for (const auto& m : x->Filters) list += (list.empty() ? "" : " ") + Text(m);
    return {"*filter.And", {{"Filters", "[" + list + "]"}}};
  }
  if (auto* x = dynamic_cast<const filter::Or*>(&f)) {
    std::string list;
    for (const auto& m : x->Filters) list += (list.empty() ? "" : " ") + Text(m);
    return {"*filter.Or", {{"Filters", "[" + list + "]"}}};
  }
  if (auto* x = dynamic_cast<const filter::Not*>(&f)) return {"*filter.Not", {{"Filter", Text(x->Filter)}}};
  if (auto* x = dynamic_cast<const filter::Field*>(&f)) {
    return {"*filter.Field", {{"Field", Text(x->Field.get())}, {"Filter", Text(x->Filter)}}};
  }
  if (auto* x = dynamic_cast<const filter::Cmp*>(&f)) return {"*filter.Cmp", {{"Kind", x->Kind}, {"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const filter::StringPattern*>(&f)) {
    return {"*filter.StringPattern", {{"Kind", x->Kind}, {"Pattern", Text(x->Pattern)}}};
  }
  if (auto* x = dynamic_cast<const filter::IsNull*>(&f)) return {"*filter.IsNull", {{"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const filter::In*>(&f)) return {"*filter.In", {{"List", Text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::NotIn*>(&f)) return {"*filter.NotIn", {{"List", Text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::Includes*>(&f)) return {"*filter.Includes", {{"List", Text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::Excludes*>(&f)) return {"*filter.Excludes", {{"List", Text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::Exist*>(&f)) {
    return {"*filter.Exist", {{"Count", Text(x->Count)}, {"Filter", Text(x->Filter)}}};
  }
  if (auto* x = dynamic_cast<const filter::ColumnEq*>(&f)) {
    return {"*filter.ColumnEq", {{"Column", Text(x->Column)}, {"ParentColumn", Text(x->ParentColumn)}}};
  }
  if (auto* x = dynamic_cast<const filter::FullTextSearchFilter*>(&f)) {
    return {"*filter.FullTextSearchFilter", {{"SearchField", Text(x->SearchField.get())}, {"Threshold", Text(x->Threshold)}}};
  }
  // A kind without a branch still prints, under the base name and with no fields, which gives
  // "&{}" for %v.
  return {"filter.Filter", {}};
}

std::pair<std::string_view, Fields> Describe(const gql::FieldSource& s) {
  if (auto* x = dynamic_cast<const erm::Column*>(&s)) return {"*erm.Column", {{"Name", x->Name}, {"Column", x->Column}}};
  if (auto* x = dynamic_cast<const node::Aggregate*>(&s)) {
    return {"*node.Aggregate", {{"Name", x->Name}, {"Function", x->Function}, {"Of", Text(x->Of)}}};
  }
  if (auto* x = dynamic_cast<const node::TypeName*>(&s)) return {"*node.TypeName", {{"Name", x->Name}, {"Type", x->Type}}};
  if (auto* x = dynamic_cast<const operator_::VectorSimilarity*>(&s)) {
    return {"*operator.VectorSimilarity",
            {{"Column", Text(x->Column)}, {"Method", Text(x->Method)}, {"Compare", Text(x->Compare)}}};
  }
  if (auto* x = dynamic_cast<const search::FullTextSearch*>(&s)) {
    return {"*search.FullTextSearch", {{"ColName", x->ColName}, {"Language", x->Language}}};
  }
  // For kinds that hold a selection, just its type name goes into the message, not the fields
  // under it, so the recursion ends here. A null set gives an empty name.
  auto selection = [](std::string_view kind, const gql::FieldSource& s) -> std::pair<std::string_view, Fields> {
    std::shared_ptr<gql::SelectionSet> set = s.Nested();
    return {kind, {{"TypeName", set ? set->TypeName : ""}}};
  };
  if (dynamic_cast<const node::Select*>(&s)) return selection("*node.Select", s);
  if (dynamic_cast<const node::Insert*>(&s)) return selection("*node.Insert", s);
  if (dynamic_cast<const node::Upsert*>(&s)) return selection("*node.Upsert", s);
  if (dynamic_cast<const node::Update*>(&s)) return selection("*node.Update", s);
  if (dynamic_cast<const node::Delete*>(&s)) return selection("*node.Delete", s);
  if (dynamic_cast<const node::Embed*>(&s)) return selection("*node.Embed", s);
  if (dynamic_cast<const node::Metadata*>(&s)) return selection("*node.Metadata", s);
  if (dynamic_cast<const node::Resolver*>(&s)) return selection("*node.Resolver", s);
  if (dynamic_cast<const gql::SelectionSet*>(&s)) return selection("*gql.SelectionSet", s);
  return {"gql.FieldSource", {}};
}

std::pair<std::string_view, Fields> Describe(const data::Transform& t) {
  if (auto* x = dynamic_cast<const data::Inc*>(&t)) return {"*data.Inc", {{"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Dec*>(&t)) return {"*data.Dec", {{"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Append*>(&t)) return {"*data.Append", {{"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Prepend*>(&t)) return {"*data.Prepend", {{"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Add*>(&t)) return {"*data.Add", {{"Val", Text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Remove*>(&t)) return {"*data.Remove", {{"Val", Text(x->Val)}}};
  // Only the column is named; the update that goes with it is not printed.
  if (auto* x = dynamic_cast<const data::ColumnUpdate*>(&t)) return {"*data.ColumnUpdate", {{"Column", Text(x->Column)}}};
  return {"data.Transform", {}};
}

bool IsNil(const Shown& s) {
  // The variant holds one of several pointer types, so null has to be looked for in whichever is
  // set.
  return std::visit([](const auto* node) { return node == nullptr; }, s.node);
}

std::pair<std::string_view, Fields> Describe(const Shown& s) {
  // Has to come before the visit below, which dereferences the pointer and lets its static type
  // choose the Describe overload.
  if (IsNil(s)) return {"<nil>", {}};
  return std::visit([](const auto* node) { return Describe(*node); }, s.node);
}

}  // namespace

// Shown keeps the bare pointer and no ownership, so the node must outlive it.
Shown Show(const filter::Filter* f) { return Shown{f}; }
Shown Show(const gql::FieldSource* s) { return Shown{s}; }
Shown Show(const data::Transform* t) { return Shown{t}; }

// The name keeps its leading "*", as in "*filter.And", and is "<nil>" for a null node. Describe
// builds the field texts as well, which are dropped here.
std::string GoTypeName(const Shown& s) { return std::string(Describe(s).first); }

// %v "&{a b}", %+v "&{A:a B:b}", %#v "&pkg.T{A:a, B:b}".
void GoFormat(base::Printer& p, const Shown& s, const base::FormatSpec& spec) {
  if (IsNil(s)) {
    p.Nil(spec);
    return;
  }
  auto [kind, fields] = Describe(s);
  std::string out = "&";
  // The "&" already written stands for the pointer, so the "*" is cut: "*filter.Not" becomes
  // "&filter.Not{".
  if (spec.sharp) out += kind.substr(kind.starts_with("*") ? 1 : 0);
  out += "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += spec.sharp ? ", " : " ";
    // For an erm.Column with Name createdAt and Column created_at the result is "&{createdAt
    // created_at}" for %v, "&{Name:createdAt Column:created_at}" for %+v and
    // "&erm.Column{Name:createdAt, Column:created_at}" for %#v.
    if (spec.sharp || spec.plus) out += std::string(fields[i].first) + ":";
    out += fields[i].second;
  }
  out += "}";
  p.Write(out);
}

}  // namespace tessaro::dummy
