/*
 * Pins the flag table name by name and checks how explicit settings compare with what a launch
 * stage implies. The expected stages are written out, so a flag added, dropped or moved to another
 * stage fails here until the list follows. The comparisons of settings rest on two of those
 * stages: typename at 1 and user_enum at 2.
 */
#include "core/engineapi/env/preview/preview.h"

#include <gtest/gtest.h>

namespace tessaro::preview {
namespace {

TEST(PreviewTest, FlagTable) {
  const std::map<std::string, int> want = {
      {"embed", 0},
      {"resolver", 0},
      {"hash_index", 0},
      {"value", 0},
      {"webhooks", 0},
      {"pellium", 0},
      {"cache", 0},
      {"typename", 1},
      {"user_enum", 2},
      {"linter_naming_convention", 2},
      {"linter_jointable_key", 2},
      {"string_pattern", 2},
      {"full_text_search", 2},
      {"order_by_aggregate", 2},
      {"gql_error_debug_details", 2},
      {"transform_oneof", 2},
      {"no_side_effect_check_without_transaction", 2},
      {"disallow_embed_type", 2},
      {"qtx_deprecated", 2},
  };
  std::map<std::string, int> got;
  for (const auto& [name, stage] : AllFlags()) got[name] = stage.stage;
  EXPECT_EQ(got, want);
  // By its stage alone an unknown name cannot be told from a table entry at stage 0.
  EXPECT_EQ(StageOf("no_such_flag"), LaunchStage{0});

  // The 19 entries have stages 0 to 2, so none is left out; moving one to stage 4 would lower this
  // count.
  EXPECT_EQ(AllOn()->size(), 19u);
  for (const auto& [name, on] : *AllOn()) EXPECT_TRUE(on) << name;
}

TEST(PreviewTest, Stages) {
  const struct {
    int stage;
    bool backend, emulator;
  } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, false, true}, {4, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(LaunchStage{c.stage}.InBackend(), c.backend) << c.stage;
    EXPECT_EQ(LaunchStage{c.stage}.InEmulator(), c.emulator) << c.stage;
  }
}

TEST(PreviewTest, AllInBackendAndEmulator) {
  Flags both_on{{"typename", true}, {"user_enum", true}};
  EXPECT_TRUE(both_on.AllInBackend());
  EXPECT_FALSE(both_on.AllInEmulator());  // typename is not on in the emulator
  // Turning typename to false flips both answers, because stage 1 implies on in the backend and
  // off in the emulator, while user_enum agrees with both.
  EXPECT_FALSE((Flags{{"typename", false}, {"user_enum", true}}).AllInBackend());
  EXPECT_TRUE((Flags{{"typename", false}, {"user_enum", true}}).AllInEmulator());
  EXPECT_TRUE(Flags().AllInBackend());
  EXPECT_TRUE(Flags().AllInEmulator());
  // A name outside the table has stage 0: set to false it changes nothing.
  EXPECT_TRUE((Flags{{"unknown", false}}).AllInBackend());
  EXPECT_FALSE((Flags{{"unknown", true}}).AllInBackend());

  // The space before resolver is kept as part of the name, so a lookup without it finds nothing.
  Flags enabled = Enable({"embed", " resolver"});
  EXPECT_EQ(enabled.AsMap(), (std::map<std::string, bool>{{" resolver", true}, {"embed", true}}));
  ASSERT_NE(enabled.Find("embed"), nullptr);
  EXPECT_EQ(enabled.Find("resolver"), nullptr);
}

}  // namespace
}  // namespace tessaro::preview
