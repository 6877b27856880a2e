/*
 * Checks how an Input declares names for CEL expressions and how a Binder supplies their values in
 * each phase. The fixture's Eval takes a text through the whole path: declare on the base
 * environment, compile, plan, bind for a phase, evaluate. It then binds again with just the names
 * the checked expression refers to and expects the same result. Tests steer it by changing the
 * fixture's input and fake binder before calling Eval. The tests outside the fixture look at
 * patterns, copies, declared types and CELOnlyType without evaluating an expression.
 */
#include "core/cel/bindings/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "lib/cel/program.h"

namespace tessaro::bindings {
namespace {

using ::testing::HasSubstr;

// A request as the tests describe it; counts the reads that must stay lazy.
struct FakeBinder final : Binder {
  bool admin = false;
  std::shared_ptr<const request::User> user;
  std::shared_ptr<const base::Object> vars = std::make_shared<base::Object>();
  // Separate from `field`, so a test can make the whole response fail with one error and a single
  // field with another.
  graph::RunResult response = base::Value(base::Object());
  graph::RunResult field;
  graph::RunResult this_value;
  // Mutable because the Binder methods are const. Eval evaluates each program twice, so a read
  // value counts more than once; compare these with zero, not with exact counts.
  mutable int response_reads = 0;
  mutable int variable_reads = 0;

  std::pair<bool, std::shared_ptr<const request::User>> GetAuth(const request::Context&) const override {
    return {admin, user};
  }
  base::Timestamp GetNow(const request::Context&) const override {
    // 1700000000 is 2023-11-14T22:13:20Z. The 3600 does not move the instant: NamesAndAliases
    // finds request.time equal to that UTC timestamp.
    return base::Timestamp{absl::FromUnixSeconds(1700000000), 3600};
  }
  std::string GetOperationName(const request::Context&) const override { return "ListPosts"; }
  graph::RunResult GetResponse(const request::Context&) const override {
    ++response_reads;
    return response;
  }
  // The name is ignored, so whichever response field is read gets the same result. That is enough
  // while Full() declares only posts.
  graph::RunResult GetResponseField(const request::Context&, std::string_view) const override { return field; }
  graph::RunResult GetThis(const request::Context&) const override { return this_value; }
  std::shared_ptr<const base::Object> GetVariables(const request::Context&) const override {
    ++variable_reads;
    return vars;
  }
};

std::shared_ptr<const request::User> User(std::string uid) {
  // Built before the user because `uid` is copied here and moved from on the next line; in the
  // other order the sub claim would lose its value.
  auto token = std::make_shared<base::Object>(base::Object{{"sub", base::Value(uid)}, {"email", base::Value("a@b")}});
  return std::make_shared<request::User>(request::User{.UID = std::move(uid), .Token = token});
}

// Nullable unless asked otherwise, which shows in the declared type: a non-null String becomes
// string, a nullable Int becomes a nullable int.
value::ObjectEntry Entry(std::string name, value::DataTypePtr type, bool non_null = false) {
  return {.Name = std::move(name), .Type = std::move(type), .NonNull = non_null};
}

// The element is a nested object type, so declaring it as a response field makes a struct named
// after its path, qtx.response.posts[].
value::DataTypePtr Posts() {
  auto post = std::make_shared<value::Object>(value::Object({Entry("title", valuetest::String(), true)}));
  return std::make_shared<value::List>(post);
}

// owner: String!, limit: Int, in: String, auth: String.
Input Full() {
  // Two names are chosen for their trouble: `in` is a CEL keyword, and `auth` is also the alias of
  // the caller. Only owner is non-null.
  return Input()
      .WithVars(value::Object({Entry("owner", valuetest::String(), true), Entry("limit", valuetest::Int()),
                               Entry("in", valuetest::String()), Entry("auth", valuetest::String())}))
      .WithThis(std::make_shared<value::Object>(value::Object({Entry("x", valuetest::Int())})), false)
      .WithResponse(value::Object({Entry("posts", Posts())}));
}

// Eval declares, compiles and binds from scratch on each call, so a change to input_ or binder_
// takes effect at the next Eval. Nothing carries over between calls except the binder's read
// counters.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binder_.user = User("u1");
    // Values fit the types Full() declares. The owner equals the user's uid so that `owner ==
    // auth.uid` holds, and auth differs from it so that mixing up the variable and the caller
    // would show.
    binder_.vars = std::make_shared<base::Object>(base::Object{{"owner", base::Value("u1")},
                                                               {"limit", base::Value::Int(5)},
                                                               {"in", base::Value("x")},
                                                               {"auth", base::Value("shadow")}});
    // The same posts are given here and in `field`, because [response] is answered by GetResponse
    // while response.posts is answered by GetResponseField.
    binder_.response = base::Value(base::Object{{"posts", base::Value(base::List{base::Value(base::Object{
                                                              {"title", base::Value("a")}})})}});
    binder_.field = base::Value(base::List{base::Value(base::Object{{"title", base::Value("a")}})});
    binder_.this_value = base::Value(base::Object{{"x", base::Value::Int(1)}});
  }

