/*
 * Decides whether two nodes or two data types are equal in content. Nodes are dispatched by their
 * exact dynamic type through a shared table of comparators, while data types go through a chain of
 * casts. The two recurse into each other, since nodes hold types and object entries hold default
 * nodes. AddKindEquality changes the table without a lock, so additions must be finished before
 * other threads compare.
 */
#include "core/plan/step/graph/equal.h"

#include <unordered_map>

#include "core/operation/node/value/builtin.h"
#include "core/plan/step/graph/kinds.h"

namespace tessaro::stepgraph {
namespace {

struct KindEntry {
  KindEqual equal;
  std::optional<std::vector<std::string>> field_names;
};
using Table = std::unordered_map<std::type_index, KindEntry>;

// The static_casts are valid because DeepEqual calls a comparator only after matching both dynamic
// types to its key. emplace keeps the first entry if a kind is listed twice.
template <class... K>
void Add(Table& t) {
  (t.emplace(std::type_index(typeid(K)),
             KindEntry{[](const graph::Node& a, const graph::Node& b) {
                         return RecordEqual(static_cast<const K&>(a), static_cast<const K&>(b));
                       },
                       PrintedFieldNames<K>()}),
   ...);
}

// Built on first use and never freed, so the table can still be used while other statics are
// destroyed at exit.
Table& Kinds() {
  static auto* t = [] {
    auto* t = new Table();
    Add<graphcel::Expr, graphcel::DenyUnlessTrue, graphcel::RedactError, graphcel::RedactCheckError, jq::ThisIn,
        jq::Redact, graphtime::Computed, graphtime::WrittenTo, graphresolver::Batch, coalesce::IfMissing, graph::All,
        graphsql::Transaction, graph::AnyExist, graph::Field, graph::Literal, graph::Sequence, value::Of,
        value::FormatParam, value::SQLLiteral, value::NullValue, variable::Variable, valueliteral::List,
        valueliteral::Object, plansql::Template, graphstep::Root, graphstep::At, graphmem::Memorized,
        graphsql::Query>(*t);
    return t;
  }();
  return *t;
}

bool PositionsEqual(const std::optional<ev::Position>& a, const std::optional<ev::Position>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() ||
         (a->line == b->line && a->column == b->column && a->source_name == b->source_name);
}

}  // namespace

// Assigning through operator[] replaces an existing entry, so the last registration of a kind
// wins.
void AddKindEquality(std::type_index kind, KindEqual eq, std::optional<std::vector<std::string>> field_names) {
  Kinds()[kind] = KindEntry{std::move(eq), std::move(field_names)};
}

// An unregistered kind and a kind that prints another form both give nullopt.
std::optional<std::vector<std::string>> DeclaredFieldNames(const graph::Node& n) {
  auto it = Kinds().find(std::type_index(typeid(n)));
  if (it == Kinds().end()) return std::nullopt;
  return it->second.field_names;
}

// The same pointer, or null twice, is equal without a lookup. Two separate nodes of a kind not in
// the table are unequal even with identical content, so a new kind must be added to compare by
// value.
bool DeepEqual(const graph::NodePtr& a, const graph::NodePtr& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (typeid(*a) != typeid(*b)) return false;
  auto it = Kinds().find(std::type_index(typeid(*a)));
  return it != Kinds().end() && it->second.equal(*a, *b);
}

bool DeepEqual(const value::DataTypePtr& a, const value::DataTypePtr& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (typeid(*a) != typeid(*b)) return false;
  if (const auto* x = dynamic_cast<const value::Object*>(a.get())) {
    const auto& y = static_cast<const value::Object&>(*b);
    // Entries are compared by position, so {a, b} and {b, a} differ.
    if (x->Entries.size() != y.Entries.size()) return false;
    for (size_t i = 0; i < x->Entries.size(); ++i) {
      const value::ObjectEntry& e = x->Entries[i];
      const value::ObjectEntry& f = y.Entries[i];
      if (e.Name != f.Name || !DeepEqual(e.Type, f.Type) || !PositionsEqual(e.Position, f.Position) ||
          e.NonNull != f.NonNull || !DeepEqual(e.DefaultValue, f.DefaultValue) || e.Retired != f.Retired ||
          e.Redacted != f.Redacted) {
        return false;
      }
    }
    return true;
  }
  if (const auto* x = dynamic_cast<const value::List*>(a.get())) {
    const auto& y = static_cast<const value::List&>(*b);
    return x->ElemNonNull == y.ElemNonNull && DeepEqual(x->Elem, y.Elem);
  }
  if (const auto* x = dynamic_cast<const bindings::CELOnlyType*>(a.get())) {
    return x->Type == static_cast<const bindings::CELOnlyType&>(*b).Type;
  }
  // The scalar layer's kinds, through what this layer knows of them.
  if (const auto* x = dynamic_cast<const value::Scalar*>(a.get())) {
    return x->Name() == dynamic_cast<const value::Scalar&>(*b).Name();
  }
  if (const auto* x = dynamic_cast<const value::Enum*>(a.get())) {
    return x->Name() == dynamic_cast<const value::Enum&>(*b).Name();
  }
  // Both parts must match: the same scalar with sizes 3 and 4 is unequal.
  if (const auto* x = dynamic_cast<const value::WithSize*>(a.get())) {
    const auto& y = dynamic_cast<const value::WithSize&>(*b);
    return DeepEqual(value::DataTypePtr(x->Scalar()), value::DataTypePtr(y.Scalar())) && x->Size() == y.Size();
  }
  // Unlike the enums above, the name is not enough here: the values and the declared position
  // count too.
  if (const auto* x = dynamic_cast<const value::UserEnum*>(a.get())) {
    const auto& y = dynamic_cast<const value::UserEnum&>(*b);
    return x->Name() == y.Name() && x->SupportedValues() == y.SupportedValues() &&
           PositionsEqual(x->Position(), y.Position());
  }
  // Types that no cast recognises are equal only when they are the same object.
  return false;
}

// Turns "tessaro::value::Value" into "value.Value". Prefixes are removed only at the start of the
// name, so those inside template arguments stay.
std::string DeclaredName(const std::type_info& t) {
  std::string name = base::internal::DemangledName(t.name());
  for (std::string_view prefix : {"tessaro::", "std::"}) {
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
  }
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace tessaro::stepgraph
