/*
 * Drives the variants from raw input to result: a variant type and a scalar give a template, the
 * template parses the input into a value or an update, and that is then run, turned into SQL or
 * printed as text. Problems met while parsing gather in the fixture's collector and are compared
 * as one ordered list, so the order of the parses within a test is part of what it expects. The
 * clock, the random bytes and the embedding generator are replaced by predictable ones where the
 * result would otherwise vary.
 */
#include "core/schema/model/scalar/literal/variants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_join.h"
#include "core/cel/env/env.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/execution/graph/time/time.h"
#include "core/execution/graph/vector/vector.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/templatetest/templatetest.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::literal {
namespace {

using template_::Raw;
using M = Raw::Map;
using L = Raw::List;

// Reads the bytes 0, 1, 2, … so that UUIDs are predictable.
class CountingSource final : public celenv::RandomSource {
 public:
  base::Error Read(std::span<uint8_t> out) override {
    // The counter carries over between calls: a first read of 16 bytes gives 00 to 0f, the next
    // one 10 to 1f. After 255 it wraps to 0.
    for (uint8_t& b : out) b = next_++;
    return base::Error();
  }

 private:
  uint8_t next_ = 0;
};

// GoogleTest builds a new fixture for each test, so the collector starts empty there. Within one
// test the messages pile up, and reading them does not clear them.
class VariantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    celenv::Init();
  }

  // The variant `kind` of `scalar` parsed from `raw` in `env`.
  std::any Parse(const template_::VariantTypePtr& kind, const scalar::ScalarPtr& s, Raw raw,
                 std::shared_ptr<const engineenv::Env> env = engineenv::DefaultEnv()) {
    // FillTemplate gives null for a scalar that lacks the variant. That counts as a failure here,
    // and the early return keeps the null from being dereferenced below; tests that expect a
    // missing variant call FillTemplate themselves.
    template_::DefPtr def = kind->FillTemplate(s);
    EXPECT_NE(def, nullptr) << kind->String();
    if (def == nullptr) return {};
    return template_::VariableOrParseD({std::move(env), {}}, c_.Reporter(), *def, raw);
  }
  value::ValuePtr ParseValue(const template_::VariantTypePtr& kind, const scalar::ScalarPtr& s, Raw raw,
                             std::shared_ptr<const engineenv::Env> env = engineenv::DefaultEnv()) {
    // An empty any means the parse gave no value and comes out as nullptr. The cast throws if the
    // any holds another type, so updates, which are no ValuePtr, have to go through Parse and
    // Transforms instead.
    std::any v = Parse(kind, s, std::move(raw), std::move(env));
    if (!v.has_value()) return nullptr;
    return std::any_cast<value::ValuePtr>(v);
  }
  std::vector<std::string> Messages() const { return c_.Messages(); }

  templatetest::Collector c_;
};

// A request being executed in the default environment.
request::Context Executing() {
  // The request is a fresh one without variables. The context is layered from the inside out:
  // environment, request data, then the phase.
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<request::Request>();
  return graphenv::WithPhase(graphrequest::WithData(graphenv::With({}, engineenv::DefaultEnv()), data),
                             graphenv::Execution);
}

// Flags that are not listed keep the builder's defaults. EnvWith({}) therefore gives an
// environment without a vector generator and without in-database embedding.
std::shared_ptr<const engineenv::Env> EnvWith(std::initializer_list<std::pair<std::string, bool>> flags,
                                              std::shared_ptr<engineenv::EmbeddingGenerator> generator = nullptr,
                                              bool in_database = false) {
  engineenv::Builder b;
  for (const auto& [flag, on] : flags) b.Previews.Set(flag, on);
  b.VectorGenerator = std::move(generator);
  b.EnableHalvornMLIntegration = in_database;
  return b.Build();
}

// ---- expressions ----

