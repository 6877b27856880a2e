// A desired description, as the data model builds it, migrated onto a real
// server step by step: after every step the live schema diffs to nothing and a
// second plan is empty; a reversible plan's reverse statements undo it.

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/base/strings.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/testing_pg.h"

namespace tessaro::postgres {
namespace {

using namespace internal;  // type conversions of the checks

using namespace sqlschema;

// Names that need every kind of quoting.
const std::string kSchema = "svc \"q\" 'ñ' \\x";
const std::string kTeams = "team's \"t\"";

// What one version of the data model asks for.
struct Version {
  // Labels with a quote and a backslash exercise the escaping of enum values.
  std::vector<std::string> status{"a", "it's", "b\\c"};
  std::string title_type = "varchar(10)";
  bool title_null = false;
  std::string title_default = "'anon'";
  std::string flag_default = "true";
  bool with_bio = false;
  bool with_legacy = true;
  // Also decides whether team_id is nullable, see Build.
  std::string on_delete = "CASCADE";
  bool name_index = true;
  bool uid_index = false;
  bool cycle = false;
  std::string counter_type = "integer";
};

class Model {
 public:
  // Builds a complete new object graph per call, in an arena of its own. The model keeps that
  // arena, so the returned pointer and those from earlier calls stay usable while the model lives.
  Realm* Build(const Version& v) {
    auto arena = std::make_shared<Arena>();
    arenas_.push_back(arena);
    a_ = arena.get();
    Realm* r = a_->New<Realm>();
    Schema* s = a_->New<Schema>(kSchema);
    r->AddSchemas({s});
    auto* status = a_->New<EnumType>("status", v.status);
    status->Schema = s;
    s->AddObjects({status});

    Table* teams = a_->New<Table>(kTeams);
    Column* id = Col("id", "bigint");
    Column* title = Col("title", v.title_type, v.title_null, v.title_default);
    Column* body = Col("body", "text", true);
    Column* search = Col("search", "tsvector", true);
    // PostgreSQL accepts just immutable expressions in a generated column, and to_tsvector is
    // immutable when the configuration is given explicitly.
    search->SetGeneratedExpr(a_->New<GeneratedExpr>("to_tsvector('english'::regconfig, COALESCE(body, ''::text))"));
    Column* created = Col("created_at", "timestamp(3) with time zone", false, "CURRENT_TIMESTAMP");
    Column* flag = Col("flag", "boolean", false, v.flag_default);
    Column* n = Col("n", "numeric(10,2)", false, "0");
    Column* uid = Col("uid", "uuid", false, "gen_random_uuid()");
    Column* tags = Col("tags", "text[]", true);
    Column* st = a_->New<Column>("st")->SetType(status)->SetNull(true);
    Column* sts = a_->New<Column>("sts")->SetType(a_->New<ArrayType>(status, "status[]"))->SetNull(true);
    Column* counter = Col("naïve \"c\"", v.counter_type);
    teams->AddColumns({id, title, body, search, created, flag, n, uid, tags, st, sts, counter});
    if (v.with_bio) teams->AddColumns({Col("bio", "text", true)});
    if (v.with_legacy) teams->AddColumns({Col("legacy", "smallint", true)});
    teams->SetPrimaryKey(a_->New<Index>("", true)->AddColumns({id}));
    std::vector<Index*> indexes;
    if (v.name_index) indexes.push_back(Idx("teams_title_idx", {title}, true));
    indexes.push_back(Idx("teams_search_idx", {search}, false, "GIN"));
    if (v.uid_index) indexes.push_back(Idx("teams_uid_idx", {uid}, false, "HASH"));
    indexes.push_back(Idx("teams_uid_key", {uid}, false)->SetUnique(true));
    teams->AddIndexes(indexes);

    Table* members = a_->New<Table>("members");
    Column* mid = Col("id", "bigint");
    // SET NULL needs a column that accepts null, so changing the action from CASCADE changes this
    // column's nullability in the same step.
    Column* team = Col("team_id", "bigint", v.on_delete == "SET NULL");
    Column* boss = Col("boss_id", "bigint", true);
    members->AddColumns({mid, team, boss})->SetPrimaryKey(a_->New<Index>("", true)->AddColumns({mid}));
    // The second key points back at members itself, so the referenced table is the one being
    // described.
    members->AddForeignKeys({Fk("members_team_fkey", team, teams, id, v.on_delete),
                             Fk("members_boss_fkey", boss, members, mid, "SET NULL")});
    members->AddIndexes({Idx("members_team_boss_key", {team, boss}, false)->SetUnique(true)});

    Table* pairs = a_->New<Table>("pairs");
    Column* pa = Col("a", "integer");
    Column* pb = Col("b", "integer");
    pairs->AddColumns({pa, pb})->SetPrimaryKey(a_->New<Index>("", true)->AddColumns({pa, pb}));

    // members comes before teams although it references it, so creating the tables in list order
    // with their foreign keys inline would fail.
    std::vector<Table*> tables{members, pairs, teams};
    // Neither table can be created with its foreign key while the other is absent; at least one
    // key has to be added afterwards.
    if (v.cycle) {
      Table* c1 = a_->New<Table>("c1");
      Table* c2 = a_->New<Table>("c2");
      Column* c1id = Col("id", "integer");
      Column* c1ref = Col("c2_id", "integer", true);
      Column* c2id = Col("id", "integer");
      Column* c2ref = Col("c1_id", "integer", true);
      c1->AddColumns({c1id, c1ref})->SetPrimaryKey(a_->New<Index>("", true)->AddColumns({c1id}));
      c2->AddColumns({c2id, c2ref})->SetPrimaryKey(a_->New<Index>("", true)->AddColumns({c2id}));
      c1->AddForeignKeys({Fk("c1_c2_fkey", c1ref, c2, c2id, "SET NULL")});
      c2->AddForeignKeys({Fk("c2_c1_fkey", c2ref, c1, c1id, "SET NULL")});
      tables.insert(tables.begin(), {c1, c2});
    }
    s->AddTables(tables);
    return r;
  }