  ::cel::Value Eval(std::string_view text, std::string_view phase = graphenv::Execution) {
    auto env = input_.Declare(celenv::Base());
    // A failure at any stage is returned as a CEL error value, so ErrorOf can check a declaration
    // clash, a syntax error, a bad phase or an evaluation error in the same way.
    if (!env.ok()) return ::cel::Value::Error(env.error());
    auto ast = ::cel::AstOrIssues((*env)->Compile(text));
    if (!ast.ok()) return ::cel::Value::Error(ast.error());
    auto program = ::cel::Program::Create(*env, *ast);
    if (!program.ok()) return ::cel::Value::Error(program.error());
    // The phase travels in the context; Bind takes it from there to choose the unknown patterns.
    request::Context ctx = graphenv::WithPhase(request::Context(), phase);
    auto act = input_.Bind(ctx, binder_);
    if (!act.ok()) return ::cel::Value::Error(act.error());
    ::cel::Value v = (*program)->Evaluate((*act)->activation());
    // Binding only the names the expression reads changes nothing.
    std::vector<std::string> names;
    // The map is keyed by expression id. Entries with overloads are function calls and are
    // skipped; the others name variables. A variable used at two places is listed twice, so Bind
    // is also given duplicates.
    for (const auto& [id, ref] : ast->reference_map) {
      if (ref.overload_ids.empty() && !ref.name.empty()) names.push_back(ref.name);
    }
    auto only = input_.Bind(ctx, binder_, &names);
    if (!only.ok()) return ::cel::Value::Error(only.error());
    // Comparing the printed form covers errors and unknowns as well as plain values. The
    // expression must give the same result twice, so a random one has to be reduced first, as in
    // uuidV4() != ''.
    EXPECT_EQ((*program)->Evaluate((*only)->activation()).DebugString(), v.DebugString()) << text;
    return v;
  }

  std::string ErrorOf(std::string_view text, std::string_view phase = graphenv::Execution) {
    ::cel::Value v = Eval(text, phase);
    // A value that is not an error, unknown included, comes back as text, so a failed expectation
    // prints what the expression gave instead.
    return v.is_error() ? v.error().Message() : "no error: " + v.DebugString();
  }

  Input input_ = Full();
  FakeBinder binder_;
};

TEST_F(BindingsTest, NamesAndAliases) {
  // A dotted text such as request.operationName can be answered by an alias of that full name.
  // Wrapping the struct in a list, as in [request][0].operationName, forces a field selection on
  // the struct value, so both routes are covered.
  for (const char* text : {
           "limit == 5 && vars.limit == 5 && request.variables.limit == 5",
           "vars.in == 'x' && request.variables.in == 'x'",
           // A variable named auth gets no bare alias: auth stays the caller.
           "vars.auth == 'shadow' && auth.uid == 'u1' && request.auth.uid == 'u1'",
           "auth.token.email == 'a@b' && request.auth.token.sub == 'u1'",
           "request.operationName == 'ListPosts' && [request][0].operationName == 'ListPosts'",
           "request.time == timestamp('2023-11-14T22:13:20Z') && [request][0].time == request.time",
           "[request][0].auth.uid == 'u1' && request.variables.owner == 'u1' && [request][0].variables.owner == 'u1'",
           "this.x == 1 && response.posts[0].title == 'a' && [response][0].posts.size() == 1",
           "owner == auth.uid",
       }) {
    ::cel::Value v = Eval(text);
    // An error or unknown is not true either, so each term of the conjunctions must hold.
    EXPECT_TRUE(v.is_true()) << text << ": " << v.DebugString();
  }
  // in is a keyword: readable only behind a prefix.
  EXPECT_THAT(ErrorOf("in == 'x'"), HasSubstr("Syntax error"));
  // Only the absence of an error is checked: the struct may be compared with null.
  EXPECT_THAT(ErrorOf("request == null"), HasSubstr("no error"));
}

