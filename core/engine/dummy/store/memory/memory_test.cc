/*
 * Exercises the in-memory store through its public calls, comparing rows as JSON text with sorted
 * keys and errors by message and code. Most tests take the store's lock for their whole body,
 * begin a transaction on a shared sample schema, run statements and then look at either the
 * transaction's view or the committed one. Cases where the work done matters count the filter's
 * calls, which tells an indexed read from a scan. Those that expect the process to end build their
 * store inside the death-test block.
 */
#include "core/engine/dummy/store/memory/memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/ev/ev.h"
#include "lib/base/value_json.h"

namespace tessaro::memory {
namespace {

using store::Row;

// Movies with two uniques; reviews and their comments deleted with their
// movie; actors whose favourite movie is a nullable reference; a tree of
// nodes deleted with their parent.
std::shared_ptr<const store::Constraints> Schema(bool with_old = false, bool unique_rating = false) {
  store::ConstraintsBuilder b;
  // Declaring the table with its key fields also gives it a unique over them, reported as
  // movies_pkey when two ids collide.
  b.Table("Movie", "movies", {"id"})
      .Unique("Movie", "movie_title_uniq", {"title"})
      .Unique("Movie", "movie_studio_code_uniq", {"studio", "code"});
  // Asking for this unique makes the constraints differ from the default ones, which is how tests
  // force a full check of committed tables.
  if (unique_rating) b.Unique("Movie", "movie_rating_uniq", {"rating"});
  b.Table("Review", "reviews", {"id"}).Table("Comment", "comments", {"id"}).Table("Actor", "actors", {"id"});
  b.Table("Node", "nodes", {"id"});
  if (with_old) b.Table("Old", "old", {"id"});
  // The flag after the table name decides what a delete does to the referring rows: true removes
  // them, false sets their field to null. It does not make the field mandatory on insert, and root
  // nodes are inserted without a parentId.
  b.Ref("review_movie_fk", "Review", true, {"movieId"}, "Movie", {"id"})
      .Ref("comment_review_fk", "Comment", true, {"reviewId"}, "Review", {"id"})
      .Ref("actor_favorite_fk", "Actor", false, {"favoriteId"}, "Movie", {"id"})
      .Ref("node_parent_fk", "Node", true, {"parentId"}, "Node", {"id"});
  return b.Build();
}

// Numbers are read as Int, the kind base::Value(2) has too, so literals in rows and in filters
// compare equal. The text must be a valid JSON object, as the results are used unchecked.
Row R(std::string_view json) { return base::ParseJSON(json, {.numbers = base::JSONParseOptions::Numbers::kInt})->object(); }
std::vector<Row> Rows(std::initializer_list<std::string_view> json) {
  std::vector<Row> out;
  for (std::string_view j : json) out.push_back(R(j));
  return out;
}
store::FilterFunc All() {
  return [](const Row&) { return true; };
}
// Captures field and value by copy, so the filter can be stored in a case table and used later.
// The comparison tells an Int from an Int64 of the same number.
store::FilterFunc Where(std::string field, base::Value v) {
  return [field, v](const Row& r) { return base::DeepEqual(store::FieldOf(r, field), v); };
}
// Sorted keys make the text independent of the order in which fields were set, while the order of
// the rows still shows.
std::string Text(const std::vector<Row>& rows) {
  base::List l;
  for (const Row& r : rows) l.push_back(base::Value(r));
  return *base::ToJSON(base::Value(std::move(l)), {.sort_keys = true});
}
// The message of the one GraphQL error an error holds, or "<ok>".
std::string Message(const base::Error& err) {
  if (!err) return "<ok>";
  ev::ErrorList errs = ev::FromError(err);
  return errs.size() == 1 ? errs[0]->message : err.Message();
}
// The gRPC code of the one GraphQL error an error holds; -1 for none.
int Code(const base::Error& err) {
  // An error without a code also gives -1, so a test can tell plain errors from those that carry a
  // gRPC status.
  ev::ErrorList errs = ev::FromError(err);
  if (errs.size() != 1) return -1;
  std::optional<grpc::StatusCode> c = exts::Code.Get(*errs[0]);
  return c ? static_cast<int>(*c) : -1;
}

TEST(MemoryStoreTest, ThousandRowsAcceptedOneMoreRefused) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  auto txn = s.BeginTxn(Schema());
  std::vector<Row> rows;
  // Ids run from 0 to 999, which fills the table exactly to the limit.
  for (int i = 0; i < store::kMaxRows; ++i) rows.push_back(R(base::Sprintf(R"({"id":%d})", i)));
  ASSERT_TRUE(txn->Insert("Movie", rows).ok());
  // The id -1 is unused, so the uniques let the row through and only the row limit can refuse it.
  base::Result<std::vector<Row>> more = txn->Insert("Movie", Rows({R"({"id":-1})"}));
  EXPECT_EQ(Message(more.error()), R"(EPHERMAL_SERVICE: too many rows in table "Movie": 1001, at most 1000)");
  EXPECT_EQ(Code(more.error()), -1);
  // The refused insert worked on a copy of the list, so the thousand rows accepted before it are
  // still there.
  EXPECT_EQ(txn->Load("Movie", All()).size(), 1000u);
  EXPECT_EQ(Message(txn->Commit()), "<ok>");
  EXPECT_EQ(s.Load("Movie", All()).size(), 1000u);
}

// Each case inserts its rows in one statement into a new store. The last three guard the key
// format: "a/b" with "c" and "a" with "b/c" would both read a/b/c if joined by a slash, and "1:a"
// with "b" and "1" with ":ab" both join to 1:ab. A key is exempt only when its values are all
// null; with one of two null, it still has to be unique.
TEST(MemoryStoreTest, Uniques) {
  struct Case {
    std::string name;
    std::vector<std::string_view> rows;
    std::string want;  // "<ok>" or the message
  } cases[] = {
      {"null single field twice", {R"({"id":1})", R"({"id":2,"title":null})"}, "<ok>"},
      {"same title", {R"({"id":1,"title":"x"})", R"({"id":2,"title":"x"})"},
       "violates SQL unique constraint: movie_title_uniq"},
      {"same key", {R"({"id":1})", R"({"id":1})"}, "violates SQL unique constraint: movies_pkey"},
      {"Int and Int64 keys are different values", {R"({"id":1})", R"({"id":4294967296})"}, "<ok>"},
      {"same first, null second", {R"({"id":1,"studio":"s"})", R"({"id":2,"studio":"s","code":null})"},
       "violates SQL unique constraint: movie_studio_code_uniq"},
      {"both null", {R"({"id":1,"studio":null})", R"({"id":2})"}, "<ok>"},
      {"separators inside values", {R"({"id":1,"studio":"a/b","code":"c"})", R"({"id":2,"studio":"a","code":"b/c"})"},
       "<ok>"},
      {"null marker inside values", {R"({"id":1,"studio":"~/","code":null})", R"({"id":2,"studio":null,"code":"~/"})"},
       "<ok>"},
      {"lengths inside values", {R"({"id":1,"studio":"1:a","code":"b"})", R"({"id":2,"studio":"1","code":":ab"})"},
       "<ok>"},
  };
  for (const Case& c : cases) {
    Store s;
    store::StoreLockHolder held(s.Lock());
    auto txn = s.BeginTxn(Schema());
    std::vector<Row> rows;
    for (std::string_view j : c.rows) rows.push_back(R(j));
    base::Result<std::vector<Row>> got = txn->Insert("Movie", rows);
    EXPECT_EQ(Message(got.error()), c.want) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(Code(got.error()), static_cast<int>(grpc::StatusCode::ALREADY_EXISTS)) << c.name;
      // Even the first row, which was acceptable by itself, must not remain after the statement
      // failed.
      EXPECT_TRUE(txn->Load("Movie", All()).empty()) << c.name;
    }
  }
}

