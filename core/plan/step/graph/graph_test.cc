// The node registry: literals, memoised nodes, the kinds with their own case,
// and the start-up registration set.

#include "core/plan/step/graph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/cel/env/env.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/plan/step/graph/builtin.h"
#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/plan/step/graph/kinds.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "google/protobuf/text_format.h"
#include "lib/base/value_json.h"

namespace tessaro::stepgraph {
namespace {

using ::testing::HasSubstr;

// A bare literal declares no data type, so its stored form carries the value alone.
graph::NodePtr Lit(base::Value v) { return std::make_shared<graph::Literal>(std::move(v)); }

// The test framework builds a new fixture object for each test, so each test works on its own
// `regs_`.
class RegistryTest : public ::testing::Test {
 protected:
  Registry& nodes() { return regs_.nodes; }

  // A failure is recorded without stopping the test, and null is returned; callers that go on to
  // dereference the message should assert on it first. The default context has no collector, so a
  // graph with memoised bodies needs one passed in.
  std::unique_ptr<step::Node> MustEncode(const graph::NodePtr& n, const request::Context& ctx = {}) {
    base::Result<std::unique_ptr<step::Node>> msg = nodes().ToProto(ctx, n);
    EXPECT_TRUE(msg.ok()) << msg.error().Message();
    return msg.ok() ? std::move(*msg) : nullptr;
  }
  graph::NodePtr MustDecode(const step::Node* msg) {
    base::Result<graph::NodePtr> n = nodes().FromProto({}, msg);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : nullptr;
  }
  // The encoded message dies at the end of this statement, so a decoded node must not point into
  // it. This is one reason why `fromLiteral` copies the JSON it is given.
  graph::NodePtr RoundTrip(const graph::NodePtr& n) { return MustDecode(MustEncode(n).get()); }

  steptest::Registries regs_;
};

// Follows absence through both directions: a null node gives no message on its own but a blank
// message inside a list, and both read back as null.
TEST_F(RegistryTest, AbsentNodesAndMessages) {
  EXPECT_EQ(MustEncode(nullptr), nullptr);
  EXPECT_EQ(MustDecode(nullptr), nullptr);
  // A message without a case is an absent entry of a list.
  step::Node empty;
  EXPECT_EQ(MustDecode(&empty), nullptr);

  base::Result<NodeMessages> none = nodes().ListToProto({}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  base::Result<NodeMessages> list =
      nodes().ListToProto({}, {std::make_shared<variable::Variable>("a", nullptr), nullptr});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2);
  // The absent node still takes up position 1. If it were dropped, the list would shrink and later
  // nodes would move.
  EXPECT_EQ((*list)[1].kind_case(), step::Node::KIND_NOT_SET);
  base::Result<graph::NodeList> back = nodes().ListFromProto({}, *list);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1], nullptr);
}

// A `graph::Func` wraps a C++ function and has no converter here, which makes it a handy kind that
// cannot be encoded.
TEST_F(RegistryTest, UnregisteredKind) {
  auto fn = std::make_shared<graph::Func>([](const request::Context&) { return graph::RunResult(nullptr); });
  base::Result<std::unique_ptr<step::Node>> msg = nodes().ToProto({}, fn);
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Message(), "ToProto(graph.Func) no toProto converter registered");

  // Inside a generic kind, the error names every layer from the outside in.
  auto all = std::make_shared<graph::All>(graph::NodeList{nullptr, fn});
  // Element 0 is null and encodes without trouble, so the error has to name element 1. The
  // expected text shows one prefix for each layer passed: the main converter, `toGeneric`, the
  // main converter again, then the field and element.
  msg = nodes().ToProto({}, all);
  ASSERT_FALSE(msg.ok());
  EXPECT_THAT(msg.error().Message(),
              ::testing::MatchesRegex("ToProto\\(&graph.All\\{.*\\}\\) failed to convert to proto: "
                                      "toGeneric\\(\\*graph.All\\): ToProto\\(&graph.All\\{.*\\}\\) failed to "
                                      "convert to proto: field Nodes: element 1: ToProto\\(graph.Func\\) no toProto "
                                      "converter registered"));
}