TEST_F(BindingsTest, Caller) {
  binder_.user = nullptr;
  // Without a user, auth itself is readable and null; just reading a field below it fails. Clients
  // can therefore test for a caller before using it.
  EXPECT_TRUE(Eval("auth == null && request.auth == null && [request][0].auth == null").is_true());
  // The message repeats the name as the expression wrote it, auth.uid here and request.auth.token
  // below.
  EXPECT_EQ(ErrorOf("auth.uid == 'x'"), "cannot read auth.uid because the request is unauthenticated");
  EXPECT_EQ(ErrorOf("request.auth.token.x == 1"),
            "cannot read request.auth.token because the request is unauthenticated");
  // Still no user, but the admin flag selects a different message.
  binder_.admin = true;
  EXPECT_EQ(ErrorOf("request.auth.uid == 'x'"),
            "cannot read request.auth.uid because the admin request does not impersonate an end user");
}

TEST_F(BindingsTest, Variables) {
  // Owner is absent and limit has the wrong type, giving one missing and one invalid variable to
  // read.
  binder_.vars = std::make_shared<base::Object>(base::Object{{"limit", base::Value("five")}});
  ::cel::Value missing = Eval("vars.owner == 'x'");
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error().Message(), "$owner is missing");
  // The error's identity must survive the trip through CEL, not only its text, so that callers can
  // recognise a missing value with base::Is.
  EXPECT_TRUE(base::Is(missing.error(), graph::ErrMissing()));
  EXPECT_EQ(ErrorOf("limit == 5"), "is invalid Int: five");
  // The whole map is resolved against the definitions.
  EXPECT_THAT(ErrorOf("[vars].size() == 1"), HasSubstr("is missing"));

  // Dates are timestamps at midnight UTC, UUIDs 32 hex digits.
  input_ = Input().WithVars(value::Object({Entry("d", std::make_shared<CELOnlyType>(::cel::Type::Timestamp())),
                                           Entry("u", std::make_shared<CELOnlyType>(::cel::Type::String()))}));
  // CELOnlyType resolves a variable to itself, so the raw Date and UUID reach the conversion to
  // CEL values unchanged.
  binder_.vars = std::make_shared<base::Object>(
      base::Object{{"d", base::Value(base::Date{2024, 2, 29})},
                   {"u", base::Value(*base::UUID::Parse("123e4567-e89b-12d3-a456-426614174000"))}});
  EXPECT_TRUE(Eval("d == timestamp('2024-02-29T00:00:00Z') && u == '123e4567e89b12d3a456426614174000'").is_true());
}

TEST_F(BindingsTest, ValuesAreReadWhenTheExpressionReadsThem) {
  EXPECT_TRUE(Eval("auth.uid == 'u1'").is_true());
  // Eval has also bound every declared name once, so zero here shows that binding alone reads
  // neither the response nor the variables.
  EXPECT_EQ(binder_.response_reads, 0);
  EXPECT_EQ(binder_.variable_reads, 0);

  // Carries data and an error together, as when some earlier fields succeeded and another failed.
  binder_.response = graph::RunResult(base::Value(base::Object()), base::New("boom"));
  binder_.field = base::New("bad field");
  binder_.this_value = graph::ErrMissing();
  EXPECT_EQ(ErrorOf("[response].size() == 1"), "failed to retrieve response due earlier field error(s): boom");
  // Reports the field's own error, not "boom": reading one field does not depend on the state of
  // the whole response.
  EXPECT_EQ(ErrorOf("response.posts.size() == 0"), "response field posts errored earlier: bad field");
  ::cel::Value this_missing = Eval("this.x == 1");
  ASSERT_TRUE(this_missing.is_error());
  EXPECT_TRUE(base::Is(this_missing.error(), graph::ErrMissing()));
  // Failures of names the expression does not read fail nothing.
  EXPECT_TRUE(Eval("vars.limit == 5").is_true());
}

