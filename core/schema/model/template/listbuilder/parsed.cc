/*
 * Gives a parsed item a Go-style type name and text, as in "expected value.Value but was *value.Of
 * x (String)". Both functions try the known kinds one after another with the pointer form of
 * any_cast, which yields null on a mismatch rather than throwing. A kind that needs its own name
 * and text therefore needs a branch in both; otherwise it falls through to its demangled C++ name.
 */
#include "core/schema/model/template/listbuilder/parsed.h"

#include <memory>
#include <typeinfo>
#include <vector>

#include "absl/strings/str_replace.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/order/order.h"
#include "core/operation/node/value/value.h"

namespace tessaro::listbuilder {
namespace {

// The C++ name of a kind in Go style ("filter.Cmp").
std::string KindName(const std::type_info& t) {
  // "tessaro::filter::IsNull" becomes "filter.IsNull".
  return absl::StrReplaceAll(base::internal::DemangledName(t.name()), {{"tessaro::", ""}, {"::", "."}});
}

}  // namespace

std::string GoTypeName(const Parsed& p) {
  const std::any& v = p.v;
  if (!v.has_value()) return "<nil>";
  if (const auto* x = std::any_cast<value::ValuePtr>(&v)) return base::Sprintf("%T", *x);
  if (const auto* x = std::any_cast<filter::FilterPtr>(&v)) {
    // typeid of the object, not of the pointer, yields the concrete filter class. It dereferences
    // the pointer, so null has to be ruled out first.
    return *x == nullptr ? "<nil>" : "*" + KindName(typeid(**x));
  }
  if (std::any_cast<order::Order>(&v) != nullptr) return "order.Order";
  if (std::any_cast<std::shared_ptr<const data::Data>>(&v) != nullptr) return "*data.Data";
  if (std::any_cast<std::shared_ptr<data::Update>>(&v) != nullptr) return "*data.Update";
  if (std::any_cast<std::vector<std::any>>(&v) != nullptr) return "[]interface {}";
  if (std::any_cast<bool>(&v) != nullptr) return "bool";
  if (std::any_cast<std::string>(&v) != nullptr) return "string";
  return KindName(v.type());
}

void GoFormat(base::Printer& p, const Parsed& in, const base::FormatSpec& spec) {
  const std::any& v = in.v;
  if (!v.has_value()) {
    p.Nil(spec);
  } else if (const auto* x = std::any_cast<value::ValuePtr>(&v)) {
    base::FormatArg(*x).Format(p, spec);
  } else if (const auto* x = std::any_cast<order::Order>(&v)) {
    p.Write(base::Sprintf("{%d parents %v}", x->Parents.size(), x->Direction));
  } else if (const auto* x = std::any_cast<std::shared_ptr<const data::Data>>(&v)) {
    std::vector<std::string> columns;
    if (*x != nullptr && (*x)->Set != nullptr) {
      for (const erm::ColumnPtr& c : (*x)->Set->Columns) columns.push_back(c == nullptr ? "<nil>" : c->Name);
    }
    // A null payload prints as one with no columns and 0 updates, not as nil.
    p.Write(base::Sprintf("&{%v %d updates}", columns, *x == nullptr ? 0 : (*x)->Updates.size()));
  } else if (const auto* x = std::any_cast<std::shared_ptr<data::Update>>(&v)) {
    if (*x == nullptr) {
      p.Nil(spec);
    } else {
      // An update holding a single inc prints as "&{<nil> 1 transforms}".
      p.Write(base::Sprintf("&{%v %d transforms}", (*x)->Set, (*x)->Transforms.size()));
    }
  } else if (const auto* x = std::any_cast<std::vector<std::any>>(&v)) {
    p.Write("[");
    for (size_t i = 0; i < x->size(); ++i) {
      if (i > 0) p.Write(" ");
      // Recurses for each element, so nested lists print as nested brackets and empty items as
      // nil.
      GoFormat(p, Parsed{(*x)[i]}, spec);
    }
    p.Write("]");
  } else if (const auto* x = std::any_cast<bool>(&v)) {
    p.Bool(*x, spec);
  } else if (const auto* x = std::any_cast<std::string>(&v)) {
    base::FormatArg(*x).Format(p, spec);
  } else {
    // Filters and other kinds have no text of their own.
    p.Write("&{" + GoTypeName(in) + "}");
  }
}

}  // namespace tessaro::listbuilder
