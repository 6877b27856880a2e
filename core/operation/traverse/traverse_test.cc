/*
 * Checks which fields the walk visits, in what order and with which redact flag, what it reports
 * and where it stops. Recorder is a traverser that only logs; the recorders of one walk write to
 * one shared Log, so the entries show the order across levels. Walk loads a query against a small
 * schema, runs VisitAll from a root Recorder and returns that Log. Doubling builds fragments whose
 * expansion grows exponentially, for the tests on repeated spreads and on the budgets.
 */
#include "core/operation/traverse/traverse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/operation/gqlloader/gqlloader.h"
#include "core/operation/traverse/limits.h"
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
  // The name goes in front of each visit and metric, as in "r0:post", which tells two recorders
  // apart when they share a log.
  Recorder(std::shared_ptr<Log> log, int depth, std::string name = "r")
      : log_(std::move(log)), depth_(depth), name_(std::move(name)) {}

  void Inc(const feature::Metric& m) override { log_->metrics.push_back(name_ + ":" + m.Key().Feature); }
  // The test for "fail" is on the field's name, not its response key, so `fail: name` reports
  // nothing. The sub-selection of a redacted field is walked as well, which lets the tests see the
  // redact flag one level down.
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

// Loaded on the first call and shared by the tests. `next` and `other` lead from Post back to
// Post, which the nested fragments and the deep queries rely on.
const graphql::Schema& Schema() {
  static auto* schema = [] {
    auto s = prelude::LoadSchema(*engineenv::Builder().Build(), {{"schema.gql", R"(
extend type Query { post: Post posts: [Post] fail: Int }
type Post { title: String body: String author: Author fail: Int next: Post other: Post }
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
    // Each location brings its own leading space, so a report without any reads "post @: ...".
    for (const auto& l : e->locations) locs += base::Sprintf(" %d:%d", l.line, l.column);
    log->reports.push_back(graphql::PathString(e->path) + " @" + locs + ": " + e->message);
  };
  Recorder root(log, 0);
  VisitAll(r, root, doc.Document->operations[0]->selection_set);
  return log;
}

// `post` is counted twice at the top level, once directly and once through F, while `a` is counted
// once. The repeated-key report adds only a path, so its location is that of the enclosing field:
// 2:3 for posts.title, none at the top level.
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

// The flag reaches the fields a fragment holds, but a field's sub-selection starts again without
// it: `p` is redacted, `title` below it is not. Fields of a fragment carry no fragment element in
// their path, hence plain "fail".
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

// A report about the fragment itself has the fragment as a path element, and the spread's location
// comes before that of the field around it.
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

// `b.fail` is an alias of `name`, so only the real `fail` field reports.
TEST(TraverseTest, ReportsCarryPathAndLocationsInnermostFirst) {
  auto log = Walk("query Q {\n  a: posts {\n    b: author { fail: name }\n    fail\n  }\n}");
  EXPECT_THAT(log->reports, ElementsAre("a.fail @ 4:5 2:3: failed"));
}

// Fragments F1…Fn, each spreading the one before twice, at one level
// (`nested` false) or inside two different fields (`nested` true); F0 selects
// `leaf`.
std::string Doubling(int n, bool nested, const std::string& type, const std::string& leaf) {
  // With n = 1, nested false, type Query and leaf `post`, the text is F0 selecting `post` and F1
  // selecting `...F0 ...F0`. The nested form puts the two spreads inside `next` and `other`, so it
  // needs a type that has both fields and gets itself back from them.
  std::string text = "fragment F0 on " + type + " { " + leaf + " }\n";
  for (int i = 1; i <= n; ++i) {
    std::string prev = "...F" + std::to_string(i - 1);
    text += "fragment F" + std::to_string(i) + " on " + type + " { " +
            (nested ? "next { " + prev + " } other { " + prev + " }" : prev + " " + prev) + " }\n";
  }
  return text;
}

TEST(TraverseTest, AFragmentSpreadAgainAtOneLevelIsWalkedOnce) {
  // Expanded, this selects `post` 2^20 times: walked once and refused.
  auto log = Walk("{ ...F20 }\n" + Doubling(20, false, "Query", "post { title }"));
  // Only the first way down to F0 visits `post`. After that, the second spread in each of F1 to
  // F20 adds one to the count from the recorded keys, so it ends at 21.
  EXPECT_THAT(log->visits, ElementsAre("r0:post", "r1:title"));
  EXPECT_THAT(log->reports,
              ElementsAre("post @: known limitation TSR-31: selecting `post` again is not yet supported"));
  // Spread again under @redact it is another expansion.
  log = Walk("{ ...F0 ...F0 @redact }\n" + Doubling(0, false, "Query", "posts { title }"));
  EXPECT_THAT(log->visits, ElementsAre("r0:posts", "r1:title", "r0:posts redact", "r1:title"));
}

TEST(TraverseTest, WorkIsBounded) {
  // Keeps only the budget reports and cuts off the path and locations. The first ": " ends that
  // prefix, because the colon inside a location such as 2:3 has no space after it.
  auto too_large = [](const std::shared_ptr<Log>& log) {
    std::vector<std::string> out;
    for (const std::string& r : log->reports) {
      if (r.find("the operation is too large") != std::string::npos) out.push_back(r.substr(r.find(": ") + 2));
    }
    return out;
  };
  // 2^21 distinct fields once expanded: the walk stops at the budget.
  auto wide = Walk("{ post { ...F20 } }\n" + Doubling(20, true, "Post", "title"));
  // The budget is checked before Visit, so the field that passes the limit is reported but never
  // logged. The levels around it then end without reports of their own, which leaves a single
  // message.
  EXPECT_EQ(wide->visits.size(), static_cast<size_t>(kMaxExpandedSelections));
  EXPECT_THAT(too_large(wide), ElementsAre("the operation is too large: it selects more than 10000 fields once "
                                           "its fragments are expanded"));

  // Every alias is different, so no key repeats. With 1001 aliases the walk counts about 2000
  // fields, far below the selection budget, so only the alias limit can stop it.
  auto aliased = [](int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += " a" + std::to_string(i) + ": post { title }";
    return text + " }";
  };
  EXPECT_THAT(too_large(Walk(aliased(kMaxAliases))), ::testing::IsEmpty());
  EXPECT_THAT(too_large(Walk(aliased(kMaxAliases + 1))),
              ElementsAre("the operation is too large: it has more than 1000 aliased fields once its fragments "
                          "are expanded"));

  // Puts `title` at exactly the given level: deep(3) is `{ post { next { title } } }`. A depth of
  // 64 therefore passes and 65 is refused.
  auto deep = [](int levels) {
    std::string text = "{ post {";
    for (int i = 2; i < levels; ++i) text += " next {";
    text += " title";
    for (int i = 1; i < levels; ++i) text += " }";
    return text + " }";
  };
  EXPECT_THAT(too_large(Walk(deep(kMaxSelectionDepth))), ::testing::IsEmpty());
  EXPECT_THAT(too_large(Walk(deep(kMaxSelectionDepth + 1))),
              ElementsAre("the operation is too large: its selections nest more than 64 levels deep"));
}

// The null member between the two recorders must be skipped without disturbing the order of the
// others.
TEST(TraverseTest, TraversersFanOut) {
  auto log = std::make_shared<Log>();
  auto first = std::make_shared<Recorder>(log, 0, "a");
  auto second = std::make_shared<Recorder>(log, 0, "b");
  Traversers all({first, nullptr, second});
  ev::Reporter r = [](std::vector<ev::ErrorOption>) {};
  graphql::Field leaf;
  leaf.name = "x";
  // A leaf gives null from both recorders, and so null from the group instead of an empty
  // Traversers.
  EXPECT_EQ(all.Visit(r, leaf, false), nullptr);
  graphql::Field parent;
  parent.name = "p";
  // The empty field is there only to make the selection set non-empty, so that the recorders
  // return a sub-traverser.
  parent.selection_set.push_back(std::make_unique<graphql::Field>());
  TraverserPtr sub = all.Visit(r, parent, true);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(static_cast<Traversers*>(sub.get())->members().size(), 2u);
  EXPECT_THAT(log->visits, ElementsAre("a0:x", "b0:x", "a0:p redact", "b0:p redact"));

  struct M : feature::Metric {
    feature::Key Key() const override { return {.Feature = "f"}; }
  };
  // Only the first member counts, so the feature is logged once although both recorders share the
  // log. The empty group on the next line must do nothing, as it has no first member to read.
  all.Inc(M());
  Traversers({}).Inc(M());
  EXPECT_THAT(log->metrics, ElementsAre("a:f"));
}

}  // namespace
}  // namespace tessaro::traverse
