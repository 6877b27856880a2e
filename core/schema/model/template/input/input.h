#pragma once

// The argument map: reads one input object (a generated field's arguments, a
// table's data or filter input, a scalar's update input, …) key by key.
//
//   input::Map m(std::move(raw_object), param, info, r);
//   if (auto limit = m.AsValue("limit", scalar_int)) …   // key, siblings, parse
//   m.Check({input::ExactlyOneOf{{"id", "key"}}});        // unread keys, then rules
//
// Each read names a key and the template of its value. The map fills the
// template for its Param, parses the key and then its variant siblings
// (server values first, then transforms), reports "only one of (x, x_expr)
// may be set" when alternatives compete, and takes what it read out of Args.
// Check reports every key left unread ("unknown key %s", in key order), then
// the constraints. Diagnostics about one key carry the key in their argument
// path and the key's type; those about the whole object carry only the map's
// own reporter's.
//
// A Map belongs to one input object on the compiling thread.

#include <any>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ev/ev.h"
#include "core/operation/node/value/value.h"
#include "core/schema/model/template/raw.h"
#include "core/schema/model/template/template.h"

namespace tessaro::input {

// At least one key was read: "must not be empty".
struct NonEmpty {};
// Key was read (also through a variant sibling): "missing required key".
struct Required {
  std::string Key;
};
// Exactly one of Keys was read: "only one of (%s) can be set" / "one of (%s)
// must be set".
struct ExactlyOneOf {
  std::vector<std::string> Keys;
};
// At most one of Keys was read: "only one of (%s) can be set".
struct AtMostOneOf {
  std::vector<std::string> Keys;
};
using Constraint = std::variant<NonEmpty, Required, ExactlyOneOf, AtMostOneOf>;

// A key's typed value with the key's reporter.
struct KeyValue {
  value::ValuePtr Value;
  ev::Reporter AddErr;
};

class Map {
 public:
  Map(template_::Raw::Map args, template_::ParamPtr param, template_::ParseArgsInfo info, ev::Reporter add_err)
      : Args(std::move(args)), Param(std::move(param)), ParseInfo(std::move(info)), AddErr(std::move(add_err)) {}

  // The keys not read yet; every read takes its key out.
  template_::Raw::Map Args;
  // The parameter every read fills its template for; callers may change it
  // between reads.
  template_::ParamPtr Param;
  template_::ParseArgsInfo ParseInfo;
  // The object's reporter.
  ev::Reporter AddErr;

  // The parsed value of `key` read with `t` and its siblings (decorative
  // siblings applied); nothing when neither the key nor a sibling is present
  // or `t` has no Def for Param (the key then stays for Check). A present
  // null gives an empty std::any.
  std::optional<std::any> As(std::string_view key, const template_::Type& t);
  // As, as a typed value: null (or a failed parse) gives value::Null(); a
  // parsed value that is not a typed value is reported ("expected
  // value.Value but was %T %v (raw: %v)") and gives nothing.
  std::optional<value::ValuePtr> AsValue(std::string_view key, const template_::Type& t);
  // AsValue with the key's reporter.
  std::optional<KeyValue> AsValueE(std::string_view key, const template_::Type& t);
  // True only for the literal true; anything else present is reported
  // ("expect only true, but got %v").
  bool AsTrue(std::string_view key);
  // The text of a text literal; anything else present is reported ("expect
  // only string literal, but got %v") and gives "".
  std::string AsStringLiteral(std::string_view key);
  // A map over the nested input object, with this map's Param and ParseInfo
  // and the key appended to the argument path; anything else present (null
  // included) is reported. Check of this map does not look into it.
  std::optional<Map> Nested(std::string_view key);

  // Reports the unread keys, then the constraints in order.
  void Check(const std::vector<Constraint>& constraints = {}) const;

  // Whether `key` was read (present and taken, also through a sibling).
  bool WasRead(std::string_view key) const { return args_parsed_.count(key) > 0; }

 private:
  struct AsResult {
    template_::Raw raw;
    std::any parsed;
    ev::Reporter add_err;
  };
  std::optional<AsResult> ReadKey(std::string_view key, const template_::Type& t);
  std::optional<template_::Raw> Take(std::string_view name);
  ev::Reporter KeyReporter(std::string_view name, std::string type) const;

  std::set<std::string, std::less<>> args_parsed_;
};

// A Map over `raw` when it is an input object; anything else (null
// included) is reported through `r` ("expected an input object
// (map[string]interface {}) but was %T %v") and gives nothing. Parsers of
// object-valued inputs start with it.
std::optional<Map> NewMap(const template_::Raw& raw, template_::ParamPtr param, template_::ParseArgsInfo info,
                          ev::Reporter r);

}  // namespace tessaro::input
