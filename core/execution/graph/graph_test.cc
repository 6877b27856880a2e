/*
 * Pins down how the structural nodes run, fail and print, and how Cast and As turn a node's value
 * into a typed one. Small helper nodes that yield a value, fail or count their runs are put
 * together into graphs and run with an empty request context. Errors are compared either by
 * identity, where callers depend on the sentinel, or by their exact text. The printing tests hold
 * the type names and punctuation fixed.
 */
#include "core/execution/graph/graph.h"

#include <gtest/gtest.h>

#include "core/ev/ev.h"
#include "core/execution/graph/as.h"

namespace tessaro::graph {
namespace {

NodePtr Lit(base::Value v) { return std::make_shared<Literal>(std::move(v)); }
NodePtr Fail(base::Error err) {
  return std::make_shared<Func>([err](const request::Context&) -> RunResult { return err; });
}
// A node that counts its runs and yields `v`.
NodePtr Counting(int* runs, RunResult result) {
  // The counter is captured as a pointer and must outlive the node; the result is copied in, so
  // each run returns the same one.
  return std::make_shared<Func>([runs, result](const request::Context&) {
    ++*runs;
    return result;
  });
}

TEST(GraphTest, SentinelTexts) {
  EXPECT_EQ(ErrMissing().Message(), "is missing");
  EXPECT_EQ(ErrNull().Message(), "is null");
  EXPECT_EQ(ErrAborted().Message(), "(aborted)");
  EXPECT_EQ(ErrRolledBack().Message(), "(rolled back)");
  EXPECT_EQ(ErrMissing(), ErrMissing());
}

TEST(GraphTest, AnyExist) {
  request::Context ctx;
  base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    NodeList nodes;
    RunResult want;
  };
  // In the last case the missing node is skipped, boom ends the run, and the literal after it
  // cannot turn the answer into true.
  std::vector<Case> cases = {
      {"empty", {}, base::Value(false)},
      {"all missing", {Fail(ErrMissing()), Fail(ErrMissing())}, base::Value(false)},
      {"null counts as a value", {Fail(ErrMissing()), Lit(base::Value())}, base::Value(true)},
      {"other error stops", {Fail(ErrMissing()), Fail(boom), Lit(base::Value(1))}, boom},
  };
  for (const Case& c : cases) {
    RunResult got = AnyExist(c.nodes).Run(ctx);
    // Both halves of the result are compared, so a failure must also come with a null value.
    EXPECT_EQ(got.error(), c.want.error()) << c.name;
    EXPECT_TRUE(base::DeepEqual(got.value(), c.want.value())) << c.name;
  }
  // A wrapped "is missing" is another error, not absence.
  base::Error wrapped = base::Errorf("x: %w", ErrMissing());
  EXPECT_EQ(AnyExist({Fail(wrapped)}).Run(ctx).error(), wrapped);
}

TEST(GraphTest, Field) {
  request::Context ctx;
  // Key "a" is present but null and "b" holds 2, which lets the test tell a null value from an
  // absent key such as "zz".
  NodePtr obj = Lit(base::Value(base::Object{{"a", base::Value()}, {"b", base::Value(int32_t{2})}}));
  RunResult null_key = Field::Make(obj, "a")->Run(ctx);
  ASSERT_TRUE(null_key.ok());
  EXPECT_TRUE(null_key->is_null());
  EXPECT_EQ(Field::Make(obj, "b")->Run(ctx)->int_value(), 2);
  EXPECT_EQ(Field::Make(obj, "zz")->Run(ctx).error(), ErrMissing());
  EXPECT_EQ(Field::Make(Lit(base::Value()), "a")->Run(ctx).error(), ErrMissing());
  base::Error boom = base::New("boom");
  EXPECT_EQ(Field::Make(Fail(boom), "a")->Run(ctx).error(), boom);
  EXPECT_EQ(Field::Make(Lit(base::Value(int32_t{5})), "a")->Run(ctx).error().Message(),
            "cannot fetch field \"a\" of int32 5");
  // Printing does not run the nodes: the outer field prints its inner field's text and adds ".b",
  // although running it would give ErrMissing because "a" is null.
  EXPECT_EQ(base::Sprintf("%v|%T", Field::Make(Field::Make(obj, "a"), "b"), Field::Make(obj, "a")),
            "map[a:<nil> b:2].a.b|*graph.Field");
}

TEST(GraphTest, AllRunsEveryNodeAndSequenceStopsAtTheFirstFailure) {
  request::Context ctx;
  int runs = 0;
  NodeList nodes = {Counting(&runs, base::New("first")), Counting(&runs, base::Value(1)),
                    Counting(&runs, base::New("second"))};
  RunResult all = All(nodes).Run(ctx);
  // The first node fails, yet all three run; the two failures are then listed in node order.
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(all->is_null());
  const ev::ErrorList* errs = graphql::AsErrorList(all.error());
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->size(), 2u);
  EXPECT_EQ((*errs)[0]->message, "first");
  EXPECT_EQ((*errs)[1]->message, "second");
  EXPECT_TRUE(All({Lit(base::Value(1))}).Run(ctx).ok());

