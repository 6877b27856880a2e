#include "emulator/cli/config/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/testutil/log_capture.h"

namespace tessaro::configenv {
namespace {

// Sets (or unsets) TESSARO_PREVIEW for its scope.
class ScopedPreview {
 public:
  explicit ScopedPreview(std::optional<std::string> value) {
    if (const char* old = std::getenv(kPreviewVariable)) saved_ = old;
    if (value) {
      setenv(kPreviewVariable, value->c_str(), 1);
    } else {
      unsetenv(kPreviewVariable);
    }
  }
  ~ScopedPreview() {
    if (saved_) {
      setenv(kPreviewVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kPreviewVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PreviewFlagsTest, Variable) {
  struct Case {
    std::optional<std::string> value;
    std::map<std::string, bool> want;
    std::string log;  // empty: no log line
  };
  const Case cases[] = {
      {"embed,resolver", {{"embed", true}, {"resolver", true}}, "Enabled Preview Flags: embed resolver"},
      // Items are taken as they are: the blank stays part of the name.
      {"embed, resolver", {{"embed", true}, {" resolver", true}}, "Enabled Preview Flags: embed  resolver"},
      {"*,embed", {{"*", true}, {"embed", true}}, "Enabled Preview Flags: * embed"},
      {",embed,", {{"", true}, {"embed", true}}, "Enabled Preview Flags:  embed "},
  };
  for (const Case& c : cases) {
    ScopedPreview scoped(c.value);
    testutil::LogCapture logs;
    std::shared_ptr<const preview::Flags> flags = PreviewFlags();
    ASSERT_NE(flags, nullptr) << *c.value;
    EXPECT_EQ(flags->AsMap(), c.want) << *c.value;
    EXPECT_EQ(logs.messages(google::GLOG_INFO), std::vector<std::string>{c.log});
  }
}

TEST(PreviewFlagsTest, UnsetEmptyAndStar) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedPreview scoped(value);
    testutil::LogCapture logs;
    EXPECT_EQ(PreviewFlags(), nullptr);
    EXPECT_TRUE(logs.lines().empty());
  }
  ScopedPreview scoped("*");
  testutil::LogCapture logs;
  std::shared_ptr<const preview::Flags> flags = PreviewFlags();
  EXPECT_EQ(flags, preview::AllOn()) << "the shared set itself";
  EXPECT_EQ(flags->size(), 19u);
  EXPECT_NE(flags->Find("qtx_deprecated"), nullptr);
  EXPECT_NE(flags->Find("webhooks"), nullptr);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace tessaro::configenv
