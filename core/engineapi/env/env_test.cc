/*
 * Checks how an environment is built, read, changed in place and copied, and how keys and modes
 * turn into text. Database handles and CEL environments are stand-alone dummies compared by
 * address, so no server or CEL library is needed. The default environment is process-wide state:
 * the test that replaces its CEL environment puts the former one back, because other tests read it
 * too.
 */
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/copy.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessaro::engineenv {
namespace {

// A handle that answers nothing; only its identity matters here.
class NullDB final : public DB {
 public:
  base::Result<std::shared_ptr<Tx>> BeginTx(const request::Context&, const TxOptions&) override { return Fail(); }
  base::Error Close() override { return base::Error(); }
  base::Result<ExecResult> ExecContext(const request::Context&, std::string_view, const Args&) override {
    return Fail();
  }
  base::Error PingContext(const request::Context&) override { return Fail(); }
  base::Result<std::shared_ptr<Stmt>> PrepareContext(const request::Context&, std::string_view) override {
    return Fail();
  }
  base::Result<std::unique_ptr<Rows>> QueryContext(const request::Context&, std::string_view, const Args&) override {
    return Fail();
  }
  DBStats Stats() override { return {}; }

 private:
  // A base::Error converts to each of the Result types above, so one helper serves methods with
  // different return types.
  static base::Error Fail() { return base::New("no database"); }
};

TEST(EnvTest, BuildFillsDefaults) {
  std::shared_ptr<Env> env = Builder().Build();
  EXPECT_EQ(env->SchemaName, "public");
  // Compared with whatever default is installed at the moment, which may be null.
  EXPECT_EQ(env->CELEnv, DefaultCELEnv());
  ASSERT_TRUE(env->NewResolver);
  // The factory is called, not merely tested for presence: its provider must work and have nothing
  // to flush at first.
  EXPECT_TRUE(env->NewResolver()->Flush(request::Context()).empty());
  EXPECT_EQ(env->Key, nullptr);
  EXPECT_FALSE(env->HasDB());
  EXPECT_EQ(env->SchemaValidationMode(), SchemaValidationMode::UNSET);
  EXPECT_FALSE(env->EnableHalvornMLIntegration());
  EXPECT_TRUE(env->Previews.empty());

  // Values that are set must survive Build, which replaces a schema name only when it is empty.
  Builder b;
  b.SchemaName = "tenant";
  b.SchemaValidationMode = SchemaValidationMode::STRICT;
  b.EnableHalvornMLIntegration = true;
  std::shared_ptr<Env> custom = b.Build();
  EXPECT_EQ(custom->SchemaName, "tenant");
  EXPECT_EQ(custom->SchemaValidationMode(), SchemaValidationMode::STRICT);
  EXPECT_TRUE(custom->EnableHalvornMLIntegration());
}

TEST(EnvTest, DefaultCELEnvironment) {
  // The CEL environment is only carried here, never used: any address does.
  static int marker;
  // The aliasing constructor shares ownership of the int but points at the marker. Dropping the
  // last reference frees the int and never tries to destroy a cel::Env, whose type is incomplete
  // here.
  std::shared_ptr<const cel::Env> cel_env(std::make_shared<int>(0), reinterpret_cast<const cel::Env*>(&marker));
  std::shared_ptr<const cel::Env> saved = DefaultCELEnv();
  SetDefaultCELEnv(cel_env);
  EXPECT_EQ(Builder().Build()->CELEnv, cel_env);
  // DefaultEnv may have been cached before the call, so this holds only if SetDefaultCELEnv drops
  // the cached object.
  EXPECT_EQ(DefaultEnv()->CELEnv, cel_env);
  SetDefaultCELEnv(saved);
  EXPECT_EQ(DefaultEnv()->CELEnv, saved);
}

TEST(EnvTest, HasDB) {
  Builder b;
  b.DB = std::shared_ptr<NullDB>();  // a handle variable that is empty
  std::shared_ptr<Env> env = b.Build();
  EXPECT_FALSE(env->HasDB());
  auto db = std::make_shared<NullDB>();
  env->SetDB(db);
  EXPECT_TRUE(env->HasDB());
  EXPECT_EQ(env->DB(), db);
  env->SetDB(nullptr);
  EXPECT_FALSE(env->HasDB());
}

TEST(EnvTest, ReconfigurationWhileRequestsRead) {
  std::shared_ptr<Env> env = Builder().Build();
  auto a = std::make_shared<NullDB>(), b = std::make_shared<NullDB>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The last round has i = 1999, which is odd, so the writer ends on a, STRICT and true. The
      // checks after the join rely on that.
      env->SetDB(i % 2 ? a : b);
      env->SetSchemaValidationMode(i % 2 ? SchemaValidationMode::STRICT : SchemaValidationMode::COMPATIBLE);
      env->SetEnableHalvornMLIntegration(i % 2);
    }
    stop = true;
  });
  int reads = 0;
  // At least one read even when the writer finishes first on a busy machine.
  do {
    std::shared_ptr<DB> db = env->DB();
    // Null is allowed because the first reads may come before the writer's first SetDB.
    EXPECT_TRUE(db == nullptr || db == a || db == b);
    EXPECT_TRUE(ParseSchemaValidationMode(Name(env->SchemaValidationMode())).has_value());
    ++reads;
  } while (!stop);
  // Joined before the final checks, so that the last writes are done, and before the locals that
  // the thread captures go away.
  writer.join();
  EXPECT_EQ(env->DB(), a);
  EXPECT_EQ(env->SchemaValidationMode(), SchemaValidationMode::STRICT);
  EXPECT_TRUE(env->EnableHalvornMLIntegration());
  EXPECT_GT(reads, 0);
}