TEST_F(VariantsTest, UUIDShortCuts) {
  const engineenv::Env& env = *engineenv::DefaultEnv();
  // The source lives in the context, so the two runs made with ctx below share its counter;
  // swapping them would swap the expected digits.
  request::Context ctx = celenv::WithRandomSource({}, std::make_shared<CountingSource>());

  value::ValuePtr id = ParseValue(servervalue::ExprServerValue(), scalar::UUID(), Raw("uuidV4()"));
  ASSERT_NE(dynamic_cast<const GenerateUUIDV4In*>(id.get()), nullptr);
  EXPECT_EQ(value::ToSQL(env, id).String(), "uuid_generate_v4()");
  // The run draws the bytes 00 to 0f. The version replaces the high half of byte 6, so 06 becomes
  // 46, and the variant sets the top two bits of byte 8 to 10, so 08 becomes 88.
  graph::RunResult run = id->Run(ctx);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // Version 4, RFC 4122 variant, from the context's source.
  EXPECT_EQ(celenv::CanonicalUUIDString(run->uuid_value()),
            "00010203040546078809"
            "0a0b0c0d0e0f");
  // Without a source of its own: the system's, new every run.
  EXPECT_NE(id->Run({})->uuid_value(), id->Run({})->uuid_value());

  value::ValuePtr text = ParseValue(servervalue::ExprServerValue(), scalar::String(), Raw("uuidV4()"));
  ASSERT_NE(dynamic_cast<const StringifyUUID*>(text.get()), nullptr);
  EXPECT_EQ(text->DataType(), scalar::String());
  EXPECT_EQ(value::ToSQL(env, text).String(), "replace((uuid_generate_v4())::text, '-'::text, ''::text)");
  // This run goes on with the bytes 10 to 1f: byte 6 turns from 16 into 46 and byte 8 from 18 into
  // 98.
  run = text->Run(ctx);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->string_value(), "101112131415461798191a1b1c1d1e1f");

  // Only the exact text is the short-cut.
  for (const char* other : {" uuidV4()", "uuidV4( )", "uuidV4() + ''"}) {
    value::ValuePtr v = ParseValue(servervalue::ExprServerValue(), scalar::String(), Raw(other));
    ASSERT_NE(v, nullptr) << other;
    // The type name shows that the text took the CEL path instead of the short-cut. The CEL
    // function gives 32 characters as well, so the length alone would not tell the two apart.
    EXPECT_EQ(v->TypeName(), "*value.Of") << other;
    graph::RunResult r = v->Run(Executing());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->string_value().size(), 32u) << other;
  }
  EXPECT_THAT(Messages(), testing::IsEmpty());

  // A stringified value that is no UUID.
  StringifyUUID wrong(std::make_shared<const String>("x"));
  EXPECT_EQ(wrong.Run({}).error().Message(), "expected uuid.UUID, got string x");
}

TEST_F(VariantsTest, Expressions) {
  value::ValuePtr sum = ParseValue(servervalue::ExprServerValue(), scalar::Int(), Raw("1 + 2"));
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->DataType(), scalar::Int());
  graph::RunResult r = sum->Run(Executing());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // CEL integers have 64 bits, so %T shows that the result was converted to the int32 of the Int
  // scalar.
  EXPECT_EQ(base::Sprintf("%T %v", *r, *r), "int32 3");

  // Not a string: each input names itself (Date's without its underscore).
  for (const char* scalar : {"Int", "Date", "Any", "Timestamp"}) {
    EXPECT_EQ(ParseValue(servervalue::ExprServerValue(), scalar::Scalar::Named(scalar), Raw(5)), nullptr);
  }
  // The incomplete expression is refused while parsing: there is no value whose run could fail
  // later.
  EXPECT_EQ(ParseValue(servervalue::ExprServerValue(), scalar::Int(), Raw("1 +")), nullptr);
  std::vector<std::string> m = Messages();
  // An assertion rather than an expectation, because the indexing below needs the five entries:
  // four inputs of the wrong type and one that does not compile.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], "(: Int_Expr): Int_Expr expect string, but is int64 5");
  // The two spellings come from different places: the prefix carries the name of the input type,
  // the text after it the name handed to ExprParser.
  EXPECT_EQ(m[1], "(: Date_Expr): DateExpr expect string, but is int64 5");
  EXPECT_EQ(m[2], "(: Any_Expr): Any_Expr expect string, but is int64 5");
  EXPECT_EQ(m[3], "(: Timestamp_Expr): Timestamp_Expr expect string, but is int64 5");
  // Just the beginning is compared; what follows is the compiler's own message.
  EXPECT_THAT(m[4], testing::StartsWith("(: Int_Expr): Failed to compile int expression \"1 +\": "));
  // Vector has no expression input.
  EXPECT_EQ(servervalue::ExprServerValue()->FillTemplate(scalar::Vector()), nullptr);
}