// ---- literals ----

struct LiteralCase {
  std::string name;
  base::Value value;
  // True when the value is expected in JSON form; false means opaque bytes, which also come with a
  // debug string.
  bool json;
  std::string debug_string;  // with the opaque form
};

// Checks which form each value takes and that it survives the trip. The cases sit on both sides of
// the line drawn by `JSONSafe`: 1.5 is JSON but the integer 5 is opaque, and a list of a float and
// an integer is opaque as a whole.
TEST_F(RegistryTest, LiteralForms) {
  auto strings = std::make_shared<base::Object>();
  strings->Set("a", base::Value("x"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  base::Timestamp ts{absl::FromUnixSeconds(1700000000), 3600};
  std::vector<LiteralCase> cases = {
      {"float", base::Value(1.5), true, ""},
      {"string", base::Value("héllo"), true, ""},
      {"bool", base::Value(true), true, ""},
      {"null", base::Value(), true, ""},
      {"map of strings", base::Value(strings), true, ""},
      {"empty list", base::Value::NewList(), true, ""},
      {"empty map", base::Value::NewObject(), true, ""},
      {"int", base::Value::Int(5), false, "5"},
      {"int64 zero", base::Value::Int64(0), false, "0"},
      {"NaN", base::Value(nan), false, "NaN"},
      {"infinity", base::Value(inf), false, "+Inf"},
      {"invalid UTF-8", base::Value(std::string("a\xff")), false, "a\xff"},
      {"date", base::Value(base::Date{2024, 2, 29}), false, "2024-02-29"},
      {"timestamp", base::Value(ts), false, ts.String()},
      {"list with an int", base::Value(base::List{base::Value(1.5), base::Value::Int(1)}), false, "[1.5 1]"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<step::Node> msg = MustEncode(Lit(c.value));
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(msg->has_literal());
    const step::Literal& lit = msg->literal();
    // The form is checked as well as the value, because a wrong choice could go unnoticed if the
    // value still came back equal.
    EXPECT_EQ(lit.has_json(), c.json);
    EXPECT_EQ(lit.debug_string(), c.debug_string);
    EXPECT_FALSE(lit.has_data_type());
    graph::NodePtr back = MustDecode(msg.get());
    ASSERT_NE(back, nullptr);
    graph::RunResult r = back->Run({});
    ASSERT_TRUE(r.ok());
    // NaN is not equal to itself, so it is tested for being NaN instead of being compared with the
    // original.
    if (c.value.is_float() && std::isnan(c.value.float_value())) {
      EXPECT_TRUE(std::isnan(r->float_value()));
    } else {
      EXPECT_TRUE(base::DeepEqual(*r, c.value)) << base::Sprintf("%#v", *r);
    }
  }
}

// Runs each decoded node twice. A caller may change the list it receives, so the second run must
// not see the first one's object.
TEST_F(RegistryTest, LiteralNodesShareOnlyImmutableValues) {
  // A list, JSON or opaque, is built anew for every run.
  for (const base::Value& v :
       {base::Value(base::List{base::Value("a")}), base::Value(base::List{base::Value::Int(1)})}) {
    graph::NodePtr back = RoundTrip(Lit(v));
    EXPECT_EQ(back->TypeName(), "*graph.New");
    graph::RunResult a = back->Run({});
    graph::RunResult b = back->Run({});
    // Compares the list pointers, not the contents. Both results are still alive here, so equal
    // addresses could only mean one shared list.
    EXPECT_NE(a->list(), b->list());
    EXPECT_TRUE(base::DeepEqual(*a, *b));
  }
  // A JSON number comes back as a 64-bit float.
  EXPECT_TRUE(RoundTrip(Lit(base::Value(1.5)))->Run({})->is_float());
  // An opaque scalar is a fixed-value node.
  graph::NodePtr five = RoundTrip(Lit(base::Value::Int(5)));
  EXPECT_EQ(five->TypeName(), "*graph.Literal");
  // The integer kind has to survive; through JSON the 5 would have come back as a float.
  EXPECT_TRUE(five->Run({})->is_int());
}

// Follows one typed literal: `literal::Int` runs to the integer 7, which goes into opaque bytes,
// and its type is stored as the scalar name Int. Decoding gives a fixed-value node wrapped in a
// `value::Of`, not a `literal::Int`.
TEST_F(RegistryTest, LiteralOfAValueKindComesBackAsOf) {
  auto lit = std::make_shared<literal::Int>(7);
  std::unique_ptr<step::Node> msg = MustEncode(lit);
  ASSERT_TRUE(msg->literal().has_data_type());
  EXPECT_EQ(msg->literal().data_type().scalar(), "Int");
  graph::NodePtr back = MustDecode(msg.get());
  auto of = std::dynamic_pointer_cast<const value::Of>(back);
  ASSERT_NE(of, nullptr);
  EXPECT_EQ(of->DataType(), scalar::Int());
  EXPECT_EQ(of->Run({})->int_value(), 7);
}

// The first part fails while encoding, the table below while decoding. An enum is never JSON safe,
// so the value reaches the opaque encoder, which refuses a kind it has not been told about.
TEST_F(RegistryTest, LiteralFailures) {
  // Encoding runs the node: an unknown enum kind cannot be written.
  auto odd = std::make_shared<graph::Literal>(base::Value(base::EnumText{"enum.Odd", "X"}));
  base::Result<std::unique_ptr<step::Node>> msg = nodes().ToProto({}, odd);
  ASSERT_FALSE(msg.ok());
  EXPECT_THAT(
      msg.error().Message(),
      HasSubstr("toLiteral(*graph.Literal) literal value cannot be encoded: enum kind enum.Odd is not registered"));

  // `want` needs to be just a part of the message, since some errors carry prefixes from the
  // layers around them.
  struct Case {
    std::string name;
    std::string text;  // the Node in text format
    std::string want;
  };
  // The first two cases both end in the unsupported-kind error, but the second has its case set
  // and fails for being empty. In the third, the doubled backslash leaves `\377` for the text
  // parser, which reads it as octal for byte 255. In the last the JSON itself is fine, and the
  // failure comes from the data type read after it.
  std::vector<Case> cases = {
      {"no form", "literal {}", "fromLiteral() unsupported literal kind: "},
      {"empty bytes", "literal { encoded: '' }", R"(fromLiteral(encoded: "") unsupported literal kind: encoded)"},
      {"bad bytes", "literal { encoded: '\\377' }", "fromLiteral(literal): unknown value tag 255"},
      {"unknown scalar", "literal { json { number_value: 1 } data_type { scalar: 'Nope' } }",
       "failed to parse literal.data_type: FromProto(<nil>) failed to convert from proto: scalar Nope is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step::Node m;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &m));
    base::Result<graph::NodePtr> n = nodes().FromProto({}, &m);
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().Message(), HasSubstr(c.want));
  }
}

// ---- kinds with their own case ----

TEST_F(RegistryTest, OwnCaseKindsRoundTrip) {
  // Variables come back untyped (see below), so the sample's is untyped.
  auto var = std::make_shared<variable::Variable>("x", nullptr);
  // Wrapping the variable lets a data type take part in the round trip, which the variable alone
  // would lose.
  auto typed = std::make_shared<value::Of>(var, scalar::Int());
  // The second template has one count slot, for parameter 1, and therefore two pieces of text: the
  // one before the slot and the empty one after it. The memoised node has no body, so it needs no
  // collector. The list may hold a null element, but the object must not, because absent object
  // entries are dropped on reading.
  std::vector<graph::NodePtr> cases = {
      graph::Field::Make(typed, "k"),
      std::make_shared<graph::AnyExist>(graph::NodeList{typed, nullptr}),
      std::make_shared<graph::Sequence>(graph::NodeList{typed}),
      std::make_shared<plansql::Template>("SELECT $1", graph::NodeList{typed}),
      std::make_shared<plansql::Template>("SELECT $1 LIMIT $2", graph::NodeList{typed, typed}, std::vector<int64_t>{1},
                                          std::vector<std::string>{"SELECT $1 LIMIT ", ""}),
      std::make_shared<value::FormatParam>(typed, std::make_shared<value::List>(scalar::Int())),
      std::make_shared<graphmem::Memorized>(nullptr, 3),
      std::make_shared<graphstep::Root>(graph::NodeList{std::make_shared<graphstep::At>(
                                            "a", typed, std::make_shared<graph::Sequence>(graph::NodeList{}))},
                                        true),
      std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{typed, nullptr}, scalar::Int()),
      std::make_shared<valueliteral::Object>(std::map<std::string, value::ValuePtr>{{"a", typed}}),
  };
  for (const graph::NodePtr& n : cases) {
    SCOPED_TRACE(n->TypeName());
    graph::NodePtr back = RoundTrip(n);
    // Compares node by node against the original; on failure both are printed with their fields.
    EXPECT_TRUE(DeepEqual(n, back)) << base::Sprintf("%#v\n%#v", n, back);
  }
}

// The statement has a single parameter, so 0 is the one valid slot index, and n slots need n + 1
// pieces of text. The third input has the right number of pieces for two slots but names parameter
// 0 twice; the last has text without any slot.
TEST_F(RegistryTest, StoredCountSlotsMustMatchTheParameters) {
  for (const char* slots : {"counts: 1 counted_sql: 'a' counted_sql: 'b'",            // no such parameter
                            "counts: 0 counted_sql: 'a'",                             // a piece missing
                            "counts: 0 counts: 0 counted_sql: 'a' counted_sql: 'b' counted_sql: 'c'",
                            "counted_sql: 'a'"}) {
    step::Node m;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        std::string("sql { sql: 'SELECT $1' parameters { literal { json { number_value: 1 } } } ") + slots + " }", &m));
    base::Result<graph::NodePtr> n = nodes().FromProto({}, &m);
    ASSERT_FALSE(n.ok()) << slots;
    EXPECT_THAT(n.error().Message(), HasSubstr("count slots do not match its parameters")) << slots;
  }
}

