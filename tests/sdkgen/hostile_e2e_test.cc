// The project of hostile names (tests/sdkgen/hostile), whose client
// libraries sdkgen/languages_test.cc judges on every platform, is a project
// the program accepts: `tessaro build` reports no diagnostic for it.

#include <gtest/gtest.h>

#include "tests/testutil/subprocess.h"

namespace {

TEST(HostileProjectE2eTest, BuildReportsNoDiagnostic) {
  testutil::RunResult r = testutil::Run({"/usr/bin/timeout", "120", TESSARO_BIN, "build", "-config_dir",
                                         TESSARO_SOURCE_DIR "/tests/sdkgen/hostile"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":["uuid-ossp"]}}}})");
}

}  // namespace
