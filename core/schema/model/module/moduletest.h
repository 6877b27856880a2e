#pragma once

// Helpers of the generated API's tests: the whole compile pipeline of one
// schema, from the tree to the engine schema.

#include <memory>
#include <string>

#include "core/schema/model/generate.h"
#include "core/schema/model/model.h"
#include "core/schema/model/modeltest.h"
#include "core/schema/model/module/genfield/genfield.h"
#include "core/schema/model/module/module.h"
#include "core/schema/model/module/perenum/perenum.h"
#include "core/schema/model/module/pertable/pertable.h"

namespace tessaro::module::moduletest {

struct Compiled {
  std::shared_ptr<tree::Tree> tree;
  std::shared_ptr<model::Model> model;
  ModulePtr module;
};

// BuildTree, Normalize, AddGenerateLabels, New, ExpandGeneratedLabels and
// BuildEngineSchema, in that order; stops (with what it has) after an error
// of the tree or the model, as the compile driver does.
inline Compiled Compile(tree::treetest::Reports& reports, const source::Sources& user,
                        std::shared_ptr<const engineenv::Env> env = nullptr) {
  if (env == nullptr) env = model::modeltest::Env();
  Compiled out;
  model::modeltest::Normalized n = model::modeltest::Normalize(reports, user, env);
  out.tree = n.tree;
  out.model = n.model;
  if (out.model == nullptr || !reports.errs.empty()) return out;
  model::AddGenerateLabels(*out.model);
  out.module = New(out.model, pertable::All(*env), perenum::All(*env), genfield::All(*env));
  out.tree->ExpandGeneratedLabels(reports.reporter(), *out.module);
  out.tree->BuildEngineSchema();
  return out;
}

inline Compiled Compile(tree::treetest::Reports& reports, const std::string& text,
                        std::shared_ptr<const engineenv::Env> env = nullptr) {
  return Compile(reports, source::Sources{{"schema.gql", text}}, std::move(env));
}

}  // namespace tessaro::module::moduletest
