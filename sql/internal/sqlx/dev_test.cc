/*
 * Runs DevDriver against a fake scratch database and checks what it asks for, in what form, and
 * what it hands back. The fake records applied changes, plan options, inspected names and modes,
 * and counts restores, while its answers come from prepared descriptions. Errors can be injected
 * into applying and restoring separately. No SQL is executed, so the tests cover the order of
 * steps and the treatment of the caller's records, not real normalisation.
 */
#include "sql/internal/sqlx/dev.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sql/internal/sqlx/attrs.h"

namespace tessaro::sqlx {
namespace {

using namespace sqlschema;
using ::testing::ElementsAre;

// A scratch database that remembers what it was asked and answers from
// prepared descriptions.
class FakeScratch : public ScratchDriver {
 public:
  base::Error ApplyChanges(const Context&, const Changes& changes,
                           const std::vector<sqlmigrate::PlanOption>& opts) override {
    // Changes and options are recorded before the injected error is returned, so they can be
    // examined after a failed run as well.
    applied = changes;
    options = sqlmigrate::NewPlanOptions(opts);
    return apply_err;
  }
  base::Error CheckClean(const Context&, const sqlmigrate::TableIdent*) override { return {}; }
  base::Result<ExecResult> ExecContext(const Context&, std::string_view, const Args&) override {
    // DevDriver is expected to work through changes and inspection alone; a direct statement,
    // query or plan request comes back as an error and fails the test.
    return base::New("unexpected");
  }
  base::Result<Owned<Realm>> InspectRealm(const Context&, const InspectRealmOption* opts) override {
    inspected = opts->Schemas;
    return realm;
  }
  base::Result<Owned<Schema>> InspectSchema(const Context&, std::string_view name,
                                            const InspectOptions* opts) override {
    // A missing options argument is stored as -1 to tell a full inspection from one with an
    // explicit mode.
    modes.push_back(opts != nullptr ? static_cast<int>(opts->Mode) : -1);
    EXPECT_EQ(name, "");
    // Both inspections of a run return this same record, so the name and attributes set on the
    // result also show up in `current`.
    return current;
  }
  base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanChanges(const Context&, std::string_view, const Changes&,
                                                              const std::vector<sqlmigrate::PlanOption>&) override {
    return base::New("unexpected");
  }
  base::Result<std::unique_ptr<Rows>> QueryContext(const Context&, std::string_view, const Args&) override {
    return base::New("unexpected");
  }
  base::Result<Changes> RealmDiff(Realm*, Realm*, const std::vector<DiffOption>&) override { return Changes{}; }
  // The empty diff keeps attribute changes out of `applied`, which then holds only what DevDriver
  // queued itself.
  base::Result<Changes> SchemaDiff(Schema*, Schema*, const std::vector<DiffOption>&) override { return Changes{}; }
  base::Result<Changes> TableDiff(Table*, Table*, const std::vector<DiffOption>&) override { return Changes{}; }
  base::Result<sqlmigrate::RestoreFunc> Snapshot(const Context&) override {
    return sqlmigrate::RestoreFunc([this](const Context&) {
      // The count rises even when restoring is set to fail, so it measures attempts.
      ++restores;
      return restore_err;
    });
  }

