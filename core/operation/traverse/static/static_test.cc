/*
 * Runs real queries through traverse::VisitAll and a JSONCollector, then compares the JSON, the
 * reports and the counted features. Walk loads the query against a small schema and answers it
 * from a fixed root of Map nodes; TestEncoder turns Named values into further Things and leaves
 * Unknown ones alone. The fixtures mix direct nodes, opaque values, errors and a null list so that
 * the different encoding paths are reached from a query.
 */
#include "core/operation/traverse/static/static.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/operation/gqlloader/gqlloader.h"
#include "core/schema/prelude/prelude.h"
#include "lib/base/value_json.h"

namespace tessaro::static_ {
namespace {

using ::testing::ElementsAre;

// Loaded on the first call and kept for the whole process. `fail` and `odd` are declared as
// String, so a query selects them without a sub-selection although the fixture gives an error and
// an opaque value.
const graphql::Schema& Schema() {
  static auto* schema = [] {
    auto s = prelude::LoadSchema(*engineenv::Builder().Build(), {{"schema.gql", R"(
extend type Query { thing: Thing things: [Thing] absent: [Thing] }
type Thing { name: String n: Int b: Boolean f: Float tags: [String] child: Thing fail: String odd: String }
)"}});
    if (!s.ok()) ADD_FAILURE() << s.error().Message();
    return s.ok() ? std::move(s).value().release() : nullptr;
  }();
  return *schema;
}

// An opaque value that the encoder turns into a Thing, and one it does not
// know.
struct Named final : Opaque {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string TypeName() const override { return "*test.Named"; }
  std::string String() const override { return name; }
  std::string name;
};
struct Unknown final : Opaque {
  std::string TypeName() const override { return "*test.Unknown"; }
  std::string String() const override { return "?"; }
};

// The child is a Named, which becomes a Thing only when the encoder meets it, so the chain goes as
// deep as the query does: "t", "t.child", "t.child.child".
std::shared_ptr<Map> Thing(const std::string& name) {
  auto m = std::make_shared<Map>();
  // A bare 0 would also convert to a Lazy, as an empty function, and make the call ambiguous;
  // hence the explicit Value.
  m->Set("name", name).Set("n", Value(0)).Set("b", false).Set("f", 1.5);
  m->Set("tags", std::vector<Value>{Value("a"), Value(""), Value("b")});
  m->Set("fail", base::New("broken"));
  m->Set("odd", Value(OpaquePtr(std::make_shared<Unknown>())));
  m->Set("child", Lazy([name](const graphql::Field&) -> Value {
    return Value(OpaquePtr(std::make_shared<Named>(name + ".child")));
  }));
  return m;
}

struct TestEncoder final : Encoder {
  void Inc(const feature::Metric& m) override { metrics.push_back(m.Key().Feature); }
  // Reads as_opaque() without a check, since Encode calls ToNode only for an opaque value that is
  // not null. An Unknown comes back unchanged and ends in the "unknown node" report.
  Value ToNode(const Value& v) override {
    if (const auto* n = dynamic_cast<const Named*>(v.as_opaque()->get())) return NodePtr(Thing(n->name));
    return v;
  }
  std::vector<std::string> metrics;
};

struct Walked {
  std::string json;
  std::vector<std::string> reports;
  std::vector<std::string> metrics;
};

Walked Walk(const std::string& query) {
  gqlloader::Loaded doc = gqlloader::LoadQuery(Schema(), {{"op.gql", query}});
  EXPECT_TRUE(doc.Errors.empty()) << (doc.Errors.empty() ? "" : doc.Errors[0]->Message());
  Walked out;
  if (doc.Document == nullptr) return out;
  // Each report is flattened to "<path>: <message>"; locations are dropped here.
  ev::Reporter r = [&out](std::vector<ev::ErrorOption> options) {
    ev::GQLErrorPtr e = ev::BuildError(std::move(options));
    out.reports.push_back(graphql::PathString(e->path) + ": " + e->message);
  };
  // `things` holds a node and an opaque value, so one sub-selection has to reach both kinds.
  // `absent` is a null list, not an empty one.
  auto root = std::make_shared<Map>();
  root->Set("thing", NodePtr(Thing("t")));
  root->Set("things", std::vector<Value>{NodePtr(Thing("x")), Value(OpaquePtr(std::make_shared<Named>("y")))});
  root->Set("absent", ListPtr());
  auto encoder = std::make_shared<TestEncoder>();
  std::map<std::string, base::Value> result;
  JSONCollector collector(encoder, root, &result);
  traverse::VisitAll(r, collector, doc.Document->operations[0]->selection_set);
  // The literal map is sorted, so top-level keys come out in key order whatever the query's order;
  // nested dictionaries are copied as they stand.
  base::Object obj;
  for (const auto& [k, v] : result) obj.Set(k, v);
  out.json = *base::ToJSON(base::Value(std::move(obj)));
  out.metrics = encoder->metrics;
  return out;
}

// `__typename` has no entry in the Map and so comes out as null.
TEST(StaticTest, EncodesPlainValuesNodesAndLists) {
  Walked w = Walk(R"({
  thing { name n b f tags __typename child { name child { name } } }
  things { name }
  absent { name }
})");
  EXPECT_THAT(w.reports, ElementsAre());
  // Zero numbers and false stay, an empty text and an absent list are null,
  // nested keys keep selection order, and a list's sub-selection reaches
  // every element (opaque ones through the encoder).
  EXPECT_EQ(w.json,
            R"({"absent":null,"thing":{"name":"t","n":0,"b":false,"f":1.5,"tags":["a",null,"b"],"__typename":null,)"
            R"("child":{"name":"t.child","child":{"name":"t.child.child"}}},"things":[{"name":"x"},{"name":"y"}]})");
}

// A redacted field leaves no key at all, while a failed one keeps its key with null. An unexpected
// directive is only reported: `t2` still gets its value. Reports follow the order of the walk, so
// `thing` comes before `t2` there but after it in the JSON.
TEST(StaticTest, ReportsErrorsAtTheirFieldAndLeavesRedactedFieldsOut) {
  Walked w = Walk(R"({
  thing { fail odd name @redact }
  things { ... @redact { name } n }
  hidden: thing @redact { name }
  t2: thing @retired { name }
})");
  EXPECT_THAT(w.reports,
              ElementsAre("thing.fail: broken", "thing.odd: unknown node *test.Unknown ?, after encode: *test.Unknown ?",
                          "t2: On @retired: Unexpected directive"));
  EXPECT_EQ(w.json, R"({"t2":{"name":"t"},"thing":{"fail":null,"odd":null},"things":[{"n":0},{"n":0}]})");
  EXPECT_THAT(w.metrics, ::testing::Contains("directive.redact"));
}

}  // namespace
}  // namespace tessaro::static_
