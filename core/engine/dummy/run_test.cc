/*
 * Checks what the run graph answers and what it leaves in the store, using an in-memory store and
 * hand-built mutation nodes. A test builds a mutation, wraps it in a RootNode and in Transactions,
 * and runs it under the store's lock with a context that carries the engine. It then compares the
 * response and errors as one text, and loads the rows again to see whether the work was committed
 * or dropped. Later steps of a test build on rows that earlier steps committed, so their order
 * matters.
 */
#include "core/engine/dummy/run.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/dummy/store/memory/memory.h"
#include "core/engine/dummy/dummytest.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/execution/graph/step/step.h"

namespace tessaro::dummy {
namespace {

using namespace test;

const auto kId = Col("id", valuetest::Int());
const auto kTitle = Col("title", valuetest::String());
const auto kCount = Col("count", scalar::Int());
const auto kRow = std::make_shared<value::Object>();

// Review.movieId refers to Movie.id, so a Review needs its Movie by the time of the commit.
// Passing false leaves Review out, which stands for an engine compiled against a smaller schema
// over the same store.
std::shared_ptr<const store::Constraints> Schema(bool with_review = true) {
  store::ConstraintsBuilder b;
  b.Table("Movie", "movies", {"id"}).Unique("Movie", "movie_title_uniq", {"title"});
  if (with_review) {
    b.Table("Review", "reviews", {"id"}).Ref("review_movie_fk", "Review", true, {"movieId"}, "Movie", {"id"});
  }
  return b.Build();
}

// The type decides how ToRows reads the JSON: kRow takes it as one object, a value::List as an
// array of rows.
std::shared_ptr<const data::Data> Payload(std::string_view json, value::DataTypePtr type = kRow) {
  return std::make_shared<data::Data>(
      std::make_shared<data::ColumnSet>(data::ColumnSet{{kId, kTitle}, Lit(JSON(json), std::move(type))}),
      data::TableUpdate{});
}
// One row as an object literal, the form whose columns an upsert reads.
std::shared_ptr<const data::Data> Row1(int32_t id, std::string title) {
  auto lit = std::make_shared<valueliteral::Object>(std::map<std::string, value::ValuePtr>{
      {"id", Lit(base::Value(id), valuetest::Int())}, {"title", Lit(base::Value(title), valuetest::String())}});
  return std::make_shared<data::Data>(std::make_shared<data::ColumnSet>(data::ColumnSet{{kId, kTitle}, lit}),
                                      data::TableUpdate{});
}
// A count needs no fields, since EvalMutation then answers the number of rows. The other modes
// select id because EvalFieldsFn returns the whole stored row when the selection is empty.
template <class N>
std::shared_ptr<N> Mutation(std::string table, gql::Mode mode) {
  auto n = std::make_shared<N>();
  n->SelectionSet->TypeName = std::move(table);
  n->SelectionSet->Mode = mode;
  auto id = std::make_shared<gql::FieldSelect>();
  id->Alias = id->Name = "id";
  id->Source = kId;
  if (mode != gql::ModeCount) n->Add(id);
  return n;
}
std::shared_ptr<gql::FieldSelect> Field(std::string alias, gql::FieldSourcePtr source) {
  auto f = std::make_shared<gql::FieldSelect>();
  f->Alias = f->Name = std::move(alias);
  f->Source = std::move(source);
  return f;
}
graph::NodePtr Root(std::string alias, gql::FieldSourcePtr source) {
  return std::make_shared<RootNode>(Field(std::move(alias), std::move(source)));
}
std::shared_ptr<node::Insert> InsertMovie(std::string_view json) {
  auto ins = Mutation<node::Insert>("Movie", gql::ModeSingle);
  ins->Values = Payload(json);
  return ins;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own store
// and no rows carry over.
class InMemoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    literal::Init();
    // env and model stay null; these tests set just the store and the constraints.
    engine_ = std::make_shared<Engine>(Engine{store_, Schema()});
    ctx_ = WithEngine(reported_.ctx, engine_);
  }
  // The response and the final errors as "path: message" lines. Runs under
  // the store's lock, as the executor does.
  std::string Run(const graph::NodePtr& n, const request::Context* ctx = nullptr) {
    // The lambda limits the lock to the run itself, so it is released before the result is turned
    // into text.
    graph::RunResult r = [&] {
      store::StoreLockHolder held(store_->Lock());
      return n->Run(ctx != nullptr ? *ctx : ctx_);
    }();
    // A result can carry a value and an error together, so both are printed. An error without a
    // path gives a line that starts with ": ".
    std::string out = r->is_null() ? "null" : Text(*r);
    for (const ev::GQLErrorPtr& e : ev::FinalErrors(r.error())) {
      out += "\n" + graphql::PathString(e->path) + ": " + e->message;
    }
    return out;
  }
  // Takes the store's lock itself, so it is called after Run has returned and never inside a scope
  // that holds the lock.
  std::string Movies() {
    base::List out;
    store::StoreLockHolder held(store_->Lock());
    for (const store::Row& r : store_->Load("Movie", MatchEverything)) out.push_back(base::Value(r));
    return Text(base::Value(std::move(out)));
  }