 private:
  // The default is raw SQL, so a string brings its own quotes, as in "'anon'". An empty argument
  // means no default at all; an empty SQL string would be passed as "''".
  Column* Col(const std::string& name, const std::string& type, bool null = false, const std::string& def = "") {
    auto t = postgres::ParseType(*a_, type);
    EXPECT_TRUE(t.ok()) << type;
    Column* c = a_->New<Column>(name)->SetType(*t)->SetNull(null);
    if (!def.empty()) c->SetDefault(a_->New<RawExpr>(def));
    return c;
  }
  // The parts follow the order of cols and share one direction. Without a method no IndexType
  // attribute is added, which DefaultFor reads as BTREE.
  Index* Idx(const std::string& name, std::vector<Column*> cols, bool desc, const std::string& method = "") {
    Index* idx = a_->New<Index>(name);
    for (Column* c : cols) {
      auto* p = a_->New<IndexPart>();
      p->C = c;
      p->Desc = desc;
      idx->Parts.push_back(p);
    }
    if (!method.empty()) idx->AddAttrs({a_->New<IndexType>(method)});
    return idx;
  }
  ForeignKey* Fk(const std::string& name, Column* c, Table* parent, Column* ref, const std::string& on_delete) {
    return a_->New<ForeignKey>(name)->AddColumns({c})->SetRefTable(parent)->AddRefColumns({ref})->SetOnDelete(
        on_delete);
  }