TEST(MemoryStoreTest, UpdatesKeepPlacesAndFailWhole) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  auto txn = s.BeginTxn(Schema());
  ASSERT_TRUE(txn->Insert("Movie", Rows({R"({"id":1,"title":"a"})", R"({"id":2,"title":"b"})", R"({"id":3,"title":"c"})"})).ok());
  // Kept as text rather than as rows, so that a change made in place to a stored row would show up
  // in the comparison.
  const std::string before = Text(txn->Load("Movie", All()));

  // The returned function changes the row it is given, which is fine because Update passes a
  // clone.
  auto retitle = [](std::string title) {
    return [title](Row r) -> base::Result<Row> {
      r->Set("title", base::Value(title));
      return r;
    };
  };
  // Two rows take one title: nothing of the update is saved.
  base::Result<std::vector<Row>> clash = txn->Update("Movie", Where("title", base::Value("a")), retitle("b"));
  // The titles are held as a, b and c by positions 0, 1 and 2. Row 0 gives up "a" and asks for
  // "b", which position 1 still holds, so the statement stops there.
  EXPECT_EQ(Message(clash.error()), "violates SQL unique constraint: movie_title_uniq");
  // An error of the update function is returned unchanged, and nothing is saved.
  base::Error boom = base::New("boom");
  int calls = 0;
  base::Result<std::vector<Row>> failed = txn->Update("Movie", All(), [&](Row r) -> base::Result<Row> {
    // Failing on the second call means the first row has already been given the title "z" when the
    // error comes, and the test can see that this change is dropped as well.
    if (++calls == 2) return boom;
    r->Set("title", base::Value("z"));
    return r;
  });
  EXPECT_TRUE(failed.error() == boom);
  EXPECT_EQ(Text(txn->Load("Movie", All())), before);

  // The updated row keeps its place and only it is copied; the stored row it
  // replaces is not changed.
  std::vector<Row> old = txn->Load("Movie", All());
  base::Result<std::vector<Row>> ok = txn->Update("Movie", Where("id", base::Value(2)), retitle("B"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Text(*ok), R"([{"id":2,"title":"B"}])");
  std::vector<Row> now = txn->Load("Movie", All());
  EXPECT_EQ(Text(now), R"([{"id":1,"title":"a"},{"id":2,"title":"B"},{"id":3,"title":"c"}])");
  // Compares the row pointers, not their contents: an untouched row is the same object in the old
  // and the new list.
  EXPECT_EQ(now[0], old[0]);
  // The list loaded before the update still shows "b", which holds only because the update changed
  // a clone.
  EXPECT_EQ(Text({old[1]}), R"([{"id":2,"title":"b"}])");

  // UpsertOne updates a match, else inserts.
  ASSERT_TRUE(txn->UpsertOne("Movie", Where("id", base::Value(3)), retitle("C"), R(R"({"id":3})")).ok());
  // No row has id 4, so the given row is inserted as it is. Its title stays "d" and not "D", which
  // shows that the update function is not applied to an insert.
  ASSERT_TRUE(txn->UpsertOne("Movie", Where("id", base::Value(4)), retitle("D"), R(R"({"id":4,"title":"d"})")).ok());
  EXPECT_EQ(Text(txn->Load("Movie", All())),
            R"([{"id":1,"title":"a"},{"id":2,"title":"B"},{"id":3,"title":"C"},{"id":4,"title":"d"}])");
}