  std::shared_ptr<memory::Store> store_ = std::make_shared<memory::Store>();
  std::shared_ptr<Engine> engine_;
  Reported reported_;
  request::Context ctx_;
};

TEST_F(InMemoryRunTest, EachRootFieldCommitsAloneUnlessTransactional) {
  auto a = InsertMovie(R"({"id":1,"title":"a"})");
  auto dup = InsertMovie(R"({"id":2,"title":"a"})");
  auto c = InsertMovie(R"({"id":3,"title":"c"})");
  // With own_txn the field commits by itself; without it the field works in the transaction of an
  // enclosing node.
  auto at = [](std::string key, const std::shared_ptr<node::Insert>& ins, bool own_txn) -> graph::NodePtr {
    graph::NodePtr n = Root(key, ins);
    if (own_txn) n = std::make_shared<Transaction>(n);
    return std::make_shared<graphstep::At>(key, n);
  };
  auto plain = std::make_shared<graphstep::Root>(graph::NodeList{at("a", a, true), at("b", dup, true), at("c", c, true)}, false);
  // Title "a" is already taken by id 1 when id 2 arrives, so b alone fails, and ids 1 and 3 stay
  // stored.
  EXPECT_EQ(Run(plain), "{\"a\":{\"id\":1},\"b\":null,\"c\":{\"id\":3}}\nb: violates SQL unique constraint: movie_title_uniq");
  EXPECT_EQ(Movies(), R"([{"id":1,"title":"a"},{"id":3,"title":"c"}])");

  // Ids 10 and 11 get the unused titles t10 and t11, so dup is the one field that can fail in the
  // atomic run.
  auto again = [&](int id) { return InsertMovie(base::Sprintf(R"({"id":%d,"title":"t%d"})", id, id)); };
  auto atomic = std::make_shared<Transaction>(std::make_shared<graphstep::Root>(
      graph::NodeList{at("x", again(10), false), at("y", dup, false), at("z", again(11), false)}, true));
  // The failing field's own error comes first. x had already run and is reported as rolled back,
  // while z comes after the failure and is reported as aborted.
  EXPECT_EQ(Run(atomic),
            "{\"x\":null,\"y\":null,\"z\":null}\ny: violates SQL unique constraint: movie_title_uniq\nx: (rolled back)\n"
            "z: (aborted)");
  EXPECT_EQ(Movies(), R"([{"id":1,"title":"a"},{"id":3,"title":"c"}])");

  // A commit that breaks a reference fails the field with code 9.
  auto review = Mutation<node::Insert>("Review", gql::ModeSingle);
  // movieId is not among the listed columns but still reaches the row, because ToRow clones the
  // whole object. No Movie has id 99.
  review->Values = std::make_shared<data::Data>(
      std::make_shared<data::ColumnSet>(data::ColumnSet{{kId}, Lit(JSON(R"({"id":1,"movieId":99})"), kRow)}),
      data::TableUpdate{});
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("r", review))), "null\n: violates SQL foreign key constraint: review_movie_fk");
}

