#include "core/operation/operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/engineapi/env/preview/preview.h"
#include "core/ev/exts/exts.h"
#include "core/execution/graph/cel/cel.h"
#include "core/operation/check/check.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/modeltest.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/graphql/parser.h"

namespace tessaro::operation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The tests rely on several shapes here. Movie declares no key, so its key is the `id` column.
// Review has a composite key whose first part is a relation. Profile is returned as a list by a
// resolver field, which gives its selection set list mode.
constexpr char kSchema[] = R"(
type Movie @table { title: String! rating: Int }
type Review @table(key: ["movie", "author"]) { movie: Movie! author: String! stars: Int }
enum Genre { DRAMA COMEDY }
extend type Query {
  hello(name: String, date: Date, tags: [String]): String @resolver
  other: String @resolver
}
extend type Mutation { ping(name: String): String @resolver }
type Profile @view(name: "profiles") { name: String rating: Int }
extend type Query { profile(name: String, n: [Int]): [Profile] @resolver }
)";

// What root handlers of tests record.
struct Visits {
  std::mutex mu;
  std::vector<std::string> fields;
};

// Adds each root field as a String leaf; an introspection field becomes a
// Literal answer. Runs `also` (when set) on each field first.
class StandIn final : public traverse::Traverser {
 public:
  using Hook = std::function<void(LoadContext&, const ev::Reporter&, const graphql::Field&)>;
  StandIn(LoadContext& lc, std::shared_ptr<Visits> visits, bool introspect, Hook also)
      : lc_(lc), visits_(std::move(visits)), introspect_(introspect), also_(std::move(also)) {}

  void Inc(const feature::Metric& m) override { lc_.Inc(m); }
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override {
    {
      // The inner scope releases the lock before the hook runs, so hooks on different threads do
      // not wait for each other.
      std::lock_guard<std::mutex> lock(visits_->mu);
      // Entries read like "query:other", with " redact" appended for a redacted field. The key is
      // the alias when there is one.
      visits_->fields.push_back(lc_.result().Type + ":" + field.ResponseKey() + (redact ? " redact" : ""));
    }
    if (also_) also_(lc_, r, field);
    if (introspect_) {
      // A redacted introspection field gets no answer. Returning null also means its sub-selection
      // is not walked, so `__schema { description }` needs no introspection model.
      if (!redact) lc_.result().Literal[field.ResponseKey()] = base::Value("answer");
      return nullptr;
    }
    // Any source would do; a TypeName node is cheap to make and explains the "*node.TypeName"
    // sources in the expected JSON of TwoFileConnector.
    lc_.addField(r, lc_.result(), field, std::make_shared<node::TypeName>(), scalar::String(), redact);
    return nullptr;
  }

 private:
  LoadContext& lc_;
  std::shared_ptr<Visits> visits_;
  bool introspect_;
  Hook also_;
};

class OperationTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  // Replaces the model and loader, so a test may call it again with other flags or another hook.
  // The resolver preview is switched on whatever the flags say, because the schema uses @resolver
  // throughout. The visit record is kept across calls.
  void Build(const preview::Flags& flags, StandIn::Hook hook = nullptr) {
    tree::treetest::Reports reports;
    preview::Flags all = flags;
    all.Set(std::string(preview::kResolver), true);
    normalized_ = model::modeltest::Normalize(reports, kSchema, model::modeltest::Env(all));
    ASSERT_NE(normalized_.model, nullptr);
    ASSERT_TRUE(reports.errs.empty()) << reports.errs[0]->Message();
    loader_ = std::make_unique<Loader>(normalized_.model);
    loader_->SetNodeRegistry(&regs_.nodes);
    auto visits = visits_;
    loader_->SetRootTraversers([visits, hook](LoadContext& lc) {
      return RootTraversers{std::make_shared<StandIn>(lc, visits, true, hook),
                            std::make_shared<StandIn>(lc, visits, false, hook),
                            std::make_shared<StandIn>(lc, visits, false, hook)};
    });
  }

  // The set and the final messages, each "<path>: <message>".
  std::pair<std::optional<Set>, std::vector<std::string>> Load(const source::Sources& sources) {
    auto [set, errs] = loader_->Load({}, sources);
    std::vector<std::string> texts;
    // The loader returns errors whose options are still deferred; FinalErrors settles them, and
    // only then are path and message compared.
    for (const auto& e : ev::FinalErrors(errs)) texts.push_back(graphql::PathString(e->path) + ": " + e->message);
    return {std::move(set), texts};
  }

  // Declared before loader_, and therefore destroyed after it: the loader keeps a plain pointer to
  // the node registry in here.
  steptest::Registries regs_;
  model::modeltest::Normalized normalized_;
  std::unique_ptr<Loader> loader_;
  std::shared_ptr<Visits> visits_ = std::make_shared<Visits>();
};

