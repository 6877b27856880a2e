// The expression variants (`_expr`): a CEL expression given as a string
// instead of a value, computed when the operation runs.

#include "core/cel/env/env.h"
#include "core/execution/graph/cel/cel.h"
#include "core/execution/graph/print.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/literal/variants.h"
#include "core/schema/model/scalar/literal/variants_internal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::literal {

// ---- GenerateUUIDV4In ----

value::DataTypePtr GenerateUUIDV4In::DataType() const { return scalar::UUID(); }

graph::RunResult GenerateUUIDV4In::Run(const request::Context& ctx) const {
  // Draws an id on every call and stores none, so running the same node twice does not repeat a
  // kept value.
  BASE_ASSIGN_OR_RETURN(base::UUID id, celenv::NewRandomUUID(ctx));
  return base::Value(id);
}

plansql::PlannedSQL GenerateUUIDV4In::ToSQL(const engineenv::Env&) const {
  // In PostgreSQL this function comes from the uuid-ossp extension, which the database needs to
  // have installed.
  return plansql::Format("uuid_generate_v4()");
}

void GenerateUUIDV4In::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, "uuidV4()", kGoTypeName, {});
}

// ---- StringifyUUID ----

value::DataTypePtr StringifyUUID::DataType() const { return scalar::String(); }

graph::RunResult StringifyUUID::Run(const request::Context& ctx) const {
  if (Value == nullptr) return graph::ErrMissing();
  graph::RunResult r = Value->Run(ctx);
  if (!r.ok()) return r.error();
  // A null result also ends here, since it is no UUID, and so never reaches uuid_value().
  if (!r->is_uuid()) return base::Errorf("expected uuid.UUID, got %T %v", *r, *r);
  return base::Value(celenv::CanonicalUUIDString(r->uuid_value()));
}

plansql::PlannedSQL StringifyUUID::ToSQL(const engineenv::Env& env) const {
  // The type of String is placed three times, so the value and both constants share one type and
  // replace() resolves without guessing.
  return plansql::Format("replace(($0)::$1, '-'::$1, ''::$1)", value::ToSQL(env, Value),
                         scalar::behavior("String").SQLDataType);
}

void StringifyUUID::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Value", Value}});
}

namespace internal {

// Returns a parser that owns its strings, as it outlives this call. The input name becomes part of
// a format string, so it must not contain a percent sign.
template_::ParseArgsFunc ExprParser(std::string scalar_name, std::string input_name) {
  return [scalar_name = std::move(scalar_name), not_string = input_name + " expect string, but is %T %v"](
             const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& raw) -> std::any {
    if (!raw.is_string()) {
      r({ev::Message(not_string, raw, raw)});
      // An empty any means no value; the report just made tells the caller why.
      return {};
    }
    const std::string& text = raw.string_value();
    // Only the exact text is the short-cut: anything longer is CEL that
    // happens to call uuidV4().
    if (text == "uuidV4()") {
      if (scalar_name == "UUID") return value::ValuePtr(std::make_shared<const GenerateUUIDV4In>());
      // The generator is wrapped so that the value has type String. For other scalars the same
      // text falls through and is compiled as CEL against their type.
      if (scalar_name == "String") {
        return value::ValuePtr(std::make_shared<const StringifyUUID>(std::make_shared<const GenerateUUIDV4In>()));
      }
    }
    scalar::ScalarPtr type = scalar::Scalar::Named(scalar_name);
    std::shared_ptr<const engineenv::Env> env = info.Env != nullptr ? info.Env : engineenv::DefaultEnv();
    graph::NodePtr node = graphcel::New(r, *env, info.CELInput, text, type);
    // No node means no value, so a null is never wrapped as if it were a computed one.
    if (node == nullptr) return {};
    return value::ValuePtr(std::make_shared<const value::Of>(std::move(node), std::move(type)));
  };
}

}  // namespace internal

}  // namespace tessaro::literal
