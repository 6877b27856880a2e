/*
 * Checks path templates from both sides: which paths match and what they capture, and which
 * templates are refused when parsed. Both tests run over tables, so a new rule is usually covered
 * by adding a row.
 */
#include "lib/http/path_template.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(PathTemplateTest, MatchesAndCaptures) {
  const std::string kService = "/v1/{name=projects/*/locations/*/services/*}:executeGraphql";
  const std::string kConnector = "/v1beta/{name=projects/*/locations/*/services/*/connectors/*}:executeQuery";
  // An empty name means that no capture is checked, either because the path does not match or
  // because the template has no variable.
  struct Case {
    std::string tmpl, path;
    bool match;
    std::string name;
  } cases[] = {
      {kService, "/v1/projects/p/locations/l/services/s:executeGraphql", true, "projects/p/locations/l/services/s"},
      {kService, "/v1/projects/p/locations/l/services/s:executeGraphqlRead", false, ""},
      {kService, "/v1/projects/p/locations/l/services/s/connectors/c:executeGraphql", false, ""},
      {kService, "/v1/projects/p/locations/l/services/:executeGraphql", false, ""},
      {kService, "/v1/projects//locations/l/services/s:executeGraphql", false, ""},
      {kService, "/v1/projects/p/locations/l/services/s", false, ""},
      {kService, "/v2/projects/p/locations/l/services/s:executeGraphql", false, ""},
      // An encoded slash is decoded before matching and splits the segment.
      {kService, "/v1/projects/p/x/locations/l/services/s:executeGraphql", false, ""},
      {kConnector, "/v1beta/projects/p1/locations/l1/services/s1/connectors/c1:executeQuery", true,
       "projects/p1/locations/l1/services/s1/connectors/c1"},
      {kConnector, "/v1beta/projects/p1/locations/l1/services/s1:executeQuery", false, ""},
      {"/emulator/info", "/emulator/info", true, ""},
      {"/emulator/info", "/emulator/info/", false, ""},
      {"/a/{name}", "/a/x", true, "x"},
      {"/a/{name=**}", "/a/x/y/z", true, "x/y/z"},
  };
  for (const Case& c : cases) {
    auto t = PathTemplate::Parse(c.tmpl);
    // Stops the test, since a template that failed to parse cannot be matched.
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::vector<std::pair<std::string, std::string>> vars;
    EXPECT_EQ(t->Match(c.path, &vars), c.match) << c.tmpl << " " << c.path;
    if (c.match && !c.name.empty()) {
      // The size must be right before the first element is read.
      ASSERT_EQ(vars.size(), 1u);
      EXPECT_EQ(vars[0].first, "name");
      EXPECT_EQ(vars[0].second, c.name);
    }
  }
}

TEST(PathTemplateTest, RefusesMalformedTemplates) {
  for (const char* bad : {"", "v1/x", "/a/{name", "/a//b", "/a/**/b", "/a:", "/a/{=*}", "/a/"}) {
    EXPECT_FALSE(PathTemplate::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace http
