/*
 * Reads the keys of one input object into parsed values and reports what does not fit. Each read
 * removes its entry from Args through Take and records the key in args_parsed_; ReadKey also
 * covers the key's variant siblings, and As, AsValueE and AsValue are layers over it. Check treats
 * what is left in Args as unknown and answers the constraints from args_parsed_, so it belongs
 * after the last read. A map made by Nested keeps its own record and needs its own Check.
 */
#include "core/schema/model/template/input/input.h"

#include "absl/strings/str_join.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/template/listbuilder/parsed.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::input {
namespace {

using listbuilder::Parsed;

// The decorative variant a parsed value holds, if any (see
// listbuilder/parsed.h for the forms of parsed values).
const value::DecorativeVariant* AsDecorative(const std::any& v) {
  // any_cast matches only the exact stored type, so each pointer form needs its own test. The
  // returned pointer is borrowed from `v` and does not keep the variant alive.
  if (const auto* u = std::any_cast<std::shared_ptr<data::Update>>(&v)) return u->get();
  if (const auto* u = std::any_cast<std::shared_ptr<const data::Update>>(&v)) return u->get();
  if (const auto* d = std::any_cast<std::shared_ptr<const value::DecorativeVariant>>(&v)) return d->get();
  return nullptr;
}

bool IsTransform(const template_::VariantType& kind) {
  return dynamic_cast<const transform::Transform*>(&kind) != nullptr;
}

}  // namespace

std::optional<template_::Raw> Map::Take(std::string_view name) {
  auto it = Args.find(name);
  if (it == Args.end()) return std::nullopt;
  // The value is moved out before erase destroys the entry. A second Take of the same name finds
  // nothing.
  template_::Raw raw = std::move(it->second);
  Args.erase(it);
  return raw;
}

// `name` is the key as written in the input, so a message about a sibling points at the suffixed
// name rather than the base key.
ev::Reporter Map::KeyReporter(std::string_view name, std::string type) const {
  return ev::Then(AddErr, {ev::ArgPath({std::string(name)}), ev::ArgType(type)});
}

std::optional<Map::AsResult> Map::ReadKey(std::string_view key, const template_::Type& t) {
  template_::DefPtr def = t.FillTemplate(Param);
  // Nothing has been taken or marked yet, so Check will report the key as unknown, and a Required
  // rule on it fails too.
  if (def == nullptr) return std::nullopt;

  // The key, then the server values standing in for it, then the transforms
  // decorating it.
  std::vector<std::pair<std::string, const template_::Def*>> names = {{std::string(key), def.get()}};
  // Two passes put the transforms last whatever their place in def->Variants, so that a plain
  // value is already in `result` when a transform is applied to it.
  for (bool transforms : {false, true}) {
    for (const template_::VariantDef& v : def->Variants) {
      if (IsTransform(*v.VariantType) == transforms)
        names.emplace_back(std::string(key) + v.VariantType->FieldSuffix(), v.Def.get());
    }
  }

  std::optional<AsResult> result;
  std::vector<std::string> set_names;
  for (const auto& [name, d] : names) {
    std::optional<template_::Raw> raw = Take(name);
    if (!raw) continue;
    // The base key is recorded, not the sibling's name: reading `x` through `x_expr` satisfies
    // Required{`x`}.
    args_parsed_.insert(std::string(key));
    ev::Reporter r = KeyReporter(name, d->Type.String());
    std::any parsed = template_::VariableOrParseD(ParseInfo, r, *d, *raw);
    const value::DecorativeVariant* decorative = AsDecorative(parsed);
    // Decorative values do not compete with the value they change, so only the others count
    // towards the conflict check below.
    if (decorative == nullptr) set_names.push_back(name);
    if (!result) {
      // The first name present supplies the result and its reporter. A further plain value is
      // still parsed, so its own errors show, but is then dropped; a decorative value with nothing
      // before it becomes the result itself.
      result = AsResult{std::move(*raw), std::move(parsed), std::move(r)};
    } else if (decorative != nullptr) {
      // Transforms chain, each working on the outcome of the one before. If one fails, the last
      // good value stays in place and the next continues from it.
      base::Result<std::any> transformed = decorative->Transform(result->parsed);
      if (transformed.ok()) {
        result->parsed = std::move(*transformed);
      } else {
        r({ev::Message("failed to transform %v: %v", Parsed{result->parsed}, transformed.error())});
      }
    }
  }

  if (set_names.size() > 1) {
    AddErr({ev::Message("only one of (%s) may be set", absl::StrJoin(set_names, ", "))});
  } else if (set_names.empty() && dynamic_cast<const template_::NonNull*>(&t) != nullptr) {
    // This is also reached when only a decorative value was given, since that leaves set_names
    // empty. An explicit null does count as set, because it parses to something that is not
    // decorative.
    std::vector<std::string> all = {std::string(key)};
    for (const template_::VariantDef& v : def->Variants) all.push_back(std::string(key) + v.VariantType->FieldSuffix());
    AddErr({ev::Message("one of (%s) must be set", absl::StrJoin(all, ", "))});
  }
  // The result is returned even after a conflict was reported; the failure shows only through the
  // reporter.
  return result;
}