TEST(MemoryStoreTest, NonNullFieldsRefuseNullOnEverySave) {
  // The field is called title and its column film_title; the expected message names the column, so
  // the two are kept different here.
  auto schema = store::ConstraintsBuilder().Table("Film", "film", {"code"}).NonNull("Film", "title", "film_title").Build();
  const std::string kRefused = R"(null value in column "film_title" of relation "film" violates not-null constraint)";
  auto retitle = [](base::Value title) {
    return [title](Row r) -> base::Result<Row> {
      r->Set("title", title);
      return r;
    };
  };
  Store s;
  store::StoreLockHolder held(s.Lock());
  auto txn = s.BeginTxn(schema);
  ASSERT_TRUE(txn->Insert("Film", Rows({R"({"code":"a","title":"x"})"})).ok());
  const std::string before = Text(txn->Load("Film", All()));

  struct Case {
    std::string name;
    base::Error err;
  };
  // The statements run while this list is being filled, one after another on the same transaction.
  // The check of the rows after the loop therefore covers the five failures together. In the first
  // case the row "b" is valid, and it must vanish along with the failing "c".
  std::vector<Case> cases = {
      // An absent field and a null one alike; a failing row fails the
      // whole insert.
      {"insert without the field", txn->Insert("Film", Rows({R"({"code":"b","title":"y"})", R"({"code":"c"})"})).error()},
      {"insert of null", txn->Insert("Film", Rows({R"({"code":"c","title":null})"})).error()},
      {"update to null", txn->Update("Film", All(), retitle(base::Value())).error()},
      {"upsert updating to null", txn->UpsertOne("Film", Where("code", base::Value("a")), retitle(base::Value()),
                                                 R(R"({"code":"a","title":"z"})")).error()},
      {"upsert inserting null", txn->UpsertOne("Film", Where("code", base::Value("d")), retitle(base::Value("t")),
                                               R(R"({"code":"d"})")).error()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(c.err), kRefused) << c.name;
    EXPECT_EQ(Code(c.err), -1) << c.name;  // as the database engine answers it
  }
  // Compared with the state after the one good insert, so a leftover of any failed statement would
  // show.
  EXPECT_EQ(Text(txn->Load("Film", All())), before);
  // Nullable fields and non-null values pass.
  EXPECT_TRUE(txn->Insert("Film", Rows({R"({"code":"e","title":"","year":null})"})).ok());
  EXPECT_EQ(Message(txn->Commit()), "<ok>");
}