TEST_F(BindingsTest, Phases) {
  struct Case {
    const char* text;
    bool unknown;
  };
  // The binder still holds good values for all of these, so an unknown result comes from the
  // phase's patterns and not from absent data.
  for (const Case& c : {
           Case{"auth.uid == vars.owner", true},
           Case{"request.time > timestamp(0)", true},
           Case{"vars.limit < 10", true},
           Case{"request.variables.limit < 10", true},
           Case{"has(request.variables.limit)", true},
           Case{"[request][0].variables.limit < 10", true},
           Case{"has(response.posts)", true},
           Case{"auth == null", true},
           Case{"this.x == 1", true},
           Case{"response.posts.size() > 0", true},
           Case{"uuidV4() == ''", true},
           Case{"request.operationName == 'ListPosts'", false},
       }) {
    ::cel::Value v = Eval(c.text, graphenv::DryRun);
    EXPECT_EQ(v.is_unknown(), c.unknown) << c.text << ": " << v.DebugString();
  }
  // The bare name is not unknown: the dry run has no request variables.
  binder_.vars = std::make_shared<base::Object>();
  ::cel::Value bare = Eval("limit < 10", graphenv::DryRun);
  // An error and not an unknown: the patterns cover vars.limit and request.variables.limit but not
  // the bare alias, so the lookup really happens.
  ASSERT_TRUE(bare.is_error()) << bare.DebugString();
  EXPECT_EQ(bare.error().Message(), "$limit is missing");

  EXPECT_TRUE(Eval("this.x == 1", graphenv::Validation).is_unknown());
  EXPECT_TRUE(Eval("has(response.posts)", graphenv::Validation).is_unknown());
  binder_.vars = std::make_shared<base::Object>(base::Object{{"owner", base::Value("u1")}});
  // In this phase the caller, the variables and uuidV4() are already known.
  EXPECT_TRUE(Eval("vars.owner == auth.uid && uuidV4() != ''", graphenv::Validation).is_true());

  // The expression reads no name at all, so the failure must come from Bind itself.
  EXPECT_EQ(ErrorOf("1 == 1", graphenv::Format), "unknown CEL phase: Format");
  EXPECT_EQ(ErrorOf("1 == 1", ""), "unknown CEL phase: ");
}

// Writes a pattern as its variable, then each qualifier after a slash. The slash keeps apart what
// dots would blur: request.auth/uid is field uid of the variable request.auth, while
// request/auth/uid starts from request.
std::vector<std::string> Printed(const std::vector<::cel::AttributePattern>& patterns) {
  std::vector<std::string> out;
  for (const ::cel::AttributePattern& p : patterns) {
    std::string s = p.variable;
    for (const std::string& q : p.qualifiers) s += "/" + q;
    out.push_back(s);
  }
  return out;
}

