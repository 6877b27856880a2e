/*
 * Turns directive uses into protobuf messages and such messages back into directive nodes, with
 * JSON as the bridge both ways. On the way in, the arguments are evaluated against a definition,
 * written as JSON and read into a new message of the catalogue entry's type, which goes into a
 * DMap singly or, for a repeatable directive, in a list. On the way out, the message's type name
 * leads back to the entry, whose definition decides which arguments are written and in what order.
 * Both directions share one catalogue, which is built once from the prelude schema and stays alive
 * until the process ends.
 */
#include "core/schema/directive/directive.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/engineapi/metrics/metric/metric.h"
#include "core/schema/prelude/prelude.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/util/json_util.h"
#include "lib/base/exit.h"
#include "lib/base/value_json.h"
#include "lib/graphql/literal.h"

namespace tessaro::directive {

namespace {

using google::protobuf::Message;

ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

// The definition a use is read against: its own, else the catalogue's.
const graphql::DirectiveDefinition* DefinitionOf(const graphql::Directive& d, const Def& entry) {
  return d.definition != nullptr ? d.definition : entry.DirectiveDefinition;
}

// Reads one use as its message and leaves duplicates to registerDir. For @col(size: 255) the
// argument map is {size: 255}, its JSON is {"size":255}, and the JSON mapping fills the size field
// of a new Col. ArgumentValues also brings in the definition's defaults, so a bare @searchable
// yields the language english.
base::Result<dmap::MessagePtr> parse(const graphql::Directive& d) {
  const Def* entry = FindDef(d.name);
  // A schema may define a directive of a catalogue name itself when the
  // prelude file that defines it is not selected. Its shape (arguments,
  // repeatability) is the user's, so reading it as the catalogue's message
  // would hand the consumers something they do not expect.
  if (entry == nullptr || (d.definition != nullptr && !d.definition->built_in)) {
    return base::New("do not support customized directive");
  }
  const graphql::DirectiveDefinition* def = DefinitionOf(d, *entry);
  BASE_ASSIGN_OR_RETURN(base::Object args, graphql::ArgumentValues(def->arguments, d.arguments));
  const base::Value map(std::move(args));
  base::Result<std::string> json = base::ToJSON(map);
  if (!json.ok()) return base::Errorf("cannot marshal args map %v: %v", map, json.error());
  dmap::MessagePtr message(entry->Proto->New());
  // The mapping accepts a field under its declared name as well as its JSON name, so vector_method
  // is found. It also checks the values: an unknown enum name, or 3000000000 for an int32 field,
  // fails here and the partly filled message is dropped.
  auto status = google::protobuf::util::JsonStringToMessage(*json, message.get());
  if (!status.ok()) return base::Errorf("cannot unmarshal into args proto %v: %v", map, status.ToString());
  return message;
}

// Adds one use to the map or reports why it is left out. A use that fails to parse takes no place,
// so a later valid use of a non-repeatable directive is then accepted as the first.
void registerDir(const ev::Reporter& r, dmap::DMap& dm, const graphql::Directive& d) {
  const ev::Reporter at = ev::Then(r, {ev::On({.Directive = d.name}), AtPosition(d.position)});
  base::Result<dmap::MessagePtr> message = parse(d);
  if (!message.ok()) {
    at({ev::Message("parse failure: %v", message.error())});
    return;
  }
  // FindDef cannot return null here, because parse has already failed for a name outside the
  // catalogue.
  if (DefinitionOf(d, *FindDef(d.name))->repeatable) {
    const dmap::Entry* entry = dm.Find(d.name);
    dmap::MessageList list;
    if (entry != nullptr) {
      const dmap::MessageList* existing = std::get_if<dmap::MessageList>(entry);
      if (existing == nullptr) base::Fatal("directive @%s defined with both repeatable and not repeatable", d.name);
      // The entry found is const, so the list is copied, extended at its end and stored again;
      // this keeps the messages in source order.
      list = *existing;
    }
    list.push_back(std::move(*message));
    dm.Set(d.name, std::move(list));
    return;
  }
  // The first use wins: @col(name: "x") @col(name: "y") keeps x and reports the second use at its
  // own position.
  if (dm.Has(d.name)) {
    at({ev::Message("Appear more than once. @%s is not repeatable", d.name)});
    return;
  }
  dm.Set(d.name, std::move(*message));
}

// Counts the use, its written arguments and the enum literals they hold.
void count(feature::MetricConsumer& consumer, const graphql::Directive& d) {
  // For example, @auth(level: PUBLIC) counts directive.auth, directive.auth.level and
  // directive.auth.level.PUBLIC.
  const std::string name = "directive." + d.name;
  consumer.Inc(metric::Name(name));
  for (const graphql::Argument& arg : d.arguments) {
    const std::string arg_name = name + "." + arg.name;
    consumer.Inc(metric::Name(arg_name));
    // The enum literal must itself be the argument's value; ASC inside order: [ASC] adds no name
    // of its own.
    if (arg.value && arg.value->kind == graphql::ValueKind::kEnum) {
      consumer.Inc(metric::Name(arg_name + "." + arg.value->raw));
    }
  }
}

base::Result<graphql::Directive> toDirective(const Message& m, graphql::DirectiveLocation location) {
  const Def* entry = FindDef(internal::protoToDirName(m));
  if (entry == nullptr) return base::Errorf("cannot find DirectiveDefinition of %T", dmap::Printed{m});
  std::string json;
  // With default options the mapping leaves out fields without presence that hold their default,
  // so an Include whose if is false comes back as plain @include.
  auto status = google::protobuf::util::MessageToJsonString(m, &json);
  if (!status.ok()) return base::Errorf("cannot marshal args proto %v: %v", dmap::Printed{m}, status.ToString());
  base::Result<base::Value> parsed = base::ParseJSON(json);
  if (!parsed.ok()) return base::Errorf("cannot unmarshal into args map %v: %v", json, parsed.error());
  if (!parsed->is_object()) return base::Errorf("cannot unmarshal into args map %v: not a JSON object", json);
  const base::Object& args = *parsed->object();

  const graphql::DirectiveDefinition* def = entry->DirectiveDefinition;
  const graphql::Schema& prelude = prelude::PreludeSchema();
  graphql::Directive out;
  out.name = def->name;
  out.definition = def;
  out.location = location;
  // Going through the definition's arguments fixes the order in which they are written and passes
  // over fields that no argument names.
  for (const auto& arg : def->arguments) {
    // Fields are written under their JSON names; an argument named like the
    // field's declared name (@index(vector_method:)) must come back as well.
    const base::Value* value = args.Find(arg->name);
    // For vector_method the JSON key is vectorMethod, so the first lookup misses and the field's
    // JSON name finds it. An argument already spelled like the JSON name, such as constraintName,
    // is found at once.
    if (value == nullptr) {
      const google::protobuf::FieldDescriptor* field = m.GetDescriptor()->FindFieldByName(arg->name);
      if (field != nullptr) value = args.Find(field->json_name());
    }
    if (value == nullptr) continue;
    // The type name goes along so that a string meant for an enum argument becomes an enum
    // literal, also inside a list as in order: [ASC].
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<graphql::Value> literal, ToValue(prelude, arg->type.Name(), *value));
    out.arguments.push_back(graphql::Argument{arg->name, std::move(literal), {}});
  }
  return out;
}

// The order of printed directives: by name, a name that is a prefix of
// another first; then argument by argument (name, then literal text); when
// one argument list is a prefix of the other, the longer one first.
bool PrintedBefore(const graphql::Directive& a, const graphql::Directive& b) {
  if (a.name != b.name) return a.name < b.name;
  const size_t n = std::min(a.arguments.size(), b.arguments.size());
  for (size_t i = 0; i < n; ++i) {
    const graphql::Argument& x = a.arguments[i];
    const graphql::Argument& y = b.arguments[i];
    if (x.name != y.name) return x.name < y.name;
    const std::string xs = x.value->String();
    const std::string ys = y.value->String();
    if (xs != ys) return xs < ys;
  }
  // Equal lengths give false both ways, as a sort needs for equivalent items. With a shared start
  // the longer list leads: @index(fields: ["a"]) precedes @index.
  return a.arguments.size() > b.arguments.size();
}

// A float that has no int literal: the shortest text that reads back as the
// same double, always with a fraction or an exponent so that it stays a
// Float literal (negative zero is the only zero that reaches it).
std::string FloatText(double d) {
  if (d == 0) return "-0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, res.ptr);
  // to_chars picks the shorter notation, which can be bare digits: 2^63 comes out as
  // 9223372036854775808 and would read as an Int. The scientific form then gives
  // 9.223372036854776e+18.
  if (text.find_first_of(".e") == std::string::npos) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    text.assign(buf, res.ptr);
  }
  return text;
}

