// The per-type filter inputs of scalars and user enums (`Int_Filter`,
// `Color_ListFilter`, …): each key the input declares becomes one filter
// node, read in a fixed order, so one input gives one condition however its
// keys are written.

#include "core/operation/node/filter/filter.h"

#include <memory>
#include <vector>

#include "core/operation/node/value/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::scalar {

namespace {

// Nothing, the one condition, or their conjunction in reading order.
std::any Combine(std::vector<filter::FilterPtr> nodes) {
  if (nodes.empty()) return {};
  if (nodes.size() == 1) return nodes.front();
  return filter::FilterPtr(std::make_shared<const filter::And>(std::move(nodes)));
}

}  // namespace

std::any ParseFilterInput(input::Map& m, const template_::TypePtr& elem) {
  std::vector<filter::FilterPtr> nodes;
  if (auto v = m.AsValueE("isNull", *Boolean())) nodes.push_back(std::make_shared<const filter::IsNull>(v->Value));
  if (auto v = m.AsValueE("in", *template_::SelfList())) nodes.push_back(std::make_shared<const filter::In>(v->Value));
  if (auto v = m.AsValueE("nin", *template_::SelfList())) {
    nodes.push_back(std::make_shared<const filter::NotIn>(v->Value));
  }
  for (const auto& [key, kind] : {std::pair{"eq", filter::CmpEq},
                                  {"ne", filter::CmpNe},
                                  {"gt", filter::CmpGt},
                                  {"ge", filter::CmpGe},
                                  {"lt", filter::CmpLt},
                                  {"le", filter::CmpLe}}) {
    if (auto v = m.AsValueE(key, *elem))
      nodes.push_back(std::make_shared<const filter::Cmp>(std::string(kind), v->Value));
  }
  for (const auto& [key, kind] : {std::pair{"contains", filter::StringContains},
                                  {"startsWith", filter::StringStartsWith},
                                  {"endsWith", filter::StringEndsWith}}) {
    if (auto v = m.AsValueE(key, *String())) {
      nodes.push_back(std::make_shared<const filter::StringPattern>(std::string(kind), v->Value));
    }
  }
  // The keys inside `pattern` are not checked: its declaration allows only
  // like, regex and ignoreCase. ignoreCase belongs to the first of like and
  // regex that is given; alone it means nothing.
  if (std::optional<input::Map> pattern = m.Nested("pattern")) {
    for (const auto& [key, kind, insensitive] :
         {std::tuple{"like", filter::StringLike, filter::StringCaseInsensitiveLike},
          {"regex", filter::StringRegex, filter::StringCaseInsensitiveRegex}}) {
      std::optional<input::KeyValue> v = pattern->AsValueE(key, *String());
      if (!v) continue;
      bool ignore_case = pattern->AsTrue("ignoreCase");
      nodes.push_back(
          std::make_shared<const filter::StringPattern>(std::string(ignore_case ? insensitive : kind), v->Value));
    }
  }
  m.Check();
  return Combine(std::move(nodes));
}

std::any ParseListFilterInput(input::Map& m, const template_::TypePtr& elem) {
  std::vector<filter::FilterPtr> nodes;
  // One value: a list literal of that value, typed by the value itself.
  auto one = [](const value::ValuePtr& v) -> value::ValuePtr {
    return std::make_shared<const valueliteral::List>(std::vector<value::ValuePtr>{v}, v->DataType());
  };
  if (auto v = m.AsValueE("includes", *elem)) nodes.push_back(std::make_shared<const filter::Includes>(one(v->Value)));
  if (auto v = m.AsValueE("excludes", *elem)) nodes.push_back(std::make_shared<const filter::Excludes>(one(v->Value)));
  if (auto v = m.AsValueE("includesAll", *template_::SelfList())) {
    nodes.push_back(std::make_shared<const filter::Includes>(v->Value));
  }
  if (auto v = m.AsValueE("excludesAll", *template_::SelfList())) {
    nodes.push_back(std::make_shared<const filter::Excludes>(v->Value));
  }
  m.Check();
  return Combine(std::move(nodes));
}

}  // namespace tessaro::scalar