// ---- relative times ----

TEST_F(VariantsTest, RelativeTimes) {
  // `now` and `today` are taken from the ServerNow of the request data rather than from the clock,
  // which keeps the expected results fixed.
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<request::Request>();
  // Thursday 2024-02-29 12:34:56.789 UTC.
  data->ServerNow = base::Timestamp{absl::FromUnixMillis(1709210096789), 0};
  request::Context ctx = graphrequest::WithData({}, data);
  // A failed parse or run comes back as text too, so it shows up in the comparison instead of
  // crashing the test. Dates are not timestamps here and are printed with %v.
  auto run = [&](const template_::VariantTypePtr& kind, const scalar::ScalarPtr& s, M input) -> std::string {
    value::ValuePtr v = ParseValue(kind, s, Raw(std::move(input)));
    if (v == nullptr) return "<none>";
    graph::RunResult r = v->Run(ctx);
    if (!r.ok()) return "error: " + r.error().Message();
    return r->is_timestamp() ? r->timestamp_value().RFC3339Micro() : base::Sprintf("%v", *r);
  };
  auto time = servervalue::RelativeTimeServerValue();
  auto date = servervalue::RelativeDateServerValue();
  EXPECT_EQ(run(time, scalar::Timestamp(), {{"now", Raw(true)}}), "2024-02-29T12:34:56.789000Z");
  // Seven days before the 29th is 2024-02-22T12:34:56.789, and DAY takes that back to midnight
  // UTC.
  EXPECT_EQ(run(time, scalar::Timestamp(),
                {{"now", Raw(true)}, {"sub", Raw(M{{"days", Raw(7)}})}, {"truncateTo", Raw("DAY")}}),
            "2024-02-22T00:00:00.000000Z");
  // Weeks begin on Monday: Thursday the 29th goes back to the 26th.
  EXPECT_EQ(run(time, scalar::Timestamp(), {{"now", Raw(true)}, {"truncateTo", Raw("WEEK")}}),
            "2024-02-26T00:00:00.000000Z");
  // Months are added to the calendar fields and the overflow is carried on, not cut to the end of
  // the month: January 31 plus one month is February 31, which in a leap year is March 2. The two
  // hours then turn 10:00 into 12:00.
  EXPECT_EQ(run(time, scalar::Timestamp(),
                {{"at", Raw("2024-01-31T10:00:00Z")}, {"add", Raw(M{{"months", Raw(1)}, {"hours", Raw(2)}})}}),
            "2024-03-02T12:00:00.000000Z");
  EXPECT_EQ(run(date, scalar::Date(), {{"today", Raw(true)}, {"sub", Raw(M{{"days", Raw(1)}})}}), "2024-02-28");
  // The units of one duration add up: 1 week and 1 day are 8 days, and February 29 plus 8 days is
  // March 8.
  EXPECT_EQ(run(date, scalar::Date(), {{"today", Raw(true)}, {"add", Raw(M{{"weeks", Raw(1)}, {"days", Raw(1)}})}}),
            "2024-03-08");
  EXPECT_EQ(run(date, scalar::Date(), {{"on", Raw("2024-05-17")}, {"truncateTo", Raw("MONTH")}}), "2024-05-01");
  EXPECT_THAT(Messages(), testing::IsEmpty());
}