bool IntegralInt64(double d) {
  // 2^63 is exactly representable; every double below it in magnitude that
  // has no fraction fits in int64.
  constexpr double kLimit = 9223372036854775808.0;
  // The upper bound is open because casting 2^63 to int64 is undefined, while -2^63 fits. NaN
  // fails the first comparison, and the infinities fail the range.
  return d == std::trunc(d) && d >= -kLimit && d < kLimit;
}

}  // namespace

namespace internal {

std::string protoToDirName(const Message& message) {
  std::string name = message.GetDescriptor()->full_name();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // The length test guarantees that name[3] exists. QTXOneOf is put together as qtx_, then o, then
  // neOf.
  if (name.size() > 3 && name.starts_with("QTX")) return "qtx_" + std::string(1, lower(name[3])) + name.substr(4);
  if (!name.empty()) name[0] = lower(name[0]);
  return name;
}

// The entries hold pointers into `prelude`, which must therefore outlive the map. The messages are
// default instances, which live as long as the process.
std::map<std::string, Def, std::less<>> NewCatalogue(const graphql::Schema& prelude) {
  std::map<std::string, Def, std::less<>> defs = {
      {"include", {&proto::Include::default_instance()}},
      {"skip", {&proto::Skip::default_instance()}},
      {"deprecated", {&proto::Deprecated::default_instance()}},
      {"specifiedBy", {&proto::SpecifiedBy::default_instance()}},
      {"table", {&proto::Table::default_instance()}},
      {"view", {&proto::View::default_instance()}},
      {"col", {&proto::Col::default_instance()}},
      {"embed", {&proto::Embed::default_instance()}},
      {"ref", {&proto::Ref::default_instance()}},
      {"index", {&proto::Index::default_instance()}},
      {"unique", {&proto::Unique::default_instance()}},
      {"default", {&proto::Default::default_instance()}},
      {"resolver", {&proto::Resolver::default_instance()}},
      {"searchable", {&proto::Searchable::default_instance()}},
      {"auth", {&proto::Auth::default_instance()}},
      {"transaction", {&proto::Transaction::default_instance()}},
      {"cache", {&proto::Cache::default_instance()}},
      {"check", {&proto::Check::default_instance()}},
      {"redact", {&proto::Redact::default_instance()}},
      {"retired", {&proto::Retired::default_instance()}},
      {"qtx_example", {&proto::QTXExample::default_instance()}},
      {"qtx_deprecated", {&proto::QTXDeprecated::default_instance()}},
      {"qtx_celExpression", {&proto::QTXCelExpression::default_instance()}},
      {"qtx_sqlExpression", {&proto::QTXSqlExpression::default_instance()}},
      {"qtx_forbiddenAsVariableType", {&proto::QTXForbiddenAsVariableType::default_instance()}},
      {"qtx_forbiddenAsFieldType", {&proto::QTXForbiddenAsFieldType::default_instance()}},
      {"qtx_oneOf", {&proto::QTXOneOf::default_instance()}},
      {"qtx_generated", {&proto::QTXGenerated::default_instance()}},
  };
  // The map is walked in name order, so when several definitions are missing the alphabetically
  // first one is named.
  for (auto& [name, def] : defs) {
    def.DirectiveDefinition = prelude.FindDirective(name);
    if (def.DirectiveDefinition == nullptr) base::Fatal("directive @%s is not defined in prelude", name);
  }
  return defs;
}

}  // namespace internal