TEST(MemoryStoreTest, DeletesFollowReferences) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  auto txn = s.BeginTxn(Schema());
  // Deleting movie 2 should take reviews 10 and 12 with it, and comment 20 through review 12.
  // Review 11 and its comment 21 hang on movie 1 and stay. Actor 30 loses its favourite, and actor
  // 31, who points at movie 3, is unchanged.
  ASSERT_TRUE(txn->Insert("Movie", Rows({R"({"id":1})", R"({"id":2})", R"({"id":3})"})).ok());
  ASSERT_TRUE(txn->Insert("Review", Rows({R"({"id":10,"movieId":2})", R"({"id":11,"movieId":1})", R"({"id":12,"movieId":2})"})).ok());
  ASSERT_TRUE(txn->Insert("Comment", Rows({R"({"id":20,"reviewId":12})", R"({"id":21,"reviewId":11})"})).ok());
  ASSERT_TRUE(txn->Insert("Actor", Rows({R"({"id":30,"favoriteId":2})", R"({"id":31,"favoriteId":3})"})).ok());

  base::Result<std::vector<Row>> gone = txn->Delete("Movie", Where("id", base::Value(2)));
  ASSERT_TRUE(gone.ok()) << Message(gone.error());
  EXPECT_EQ(Text(*gone), R"([{"id":2}])");  // only the named table's rows
  EXPECT_EQ(Text(txn->Load("Movie", All())), R"([{"id":1},{"id":3}])");
  EXPECT_EQ(Text(txn->Load("Review", All())), R"([{"id":11,"movieId":1}])");
  EXPECT_EQ(Text(txn->Load("Comment", All())), R"([{"id":21,"reviewId":11}])");
  EXPECT_EQ(Text(txn->Load("Actor", All())), R"([{"favoriteId":null,"id":30},{"favoriteId":3,"id":31}])");
  // The commit checks the references of the saved tables, so its success shows that the cascade
  // left no row pointing at a deleted one.
  EXPECT_EQ(Message(txn->Commit()), "<ok>");

  // A reference of a table to itself cascades down the tree and stops.
  auto t2 = s.BeginTxn(Schema());
  // Deleting node 1 finds node 2, then node 3 below it, and then nothing, which ends the
  // recursion. Node 4 has no parent, so its null key matches no deleted row.
  ASSERT_TRUE(t2->Insert("Node", Rows({R"({"id":1})", R"({"id":2,"parentId":1})", R"({"id":3,"parentId":2})",
                                       R"({"id":4})"})).ok());
  ASSERT_TRUE(t2->Delete("Node", Where("id", base::Value(1))).ok());
  EXPECT_EQ(Text(t2->Load("Node", All())), R"([{"id":4}])");
  // A delete that matches nothing is a success and must not start following the table's reference
  // to itself.
  ASSERT_TRUE(t2->Delete("Node", Where("id", base::Value(99))).ok());
}

