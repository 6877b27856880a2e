/*
 * Checks line numbering, the texts for each verbosity level and the sorted key helper. Most cases
 * pass a made-up verbosity test, so that they don't depend on the logger's setting; one case
 * raises the real verbosity to cover Describe.
 */
#include "core/engineapi/source/source.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "lib/base/value.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::source {
namespace {

// Acts like a logger set to `max`: UpTo(2) enables 0, 1 and 2 but not 3.
VerbosityTest UpTo(int max) {
  return [max](int level) { return level <= max; };
}

TEST(SourceTest, WithLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", " 1: a\n 2: b"},
      {"", " 1: "},
      {"a\n", " 1: a\n 2: "},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(WithLine(text), want) << text;

  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += (i > 1 ? "\n" : "") + std::to_string(i);
  std::string numbered = WithLine(hundred);
  EXPECT_EQ(numbered.substr(numbered.rfind('\n') + 1), "100: 100");
  EXPECT_EQ(numbered.substr(0, 5), " 1: 1");
}

TEST(SourceTest, DescribeByVerbosity) {
  // Given out of order to show that output follows the names; b.gql counts 7 bytes because its
  // newline is included.
  Sources sources = {{"b.gql", "type B\n"}, {"a.gql", "x"}};
  const std::pair<int, std::string> cases[] = {
      {4, ".\nFull Sources:\n[a.gql]\n 1: x\n\n[b.gql]\n 1: type B\n 2: \n"},
      {3, ".\nFull Sources:\n[a.gql]\nx\n\n[b.gql]\ntype B\n\n"},
      {2, "sources: a.gql [1B] b.gql [7B] "},
      {1, "2 source files"},
      {0, ""},
  };
  for (const auto& [level, want] : cases) EXPECT_EQ(DescribeV(sources, UpTo(level)), want) << level;

  EXPECT_EQ(DescribeV(Sources(), UpTo(2)), "sources: ");
  EXPECT_EQ(DescribeV(Sources(), UpTo(1)), "0 source files");
  EXPECT_EQ(DescribeV(Sources(), UpTo(0)), "");

  // Must come before the verbosity is raised, as it expects the logger's default to print nothing.
  EXPECT_EQ(Describe(sources), "");
  testutil::ScopedVerbosity v(2);
  EXPECT_EQ(Describe(sources), "sources: a.gql [1B] b.gql [7B] ");
}

TEST(SourceTest, DescribeService) {
  // A connector without files still gets its line, and "app" precedes "web" although it is listed
  // second.
  Service service{.Connectors = {{"web", {{"q.gql", "query"}}}, {"app", {}}}};
  EXPECT_EQ(service.DescribeV(UpTo(1)), "Connector \"app\": 0 source files\nConnector \"web\": 1 source files\n");
  service.Schema = Sources{{"s.gql", "type T"}};
  EXPECT_EQ(service.DescribeV(UpTo(2)),
            "Schema: sources: s.gql [6B] \nConnector \"app\": sources: \nConnector \"web\": sources: q.gql [5B] \n");
  EXPECT_EQ(Service().DescribeV(UpTo(4)), "");
  EXPECT_EQ(service.ConnectorIDs(), (std::vector<std::string>{"app", "web"}));
}

TEST(SourceTest, SortedKeys) {
  std::unordered_map<std::string, base::Value> m = {{"a", base::Value()}, {"B", base::Value()}, {"b", base::Value()}};
  // Byte order puts capitals first, so "B" comes before "a".
  EXPECT_EQ(SortedKeys(m), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(SortedKeys(std::map<std::string, Sources>()).empty());
  EXPECT_TRUE(SortedKeys(static_cast<const std::map<std::string, int>*>(nullptr)).empty());
  // The vector is reserved once at the map's size; growing by doubling would end at 4.
  EXPECT_EQ(SortedKeys(m).capacity(), 3u);
}

}  // namespace
}  // namespace tessaro::source