  std::vector<std::shared_ptr<Arena>> arenas_;
  // The arena of the Build call in progress, where Col, Idx and Fk allocate; they cannot be used
  // before Build has set it.
  Arena* a_ = nullptr;
};

class MigratePgTest : public pgtest::MigrationFixture {
 protected:
  // Moves the live schema from wherever the previous step left it to v. An empty plan fails, so v
  // must differ from that state. Convergence is checked against a second build, so nothing left in
  // the first graph can influence it.
  void Step(const Version& v) {
    Realm* desired = model_.Build(v);
    auto plan = Migrate(desired, {kSchema});
    ASSERT_NE(plan, nullptr);
    EXPECT_FALSE(plan->Changes.empty());
    ExpectConverged(model_.Build(v), {kSchema});
  }
  Model model_;
};

TEST_F(MigratePgTest, DesiredDescriptionsConverge) {
  Version v;
  // The first run creates the schema first.
  Realm* desired = model_.Build(v);
  auto plan = Migrate(desired, {kSchema});
  ASSERT_NE(plan, nullptr);
  ASSERT_FALSE(plan->Changes.empty());
  // The enum and the tables live in the schema, so its creation has to lead the plan.
  EXPECT_NE(dynamic_cast<AddSchema*>(plan->Changes[0]->Source.get()), nullptr);
  ExpectConverged(model_.Build(v), {kSchema});
  // Later steps start from this state and would only repeat the failure.
  if (HasFatalFailure() || HasFailure()) return;

  // Columns added and dropped, a type widened, nullability and defaults.
  v.with_bio = true;
  v.with_legacy = false;
  v.title_type = "varchar(20)";
  v.title_null = true;
  // In SQL this is 'it''s "x" \': the doubled quote is one apostrophe and, with standard
  // conforming strings, the last backslash is an ordinary character that does not escape the
  // closing quote.
  v.title_default = "'it''s \"x\" \\'";
  v.flag_default = "false";
  Step(v);
  // Enum values at the start, in the middle and at the end.
  v.status = {"first", "a", "mid", "it's", "b\\c", "last"};
  // The old labels keep their relative order, since PostgreSQL can add a value before or after
  // another but cannot move one.
  Step(v);
  // Indexes come and go; a foreign key changes its action.
  v.name_index = false;
  v.uid_index = true;
  v.on_delete = "SET NULL";
  Step(v);
  // New tables referencing each other, then dropped again.
  v.cycle = true;
  Step(v);
  v.cycle = false;
  Step(v);
  // integer → serial → bigint.
  v.counter_type = "serial";
  // serial is no stored type: the column remains an integer and gains a sequence default, which
  // the following step to bigint has to remove again.
  Step(v);
  v.counter_type = "bigint";
  Step(v);
}

TEST_F(MigratePgTest, ReverseStatementsUndoAPlan) {
  Version v;
  // next copies these labels unchanged. PostgreSQL has no statement that drops an enum value, so
  // adding one here would stand in the way of a reversible plan.
  v.status = {"a", "b"};
  ASSERT_NE(Migrate(model_.Build(v), {kSchema}), nullptr);
  Owned<Realm> before = Inspect({kSchema});

  Version next = v;
  next.with_bio = true;
  next.title_type = "varchar(30)";
  next.title_null = true;
  next.on_delete = "SET NULL";
  next.name_index = false;
  next.uid_index = true;
  next.cycle = true;
  auto plan = Migrate(model_.Build(next), {kSchema});
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->Reversible);
  // Walks backwards because later changes may rest on earlier ones, such as an index on a column
  // added before it.
  for (auto it = plan->Changes.rbegin(); it != plan->Changes.rend(); ++it) {
    auto stmts = (*it)->ReverseStmts();
    ASSERT_TRUE(stmts.ok());
    Exec(*stmts);
    // A fatal assertion inside a helper leaves just that helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
  }
  Owned<Realm> after = Inspect({kSchema});
  // Compares two inspections of the server, not the model, so an empty result means the reverse
  // statements restored what was there before.
  auto changes = driver_->RealmDiff(after.get(), before.get(), {});
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  EXPECT_TRUE(changes->empty()) << pgtest::Describe(*changes);
}

TEST_F(MigratePgTest, FailingStatementStopsApplyChanges) {
  Version v;
  Realm* desired = model_.Build(v);
  Owned<Realm> live = Inspect({kSchema});
  auto changes = driver_->RealmDiff(live.get(), desired, {});
  ASSERT_TRUE(changes.ok());
  // The tables' schema does not exist without its AddSchema change.
  changes->erase(changes->begin());
  base::Error err = driver_->ApplyChanges(ctx_, *changes, {});
  ASSERT_TRUE(err);
  auto* apply = base::As<sqlx::ApplyError>(err);
  ASSERT_NE(apply, nullptr);
  // Zero because the first remaining statement, the one creating the enum, already fails.
  EXPECT_EQ(apply->Applied(), 0);
  // The expected text ends before the schema's name, which keeps its quoting out of the match.
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("create enum type \"status\": pq: schema"));
}

}  // namespace
}  // namespace tessaro::postgres