TEST(EnvTest, PreviewFlags) {
  // Without settings the backend stages decide.
  std::shared_ptr<const Env> def = DefaultEnv();
  // The same pointer comes back, which shows that the default environment is cached and not built
  // for each call.
  EXPECT_EQ(DefaultEnv(), def);
  EXPECT_TRUE(def->Has("typename"));
  EXPECT_TRUE(def->Has("user_enum"));
  EXPECT_FALSE(def->Has("embed"));
  EXPECT_FALSE(def->Has("no_such_flag"));

  // An emulated service sets every flag to its emulator value.
  std::shared_ptr<Env> emulated = Builder().InEmulator(std::shared_ptr<const preview::Flags>()).Build();
  // This flag is on by its backend stage, as checked above, but off in the emulator. It therefore
  // tells a stored emulator value from the fallback in Has.
  EXPECT_FALSE(emulated->Has("typename"));
  EXPECT_TRUE(emulated->Has("user_enum"));
  EXPECT_FALSE(emulated->Has("embed"));
  // One entry for each flag of the table and no others, so a flag added to or removed from the
  // table changes this number.
  EXPECT_EQ(emulated->Previews.size(), 19u);

  // Explicit settings win, also when they switch a flag off.
  std::shared_ptr<Env> explicit_env =
      Builder().InEmulator(preview::Flags{{"embed", true}, {"user_enum", false}, {"custom", true}}).Build();
  EXPECT_TRUE(explicit_env->Has("embed"));
  EXPECT_FALSE(explicit_env->Has("user_enum"));
  // A name outside the table is kept when it is set explicitly; without a setting Has would give
  // false.
  EXPECT_TRUE(explicit_env->Has("custom"));
  // Not among the explicit settings, so it keeps the value its emulator stage implies.
  EXPECT_TRUE(explicit_env->Has("gql_error_debug_details"));

  // Without InEmulator, Previews holds this one setting, which overrides a backend stage that
  // would give true.
  Builder with_previews;
  with_previews.Previews = preview::Flags{{"user_enum", false}};
  EXPECT_FALSE(with_previews.Build()->Has("user_enum"));
}

// A copy made through ToBuilder keeps every setting, including what was
// changed in place after the build.
TEST(EnvTest, ToBuilderCarriesEverySetting) {
  static int marker;
  std::shared_ptr<const cel::Env> cel_env(std::make_shared<int>(0), reinterpret_cast<const cel::Env*>(&marker));
  Builder b;
  b.Key = std::make_shared<const ServiceKey>(ServiceKey{"p", "r", "s"});
  b.DB = std::make_shared<NullDB>();
  b.SchemaName = "tenant";
  b.CELEnv = cel_env;
  b.NewResolver = resolver::DefaultProviderFactory();
  b.Previews = preview::Flags{{"user_enum", true}};
  std::shared_ptr<Env> env = b.Build();
  // Changed after the build, so b no longer has these values. The copy can match only if ToBuilder
  // reads the environment's present state.
  auto later_db = std::make_shared<NullDB>();
  env->SetDB(later_db);
  env->SetSchemaValidationMode(SchemaValidationMode::COMPATIBLE);
  env->SetEnableHalvornMLIntegration(true);

  std::shared_ptr<Env> copy = ToBuilder(*env).Build();
  // Pointer equality: the copy shares the key object and does not clone it.
  EXPECT_EQ(copy->Key, b.Key);
  EXPECT_EQ(copy->DB(), later_db);
  EXPECT_EQ(copy->SchemaName, "tenant");
  EXPECT_EQ(copy->SchemaValidationMode(), SchemaValidationMode::COMPATIBLE);
  EXPECT_TRUE(copy->EnableHalvornMLIntegration());
  EXPECT_EQ(copy->CELEnv, cel_env);
  EXPECT_TRUE(copy->NewResolver);
  EXPECT_EQ(copy->Previews, b.Previews);

  // The copy is its own: changing it leaves the original alone.
  copy->SetDB(nullptr);
  EXPECT_EQ(env->DB(), later_db);
}

TEST(ServiceKeyTest, Text) {
  EXPECT_EQ((ServiceKey{"p", "r", "s"}).String(), "p/r/s");
  // An empty project still leaves its slash, so the text begins with one.
  EXPECT_EQ((ServiceKey{"", "emulator", "x"}).String(), "/emulator/x");
  EXPECT_EQ(KeyString(nullptr), "");
  auto key = std::make_shared<const ServiceKey>(ServiceKey{"", "emulator", "x"});
  EXPECT_EQ(base::Sprintf("[%v %s]", key, "ab12"), "[/emulator/x ab12]");
  // A null key prints as nothing, which leaves the bracket followed directly by the space.
  EXPECT_EQ(base::Sprintf("[%v %s]", std::shared_ptr<const ServiceKey>(), "ab12"), "[ ab12]");
}

TEST(SchemaValidationModeTest, Names) {
  EXPECT_EQ(ParseSchemaValidationMode("STRICT"), SchemaValidationMode::STRICT);
  EXPECT_EQ(ParseSchemaValidationMode("COMPATIBLE"), SchemaValidationMode::COMPATIBLE);
  EXPECT_EQ(ParseSchemaValidationMode(""), SchemaValidationMode::UNSET);
  // The match is case-sensitive, and an unknown text gives nullopt, not UNSET.
  EXPECT_EQ(ParseSchemaValidationMode("strict"), std::nullopt);
  EXPECT_EQ(Name(SchemaValidationMode::COMPATIBLE), "COMPATIBLE");
}

}  // namespace
}  // namespace tessaro::engineenv
