// The generic encoding of node kinds, over the start-up registration set of
// the tests.

#include "core/plan/step/graph/generic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/plan/step/graph/kinds.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"

namespace tessaro {

// Kinds that the generic encoding cannot store.
namespace generictest {

// Its int32_t field matches no scalar branch of ToValue, so encoding any instance fails.
class WithInt32 final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*generictest.WithInt32";
  explicit WithInt32(int32_t n) : N(n) {}
  const int32_t N;
  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName, {{"N", N}});
  }
};

// Can be stored as long as V is null, which lets it be registered with a null sample and then fail
// on a node with content.
class WithAny final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*generictest.WithAny";
  explicit WithAny(base::Value v) : V(std::move(v)) {}
  const base::Value V;
  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName, {{"V", V}});
  }
};

// Declares one field of the two it prints.
class DropsAField final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*generictest.DropsAField";
  DropsAField(int64_t a, int64_t b) : A(a), B(b) {}
  const int64_t A, B;
  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName, {{"A", A}, {"B", B}});
  }
};

}  // namespace generictest

namespace stepgraph {

// Specialisations of Describe have to stand in its own namespace and ahead of the first use that
// would instantiate the template for the kind, which is why they come before the tests.
template <>
struct Describe<generictest::WithInt32> {
  static auto Fields() { return std::make_tuple(Field("N", &generictest::WithInt32::N)); }
  static graph::NodePtr Make(int32_t n) { return std::make_shared<generictest::WithInt32>(n); }
};

template <>
struct Describe<generictest::WithAny> {
  static auto Fields() { return std::make_tuple(Field("V", &generictest::WithAny::V)); }
  static graph::NodePtr Make(base::Value v) { return std::make_shared<generictest::WithAny>(std::move(v)); }
};

template <>
struct Describe<generictest::DropsAField> {
  static auto Fields() { return std::make_tuple(Field("A", &generictest::DropsAField::A)); }
  // B is not declared, so a rebuilt node has 0 there. Equality reads only the declared A, so the
  // sample (1, 2) and its copy (1, 0) compare equal and registration succeeds; only the comparison
  // with the printer shows the difference.
  static graph::NodePtr Make(int64_t a) { return std::make_shared<generictest::DropsAField>(a, 0); }
};

namespace {

using ::testing::HasSubstr;

// Uses EXPECT because ASSERT needs a function returning void. Text that does not parse marks the
// test as failed and prints itself, but the caller carries on with the message.
step::Node Parse(const std::string& text) {
  step::Node m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// gtest builds a new fixture object, and with it a new regs_, for each test. The tests reach the
// node registry through nodes(), both to register extra kinds and to convert.
class GenericTest : public ::testing::Test {
 protected:
  Registry& nodes() { return regs_.nodes; }

  // Returns null after recording a failure, so callers check the pointer before dereferencing it.
  // The error is read only when the expectation fails, since gtest evaluates the streamed message
  // only then.
  std::unique_ptr<step::Node> MustEncode(const graph::NodePtr& n) {
    base::Result<std::unique_ptr<step::Node>> msg = nodes().ToProto({}, n);
    EXPECT_TRUE(msg.ok()) << msg.error().Message();
    return msg.ok() ? std::move(*msg) : nullptr;
  }
  // Null can mean a recorded failure or a message that decodes to no node.
  graph::NodePtr MustDecode(const step::Node& msg) {
    base::Result<graph::NodePtr> n = nodes().FromProto({}, &msg);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : nullptr;
  }
  // Checks both directions: the node must encode to exactly the given message, and the message
  // just produced must decode to a node deeply equal to the first. Comparing parsed messages keeps
  // the layout of the expected text out of it. The ASSERT leaves only this helper, not the test
  // that called it.
  void ExpectEncodes(const graph::NodePtr& n, const std::string& text) {
    std::unique_ptr<step::Node> got = MustEncode(n);
    ASSERT_NE(got, nullptr);
    step::Node want = Parse(text);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want)) << got->DebugString();
    graph::NodePtr back = MustDecode(*got);
    EXPECT_TRUE(DeepEqual(n, back)) << base::Sprintf("%#v", back);
  }

