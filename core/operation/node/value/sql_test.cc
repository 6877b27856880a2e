/*
 * Checks both roads by which a typed value reaches a query and what happens when such a value is
 * run in the engine instead. ToSQL writes a value inline when it has a fragment of its own and
 * otherwise binds it as a parameter, adding a cast when the data type has an SQL type. Building
 * the fragment exposes the parameter nodes, so the tests can run them and see the text that would
 * be bound. The small classes at the top supply values that have no fragment or an empty one.
 */
#include "core/operation/node/value/sql.h"

#include <gtest/gtest.h>

#include "core/operation/node/value/valuetest/valuetest.h"

namespace tessaro::value {
namespace {

using base::Value;

// A value without an SQL form of its own.
class Plain final : public value::Value {
 public:
  Plain(base::Value v, DataTypePtr type) : v_(std::move(v)), type_(std::move(type)) {}
  DataTypePtr DataType() const override { return type_; }
  graph::RunResult Run(const request::Context&) const override { return v_; }
  std::string_view TypeName() const override { return "*test.Plain"; }
  void Format(base::Printer& p, const base::FormatSpec&) const override { p.Write("plain"); }

 private:
  base::Value v_;
  DataTypePtr type_;
};

// An SQLValue whose own fragment is empty.
class NoOwnSQL final : public SQLValue {
 public:
  DataTypePtr DataType() const override { return valuetest::Int(); }
  graph::RunResult Run(const request::Context&) const override { return base::Value(int32_t{1}); }
  // The empty fragment sends ToSQL to the parameter form, so this value appears below as a cast
  // placeholder although it is an SQLValue.
  plansql::PlannedSQL ToSQL(const engineenv::Env&) const override { return {}; }
  std::string_view TypeName() const override { return "*test.NoOwnSQL"; }
  void Format(base::Printer& p, const base::FormatSpec&) const override { p.Write("noown"); }
};

graph::NodePtr Lit(base::Value v) { return std::make_shared<graph::Literal>(std::move(v)); }

TEST(ValueSQLTest, InlineOrParameter) {
  // A null pointer and the null value both come out as the SQL keyword, with no placeholder.
  const engineenv::Env& env = *engineenv::DefaultEnv();
  EXPECT_EQ(ToSQL(env, nullptr).String(), "null");
  EXPECT_EQ(ToSQL(env, Null()).String(), "null");
  // The node is null because inlining uses just the fragment. The quote inside the text is doubled
  // by the literal.
  auto lit = std::make_shared<SQLLiteral>(nullptr, plansql::StringLiteral("it's"), valuetest::String());
  EXPECT_EQ(ToSQL(env, lit).String(), "'it''s'");

  // A type with an SQL type and a formatter: a cast parameter computed by a
  // FormatParam over the value.
  auto big = std::make_shared<Plain>(base::Value(int64_t{5}), valuetest::Int64());
  base::Result<plansql::Template> t = ToSQL(env, big).Build();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->SQL, " $1 ::bigint");
  ASSERT_EQ(t->Params.size(), 1u);
  auto fp = std::dynamic_pointer_cast<const FormatParam>(t->Params[0]);
  ASSERT_NE(fp, nullptr);
  // The parameter wraps the very node that was passed in, so formatting waits until the node runs:
  // the int64 5 becomes the text "5", which the bigint cast reads back.
  EXPECT_EQ(fp->Node, big);
  EXPECT_EQ(fp->Run(request::Context())->string_value(), "5");

  struct Case {
    ValuePtr value;
    const char* want;
  };
  // The cast depends on the data type alone: a type without an SQL form and a null type both leave
  // the placeholder bare.
  std::vector<Case> cases = {
      {std::make_shared<Plain>(base::Value("a"), valuetest::String()), " $1 ::text"},
      {std::make_shared<Plain>(base::Value("a"), valuetest::NoSQL()), " $1 "},
      {std::make_shared<Plain>(base::Value("a"), nullptr), " $1 "},
      {std::make_shared<NoOwnSQL>(), " $1 ::integer"},
      {std::make_shared<Of>(Lit(base::Value("x")), std::make_shared<List>(valuetest::String())), " $1 ::text[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToSQL(env, c.value).String(), c.want) << base::Sprintf("%v", c.value);

  // Of binds its node, not itself; a list type always formats.
  graph::NodePtr inner = Lit(base::Value(base::List{base::Value("x")}));
  auto of = std::make_shared<Of>(inner, std::make_shared<List>(valuetest::String()));
  base::Result<plansql::Template> ot = ToSQL(env, of).Build();
  ASSERT_TRUE(ot.ok());
  auto list_param = std::dynamic_pointer_cast<const FormatParam>(ot->Params[0]);
  ASSERT_NE(list_param, nullptr);
  // Binding the inner node keeps the Of wrapper out of the parameter; the list formatter then
  // turns its result into an array literal.
  EXPECT_EQ(list_param->Node, inner);
  EXPECT_EQ(list_param->Run(request::Context())->string_value(), R"({"x"})");
  EXPECT_EQ(base::Sprintf("%v", of), "[x] (list of String)");
}

TEST(ValueSQLTest, RunningValuesThatExistAsSQL) {
  request::Context ctx;
  // With no node to fall back on, Run fails and quotes the SQL text in its message.
  SQLLiteral bare(nullptr, plansql::Format("now()"), valuetest::Timestamp());
  graph::RunResult r = bare.Run(ctx);
  EXPECT_TRUE(base::Is(r.error(), ErrCannotRunSQL()));
  EXPECT_EQ(r.error().Message(), "cannot run SQL expression in the engine: now()");

  base::Error boom = base::New("boom");
  SQLLiteral failing(
      std::make_shared<graph::Func>([boom](const request::Context&) -> graph::RunResult { return boom; }),
      plansql::Format("now()"), valuetest::Timestamp());
  graph::RunResult f = failing.Run(ctx);
  // The error must match both the general sentinel and the node's own failure, so callers can test
  // for either.
  EXPECT_TRUE(base::Is(f.error(), ErrCannotRunSQL()));
  EXPECT_TRUE(base::Is(f.error(), boom));
  EXPECT_EQ(f.error().Message(), "cannot run SQL expression in the engine: boom");
  // When a node is present its result is returned and the fragment plays no part, even with a null
  // data type.
  EXPECT_EQ(SQLLiteral(Lit(base::Value(3.5)), plansql::Format("3.5"), nullptr).Run(ctx)->float_value(), 3.5);

  // FormatParam passes both failures on unchanged.
  EXPECT_EQ(FormatParam(Lit(base::Value("x")), valuetest::Int64()).Run(ctx).error().Message(), "not an Int64: x");
  // Equality with the sentinel, not just a match through wrapping, shows that a missing variable
  // passes through untouched.
  EXPECT_EQ(FormatParam(std::make_shared<graph::Func>(
                            [](const request::Context&) -> graph::RunResult { return graph::ErrMissing(); }),
                        valuetest::Int64())
                .Run(ctx)
                .error(),
            graph::ErrMissing());
  EXPECT_EQ(FormatSQLParam(valuetest::String(), base::Value("a"))->string_value(), "a");
  EXPECT_TRUE(Null()->Run(ctx)->is_null());
  EXPECT_EQ(Null()->DataType(), nullptr);
}

}  // namespace
}  // namespace tessaro::value
