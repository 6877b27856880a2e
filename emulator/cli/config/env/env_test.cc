/*
 * Checks how environment values become preview flags and time-outs, including what is logged and
 * how errors are worded. Each case sets the real process environment through a scoped guard, calls
 * the reader and compares the outcome; the guard then puts the old value back, so cases do not
 * affect one another.
 */
#include "emulator/cli/config/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/testutil/log_capture.h"

namespace tessaro::configenv {
namespace {

// Sets (or unsets) an environment variable for its scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the variable changes, since a later setenv or
    // unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name_)) saved_ = old;
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A variable that was unset before is unset again, not left as an empty string.
  ~ScopedVariable() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer and read again in the destructor, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(PreviewFlagsTest, Variable) {
  struct Case {
    std::optional<std::string> value;
    std::map<std::string, bool> want;
    std::string log;  // empty: no log line
  };
  // Every row sets a value, as the messages below dereference it. In ",embed," the split yields
  // "", "embed" and "": the map holds the empty name once, while the log joins all three names
  // with blanks.
  const Case cases[] = {
      {"embed,resolver", {{"embed", true}, {"resolver", true}}, "Enabled Preview Flags: embed resolver"},
      // Items are taken as they are: the blank stays part of the name.
      {"embed, resolver", {{"embed", true}, {" resolver", true}}, "Enabled Preview Flags: embed  resolver"},
      {"*,embed", {{"*", true}, {"embed", true}}, "Enabled Preview Flags: * embed"},
      {",embed,", {{"", true}, {"embed", true}}, "Enabled Preview Flags:  embed "},
  };
  for (const Case& c : cases) {
    ScopedVariable scoped(kPreviewVariable, c.value);
    testutil::LogCapture logs;
    std::shared_ptr<const preview::Flags> flags = PreviewFlags();
    ASSERT_NE(flags, nullptr) << *c.value;
    EXPECT_EQ(flags->AsMap(), c.want) << *c.value;
    EXPECT_EQ(logs.messages(google::GLOG_INFO), std::vector<std::string>{c.log});
  }
}

TEST(PreviewFlagsTest, UnsetEmptyAndStar) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedVariable scoped(kPreviewVariable, value);
    testutil::LogCapture logs;
    EXPECT_EQ(PreviewFlags(), nullptr);
    EXPECT_TRUE(logs.lines().empty());
  }
  ScopedVariable scoped(kPreviewVariable, "*");
  testutil::LogCapture logs;
  std::shared_ptr<const preview::Flags> flags = PreviewFlags();
  // Compares pointers, not contents: an equal copy would fail here.
  EXPECT_EQ(flags, preview::AllOn()) << "the shared set itself";
  EXPECT_EQ(flags->size(), 19u);
  EXPECT_NE(flags->Find("qtx_deprecated"), nullptr);
  EXPECT_NE(flags->Find("webhooks"), nullptr);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(TimeoutVariablesTest, Durations) {
  struct Case {
    std::optional<std::string> value;
    std::optional<absl::Duration> want;
    bool error = false;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"30s", absl::Seconds(30)},
      {"1500ms", absl::Milliseconds(1500)},
      {"2m", absl::Minutes(2)},
      {"0s", std::nullopt, true},
      {"-1s", std::nullopt, true},
      {"soon", std::nullopt, true},
      {"inf", std::nullopt, true},
  };
  // Function pointers let one table of cases run against both readers.
  const std::pair<std::string, base::Result<std::optional<absl::Duration>> (*)()> variables[] = {
      {kStatementTimeoutVariable, StatementTimeout},
      {kMigrationTimeoutVariable, MigrationTimeout},
  };
  for (const auto& [variable, read] : variables) {
    for (const Case& c : cases) {
      ScopedVariable v(variable.c_str(), c.value);
      base::Result<std::optional<absl::Duration>> got = read();
      const std::string label = variable + "=" + c.value.value_or("(unset)");
      if (c.error) {
        ASSERT_FALSE(got.ok()) << label;
        // The expected text starts with the variable's name, which shows that each reader passes
        // its own.
        EXPECT_EQ(got.error().Message(),
                  variable + "=\"" + *c.value + "\" is not a positive duration such as \"30s\" or \"2m\"");
        continue;
      }
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << label;
    }
  }
}

}  // namespace
}  // namespace tessaro::configenv