  steptest::Registries regs_;
};

// Covers the three forms RecordToValue can produce, for records with no field, one field and
// several, along with absent and empty contents.
TEST_F(GenericTest, ShapesOfTheStoredValue) {
  auto x = std::make_shared<variable::Variable>("x", nullptr);
  // No field: only the registered name.
  ExpectEncodes(std::make_shared<jq::ThisIn>(), R"(generic { registered_type: "jq.ThisIn" })");
  // Nested generic kinds, each with its name; two fields make a struct, one
  // field is the field's own value.
  ExpectEncodes(std::make_shared<graphcel::RedactError>(std::make_shared<graphcel::DenyUnlessTrue>(x), "not the owner"),
                R"(generic {
                     registered_type: "graphcel.RedactError"
                     struct_value {
                       fields { name: "Node" value { node { generic {
                         registered_type: "graphcel.DenyUnlessTrue"
                         node { variable { name: "x" } } } } } }
                       fields { name: "Subject" value { string_value: "not the owner" } }
                     }
                   })");
  // The one node field is the value itself, so the registered name sits beside the node case in
  // the same message.
  ExpectEncodes(std::make_shared<graphsql::Transaction>(std::make_shared<graphstep::Root>(graph::NodeList{}, true)),
                R"(generic { registered_type: "graphsql.Transaction" node { root { needs_rollback: true } } })");
  // A single node field that is absent: the name alone, read back absent.
  ExpectEncodes(std::make_shared<graphsql::Transaction>(nullptr),
                R"(generic { registered_type: "graphsql.Transaction" })");
  // The single field is a list of patterns, and each pattern is a list of strings. The empty
  // second pattern has to be stored as an empty list_value, because a list element without a case
  // would be an error on decoding.
  ExpectEncodes(std::make_shared<jq::Redact>(std::vector<gql::PathPattern>{{"a", "secret"}, {}}),
                R"(generic { registered_type: "jq.Redact" list_value {
                     elements { list_value { elements { string_value: "a" } elements { string_value: "secret" } } }
                     elements { list_value {} } } })");
  // A present empty list stays present.
  ExpectEncodes(std::make_shared<graph::All>(graph::NodeList{}),
                R"(generic { registered_type: "graph.All" list_value {} })");
}

// These kinds nest records, lists and maps, so the check is the round trip by DeepEqual instead of
// a spelled-out message for each.
TEST_F(GenericTest, RecordsAndMapsRoundTrip) {
  auto x = std::make_shared<value::Of>(std::make_shared<variable::Variable>("x", nullptr), scalar::Int());
  auto computed = std::make_shared<graphtime::Computed>();
  computed->From = x;
  // Values are set at separate places inside the two nested records. If encoding skipped an unset
  // field instead of keeping its place, they would come back in the wrong fields.
  computed->Add.Day = x;
  computed->Sub.Month = x;
  computed->Sub.IsDateOnly = true;
  computed->IsDateOnly = true;
  auto args = std::make_shared<const valueliteral::Object>(std::map<std::string, value::ValuePtr>{{"id", x}});
  auto empty_args = std::make_shared<const valueliteral::Object>(std::map<std::string, value::ValuePtr>{});
  // The three fields of the first resolver hold arguments with an entry, arguments that are
  // present but empty, and no arguments at all. All three must stay distinct, since DeepEqual
  // tells a null reference from an empty map. The second resolver adds an empty path and an empty
  // field list.
  auto batch = std::make_shared<graphresolver::Batch>(std::vector<graphresolver::Resolver>{
      {gql::PathPattern{"posts"}, "Post", {{"author", args, "a"}, {"views", empty_args, ""}, {"none", nullptr, "n"}}},
      {gql::PathPattern{}, "Query", {}},
  });
  std::vector<graph::NodePtr> cases = {
      computed,
      batch,
      std::make_shared<coalesce::IfMissing>(x, std::make_shared<graph::Literal>(base::Value::Int(0))),
      std::make_shared<check::Every>(gql::PathPattern{"a", "b"}, x, true),
      std::make_shared<literal::GenerateEmbedding>(x, nullptr),
  };
  for (const graph::NodePtr& n : cases) {
    SCOPED_TRACE(n->TypeName());
    std::unique_ptr<step::Node> msg = MustEncode(n);
    ASSERT_NE(msg, nullptr);
    graph::NodePtr back = MustDecode(*msg);
    // Picks out the IfMissing case by its index in the list above, so inserting a case before it
    // means changing this number. It skips the DeepEqual check because the fallback returns as
    // another kind of node.
    if (n == cases[2]) {
      // The literal fallback comes back as a node that runs to its value.
      auto m = std::dynamic_pointer_cast<const coalesce::IfMissing>(back);
      EXPECT_EQ(m->Fallback->Run({})->int_value(), 0);
      continue;
    }
    EXPECT_TRUE(DeepEqual(n, back)) << msg->DebugString() << base::Sprintf("%#v", back);
  }
}