// Both sources form one document, so Hello in a.gql can spread a fragment defined in b.gql.
// Retired and Ping differ in whether the @retired variable is nullable: only the non-null one is
// refused, and its refusal does not affect the other operations.
TEST_F(OperationTest, TwoFileConnector) {
  auto [set, errs] = Load({
      {"a.gql", R"(
query Hello($name: String, $unused: Int) @auth(level: PUBLIC) { ...Greeting other }
mutation Retired($v: String! @retired) @auth(level: USER) { ping(name: $v) }
)"},
      {"b.gql", R"(
fragment Greeting on Query { hello(name: $name) }
mutation Ping($v: String @retired) @auth(level: USER, insecureReason: "tests") { ping(name: $v) }
)"},
  });
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->OperationNames(), ElementsAre("Hello", "Ping"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], StartsWith("mutation.Retired: On $v @retired: "));
  EXPECT_THAT(errs[0], HasSubstr("Directive is not supported on non-null variables"));

  const Operation& hello = *set->at("Hello");
  // Hello has no @transaction; a query counts as transactional by itself. Ping, a mutation without
  // the directive, does not.
  EXPECT_TRUE(hello.Transactional);
  EXPECT_EQ(hello.TypeName(), "Query");
  // A variable that no field uses is still kept, in document order.
  ASSERT_EQ(hello.VariableDefinitions.Entries.size(), 2u);
  EXPECT_EQ(hello.VariableDefinitions.Entries[1].Name, "unused");
  // The spread is flattened into the root: `hello` from the fragment and `other` written directly
  // make two.
  EXPECT_EQ(hello.Root.size(), 2u);
  EXPECT_EQ(hello.Position.SourceName(), "a.gql");
  // Compares the whole debug text, so a change to key order, indentation or the printed members of
  // a field or variable shows up here.
  EXPECT_EQ(hello.String(), R"({
  "AuthPolicy": {
    "AccessLevel": "PUBLIC",
    "Expression": ""
  },
  "Literal": {},
  "Root": [
    {
      "Alias": "hello",
      "LeafDataType": "String",
      "Name": "hello",
      "NonNull": false,
      "Redact": false,
      "Source": "*node.TypeName"
    },
    {
      "Alias": "other",
      "LeafDataType": "String",
      "Name": "other",
      "NonNull": false,
      "Redact": false,
      "Source": "*node.TypeName"
    }
  ],
  "VariableDefinitions": [
    {
      "Name": "name",
      "NonNull": false,
      "Retired": false,
      "Type": "String"
    },
    {
      "Name": "unused",
      "NonNull": false,
      "Retired": false,
      "Type": "Int"
    }
  ]
})");

  const Operation& ping = *set->at("Ping");
  EXPECT_FALSE(ping.Transactional);
  EXPECT_TRUE(ping.VariableDefinitions.Entries[0].Retired);
  EXPECT_EQ(ping.AuthPolicy->access_level(), step::AuthPolicy::USER);
  EXPECT_EQ(ping.AuthPolicy->insecure_reason(), "tests");
  // Counted with the operation type.
  EXPECT_EQ(ping.FeatureCounters.Get({.Feature = "directive.retired", .OperationType = "mutation"}), 1);
}

