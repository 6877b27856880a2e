/*
 * Implements object and list types: resolving incoming values, converting CEL results and, for
 * lists, producing SQL. Work recurses through the types: an object hands each field to its entry's
 * type and a list hands each element to Elem, so nested input is checked level by level.
 * ResolveVar and ResolveMap gather all the errors they meet and add the field name or index on the
 * way out, while the CEL conversions stop at the first mismatch. The execution phase is read from
 * the request context and switches the non-null checks off for response data. Resolution and
 * conversion leave the type itself unchanged.
 */
#include "core/operation/node/value/value.h"

#include <algorithm>
#include <set>

#include "absl/strings/str_join.h"
#include "core/cel/util/errors.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/sql.h"
#include "lib/pg/pg.h"

namespace tessaro::value {
namespace {

void Append(ev::ErrorList& to, const ev::ErrorList& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

void DataType::Format(base::Printer& p, const base::FormatSpec& spec) const {
  if (spec.sharp && spec.verb == 'v') {
    p.Write(TypeName());
    p.Write("(");
    p.String(String(), base::FormatSpec{.verb = 'q'});
    p.Write(")");
    return;
  }
  base::internal::FormatStringer(p, String(), spec, TypeName());
}

// ---- Object ----

std::optional<DataTypePtr> Object::ForField(std::string_view name) const {
  // An entry may hold a null type, so an absent name is reported as nullopt to keep the two cases
  // apart.
  for (const ObjectEntry& e : Entries) {
    if (e.Name == name) return e.Type;
  }
  return std::nullopt;
}

Object Object::Remove(std::string_view name) const {
  Object out;
  // Drops every entry of the name, repeated ones included, and keeps the order of the rest; the
  // object itself is left as it was.
  for (const ObjectEntry& e : Entries) {
    if (e.Name != name) out.Entries.push_back(e);
  }
  return out;
}

Object Object::Merge(const Object& other) const {
  // Removing before appending is what moves a replaced entry to the end: {a, b} merged with {a}
  // gives {b, a}. If the other object repeats a name, its last entry survives.
  Object out = *this;
  for (const ObjectEntry& e : other.Entries) {
    out = out.Remove(e.Name);
    out.Entries.push_back(e);
  }
  return out;
}

void Object::Sort() {
  // The sort must be stable: lookups take the first entry of a name, and entries that share a name
  // have to keep their relative order for that to stay the same entry.
  std::stable_sort(Entries.begin(), Entries.end(),
                   [](const ObjectEntry& a, const ObjectEntry& b) { return a.Name < b.Name; });
}

base::Result<base::Value> Object::ResolveMap(const request::Context& ctx, const base::Object& input) const {
  auto out = std::make_shared<base::Object>();
  // Names that got a value, or a failure standing in for one. Objects have
  // few fields: a flat list beats a tree here, which each response object
  // would otherwise build.
  std::vector<std::string_view> provided;
  // The list holds views of the entries' names, which stay valid because Entries does not change
  // during the call.
  provided.reserve(Entries.size());
  auto is_provided = [&](std::string_view name) {
    return std::find(provided.begin(), provided.end(), name) != provided.end();
  };
  bool format_phase = graphenv::GetPhase(ctx) == graphenv::Format;
  ev::ErrorList errs;
  for (const ObjectEntry& e : Entries) {
    if (is_provided(e.Name)) continue;  // a repeated name: the first entry counts
    ev::ErrorList entry_errs;
    // Stays unset when resolving fails, so a value that was refused is not reported as null as
    // well.
    std::optional<bool> stored_null;  // set when a value was stored
    if (const base::Value* given = input.Find(e.Name)) {
      // An entry without a type takes the value unchecked.
      base::Result<base::Value> r = e.Type ? e.Type->ResolveVar(ctx, *given) : base::Result<base::Value>(*given);
      // Marked before the result is looked at: a value that fails still counts as given, so it is
      // reported neither as missing nor as an unexpected key.
      provided.push_back(e.Name);
      if (r.ok()) {
        stored_null = r->is_null();
        out->Set(e.Name, *std::move(r));
      } else {
        Append(entry_errs, ev::Annotate(r.error(), {}));
      }
    } else if (e.DefaultValue != nullptr) {
      // The default's result is stored as it comes, without a pass through the entry's ResolveVar.
      // If it fails, the name stays unprovided, so outside the Format phase a non-null entry
      // reports the failed default and then that it is missing.
      graph::RunResult r = e.DefaultValue->Run(ctx);
      if (r.ok()) {
        provided.push_back(e.Name);
        stored_null = r->is_null();
        out->Set(e.Name, std::move(r).value());
      } else {
        Append(entry_errs, ev::FromError(base::Errorf("default value cannot resolve: %w", r.error())));
      }
    }
    if (e.NonNull && !format_phase) {
      if (!is_provided(e.Name)) {
        // Wrapping the sentinel with %w gives readable text such as "(String) is missing" while
        // base::Is still finds graph::ErrMissing().
        Append(entry_errs, ev::FromError(base::Errorf("(%v) %w", e.Type, graph::ErrMissing())));
      } else if (stored_null.value_or(false)) {
        Append(entry_errs, ev::FromError(base::Errorf("(%v) %w", e.Type, graph::ErrNull())));
      }
    }
    // The entry's errors are joined first and then prefixed once with its name, which is how
    // nested objects build paths such as o.x from the inside out.
    if (!entry_errs.empty()) Append(errs, ev::Annotate(graphql::ListAsError(entry_errs), {ev::Path({e.Name})}));
  }
  // The usual case leaves here, before any work is spent on a suggestion.
  if (errs.empty() && std::all_of(input.begin(), input.end(), [&](const auto& kv) { return is_provided(kv.first); })) {
    return base::Value(std::move(out));
  }
  std::vector<std::string> missing;
  for (const ObjectEntry& e : Entries) {
    // Optional entries that got no value are listed too, since an unexpected key may be a
    // misspelling of one. A repeated name is listed once.
    if (!is_provided(e.Name) && std::find(missing.begin(), missing.end(), e.Name) == missing.end()) {
      missing.push_back(e.Name);
    }
  }
  std::string suggestion = missing.empty() ? "" : base::Sprintf(" (did you mean %s?)", absl::StrJoin(missing, ", "));
  // The first unexpected key (in key order) is reported: an input of a
  // million made-up keys makes one error, not a million.
  const std::string* first = nullptr;
  for (const auto& [key, _] : input) {
    if (!is_provided(key) && (first == nullptr || key < *first)) first = &key;
  }
  if (first != nullptr) Append(errs, ev::Annotate(base::Errorf("is not expected%s", suggestion), {ev::Path({*first})}));
  if (!errs.empty()) return graphql::ListAsError(errs);
  return base::Value(std::move(out));
}

base::Result<base::Value> Object::ParseCELResult(const ::cel::Value& v) const {
  // Each error carries its own copy of this type, so it does not depend on the lifetime of the
  // object.
  auto fail = [&](std::string message) {
    return celutil::ComplexTypeError::New(std::make_shared<const Object>(*this), std::move(message));
  };
  if (!v.is_map()) return fail("only map types may be converted to objects");
  const ::cel::MapRep& m = v.map();
  // Keys are checked in sorted order so that the error reported first does
  // not depend on how the expression built the map.
  std::vector<std::pair<std::string_view, const ::cel::Value*>> fields;
  fields.reserve(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    if (!m.KeyAt(i).is_string()) return fail("object key must be a string");
    fields.emplace_back(m.KeyAt(i).string_value(), &m.ValueAt(i));
  }
  std::sort(fields.begin(), fields.end());
  base::Object out;
  for (const auto& [name, field] : fields) {
    auto it = std::find_if(Entries.begin(), Entries.end(),
                           [&name = name](const ObjectEntry& e) { return e.Name == name; });
    // An entry without a type is treated like an undeclared field, since there is nothing to
    // convert the value with.
    if (it == Entries.end() || it->Type == nullptr) return fail(base::Sprintf("field %q not defined on object type", name));
    // Null is stored without asking the field's type. The field then counts as present, which is
    // why the required check below lets it through.
    if (field->is_null()) {
      out.Set(std::string(name), base::Value());
      continue;
    }
    base::Result<base::Value> r = it->Type->ParseCELResult(*field);
    // The inner error is replaced by one that names the field of this object.
    if (!r.ok()) return fail(base::Sprintf("field %q is the wrong type", name));
    out.Set(std::string(name), std::move(r).value());
  }
  // Presence is the whole test here, and defaults are not applied: an omitted non-null field fails
  // even if its entry has a DefaultValue.
  for (const ObjectEntry& e : Entries) {
    if (e.NonNull && !out.Has(e.Name)) return fail(base::Sprintf("field %q is required for this object type", e.Name));
  }
  return base::Value(std::move(out));
}

base::Result<base::Value> Object::ResolveVar(const request::Context& ctx, const base::Value& v) const {
  // Null is accepted at this level; whether it is allowed is decided by the entry or list that
  // holds this type.
  if (v.is_null()) return base::Value();
  if (v.is_object()) return ResolveMap(ctx, *v.object());
  return base::Errorf("should be input object of %s, but got non-map value: %v", String(), v);
}

std::string Object::String() const {
  std::string out = "{";
  for (size_t i = 0; i < Entries.size(); ++i) {
    const ObjectEntry& e = Entries[i];
    if (i > 0) out += ", ";
    out += base::Sprintf("%s: %v", e.Name, e.Type);
    // The mark comes before the default, so a non-null Int with default 5 prints as "Int!= 5".
    if (e.NonNull) out += "!";
    if (e.DefaultValue != nullptr) out += base::Sprintf("= %v", e.DefaultValue);
  }
  return out + "}";
}

void Object::Format(base::Printer& p, const base::FormatSpec& spec) const {
  if (!(spec.sharp && spec.verb == 'v')) {
    base::internal::FormatStringer(p, String(), spec, kGoTypeName);
    return;
  }
  p.Write("value.Object{");
  for (size_t i = 0; i < Entries.size(); ++i) {
    const ObjectEntry& e = Entries[i];
    if (i > 0) p.Write(", ");
    std::string position =
        e.Position ? base::Sprintf("%s:%d:%d", e.Position->source_name, e.Position->line, e.Position->column) : "";
    graph::FormatRecord(p, spec, "value.ObjectEntry",
                        {{"Name", e.Name},
                         {"Type", e.Type},
                         {"Position", position},
                         {"NonNull", e.NonNull},
                         {"DefaultValue", e.DefaultValue},
                         {"Retired", e.Retired},
                         {"Redacted", e.Redacted}});
  }
  p.Write("}");
}

// ---- List ----

base::Result<base::Value> List::ParseCELResult(const ::cel::Value& v) const {
  if (!v.is_list() || Elem == nullptr) return celutil::WrongResultTypeError::New(std::nullopt, {});
  const ::cel::ListRep& l = v.list();
  base::List out;
  out.reserve(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    // A null element skips the conversion and is caught by the null check below, together with an
    // element whose conversion itself gives null.
    base::Result<base::Value> r = l.Get(i).is_null() ? base::Value() : Elem->ParseCELResult(l.Get(i));
    // Both the actual and the wanted type are left empty for the evaluator to fill in.
    if (!r.ok()) return celutil::WrongResultTypeError::New(std::nullopt, {});
    if (r->is_null()) {
      return celutil::ComplexTypeError::New(std::make_shared<const List>(*this), "unexpected null as list element");
    }
    out.push_back(std::move(r).value());
  }
  return base::Value(std::move(out));
}

base::Result<base::Value> List::ResolveVar(const request::Context& ctx, const base::Value& v) const {
  // This comes before the single-value case, which would otherwise turn null into a list holding
  // one null.
  if (v.is_null()) return base::Value();
  base::List copied;
  // Points at the local list unless the input already is a list. That input outlives the call, so
  // reading it in place is sound.
  const base::List* given = &copied;
  if (v.is_list()) {
    given = v.list().get();  // read in place: no copy of the elements
  } else if (v.is_vector()) {
    // The packed doubles become ordinary values so that the element type checks them like other
    // items.
    for (double d : *v.vector()) copied.push_back(base::Value(d));
  } else {
    copied.push_back(v);  // a single value where a list is expected
  }
  const base::List& items = *given;
  auto out = std::make_shared<base::List>();
  out->reserve(items.size());
  const bool non_null = ElemNonNull && graphenv::GetPhase(ctx) != graphenv::Format;
  ev::ErrorList errs;
  for (size_t i = 0; i < items.size(); ++i) {
    base::Result<base::Value> r = Elem ? Elem->ResolveVar(ctx, items[i]) : base::Result<base::Value>(items[i]);
    // A refused null is turned into an error here so that it takes the failure branch below and
    // gets its index.
    if (r.ok() && non_null && r->is_null()) r = base::Errorf("(%v) %w", Elem, graph::ErrNull());
    if (r.ok()) {
      out->push_back(*std::move(r));
    } else {
      // The loop goes on after a failure so that each bad element is reported. The result is then
      // shorter than the input, but it is dropped because errs is not empty.
      Append(errs, ev::Annotate(r.error(), {ev::ArgPath({static_cast<int>(i)})}));
    }
  }
  if (!errs.empty()) return graphql::ListAsError(errs);
  return base::Value(std::move(out));
}

plansql::PlannedSQL List::ToSQLDataType() const {
  // The cast gives null for a missing element type as well as for one without SQL support, and
  // both end in the empty fragment. Nested lists recurse, so a list of lists of integer gives
  // "integer[][]".
  if (const auto* elem = dynamic_cast<const SQLDataType*>(Elem.get())) {
    plansql::PlannedSQL t = elem->ToSQLDataType();
    if (!t.IsEmpty()) return plansql::Format("$0[]", t);
  }
  return {};
}

SQLFormatterFunc List::SQLFormatter() const {
  // The element type is captured by shared pointer, not through this, so the function stays usable
  // after the list type is gone.
  return [elem = Elem](const base::Value& v) -> base::Result<base::Value> {
    if (v.is_null()) return base::Value();
    if (!v.is_list()) return base::Errorf("expected []any, but is %s %v", v.TypeName(), v);
    std::vector<std::optional<std::string>> texts;
    texts.reserve(v.list()->size());
    for (const base::Value& e : *v.list()) {
      // The first element that fails ends the conversion, and its error is returned as it is.
      BASE_ASSIGN_OR_RETURN(base::Value formatted, FormatSQLParam(elem, e));
      BASE_ASSIGN_OR_RETURN(pg::Param text, pg::ValueParam(formatted));
      // A null element stays an empty optional and is written as a bare NULL, whereas the text
      // "NULL" is quoted.
      texts.push_back(std::move(text));
    }
    return base::Value(pg::ArrayLiteral(texts));
  };
}

plansql::PlannedSQL List::OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const {
  const auto* elem = dynamic_cast<const SQLDataType*>(Elem.get());
  if (elem == nullptr) {
    return plansql::FromError(base::Errorf("expected Elem to be a SQLDataType, but got %s", base::Sprintf("%T", Elem)));
  }
  // Must come before the suffix is cut off below, which takes two characters away: "bigint[]"
  // leaves "bigint" for the element.
  if (!sql_type.ends_with("[]")) {
    return plansql::FromError(base::Errorf("expected sqlType to be an array (ending with '[]'), but got %s", sql_type));
  }
  plansql::PlannedSQL conv = elem->OutputSQL(plansql::Format("e"), sql_type.substr(0, sql_type.size() - 2));
  // An element type that hands e back unchanged needs no conversion, so the array is used directly
  // and not unpacked and rebuilt.
  if (conv.String() == "e") return expr;
  // Without the CASE a null array would come back as an empty one, because ARRAY over a subquery
  // with no rows gives an empty array. The expression is written twice, so parameters inside it
  // are bound twice.
  return plansql::Format("CASE WHEN ($0) IS NULL THEN NULL ELSE ARRAY(SELECT ($1) FROM UNNEST($0) AS e) END", expr,
                         conv);
}

std::string List::String() const { return base::Sprintf("list of %s", Elem); }

void List::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Elem", Elem}});
}

}  // namespace tessaro::value
