/*
 * Checks texts against fixed sets of words, turns some of them into SQL fragments and presents
 * each set as a data type and input template. Input from arguments, variables or CEL results goes
 * through Coerce, which builds an unchecked value of the right kind and then validates it; only a
 * checked value is handed on. Variables and CEL results are then run to a plain value, while
 * template arguments keep the value node. The enums are shared constants created on first use, and
 * Register enters them into the value layer.
 */
#include "core/schema/model/enum/enum.h"

#include "core/schema/prelude/prelude.h"
#include "lib/base/exit.h"
#include "lib/cel/host.h"

namespace tessaro::enum_ {

// Not a template, so the header's Format for all kinds shares this one body. The type name is
// passed along for the verbs that print it.
void FormatText(base::Printer& p, const base::FormatSpec& spec, std::string_view type_name, const std::string& text) {
  p.String(text, spec, type_name);
}

// ---- the kinds ----

const EnumPtr& DirectionKind::Type() { return OrderDirectionEnum(); }

// An empty error means the text is accepted; callers test the error as a condition.
base::Error DirectionKind::Validate(std::string_view text) {
  if (text == "ASC" || text == "DESC") return {};
  return base::Errorf("expect ASC or DESC, got %s", text);
}

plansql::PlannedSQL DirectionKind::ToSQL(std::string_view text) {
  if (text == "ASC") return plansql::Format("ASC");
  if (text == "DESC") return plansql::Format("DESC");
  // Only texts that Validate refuses get here, so the error is never empty and its wording is the
  // same in both places: "UP" gives "expect ASC or DESC, got UP". A word added to Validate needs
  // its own branch above.
  return plansql::FromError(Validate(text));
}

const EnumPtr& DateIntervalKind::Type() { return DateIntervalEnum(); }

base::Error DateIntervalKind::Validate(std::string_view text) {
  if (text == "WEEK" || text == "MONTH" || text == "YEAR") return {};
  return base::Errorf("got %s as %s, expect WEEK, MONTH or YEAR", text, "Date_Interval");
}

// The text is not looked at, so a bad interval gives the empty fragment too; only Validate can
// tell it from a good one.
plansql::PlannedSQL DateIntervalKind::ToSQL(std::string_view) { return {}; }

const EnumPtr& TimestampIntervalKind::Type() { return TimestampIntervalEnum(); }

base::Error TimestampIntervalKind::Validate(std::string_view text) {
  for (std::string_view v : {"SECOND", "MINUTE", "HOUR", "DAY", "WEEK", "MONTH", "YEAR"}) {
    if (text == v) return {};
  }
  return base::Errorf("got %s as %s, expect SECOND, MINUTE, HOUR, DAY, WEEK, MONTH or YEAR", text,
                      "Timestamp_Interval");
}

plansql::PlannedSQL TimestampIntervalKind::ToSQL(std::string_view) { return {}; }

const EnumPtr& QueryFormatKind::Type() { return QueryFormatEnum(); }

base::Error QueryFormatKind::Validate(std::string_view text) {
  // QUERY_FORMAT_UNDEFINED is accepted here and therefore by Coerce. It fails later, when ToSQL is
  // asked for the search function.
  for (std::string_view v : {"QUERY_FORMAT_UNDEFINED", "QUERY", "PLAIN", "PHRASE", "ADVANCED"}) {
    if (text == v) return {};
  }
  return base::Errorf("expected %s, %s, %s, %s or %s, got %s", "QUERY_FORMAT_UNDEFINED", "QUERY", "PLAIN", "PHRASE",
                      "ADVANCED", text);
}

// Each result is the name of a PostgreSQL function that turns text into a tsquery. The fragment is
// picked from constants and the given text appears only in an error.
plansql::PlannedSQL QueryFormatKind::ToSQL(std::string_view text) {
  if (text == "QUERY") return plansql::Format("websearch_to_tsquery");
  if (text == "PLAIN") return plansql::Format("plainto_tsquery");
  if (text == "PHRASE") return plansql::Format("phraseto_tsquery");
  if (text == "ADVANCED") return plansql::Format("to_tsquery");
  if (text == "QUERY_FORMAT_UNDEFINED") {
    return plansql::FromError(base::New("QueryFormatUndefined is not a valid QueryFormat"));
  }
  return plansql::FromError(base::Errorf("expected QUERY, PLAIN, PHRASE or ADVANCED got %s", text));
}

const EnumPtr& VectorSimilarityMethodKind::Type() { return VectorSimilarityMethodEnum(); }

base::Error VectorSimilarityMethodKind::Validate(std::string_view text) {
  if (text == "L2" || text == "COSINE" || text == "INNER_PRODUCT") return {};
  return base::Errorf("expected L2, COSINE or INNER_PRODUCT, got %s", text);
}

plansql::PlannedSQL VectorSimilarityMethodKind::ToSQL(std::string_view text) {
  // These are pgvector's distance operators. `<#>` gives the negative inner product, so with each
  // of the three a smaller result means a closer match.
  if (text == "L2") return plansql::Format("<->");
  if (text == "COSINE") return plansql::Format("<=>");
  if (text == "INNER_PRODUCT") return plansql::Format("<#>");
  return plansql::FromError(base::Errorf("expected L2, COSINE or INNER_PRODUCT got %s", text));
}

// WEEK, MONTH and YEAR are all Timestamp_Interval values as well, so a valid date interval stays
// valid. An invalid one is carried over unchecked.
TimestampInterval AsTimestampInterval(const DateInterval& d) { return TimestampInterval(d.String()); }

// ---- the enums ----

base::Result<EnumValuePtr> Enum::Coerce(const base::Value& raw) const {
  // A null input is a success that holds a null pointer, so callers must test both ok() and the
  // pointer before they use the value.
  if (raw.is_null()) return EnumValuePtr();
  if (!raw.is_string()) return base::Errorf("%s expect enum string, got %T %v", name_, raw, raw);
  EnumValuePtr v = Build(raw.string_value());
  // The enum's name goes in front of the kind's message: "UP" gives "OrderDirection expect ASC or
  // DESC, got UP".
  if (base::Error err = v->Validate()) return base::Errorf("%s %v", name_, err);
  return v;
}

base::Result<EnumValuePtr> Enum::Coerce(const template_::Raw& raw) const {
  if (raw.is_null()) return EnumValuePtr();
  // The type is checked before converting so that the message prints the Raw itself: the integer 2
  // reads "got int64 2".
  if (!raw.is_string()) return base::Errorf("%s expect enum string, got %T %v", name_, raw, raw);
  return Coerce(base::Value(raw.string_value()));
}

template_::DefPtr Enum::FillTemplate(const template_::ParamPtr&) const {
  const graphql::Definition* def = prelude::PreludeSchema().FindType(name_);
  // The C++ constants and the prelude must name the same enums. A name missing there is a
  // programming error, not a user's mistake, so it is not sent to a reporter.
  if (def == nullptr) base::BrokenInvariant("built-in enum %s is not defined by the prelude", name_);
  auto out = std::make_shared<template_::Def>();
  out->Type = graphql::Type::Named(name_);
  out->Type.position = def->position;
  // The parser holds a shared pointer to the enum, so the definition can be kept without the
  // caller holding the enum. shared_from_this needs the enum to be owned by a shared_ptr, as the
  // accessors below arrange.
  out->ParseArgs = [self = shared_from_this()](const template_::ParseArgsInfo& info, const ev::Reporter& r,
                                               const template_::Raw& v) { return self->ParseArgs(info, r, v); };
  return out;
}

listbuilder::ListBuilderPtr Enum::ListBuilder(const template_::ParamPtr&) const { return listbuilder::NewAny(); }

std::any Enum::ParseArgs(const template_::ParseArgsInfo&, const ev::Reporter& r, const template_::Raw& v) const {
  base::Result<EnumValuePtr> got = Coerce(v);
  if (!got.ok()) {
    ev::Error(r, got.error());
    return {};
  }
  if (*got == nullptr) return {};
  // Wrapped as value::ValuePtr because any_cast matches the exact type; an EnumValuePtr in the any
  // would not be found by readers that ask for a ValuePtr.
  return value::ValuePtr(*got);
}

std::optional<::cel::Type> Enum::CELType() const { return ::cel::Type::String(); }

namespace {

// Shared last step of the CEL and variable paths: an error passes through, none becomes a null
// value, and a value is run. An empty context is enough because Text::Run does not use it.
base::Result<base::Value> RunOf(const base::Result<EnumValuePtr>& v) {
  if (!v.ok()) return v.error();
  if (*v == nullptr) return base::Value();
  graph::RunResult run = (*v)->Run(request::Context());
  if (!run.ok()) return run.error();
  return std::move(run).value();
}

}  // namespace

base::Result<base::Value> Enum::ParseCELResult(const ::cel::Value& v) const {
  BASE_ASSIGN_OR_RETURN(base::Value host, ::cel::ToHost(v));
  return RunOf(Coerce(host));
}

base::Result<base::Value> Enum::ResolveVar(const request::Context&, const base::Value& v) const {
  return RunOf(Coerce(v));
}

namespace {

// Each instance is a plain function whose address fits Enum::BuildFunc, which is how one Enum
// class serves all the kinds.
template <class V>
EnumValuePtr BuildText(std::string_view text) {
  return std::make_shared<const V>(std::string(text));
}

}  // namespace

const EnumPtr& OrderDirectionEnum() {
  // Created on the first call and never deleted, so the returned reference stays valid to the end
  // of the process, static destruction included. The other accessors work the same way.
  static const auto* e = new EnumPtr(std::make_shared<const Enum>("OrderDirection", &BuildText<Direction>));
  return *e;
}

const EnumPtr& DateIntervalEnum() {
  static const auto* e = new EnumPtr(std::make_shared<const Enum>("Date_Interval", &BuildText<DateInterval>));
  return *e;
}

const EnumPtr& TimestampIntervalEnum() {
  static const auto* e = new EnumPtr(std::make_shared<const Enum>("Timestamp_Interval", &BuildText<TimestampInterval>));
  return *e;
}

const EnumPtr& QueryFormatEnum() {
  static const auto* e = new EnumPtr(std::make_shared<const Enum>("Search_QueryFormat", &BuildText<QueryFormat>));
  return *e;
}

const EnumPtr& VectorSimilarityMethodEnum() {
  static const auto* e =
      new EnumPtr(std::make_shared<const Enum>("VectorSimilarityMethod", &BuildText<VectorSimilarityMethod>));
  return *e;
}

// Keys are taken from Name(), so they cannot drift from the enums. std::less<> allows lookup by
// string_view without building a string, and iteration is in name order.
const std::map<std::string, EnumPtr, std::less<>>& BuiltinEnums() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, EnumPtr, std::less<>>();
    for (const EnumPtr& e : {OrderDirectionEnum(), DateIntervalEnum(), TimestampIntervalEnum(), QueryFormatEnum(),
                             VectorSimilarityMethodEnum()}) {
      (*t)[e->Name()] = e;
    }
    return t;
  }();
  return *table;
}

void Register() {
  for (const auto& [name, e] : BuiltinEnums()) value::RegisterBuiltinEnum(e);
}

}  // namespace tessaro::enum_