// Separates two results without a set: no sources is not an error and reports nothing, while a
// document that fails to load returns its errors. Each of the two broken sources adds its own
// error, so parsing does not stop at the first.
TEST_F(OperationTest, DocumentFailures) {
  auto [none, none_errs] = Load({});
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(none_errs, IsEmpty());
  auto [broken, errs] = Load({{"a.gql", "query {"}, {"b.gql", "query { other"}});
  EXPECT_FALSE(broken.has_value());
  EXPECT_EQ(errs.size(), 2u);
  // Neither load reached the walk over the selections.
  EXPECT_THAT(visits_->fields, IsEmpty());
}

TEST_F(OperationTest, OperationNamesAndLiterals) {
  auto [set, errs] = Load({{"a.gql", "query b { other } query a { other } query B { s: __schema { description } }"}});
  ASSERT_THAT(errs, IsEmpty());
  // Byte order, not alphabetical order: uppercase `B` sorts before `a` and `b`, although `b` comes
  // first in the document.
  EXPECT_THAT(set->OperationNames(), ElementsAre("B", "a", "b"));
  const Operation& b = *set->at("B");
  // The introspection field goes to Literal under its alias `s` and leaves Root empty, yet
  // DataType still lists it, so the response type covers both kinds of root field.
  EXPECT_THAT(b.Root, IsEmpty());
  ASSERT_EQ(b.Literal.count("s"), 1u);
  auto type = std::dynamic_pointer_cast<const value::Object>(b.DataType());
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(type->Entries.size(), 1u);
  EXPECT_EQ(type->Entries[0].Name, "s");
  EXPECT_EQ(type->Entries[0].Type, scalar::Any());
  EXPECT_FALSE(type->Entries[0].NonNull);
}

// Builds a declaration with only a name and a parsed type, so parseVar can be tested without
// loading a document.
graphql::VariableDefinition Var(std::string name, std::string type) {
  graphql::VariableDefinition def;
  def.variable = std::move(name);
  def.type = graphql::ParseType(graphql::NewSource("t", type)).value();
  return def;
}