TEST(MemoryStoreTest, ReferencesAreCheckedAtCommit) {
  struct Case {
    std::string name;
    // Results of the statements are mostly ignored on purpose: a dangling reference is accepted by
    // Insert, and only the outcome of Commit is under test.
    std::function<void(store::Txn&)> change;
    std::string want;
  } cases[] = {
      {"missing movie",
       [](store::Txn& t) { (void)t.Insert("Review", Rows({R"({"id":1,"movieId":7})"})); },
       "violates SQL foreign key constraint: review_movie_fk"},
      {"null reference", [](store::Txn& t) { (void)t.Insert("Actor", Rows({R"({"id":1,"favoriteId":null})"})); },
       "<ok>"},
      {"child before parent",
       [](store::Txn& t) {
         (void)t.Insert("Review", Rows({R"({"id":1,"movieId":7})"}));
         (void)t.Insert("Movie", Rows({R"({"id":7})"}));
       },
       "<ok>"},
      {"Int64 key does not match an Int key",
       [](store::Txn& t) {
         (void)t.Insert("Movie", Rows({R"({"id":7})"}));
         // Built by hand because R reads numbers as Int, and this case needs an Int64 7 facing an
         // Int 7. Keys include the kind of a value, so the two do not match.
         t.Insert("Review", {std::make_shared<base::Object>(base::Object{
                                {"id", base::Value(1)}, {"movieId", base::Value(int64_t{7})}})}).value();
       },
       "violates SQL foreign key constraint: review_movie_fk"},
  };
  for (const Case& c : cases) {
    Store s;
    store::StoreLockHolder held(s.Lock());
    auto txn = s.BeginTxn(Schema());
    c.change(*txn);
    base::Error err = txn->Commit();
    EXPECT_EQ(Message(err), c.want) << c.name;
    if (err) {
      EXPECT_EQ(Code(err), static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION)) << c.name;
      // The store was empty before, so any review found here would have been published by the
      // failed commit.
      EXPECT_TRUE(s.Load("Review", All()).empty()) << c.name;
    }
  }
}

TEST(MemoryStoreTest, UntouchedTablesStillGuardTheirReferences) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  // This commit records the constraints as validated, which lets the later ones skip tables they
  // did not touch.
  auto t1 = s.BeginTxn(Schema());
  ASSERT_TRUE(t1->Insert("Movie", Rows({R"({"id":1})"})).ok());
  ASSERT_TRUE(t1->Insert("Review", Rows({R"({"id":10,"movieId":1})"})).ok());
  ASSERT_EQ(Message(t1->Commit()), "<ok>");

  // Another engine's equal constraints: changing the referenced key breaks
  // the untouched reviews.
  auto t2 = s.BeginTxn(Schema());
  // Only Movie is saved by this transaction. Review has to be checked nonetheless, as its row
  // still holds movieId 1 while the one movie now has id 2.
  ASSERT_TRUE(t2->Update("Movie", All(), [](Row r) -> base::Result<Row> {
                  r->Set("id", base::Value(2));
                  return r;
                }).ok());
  EXPECT_EQ(Message(t2->Commit()), "violates SQL foreign key constraint: review_movie_fk");
  // The failed commit changed nothing, so the transactions that follow start from the same valid
  // state.
  EXPECT_EQ(Text(s.Load("Movie", All())), R"([{"id":1}])");

  // Read-only and unrelated transactions commit.
  EXPECT_EQ(Message(s.BeginTxn(Schema())->Commit()), "<ok>");
  auto t3 = s.BeginTxn(Schema());
  // The actor has no favoriteId, so its key is null and there is no movie to look for.
  ASSERT_TRUE(t3->Insert("Actor", Rows({R"({"id":1})"})).ok());
  EXPECT_EQ(Message(t3->Commit()), "<ok>");

  // New constraints check every committed table again: a new unique that
  // the stored rows break blocks the commit.
  auto t4 = s.BeginTxn(Schema());
  // Two equal ratings are fine under the default constraints, where rating is not unique.
  ASSERT_TRUE(t4->Insert("Movie", Rows({R"({"id":3,"rating":5})", R"({"id":4,"rating":5})"})).ok());
  ASSERT_EQ(Message(t4->Commit()), "<ok>");
  // This transaction saves nothing itself. The commit still fails, because other constraints make
  // it rebuild the committed Movie table, where ids 3 and 4 share the rating 5.
  EXPECT_EQ(Message(s.BeginTxn(Schema(false, true))->Commit()), "violates SQL unique constraint: movie_rating_uniq");
}

