#pragma once

// Helpers of the operation compiler's tests: the shared movie fixture
// (tests/fixture/movies) compiled into a loader, and a text dump of compiled
// operations for golden files.

#include <memory>
#include <string>
#include <vector>

#include "core/operation/operation.h"
#include "core/schema/model/module/moduletest.h"

namespace tessaro::operation::optest {

// The schema files of the fixture; with the Vector table unless
// `with_vector` is false (PostgreSQL without pgvector).
source::Sources FixtureSchema(bool with_vector = true);

struct Compiled {
  module::moduletest::Compiled schema;
  std::unique_ptr<Loader> loader;
  // Diagnostics of the schema's compilation; empty when it compiled.
  std::vector<std::string> errors;
};

// The schema compiled with the resolver and full-text-search previews, and a
// loader over it with the generated API module.
Compiled Compile(const source::Sources& schema);

// Each diagnostic as "<path>: <message>".
std::vector<std::string> Messages(const graphql::ErrorList& errs);

// One operation as indented text: its variables, pre-checks, UsesUID,
// Redact paths and the tree of its root fields with their post-checks.
std::string Dump(const Operation& op);

}  // namespace tessaro::operation::optest
