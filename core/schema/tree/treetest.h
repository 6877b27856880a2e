#pragma once

// Helpers of the tree's tests: loading a user schema on the prelude and
// collecting reports.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/ev/ev.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/prelude/prelude.h"
#include "core/schema/tree/tree.h"

namespace tessaro::tree::treetest {

// The diagnostics of a build, finished as users read them.
struct Reports {
  std::vector<graphql::GQLErrorPtr> errs;
  ev::Reporter reporter() {
    return [this](std::vector<ev::ErrorOption> options) { errs.push_back(ev::BuildError(std::move(options))); };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e->Message());
    return out;
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::shared_ptr<const engineenv::Env> Env(const preview::Flags& flags = {}) {
  engineenv::Builder b;
  b.Previews = flags;
  return b.Build();
}

// The prelude for `env` with the user's files, as a tree; reports go to
// `reports`. Null when loading fails (a test failure) or the build gives
// nothing.
inline std::unique_ptr<Tree> Build(Reports& reports, const source::Sources& user,
                                   std::shared_ptr<const engineenv::Env> env = Env()) {
  literal::Init();
  auto schema = prelude::LoadSchema(*env, user);
  if (!schema.ok()) {
    ADD_FAILURE() << schema.error().Message();
    return nullptr;
  }
  return BuildTree(reports.reporter(), std::move(schema).value(), std::move(env));
}

inline std::unique_ptr<Tree> Build(Reports& reports, const std::string& text,
                                   std::shared_ptr<const engineenv::Env> env = Env()) {
  return Build(reports, source::Sources{{"schema.gql", text}}, std::move(env));
}

}  // namespace tessaro::tree::treetest