TEST_F(InMemoryRunTest, UpsertUpdateDelete) {
  auto up = Mutation<node::Upsert>("Movie", gql::ModeList);
  up->OnConflict = {kId};
  auto set_title = [](std::string t) {
    return data::TableUpdate{std::make_shared<data::ColumnUpdate>(
        kTitle, std::make_shared<data::Update>(Lit(base::Value(t), valuetest::String()), std::vector<data::TransformPtr>{}))};
  };
  // Each entry pairs a row with the update for a conflict. The node runs twice: ids 1 and 2 are
  // free at first and taken the second time, so the titles end as A and B, not a and b.
  up->Rows = {{Row1(1, "a"), set_title("A")}, {Row1(2, "b"), set_title("B")}};
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("u", up))), R"([{"id":1},{"id":2}])");
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("u", up))), R"([{"id":1},{"id":2}])");
  EXPECT_EQ(Movies(), R"([{"id":1,"title":"A"},{"id":2,"title":"B"}])");

  auto twice = Mutation<node::Upsert>("Movie", gql::ModeList);
  twice->OnConflict = {kId};
  twice->Rows = {{Row1(5, "e"), {}}, {Row1(5, "f"), {}}};
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("u", twice))),
            "null\n: upsert rows 0 and 1 change the same row ([5]); an upsert changes each row once");
  // One entry whose payload holds two rows is refused, as an upsert entry must be a single row.
  twice->Rows = {{Payload(R"([{"id":6},{"id":7}])", std::make_shared<value::List>(kRow)), {}}};
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("u", twice))), "null\n: Upsert should be broken down to one row at a time");
  // Row1 supplies id and title but no count, so the conflict column has no value to match on.
  twice->OnConflict = {kCount};
  twice->Rows = {{Row1(6, "g"), {}}};
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("u", twice))),
            "null\n: Tried to upsert a row &{Movie} onConflict with a missing field count");
  EXPECT_EQ(Movies(), R"([{"id":1,"title":"A"},{"id":2,"title":"B"}])");

  // Only id 2 matches, so the answer is 1 and that row gains a count; row 1 stays without one.
  auto upd = Mutation<node::Update>("Movie", gql::ModeCount);
  upd->Where = filter::Field::Make(kId, std::make_shared<filter::Cmp>("=", Lit(base::Value(2), valuetest::Int())));
  upd->Set = {std::make_shared<data::ColumnUpdate>(
      kCount, std::make_shared<data::Update>(Lit(base::Value(7), valuetest::Int()), std::vector<data::TransformPtr>{}))};
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("n", upd))), "1");
  EXPECT_EQ(Movies(), R"([{"id":1,"title":"A"},{"count":7,"id":2,"title":"B"}])");

  // Where is left unset, so both rows match.
  auto del = Mutation<node::Delete>("Movie", gql::ModeCount);
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("n", del))), "2");
  EXPECT_EQ(Movies(), "[]");

  // Root fields of a selection run as root fields; an unknown source fails.
  auto set = std::make_shared<gql::SelectionSet>();
  // m is added ahead of the field that fails, yet the table stays empty afterwards: the enclosing
  // Transaction drops the insert too.
  set->Add(Field("m", InsertMovie(R"({"id":9,"title":"i"})")));
  set->Add(Field("bad", kTitle));
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("s", set))),
            "null\nbad: unhandled root gql.FieldSource *erm.Column &{title title}");
  EXPECT_EQ(Movies(), "[]");
}

TEST_F(InMemoryRunTest, EnginesShareTheStoreAndItsLock) {
  {
    auto ins = std::make_shared<Transaction>(Root("m", InsertMovie(R"({"id":1,"title":"a"})")));
    ASSERT_EQ(Run(ins), R"({"id":1})");
  }
  // Eight threads, each incrementing one row's Int 100 times, through two
  // engines over one store.
  auto other = std::make_shared<Engine>(Engine{store_, Schema()});
  auto inc = Mutation<node::Update>("Movie", gql::ModeCount);
  // The update has no value of its own, just an Inc, so the result depends on the stored count.
  // The row starts without one, and the first increment makes it 1.
  inc->Set = {std::make_shared<data::ColumnUpdate>(
      kCount, std::make_shared<data::Update>(
                  nullptr, std::vector<data::TransformPtr>{std::make_shared<data::Inc>(Lit(base::Value(1), valuetest::Int()))}))};
  // All threads run this same node; what differs between them is the context, which names the
  // engine.
  auto node = std::make_shared<Transaction>(Root("n", inc));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      request::Context ctx = WithEngine(reported_.ctx, i % 2 == 0 ? engine_ : other);
      for (int n = 0; n < 100; ++n) {
        // The lock spans the whole transaction, from reading the count to the commit. Otherwise
        // two threads could read the same count and one increment would be lost. A failed
        // ASSERT_TRUE leaves just this thread's lambda, and the total below then falls short.
        store::StoreLockHolder lock(store_->Lock());
        ASSERT_TRUE(node->Run(ctx).ok());
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before the total is read
  // and the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Movies(), R"([{"count":800,"id":1,"title":"a"}])");

  // An engine compiled against a schema without Review reads and writes
  // Movie while Review's rows stay.
  {
    // The scope frees the lock before Run takes it again below. The Review points at Movie 1,
    // which exists, so the commit returns no error.
    store::StoreLockHolder lock(store_->Lock());
    auto t = store_->BeginTxn(Schema());
    ASSERT_TRUE(t->Insert("Review", {Row(R"({"id":1,"movieId":1})")}).ok());
    ASSERT_FALSE(t->Commit());
  }
  request::Context old = WithEngine(reported_.ctx, std::make_shared<Engine>(Engine{store_, Schema(false)}));
  EXPECT_EQ(Run(std::make_shared<Transaction>(Root("m", InsertMovie(R"({"id":2,"title":"b"})"))), &old), R"({"id":2})");
  store::StoreLockHolder held(store_->Lock());
  EXPECT_EQ(store_->Load("Review", MatchEverything).size(), 1u);
}

}  // namespace
}  // namespace tessaro::dummy
