/*
 * Combines the parsed parts of Filter, ListFilter and Order inputs into filter and order nodes,
 * after the nested inputs have been parsed. The wrap functions in the per-table definitions call
 * in here with the static arguments and the field entries. Nested results are fetched through the
 * entries, so a deep input is assembled from the inside out. Failures go to the reporter and give
 * a null filter or a default order, and a null filter without a report means that the input asks
 * for nothing.
 */
#include "core/schema/model/module/wrapper/wrapper.h"

#include <memory>
#include <string>

#include "core/operation/node/node.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/template/listbuilder/parsed.h"

namespace tessaro::wrapper {
namespace {

// One condition alone, or all of them joined by one conjunction.
filter::FilterPtr Conjunction(std::vector<filter::FilterPtr> conditions) {
  // No conditions give null, not an empty And. For example, `{title: {}}` ends here with an empty
  // list and so puts no restriction on the rows.
  if (conditions.empty()) return nullptr;
  if (conditions.size() == 1) return conditions.front();
  return std::make_shared<const filter::And>(std::move(conditions));
}

// The related row exists.
filter::FilterPtr Exists() {
  // Written as IsNull with false, that is, "is not null".
  return std::make_shared<const filter::IsNull>(std::make_shared<const literal::Boolean>(false));
}

std::vector<std::string> EntryKeys(const std::vector<fields::Entry>& entries) {
  std::vector<std::string> out;
  for (const fields::Entry& e : entries) out.push_back(e.Key());
  return out;
}

// An aggregate over the field's object (an aggregate field's own source).
gql::FieldSourcePtr AggregateOf(const model::Field& f, std::string_view function, bool distinct) {
  auto agg = std::make_shared<node::Aggregate>();
  agg->Name = f.Name();
  agg->Function = std::string(function);
  if (model::Field* of = f.OfField(); of != nullptr) agg->Of = of->Column();
  agg->Distinct = distinct;
  return agg;
}

}  // namespace

filter::FilterPtr FilterInput(const ev::Reporter& r, const fields::Static& s,
                              const std::vector<fields::Entry>& entries) {
  // Static keys select the mode: without one, the fields are ANDed together. With one, it must be
  // the only key and no field may stand beside it.
  std::vector<std::string> keys = s.Keys();
  if (keys.empty()) {
    std::vector<filter::FilterPtr> conditions;
    for (const fields::Entry& e : entries) {
      label::FieldKind kind = e.Field->FieldKind();
      switch (kind) {
        case label::FieldKind::kScalar:
        case label::FieldKind::kScalarList:
        case label::FieldKind::kEnum:
        case label::FieldKind::kEnumList:
        case label::FieldKind::kEmbed:
        case label::FieldKind::kEmbedList: {
          // An empty nested condition (`title: {}`) asks nothing of the
          // column.
          if (filter::FilterPtr f = e.Filter(r)) conditions.push_back(filter::Field::Make(e.Field->Column(), f));
          break;
        }
        case label::FieldKind::kRef:
        case label::FieldKind::kRelationOneToOneField: {
          // A to-one relation demands the related row even when its condition is empty: `{author:
          // {}}` keeps rows that have an author, and `{author: {name: ...}}` requires both
          // existence and the name condition.
          filter::FilterPtr cond = Exists();
          if (filter::FilterPtr f = e.Filter(r)) cond = std::make_shared<const filter::And>(std::vector{cond, f});
          conditions.push_back(filter::Field::Make(e.Field->NewRelSelect(nullptr), cond));
          break;
        }
        case label::FieldKind::kRelationOneToManyField:
        case label::FieldKind::kRelationManyToManyField: {
          // Unlike the to-one case, an empty condition here is dropped, with no existence test put
          // in its place.
          if (filter::FilterPtr f = e.Filter(r)) {
            conditions.push_back(filter::Field::Make(e.Field->NewRelSelect(nullptr), f));
          }
          break;
        }
        default:
          r({ev::Message("unhandled field kind %v", kind)});
          // One unsupported kind discards the conditions gathered so far, so a partial filter is
          // not returned.
          return nullptr;
      }
    }
    return Conjunction(std::move(conditions));
  }
  if (keys.size() > 1) {
    r({ev::Message("cannot mix  _and/_or/_not, keys: %v", keys)});
    return nullptr;
  }
  if (!entries.empty()) {
    r({ev::Message("cannot mix  _and/_or/_not with specific fields %v and %v", keys, EntryKeys(entries))});
    return nullptr;
  }
  // An empty list adds no condition and falls through, so `{_and: []}` ends as null. A list of one
  // is still wrapped in And, unlike in `Conjunction`.
  if (auto list = s.Filters(r, "_and"); list && !list->empty()) return std::make_shared<const filter::And>(*list);
  if (auto list = s.Filters(r, "_or"); list && !list->empty()) return std::make_shared<const filter::Or>(*list);
  if (filter::FilterPtr f = s.Filter(r, "_not")) return std::make_shared<const filter::Not>(f);
  return nullptr;
}

// Yields Exist(count, exist): `{count: {gt: 2}, exist: F}` asks for three or more related objects
// matching F. `exist` may be null, but `count` must be a single comparison.
filter::FilterPtr ListFilterInput(const ev::Reporter& r, const fields::Static& s) {
  filter::FilterPtr exist = s.Filter(r, "exist");
  auto it = s.Values.find("count");
  // Gives the reference below something to bind to when `count` is absent. It has to outlive
  // `count`, so it cannot be a temporary inside the conditional.
  std::any none;
  const std::any& count = it == s.Values.end() ? none : it->second;
  if (const auto* f = std::any_cast<filter::FilterPtr>(&count)) {
    // A junction fails this cast, so a range such as `{gt: 0, lt: 5}` is reported instead of being
    // reduced to one of its bounds.
    if (auto cmp = std::dynamic_pointer_cast<const filter::Cmp>(*f)) {
      return std::make_shared<const filter::Exist>(std::move(cmp), std::move(exist));
    }
  }
  // The junctions by the names users know from the filter inputs.
  std::string type = base::Sprintf("%T", listbuilder::Parsed{count});
  if (const auto* f = std::any_cast<filter::FilterPtr>(&count)) {
    if (std::dynamic_pointer_cast<const filter::And>(*f) != nullptr) type = "*filter.And";
    if (std::dynamic_pointer_cast<const filter::Or>(*f) != nullptr) type = "*filter.Or";
  }
  // The path puts the error on the `count` argument rather than on the whole input.
  r({ev::ArgPath({"count"}),
     ev::Message("`count` must be a single comparison such as {gt: 0}, but got %s %v", type, listbuilder::Parsed{count})});
  return nullptr;
}

order::Order OrderInput(const ev::Reporter& r, const std::vector<fields::Entry>& entries) {
  if (entries.empty()) {
    r({ev::Message("must define an order input, found none")});
    return {};
  }
  // Fields of an input object have no defined order in GraphQL, so precedence between two of them
  // would be unclear. Users pass a list with one field per object instead.
  if (entries.size() > 1) {
    r({ev::Message("multiple orderBy fields must be specified as array of objects, not a single Order input "
                   "object: %v",
                   EntryKeys(entries))});
    return {};
  }
  const fields::Entry& e = entries.front();
  label::FieldKind kind = e.Field->FieldKind();
  switch (kind) {
    case label::FieldKind::kScalar:
    case label::FieldKind::kEnum:
      return order::Order{e.Field->Column(), {}, e.Value(r)};
    // The inner order was built for the referenced type, and this step puts it behind the
    // relation. For `{author: {company: {name: ASC}}}` the name order is nested under company
    // first, then under author.
    case label::FieldKind::kRef: {
      std::optional<order::Order> inner = e.Order(r);
      if (!inner) return {};
      return inner->NestFieldSource(e.Field->NewRelSelect(nullptr));
    }
    // Same nesting as for a reference, but the source is the embedded value, so no relation is
    // selected.
    case label::FieldKind::kEmbed: {
      std::optional<order::Order> inner = e.Order(r);
      if (!inner) return {};
      return inner->NestFieldSource(e.Field->NewEmbed());
    }
    case label::FieldKind::kSum:
    case label::FieldKind::kAvg:
    case label::FieldKind::kMax:
    case label::FieldKind::kMin:
    case label::FieldKind::kFieldCount:
    case label::FieldKind::kTableCount:
      // Order inputs have no `_distinct` argument, hence the fixed false.
      return order::Order{AggregateOf(*e.Field, label::AggregateFunction(kind), false), {}, e.Value(r)};
    default:
      r({ev::Message("unsupported type %s for nested Order field %s", label::Name(kind), e.Key())});
      return {};
  }
}

}  // namespace tessaro::wrapper