TEST_F(VariantsTest, RelativeTimeProblems) {
  auto time = servervalue::RelativeTimeServerValue();
  auto date = servervalue::RelativeDateServerValue();
  // Problems are reported, the value still made.
  EXPECT_NE(ParseValue(time, scalar::Timestamp(), Raw(M{{"now", Raw(true)}, {"at", Raw("2024-01-01T00:00:00Z")}})),
            nullptr);
  // The results of this and the following bare calls are dropped; the calls are made for the
  // messages they leave, one per input.
  ParseValue(time, scalar::Timestamp(), Raw(M{}));
  ParseValue(date, scalar::Date(), Raw(M{}));
  // A false `now` still counts as set: it brings the complaint about the false, but not the one
  // that now or at must be set.
  ParseValue(time, scalar::Timestamp(), Raw(M{{"now", Raw(false)}}));
  // An unknown unit still counts as a key, so this duration is not reported as empty as well; the
  // one on the next line is.
  ParseValue(time, scalar::Timestamp(), Raw(M{{"now", Raw(true)}, {"add", Raw(M{{"fortnights", Raw(1)}})}}));
  ParseValue(time, scalar::Timestamp(), Raw(M{{"now", Raw(true)}, {"add", Raw(M{})}}));
  ParseValue(time, scalar::Timestamp(), Raw(M{{"now", Raw(true)}, {"extra", Raw(1)}}));
  // Dates truncate to weeks, months and years only.
  ParseValue(date, scalar::Date(), Raw(M{{"today", Raw(true)}, {"truncateTo", Raw("DAY")}}));
  // Input that is no object at all leaves nothing to build on, so here, unlike above, there is no
  // value.
  EXPECT_EQ(ParseValue(time, scalar::Timestamp(), Raw("now")), nullptr);
  // ElementsAre wants exactly these nine messages in the order of the nine inputs, so a second
  // message for one input would fail it too.
  EXPECT_THAT(
      Messages(),
      testing::ElementsAre(
          "(: Timestamp_Relative): only one of (now, at) can be set",
          "(: Timestamp_Relative): one of (now, at) must be set", "(: Date_Relative): one of (today, on) must be set",
          "(now: Boolean): expect only true, but got false", "(add.fortnights: Int): unexpected interval: fortnights",
          "(add: Timestamp_Relative): must not be empty", "(: Timestamp_Relative): unknown key extra",
          testing::HasSubstr("got DAY as Date_Interval, expect WEEK, MONTH or YEAR"),
          "(: Timestamp_Relative): Timestamp_Relative expected an input object (map[string]interface {}) "
          "but was string now"));
}

// ---- updates ----

// The transforms of a parsed update: "Inc(1) Dec(2)".
std::string Transforms(const std::any& v) {
  if (!v.has_value()) return "<none>";
  const auto& u = std::any_cast<const std::shared_ptr<data::Update>&>(v);
  std::string out;
  for (const data::TransformPtr& t : u->Transforms) {
    // The question mark stays when a transform is none of the six kinds tried below.
    std::string_view name = "?";
    value::ValuePtr val;
    // A dynamic_cast of a pointer gives null for another kind, so a line that does not match
    // changes nothing. The comma keeps both assignments under the one if.
    if (auto* x = dynamic_cast<const data::Inc*>(t.get())) name = "Inc", val = x->Val;
    if (auto* x = dynamic_cast<const data::Dec*>(t.get())) name = "Dec", val = x->Val;
    if (auto* x = dynamic_cast<const data::Prepend*>(t.get())) name = "Prepend", val = x->Val;
    if (auto* x = dynamic_cast<const data::Append*>(t.get())) name = "Append", val = x->Val;
    if (auto* x = dynamic_cast<const data::Add*>(t.get())) name = "Add", val = x->Val;
    if (auto* x = dynamic_cast<const data::Remove*>(t.get())) name = "Remove", val = x->Val;
    std::string text = base::Sprintf("%v", val);
    // A duration is printed from its deltas, as in "3 * hours". One without deltas gives an empty
    // text, and the transform then reads "Inc()".
    if (auto* d = dynamic_cast<const graphtime::DurationValue*>(val.get())) text = absl::StrJoin(d->deltas(), " + ");
    out += base::Sprintf("%s%s(%s)", out.empty() ? "" : " ", name, text);
  }
  return out;
}

