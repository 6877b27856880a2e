#pragma once

// Support of the engine comparisons (the differential suite and
// bench/engine_memory): one emulated service driven through the engine
// service, in memory or over a PostgreSQL database whose tables are migrated
// from the compiled schema, and a canonical text of a request's result.
//
//   enginestest::Side mem = *enginestest::Side::Memory(sources);
//   enginestest::Side pg = *enginestest::Side::Postgres(pool, "public", sources);
//   result::Result r = mem.Run("diff", "AllFilms", {});
//   std::string text = enginestest::Canonical(r);

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/engine/service.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "core/engineapi/source/source.h"
#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/pg/pg.h"

namespace tessaro::enginestest {

// The environment both engines compile with: the given database (none: in
// memory) and schema, and the previews a developer's project has on in the
// emulator, error details included (so that both engines name the violated
// constraint).
std::shared_ptr<engineenv::Env> Env(std::shared_ptr<engineenv::DB> db, std::string schema);

// One emulated service.
struct Side {
  std::string name;
  std::shared_ptr<engine::Service> service;

  // In memory, over a store of its own. Failures of the update are the error.
  static base::Result<Side> Memory(const source::Service& sources);
  // Over `pool`'s database in `schema`: the schema compiled by the service,
  // its tables migrated, then the connectors compiled.
  static base::Result<Side> Postgres(std::shared_ptr<pg::Pool> pool, std::string schema,
                                     const source::Service& sources);

  // Runs `operation` of connector `connector` with `variables` as an
  // administrator, its request time fixed, under the method its type needs.
  result::Result Run(const std::string& connector, const std::string& operation, base::Object variables,
                     std::string_view method = "") const;
  // Runs `operation` of the GraphQL text `query` as an ad-hoc request
  // (ExecuteGraphql) of the administrator, its request time fixed.
  result::Result RunGraphql(const std::string& query, const std::string& operation, base::Object variables) const;
};

// The fixed request time of every run.
base::Timestamp RequestTime();

// A result as text, the same for results that a client sees alike: the data
// as JSON with keys sorted (numbers of any kind by value, NaN and the
// infinities as the strings "NaN", "Infinity", "-Infinity"), then a line per
// error "<path>: <message>" with " [code N]" when it has one, then the status.
// With `digits`, floats are written with that many significant digits.
std::string Canonical(const result::Result& r, int digits = 0);
// The JSON text of a value as Canonical writes data.
std::string CanonicalJSON(const base::Value& v, int digits = 0);

// ---- comparing two engines' answers ----

// Lists in any order: each list sorted by its elements' canonical text. With
// `keys`, only the lists under those object keys (at any depth).
base::Value SortLists(const base::Value& v, const std::set<std::string>* keys = nullptr);
// The result as compared: Canonical, with lists in any order when
// `unordered` (those under `keys` when given).
std::string Compared(result::Result r, bool unordered, int digits, const std::set<std::string>* keys = nullptr);
// PostgreSQL hides the cause of an execution failure behind "SQL execution
// failed": each error line of `text` (the memory side's Compared) at a path
// where `pg_text` has such an error keeps only its path and code.
std::string WithoutHiddenCauses(std::string text, const std::string& pg_text);
// The error details the engines keep for developers, one line each.
std::string Details(const result::Result& r);

}  // namespace tessaro::enginestest