TEST(BindingsPatternsTest, ExactListsPerPhase) {
  Input in = Input()
                 .WithVars(value::Object({Entry("owner", valuetest::String()), Entry("limit", valuetest::Int())}))
                 .WithThis(valuetest::Int(), true)
                 .WithResponse(value::Object({Entry("posts", Posts())}));
  // `this` needs one pattern, since an unknown variable makes its fields unknown too. Response is
  // marked field by field, once as the alias and once as a selection. The comparison below is
  // order-sensitive.
  std::vector<std::string> validation = {"this", "response.posts", "response/posts"};
  // Each value is listed under every split of its path into variable and qualifiers, because the
  // checker may resolve any dotted prefix to an alias. A form left out would let that spelling
  // read a value the phase does not have.
  std::vector<std::string> dry_run = {
      "request.time",       "request/time",        "auth",
      "auth.uid",           "auth/uid",            "auth.token",
      "auth/token",         "request.auth",        "request/auth",
      "request.auth.uid",   "request.auth/uid",    "request/auth/uid",
      "request.auth.token", "request.auth/token",  "request/auth/token",
      "vars.owner",         "vars/owner",          "request.variables.owner",
      "request.variables/owner", "request/variables/owner",
      "vars.limit",         "vars/limit",          "request.variables.limit",
      "request.variables/limit", "request/variables/limit",
  };
  dry_run.insert(dry_run.end(), validation.begin(), validation.end());
  EXPECT_EQ(Printed(in.UnknownPatterns(graphenv::DryRun)), dry_run);
  EXPECT_EQ(Printed(in.UnknownPatterns(graphenv::Validation)), validation);
  EXPECT_TRUE(in.UnknownPatterns(graphenv::Execution).empty());
  // The 15 are the time, auth and request.auth patterns; each variable adds five more, so the two
  // variables above make 25, and this and response bring it to 28.
  EXPECT_EQ(Printed(Input().UnknownPatterns(graphenv::DryRun)).size(), 15u);
  EXPECT_TRUE(Input().UnknownPatterns(graphenv::Validation).empty());
}

TEST(BindingsDeclarationsTest, Builders) {
  // Each With call returns a copy, so the earlier inputs must stay as they were while the later
  // ones keep what was already set.
  Input base = Input().WithThis(valuetest::Int(), true);
  Input with_vars = base.WithVars(value::Object({Entry("a", valuetest::Int())}));
  EXPECT_TRUE(with_vars.hasVars());
  EXPECT_FALSE(base.hasVars());
  EXPECT_TRUE(with_vars.thisNonNull());
  EXPECT_EQ(with_vars.this_(), valuetest::Int());
  // An object without fields still counts as a response; presence and emptiness are separate.
  Input with_response = with_vars.WithResponse(value::Object());
  EXPECT_TRUE(with_response.hasResponse() && with_response.hasVars());
  EXPECT_FALSE(with_vars.hasResponse());

  // Root fields share one list of the response's entries, each seeing the
  // entries before it: entries added to the list later stay out, the tail
  // follows the prefix.
  auto shared = std::make_shared<std::vector<value::ObjectEntry>>();
  shared->push_back(Entry("a", valuetest::Int()));
  Input first = with_vars.WithResponsePrefix(shared, 1, {Entry("literal", valuetest::String())});
  // A count of zero gives a response that is present but empty, as the first field of a level sees
  // it.
  Input none = with_vars.WithResponsePrefix(shared, 0);
  shared->push_back(Entry("b", valuetest::Int()));
  Input second = with_vars.WithResponsePrefix(shared, 2);
  auto names = [](const Input& in) {
    std::vector<std::string> out;
    for (const value::ObjectEntry& e : in.response().Entries) out.push_back(e.Name);
    return out;
  };
  // First read only now, after b was added. The count of 1 fixed at creation, not the list's
  // present size, decides where the prefix ends.
  EXPECT_THAT(names(first), testing::ElementsAre("a", "literal"));
  EXPECT_TRUE(none.hasResponse());
  EXPECT_THAT(names(none), testing::IsEmpty());
  EXPECT_THAT(names(second), testing::ElementsAre("a", "b"));
  // By now second has been read, so this checks the object already made, while the check on first
  // covered growth before the first read.
  shared->push_back(Entry("c", valuetest::Int()));
  EXPECT_THAT(names(second), testing::ElementsAre("a", "b"));
}