TEST_F(VariantsTest, Updates) {
  // The cases are parsed in the default environment and in this one, since the flag decides
  // whether two transforms may stand in one update.
  auto off = EnvWith({{"transform_oneof", false}});
  auto update = transform::UpdateTransform();
  auto list = transform::ListUpdateTransform();
  struct Case {
    template_::VariantTypePtr kind;
    scalar::ScalarPtr s;
    M input;
    std::string on;   // transform_oneof on (the default)
    std::string off;  // switched off
  };
  // With the flag on, two transforms in one input are refused. With it off, inc and dec of an Int
  // are both kept, in that order, and so are prepend and append; inc and dec of a Date, and append
  // with add, are refused either way.
  const std::vector<Case> cases = {
      {update, scalar::Int(), {{"inc", Raw(1)}}, "Inc(1)", "Inc(1)"},
      {update, scalar::Int(), {{"inc", Raw(1)}, {"dec", Raw(2)}}, "<none>", "Inc(1) Dec(2)"},
      {update, scalar::Float(), {{"dec", Raw(0.5)}}, "Dec(0.5)", "Dec(0.5)"},
      {update, scalar::Int64(), {}, "", ""},
      {update,
       scalar::Date(),
       {{"inc", Raw(M{{"days", Raw(1)}})}, {"dec", Raw(M{{"days", Raw(2)}})}},
       "<none>",
       "<none>"},
      {update, scalar::Timestamp(), {{"dec", Raw(M{{"hours", Raw(3)}})}}, "Dec(3 * hours)", "Dec(3 * hours)"},
      // Date_Duration declares four units; the parser reads all eight.
      {update, scalar::Date(), {{"inc", Raw(M{{"hours", Raw(1)}})}}, "Inc(1 * hours)", "Inc(1 * hours)"},
      {list,
       scalar::String(),
       {{"prepend", Raw(L{Raw("a")})}, {"append", Raw(L{Raw("b")})}},
       "<none>",
       "Prepend({[a] String}) Append({[b] String})"},
      {list, scalar::String(), {{"append", Raw(L{Raw("b")})}, {"add", Raw(L{Raw("c")})}}, "<none>", "<none>"},
      {list, scalar::Int(), {{"remove", Raw(L{Raw(1), Raw(2)})}}, "Remove({[1 2] Int})", "Remove({[1 2] Int})"},
  };
  // Both parses report to the same collector, the default environment first, so the messages come
  // case by case and, within a case, on before off.
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%v %v", c.s, Raw(c.input)));
    EXPECT_EQ(Transforms(Parse(c.kind, c.s, Raw(c.input))), c.on);
    EXPECT_EQ(Transforms(Parse(c.kind, c.s, Raw(c.input), off)), c.off);
  }
  // Six messages: inputs refused under one setting leave one (Int, prepend with append), and
  // inputs refused under both leave two (Date, append with add).
  EXPECT_THAT(
      Messages(),
      testing::ElementsAre(
          "(: Int_Update): Int_Update can contain one of inc or dec, but not both. To use multiple transforms, pass in "
          "a list of Int_Update",
          testing::HasSubstr("Date_Update can contain one of inc or dec"),
          testing::HasSubstr("Date_Update can contain one of inc or dec"),
          "(: String_ListUpdate): String_ListUpdate can contain one of prepend, append, add, or remove, but not "
          "multiple. To use multiple transforms, pass in a list of String_ListUpdate",
          testing::HasSubstr("String_ListUpdate can contain one of"),
          testing::HasSubstr("String_ListUpdate can contain one of")));
}