  runs = 0;
  RunResult seq =
      Sequence({Counting(&runs, base::Value(1)), Counting(&runs, base::New("stop")), Counting(&runs, base::Value(2))})
          .Run(ctx);
  // The second node fails, so the third is not run and the count stays at 2.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seq.error().Message(), "stop");
  RunResult ok = Sequence({Lit(base::Value(1))}).Run(ctx);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->is_null());
}

TEST(GraphTest, CastHasNoConversionBetweenKinds) {
  // The value 5 would fit an int32, but Cast goes by the stored kind and not by the number.
  EXPECT_EQ(Cast<int32_t>(base::Value(int64_t{5})).error().Message(), "should be int32 got int64 5");
  base::Value date(base::Date{2024, 1, 31});
  EXPECT_EQ(Cast<base::Timestamp>(date).error().Message(), "should be time.Time got civil.Date 2024-01-31");
  EXPECT_EQ(Cast<std::string>(base::Value()).error(), ErrNull());
  // Null is refused even when the wanted type is base::Value itself, which accepts the string
  // further down.
  EXPECT_EQ(Cast<base::Value>(base::Value()).error(), ErrNull());
  EXPECT_EQ(*Cast<int64_t>(base::Value(int64_t{5})), 5);
  EXPECT_EQ(Cast<ObjectRef>(base::Value(base::List{})).error().Message(),
            "should be map[string]interface {} got []interface {} []");
  auto obj = std::make_shared<base::Object>();
  EXPECT_EQ(*Cast<ObjectRef>(base::Value(obj)), obj);  // by reference
  EXPECT_TRUE(Cast<base::Value>(base::Value("x")).ok());

  request::Context ctx;
  // A node reference that is null reads as missing, the same as a node that reports ErrMissing.
  EXPECT_EQ(As<std::string>(ctx, nullptr).error(), ErrMissing());
  EXPECT_EQ(As<std::string>(ctx, Fail(ErrMissing())).error(), ErrMissing());
  EXPECT_EQ(*As<std::string>(ctx, Lit(base::Value("t"))), "t");
}

TEST(GraphTest, NewGivesEachRunItsOwnValue) {
  request::Context ctx;
  auto n = New::Make([] { return base::Value(base::List{base::Value(1)}); });
  base::Value a = *n->Run(ctx);
  // The change is made to the first run's list only; the next run calls the function again and
  // gets a list with one element.
  a.list()->push_back(base::Value(2));
  EXPECT_EQ(n->Run(ctx)->list()->size(), 1u);
  // A literal hands out the same value.
  auto lit = std::make_shared<Literal>(base::Value(base::List{}));
  EXPECT_EQ(lit->Run(ctx)->list(), lit->Run(ctx)->list());
}

TEST(GraphTest, RecordPrinting) {
  auto f = Field::Make(Lit(base::Value("x")), "k");
  EXPECT_EQ(base::Sprintf("%v", f), "x.k");
  // %#v switches the whole tree to records, so the inner literal shows its Data field here, while
  // %v above gives just "x.k".
  EXPECT_EQ(base::Sprintf("%#v", f), "&graph.Field{Node:&graph.Literal{Data:\"x\"}, Field:\"k\"}");
  NodePtr any = std::make_shared<AnyExist>(NodeList{f, nullptr});
  // The field inside the list keeps its own text form, and the null entry prints as <nil> instead
  // of being left out.
  EXPECT_EQ(base::Sprintf("%v", any), "&{[x.k <nil>]}");
  EXPECT_EQ(base::Sprintf("%+v", any), "&{Nodes:[x.k <nil>]}");
  EXPECT_EQ(base::Sprintf("%T %T", any, NodePtr()), "*graph.AnyExist <nil>");
}

}  // namespace
}  // namespace tessaro::graph