// Runs parseVar directly on one declaration per case. Reserved names match whole words only, so
// `requestId` passes where `request` is refused. A `_Key` or `_Data` suffix is cut off to find the
// table, which is why `Nope_Key` reports the object `Nope`.
TEST_F(OperationTest, VariableRules) {
  struct Case {
    std::string name, type;
    std::string want;  // the report, or the data type printed with %v
  };
  const std::vector<Case> cases = {
      {"request", "String", "cannot use reserved identifier `request` as variable name"},
      {"in", "ID", "cannot use reserved identifier `in` as variable name"},
      {"this", "Int", "cannot use reserved identifier `this` as variable name"},
      {"requestId", "String", "String"},
      {"user_id", "String", "variable name must not contain '_', we recommend camelCase"},
      {"id", "ID!", "Unsupported type ID!. Did you mean UUID or String?"},
      {"ids", "[ID]", "Unsupported type [ID]. Did you mean UUID or String?"},
      {"tags", "[String!]!", "*value.List"},
      {"deep", "[[Int]]", "*value.List"},
      {"dir", "OrderDirection", "OrderDirection"},
      {"genre", "Genre", "*userenum.Definition"},
      {"key", "Movie_Key!", "value.Object"},
      {"keys", "[Review_Key]", "*value.List"},
      {"nokey", "Nope_Key", "unexpected object Nope"},
      {"data", "Movie_Data", "cannot use Movie_Data as a variable (please use one variable for each field instead, "
                             "ex: `{foo: $foo}`)"},
      {"nodata", "Nope_Data", "unexpected object Nope"},
      {"filter", "Movie_Filter", "does not support Movie_Filter as an input variable"},
      {"obj", "Movie", "does not support Movie as an input variable"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> reports;
    ev::Reporter r = [&](std::vector<ev::ErrorOption> options) {
      reports.push_back(ev::BuildError(std::move(options))->message);
    };
    graphql::VariableDefinition def = Var(c.name, c.type);
    VarNode node = loader_->parseVar(r, def);
    // A null node must come with exactly the expected report, and a node with none; `want` is
    // therefore read either as a message or as a type.
    if (node == nullptr) {
      EXPECT_THAT(reports, ElementsAre(c.want)) << c.name;
      continue;
    }
    EXPECT_THAT(reports, IsEmpty()) << c.name;
    value::DataTypePtr t = node->DataType();
    // Lists, key objects and user enums are compared by the name of their kind, so their element
    // types and entries are not checked here. Other types are compared as printed.
    EXPECT_EQ(t->TypeName() == "*value.List" || t->TypeName() == "value.Object" || t->TypeName() == "*userenum.Definition"
                  ? std::string(t->TypeName())
                                                                                  : base::Sprintf("%v", t),
              c.want)
        << c.name;
  }

  // Only collects a marker for each report; the check at the end of the test that it is empty
  // covers both key declarations below.
  std::vector<std::string> none;
  ev::Reporter r = [&](std::vector<ev::ErrorOption>) { none.push_back("x"); };
  // A key variable is the payload of its key columns with the variable as
  // the row value.
  graphql::VariableDefinition def = Var("key", "Movie_Key!");
  // parseVar returns either a variable reference or a payload behind the same base pointer; the
  // cast succeeds only for the payload.
  auto payload = std::dynamic_pointer_cast<const data::Data>(loader_->parseVar(r, def));
  ASSERT_NE(payload, nullptr);
  ASSERT_EQ(payload->Set->Columns.size(), 1u);
  EXPECT_EQ(payload->Set->Columns[0]->Name, "id");
  auto var = std::dynamic_pointer_cast<const variable::Variable>(payload->Set->Val);
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->Name, "key");
  auto key_type = std::dynamic_pointer_cast<const value::Object>(var->Type);
  ASSERT_NE(key_type, nullptr);
  ASSERT_EQ(key_type->Entries.size(), 1u);
  EXPECT_EQ(key_type->Entries[0].Name, "id");
  // The key column is required inside the key object, apart from whether the variable itself may
  // be null.
  EXPECT_TRUE(key_type->Entries[0].NonNull);
  // Composite keys in key order.
  graphql::VariableDefinition review = Var("r", "Review_Key");
  auto review_payload = std::dynamic_pointer_cast<const data::Data>(loader_->parseVar(r, review));
  ASSERT_NE(review_payload, nullptr);
  ASSERT_EQ(review_payload->Set->Columns.size(), 2u);
  // The relation `movie` in the key stands for its foreign key column `movieId`, and the columns
  // follow the order of the @table key.
  EXPECT_EQ(review_payload->Set->Columns[0]->Name, "movieId");
  EXPECT_EQ(review_payload->Set->Columns[1]->Name, "author");
  EXPECT_THAT(none, IsEmpty());
}