std::optional<std::any> Map::As(std::string_view key, const template_::Type& t) {
  std::optional<AsResult> r = ReadKey(key, t);
  if (!r) return std::nullopt;
  // Callers see two levels of emptiness: no optional means absent, an optional holding an empty
  // std::any means null. The move is explicit because returning a member of a local would copy it.
  return std::move(r->parsed);
}

std::optional<KeyValue> Map::AsValueE(std::string_view key, const template_::Type& t) {
  std::optional<AsResult> r = ReadKey(key, t);
  if (!r) return std::nullopt;
  if (!r->parsed.has_value()) return KeyValue{value::Null(), std::move(r->add_err)};
  // A null ValuePtr has the right type but no value, so it falls through to the report below.
  if (const auto* v = std::any_cast<value::ValuePtr>(&r->parsed); v != nullptr && *v != nullptr) {
    return KeyValue{*v, std::move(r->add_err)};
  }
  r->add_err(
      {ev::Message("expected value.Value but was %T %v (raw: %v)", Parsed{r->parsed}, Parsed{r->parsed}, r->raw)});
  // To the caller this looks like an absent key, but the key stays marked as read, so Required
  // does not add a second error.
  return std::nullopt;
}

std::optional<value::ValuePtr> Map::AsValue(std::string_view key, const template_::Type& t) {
  std::optional<KeyValue> kv = AsValueE(key, t);
  if (!kv) return std::nullopt;
  return std::move(kv->Value);
}

bool Map::AsTrue(std::string_view key) {
  std::optional<template_::Raw> raw = Take(key);
  if (!raw) return false;
  // Marked before the value is examined, so a wrong value is reported once and not also as a
  // missing key.
  args_parsed_.insert(std::string(key));
  if (raw->is_bool() && raw->bool_value()) return true;
  AddErr({ev::ArgPath({std::string(key)}), ev::ArgType("Boolean"), ev::Message("expect only true, but got %v", *raw)});
  return false;
}

std::string Map::AsStringLiteral(std::string_view key) {
  std::optional<template_::Raw> raw = Take(key);
  // An absent key, a wrong type and an empty literal all give an empty string; WasRead tells the
  // absent key apart from the other two.
  if (!raw) return "";
  args_parsed_.insert(std::string(key));
  if (raw->is_string()) return raw->string_value();
  AddErr({ev::ArgPath({std::string(key)}), ev::ArgType("String"),
          ev::Message("expect only string literal, but got %v", *raw)});
  return "";
}

std::optional<Map> NewMap(const template_::Raw& raw, template_::ParamPtr param, template_::ParseArgsInfo info,
                          ev::Reporter r) {
  if (!raw.is_map()) {
    r({ev::Message("expected an input object (map[string]interface {}) but was %T %v", raw, raw)});
    return std::nullopt;
  }
  return Map(raw.map(), std::move(param), std::move(info), std::move(r));
}

std::optional<Map> Map::Nested(std::string_view key) {
  std::optional<template_::Raw> raw = Take(key);
  if (!raw) return std::nullopt;
  args_parsed_.insert(std::string(key));
  // Param is handed over as it is now; assigning a new one to this map later does not reach the
  // nested map.
  return NewMap(*raw, Param, ParseInfo, ev::Then(AddErr, {ev::ArgPath({std::string(key)})}));
}

void Map::Check(const std::vector<Constraint>& constraints) const {
  for (const auto& [key, raw] : Args) AddErr({ev::Message("unknown key %s", key)});
  // Keeps the order of the constraint's own list, so messages name the keys as the rule does and
  // not in the sorted order of args_parsed_.
  auto read_of = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> read;
    for (const std::string& k : keys) {
      if (WasRead(k)) read.push_back(k);
    }
    return read;
  };
  for (const Constraint& c : constraints) {
    if (std::holds_alternative<NonEmpty>(c)) {
      // Unknown keys do not count as read: an object holding nothing but a misspelled key gets
      // both the unknown key message and this one.
      if (args_parsed_.empty()) AddErr({ev::Message("must not be empty")});
    } else if (const auto* req = std::get_if<Required>(&c)) {
      if (!WasRead(req->Key)) AddErr({ev::ArgPath({req->Key}), ev::Message("missing required key")});
    } else if (const auto* one = std::get_if<ExactlyOneOf>(&c)) {
      std::vector<std::string> read = read_of(one->Keys);
      if (read.size() > 1) {
        AddErr({ev::Message("only one of (%s) can be set", absl::StrJoin(read, ", "))});
      } else if (read.empty()) {
        // With nothing read, the message lists every permitted key; the conflict message above
        // lists only those that were read.
        AddErr({ev::Message("one of (%s) must be set", absl::StrJoin(one->Keys, ", "))});
      }
    } else if (const auto* most = std::get_if<AtMostOneOf>(&c)) {
      std::vector<std::string> read = read_of(most->Keys);
      if (read.size() > 1) AddErr({ev::Message("only one of (%s) can be set", absl::StrJoin(read, ", "))});
    }
  }
}

}  // namespace tessaro::input