const std::map<std::string, Def, std::less<>>& Defs() {
  // Allocated once and never deleted, so pointers from FindDef stay valid through shutdown. The
  // initialisation of a function-local static is also guarded against concurrent first calls.
  static const auto* const defs =
      new std::map<std::string, Def, std::less<>>(internal::NewCatalogue(prelude::PreludeSchema()));
  return *defs;
}

const Def* FindDef(std::string_view name) {
  const auto& defs = Defs();
  auto it = defs.find(name);
  return it == defs.end() ? nullptr : &it->second;
}

void Init() { (void)Defs(); }

dmap::DMap ParseDMap(const ev::Reporter& r, const graphql::DirectiveList& directives,
                     feature::MetricConsumer* consumer) {
  dmap::DMap dm;
  for (const graphql::Directive& d : directives) {
    // A failed use is reported and the loop goes on, so one call can report several problems, and
    // the failed use is still counted.
    registerDir(r, dm, d);
    if (consumer != nullptr && !d.name.starts_with("qtx_")) count(*consumer, d);
  }
  return dm;
}

base::Result<graphql::DirectiveList> ToDirectiveList(const dmap::DMap& dm, graphql::DirectiveLocation location) {
  graphql::DirectiveList nodes;
  auto add = [&](const Message& m) -> base::Error {
    base::Result<graphql::Directive> d = toDirective(m, location);
    if (!d.ok()) return base::Errorf("cannot unpack directive proto %#v: %v", dmap::Printed{m}, d.error());
    nodes.push_back(std::move(*d));
    return base::Error();
  };
  for (const auto& [name, entry] : dm.Entries()) {
    if (const dmap::MessagePtr* single = std::get_if<dmap::MessagePtr>(&entry)) {
      BASE_RETURN_IF_ERROR(add(**single));
    } else {
      for (const dmap::MessagePtr& m : std::get<dmap::MessageList>(entry)) BASE_RETURN_IF_ERROR(add(*m));
    }
  }
  // The sort is stable, so repeated directives that print alike keep their order from the map.
  std::stable_sort(nodes.begin(), nodes.end(), PrintedBefore);
  return nodes;
}

