#pragma once

// The argument variants of the built-in scalars: their parse functions, by
// name, and the value kinds they make beyond the literals.
//
//   expressions      parseStringExpr … parseAnyExpr: `eq_expr: "vars.x + 1"`
//                    compiles as CEL into a value typed by the scalar; the exact
//                    text "uuidV4()" of a String or UUID input becomes
//                    StringifyUUID or GenerateUUIDV4In instead
//   relative times   parseTimestampRelative, parseDateRelative: `{now: true,
//                    sub: {days: 7}, truncateTo: DAY}` → a graphtime::Computed
//   updates          parseIntUpdate …: `{inc: 1}` → a data::Update with
//                    transforms; parse*ListUpdate for list columns
//   embeddings       parseVectorEmbed: `{model, text}` → GenerateEmbedding
//
// The scalar table binds them by these names. Every parse reports its
// problems through the reporter it is handed and goes on.

#include <string_view>

#include "core/operation/node/value/value.h"
#include "core/schema/model/template/template.h"

namespace tessaro::literal {

// The parse function called `name`; an unknown name is a broken invariant.
template_::ParseArgsFunc VariantParser(std::string_view name);

// A new random version 4 UUID on every run, drawn from the context's
// random source (tests) or the operating system's; SQL uuid_generate_v4()
// (extension "uuid-ossp").
class GenerateUUIDV4In final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*literal.GenerateUUIDV4In";

  // UUID.
  value::DataTypePtr DataType() const override;
  graph::RunResult Run(const request::Context& ctx) const override;
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The UUID Value runs to as 32 lower-case hexadecimal digits; in SQL the
// dashes are removed from its text.
class StringifyUUID final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*literal.StringifyUUID";
  explicit StringifyUUID(value::ValuePtr v) : Value(std::move(v)) {}

  const value::ValuePtr Value;

  // String.
  value::DataTypePtr DataType() const override;
  // "expected uuid.UUID, got %T %v" for anything but a UUID.
  graph::RunResult Run(const request::Context& ctx) const override;
  // replace((<value>)::text, '-'::text, ''::text)
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The embedding of Text by the model Model (both String values), a Vector.
// Without in-database embedding it runs only while the plan executes (phase
// "Execution"), through the environment's vector generator, and is bound as a
// parameter; with it the database computes it (embedding(model, text)) and it
// does not run.
class GenerateEmbedding final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*literal.GenerateEmbedding";
  GenerateEmbedding(value::ValuePtr model, value::ValuePtr text) : Model(std::move(model)), Text(std::move(text)) {}

  const value::ValuePtr Model;
  const value::ValuePtr Text;

  // Vector.
  value::DataTypePtr DataType() const override;
  // "vector generator is not found" outside the execution phase or without a
  // generator; a model name that ValidateEmbeddingModel refuses; the
  // generator's error; a result that is not a list of numbers.
  graph::RunResult Run(const request::Context& ctx) const override;
  // embedding(<model>, <text>)::vector with in-database embedding, else the
  // empty fragment (the value is bound as a parameter).
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  // embedding(<model>, <text>)
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The longest embedding model name accepted.
inline constexpr size_t kMaxEmbeddingModelLength = 128;

// A model name reaches the embedding service inside a URL path, so only names
// of 1 to 128 letters, digits, '.', '_', '@' and '-', starting with a letter
// or digit, are accepted; the error names the refused text.
base::Error ValidateEmbeddingModel(std::string_view name);

}  // namespace tessaro::literal