// LoadPinned answers what Load answers; where the pins cover a unique, the
// filter sees one row at most.
TEST(MemoryStoreTest, PinnedLoadsFindTheRowThroughAUnique) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  {
    auto t = s.BeginTxn(Schema());
    // The rows differ in what they leave out: id 3 has no title, and id 4 has only its key. The
    // uniques on the missing fields have no entry for them.
    ASSERT_TRUE(t->Insert("Movie", Rows({R"({"id":1,"title":"a","studio":"s","code":"x"})",
                                         R"({"id":2,"title":"b","studio":"s","code":"y"})",
                                         R"({"id":3,"studio":"t","code":"x"})", R"({"id":4})"}))
                    .ok());
    ASSERT_EQ(Message(t->Commit()), "<ok>");
  }
  // A transaction that moved rows: the indexes it saved describe its list.
  auto txn = s.BeginTxn(Schema());
  // Removing the first row shifts the others, so id 2 moves from position 1 to 0. A stale index
  // would answer with the wrong row. Three rows remain for the cases below.
  ASSERT_TRUE(txn->Delete("Movie", Where("id", base::Value(1))).ok());
  ASSERT_TRUE(txn->Update("Movie", Where("id", base::Value(2)), [](Row r) -> base::Result<Row> {
                   r->Set("title", base::Value("B"));
                   return r;
                 }).ok());
  auto rejected = [](const Row&) { return false; };
  // Tests the code alone, although one case also pins the studio. Both reads agree there because
  // the other row with code "x" was deleted above.
  auto code_x = Where("code", base::Value("x"));
  struct Case {
    std::string name;
    store::Pinned pinned;
    store::FilterFunc filter;
    // True where the pins cover no unique completely, so the filter is expected to see each of the
    // three rows.
    bool scans;
  } cases[] = {
      {"the key", {{"id", base::Value(2)}}, Where("id", base::Value(2)), false},
      {"a key no row has", {{"id", base::Value(9)}}, Where("id", base::Value(9)), false},
      {"a key of another kind", {{"id", base::Value(int64_t{2})}}, Where("id", base::Value(int64_t{2})), false},
      {"the row found fails the rest of the filter", {{"id", base::Value(3)}}, rejected, false},
      {"a unique of two fields", {{"studio", base::Value("t")}, {"code", base::Value("x")}}, code_x, false},
      {"the updated value", {{"title", base::Value("B")}}, Where("title", base::Value("B")), false},
      {"the old value", {{"title", base::Value("b")}}, Where("title", base::Value("b")), false},
      {"part of a unique", {{"code", base::Value("x")}}, code_x, true},
      {"a null value", {{"title", base::Value()}}, Where("title", base::Value()), true},
      {"no unique field", {{"rating", base::Value(1)}}, All(), true},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // Only the pinned load uses the counting filter; the plain load beside it takes the filter
    // directly and does not disturb the count.
    auto counted = [&](const Row& r) {
      ++calls;
      return c.filter(r);
    };
    EXPECT_EQ(Text(txn->LoadPinned("Movie", c.pinned, counted)), Text(txn->Load("Movie", c.filter))) << c.name;
    if (c.scans) {
      EXPECT_EQ(calls, 3) << c.name;
    } else {
      // Zero calls when no row has the key, one when a candidate is found, even if the filter then
      // turns it down.
      EXPECT_LE(calls, 1) << c.name;
    }
  }
  // The committed indexes were built under other constraints: a unique they
  // lack is scanned for, and the answer stays right.
  auto other = s.BeginTxn(Schema(false, true));
  // The other transaction was never committed, so this one reads the four original rows.
  ASSERT_TRUE(other->Load("Movie", All()).size() == 4);
  EXPECT_EQ(Text(other->LoadPinned("Movie", {{"rating", base::Value(5)}}, Where("rating", base::Value(5)))), "[]");
  // The filter accepts any row, so getting just id 4 proves that the key index was used: a scan
  // would have returned four rows. The index is found by its fields even though it was built under
  // the earlier constraints.
  EXPECT_EQ(Text(other->LoadPinned("Movie", {{"id", base::Value(4)}}, All())), R"([{"id":4}])");
  EXPECT_TRUE(other->LoadPinned("Unknown", {{"id", base::Value(4)}}, All()).empty());
}

