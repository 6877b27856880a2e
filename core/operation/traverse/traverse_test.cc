#include "core/operation/traverse/traverse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/env/env.h"
#include "core/operation/gqlloader/gqlloader.h"
#include "core/schema/prelude/prelude.h"

namespace tessaro::traverse {
namespace {

using ::testing::ElementsAre;

struct Log {
  std::vector<std::string> visits;
  std::vector<std::string> reports;
  std::vector<std::string> metrics;
};

// Records each visit as "<depth>:<key>[ redact]" and walks every
// sub-selection; a field named "fail" reports "failed".
class Recorder final : public Traverser {
 public:
  Recorder(std::shared_ptr<Log> log, int depth, std::string name = "r")
      : log_(std::move(log)), depth_(depth), name_(std::move(name)) {}

  void Inc(const feature::Metric& m) override { log_->metrics.push_back(name_ + ":" + m.Key().Feature); }
  TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override {
    log_->visits.push_back(name_ + std::to_string(depth_) + ":" + field.ResponseKey() + (redact ? " redact" : ""));
    if (field.name == "fail") r({ev::Message("failed")});
    if (field.selection_set.empty()) return nullptr;
    return std::make_shared<Recorder>(log_, depth_ + 1, name_);
  }

 private:
  std::shared_ptr<Log> log_;
  int depth_;
  std::string name_;
};

const graphql::Schema& Schema() {
  static auto* schema = [] {
    auto s = prelude::LoadSchema(*engineenv::Builder().Build(), {{"schema.gql", R"(
extend type Query { post: Post posts: [Post] fail: Int }
type Post { title: String body: String author: Author fail: Int }
type Author { name: String }
)"}});
    if (!s.ok()) ADD_FAILURE() << s.error().Message();
    return s.ok() ? std::move(s).value().release() : nullptr;
  }();
  return *schema;
}

// Walks the first operation of `text`; each report as
// "<path> @<locations>: <message>".
std::shared_ptr<Log> Walk(const std::string& text, std::shared_ptr<Log> log = std::make_shared<Log>()) {
  gqlloader::Loaded doc = gqlloader::LoadQuery(Schema(), {{"op.gql", text}});
  EXPECT_TRUE(doc.Errors.empty()) << (doc.Errors.empty() ? "" : doc.Errors[0]->Message());
  if (doc.Document == nullptr) return log;
  ev::Reporter r = [log](std::vector<ev::ErrorOption> options) {
    ev::GQLErrorPtr e = ev::BuildError(std::move(options));
    std::string locs;
    for (const auto& l : e->locations) locs += base::Sprintf(" %d:%d", l.line, l.column);
    log->reports.push_back(graphql::PathString(e->path) + " @" + locs + ": " + e->message);
  };
  Recorder root(log, 0);
  VisitAll(r, root, doc.Document->operations[0]->selection_set);
  return log;
}

TEST(TraverseTest, RepeatedResponseKeysAreReportedOncePerKeyInKeyOrder) {
  auto log = Walk(R"(query {
  posts { title title }
  x: post { title }
  x: post { title }
  post { title }
  ...F
  a: post { title }
}
fragment F on Query { post { title } })");
  // Nested levels report when they end, each level in key order.
  EXPECT_THAT(log->reports,
              ElementsAre("posts.title @ 2:3: known limitation TSR-31: selecting `title` again is not yet supported",
                          "post @: known limitation TSR-31: selecting `post` again is not yet supported",
                          "x @: known limitation TSR-31: selecting `x` again is not yet supported"));
  // Identical selections are refused too; the same key at another level is not.
  auto same = Walk("{ post { title } post { title } a: post { post: title } }");
  EXPECT_THAT(same->reports,
              ElementsAre("post @: known limitation TSR-31: selecting `post` again is not yet supported"));
}

TEST(TraverseTest, FragmentsExpandInPlaceAndPassOnRedactOneLevel) {
  auto log = Walk(R"({
  ...F @redact
  ... on Query @redact { posts { title } }
  ... { fail }
  post @redact { author { name } }
}
fragment F on Query { p: post { title author { name } } })");
  EXPECT_THAT(log->visits, ElementsAre("r0:p redact", "r1:title", "r1:author", "r2:name", "r0:posts redact",
                                       "r1:title", "r0:fail", "r0:post redact", "r1:author", "r2:name"));
  EXPECT_THAT(log->reports, ElementsAre("fail @ 4:9: failed"));
}

TEST(TraverseTest, OnlyRedactOnFragments) {
  auto log = Walk(R"({
  post { ...F @check(expr: "true") @redact }
  ... on Query @check { posts { title } }
}
fragment F on Post { title })");
  EXPECT_THAT(log->reports, ElementsAre("post.<...F> @ 2:10 2:3: On @check: Unexpected directive",
                                        "<...Query> @ 3:3: On @check: Unexpected directive"));
  // Directive uses count through the traverser.
  EXPECT_THAT(log->metrics, ::testing::Contains("r:directive.redact"));
}

TEST(TraverseTest, ReportsCarryPathAndLocationsInnermostFirst) {
  auto log = Walk("query Q {\n  a: posts {\n    b: author { fail: name }\n    fail\n  }\n}");
  EXPECT_THAT(log->reports, ElementsAre("a.fail @ 4:5 2:3: failed"));
}

TEST(TraverseTest, TraversersFanOut) {
  auto log = std::make_shared<Log>();
  auto first = std::make_shared<Recorder>(log, 0, "a");
  auto second = std::make_shared<Recorder>(log, 0, "b");
  Traversers all({first, nullptr, second});
  ev::Reporter r = [](std::vector<ev::ErrorOption>) {};
  graphql::Field leaf;
  leaf.name = "x";
  EXPECT_EQ(all.Visit(r, leaf, false), nullptr);
  graphql::Field parent;
  parent.name = "p";
  parent.selection_set.push_back(std::make_unique<graphql::Field>());
  TraverserPtr sub = all.Visit(r, parent, true);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(static_cast<Traversers*>(sub.get())->members().size(), 2u);
  EXPECT_THAT(log->visits, ElementsAre("a0:x", "b0:x", "a0:p redact", "b0:p redact"));

  struct M : feature::Metric {
    feature::Key Key() const override { return {.Feature = "f"}; }
  };
  all.Inc(M());
  Traversers({}).Inc(M());
  EXPECT_THAT(log->metrics, ElementsAre("a:f"));
}

}  // namespace
}  // namespace tessaro::traverse
