// The fixture's tables exist in the scratch database once migrated.

#include "tests/pipeline/pipeline.h"

#include <gtest/gtest.h>

namespace tessaro::pipelinetest {
namespace {

TEST(FixtureDBPgTest, TablesAreCreated) {
  FixtureDB f = OpenFixtureDB();
  if (f.scratch == nullptr) GTEST_SKIP() << "no scratch database";
  ASSERT_NE(f.schema->Loader, nullptr);
  for (const char* table : {"movie", "director", "actor", "movie_actor", "review"}) {
    auto rows = f.handle->QueryContext({}, std::string("SELECT * FROM public.") + table + " LIMIT 0", {});
    EXPECT_TRUE(rows.ok()) << table << ": " << (rows.ok() ? "" : rows.error().Message());
  }
}

}  // namespace
}  // namespace tessaro::pipelinetest
