/*
 * Carries a test through a whole migration on a scratch database and then checks that nothing is
 * left to do. Migrate feeds the result of Diff into Apply, and Diff compares the desired realm
 * with a fresh Inspect. SetUp has to succeed first, since the other methods use the driver it
 * opens. Most helpers record a failure and return null or an empty list, so the calling test keeps
 * running.
 */
#include "sql/postgres/testing_pg.h"

#include "lib/base/strings.h"

namespace tessaro::postgres::pgtest {

using namespace sqlschema;

// Tables and schemas recurse into their nested changes, while columns and indexes show their name
// and change mask. Other kinds give just their type name. An empty list reads "[]", so a modified
// table t without nested changes ends in "(t: [])".
std::string Describe(const Changes& changes) {
  std::vector<std::string> out;
  for (const ChangePtr& c : changes) {
    std::string s = base::Sprintf("%T", c);
    if (auto* mt = dynamic_cast<ModifyTable*>(c.get())) {
      s += "(" + mt->T->Name + ": " + Describe(mt->Changes) + ")";
    } else if (auto* mc = dynamic_cast<ModifyColumn*>(c.get())) {
      s += base::Sprintf("(%s %v)", mc->To->Name, mc->Change);
    } else if (auto* mi = dynamic_cast<ModifyIndex*>(c.get())) {
      s += base::Sprintf("(%s %v)", mi->To->Name, mi->Change);
    } else if (auto* ms = dynamic_cast<ModifySchema*>(c.get())) {
      s += "(" + Describe(ms->Changes) + ")";
    }
    out.push_back(s);
  }
  return "[" + base::Join(out, ", ") + "]";
}

void MigrationFixture::SetUp() {
  db_ = testutil::ScratchDB::Create();
  // The skip returns from SetUp at once and GoogleTest leaves out the test body, so the null
  // driver is not used.
  if (db_ == nullptr) GTEST_SKIP() << "no scratch database";
  // The driver is opened over this raw pointer, so the handle must outlive it. The members are
  // declared as db_, handle_, driver_ and are destroyed in reverse, which ensures that.
  handle_ = std::make_unique<PoolDB>(db_->pool());
  auto d = Open(handle_.get());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  driver_ = std::move(*d);
}

Owned<Realm> MigrationFixture::Inspect(const std::vector<std::string>& schemas) {
  InspectRealmOption opts;
  opts.Schemas = schemas;
  auto r = driver_->InspectRealm(ctx_, &opts);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return nullptr;
  // Diff's own reference ends when it returns, but the changes it hands back may still point into
  // this realm.
  keep_.push_back(*r);
  return *r;
}

Changes MigrationFixture::Diff(Realm* desired, const std::vector<std::string>& schemas) {
  Owned<Realm> live = Inspect(schemas);
  if (live == nullptr) return {};
  auto changes = driver_->RealmDiff(live.get(), desired, {});
  EXPECT_TRUE(changes.ok()) << changes.error().Message();
  return changes.ok() ? *changes : Changes{};
}

std::shared_ptr<sqlmigrate::Plan> MigrationFixture::Apply(const Changes& changes, const std::string& name) {
  auto plan = driver_->PlanChanges(ctx_, name, changes, {});
  EXPECT_TRUE(plan.ok()) << plan.error().Message();
  if (!plan.ok()) return nullptr;
  // Stops at the first failure, because later statements may build on the failed one. No
  // transaction is opened here, and the plan is returned even then so that a test can inspect it.
  for (size_t i = 0; i < (*plan)->Changes.size(); ++i) {
    const auto& c = (*plan)->Changes[i];
    auto r = driver_->ExecContext(ctx_, c->Cmd, c->Args);
    EXPECT_TRUE(r.ok()) << "statement " << i + 1 << " (" << c->Comment << "): " << c->Cmd << ": "
                        << r.error().Message();
    if (!r.ok()) break;
  }
  return *plan;
}

std::shared_ptr<sqlmigrate::Plan> MigrationFixture::Migrate(Realm* desired, const std::vector<std::string>& schemas) {
  return Apply(Diff(desired, schemas));
}

void MigrationFixture::ExpectConverged(Realm* desired, const std::vector<std::string>& schemas) {
  Changes changes = Diff(desired, schemas);
  EXPECT_TRUE(changes.empty()) << Describe(changes);
  auto plan = driver_->PlanChanges(ctx_, "again", changes, {});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  for (const auto& c : (*plan)->Changes) ADD_FAILURE() << "left over: " << c->Cmd;
}

void MigrationFixture::Exec(const std::vector<std::string>& stmts) {
  for (const std::string& s : stmts) {
    auto r = driver_->ExecContext(ctx_, s, {});
    // ASSERT_TRUE leaves only this helper: the remaining statements are skipped, but the calling
    // test goes on.
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().Message();
  }
}

}  // namespace tessaro::postgres::pgtest