// Pins that cover a reference's fields test only the rows holding them, in
// list order, also after a transaction moved rows between parents.
TEST(MemoryStoreTest, PinnedLoadsFindRowsThroughAReference) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  {
    auto t = s.BeginTxn(Schema());
    ASSERT_TRUE(t->Insert("Movie", Rows({R"({"id":1})", R"({"id":2})"})).ok());
    // Movie 1 starts with the reviews at positions 0, 2 and 3, and movie 2 with the one at
    // position 1.
    ASSERT_TRUE(t->Insert("Review", Rows({R"({"id":10,"movieId":1})", R"({"id":11,"movieId":2})",
                                          R"({"id":12,"movieId":1})", R"({"id":13,"movieId":1})"}))
                    .ok());
    ASSERT_EQ(Message(t->Commit()), "<ok>");
  }
  auto txn = s.BeginTxn(Schema());
  // Moves review 11 from movie 2 to movie 1 while it keeps its place in the list. After the delete
  // below, reviews 10, 11 and 13 remain, and they belong to movie 1.
  ASSERT_TRUE(txn->Update("Review", Where("id", base::Value(11)), [](Row r) -> base::Result<Row> {
                   r->Set("movieId", base::Value(1));
                   return r;
                 }).ok());
  ASSERT_TRUE(txn->Delete("Review", Where("id", base::Value(12))).ok());
  struct Case {
    std::string name;
    store::Pinned pinned;
    store::FilterFunc filter;
    // The exact number of rows the filter should see. A parent's rows are tested even if the
    // filter then rejects them, a key without rows costs nothing, and a null pin falls back to
    // scanning the three rows.
    int tested;
  } cases[] = {
      {"a parent's rows", {{"movieId", base::Value(1)}}, Where("movieId", base::Value(1)), 3},
      {"and the rest of the filter", {{"movieId", base::Value(1)}}, Where("id", base::Value(13)), 3},
      {"a parent without rows", {{"movieId", base::Value(2)}}, Where("movieId", base::Value(2)), 0},
      {"a null parent is scanned for", {{"movieId", base::Value()}}, Where("movieId", base::Value()), 3},
  };
  for (const Case& c : cases) {
    int calls = 0;
    auto counted = [&](const Row& r) {
      ++calls;
      return c.filter(r);
    };
    EXPECT_EQ(Text(txn->LoadPinned("Review", c.pinned, counted)), Text(txn->Load("Review", c.filter))) << c.name;
    EXPECT_EQ(calls, c.tested) << c.name;
  }
  // With a filter that accepts anything, the pin alone picks the rows, and review 11 appears in
  // its original place between the others.
  EXPECT_EQ(Text(txn->LoadPinned("Review", {{"movieId", base::Value(1)}}, All())),
            R"([{"id":10,"movieId":1},{"id":11,"movieId":1},{"id":13,"movieId":1}])");
}

TEST(MemoryStoreTest, TransactionsAndDroppedTables) {
  Store s;
  store::StoreLockHolder held(s.Lock());
  // Old exists only in this variant of the schema; the later transactions leave it out to play a
  // table that was dropped.
  auto t1 = s.BeginTxn(Schema(true));
  ASSERT_TRUE(t1->Insert("Old", Rows({R"({"id":1})"})).ok());
  ASSERT_TRUE(t1->Insert("Movie", Rows({R"({"id":1})"})).ok());
  // Not committed: the store stays as it was.
  t1.reset();
  // A transaction writes to its own map until Commit, so destroying it is enough to discard its
  // changes.
  EXPECT_TRUE(s.Load("Movie", All()).empty());

  auto t2 = s.BeginTxn(Schema(true));
  ASSERT_TRUE(t2->Insert("Old", Rows({R"({"id":1})"})).ok());
  ASSERT_TRUE(t2->Insert("Movie", Rows({R"({"id":1})"})).ok());
  ASSERT_EQ(Message(t2->Commit()), "<ok>");

  // A schema without Old: its rows do not block commits and stay stored,
  // but it cannot be written.
  auto t3 = s.BeginTxn(Schema());
  // The statement fails but the transaction remains usable, and the next insert into Movie goes
  // through.
  EXPECT_EQ(Message(t3->Insert("Old", Rows({R"({"id":2})"})).error()), R"(EPHERMAL_SERVICE: table "Old" not found in schema)");
  ASSERT_TRUE(t3->Insert("Movie", Rows({R"({"id":2})"})).ok());
  EXPECT_EQ(Message(t3->Commit()), "<ok>");
  // The commit just before recorded the schema without Old as validated, so this one has nothing
  // to check and returns at once.
  EXPECT_EQ(Message(s.BeginTxn(Schema())->Commit()), "<ok>");
  // The insert started from the committed list, so the earlier movie is kept in front of the new
  // one.
  EXPECT_EQ(Text(s.Load("Movie", All())), R"([{"id":1},{"id":2}])");
  EXPECT_EQ(Text(s.Load("Old", All())), R"([{"id":1}])");
}