// Feeds hand-written messages that the encoder would not produce, to pin down what decoding
// tolerates: wrong names, missing and surplus values, and absent elements.
TEST_F(GenericTest, DecodingIsByPosition) {
  // Names are not read; a short struct leaves the trailing fields at zero; a
  // boolean given text reads as false.
  graph::NodePtr every = MustDecode(Parse(R"(generic { registered_type: "check.Every" struct_value {
      fields { name: "Whatever" value { list_value { elements { string_value: "p" } } } }
      fields { name: "Optional" value { string_value: "yes" } } } })"));
  auto e = std::dynamic_pointer_cast<const check::Every>(every);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->PathPattern, std::vector<std::string>{"p"});
  EXPECT_EQ(e->Predicate, nullptr);  // took "yes", which is no node
  // Only two values were given for three fields. The one named "Optional" went to the second
  // field, Predicate, so this third field got nothing and kept its initial false.
  EXPECT_FALSE(e->Optional);
  // Surplus values are ignored.
  graph::NodePtr red = MustDecode(Parse(R"(generic { registered_type: "graphcel.RedactError" struct_value {
      fields { } fields { value { string_value: "s" } } fields { value { string_value: "surplus" } } } })"));
  // The empty first field leaves Node absent but still holds its place, so "s" lands in Subject.
  // The third value lies beyond the kind's two fields and is not looked at.
  EXPECT_EQ(std::dynamic_pointer_cast<const graphcel::RedactError>(red)->Subject, "s");
  // Absent list elements are dropped; so are map entries without a value.
  graph::NodePtr all = MustDecode(Parse(R"(generic { registered_type: "graph.All" list_value {
      elements { node { variable { name: "a" } } } elements { } elements { node { variable { name: "b" } } } } })"));
  // The middle one of the three elements has no case, reads as no node and is left out, so the
  // result has two nodes and no null between them.
  EXPECT_EQ(std::dynamic_pointer_cast<const graph::All>(all)->Nodes.size(), 2u);
  graph::NodePtr batch = MustDecode(Parse(R"(generic { registered_type: "graphresolver.Batch" list_value { elements {
      struct_value { fields { value { list_value {} } } fields { value { string_value: "Query" } } fields { value {
      list_value { elements { struct_value { fields { value { string_value: "f" } } fields { value { map_value {
      entries { name: "gone" } } } } } } } } } } } } })"));
  const auto& field = std::dynamic_pointer_cast<const graphresolver::Batch>(batch)->Resolvers.at(0).Fields.at(0);
  // The stored map has a single entry, "gone", without a value. The entry is dropped but the map
  // itself was present, so Args is an empty object and not null.
  ASSERT_NE(field.Args, nullptr);
  EXPECT_TRUE(field.Args->Fields.empty());
  // The stored field ends after its second value, so Alias, the third, stays at its default.
  EXPECT_EQ(field.Alias, "");
}