// Pins down that a variable is stored by name alone. A sample or round-trip case that gives a
// variable a type would therefore not come back equal.
TEST_F(RegistryTest, VariableLosesItsType) {
  graph::NodePtr back = RoundTrip(std::make_shared<variable::Variable>("owner", scalar::String()));
  auto v = std::dynamic_pointer_cast<const variable::Variable>(back);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Name, "owner");
  EXPECT_EQ(v->Type, nullptr);
}

TEST_F(RegistryTest, ObjectLiteralDropsAbsentEntriesOnReading) {
  auto var = std::make_shared<value::Of>(std::make_shared<variable::Variable>("x", nullptr), scalar::Int());
  std::unique_ptr<step::Node> msg = MustEncode(
      std::make_shared<valueliteral::Object>(std::map<std::string, value::ValuePtr>{{"a", var}, {"b", nullptr}}));
  // The writer keeps the absent entry, so the message has two fields; it is the reader that drops
  // "b". This is unlike a list literal, where an absent element keeps its position.
  EXPECT_EQ(msg->object_literal().fields_size(), 2);
  auto back = std::dynamic_pointer_cast<const valueliteral::Object>(MustDecode(msg.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Fields.size(), 1u);
  EXPECT_TRUE(back->Fields.contains("a"));
}

// Element 0 is a valid value, so the expected error must point at element 1. A sequence is a
// well-formed node that decodes by itself, which means the refusal comes from the list's own
// check.
TEST_F(RegistryTest, NonValueInsideAListLiteralIsRefused) {
  step::Node m;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "list_literal { elements { node { variable { name: 'x' } } } elements { node { sequence {} } } }", &m));
  base::Result<graph::NodePtr> n = nodes().FromProto({}, &m);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().Message(), HasSubstr("element 1: graph.Sequence is not a value.Value"));
}

