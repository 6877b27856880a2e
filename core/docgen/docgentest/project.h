#pragma once

// A generated project for tests and benchmarks of the documentation pages:
// the prelude, a developer schema of `tables` tables and a generated document
// in the shape the compiler writes for them (per-table inputs, relation and
// aggregate fields, queries and mutations, each marked @qtx_generated). It
// stands in for the engine schema of a compiled project of that size.

#include <memory>

#include "core/engineapi/source/source.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"

namespace tessaro::docgentest {

// The developer's schema ("schema/tables.gql") and the generated document
// ("generated/api.gql"), as user files (neither built in).
source::Sources ProjectSources(int tables);

// The prelude (default preview flags) and ProjectSources(tables) loaded as
// one schema.
base::Result<std::unique_ptr<graphql::Schema>> LoadProject(int tables);

}  // namespace tessaro::docgentest
