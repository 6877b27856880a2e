// How the operation tree's kinds appear in messages of the in-memory engine.

#include <utility>

#include "core/engine/dummy/internal.h"
#include "core/operation/node/node.h"
#include "core/operation/node/search/search.h"

namespace tessaro::dummy {

namespace {

using Fields = std::vector<std::pair<std::string_view, std::string>>;

std::string text(const graph::NodePtr& n) { return n == nullptr ? "<nil>" : base::Sprintf("%v", *n); }
std::string text(const gql::FieldSource* s) { return base::Sprintf("%v", show(s)); }
std::string text(const filter::FilterPtr& f) { return f == nullptr ? "<nil>" : base::Sprintf("%v", show(f.get())); }
std::string text(const erm::ColumnPtr& c) { return c == nullptr ? "<nil>" : c->Name; }

// The kind name and the named fields of a filter.
std::pair<std::string_view, Fields> describe(const filter::Filter& f) {
  if (auto* x = dynamic_cast<const filter::And*>(&f)) {
    std::string list;
    for (const auto& m : x->Filters) list += (list.empty() ? "" : " ") + text(m);
    return {"*filter.And", {{"Filters", "[" + list + "]"}}};
  }
  if (auto* x = dynamic_cast<const filter::Or*>(&f)) {
    std::string list;
    for (const auto& m : x->Filters) list += (list.empty() ? "" : " ") + text(m);
    return {"*filter.Or", {{"Filters", "[" + list + "]"}}};
  }
  if (auto* x = dynamic_cast<const filter::Not*>(&f)) return {"*filter.Not", {{"Filter", text(x->Filter)}}};
  if (auto* x = dynamic_cast<const filter::Field*>(&f)) {
    return {"*filter.Field", {{"Field", text(x->Field.get())}, {"Filter", text(x->Filter)}}};
  }
  if (auto* x = dynamic_cast<const filter::Cmp*>(&f)) return {"*filter.Cmp", {{"Kind", x->Kind}, {"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const filter::StringPattern*>(&f)) {
    return {"*filter.StringPattern", {{"Kind", x->Kind}, {"Pattern", text(x->Pattern)}}};
  }
  if (auto* x = dynamic_cast<const filter::IsNull*>(&f)) return {"*filter.IsNull", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const filter::In*>(&f)) return {"*filter.In", {{"List", text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::NotIn*>(&f)) return {"*filter.NotIn", {{"List", text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::Includes*>(&f)) return {"*filter.Includes", {{"List", text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::Excludes*>(&f)) return {"*filter.Excludes", {{"List", text(x->List)}}};
  if (auto* x = dynamic_cast<const filter::Exist*>(&f)) {
    return {"*filter.Exist", {{"Count", text(x->Count)}, {"Filter", text(x->Filter)}}};
  }
  if (auto* x = dynamic_cast<const filter::ColumnEq*>(&f)) {
    return {"*filter.ColumnEq", {{"Column", text(x->Column)}, {"ParentColumn", text(x->ParentColumn)}}};
  }
  if (auto* x = dynamic_cast<const filter::FullTextSearchFilter*>(&f)) {
    return {"*filter.FullTextSearchFilter", {{"SearchField", text(x->SearchField.get())}, {"Threshold", text(x->Threshold)}}};
  }
  return {"filter.Filter", {}};
}

std::pair<std::string_view, Fields> describe(const gql::FieldSource& s) {
  if (auto* x = dynamic_cast<const erm::Column*>(&s)) return {"*erm.Column", {{"Name", x->Name}, {"Column", x->Column}}};
  if (auto* x = dynamic_cast<const node::Aggregate*>(&s)) {
    return {"*node.Aggregate", {{"Name", x->Name}, {"Function", x->Function}, {"Of", text(x->Of)}}};
  }
  if (auto* x = dynamic_cast<const node::TypeName*>(&s)) return {"*node.TypeName", {{"Name", x->Name}, {"Type", x->Type}}};
  if (auto* x = dynamic_cast<const operator_::VectorSimilarity*>(&s)) {
    return {"*operator.VectorSimilarity",
            {{"Column", text(x->Column)}, {"Method", text(x->Method)}, {"Compare", text(x->Compare)}}};
  }
  if (auto* x = dynamic_cast<const search::FullTextSearch*>(&s)) {
    return {"*search.FullTextSearch", {{"ColName", x->ColName}, {"Language", x->Language}}};
  }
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

std::pair<std::string_view, Fields> describe(const data::Transform& t) {
  if (auto* x = dynamic_cast<const data::Inc*>(&t)) return {"*data.Inc", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Dec*>(&t)) return {"*data.Dec", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Append*>(&t)) return {"*data.Append", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Prepend*>(&t)) return {"*data.Prepend", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Add*>(&t)) return {"*data.Add", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::Remove*>(&t)) return {"*data.Remove", {{"Val", text(x->Val)}}};
  if (auto* x = dynamic_cast<const data::ColumnUpdate*>(&t)) return {"*data.ColumnUpdate", {{"Column", text(x->Column)}}};
  return {"data.Transform", {}};
}

std::pair<std::string_view, Fields> describe(const Shown& s) {
  if (s.node == nullptr) return {"<nil>", {}};
  switch (s.of) {
    case Shown::Of::kFilter:
      return describe(*static_cast<const filter::Filter*>(s.node));
    case Shown::Of::kSource:
      return describe(*static_cast<const gql::FieldSource*>(s.node));
    case Shown::Of::kTransform:
      return describe(*static_cast<const data::Transform*>(s.node));
  }
  return {"<nil>", {}};
}

}  // namespace

Shown show(const filter::Filter* f) { return Shown{f, Shown::Of::kFilter}; }
Shown show(const gql::FieldSource* s) { return Shown{s, Shown::Of::kSource}; }
Shown show(const data::Transform* t) { return Shown{t, Shown::Of::kTransform}; }

std::string GoTypeName(const Shown& s) { return std::string(describe(s).first); }

// %v "&{a b}", %+v "&{A:a B:b}", %#v "&pkg.T{A:a, B:b}".
void GoFormat(base::Printer& p, const Shown& s, const base::FormatSpec& spec) {
  if (s.node == nullptr) {
    p.Nil(spec);
    return;
  }
  auto [kind, fields] = describe(s);
  std::string out = "&";
  if (spec.sharp) out += kind.substr(kind.starts_with("*") ? 1 : 0);
  out += "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += spec.sharp ? ", " : " ";
    if (spec.sharp || spec.plus) out += std::string(fields[i].first) + ":";
    out += fields[i].second;
  }
  out += "}";
  p.Write(out);
}

}  // namespace tessaro::dummy
