/*
 * Tests the layer rule twice: first on a small made-up table with inline source snippets, then on
 * the real tree. Both ways start at Table::Parse, whose result goes to CheckFile, and CheckFile
 * returns finished problem strings, so an empty vector means the file passes. The tree test reads
 * the table and the sources by relative path and so depends on the working directory.
 */
#include "tests/layers/layers.h"

#include <gtest/gtest.h>

namespace tessaro::layers {
namespace {

// Layer names are labels, not ranks: 6 uses lib alone, so a file under sql may not include core/ev
// although 6 is greater than 1.
constexpr std::string_view kSmallTable = R"(
layer lib
layer 1 uses lib
layer 2 uses 1
layer 6 uses lib
layer 7 uses 2 6
lib          lib
core/ev      1
core/plan    7
core/plan/sql 2   # nested package of a lower layer
sql          6
allow       core/plan/sql/a.cc  core/plan/x    # one file
allow-tests core/ev             core/plan/sql  # tests of a folder
)";

TEST(LayersTest, RuleOnASmallTable) {
  std::vector<std::string> errors;
  auto t = Table::Parse(kSmallTable, errors);
  ASSERT_TRUE(errors.empty()) << errors[0];
  // The longest prefix wins, so core/plan/sql is layer 2 inside a folder of layer 7. A prefix
  // matches whole folder names: core/planner is not covered by core/plan.
  EXPECT_EQ(t.LayerOf("core/plan/sql/sql.h"), "2");
  EXPECT_EQ(t.LayerOf("core/plan/x/y.h"), "7");
  EXPECT_EQ(t.LayerOf("core/planner/y.h"), std::nullopt);

  struct Case {
    std::string path, content;
    std::vector<std::string> want;
  } cases[] = {
      {"core/plan/sql/sql.cc", "#include \"core/ev/ev.h\"\n#include <vector>\n#include \"absl/x.h\"\n", {}},
      {"core/plan/p.cc", "#include \"core/plan/sql/sql.h\"\n#include \"sql/schema/s.h\"\n", {}},
      {"core/plan/sql/sql.cc", "// x\n  #  include \"core/plan/p.h\"\n",
       {"core/plan/sql/sql.cc:2: includes \"core/plan/p.h\" of layer 7 from layer 2"}},
      {"lib/base/b.cc", "#include \"core/ev/ev.h\"",
       {"lib/base/b.cc:1: includes \"core/ev/ev.h\" of layer 1 from layer lib"}},
      {"sql/schema/s.cc", "#include \"core/ev/ev.h\"\n",
       {"sql/schema/s.cc:1: includes \"core/ev/ev.h\" of layer 1 from layer 6"}},
      {"core/new/n.cc", "", {"core/new/n.cc: its folder has no layer in cmake/layers.txt"}},
      {"core/plan/sql/a.cc", "#include \"core/plan/x/y.h\"\n", {}},
      {"core/ev/e_test.cc", "#include \"core/plan/sql/sql.h\"\n", {}},
      {"core/ev/e.cc", "#include \"core/plan/sql/sql.h\"\n",
       {"core/ev/e.cc:1: includes \"core/plan/sql/sql.h\" of layer 2 from layer 1"}},
      {"core/ev/e.cc", "#include \"core/new/n.h\"\n",
       {"core/ev/e.cc:1: includes \"core/new/n.h\", whose folder has no layer in cmake/layers.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckFile(t, c.path, c.content), c.want) << c.path;
}

// The second line, `layer 1`, is well formed and yields no error. Parsing goes on after a bad
// line, so these five lines give four errors in line order.
TEST(LayersTest, MalformedTableLines) {
  std::vector<std::string> errors;
  Table::Parse("layer 2 uses 1\nlayer 1\nlib 9\nlib\nlayer x uses\n", errors);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "cmake/layers.txt:1: layer 1 is used before it is declared",
                        "cmake/layers.txt:3: unknown layer 9",
                        "cmake/layers.txt:4: expected `FOLDER LAYER`",
                        "cmake/layers.txt:5: expected `layer NAME [uses LAYER...]`",
                    }));
}

// The tests run from the source root.
TEST(LayersTest, EveryIncludeOfTheTree) {
  std::vector<std::string> errors;
  auto table = Table::Parse(ReadSource("cmake/layers.txt"), errors);
  for (const auto& e : errors) ADD_FAILURE() << e;
  auto files = TreeSources();
  for (const auto& path : files) {
    for (const auto& p : CheckFile(table, path, ReadSource(path))) ADD_FAILURE() << p;
  }
  EXPECT_GT(files.size(), 100u) << "not run from the source root?";
}

}  // namespace
}  // namespace tessaro::layers