TEST(MemoryStoreTest, ReferenceWithoutUniqueIsABrokenInvariant) {
  store::ConstraintsBuilder b;
  // The reference points at A's field name, which no unique of A covers, so there is no index in
  // which to look up its key.
  b.Table("A", "a", {"id"}).Table("B", "b", {"id"}).Ref("b_a_fk", "B", true, {"aName"}, "A", {"name"});
  auto schema = b.Build();
  EXPECT_EQ(schema->Tables.at("B").ForeignRefs[0]->RefUniqueIdx, -1);
  // Both rows are needed to reach the failure. Without a saved table A the lookup would get an
  // empty index before its position is looked at, and a row of B without aName would have a null
  // key and be passed over.
  EXPECT_EXIT(
      {
        Store s;
        store::StoreLockHolder held(s.Lock());
        auto t1 = s.BeginTxn(schema);
        (void)t1->Insert("A", Rows({R"({"id":1})"}));
        (void)t1->Insert("B", Rows({R"({"id":1,"aName":"x"})"}));
        (void)t1->Commit();
      },
      ::testing::ExitedWithCode(2), R"(index idx -1 is out of range for table "A")");
}

TEST(MemoryStoreTest, TheStoreLockSerialisesIncrements) {
  Store s;
  auto schema = Schema();
  {
    // The inner block releases the lock before the threads start. Holding it up to the joins would
    // leave the threads waiting for it and this thread waiting for them.
    store::StoreLockHolder held(s.Lock());
    auto t = s.BeginTxn(schema);
    ASSERT_TRUE(t->Insert("Movie", Rows({R"({"id":1,"count":0})"})).ok());
    ASSERT_EQ(Message(t->Commit()), "<ok>");
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&s, schema] {
      for (int n = 0; n < 100; ++n) {
        // Held from the begin to the commit of each round. A transaction does not notice that the
        // store changed under it, so letting go between the read and the commit could lose another
        // thread's increment.
        store::StoreLockHolder lock(s.Lock());
        auto t = s.BeginTxn(schema);
        (void)t->Update("Movie", All(), [](Row r) -> base::Result<Row> {
          r->Set("count", base::Value(store::FieldOf(r, "count").int_value() + 1));
          return r;
        });
        (void)t->Commit();
      }
    });
  }
  // Eight threads with 100 increments each must give exactly 800; a lost update would show as a
  // smaller count.
  for (std::thread& t : threads) t.join();
  store::StoreLockHolder held(s.Lock());
  EXPECT_EQ(Text(s.Load("Movie", All())), R"([{"count":800,"id":1}])");
}

// The store and its transactions are used only under the store's lock: the
// lock check holds the product's callers to it, and a use without it (from
// a thread that does not hold it, or after it was let go) ends the process
// rather than racing.
TEST(MemoryStoreTest, UseWithoutTheLockIsABrokenInvariant) {
  const std::string kMessage = "the in-memory store is used without its lock";
  // Each block runs in a child process, so the exit does not end the test run itself. This first
  // one never takes the lock.
  EXPECT_EXIT(
      {
        Store s;
        (void)s.Load("Movie", All());
      },
      ::testing::ExitedWithCode(2), kMessage);
  // The transaction is begun properly and then outlives the holder, so its next call comes when
  // nobody has the lock.
  EXPECT_EXIT(
      {
        Store s;
        std::unique_ptr<store::Txn> t;
        {
          store::StoreLockHolder held(s.Lock());
          t = s.BeginTxn(Schema());
        }
        (void)t->Insert("Movie", Rows({R"({"id":1})"}));
      },
      ::testing::ExitedWithCode(2), kMessage);
  // The lock is held here, but by the main thread. The check is about the calling thread, so the
  // commit from the second thread ends the process.
  EXPECT_EXIT(
      {
        Store s;
        store::StoreLockHolder held(s.Lock());
        auto t = s.BeginTxn(Schema());
        std::thread([&] { (void)t->Commit(); }).join();
      },
      ::testing::ExitedWithCode(2), kMessage);
}

}  // namespace
}  // namespace tessaro::memory