TEST_F(OperationTest, VariableDefaultsAndFailingVariables) {
  auto [set, errs] = Load({{"a.gql", R"(
query Ok($n: Int = 10, $g: Genre = DRAMA) { other }
query BadDefault($d: Date = "not a date") { other }
query Huge($f: Float = 1e999) { other }
query AllFail($request: String, $in: ID, $a_b: Int) { other }
)"}});
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->OperationNames(), ElementsAre("Ok"));
  const Operation& ok = *set->at("Ok");
  ASSERT_EQ(ok.VariableDefinitions.Entries.size(), 2u);
  // The default is kept as a literal node on the variable's entry, not as raw text.
  auto n = std::dynamic_pointer_cast<const graph::Literal>(ok.VariableDefinitions.Entries[0].DefaultValue);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(base::Sprintf("%v", n->Data), "10");
  // One report each from BadDefault and Huge plus three from AllFail: every bad variable of an
  // operation is reported, not just the first.
  ASSERT_EQ(errs.size(), 5u) << testing::PrintToString(errs);
  EXPECT_THAT(errs[0], StartsWith("query.BadDefault: On $d: default value "));
  EXPECT_THAT(errs[1], StartsWith("query.Huge: On $f: default value cannot be loaded: "));
  // Drops the Huge report, which has been checked, so indexes 1 to 3 below are the three AllFail
  // reports.
  errs.erase(errs.begin() + 1);
  EXPECT_THAT(errs[0], HasSubstr("default value "));
  EXPECT_THAT(errs[1], HasSubstr("cannot use reserved identifier `request` as variable name"));
  EXPECT_THAT(errs[2], HasSubstr("cannot use reserved identifier `in` as variable name"));
  EXPECT_THAT(errs[3], HasSubstr("variable name must not contain '_'"));
  EXPECT_THAT(errs[3], StartsWith("query.AllFail: On $a_b: "));
  // Operations with reports before the walk are not walked.
  EXPECT_THAT(visits_->fields, ElementsAre("query:other"));
}

// Integer fails because its expression yields a number instead of a boolean, Both because level
// and expression exclude each other, and Neither because insecureReason alone selects no policy.
// Leaving out @auth altogether is accepted and leaves the policy unset.
TEST_F(OperationTest, AuthDirective) {
  auto [set, errs] = Load({{"a.gql", R"(
query Expr($owner: String) @auth(expr: "auth.uid == vars.owner") { other }
query Integer @auth(expr: "1 + 2") { other }
query Both @auth(level: USER, expr: "true") { other }
query Neither @auth(insecureReason: "x") { other }
mutation NoAuth @transaction { ping }
)"}});
  ASSERT_TRUE(set.has_value()) << testing::PrintToString(errs);
  EXPECT_THAT(set->OperationNames(), ElementsAre("Expr", "NoAuth"));
  const Operation& expr = *set->at("Expr");
  ASSERT_TRUE(expr.AuthPolicy.has_value());
  EXPECT_TRUE(expr.AuthPolicy->has_expression());
  EXPECT_TRUE(expr.AuthPolicy->insecure_reason().empty());
  // An expression policy leaves the level unspecified; the two are alternatives in the compiled
  // policy as well.
  EXPECT_THAT(expr.String(), HasSubstr("\"AccessLevel\": \"ACCESS_LEVEL_UNSPECIFIED\""));
  EXPECT_THAT(expr.String(), HasSubstr("auth.uid == vars.owner"));
  EXPECT_FALSE(set->at("NoAuth")->AuthPolicy.has_value());
  EXPECT_TRUE(set->at("NoAuth")->Transactional);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_THAT(errs[0], StartsWith("query.Integer: On @auth: "));
  EXPECT_THAT(errs[1], StartsWith("query.Both: On @auth: "));
  EXPECT_THAT(errs[1], HasSubstr("cannot specify both `level` and `expr`"));
  EXPECT_THAT(errs[2], HasSubstr("must specify either `level` or `expr`"));
}

// In Twice the same response key arrives once directly and once through the fragment, which is
// refused even though both select the same field. In Dirs only @skip is reported, under the alias
// `x`; two errors in total show that @retired, @redact and @check on the first field were
// accepted.
TEST_F(OperationTest, RepeatedRootKeysAndFieldDirectives) {
  auto [set, errs] = Load({{"a.gql", R"(
query Twice { other ...F }
query Dirs { other @retired @redact @check(expr: "this != null") x: other @skip(if: true) }
fragment F on Query { other }
)"}});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_THAT(errs[0], HasSubstr("selecting `other` again is not yet supported"));
  EXPECT_THAT(errs[1], StartsWith("query.Dirs.x: On @skip: "));
  EXPECT_THAT(set->OperationNames(), IsEmpty());
}

// Refusal needs all three conditions together: the flag on, a side effect, and an operation that
// is not transactional. Each of the other cases removes one or more of them.
TEST_F(OperationTest, CheckOnSideEffects) {
  struct Case {
    bool flag;
    std::string op;
    bool refused;
  };
  const std::vector<Case> cases = {
      {true, "mutation M { ping }", true},
      {true, "mutation M @transaction { ping }", false},
      {false, "mutation M { ping }", false},
      {true, "query M { other }", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + (c.flag ? " (flag on)" : " (flag off)"));
    // The hook copies the post-checks out through this pointer, because the LoadContext that owns
    // them is gone once Load returns.
    auto checks = std::make_shared<graph::NodeList>();
    Build({{std::string(preview::kNoSideEffectCheckWithoutTransaction), c.flag}},
          [checks](LoadContext& lc, const ev::Reporter& r, const graphql::Field& field) {
            lc.hasSideEffect = lc.result().Type == "mutation";
            directive::proto::Check check;
            check.set_expr("this != null");
            check.set_message("denied");
            gql::FieldSelect sel;
            sel.Alias = field.ResponseKey();
            sel.LeafDataType = scalar::String();
            lc.parseCheck(r, {field.ResponseKey()}, check, sel, bindings::Input().WithVars({}));
            *checks = lc.postChecksBuf;
          });
    auto [set, errs] = Load({{"a.gql", c.op}});
    if (c.refused) {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_THAT(errs[0], HasSubstr("@check is disallowed on side-effect fields unless the operation has @transaction"));
      // The refused check left nothing in the post-check buffer.
      EXPECT_THAT(*checks, IsEmpty());
      continue;
    }
    EXPECT_THAT(errs, IsEmpty());
    ASSERT_EQ(checks->size(), 1u);
    // A compiled check has two layers: the outer node carries the message as its Subject, and the
    // inner one evaluates the expression along the path.
    auto wrapper = std::dynamic_pointer_cast<const graphcel::RedactCheckError>((*checks)[0]);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->Subject, "denied");
    auto every = std::dynamic_pointer_cast<const check::Every>(wrapper->Node);
    ASSERT_NE(every, nullptr);
    EXPECT_FALSE(every->Optional);
    EXPECT_THAT(base::Sprintf("%v", *every), StartsWith("Every(path: "));
  }
}

TEST_F(OperationTest, CustomResolverFields) {
  // The hook stands in for the root compiler: it parses the arguments it is
  // given and walks what the traverser below the field accepts.
  auto args = std::make_shared<template_::Raw::Map>();
  // The outer pointer is a slot shared by the test and the copied hook; the hook stores the node
  // it gets in it, and the test reads it after Load.
  auto resolver = std::make_shared<std::shared_ptr<node::Resolver>>();
  Build({}, [args, resolver](LoadContext& lc, const ev::Reporter& r, const graphql::Field& field) {
    const model::Field* f = lc.Model().Query->FindField(field.name);
    if (f == nullptr || field.name != "profile") return;
    auto [node, sub] = lc.resolverAndTraverser(r, *f, *args);
    *resolver = node;
    // A field whose type is not a model object has no traverser, so there is nothing to walk below
    // it.
    if (sub) traverse::VisitAll(r, *sub, field.selection_set);
  });
  const std::string op = "query P($n: Int) { profile { name rating } }";
  struct Case {
    template_::Raw::Map args;
    std::vector<std::string> want_errs;
  };
  // The arguments come from these maps, not from the operation text, which writes none. The first
  // case gives both declared arguments; the second gives a name the field does not declare.
  const std::vector<Case> cases = {
      {{{"name", template_::Raw("x")}, {"n", template_::Raw(template_::Raw::List{template_::Raw(1)})}}, {}},
      {{{"opts", template_::Raw(template_::Raw::Map{{"a", template_::Raw(1)}})}},
       {"query.P.profile: unknown key opts"}},
  };
  for (const Case& c : cases) {
    *args = c.args;
    auto [set, errs] = Load({{"a.gql", op}});
    EXPECT_EQ(errs, c.want_errs);
    ASSERT_NE(*resolver, nullptr);
    EXPECT_EQ((*resolver)->SelectionSet->TypeName, "Profile");
    EXPECT_EQ((*resolver)->SelectionSet->Mode, gql::ModeList);
    if (c.want_errs.empty()) {
      EXPECT_EQ((*resolver)->Args->Fields.size(), 2u);
    }
  }
  // Below the field: names and directives only.
  *args = {};
  // The operation is anonymous, so its name is empty and the error paths show two dots in a row:
  // `query..profile`. @redact on `rating` is accepted, while @check is not allowed below a
  // resolver field.
  auto [set, errs] = Load({{"a.gql", "query { profile { __typename name @check rating @redact } }"}});
  EXPECT_THAT(errs, ElementsAre("query..profile.__typename: unrecognized object field Profile.__typename",
                                "query..profile.name: On @check: Unexpected directive"));
  // Arguments of other types (the schema refuses them on resolver fields)
  // are not read, so a given one is an unknown key.
  graphql::FieldDefinition def;
  // The definition is built by hand to include a type the schema would not accept. `s` and `tags`
  // are a scalar and a list of one, so both are parsed; `opts` is neither.
  for (auto [name, type] : {std::pair{"s", "String"}, {"opts", "Opts"}, {"tags", "[String!]"}}) {
    auto arg = std::make_unique<graphql::ArgumentDefinition>();
    arg->name = name;
    arg->type = graphql::ParseType(graphql::NewSource("t", type)).value();
    def.arguments.push_back(std::move(arg));
  }
  std::vector<std::string> reports;
  ev::Reporter collect = [&](std::vector<ev::ErrorOption> options) {
    reports.push_back(ev::BuildError(std::move(options))->message);
  };
  auto parsed = parseResolverArgs(normalized_.tree->Env, bindings::Input(), collect, def,
                                  {{"s", template_::Raw("x")},
                                   {"opts", template_::Raw(template_::Raw::Map{})},
                                   {"tags", template_::Raw(template_::Raw::List{template_::Raw("a")})}});
  EXPECT_THAT(reports, ElementsAre("unknown key opts"));
  EXPECT_EQ(parsed->Fields.size(), 2u);
  // A long list whose caller left stops with its reason.
  request::Cancellation left;
  left.cancelled = [] { return true; };
  // Several times the interval between cancellation tests, so the loop over the list reaches at
  // least one of them. The caller counts as gone from the start.
  template_::Raw::List long_list(3 * request::StopEvery::kEvery, template_::Raw("a"));
  // Removes the "unknown key opts" report from the call above, so the next expectation sees only
  // the cancellation.
  reports.clear();
  parseResolverArgs(normalized_.tree->Env, bindings::Input(), collect, def,
                    {{"tags", template_::Raw(std::move(long_list))}}, &left);
  EXPECT_THAT(reports, ElementsAre(HasSubstr("context canceled")));
  // A field of another type has no selection set and no walk below it.
  Build({}, [resolver](LoadContext& lc, const ev::Reporter& r, const graphql::Field& field) {
    if (field.name != "other") return;
    auto [node, sub] = lc.resolverAndTraverser(r, *lc.Model().Query->FindField("other"), {});
    *resolver = node;
    EXPECT_EQ(sub, nullptr);
  });
  Load({{"a.gql", "{ other }"}});
  ASSERT_NE(*resolver, nullptr);
  EXPECT_EQ((*resolver)->SelectionSet, nullptr);
}

// The directives are parsed from the document instead of built by hand, so the defaults declared
// for @check apply: a bare @check gets a default expression refusing null and the empty list, and
// the message "permission denied".
TEST_F(OperationTest, CheckDefaultsFromTheDirective) {
  auto checks = std::make_shared<graph::NodeList>();
  Build({}, [checks](LoadContext& lc, const ev::Reporter& r, const graphql::Field& field) {
    dmap::DMap dm = directive::ParseDMap(r, field.directives);
    gql::FieldSelect sel;
    sel.Alias = field.ResponseKey();
    sel.LeafDataType = scalar::String();
    // @check may be repeated on a field, and each use becomes its own post-check in the order
    // written. StandIn runs the hook before addField, so the copied buffer holds just the checks
    // made here.
    for (const auto& check : dm.Checks()) {
      lc.parseCheck(r, {field.ResponseKey()}, *check, sel, bindings::Input().WithVars({}));
    }
    *checks = lc.postChecksBuf;
  });
  auto [set, errs] = Load({{"a.gql", R"(query { other @check @check(expr: "this == 'x'", message: "m", optional: true) })"}});
  ASSERT_THAT(errs, IsEmpty());
  ASSERT_EQ(checks->size(), 2u);
  auto first = std::dynamic_pointer_cast<const graphcel::RedactCheckError>((*checks)[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Subject, "permission denied");
  EXPECT_THAT(base::Sprintf("%v", first->Node), HasSubstr("Every(path: other, "));
  EXPECT_THAT(base::Sprintf("%v", first->Node), HasSubstr("!(this in [null, []])"));
  auto second = std::dynamic_pointer_cast<const graphcel::RedactCheckError>((*checks)[1]);
  EXPECT_EQ(second->Subject, "m");
  // `optional: true` is the only thing that changes the node's printed name from Every to
  // EveryOrEmpty.
  EXPECT_THAT(base::Sprintf("%v", second->Node), StartsWith("EveryOrEmpty(path: other, "));
}

// Runs MetadataResolver directly with a context holding either a vector similarity or a full-text
// search. Of `distance` and `relevance`, just the one matching the search is added; the other is
// reported, and an unknown name is reported in both cases.
TEST_F(OperationTest, MetadataFields) {
  // Both operators are built with null operands because they are never evaluated; the test only
  // compares their pointers to see which one became a field's source.
  auto sims = std::make_shared<operator_::VectorSimilarity>(nullptr, nullptr, nullptr);
  auto fts = std::make_shared<search::FullTextSearch>(nullptr, "search", "english", nullptr);
  struct Case {
    TreeContext ctx;
    std::vector<std::string> want_fields;  // alias and source kind
  };
  const std::vector<Case> cases = {
      {{.VectorSimilarity = sims}, {"distance:vector"}},
      {{.FullTextSearch = fts}, {"relevance:search"}},
  };
  for (const Case& c : cases) {
    auto set = std::make_shared<gql::SelectionSet>();
    Build({}, [&](LoadContext& lc, const ev::Reporter& r, const graphql::Field&) {
      MetadataResolver meta(lc, std::make_shared<SelectionSetCollector>(set), c.ctx);
      for (const char* name : {"distance", "relevance", "other"}) {
        graphql::Field f;
        f.name = name;
        // Redaction is requested for `relevance` alone, so the loop below can tell that the flag
        // is passed on to the added field and not set for every field. The extended path puts the
        // metadata name after the root field, as in `query.M.other.distance`.
        EXPECT_EQ(meta.Visit(ev::Then(r, {ev::Path({name})}), f, std::string(name) == "relevance"), nullptr);
      }
    });
    auto [_, errs] = Load({{"a.gql", "query M { other }"}});
    std::vector<std::string> fields;
    for (const auto& f : set->Fields) {
      fields.push_back(f->Alias + ":" + (f->Source == sims ? "vector" : f->Source == fts ? "search" : "?"));
      EXPECT_EQ(f->LeafDataType, scalar::Float());
      EXPECT_EQ(f->Redact, f->Alias == "relevance");
    }
    EXPECT_EQ(fields, c.want_fields);
    std::vector<std::string> want_errs = {"query.M.other.other: unrecognized object field _metadata.other"};
    // The refused name goes in front because the hook visits `distance` and `relevance` before
    // `other`, and errors keep that order.
    want_errs.insert(want_errs.begin(),
                     c.ctx.VectorSimilarity
                         ? "query.M.other.relevance: _metadata.relevance can only be selected during full text search"
                         : "query.M.other.distance: _metadata.distance can only be selected during vector similarity "
                           "search");
    EXPECT_EQ(errs, want_errs);
  }
}

// One loader serves nine loads of the same sources, the first alone and eight in parallel, and all
// must give the same errors, names and printed operations. The sources include a default value and
// a key variable, so variable compilation runs concurrently too.
TEST_F(OperationTest, ConcurrentLoadsAgree) {
  const source::Sources sources = {
      {"a.gql", "query A($n: Int = 3) @auth(level: USER) { other } query B($k: Movie_Key) { hello(name: \"x\") }"}};
  auto first = Load(sources);
  std::vector<std::future<std::pair<std::optional<Set>, std::vector<std::string>>>> runs;
  // The async policy forces separate threads; the default one could defer the calls until get()
  // and run them one after another. Capturing by reference works because the sources outlive the
  // futures, which are declared later.
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&] { return Load(sources); }));
  for (auto& run : runs) {
    auto got = run.get();
    EXPECT_EQ(got.second, first.second);
    ASSERT_EQ(got.first.has_value(), first.first.has_value());
    // Both sides agree that there is no set, so there are no operations left to compare.
    if (!got.first) continue;
    ASSERT_EQ(got.first->OperationNames(), first.first->OperationNames());
    for (const auto& name : got.first->OperationNames()) {
      EXPECT_EQ(got.first->at(name)->String(), first.first->at(name)->String());
    }
  }
}

}  // namespace
}  // namespace tessaro::operation
