/*
 * Evaluates list and object literals in the process and renders lists as SQL arrays. Both Run
 * methods pass each element through RunElement, which sorts outcomes three ways: a value is
 * stored, a missing element is skipped, and a failure joins a shared error list. That list is
 * examined only after the loop, so several bad elements are reported together.
 */
#include "core/operation/node/value/literal/literal.h"

#include "core/engineapi/request/cancel.h"
#include "core/operation/node/value/sql.h"

namespace tessaro::valueliteral {
namespace {

// Runs one element: true when it gave a value, false when it is missing; a
// failure joins `errs`.
bool RunElement(const request::Context& ctx, const value::ValuePtr& v, base::Value* out, ev::ErrorList* errs) {
  // A null pointer counts as missing, which is how an object name mapped to no value drops out.
  if (v == nullptr) return false;
  graph::RunResult r = v->Run(ctx);
  if (r.ok()) {
    *out = std::move(r).value();
    return true;
  }
  if (r.error() != graph::ErrMissing()) {
    // One failure may expand into several errors. Appending them keeps the order of the elements.
    ev::ErrorList more = ev::Annotate(r.error(), {});
    errs->insert(errs->end(), more.begin(), more.end());
  }
  return false;
}

}  // namespace

// ---- List ----

value::DataTypePtr List::DataType() const { return std::make_shared<value::List>(Type); }

graph::RunResult List::Run(const request::Context& ctx) const {
  auto out = std::make_shared<base::List>();
  out->reserve(Elements.size());
  ev::ErrorList errs;
  // A long list stops once its caller has left.
  request::StopEvery stop(ctx);
  for (const value::ValuePtr& e : Elements) {
    // Cancellation returns at once and drops any element errors gathered so far.
    if (base::Error err = stop.Stopped()) return err;
    base::Value v;
    if (RunElement(ctx, e, &v, &errs)) out->push_back(std::move(v));
  }
  // Checked before the missing case, so a failing element beside an absent one reports the
  // failure.
  if (!errs.empty()) return graphql::ListAsError(errs);
  // Two absent variables make the whole list missing, [absent, 2] gives [2], and a literal written
  // as [] stays an empty list.
  if (!Elements.empty() && out->empty()) return graph::ErrMissing();
  return base::Value(std::move(out));
}

plansql::PlannedSQL List::ToSQL(const engineenv::Env& env) const {
  if (Elements.empty()) {
    plansql::PlannedSQL elem_type;
    // dynamic_cast of a null Type yields null, so an absent type leaves elem_type empty. The cast
    // is there because PostgreSQL cannot infer the element type of an empty array.
    if (const auto* t = dynamic_cast<const value::SQLDataType*>(Type.get())) elem_type = t->ToSQLDataType();
    return plansql::Format("ARRAY[]::$0[]", elem_type);
  }
  std::vector<plansql::PlannedSQL> parts;
  parts.reserve(Elements.size());
  for (const value::ValuePtr& e : Elements) parts.push_back(value::ToSQL(env, e));
  // Run keeps an explicit null in its result, whereas this form removes it along with the missing
  // elements.
  return plansql::Format("array_remove(ARRAY [$0], NULL)", plansql::Join(parts, ","));
}

void List::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Elements", Elements}, {"Type", Type}});
}

// ---- Object ----

value::DataTypePtr Object::DataType() const {
  auto obj = std::make_shared<value::Object>();
  for (const auto& [name, v] : Fields) {
    if (v != nullptr) obj->Entries.push_back(value::ObjectEntry{.Name = name, .Type = v->DataType()});
  }
  obj->Sort();
  return obj;
}

graph::RunResult Object::Run(const request::Context& ctx) const {
  auto out = std::make_shared<base::Object>();
  ev::ErrorList errs;
  for (const auto& [name, e] : Fields) {  // ascending names
    base::Value v;
    if (RunElement(ctx, e, &v, &errs)) out->Set(name, std::move(v));
  }
  if (!errs.empty()) return graphql::ListAsError(errs);
  // Unlike a list, an object whose values are all missing is an empty object, not a missing one.
  return base::Value(std::move(out));
}

plansql::PlannedSQL Object::ToSQL(const engineenv::Env&) const {
  return plansql::FromError(base::Errorf("TODO: planValue() support valueliteral.Object: %v", *this));
}

void Object::Format(base::Printer& p, const base::FormatSpec& spec) const {
  // The %#v form writes the type name and separates entries with commas; other forms print like a
  // Go map, as in map[a:1 b:2].
  bool go_syntax = spec.sharp && spec.verb == 'v';
  p.Write(go_syntax ? "valueliteral.Object{" : "map[");
  bool first = true;
  for (const auto& [name, v] : Fields) {
    if (!first) p.Write(go_syntax ? ", " : " ");
    first = false;
    p.String(name, spec);
    p.Write(":");
    base::FormatArg(v).Format(p, spec);
  }
  p.Write(go_syntax ? "}" : "]");
}

}  // namespace tessaro::valueliteral