base::Result<std::unique_ptr<graphql::Value>> ToValue(const graphql::Schema& schema, std::string_view type_name,
                                                      const base::Value& value) {
  using Kind = base::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return graphql::Value::NewNull();
    case Kind::kString: {
      // The type name decides between the two literals for text: ASC becomes an enum literal for
      // OrderDirection and the string "ASC" for a name the schema does not know.
      const graphql::Definition* def = schema.FindType(type_name);
      if (def != nullptr && def->kind == graphql::DefinitionKind::kEnum) {
        return graphql::Value::NewEnum(value.string_value());
      }
      return graphql::Value::NewString(value.string_value());
    }
    case Kind::kBool:
      return graphql::Value::NewBoolean(value.bool_value());
    case Kind::kInt:
      return graphql::Value::NewInt(value.int_value());
    case Kind::kInt64:
      return graphql::Value::NewInt(value.int64_value());
    case Kind::kFloat: {
      const double d = value.float_value();
      if (!std::isfinite(d)) {
        return base::Errorf("directive.ToValue(_, %q, %v): no GraphQL literal holds a number that is not finite",
                            type_name, value);
      }
      // Negative zero reads back only from a float literal.
      if (IntegralInt64(d) && !(d == 0 && std::signbit(d))) return graphql::Value::NewInt(static_cast<int64_t>(d));
      return graphql::Value::NewNumber(graphql::ValueKind::kFloat, FloatText(d));
    }
    case Kind::kNumber: {
      // A number no double holds, digit for digit: JSON's numbers are
      // GraphQL's.
      const std::string& text = value.number().text;
      bool integer = text.find_first_of(".eE") == std::string::npos;
      return graphql::Value::NewNumber(integer ? graphql::ValueKind::kInt : graphql::ValueKind::kFloat, text);
    }
    case Kind::kEnum:
      return graphql::Value::NewEnum(value.enum_value().text);
    case Kind::kList: {
      auto list = graphql::Value::NewList();
      const base::List& elements = *value.list();
      for (size_t i = 0; i < elements.size(); ++i) {
        // The elements get the list's own type name, because callers pass the name of the
        // innermost type; nested lists work the same way.
        auto element = ToValue(schema, type_name, elements[i]);
        if (!element.ok()) return base::Errorf("at[%d]=%v: %w", i, elements[i], element.error());
        list->Append(std::move(*element));
      }
      return list;
    }
    case Kind::kObject: {
      const base::Object& object = *value.object();
      const graphql::Definition* def = schema.FindType(type_name);
      auto out = graphql::Value::NewObject();
      for (const std::string& key : object.SortedKeys()) {
        const base::Value& field_value = *object.Find(key);
        const graphql::FieldDefinition* field = def != nullptr ? def->FindField(key) : nullptr;
        // An unknown object type or key passes on an empty type name, so text below it becomes
        // string literals and not enum literals.
        auto converted = ToValue(schema, field != nullptr ? field->type.Name() : std::string(), field_value);
        if (!converted.ok()) return base::Errorf("at[%s]=%v: %w", key, field_value, converted.error());
        out->AddField(key, std::move(*converted));
      }
      return out;
    }
    case Kind::kBytes:
    case Kind::kTimestamp:
    case Kind::kDate:
    case Kind::kUUID:
    case Kind::kDuration:
    case Kind::kVector:
    case Kind::kRemove:
      return base::Errorf("directive.ToValue(_, %q, %s) does not support type %T", type_name, value, value);
  }
  return base::Errorf("directive.ToValue(_, %q, %s) does not support type %T", type_name, value, value);
}

// No type name is given, so text becomes a string literal; a caller that wants an enum literal
// passes an enum value.
std::unique_ptr<graphql::Value> MustValue(const base::Value& value) {
  auto literal = ToValue(prelude::PreludeSchema(), "", value);
  if (!literal.ok()) base::BrokenInvariant("ToValue(_, _, %v) = _, %v", value, literal.error());
  return std::move(literal).value();
}

}  // namespace tessaro::directive