TEST_F(VariantsTest, UpdateProblems) {
  auto update = transform::UpdateTransform();
  // After a conflict the keys not read yet are unknown.
  EXPECT_EQ(Transforms(Parse(transform::ListUpdateTransform(), scalar::String(),
                             Raw(M{{"prepend", Raw(L{Raw("a")})}, {"add", Raw(L{Raw("b")})}, {"remove", Raw(L{})}}))),
            "<none>");
  // The declared input has no expressions, but raw maps may carry them.
  EXPECT_EQ(Transforms(Parse(update, scalar::Int(), Raw(M{{"inc", Raw(1)}, {"inc_expr", Raw("2")}}))), "Inc(1)");
  // An expression is kept as a CEL value and not computed while parsing, so the text begins with
  // "Dec(CEL(" instead of showing a 2.
  std::any expr = Parse(update, scalar::Int(), Raw(M{{"dec_expr", Raw("1 + 1")}}));
  EXPECT_THAT(Transforms(expr), testing::StartsWith("Dec(CEL("));
  // The empty duration is reported, yet the transform is made, without deltas.
  EXPECT_EQ(Transforms(Parse(update, scalar::Timestamp(), Raw(M{{"inc", Raw(M{})}}))), "Inc()");
  EXPECT_EQ(Transforms(Parse(update, scalar::Int(), Raw(5))), "<none>");
  // The unknown key is reported and skipped, which leaves an update without transforms; the plain
  // number on the line above gives no update at all.
  EXPECT_EQ(Transforms(Parse(update, scalar::Int(), Raw(M{{"set", Raw(5)}}))), "");
  EXPECT_THAT(Messages(),
              testing::ElementsAre(testing::HasSubstr("String_ListUpdate can contain one of"),
                                   "(: String_ListUpdate): unknown key remove",
                                   "(: Int_Update): only one of (inc, inc_expr) may be set",
                                   "(inc: Timestamp_Update): must not be empty",
                                   "(: Int_Update): Int_Update expected an input object (map[string]interface {}) but "
                                   "was int64 5",
                                   "(: Int_Update): unknown key set"));
  // Vector has no update input, String no single-value one.
  EXPECT_EQ(update->FillTemplate(scalar::Vector()), nullptr);
  EXPECT_EQ(update->FillTemplate(scalar::String()), nullptr);
}

// ---- embeddings ----

TEST_F(VariantsTest, Embeddings) {
  // Counts the calls of the generator, so that the test can show when it was not reached; an error
  // message alone would not prove that.
  int calls = 0;
  auto generator = std::make_shared<graphvector::GenerateFunc>([&](const request::Context&, std::string_view model,
                                                                   std::string_view text) -> base::Result<base::List> {
    ++calls;
    // A list holding a string, to reach the check that the elements are numbers.
    if (text == "bad") return base::List{base::Value("x")};
    // The two lengths stand in for an embedding and show that both arguments arrived in the right
    // order: "quorvel@003" and "hello" give [11 5].
    return base::List{base::Value(static_cast<double>(model.size())), base::Value(static_cast<double>(text.size()))};
  });
  auto embed = servervalue::EmbedServerValue();
  M input = {{"model", Raw("quorvel@003")}, {"text", Raw("hello")}};

  // In the database: the SQL calls embedding(), nothing is generated.
  auto in_db = EnvWith({}, generator, true);
  value::ValuePtr v = ParseValue(embed, scalar::Vector(), Raw(input), in_db);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->DataType(), scalar::Vector());
  EXPECT_EQ(base::Sprintf("%v", v), "embedding(quorvel@003, hello)");
  EXPECT_EQ(value::ToSQL(*in_db, v).String(), "embedding('quorvel@003', 'hello')::vector");

  // Otherwise bound as a parameter, generated only while executing.
  auto with_generator = EnvWith({}, generator);
  // This is the value parsed for the in-database environment. The SQL depends on the environment
  // handed to ToSQL, not on the one it was parsed in.
  EXPECT_EQ(value::ToSQL(*with_generator, v).String(), " $1 ::vector");
  request::Context ctx = graphenv::With({}, with_generator);
  // A generator is present here; it is the phase that keeps it from being found, with the same
  // message as when there is none.
  EXPECT_EQ(v->Run(graphenv::WithPhase(ctx, graphenv::Format)).error().Message(), "vector generator is not found");
  EXPECT_EQ(v->Run(graphenv::WithPhase(ctx, graphenv::DryRun)).error().Message(), "vector generator is not found");
  EXPECT_EQ(calls, 0);
  graph::RunResult r = v->Run(graphenv::WithPhase(ctx, graphenv::Execution));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(base::Sprintf("%v", *r), "[11 5]");
  EXPECT_EQ(calls, 1);
  // The opposite case: the phase is right, but the environment has no generator.
  request::Context no_generator = graphenv::WithPhase(graphenv::With({}, EnvWith({})), graphenv::Execution);
  EXPECT_EQ(v->Run(no_generator).error().Message(), "vector generator is not found");

  // What the generator gives must be numbers.
  GenerateEmbedding bad(std::make_shared<const String>("m"), std::make_shared<const String>("bad"));
  EXPECT_THAT(bad.Run(graphenv::WithPhase(ctx, graphenv::Execution)).error().Message(),
              testing::HasSubstr("unexpected value: x"));
  // A model name from a variable is checked when it runs, before any call.
  calls = 0;
  // Built by hand, so the name has not passed the check made on a literal while parsing and Run
  // has to refuse it. It breaks two rules: it starts with a dot and contains slashes.
  GenerateEmbedding traversal(std::make_shared<const String>("../../models/x"), std::make_shared<const String>("t"));
  EXPECT_EQ(traversal.Run(graphenv::WithPhase(ctx, graphenv::Execution)).error().Message(),
            "invalid embedding model name \"../../models/x\": a model name is 1 to 128 letters, digits, '.', '_', "
            "'@' or '-', starting with a letter or digit");
  // A null model makes the run answer with ErrMissing, again before the generator is called.
  GenerateEmbedding missing(nullptr, std::make_shared<const String>("t"));
  EXPECT_EQ(missing.Run(graphenv::WithPhase(ctx, graphenv::Execution)).error(), graph::ErrMissing());
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(Messages(), testing::IsEmpty());
}

