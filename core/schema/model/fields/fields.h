#pragma once

// Argument lists and parsed arguments of the generated API.
//
// An Args list declares the arguments of a generated field or the fields of a
// generated input type (each followed by its variant siblings) and parses a
// raw argument map into a Static: the parsed values by name, read back with
// one typed getter per kind of value. Entry and Ordered are the parsed values
// of the input fields named after model fields; AsData turns them into the
// insert/update payload of one row.
//
//   fields::Args args = fields::Args{}.Append({{"limit", scalar::Int(), base::Value(100), "…"}});
//   fields::Static s = args.Parse(m);       // defaults copied into the map first
//   value::ValuePtr limit = s.Value(r, "limit");
//
// Args lists and their defaults are shared by every compilation and only
// read: a parse copies a default before the reader consumes it, so parses may
// run on many threads at once. Each parse makes its own Static and entries.
//
// Parsed values are std::any in the forms of listbuilder/parsed.h; the clauses
// of a first-row lookup are std::shared_ptr<const node::Clauses>.

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ev/ev.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/node.h"
#include "core/operation/node/order/order.h"
#include "core/operation/node/value/value.h"
#include "core/schema/model/template/input/input.h"
#include "core/schema/model/template/template.h"
#include "lib/base/value.h"
#include "lib/graphql/ast.h"

namespace tessaro::model {
class Field;
}  // namespace tessaro::model

namespace tessaro::fields {

// One argument or input field.
struct Arg {
  std::string Name;
  template_::TypePtr Type;
  // Plain data (integers, Booleans, texts, built-in enum texts, lists,
  // objects); none when the argument has no default.
  std::optional<base::Value> Default;
  std::string Description;
};

class Static;

// An ordered list of arguments.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<Arg> list) : list_(std::move(list)) {}

  const std::vector<Arg>& List() const { return list_; }
  // A copy with `arg` appended when there is one.
  Args MaybeAppend(std::optional<Arg> arg) const;
  // A copy with `args` appended.
  Args Append(std::vector<Arg> args) const;

  // The argument definitions filled for `p`: an argument whose template gives
  // nothing is left out; each is followed by its variant siblings. Defaults
  // are shown as GraphQL values.
  graphql::ArgumentDefinitionList Definitions(const template_::ParamPtr& p) const;
  // The same as input-field definitions.
  graphql::FieldList Fields(const template_::ParamPtr& p) const;

  // Reads each argument in order through `m` (a missing one takes a copy of
  // its default first). Keys no argument names stay in m.Args for m.Check.
  Static Parse(input::Map& m) const;

 private:
  std::vector<Arg> list_;
};

// Parsed arguments by name. A mismatch is reported with the argument path
// [name] and gives none (false for Bool, "" for the enum getters).
class Static {
 public:
  std::map<std::string, std::any, std::less<>> Values;

  bool Has(std::string_view name) const { return Values.contains(name); }
  // The names, sorted.
  std::vector<std::string> Keys() const;

  // A typed value; anything else gives none without a report.
  value::ValuePtr Value(const ev::Reporter& r, std::string_view name) const;
  // The Boolean literal's value; false when absent.
  bool Bool(const ev::Reporter& r, std::string_view name) const;
  filter::FilterPtr Filter(const ev::Reporter& r, std::string_view name) const;
  std::optional<std::vector<filter::FilterPtr>> Filters(const ev::Reporter& r, std::string_view name) const;
  // The name of the enum value; absent or anything else is a mismatch.
  std::string VectorSimilarityMethod(const ev::Reporter& r, std::string_view name) const;
  std::string QueryFormat(const ev::Reporter& r, std::string_view name) const;
  std::optional<std::vector<order::Order>> Orders(const ev::Reporter& r, std::string_view name) const;
  std::shared_ptr<const data::Data> Data(const ev::Reporter& r, std::string_view name) const;
  std::shared_ptr<const node::Clauses> Clauses(const ev::Reporter& r, std::string_view name) const;
};

// The parsed value of an input field named after a model field.
struct Entry {
  model::Field* Field = nullptr;
  std::any Val;

  // The field's name.
  const std::string& Key() const;
  // A mismatch is reported with the argument path [field name].
  value::ValuePtr Value(const ev::Reporter& r) const;
  filter::FilterPtr Filter(const ev::Reporter& r) const;
  std::shared_ptr<const data::Data> Data(const ev::Reporter& r) const;
  std::shared_ptr<data::Update> Update(const ev::Reporter& r) const;
  std::optional<order::Order> Order(const ev::Reporter& r) const;
};

class Ordered {
 public:
  std::vector<Entry> Entries;

  // By field name, byte order.
  void Sort();
  std::vector<std::string> Keys() const;
  // The payload of one row from sorted entries: plain and embedded columns,
  // then the foreign-key columns of references given by the related key.
  std::shared_ptr<const data::Data> AsData(const ev::Reporter& r) const;
};

}  // namespace tessaro::fields