// The wrapper leaves no trace: its message reads the same as that of the bare variable. With no
// inner node there is nothing to store, and the result is no message rather than an error.
TEST_F(RegistryTest, SQLLiteralIsStoredAsItsNode) {
  auto var = std::make_shared<variable::Variable>("x", nullptr);
  auto sql = std::make_shared<value::SQLLiteral>(var, plansql::Format("now()"), scalar::Timestamp());
  EXPECT_EQ(MustEncode(sql)->ShortDebugString(), MustEncode(var)->ShortDebugString());
  auto without = std::make_shared<value::SQLLiteral>(nullptr, plansql::Format("now()"), scalar::Timestamp());
  EXPECT_EQ(MustEncode(without), nullptr);
}

TEST_F(RegistryTest, ExprComesBackWithoutCompiling) {
  celenv::Init();
  auto env = engineenv::Builder().Build();
  value::ObjectEntry owner{.Name = "owner", .Type = scalar::String(), .NonNull = true};
  value::ObjectEntry post{.Name = "post", .Type = scalar::Int()};
  // The expression reads `vars.owner` alone; `this` and the response are declared so that their
  // types and the non-null flag are also seen to be stored.
  bindings::Input input = bindings::Input()
                              .WithVars(value::Object({owner}))
                              .WithThis(scalar::String(), true)
                              .WithResponse(value::Object({post}));
  // Collects compile errors through the callback, so that a null node below can be explained by
  // the first of them.
  std::vector<std::string> reports;
  graph::NodePtr node =
      graphcel::New([&](std::vector<ev::ErrorOption> o) { reports.push_back(ev::BuildError(std::move(o))->message); },
                    *env, input, "auth.uid == vars.owner", scalar::Boolean());
  ASSERT_NE(node, nullptr) << (reports.empty() ? "" : reports[0]);

  std::unique_ptr<step::Node> msg = MustEncode(node);
  // The expression is not the outermost node: the message is a generic value, and the expression
  // sits in its first field.
  const step::Node& expr = msg->generic().struct_value().fields(0).value().node();
  ASSERT_TRUE(expr.has_expr());
  EXPECT_EQ(expr.expr().original(), "auth.uid == vars.owner");
  EXPECT_EQ(expr.expr().output_type().scalar(), "Boolean");
  EXPECT_EQ(expr.expr().input().vars().fields(0).name(), "owner");
  EXPECT_TRUE(expr.expr().input().this_non_null());
  EXPECT_EQ(expr.expr().input().response().fields(0).name(), "post");
  graph::NodePtr back = MustDecode(msg.get());
  EXPECT_TRUE(DeepEqual(node, back));

  // The decoded node runs: the owner passes.
  auto data = std::make_shared<graphrequest::Data>();
  // The user id and the `owner` variable are both "u1", so the expression `auth.uid == vars.owner`
  // must give true.
  data->Request = std::make_shared<const request::Request>(
      request::Request{.Auth = request::Auth{.User = std::make_shared<request::User>(request::User{
                                                 .UID = "u1", .Token = std::make_shared<base::Object>()})},
                       .Variables = base::Object{{"owner", base::Value("u1")}}});
  request::Context ctx =
      graphenv::WithPhase(graphrequest::WithData(graphenv::With({}, env), data), graphenv::Execution);
  // Runs the decoded node, not the one built above, to show that what was stored is enough to
  // evaluate the expression.
  graph::RunResult r = back->Run(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->bool_value());

  // Inputs without variables, `this` or response stay without them.
  auto bare = std::make_shared<graphcel::Expr>("true", tessaro::cel::CheckedExpr(), bindings::Input(), nullptr);
  // The opposite of the full input above: parts that were not given must read back as not given,
  // rather than as empty ones.
  auto bare_back = std::dynamic_pointer_cast<const graphcel::Expr>(RoundTrip(bare));
  ASSERT_NE(bare_back, nullptr);
  EXPECT_FALSE(bare_back->Input.hasVars());
  EXPECT_FALSE(bare_back->Input.hasResponse());
  EXPECT_EQ(bare_back->Input.this_(), nullptr);
}