TEST_F(VariantsTest, EmbeddingInputProblems) {
  auto embed = servervalue::EmbedServerValue();
  // One input with two problems: the unknown key is reported first, the missing text after it, and
  // a value is still made.
  EXPECT_NE(ParseValue(embed, scalar::Vector(), Raw(M{{"model", Raw("quorvel@003")}, {"x", Raw(1)}})), nullptr);
  ParseValue(embed, scalar::Vector(), Raw(M{{"model", Raw("a/b")}, {"text", Raw("t")}}));
  // One character over the limit. The name of 128 characters on the next line is just within it
  // and leaves no message.
  ParseValue(embed, scalar::Vector(), Raw(M{{"model", Raw(std::string(129, 'a'))}, {"text", Raw("t")}}));
  ParseValue(embed, scalar::Vector(), Raw(M{{"model", Raw(std::string(128, 'a'))}, {"text", Raw("t")}}));
  // A list is no input object, so there is neither a value nor a complaint about missing keys.
  EXPECT_EQ(ParseValue(embed, scalar::Vector(), Raw(L{})), nullptr);
  EXPECT_THAT(Messages(),
              testing::ElementsAre("(: Vector_Embed): unknown key x", "(text: Vector_Embed): missing required key",
                                   testing::StartsWith("(model: String): invalid embedding model name \"a/b\""),
                                   testing::StartsWith("(model: String): invalid embedding model name \"aaaa"),
                                   "(: Vector_Embed): Vector_Embed expected an input object (map[string]interface {}) "
                                   "but was []interface {} []"));
  // The function returns an error, which is true when there is one, so false means that the name
  // was accepted.
  for (const char* ok : {"quorvel@003", "quorvel-004", "text_embed.v2"}) EXPECT_FALSE(ValidateEmbeddingModel(ok)) << ok;
  // The empty name fails on its length. The names made of permitted characters, such as "..",
  // ".x", "-x" and "@3", fail on the first one, and "ä" fails because letters outside ASCII do not
  // count.
  for (const char* bad : {"", "a b", "a%2Fb", "a?b", "a#b", "ä", "..", ".", ".x", "-x", "@3"}) {
    EXPECT_TRUE(ValidateEmbeddingModel(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaro::literal
