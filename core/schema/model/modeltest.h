#pragma once

// Helpers of the model's tests: a schema normalised on the prelude, and a
// text dump of the model for goldens.

#include <memory>
#include <string>

#include "core/cel/env/env.h"
#include "core/schema/model/model.h"
#include "core/schema/tree/treetest.h"

namespace tessaro::model::modeltest {

struct Normalized {
  std::shared_ptr<tree::Tree> tree;
  std::shared_ptr<Model> model;
};

// The user's files on the prelude for `env`, built and normalised; reports go
// to `reports`. The tree is null when it could not be built.
// An environment with the given preview flags, built after the CEL
// environment is installed.
inline std::shared_ptr<const engineenv::Env> Env(const preview::Flags& flags = {}) {
  celenv::Init();
  return tree::treetest::Env(flags);
}

inline Normalized Normalize(tree::treetest::Reports& reports, const source::Sources& user,
                            std::shared_ptr<const engineenv::Env> env = nullptr) {
  if (env == nullptr) env = Env();
  Normalized out;
  out.tree = tree::treetest::Build(reports, user, std::move(env));
  if (out.tree == nullptr) return out;
  out.model = model::Normalize(reports.reporter(), out.tree, user);
  return out;
}

inline Normalized Normalize(tree::treetest::Reports& reports, const std::string& text,
                            std::shared_ptr<const engineenv::Env> env = nullptr) {
  return Normalize(reports, source::Sources{{"schema.gql", text}}, std::move(env));
}

// Tables, keys, columns, implicit fields, references, defaults and the
// required extensions, one line per fact.
std::string Dump(const Model& m);

}  // namespace tessaro::model::modeltest