  base::Error apply_err, restore_err;
  Owned<Realm> realm;
  Owned<Schema> current;
  Changes applied;
  sqlmigrate::PlanOptions options;
  std::vector<std::string> inspected;
  std::vector<int> modes;
  int restores = 0;
};

class DevDriverTest : public ::testing::Test {
 protected:
  DevDriverTest() {
    dev.ScratchDriver = &scratch;
    auto arena = std::make_shared<Arena>();
    Realm* r = arena->New<Realm>();
    Schema* pub = arena->New<Schema>("public");
    r->AddSchemas({pub});
    // Both prepared answers share one arena, and each owning pointer keeps it alive after the
    // constructor's local handle is gone.
    scratch.realm = Share(arena, r);
    scratch.current = Share(arena, pub);
  }
  FakeScratch scratch;
  DevDriver dev;
  Arena a;
};

TEST_F(DevDriverTest, NormalizeRealmCreatesAndInspectsTheRealmsSchemas) {
  Realm* r = a.New<Realm>();
  Schema* s1 = a.New<Schema>("a");
  Schema* s2 = a.New<Schema>("b");
  r->AddSchemas({s1, s2});
  s1->AddTables({a.New<Table>("t")});
  Owned<Realm> out;
  ASSERT_FALSE(dev.NormalizeRealm(Context::Background(), r, &out));
  // The inspected realm is passed through as is, without a copy.
  EXPECT_EQ(out, scratch.realm);
  EXPECT_THAT(scratch.inspected, ElementsAre("a", "b"));
  // The three changes are schema "a", its table, then schema "b": each schema is followed by its
  // contents before the next one starts.
  ASSERT_EQ(scratch.applied.size(), 3u);
  auto* add = dynamic_cast<AddSchema*>(scratch.applied[0].get());
  ASSERT_NE(add, nullptr);
  EXPECT_NE(Find<IfNotExists>(add->Extra), nullptr);
  EXPECT_NE(dynamic_cast<AddTable*>(scratch.applied[1].get()), nullptr);
  EXPECT_EQ(scratch.restores, 1);
}

TEST_F(DevDriverTest, FailuresJoinTheRestoreError) {
  Realm* r = a.New<Realm>();
  Owned<Realm> out;
  scratch.apply_err = base::New("apply failed");
  base::Error err = dev.NormalizeRealm(Context::Background(), r, &out);
  EXPECT_EQ(err.Message(), "apply failed");
  // The restore took place although applying failed.
  EXPECT_EQ(scratch.restores, 1);

  scratch.restore_err = base::New("restore failed");
  err = dev.NormalizeRealm(Context::Background(), r, &out);
  EXPECT_EQ(err.Message(), "apply failed: restore failed");
  // The joined message alone would not prove this; the apply error must also be found by identity
  // inside the combined one.
  EXPECT_TRUE(base::Is(err, scratch.apply_err));

  // A normalised schema comes back even when restoring fails afterwards.
  scratch.apply_err = {};
  Schema* s = a.New<Schema>("app");
  Owned<Schema> schema;
  err = dev.NormalizeSchema(Context::Background(), s, &schema);
  EXPECT_EQ(err.Message(), "restore failed");
  // The result was stored before the restore ran, so the late failure reaches the caller together
  // with a usable schema.
  EXPECT_NE(schema, nullptr);
}

TEST_F(DevDriverTest, NormalizeSchemaWorksInTheCurrentSchema) {
  Schema* app = a.New<Schema>("app");
  app->SetComment("kept");
  auto* e = a.New<EnumType>("e", std::vector<std::string>{"x"});
  // The enum starts out in a foreign schema, and the table's link is cleared below after
  // AddTables, so the later pointer checks can only pass if NormalizeSchema sets both.
  e->Schema = a.New<Schema>("elsewhere");
  app->AddObjects({e});
  Table* t = a.New<Table>("t");
  t->AddColumns({a.New<Column>("c")->SetType(e)});
  app->AddTables({t});
  t->Schema = nullptr;
  std::vector<Object*> adjusted;
  dev.AdjustObject = [&](Schema*, Object* o) { adjusted.push_back(o); };

  Owned<Schema> out;
  ASSERT_FALSE(dev.NormalizeSchema(Context::Background(), app, &out));
  EXPECT_EQ(out->Name, "app");
  // The caller's schema keeps the scratch name, while the result above carries the original one.
  EXPECT_EQ(app->Name, "public");
  EXPECT_EQ(t->Schema, app);
  EXPECT_EQ(e->Schema, app);
  EXPECT_THAT(adjusted, ElementsAre(e));
  // The fake's diff is empty, so this comment can only come from the caller's attributes being
  // copied onto the result.
  EXPECT_EQ(Find<Comment>(out->Attrs)->Text, "kept");
  // First the schema record alone, then everything.
  EXPECT_THAT(scratch.modes, ElementsAre(static_cast<int>(InspectSchemas), -1));
  // The qualifier must be present and empty. Builder reads an absent one as leave to use each
  // object's own schema.
  ASSERT_TRUE(scratch.options.SchemaQualifier.has_value());
  EXPECT_EQ(*scratch.options.SchemaQualifier, "");
  EXPECT_EQ(scratch.options.Mode, sqlmigrate::PlanModeInPlace);
  // Tables are queued ahead of the schema's other objects, so the enum comes second.
  ASSERT_EQ(scratch.applied.size(), 2u);
  EXPECT_NE(dynamic_cast<AddTable*>(scratch.applied[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<AddObject*>(scratch.applied[1].get()), nullptr);
}

}  // namespace
}  // namespace tessaro::sqlx