// Each text parses as a valid message and fails only in conversion. The expected strings include
// the path to the failing place, so they also pin the wording that callers see.
TEST_F(GenericTest, DecodingFailures) {
  // `want` needs to be only a part of the error message, not the whole of it.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Each level puts its own prefix in front as the error returns, so the outermost place is named
  // first. In "deep" the failure starts at the literal without a kind, then gains "key k", "field
  // Args", "element 0" and so on up to "field Resolvers". The empty `fields {}` entries there only
  // fill positions, so that the value lands in the intended field.
  std::vector<Case> cases = {
      {"no registered name", R"(generic {})",
       "fromGeneric(): FromProto(<nil>) no fromProto converter registered at key: "},
      {"unknown name", R"(generic { registered_type: "nope.Nope" })",
       "no fromProto converter registered at key: nope.Nope"},
      {"list given text", R"(generic { registered_type: "jq.Redact" string_value: "a" })",
       "field Patterns: fromValue([]gql.PathPattern) expected list_value, got string_value"},
      {"not a value", R"(generic { registered_type: "coalesce.IfMissing" struct_value {
           fields { value { node { sequence {} } } } } })",
       "field Value: fromValue(interface value.Value) failed: graph.Sequence does not implement value.Value"},
      {"deep", R"(generic { registered_type: "graphresolver.Batch" list_value { elements { struct_value {
           fields {} fields {} fields { value { list_value { elements { struct_value { fields {} fields { value {
           map_value { entries { name: "k" value { node { literal {} } } } } } } } } } } } } } } })",
       "field Resolvers: element 0: field Fields: element 0: field Args: key k: FromProto(<nil>) failed to convert "
       "from "
       "proto: fromLiteral() unsupported literal kind: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step::Node m = Parse(c.text);
    base::Result<graph::NodePtr> n = nodes().FromProto({}, &m);
    // An ASSERT, because error() is read next and there is none if decoding succeeded. It ends the
    // whole test, so the cases after it do not run.
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().Message(), HasSubstr(c.want));
  }
}

TEST_F(GenericTest, EncodingFailuresNameTheirPlace) {
  // A node wrapping a C++ closure, which has no converter in the registry. Placed deep inside the
  // batch, it makes the encoding fail far from the top.
  auto fn = std::make_shared<graph::Func>([](const request::Context&) { return graph::RunResult(nullptr); });
  auto args = std::make_shared<const valueliteral::Object>(
      std::map<std::string, value::ValuePtr>{{"k", std::make_shared<value::Of>(fn, scalar::Int())}});
  auto batch = std::make_shared<graphresolver::Batch>(
      std::vector<graphresolver::Resolver>{{gql::PathPattern{}, "Query", {{"f", args, "f"}}}});
  base::Result<std::unique_ptr<step::Node>> msg = nodes().ToProto({}, batch);
  ASSERT_FALSE(msg.ok());
  // The path and the cause are matched separately, leaving the text between them, which comes from
  // the nested node conversions, free to change.
  EXPECT_THAT(msg.error().Message(),
              HasSubstr("field Resolvers: element 0: field Fields: element 0: field Args: key k: ToProto("));
  EXPECT_THAT(msg.error().Message(), HasSubstr("ToProto(graph.Func) no toProto converter registered"));
}

using GenericDeathTest = GenericTest;

TEST_F(GenericDeathTest, KindsThatCannotBeStored) {
  // This style runs the binary again for the child process instead of only forking, which is the
  // dependable choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registration itself encodes the sample, so the process ends before any node is stored. The
  // expected text is a regular expression, hence the escaped stars, brackets and parentheses.
  EXPECT_EXIT(RegisterGeneric(nodes(), std::make_shared<const generictest::WithInt32>(0)), ::testing::ExitedWithCode(2),
              "\\*converter.Proto\\[graph.Node,\\*step.Value\\].Register\\(\\*generictest.WithInt32\\): failed to "
              "convert to proto: field N: toValue\\(\\) unsupported value int32 int32");
}

