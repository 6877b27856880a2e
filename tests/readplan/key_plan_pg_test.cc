// Key lookups of compiled operations use the key's index in PostgreSQL's
// generic plan, the one a prepared statement settles on after its first
// executions: each statement is prepared by name on one connection, run six
// times with generic plans forced, and the plans of a seventh run must read
// the looked-up tables through an index, never by a sequential scan.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/plan/plan.h"
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"
#include "tests/readplan/readplan.h"

namespace tessaro::pipelinetest {
namespace {

// Enough rows that a scan costs more than an index lookup.
constexpr const char* kRows[] = {
    "INSERT INTO movie (id, title, release_year, created_at) SELECT ('00000000-0000-4000-9000-' || "
    "lpad(g::text, 12, '0'))::uuid, 'movie ' || g, 1900 + g % 120, now() FROM generate_series(1, 5000) g",
    "INSERT INTO actor (id, name) SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, "
    "'actor ' || g FROM generate_series(1, 5000) g",
    "INSERT INTO movie_actor (movie_id, actor_id, role) SELECT ('00000000-0000-4000-9000-' || lpad(g::text, 12, "
    "'0'))::uuid, ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'r' FROM generate_series(1, 5000) g",
    "ANALYZE",
};

constexpr char kOperations[] = R"gql(
query ById($id: UUID!) @auth(level: PUBLIC) { movie(id: $id) { title } }
query ByOptionalId($id: UUID) @auth(level: PUBLIC) { movie(id: $id) { title } }
query ByKey($id: UUID!) @auth(level: PUBLIC) { movie(key: { id: $id }) { title director { name } } }
query ByKeyVariable($key: MovieActor_Key!) @auth(level: PUBLIC) { movieActor(key: $key) { role } }
query ByIdInBatch($id: UUID!, $other: UUID!) @auth(level: PUBLIC) {
  a: movie(id: $id) { title }
  b: actor(id: $other) { name }
}
mutation UpdateById($id: UUID!) @auth(level: PUBLIC) { movie_update(id: $id, data: { title: "x" }) }
mutation DeleteByKey($key: MovieActor_Key!) @auth(level: PUBLIC) { movieActor_delete(key: $key) }
)gql";

constexpr char kMovie[] = "00000000-0000-4000-9000-000000000042";
constexpr char kActor[] = "00000000-0000-4000-8000-000000000042";

base::Object KeyOf(std::string_view movie, std::string_view actor) {
  base::Object key;
  key.Set("movieId", base::Value(std::string(movie)));
  key.Set("actorId", base::Value(std::string(actor)));
  return key;
}

// Every (node type, relation) of a plan in PostgreSQL's JSON form.
void Nodes(const base::Value& node, std::vector<std::pair<std::string, std::string>>& out) {
  if (node.is_list()) {
    for (const base::Value& e : *node.list()) Nodes(e, out);
    return;
  }
  if (!node.is_object()) return;
  const base::Object& o = *node.object();
  if (const base::Value* type = o.Find("Node Type")) {
    const base::Value* rel = o.Find("Relation Name");
    out.emplace_back(type->string_value(), rel != nullptr ? rel->string_value() : "");
  }
  for (const auto& [key, value] : o) Nodes(value, out);
}

class KeyPlanPgTest : public FixturePlanTest {
 protected:
  void SetUp() override {
    Open(kRows, false);
    if (f_.scratch == nullptr) return;
    c_ = f_.schema->PlanConnector({}, {{"k.gql", kOperations}});
    ASSERT_TRUE(c_.IsEmpty()) << c_.Error();
  }

  // The node types and relations of the generic plans of `op`'s statements
  // (a batch of root fields has one of its own for each field besides the
  // batch's).
  std::vector<std::pair<std::string, std::string>> GenericPlans(const std::string& op, base::Object vars) {
    base::Result<std::vector<BoundStatement>> bound = BindStatements(f_.env, c_.Plans.at(op), std::move(vars));
    EXPECT_TRUE(bound.ok()) << bound.error().Message();
    if (!bound.ok()) return {};
    EXPECT_FALSE(bound->empty()) << op << " runs no statement";
    base::Result<std::unique_ptr<pg::DedicatedConn>> conn = f_.scratch->pool()->Dedicated();
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) return {};
    auto exec = [&](const std::string& sql) {
      base::Result<pg::Rows> rows = (*conn)->Exec(sql);
      EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
      return rows;
    };
    (void)exec("SET plan_cache_mode = force_generic_plan");
    std::vector<std::pair<std::string, std::string>> nodes;
    for (const BoundStatement& s : *bound) {
      std::string args;
      for (const std::optional<std::string>& p : s.params) {
        args += (args.empty() ? "" : ", ") + (p ? pg::QuoteLiteral(*p) : std::string("NULL"));
      }
      (void)exec("BEGIN");
      (void)exec("PREPARE key_lookup AS " + s.sql);
      for (int i = 0; i < 6; ++i) (void)exec("EXECUTE key_lookup(" + args + ")");
      base::Result<pg::Rows> plan = exec("EXPLAIN (FORMAT JSON) EXECUTE key_lookup(" + args + ")");
      (void)exec("ROLLBACK");
      (void)exec("DEALLOCATE key_lookup");
      if (!plan.ok() || plan->size() != 1) continue;
      base::Result<base::Value> json = base::ParseJSON(plan->Cell(0, 0).value_or(""));
      EXPECT_TRUE(json.ok()) << plan->Cell(0, 0).value_or("");
      if (json.ok()) Nodes(*json, nodes);
    }
    return nodes;
  }
};

TEST_F(KeyPlanPgTest, GenericPlansReadKeysThroughIndexes) {
  struct Case {
    std::string op;
    base::Object vars;
    std::set<std::string> tables;  // each read through an index
  };
  base::Object key;
  key.Set("key", base::Value(std::make_shared<base::Object>(KeyOf(kMovie, kActor))));
  std::vector<Case> cases = {
      {"ById", Vars({{"id", base::Value(kMovie)}}), {"movie"}},
      {"ByOptionalId", Vars({{"id", base::Value(kMovie)}}), {"movie"}},
      {"ByKey", Vars({{"id", base::Value(kMovie)}}), {"movie"}},
      {"ByKeyVariable", key, {"movie_actor"}},
      {"ByIdInBatch", Vars({{"id", base::Value(kMovie)}, {"other", base::Value(kActor)}}), {"movie", "actor"}},
      {"UpdateById", Vars({{"id", base::Value(kMovie)}}), {"movie"}},
      {"DeleteByKey", key, {"movie_actor"}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> nodes = GenericPlans(c.op, c.vars);
    std::string shown;
    for (const auto& [type, rel] : nodes) shown += "\n  " + type + (rel.empty() ? "" : " on " + rel);
    for (const std::string& table : c.tables) {
      bool indexed = false;
      for (const auto& [type, rel] : nodes) {
        if (rel != table) continue;
        EXPECT_NE(type, "Seq Scan") << c.op << ": " << table << shown;
        indexed = indexed || type == "Index Scan" || type == "Index Only Scan" || type == "Bitmap Heap Scan";
      }
      EXPECT_TRUE(indexed) << c.op << ": no index read of " << table << shown;
    }
  }
}

}  // namespace
}  // namespace tessaro::pipelinetest