TEST(BindingsDeclarationsTest, DeclaredTypes) {
  auto env = Full().Declare(celenv::Base());
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto type_of = [&](const char* name) {
    // The result is null for an undeclared name, which type_of prints as "(none)".
    const ::cel::VariableDecl* d = (*env)->FindVariable(name);
    return d ? d->type.ToString() : "(none)";
  };
  EXPECT_EQ(type_of("request"), "qtx.request");
  EXPECT_EQ(type_of("this"), "qtx.this");
  EXPECT_EQ(type_of("response"), "qtx.response");
  EXPECT_EQ(type_of("request.auth.token"), "map(string, dyn)");
  // The String variable named auth has not replaced the caller's alias.
  EXPECT_EQ(type_of("auth"), "qtx.request.auth");
  EXPECT_EQ(type_of("vars"), "qtx.request.variables");
  EXPECT_EQ(type_of("vars.owner"), "string");
  EXPECT_EQ(type_of("limit"), ::cel::Type::Nullable(::cel::Type::Int()).ToString());
  EXPECT_EQ(type_of("response.posts"), ::cel::Type::Nullable(::cel::Type::List(::cel::Type::Struct("qtx.response.posts[]"))).ToString());
  // Declared, though no text can name it.
  EXPECT_EQ(type_of("in"), ::cel::Type::Nullable(::cel::Type::String()).ToString());
  EXPECT_EQ(type_of("auth.uid"), "string");

  // Without variables, this or response none of their names exist.
  auto bare = Input().Declare(celenv::Base());
  ASSERT_TRUE(bare.ok());
  for (const char* name : {"vars", "this", "response", "request.variables"}) {
    // request.variables is absent as well: the request struct gets that field only when the input
    // has variables.
    EXPECT_EQ((*bare)->FindVariable(name), nullptr) << name;
  }
  EXPECT_NE((*bare)->FindVariable("request.time"), nullptr);

  // A variable whose bare name is a standard identifier clashes.
  auto clash = Input().WithVars(value::Object({Entry("list", valuetest::Int())})).Declare(celenv::Base());
  // Unlike the words below, list is not reserved, so its bare alias is attempted and collides with
  // the standard type identifier.
  ASSERT_FALSE(clash.ok());
  EXPECT_THAT(clash.error().Message(), HasSubstr("overlapping identifier for name 'list'"));
  // Reserved words and names that mean something else get no bare alias.
  for (const char* word : {"int", "namespace", "dyn", "request", "this", "response", "vars", "auth"}) {
    auto env = Input().WithVars(value::Object({Entry(word, valuetest::Int())})).Declare(celenv::Base());
    ASSERT_TRUE(env.ok()) << word << ": " << env.error().Message();
    const ::cel::VariableDecl* d = (*env)->FindVariable(word);
    // The name may be undeclared or belong to something else, such as the caller for auth. The
    // nullable int type is the mark of the variable's own alias, which must not appear.
    EXPECT_TRUE(d == nullptr || d->type != ::cel::Type::Nullable(::cel::Type::Int())) << word;
  }

  // Without a process-wide default (as before start-up installs it) an
  // environment has no CEL environment at all.
  std::shared_ptr<const ::cel::Env> saved = engineenv::DefaultCELEnv();
  // Process-wide state: it must be put back before other tests run. The check in between is an
  // EXPECT, which does not return early, so the restore is reached even when it fails.
  engineenv::SetDefaultCELEnv(nullptr);
  engineenv::Builder b;
  EXPECT_THAT(Input().CompilingEnv(*b.Build()).error().Message(), HasSubstr("no CEL environment"));
  engineenv::SetDefaultCELEnv(saved);
  // Set on the builder itself, so the result does not depend on whether a default was installed.
  b.CELEnv = celenv::Base();
  EXPECT_TRUE(Input().CompilingEnv(*b.Build()).ok());
}

TEST(CELOnlyTypeTest, Operations) {
  CELOnlyType t(::cel::Type::Map(::cel::Type::String(), ::cel::Type::Dyn()));
  EXPECT_EQ(t.CELType(), t.Type);
  EXPECT_EQ(t.String(), "map(string, dyn)");
  // Even an ordinary int is refused, since no expression result may have this type.
  EXPECT_EQ(t.ParseCELResult(::cel::Value::Int(1)).error().Message(),
            "unimplemented ParseCELResult for type map(string, dyn) in CELOnlyType");
  base::Value v(base::Object{{"a", base::Value::Int(1)}});
  base::Result<base::Value> r = t.ResolveVar(request::Context(), v);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(base::DeepEqual(*r, v));
  // %T prints TypeName() and %v prints String().
  EXPECT_EQ(base::Sprintf("%T %v", t, t), "*bindings.CELOnlyType map(string, dyn)");
}

}  // namespace
}  // namespace tessaro::bindings