// ---- memoised nodes ----

TEST_F(RegistryTest, MemoisedNodesAreCollectedOnceEach) {
  // Each call makes a new statement, so equal texts still give separate objects.
  auto stmt = [](std::string sql) { return std::make_shared<plansql::Template>(std::move(sql), graph::NodeList{}); };
  // The 0 passed here does not matter: a node with a body is written with the index the collector
  // gives it. The outer node below is also built with 0 and is stored as 1.
  auto inner = std::make_shared<graphmem::Memorized>(stmt("inner"), 0);
  // The outer body reads the inner node, so the inner one gets the lower index.
  auto outer =
      std::make_shared<graphmem::Memorized>(std::make_shared<plansql::Template>("outer", graph::NodeList{inner}), 0);
  // Equal in content but two objects. They must get an entry each, because nodes are told apart by
  // address.
  auto twin1 = std::make_shared<graphmem::Memorized>(stmt("same"), 0);
  auto twin2 = std::make_shared<graphmem::Memorized>(stmt("same"), 0);
  // The steps are encoded in order: "a" collects inner as 0 and outer as 1, "b" finds outer again,
  // and "c" and "d" add 2 and 3. Step "e" adds nothing and keeps its 7.
  auto root = std::make_shared<graphstep::Root>(
      graph::NodeList{std::make_shared<graphstep::At>("a", graph::Field::Make(outer, "a")),
                      std::make_shared<graphstep::At>("b", graph::Field::Make(outer, "b")),
                      std::make_shared<graphstep::At>("c", twin1), std::make_shared<graphstep::At>("d", twin2),
                      // Without a body: its own index, untouched by the collector.
                      std::make_shared<graphstep::At>("e", std::make_shared<graphmem::Memorized>(nullptr, 7))},
      false);

  auto [ctx, collector] = WithMemorizedCollector({});
  std::unique_ptr<step::Node> msg = MustEncode(root, ctx);
  ASSERT_NE(msg, nullptr);
  // Four entries for five references to nodes with a body, since outer is reached twice and stored
  // once.
  ASSERT_EQ(collector->Memorized.size(), 4);
  EXPECT_EQ(collector->Memorized[0].sql().sql(), "inner");
  EXPECT_EQ(collector->Memorized[1].sql().sql(), "outer");
  EXPECT_EQ(collector->Memorized[1].sql().parameters(0).memorized().index(), 0);
  EXPECT_EQ(collector->Memorized[2].sql().sql(), "same");
  EXPECT_EQ(collector->Memorized[3].sql().sql(), "same");
  const auto& steps = msg->root().nodes();
  EXPECT_EQ(steps[0].at().node().field().node().memorized().index(), 1);
  EXPECT_EQ(steps[1].at().node().field().node().memorized().index(), 1);
  EXPECT_EQ(steps[2].at().node().memorized().index(), 2);
  EXPECT_EQ(steps[3].at().node().memorized().index(), 3);
  EXPECT_EQ(steps[4].at().node().memorized().index(), 7);

  // Decoded references carry only their index.
  auto back = std::dynamic_pointer_cast<const graphstep::Root>(MustDecode(msg.get()));
  auto at = std::dynamic_pointer_cast<const graphstep::At>(back->Nodes[2]);
  auto m = std::dynamic_pointer_cast<const graphmem::Memorized>(at->Node);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Node, nullptr);
  // No collector is needed for reading. The decoded node has no body, so the index is its one link
  // to the plan's list of memoised bodies.
  EXPECT_EQ(m->Index, 2);
}

