/*
 * Checks Clean, Join and Rel against paths with known results, with no files involved.
 */
#include "lib/base/path.h"

#include <gtest/gtest.h>

namespace base::path {
namespace {

TEST(PathTest, Clean) {
  for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"", "."},
           {".", "."},
           {"./", "."},
           {"..", ".."},
           {"a//b/./c/", "a/b/c"},
           {"a/../../b", "../b"},
           {"/../a/..", "/"},
           {"../web/src/sdk", "../web/src/sdk"},
       }) {
    // The expected text is a const char*, but Clean returns a std::string, so the comparison is by
    // content.
    EXPECT_EQ(Clean(in), out) << in;
  }
  EXPECT_EQ(Join("/p/conn", "../gen"), "/p/gen");
  EXPECT_EQ(Join("", "x/"), "x");
  EXPECT_EQ(Join("", ""), "");
}

TEST(PathTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* rel;  // null: no relative path
  };
  for (const Case& c : std::vector<Case>{
           {"/p/app", "/p/gen/js", "../gen/js"},
           {"/p/app", "/p/app/sdk", "sdk"},
           {"/p/app/", "/p/app", "."},
           {"/", "/a", "a"},
           {"a/b", "a/c", "../c"},
           {"/p", "p", nullptr},
           {"../a", "b", nullptr},
       }) {
    Result<std::string> r = Rel(c.base, c.target);
    if (c.rel == nullptr) {
      EXPECT_FALSE(r.ok()) << c.base << " " << c.target;
    } else {
      // Ends the test on failure, because the next line reads a string that an error result does
      // not hold; the EXPECT for refused paths lets the remaining cases run.
      ASSERT_TRUE(r.ok()) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.rel);
    }
  }
}

}  // namespace
}  // namespace base::path
