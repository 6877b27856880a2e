/*
 * Models enums declared in a user's schema: it collects their values, checks input against them
 * and writes them as casts to a database type. Coerce is the common gate for literals, variables,
 * CEL results and SQL formatting; it matches the text exactly against the definition's values.
 * Template requests go through FillTemplateInParam, which parses either a value of the enum itself
 * or one of the filter inputs in the per-type parser table. Values and parsers are made from
 * shared_from_this, so a Definition must be owned by a shared_ptr, as Make ensures.
 */
#include "core/schema/model/enum/user/user.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "core/execution/graph/print.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/tree/label/pertype.h"
#include "lib/base/strings.h"
#include "lib/cel/host.h"
#include "lib/cel/value.h"

namespace tessaro::userenum {

namespace {

// Plain ASCII ranges, so the derived database names do not depend on the process locale.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '_'; }

ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

}  // namespace

// Turns a type name into lower snake case. OrderStatus becomes order_status and HTTPCode becomes
// http_code. Digits never start a word, so User2FA becomes user2fa. The result names the database
// type, so changing these rules changes which type the generated SQL refers to.
std::string DBName(std::string_view name) {
  std::string_view s = base::AsStd(absl::StripAsciiWhitespace(base::AsAbsl(name)));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsSeparator(c)) {
      // A run of separators gives one underscore: "my--enum" becomes my_enum. Outer whitespace is
      // already trimmed, but a leading hyphen or underscore still writes one.
      if (i == 0 || !IsSeparator(s[i - 1])) out.push_back('_');
      continue;
    }
    if (IsUpper(c)) {
      bool after_lower = i > 0 && IsLower(s[i - 1]);
      // Finds the capital that starts a new word after an acronym. In HTTPCode the C follows a
      // capital and comes before a small letter, so the underscore goes before it; the second T
      // does not qualify because another capital follows.
      bool ends_acronym = i > 0 && IsUpper(s[i - 1]) && i + 1 < s.size() && IsLower(s[i + 1]);
      // After a separator neither condition holds, so My_Enum gives my_enum without a doubled
      // underscore.
      if (after_lower || ends_acronym) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> ParseValues(const ev::Reporter& r, const graphql::Definition& def) {
  std::vector<std::string> values;
  for (const auto& v : def.enum_values) {
    const std::string& name = v->name;
    // The two checks exclude each other, so a name like `_A_` gets one report, for its prefix.
    if (name.starts_with("_")) {
      r({ev::Message("enum values cannot start with the reserved prefix `_`"), ev::On(ev::ModelLocation{.Field = name}),
         AtPosition(v->position)});
    } else if (name.ends_with("_")) {
      r({ev::Message("enum values cannot end with the reserved suffix `_`"), ev::On(ev::ModelLocation{.Field = name}),
         AtPosition(v->position)});
    }
    // A reported name is still kept, so the list matches the schema in content and order, and
    // later checks do not call the value unknown as well.
    values.push_back(name);
  }
  return values;
}

// ---- Definition ----

DefinitionPtr Definition::Make(std::string name, std::vector<std::string> supported_values,
                               std::optional<ev::Position> position) {
  return std::make_shared<const Definition>(std::move(name), std::move(supported_values), std::move(position));
}

std::string Definition::String() const {
  if (supported_values_.empty()) return base::Sprintf("enum %s {}", name_);
  return base::Sprintf("enum %s { %s }", name_, absl::StrJoin(supported_values_, ", "));
}

std::string Definition::DBName() const { return userenum::DBName(name_); }

std::vector<label::GenFieldKind> Definition::SupportedAggregates() const { return {label::GenFieldKind::kFieldCount}; }

// Null gives no value and no error. A failure gives an error together with a non-null placeholder,
// so callers must test the error and not the pointer to learn whether the input was good.
std::pair<ValuePtr, base::Error> Definition::Coerce(const template_::Raw& raw) const {
  if (raw.is_null()) return {nullptr, base::Error()};
  if (!raw.is_string()) {
    return {InvalidValue(), base::Errorf("%s expect enum string, got %T %v", name_, raw, raw)};
  }
  auto v = std::make_shared<const Value>(shared_from_this(), raw.string_value());
  if (base::Error err = v->Validate()) return {InvalidValue(), base::Errorf("unable to resolve %s: %v", name_, err)};
  return {v, base::Error()};
}

// Lets a caller that has reported an error carry on with a value of the right enum instead of
// none.
ValuePtr Definition::InvalidValue() const { return std::make_shared<const Value>(shared_from_this(), ""); }

// Position of the value in declaration order, or -1 for null, for bad input and for a text that is
// not in the list. With RED, GREEN, BLUE the text BLUE gives 2.
int Definition::Index(const base::Value& raw) const {
  base::Result<base::Value> v = ResolveVar(request::Context(), raw);
  if (!v.ok() || !v->is_string()) return -1;
  auto it = std::find(supported_values_.begin(), supported_values_.end(), v->string_value());
  return it == supported_values_.end() ? -1 : static_cast<int>(it - supported_values_.begin());
}

std::optional<::cel::Type> Definition::CELType() const { return ::cel::Type::String(); }

base::Result<base::Value> Definition::ParseCELResult(const ::cel::Value& v) const {
  if (v.is_null()) return base::Value();
  template_::Raw raw;
  // Strings skip the conversion to a host value. Other types are converted so that Coerce can name
  // their type in its error.
  if (v.is_string()) {
    raw = template_::Raw(v.string_value());
  } else {
    BASE_ASSIGN_OR_RETURN(base::Value host, ::cel::ToHost(v));
    raw = template_::Raw::FromValue(host);
  }
  auto [value, err] = Coerce(raw);
  // The error has to be tested first: on failure the value is a non-null placeholder whose text
  // must not be returned as a result.
  if (err) return err;
  if (value == nullptr) return base::Value();
  return base::Value(value->text());
}

base::Result<base::Value> Definition::ResolveVar(const request::Context&, const base::Value& v) const {
  auto [value, err] = Coerce(template_::Raw::FromValue(v));
  if (err) return err;
  if (value == nullptr) return base::Value();
  // Gives a plain string, unlike the built-in enums, whose values run to an EnumText.
  return base::Value(value->text());
}

// The bare type name without a schema, while Value::ToSQL puts the schema name from the
// environment in front of it.
plansql::PlannedSQL Definition::ToSQLDataType() const { return plansql::Identifiers({DBName()}); }

value::SQLFormatterFunc Definition::SQLFormatter() const {
  // Holds a shared pointer to the definition, so the function can be kept on its own.
  return [self = shared_from_this()](const base::Value& v) -> base::Result<base::Value> {
    if (v.is_null()) return base::Value();
    if (!v.is_string()) return base::Errorf("tried to format %T %v as a user enum", v, v);
    // Coerces only to check membership; the input itself is returned unchanged.
    auto [value, err] = self->Coerce(template_::Raw(v.string_value()));
    if (err) return err;
    return v;
  };
}

plansql::PlannedSQL Definition::OutputSQL(const plansql::PlannedSQL& expr, std::string_view) const {
  return plansql::Format("$0", expr);
}

namespace {

template_::DefPtr NamedDef(std::string type_name, const std::optional<ev::Position>& position,
                           template_::ParseArgsFunc parse) {
  auto def = std::make_shared<template_::Def>();
  def->Type = graphql::Type::Named(std::move(type_name));
  // Only line and column are carried over, and a definition made without a position leaves the
  // type's position as it was created.
  if (position) {
    def->Type.position.line = position->line;
    def->Type.position.column = position->column;
  }
  def->ParseArgs = std::move(parse);
  return def;
}

// The operands of an enum's filter keys: the enum's own values. Expressions
// are not offered, so their keys stay unread.
const template_::TypePtr& FilterOperand() {
  static const auto* t = new template_::TypePtr(template_::Variants::Make({servervalue::ExprServerValue()}));
  return *t;
}

std::any ParseListFilter(input::Map& m, const template_::TypePtr& elem) {
  // The list filter input declares these for symmetry with tables' lists,
  // but enum list columns cannot count or test their elements that way.
  for (std::string_view key : {"count", "exist"}) {
    auto it = m.Args.find(key);
    if (it == m.Args.end()) continue;
    // Erased before the shared parser runs so that it does not meet the key. The iterator is
    // invalid from here on, which is why the report uses `key`.
    m.Args.erase(it);
    m.AddErr({ev::ArgPath({std::string(key)}),
              ev::Message("`%s` is not supported for enum list filters; use includes, excludes, includesAll or "
                          "excludesAll",
                          key)});
  }
  return scalar::ParseListFilterInput(m, elem);
}

}  // namespace

template_::DefPtr Definition::FillTemplateInParam(const template_::ParamBasedType& t) const {
  // Three outcomes: the enum itself parses a single value, a per-type name with a registered
  // suffix parses an input object, and all else gives null. Callers must handle the null; for a
  // column default it becomes a "Not supported on fields of type" error.
  if (template_::IsSelf(t)) {
    return NamedDef(name_, position_,
                    [self = shared_from_this()](const template_::ParseArgsInfo& info, const ev::Reporter& r,
                                                const template_::Raw& v) { return self->ParseArgs(info, r, v); });
  }
  if (const auto* per_type = dynamic_cast<const label::PerType*>(&t)) {
    auto it = EnumPerTypeParsers().find(per_type->Suffix());
    if (it == EnumPerTypeParsers().end()) return nullptr;
    // The input type's name is derived from the enum's name, and its position is that of the enum,
    // as the input has no declaration of its own.
    return NamedDef(per_type->Of(name_), position_,
                    [self = shared_from_this(), parse = it->second](const template_::ParseArgsInfo& info,
                                                                    const ev::Reporter& r, const template_::Raw& v) {
                      std::optional<input::Map> m = input::NewMap(v, self, info, r);
                      // Without an input map there is nothing to parse, so the argument yields an
                      // empty any.
                      if (!m) return std::any();
                      return parse(*m, FilterOperand());
                    });
  }
  return nullptr;
}

template_::DefPtr Definition::FillTemplate(const template_::ParamPtr&) const {
  return FillTemplateInParam(*template_::Self());
}

listbuilder::ListBuilderPtr Definition::ListBuilder(const template_::ParamPtr&) const {
  return listbuilder::NewValue(shared_from_this());
}

std::any Definition::ParseArgs(const template_::ParseArgsInfo&, const ev::Reporter& r, const template_::Raw& v) const {
  auto [value, err] = Coerce(v);
  // Reports and goes on: a bad text still returns the placeholder, and only null returns nothing.
  // The built-in enums' ParseArgs differs, as it returns nothing on failure too.
  if (err) ev::Error(r, err);
  if (value == nullptr) return {};
  return value::ValuePtr(value);
}

// ---- Value ----

base::Error Value::Validate() const {
  const std::vector<std::string>& values = definition_->SupportedValues();
  if (std::find(values.begin(), values.end(), text_) != values.end()) return base::Error();
  return base::Errorf(
      "user defined enum %s is attempting to set an unsupported value `%s`.\nSupported values (case sensitive) "
      "are:\n%v",
      definition_->Name(), text_, values);
}

plansql::PlannedSQL Value::ToSQL(const engineenv::Env& env) const {
  // The text goes in as a string literal and is cast to the schema-qualified type. For RED of
  // OrderColor in schema shop that is the literal RED cast to order_color in shop. Nothing is
  // validated here, so the value should come from a Coerce that reported no error.
  return plansql::Format("$0::$1", plansql::StringLiteral(text_),
                         plansql::Identifiers({env.SchemaName, definition_->DBName()}));
}

void Value::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, text_, kGoTypeName, {{"Definition", definition_->Name()}, {"Value", text_}});
}

// ---- registration ----

const std::map<std::string, PerEnumParseFunc, std::less<>>& EnumPerTypeParsers() {
  // Maps a per-type suffix to its parser. A suffix without an entry makes FillTemplateInParam
  // return null, so a new input kind for enums starts with a row here.
  static const auto* parsers = new std::map<std::string, PerEnumParseFunc, std::less<>>{
      {std::string(label::pertype::kFilter), &scalar::ParseFilterInput},
      {std::string(label::pertype::kListFilter), &ParseListFilter},
  };
  return *parsers;
}

void Register() {
  // Lets the value layer build a definition from a name and its values alone. No position is
  // passed, and the values are taken as given without the prefix and suffix checks of ParseValues.
  value::RegisterUserEnumFactory([](std::string name, std::vector<std::string> values) {
    return std::static_pointer_cast<const value::UserEnum>(Definition::Make(std::move(name), std::move(values)));
  });
}

}  // namespace tessaro::userenum