TEST_F(RegistryTest, MemoisedNodeWithABodyNeedsACollector) {
  auto m = std::make_shared<graphmem::Memorized>(std::make_shared<plansql::Template>("x", graph::NodeList{}), 0);
  // Inside a check, written without a collector.
  base::Result<NodeMessages> checks = nodes().ListToProto({}, {std::make_shared<check::NotNull>(m)});
  ASSERT_FALSE(checks.ok());
  EXPECT_THAT(checks.error().Message(),
              HasSubstr("got *graphmem.Memorized, but memorized node collector is not in the context"));
  // Straight to the memoised kind's own encoder.
  base::Result<std::unique_ptr<step::Node>> direct = nodes().main().ToProto({}, m);
  // Calling the main converter directly skips the step in `Registry::ToProto` that replaces a body
  // with an index. The kind's own encoder must then refuse, or the body would be lost from the
  // plan.
  ASSERT_FALSE(direct.ok());
  EXPECT_THAT(direct.error().Message(),
              HasSubstr("*graphmem.Memorized should be collected into a separate memorized []*pb.Node list"));
}

// ---- registration failures end the process ----

class Dropping final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*test.Dropping";
  explicit Dropping(std::string name) : Name(std::move(name)) {}
  // The one piece of state, which the decoder in the test below deliberately fails to restore.
  const std::string Name;
  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  std::string_view TypeName() const override { return kGoTypeName; }
  // Prints the name as a field, so the failure message can show how the original and the decoded
  // node differ.
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName, {{"Name", Name}});
  }
};

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, RegistrationsThatDoNotRoundTrip) {
  // In this style the child process starts the test binary afresh and runs this test up to the
  // statement, instead of carrying on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `RegisterKind` compares the sample with what comes back, so the kind needs an equality of its
  // own first. It looks at the name, which is what makes "kept" and the empty name differ.
  AddKindEquality(std::type_index(typeid(Dropping)), [](const graph::Node& a, const graph::Node& b) {
    return static_cast<const Dropping&>(a).Name == static_cast<const Dropping&>(b).Name;
  });
  // The decoder forgets the name.
  EXPECT_EXIT(RegisterKind<Dropping>(
                  nodes(), std::make_shared<const Dropping>("kept"),
                  [](const request::Context&, const Dropping&) -> base::Result<step::Node> {
                    step::Node m;
                    // Sets a case and leaves it blank. With no case set, `FromProto` would return
                    // no node without calling the decoder under test.
                    m.mutable_variable();
                    return m;
                  },
                  [](const request::Context&, const step::Node&) -> base::Result<std::shared_ptr<const Dropping>> {
                    return std::make_shared<const Dropping>("");
                  }),
              ::testing::ExitedWithCode(2),
              "RegisterKind\\(\\*test.Dropping\\): check original != ToProto\\(FromProto\\(_\\)\\)\nOriginal: "
              "&test.Dropping\\{Name:\"kept\"\\}\nBack:&test.Dropping\\{Name:\"\"\\}");
  // A literal whose sample fails to run.
  EXPECT_EXIT(nodes().RegisterLiteral(std::make_shared<const graph::Field>()), ::testing::ExitedWithCode(2),
              "RegisterLiteral\\(\\*graph.Field\\): literal value cannot be resolved: is missing");
}

}  // namespace
}  // namespace tessaro::stepgraph

namespace tessaro::stepgraph {
namespace {

// What the program's start-up registers of this layer, on registries of
// their own: every sample round-trips (a failure would end the process).
TEST(BuiltinKindsTest, RegisterOnFreshRegistries) {
  // Declared before the node registry, which keeps a pointer to it: locals are destroyed in
  // reverse order, so the types outlive their user.
  stepdatatype::Registry types;
  Registry nodes(&types);
  // Getting past this call is already a check, since a sample that does not round-trip ends the
  // process.
  RegisterBuiltinKinds(nodes, types);
  auto x = std::make_shared<variable::Variable>("x", nullptr);
  base::Result<std::unique_ptr<step::Node>> msg =
      nodes.ToProto({}, std::make_shared<jq::Redact>(std::vector<gql::PathPattern>{{"a"}}));
  EXPECT_TRUE(msg.ok());
  // An `All` holding a field that reads a variable, so this one call needs the converters of three
  // kinds to work together.
  msg = nodes.ToProto({}, std::make_shared<graph::All>(graph::NodeList{graph::Field::Make(x, "k")}));
  EXPECT_TRUE(msg.ok());
}

}  // namespace
}  // namespace tessaro::stepgraph
