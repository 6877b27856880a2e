#pragma once

// Copies of an Env: the builder that makes another Env with the same
// settings, to change a few of them first.
//
//   engineenv::Builder b = engineenv::ToBuilder(*env);
//   b.DB = other_db;
//   std::shared_ptr<engineenv::Env> copy = b.Build();

#include "core/engineapi/env/env.h"

namespace tessaro::engineenv {

// Every setting of `env` as it is now (the database, the schema validation
// mode and the embedding switch as last set). Builder's fields are named
// one by one where this is defined, so a field added to Builder fails to
// compile there until it is carried, instead of resetting in copies.
[[nodiscard]] Builder ToBuilder(const Env& env);

}  // namespace tessaro::engineenv
