// The build command's report: compact, sorted, escaped, nulls where none.

#include <gtest/gtest.h>

#include "core/ev/ev.h"
#include "emulator/cli/build/build.h"

namespace tessaro::build {
namespace {

graphql::GQLErrorPtr Err(std::string message) { return std::make_shared<graphql::GQLError>(std::move(message)); }

TEST(BuildResultTest, CleanProjectHasNoErrorsKeyAndNullExtensions) {
  base::Result<std::string> json = Encode(Result{});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":null}}}})");
  // A set list prints as an array in place of null.
  json = Encode(Result{.RequiredExtensions = std::vector<std::string>{"vector"}});
  EXPECT_EQ(*json, R"({"metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":["vector"]}}}})");
}

TEST(BuildResultTest, ErrorFormsAndEscapes) {
  // An ordinary literal, so these are the real separator characters; the raw string expected below
  // holds the six-character escapes instead.
  auto located = Err("type <Foo> & \u2028bar\u2029");
  located->locations = {{3, 5}, {0, 2}};
  located->path = {std::string("where"), 1};
  // Keys are set out of order on purpose of the check: the report lists them sorted, code before
  // file. NOT_FOUND prints as its number, 5, while the warning level prints by name.
  located->MutableExtensions()["file"] = std::string("schema/a.gql");
  located->MutableExtensions()["code"] = grpc::StatusCode::NOT_FOUND;
  located->MutableExtensions()["warningLevel"] = ev::WarningLevel::REQUIRE_ACK;
  located->MutableExtensions()["workarounds"] =
      std::vector<ev::Workaround>{{.Description = "d", .Reason = "r", .ReplaceWith = "w"}};
  located->MutableExtensions()["opaque"] = std::vector<int>{1};  // no JSON form: left out
  auto bare = Err("a");
  bare->MutableExtensions();  // an empty map is left out like none

  // Encode keeps the order it is given and does not sort, so `a` comes first only because it is
  // passed first.
  base::Result<std::string> json = Encode(Result{.Errors = {bare, located}});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"errors":[{"message":"a"},)"
            R"({"message":"type \u003cFoo\u003e \u0026 \u2028bar\u2029","path":["where",1],)"
            R"("locations":[{"line":3,"column":5},{"column":2}],)"
            R"("extensions":{"code":5,"file":"schema/a.gql","warningLevel":"REQUIRE_ACK",)"
            R"("workarounds":[{"description":"d","reason":"r","replaceWith":"w"}]}}],)"
            R"("metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":null}}}})");
}

// By byte value A is 65, B is 66 and b is 98, which gives the order w, e2, then the two `b`
// errors. These share a message, so e3 has a path to tell them apart.
TEST(BuildResultTest, SortedByMessageStably) {
  auto w = Err("A warning first");
  auto e1 = Err("b");
  auto e2 = Err("B");
  auto e3 = Err("b");
  e3->path = {std::string("second")};
  graphql::ErrorList errs{e1, w, e3, e2};
  SortDiagnostics(errs);
  // Compares the shared pointers, so each check names one particular error and not just an equal
  // text.
  EXPECT_EQ(errs[0], w);
  EXPECT_EQ(errs[1], e2);
  EXPECT_EQ(errs[2], e1);
  EXPECT_EQ(errs[3], e3);
}

}  // namespace
}  // namespace tessaro::build
