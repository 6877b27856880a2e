// The embedding variant (`_embed`): a vector computed from a text by an
// embedding model, by the engine's generator or by the database itself.

#include "absl/strings/ascii.h"
#include "core/execution/graph/as.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/print.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/coerce/coerce.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/literal/variants.h"
#include "core/schema/model/scalar/literal/variants_internal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::literal {

namespace {

const base::Error& ErrNoGenerator() {
  static const auto* err = new base::Error(base::New("vector generator is not found"));
  return *err;
}

}  // namespace

base::Error ValidateEmbeddingModel(std::string_view name) {
  // The name becomes a path segment of the prediction API: it starts with a
  // letter or digit, so "." and ".." cannot climb out of the model's path.
  bool ok = !name.empty() && name.size() <= kMaxEmbeddingModelLength &&
            absl::ascii_isalnum(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    ok = ok && (absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '@' || c == '-');
  }
  if (ok) return base::Error();
  return base::Errorf("invalid embedding model name %q: a model name is 1 to %d letters, digits, '.', '_', '@' or '-', "
                      "starting with a letter or digit",
                      name, kMaxEmbeddingModelLength);
}

value::DataTypePtr GenerateEmbedding::DataType() const { return scalar::Vector(); }

graph::RunResult GenerateEmbedding::Run(const request::Context& ctx) const {
  // Only the execution of the plan embeds: compile-time dry runs, variable
  // resolution and response formatting must not call the model.
  if (graphenv::GetPhase(ctx) != graphenv::Execution) return ErrNoGenerator();
  std::shared_ptr<const engineenv::Env> env = graphenv::Env(ctx);
  if (env == nullptr || env->VectorGenerator == nullptr) return ErrNoGenerator();
  BASE_ASSIGN_OR_RETURN(std::string model, graph::As<std::string>(ctx, Model));
  BASE_ASSIGN_OR_RETURN(std::string text, graph::As<std::string>(ctx, Text));
  // A model from a variable is checked here; literals were at compile time.
  BASE_RETURN_IF_ERROR(ValidateEmbeddingModel(model));
  BASE_ASSIGN_OR_RETURN(base::List embedding, env->VectorGenerator->GenerateEmbedding(ctx, model, text));
  base::Value out(std::move(embedding));
  if (base::Result<std::vector<double>> numbers = coerce::ToVector(out); !numbers.ok()) return numbers.error();
  return out;
}

plansql::PlannedSQL GenerateEmbedding::ToSQL(const engineenv::Env& env) const {
  if (!env.EnableHalvornMLIntegration()) return {};
  return plansql::Format("embedding($0, $1)::vector", value::ToSQL(env, Model), value::ToSQL(env, Text));
}

std::string GenerateEmbedding::String() const { return base::Sprintf("embedding(%v, %v)", Model, Text); }

void GenerateEmbedding::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Model", Model}, {"Text", Text}});
}

namespace internal {

std::any ParseVectorEmbed(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) {
  std::optional<input::Map> m = ObjectMap("Vector_Embed", nullptr, info, r, v);
  if (!m) return {};
  std::optional<input::KeyValue> model = m->AsValueE("model", *scalar::String());
  if (model) {
    if (const auto* text = dynamic_cast<const String*>(model->Value.get())) {
      if (base::Error err = ValidateEmbeddingModel(text->Val())) model->AddErr({ev::Message("%v", err)});
    }
  }
  std::optional<input::KeyValue> text = m->AsValueE("text", *scalar::String());
  m->Check({input::Required{"model"}, input::Required{"text"}});
  return value::ValuePtr(
      std::make_shared<const GenerateEmbedding>(model ? model->Value : nullptr, text ? text->Value : nullptr));
}

}  // namespace internal

}  // namespace tessaro::literal