TEST_F(GenericTest, ArbitraryValueFieldsEncodeOnlyWhenNull) {
  // Succeeds because the null field encodes as absent: RecordToValue returns null, the callback
  // stores only the name, and decoding finds no value and leaves V null, equal to the sample.
  RegisterGeneric(nodes(), std::make_shared<const generictest::WithAny>(base::Value()));
  base::Result<std::unique_ptr<step::Node>> msg =
      nodes().ToProto({}, std::make_shared<generictest::WithAny>(base::Value(1.0)));
  ASSERT_FALSE(msg.ok());
  EXPECT_THAT(msg.error().Message(), HasSubstr("field V: toValue() doesn't support interface: interface {}"));
}

// The declared field lists agree with the kinds' own %#v, so that neither can
// gain or lose a field unnoticed. (Sequence prints as the plain node list it
// is elsewhere.)
template <class K>
std::string Described(const K& k) {
  // Prints from the declared field list in the same form as the "%#v" with which the tests print
  // the kind through its own Format.
  base::Printer p;
  FormatDescribed(p, base::FormatSpec{'v', false, false, true}, k.TypeName(), k);
  return p.out();
}

TEST(DescribeTest, DeclarationsMatchThePrinters) {
  auto x = std::make_shared<variable::Variable>("x", nullptr);
  auto computed = std::make_shared<graphtime::Computed>();
  // Gives the nested record a field that is not null, so its printed form has content to compare.
  computed->Add.Day = x;
// Variadic because commas inside braces would split a macro argument; __VA_ARGS__ passes them on
// unchanged to the constructor. The block lets each use declare its own k, and #K names the
// failing kind.
#define CHECK_KIND(K, ...)                                    \
  {                                                           \
    auto k = std::make_shared<K>(__VA_ARGS__);                \
    EXPECT_EQ(Described(*k), base::Sprintf("%#v", *k)) << #K; \
  }
  CHECK_KIND(jq::Redact, std::vector<gql::PathPattern>{{"a"}})
  CHECK_KIND(graphresolver::Batch, std::vector<graphresolver::Resolver>{})
  CHECK_KIND(coalesce::IfMissing, x, nullptr)
  CHECK_KIND(graph::All, graph::NodeList{x})
  CHECK_KIND(graphsql::Transaction, x)
  CHECK_KIND(graph::AnyExist, graph::NodeList{x})
  CHECK_KIND(graph::Literal, base::Value::Int(1))
  CHECK_KIND(value::Of, x, scalar::Int())
  CHECK_KIND(value::FormatParam, x, scalar::Int())
  CHECK_KIND(variable::Variable, "v", scalar::Int())
  CHECK_KIND(valueliteral::List, std::vector<value::ValuePtr>{x}, nullptr)
  CHECK_KIND(plansql::Template, "SELECT 1", graph::NodeList{x})
  CHECK_KIND(graphstep::Root, graph::NodeList{x}, true)
  CHECK_KIND(graphstep::At, "a", x, nullptr)
  CHECK_KIND(graphmem::Memorized, x, 2)
#undef CHECK_KIND
  EXPECT_EQ(Described(*computed), base::Sprintf("%#v", *computed));
  EXPECT_EQ(Described(computed->Add), base::Sprintf("%#v", computed->Add));
  // Comes from Make, which the macro cannot call because it constructs its objects through
  // make_shared.
  EXPECT_EQ(Described(*graph::Field::Make(x, "k")), base::Sprintf("%#v", *graph::Field::Make(x, "k")));
}

// Every kind of the start-up registration set, printed from its sample: a kind
// registered later is checked without being named here.
TEST_F(GenericTest, EveryRegisteredKindPrintsItsDeclaredFields) {
  // Guards the next check, which would also pass if the registry had no samples to look at.
  EXPECT_GT(nodes().Samples().size(), 20u);
  EXPECT_THAT(PrinterMismatches(nodes()), ::testing::IsEmpty());

  // A kind whose declaration misses a field is found.
  RegisterGeneric(nodes(), std::make_shared<const generictest::DropsAField>(1, 2));
  // ElementsAre demands exactly this one mismatch, so the registered kinds checked before must
  // still agree with their printers.
  EXPECT_THAT(PrinterMismatches(nodes()),
              ::testing::ElementsAre("*generictest.DropsAField: prints fields [A B], declares [A]"));
}

}  // namespace
}  // namespace stepgraph
}  // namespace tessaro
