// The in-memory executor end to end: the movie fixture compiled by the
// compile driver, its operations run over one in-memory store through the
// executors of the in-memory data source.

#include "core/engine/dummy/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "core/cel/env/env.h"
#include "core/engine/dummy/datasource.h"
#include "core/engine/dummy/internal/internal.h"
#include "core/engine/dummy/store/memory/memory.h"
#include "core/engine/service.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/ev/exts/exts.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/init/init.h"
#include "core/resolver/resolver.h"
#include "core/schema/compiler.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"
#include "tests/testutil/threads.h"

namespace tessaro::dummy {
namespace {

using Executors = std::map<std::string, std::shared_ptr<engine::Executor>>;

// Answers every custom-resolver field with "hello " and its name argument.
class GreetingProvider final : public resolver::Provider {
 public:
  class Greeter final : public resolver::Invoker {
   public:
    explicit Greeter(std::vector<resolver::ResolveField> fields) : fields_(std::move(fields)) {}
    // The answer is written straight into the result object, once per requested field. The path
    // and the parent object play no part, so the same arguments give the same greeting everywhere.
    void Add(const request::Context&, const graphql::Path&, std::shared_ptr<const base::Object>,
             std::shared_ptr<base::Object> result) override {
      for (const resolver::ResolveField& f : fields_) {
        // An absent argument gives "hello ?", which keeps it apart from an empty name.
        const base::Value* name = f.Args.Find("name");
        result->Set(f.Field, base::Value("hello " + (name != nullptr ? name->string_value() : std::string("?"))));
      }
    }

   private:
    const std::vector<resolver::ResolveField> fields_;
  };
  // Add has already stored the answers, so no work is left to flush and no error can arise here.
  graphql::ErrorList Flush(const request::Context&) override { return {}; }
  std::shared_ptr<resolver::Invoker> NewInvoker(std::string_view, std::vector<resolver::ResolveField> fields) override {
    return std::make_shared<Greeter>(std::move(fields));
  }
};

// Called for each Service and again by the tests that build an engine service, so both Init calls
// run many times in one process and have to bear repetition.
std::shared_ptr<engineenv::Env> TestEnv() {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.NewResolver = [] { return std::make_shared<GreetingProvider>(); };
  // The connector below selects a custom-resolver field and a full-text search, so both previews
  // are switched on before the environment is built.
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  return b.Build();
}

// A fixed id as variables give it; responses print ids as 32 digits.
std::string Id(int n) { return base::Sprintf("00000000-0000-0000-0000-%012d", n); }

// The operations of these tests, over the movie fixture.
constexpr std::string_view kConnector = R"(
mutation Seed @auth(level: USER) @transaction {
  review_insert(data: { id: "00000000-0000-0000-0000-000000000301", movieId: "00000000-0000-0000-0000-000000000101",
                        rating: 5, body: "tense" })
  movieActor_insert(data: { movieId: "00000000-0000-0000-0000-000000000101",
                            actorId: "00000000-0000-0000-0000-000000000201", role: "Ripley" })
  actor_insert(data: { id: "00000000-0000-0000-0000-000000000201", name: "Sigourney" })
  alien: movie_insert(data: { id: "00000000-0000-0000-0000-000000000101", title: "Alien", releaseYear: 1979,
                              genre: DRAMA, directorId: "00000000-0000-0000-0000-000000000401" })
  heat: movie_insert(data: { id: "00000000-0000-0000-0000-000000000102", title: "Heat", releaseYear: 1995 })
  director_insert(data: { id: "00000000-0000-0000-0000-000000000401", name: "Scott", born: "1937-11-30" })
}

query Films($before: Int) @auth(level: PUBLIC) {
  movies(where: { releaseYear: { lt: $before } }, orderBy: [{ releaseYear: DESC }]) {
    title
    director { name }
    reviews_on_movie { rating body author }
    actors_via_MovieActor { name }
  }
  directors { name movies_on_director { title } }
}

query Counts @auth(level: PUBLIC) {
  movies { _count }
  reviews { _count }
  movieActors { _count }
  directors { _count }
}

mutation AddMovie($id: UUID!, $title: String!, $year: Int) @auth(level: USER) {
  movie_insert(data: { id: $id, title: $title, releaseYear: $year })
}

mutation AddDirector($name: String!) @auth(level: USER) {
  director_insert(data: { name: $name })
}

mutation AddReview($movie: UUID!) @auth(level: USER) {
  review_insert(data: { movieId: $movie, rating: 1 })
}

mutation AddActor($name: String!) @auth(level: USER) {
  actor_insert(data: { name: $name })
}

mutation DropDirector($id: UUID!) @auth(level: USER) {
  director_delete(id: $id)
}

mutation DropMovie($id: UUID!) @auth(level: USER) {
  movie_delete(id: $id)
}

mutation ThreePlain($a: String!, $b: String!, $c: String!) @auth(level: USER) {
  first: director_insert(data: { name: $a })
  second: director_insert(data: { name: $b })
  third: director_insert(data: { name: $c })
}

mutation ThreeAtomic($a: String!, $b: String!, $c: String!) @auth(level: USER) @transaction {
  first: director_insert(data: { name: $a })
  second: director_insert(data: { name: $b })
  third: director_insert(data: { name: $c })
}

mutation Bump($id: UUID!) @auth(level: USER) {
  movie_update(id: $id, data: { releaseYear_update: { inc: 1 } })
}

mutation BumpAll @auth(level: USER) {
  movie_updateMany(all: true, data: { releaseYear_update: { inc: 1 } })
}

mutation SaveActors($a: String!, $b: String!) @auth(level: USER) {
  actor_upsertMany(data: [{ id: "00000000-0000-0000-0000-000000000209", name: $a },
                          { id: "00000000-0000-0000-0000-000000000209", name: $b }])
}

mutation Born($id: UUID!, $born: Date!, $months: Int!, $years: Int!) @auth(level: USER) @transaction {
  set: director_update(id: $id, data: { born: $born })
  later: director_update(id: $id, data: { born_update: { inc: { months: $months, years: $years } } })
  query { director(id: $id) { born } }
}

mutation Younger($id: UUID!, $born: Date!, $months: Int!) @auth(level: USER) @transaction {
  set: director_update(id: $id, data: { born: $born })
  earlier: director_update(id: $id, data: { born_update: { dec: { months: $months } } })
  query { director(id: $id) { born } }
}

mutation AddPlot($movie: UUID!, $v: Vector!) @auth(level: USER) {
  plot_insert(data: { movieId: $movie, summary: "crew meets alien", embedding: $v })
}

query Near($a: Vector!, $b: Vector!, $c: Vector!) @auth(level: PUBLIC) {
  l2: plots_embedding_similarity(compare: $a, method: L2) { summary _metadata { distance } }
  cosine: plots_embedding_similarity(compare: $b, method: COSINE) { _metadata { distance } }
  inner: plots_embedding_similarity(compare: $c, method: INNER_PRODUCT) { _metadata { distance } }
}

query Year($id: UUID!) @auth(level: PUBLIC) {
  movie(id: $id) { releaseYear }
}

query Hello($name: String) @auth(level: PUBLIC) {
  movies { title }
  hello(name: $name)
}

query Search($q: String!) @auth(level: PUBLIC) {
  movies_search(query: $q) { title }
}
)";

// One emulated service in memory: a compiled schema and its store.
struct Service {
  // Schema errors are recorded with EXPECT, which does not end the test, so the failures that
  // follow in the same test may only be a consequence. Without a store handed in, each Service
  // works on one of its own, and tests do not see each other's rows.
  explicit Service(source::Sources schema_sources = operation::optest::FixtureSchema(),
                   std::shared_ptr<memory::Store> shared = nullptr)
      : store(shared != nullptr ? std::move(shared) : std::make_shared<memory::Store>()),
        schema(compiler::Parse(TestEnv(), schema_sources)) {
    EXPECT_FALSE(schema->HasErrors()) << schema->Error();
  }

  // The executors of a connector, compiled by the service's data source.
  Executors Compile(std::string_view connector = kConnector) const {
    // Each call makes a new data source and a new engine over the same store. Executors from two
    // calls therefore act like two connectors of one service, which several tests rely on.
    std::shared_ptr<engine::Connector> c =
        dummyengine::NewDataSource(store)->CompileConnector({}, *schema, {{"connector.gql", std::string(connector)}});
    EXPECT_FALSE(c->Compiled->HasErrors()) << c->Compiled->Error();
    return c->Executors;
  }

  // The committed rows of `table`, read under the store's lock.
  size_t Count(std::string_view table) const {
    // Load reads the shared rows directly, so the lock must be held here just as an executor holds
    // it during a run.
    store::StoreLockHolder held(store->Lock());
    return store->Load(table, MatchEverything).size();
  }

  // Every row of every table, as JSON.
  std::string Dump() const {
    // One lock spans all tables, so the dump shows a single state and never half of another
    // request's change. It must not be called by a thread that already holds the store.
    store::StoreLockHolder held(store->Lock());
    base::Object all;
    std::shared_ptr<const store::Constraints> tables = store::NewConstraints(*schema->Model);
    // The table names come from the compiled schema, so rows of a table outside that schema do not
    // appear in the dump.
    for (const auto& [table, _] : tables->Tables) {
      base::List rows;
      for (const store::Row& r : store->Load(table, MatchEverything)) rows.push_back(base::Value(r));
      all.Set(table, base::Value(std::make_shared<base::List>(std::move(rows))));
    }
    // Sorted keys make the text independent of the order in which fields were set, so two dumps
    // can be compared as strings. The rows of a table stay in the order Load returns them.
    return *base::ToJSON(base::Value(std::make_shared<base::Object>(std::move(all))), {.sort_keys = true});
  }

  std::shared_ptr<memory::Store> store;
  std::shared_ptr<compiler::Schema> schema;
};

// Builds a request signed in as user "u1", which is enough for the operations at level USER. The
// variables must be the text of a JSON object; the result is used without a check, so a typing
// slip in a test breaks here.
std::shared_ptr<request::Request> Request(std::string_view name, std::string_view vars) {
  auto req = std::make_shared<request::Request>();
  req->OperationName = std::string(name);
  req->Variables = *base::ParseJSON(vars)->object();
  auto [user, err] = request::UserFromToken(base::ParseJSON(R"({"sub":"u1"})")->object());
  req->Auth.User = user;
  return req;
}

// The response data as JSON, then one line per error: "path: message", with
// " [code N]" when the error carries a code.
std::string Text(const result::Result& r) {
  // Keys are sorted, so root fields print in alphabetical order and not in the order the operation
  // names them: Seed inserts the review first, yet actor_insert leads its expected text.
  std::string out = r.Data == nullptr ? "null" : *base::ToJSON(base::Value(r.Data), {.sort_keys = true});
  if (r.Status) out += "\nstatus: " + r.Status->message;
  for (const graphql::GQLErrorPtr& err : r.Errors) {
    // Each error starts a new line, as a status does, while the data takes one line. Tests that
    // only care whether a request went through therefore look for a newline in the text.
    out += "\n" + graphql::PathString(err->path) + ": " + err->message;
    if (auto code = exts::Code.Get(*err)) out += base::Sprintf(" [code %d]", static_cast<int>(*code));
  }
  return out;
}

// Runs an executor directly, without the engine service. An operation that did not compile is
// absent from the map, and the returned text names it.
std::string Exec(const Executors& e, std::string_view name, std::string_view vars = "{}") {
  auto it = e.find(std::string(name));
  if (it == e.end()) return "no executor " + std::string(name);
  return Text(it->second->Execute({}, Request(name, vars)));
}

// A connector operation through the engine service.
std::string Call(engine::Service& s, const std::string& connector, std::string_view method, std::string_view name,
                 std::string_view vars = "{}") {
  // The service entry point takes the method from the request, so it is set here; Exec goes
  // straight to an executor and leaves it unset.
  std::shared_ptr<request::Request> req = Request(name, vars);
  req->Method = std::string(method);
  return Text(s.ExecuteOperation({}, connector, req));
}

// Only the percent directives are replaced, so the braces and quotes of a JSON template pass
// through unchanged.
std::string Vars(std::string_view format, auto... args) { return base::Sprintf(format, args...); }

// Generated ids replaced by "<id>".
std::string Masked(const std::string& text) {
  // Ids print as 32 hexadecimal digits in quotes. A fixed id matches this pattern just as a
  // generated one does, so masked texts cannot tell which id came back.
  static const std::regex kId("\"[0-9a-f]{32}\"");
  return std::regex_replace(text, kId, "\"<id>\"");
}

// A mutation inserting `n` actors in one statement.
std::string Fill(int n) {
  // Fill(2) gives data: [{ name: "a0" }, { name: "a1" }]. The rows carry no id, so each gets a
  // generated one, and a single statement holds them all, which makes it succeed or fail as a
  // whole.
  std::string rows;
  for (int i = 0; i < n; ++i) rows += base::Sprintf("%s{ name: \"a%d\" }", i == 0 ? "" : ", ", i);
  return "mutation Fill @auth(level: USER) { actor_insertMany(data: [" + rows + "]) }";
}

// The steps build on each other: the seed is read, then violated, then taken apart by deletes. A
// change to the Seed operation shifts the expected texts further down.
TEST(InMemoryExecutorTest, FixtureRoundTrip) {
  Service s;
  Executors e = s.Compile();
  // Children first: references are checked when the transaction commits.
  EXPECT_EQ(Exec(e, "Seed"),
            R"({"actor_insert":{"id":"00000000000000000000000000000201"},)"
            R"("alien":{"id":"00000000000000000000000000000101"},)"
            R"("director_insert":{"id":"00000000000000000000000000000401"},)"
            R"("heat":{"id":"00000000000000000000000000000102"},)"
            R"("movieActor_insert":{"actorId":"00000000000000000000000000000201",)"
            R"("movieId":"00000000000000000000000000000101"},)"
            R"("review_insert":{"id":"00000000000000000000000000000301"}})");
  // Both films are from before 2000, and the descending order puts Heat (1995) ahead of Alien
  // (1979). The seeded review names no author; the expected "u1" is the subject of the token that
  // Request builds.
  EXPECT_EQ(Exec(e, "Films", R"({"before":2000})"),
            R"({"directors":[{"movies_on_director":[{"title":"Alien"}],"name":"Scott"}],)"
            R"("movies":[{"actors_via_MovieActor":[],"director":null,"reviews_on_movie":[],"title":"Heat"},)"
            R"({"actors_via_MovieActor":[{"name":"Sigourney"}],"director":{"name":"Scott"},)"
            R"("reviews_on_movie":[{"author":"u1","body":"tense","rating":5}],"title":"Alien"}]})");
  // The limit of 1990 removes Heat from movies only. The directors field has no filter, so its
  // part of the answer stays the same.
  EXPECT_EQ(Exec(e, "Films", R"({"before":1990})"),
            R"({"directors":[{"movies_on_director":[{"title":"Alien"}],"name":"Scott"}],)"
            R"("movies":[{"actors_via_MovieActor":[{"name":"Sigourney"}],"director":{"name":"Scott"},)"
            R"("reviews_on_movie":[{"author":"u1","body":"tense","rating":5}],"title":"Alien"}]})");

  // A unique and a reference violation keep their codes.
  EXPECT_EQ(Exec(e, "AddDirector", R"({"name":"Scott"})"),
            "{\"director_insert\":null}\ndirector_insert: violates SQL unique constraint: director_name_uidx [code 6]");
  // No film has the id 999, so the reference check fails when this lone root field commits.
  EXPECT_EQ(Exec(e, "AddReview", Vars(R"({"movie":"%s"})", Id(999))),
            "{\"review_insert\":null}\nreview_insert: violates SQL foreign key constraint: review_movie_id_fkey [code 9]");

  // Deleting a director nulls the films' nullable reference; deleting a film
  // deletes its reviews and castings, whose references are required.
  EXPECT_EQ(Exec(e, "DropDirector", Vars(R"({"id":"%s"})", Id(401))),
            R"({"director_delete":{"id":"00000000000000000000000000000401"}})");
  // The film outlives its director, with director now null, and keeps its review and casting
  // because those refer to the film.
  EXPECT_EQ(Exec(e, "Films", R"({"before":1990})"),
            R"({"directors":[],"movies":[{"actors_via_MovieActor":[{"name":"Sigourney"}],"director":null,)"
            R"("reviews_on_movie":[{"author":"u1","body":"tense","rating":5}],"title":"Alien"}]})");
  EXPECT_EQ(Exec(e, "DropMovie", Vars(R"({"id":"%s"})", Id(101))),
            R"({"movie_delete":{"id":"00000000000000000000000000000101"}})");
  // The one film left is Heat, which has neither reviews nor castings. Zero reviews and zero
  // castings show that the delete of Alien reached both tables.
  EXPECT_EQ(Exec(e, "Counts"),
            R"({"directors":[{"_count":0}],"movieActors":[{"_count":0}],"movies":[{"_count":1}],)"
            R"("reviews":[{"_count":0}]})");

  // A root field of a custom resolver is answered by the resolver batch.
  EXPECT_EQ(Exec(e, "Hello", R"({"name":"Ann"})"), R"({"hello":"hello Ann","movies":[{"title":"Heat"}]})");
}

// The same three inserts run with and without @transaction. The second half needs the first:
// ThreePlain leaves "Ann" and "Cy" stored, and it is this "Ann" that the second field of
// ThreeAtomic collides with.
TEST(InMemoryExecutorTest, RootFieldsCommitAloneUnlessTheMutationIsATransaction) {
  Service s;
  Executors e = s.Compile();
  // Without @transaction each root field commits on its own: the failing
  // one is null with its error, the others stay stored.
  EXPECT_EQ(Masked(Exec(e, "ThreePlain", R"({"a":"Ann","b":"Ann","c":"Cy"})")),
            "{\"first\":{\"id\":\"<id>\"},\"second\":null,\"third\":{\"id\":\"<id>\"}}\n"
            "second: violates SQL unique constraint: director_name_uidx [code 6]");
  // Taken after ThreePlain, so the comparison at the end covers only what ThreeAtomic does. Its
  // first field would have added "Bo", which must not be found afterwards.
  const std::string before = s.Dump();
  // With it nothing is stored: earlier fields are rolled back, later ones
  // never run.
  EXPECT_EQ(Exec(e, "ThreeAtomic", R"({"a":"Bo","b":"Ann","c":"Di"})"),
            "{\"first\":null,\"second\":null,\"third\":null}\n"
            "second: violates SQL unique constraint: director_name_uidx [code 6]\n"
            "first: (rolled back)\nthird: (aborted)");
  EXPECT_EQ(s.Dump(), before);
}

// Checks the limit from both sides: exactly 1000 rows are accepted, and the next one is refused
// whether it comes in a later request or in the same statement.
TEST(InMemoryExecutorTest, ThousandRowsAcceptedOneMoreRefused) {
  Service s;
  Executors e = s.Compile(Fill(1000));
  ASSERT_EQ(Exec(e, "Fill").find('\n'), std::string::npos);
  EXPECT_EQ(s.Count("Actor"), 1000u);
  // The executors of the second compile work on the store that is already full, so a single insert
  // brings the table to 1001 and fails at commit.
  Executors more = s.Compile();
  EXPECT_EQ(Exec(more, "AddActor", R"({"name":"late"})"),
            "{\"actor_insert\":null}\nactor_insert: EPHERMAL_SERVICE: too many rows in table \"Actor\": 1001, at most "
            "1000");

  // An empty store shows that the size of one statement is enough to pass the limit. The count of
  // 0 afterwards proves that the first 1000 rows were not kept either.
  Service fresh;
  EXPECT_EQ(Exec(fresh.Compile(Fill(1001)), "Fill"),
            "{\"actor_insertMany\":null}\nactor_insertMany: EPHERMAL_SERVICE: too many rows in table \"Actor\": 1001, "
            "at most 1000");
  EXPECT_EQ(fresh.Count("Actor"), 0u);
}

// Connectors "a" and "b" and an ad-hoc request all run through one data source. Each write goes in
// by one way and is read back by another, which only works when they share the store.
TEST(InMemoryExecutorTest, ConnectorsAndAdHocRequestsShareTheStore) {
  auto store = std::make_shared<memory::Store>();
  std::shared_ptr<engine::Service> service = engine::New(TestEnv(), dummyengine::NewDataSource(store));
  ev::ErrorsAndWarnings diag = service->UpdateResources(
      {}, {operation::optest::FixtureSchema(),
           {{"a", {{"a.gql", std::string(kConnector)}}},
            {"b", {{"b.gql", "query Titles @auth(level: PUBLIC) { movies(orderBy: [{ title: ASC }]) { title } }\n"
                             "mutation Broken($rows: [Actor_Data!]!) @auth(level: USER) { "
                             "actor_insertMany(data: $rows) }"}}}}});
  // The operation that failed to compile has no executor; the other has.
  ASSERT_EQ(diag.Errors.size(), 1u);
  // The service answers a call of the failed operation with its compile error, while Titles in the
  // same connector still runs, as the later calls show.
  EXPECT_NE(Call(*service, "b", request::ExecuteMutation, "Broken", R"({"rows":[]})")
                .find("mutation.Broken: On $rows: cannot use Actor_Data as a variable"),
            std::string::npos);

  // Written through "a" and read through "b" right after, with no reload between them.
  ASSERT_EQ(Call(*service, "a", request::ExecuteMutation, "AddMovie", Vars(R"({"id":"%s","title":"Up"})", Id(1))),
            R"({"movie_insert":{"id":"00000000000000000000000000000001"}})");
  EXPECT_EQ(Call(*service, "b", request::ExecuteQuery, "Titles"), R"({"movies":[{"title":"Up"}]})");

  // An ad-hoc request runs over the same store.
  auto req = std::make_shared<request::Request>();
  // The ad-hoc mutation carries no @auth of its own, so the request comes with admin rights in
  // place of a signed-in user.
  req->Method = std::string(request::ExecuteGraphql);
  req->Auth = request::AdminAuth();
  auto [r, type] = service->ExecuteGraphql({}, "mutation { movie_insert(data: { title: \"Cars\" }) }", req);
  EXPECT_EQ(type, engine::OperationType::kMutation);
  EXPECT_TRUE(r.Errors.empty()) << Text(r);
  // The ascending order by title puts "Cars", inserted last, before "Up".
  EXPECT_EQ(Call(*service, "b", request::ExecuteQuery, "Titles"), R"({"movies":[{"title":"Cars"},{"title":"Up"}]})");
}

// An increment reads the row and writes it back. If two of them overlapped, one would be lost and
// the final year would fall short of 800, that is 8 threads with 100 increments each, starting
// from 0.
TEST(InMemoryExecutorTest, EightThreadsIncrementOneRow) {
  Service s;
  Executors a = s.Compile();
  Executors b = s.Compile();
  // The year is given as 0, so that the final value is the number of increments itself.
  ASSERT_EQ(Exec(a, "AddMovie", Vars(R"({"id":"%s","title":"Up","year":0})", Id(1))),
            R"({"movie_insert":{"id":"00000000000000000000000000000001"}})");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The captured i is a copy, since the loop variable changes while the threads start; the
    // remaining names are references to objects that live until the join.
    threads.emplace_back([&, i] {
      const std::string vars = Vars(R"({"id":"%s"})", Id(1));
      for (int n = 0; n < 100; ++n) {
        // Two connectors, two engines, one store and one lock.
        if (Exec(i % 2 == 0 ? a : b, "Bump", vars).find('\n') != std::string::npos) ++failures;
      }
    });
  }
  // All threads must be done before the year is read, or the sum would still be growing.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Exec(b, "Year", Vars(R"({"id":"%s"})", Id(1))), R"({"movie":{"releaseYear":800}})");
}

// Requests keep inserting directors while the schema is replaced under them. Each successful
// insert is counted, and the count must match the rows stored at the end, on whichever connector
// the insert ran.
TEST(InMemoryExecutorTest, InsertsAcrossASchemaChangeLoseNoRow) {
  source::Sources v1 = operation::optest::FixtureSchema();
  v1["note.gql"] = "type Note @table { text: String }";
  source::Sources v2 = operation::optest::FixtureSchema();
  v2["tag.gql"] = "type Tag @table { label: String }";
  // AddNote compiles only while the schema has the Note table, so the reload uses the plain
  // connector without it.
  const std::string with_note =
      std::string(kConnector) + "mutation AddNote($t: String!) @auth(level: USER) { note_insert(data: { text: $t }) }";
  auto store = std::make_shared<memory::Store>();
  std::shared_ptr<engine::Service> service = engine::New(TestEnv(), dummyengine::NewDataSource(store));
  ASSERT_TRUE(service->UpdateResources({}, {v1, {{"a", {{"a.gql", with_note}}}}}).Errors.empty());
  ASSERT_EQ(Masked(Call(*service, "a", request::ExecuteMutation, "AddNote", R"({"t":"kept"})")),
            R"({"note_insert":{"id":"<id>"}})");

  // Inserts go on while a reload drops Note and adds Tag: requests that
  // started on the old connector finish on it, later ones run on the new.
  std::atomic<bool> reloaded{false};
  std::atomic<int> before{0}, after{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // A thread stops after 25 inserts that started once the reload was flagged, however many it
      // made before. With four threads that gives the 100 expected in after.
      for (int n = 0, late = 0; late < 25; ++n) {
        // Read before the call is made: an insert that starts ahead of the flag counts as before,
        // even if the reload ends while it runs.
        const bool was = reloaded.load();
        // Thread and step numbers make each name unique, as in "d2-17", so the unique constraint
        // on director names cannot be what fails an insert.
        std::string out =
            Call(*service, "a", request::ExecuteMutation, "AddDirector", Vars(R"({"name":"d%d-%d"})", i, n));
        EXPECT_EQ(out.find('\n'), std::string::npos) << out;
        if (was) {
          ++after;
          ++late;
        } else {
          ++before;
          // A short pause keeps the table from growing towards its limit of 1000 rows while the
          // reload is compiled.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  // EXPECT and not ASSERT: leaving the test here would destroy threads that have not been joined,
  // and that ends the whole process. The same holds for the checks up to the join.
  EXPECT_TRUE(testutil::WaitUntil([&] { return before.load() >= 20; })) << "inserts before the reload: " << before.load();
  ev::ErrorsAndWarnings diag = service->UpdateResources({}, {v2, {{"a", {{"a.gql", std::string(kConnector)}}}}});
  EXPECT_TRUE(diag.Errors.empty());
  // Set only after UpdateResources has returned, so an insert that sees the flag runs on the new
  // connector.
  reloaded = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(after.load(), 100);
  // The store must hold one director for each insert counted on either side of the reload, neither
  // more nor fewer.
  EXPECT_EQ(Call(*service, "a", request::ExecuteQuery, "Counts"),
            base::Sprintf(R"({"directors":[{"_count":%d}],"movieActors":[{"_count":0}],"movies":[{"_count":0}],)"
                          R"("reviews":[{"_count":0}]})",
                          before.load() + after.load()));
  // The dropped table's rows stay in the store and block no commit.
  store::StoreLockHolder held(store->Lock());
  // Read from the store itself, because the new schema has no operation or type that could reach
  // Note. The lock is taken first, as for any direct read.
  EXPECT_EQ(store->Load("Note", MatchEverything).size(), 1u);
}

// Each case fails in a different way, and the dump taken before it must equal the one taken after
// it: an overflow, a unique violation, a clash inside one statement and a missing reference.
TEST(InMemoryExecutorTest, AFailingMutationLeavesTheStoreAsItWas) {
  Service s;
  Executors e = s.Compile();
  ASSERT_EQ(Exec(e, "Seed").find('\n'), std::string::npos);
  // 2147483647 is the largest 32-bit integer, so the increment of BumpAll cannot be stored for
  // this film, while 1979 and 1995 can both be raised.
  ASSERT_EQ(Exec(e, "AddMovie", Vars(R"({"id":"%s","title":"Max","year":2147483647})", Id(103))).find('\n'),
            std::string::npos);
  struct Case {
    const char* op;
    std::string vars;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           // The first rows update fine, the last one overflows.
           {"BumpAll", "{}", "movie_updateMany: "},
           {"ThreeAtomic", R"({"a":"New","b":"Scott","c":"Other"})", "second: violates SQL unique constraint"},
           {"SaveActors", R"({"a":"x","b":"y"})", "actor_upsertMany: upsert rows 0 and 1 change the same row"},
           {"AddReview", Vars(R"({"movie":"%s"})", Id(999)), "review_insert: violates SQL foreign key constraint"},
       }) {
    // Taken anew for each case, so a failure is reported against the case that caused it.
    const std::string before = s.Dump();
    std::string out = Exec(e, c.op, c.vars);
    // The newline ties the text to the start of an error line. Only the beginning of the message
    // is compared, so the wording after it may change.
    EXPECT_NE(out.find(std::string("\n") + c.error), std::string::npos) << c.op << ": " << out;
    EXPECT_EQ(s.Dump(), before) << c.op;
  }
}

TEST(InMemoryExecutorTest, ARunStoppedForItsCallerSaysWhatStays) {
  // The caller leaves (or its deadline passes) before the run, between two
  // root fields of a transaction, or inside a statement's rows: the run stops
  // there, its transaction is dropped and the answer is the stop. Between
  // root fields without @transaction, the ones before the stop stay, and the
  // answer says the mutation may have been applied. Past the deadline the
  // stop is the deadline, even when the transport also marks the call gone.
  Service s;
  Executors e = s.Compile();
  // Together with the seeded actor this makes 1000 rows, just within the limit, so a Fill that is
  // not stopped would succeed and change the dump.
  Executors fill = s.Compile(Fill(999));  // beside the actor of Seed
  ASSERT_EQ(Exec(e, "Seed").find('\n'), std::string::npos);
  const std::string cancelled = "null\nstatus: the request was cancelled: context canceled";
  const std::string late = "null\nstatus: the request did not finish: context deadline exceeded";
  const std::string applied = "; the mutation may have been applied, check before retrying it";
  struct Case {
    const char* name;
    // A reference, since the cases only choose between the two maps, which live until the end of
    // the test.
    const Executors& executors;
    const char* op;
    std::string vars;
    // Counted from 0: with 2, the first two looks find the caller waiting and the third finds it
    // gone. With -1 no look does, which leaves the deadline as the only reason to stop.
    int leaves_at;  // the look at the caller that finds it gone
    bool past_deadline;
    std::string want;
    bool changes = false;
  };
  for (const Case& c : std::vector<Case>{
           {"before the run", e, "AddDirector", R"({"name":"New"})", 0, false, cancelled},
           {"between root fields", e, "ThreeAtomic", R"({"a":"A","b":"B","c":"C"})", 2, false, cancelled},
           {"inside the rows", fill, "Fill", "{}", 2, false, cancelled},
           {"past the deadline", fill, "Fill", "{}", -1, true, late},
           {"past the deadline and gone", fill, "Fill", "{}", 0, true, late},
           {"between root fields without @transaction", e, "ThreePlain", R"({"a":"A","b":"B","c":"C"})", 2, false,
            cancelled + applied, true},
       }) {
    // The runs share one store, and the last case changes it, so each case is measured against its
    // own starting state.
    const std::string before = s.Dump();
    auto cancel = std::make_shared<request::Cancellation>();
    // The deadline already lies one second in the past when the request starts. Cases without one
    // can only be stopped by the callback.
    if (c.past_deadline) cancel->deadline = std::chrono::system_clock::now() - std::chrono::seconds(1);
    // Each look that finds the caller waiting takes longer than the interval
    // between looks, so the next row looks again.
    cancel->cancelled = [n = 0, at = c.leaves_at]() mutable {
      // The counter moves on at each look and never goes back, so once the caller is gone it stays
      // gone. The second test keeps -1 from matching at the first look.
      if (n++ >= at && at >= 0) return true;
      std::this_thread::sleep_for(request::Cancellation::kLookInterval + std::chrono::milliseconds(5));
      return false;
    };
    std::shared_ptr<request::Request> req = Request(c.op, c.vars);
    EXPECT_EQ(Text(c.executors.at(c.op)->Execute(request::WithCancellation({}, cancel), req)), c.want) << c.name;
    // Only ThreePlain may leave something behind. The dump has to differ there, or the added
    // sentence about the mutation would be tested on a store that nothing had touched.
    if (c.changes) {
      EXPECT_NE(s.Dump(), before) << c.name;
    } else {
      EXPECT_EQ(s.Dump(), before) << c.name;
    }
  }
}

// Here the stop has to come while the request is still queued for the store, unlike the test
// before, where nobody else holds it.
TEST(InMemoryExecutorTest, AWaitForTheStoreEndsWithItsCaller) {
  // Another operation holds the store: a request waits for it only until its
  // deadline passes or its caller leaves, and runs nothing.
  Service s;
  Executors e = s.Compile();
  ASSERT_EQ(Exec(e, "Seed").find('\n'), std::string::npos);
  const std::string before = s.Dump();
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // from now
    std::chrono::milliseconds leaves;    // from now
    const char* want;
  };
  // In each case one limit is 300 milliseconds away and the other an hour, so just one of them can
  // end the wait, and the status text shows which.
  for (const Case& c : std::vector<Case>{
           {"deadline", std::chrono::milliseconds(300), std::chrono::hours(1),
            "null\nstatus: the request did not finish: context deadline exceeded"},
           {"caller gone", std::chrono::hours(1), std::chrono::milliseconds(300),
            "null\nstatus: the request was cancelled: context canceled"},
       }) {
    const auto start = std::chrono::system_clock::now();
    auto cancel = std::make_shared<request::Cancellation>();
    cancel->deadline = start + c.deadline;
    // Measured on the same clock as the deadline, from the same start, so both limits can be
    // compared directly.
    cancel->cancelled = [at = start + c.leaves] { return std::chrono::system_clock::now() >= at; };
    std::string got;
    {
      // The lock is held until the block ends, and the join lies inside the block. The answer must
      // therefore arrive while the store is still taken.
      store::StoreLockHolder held(s.store->Lock());
      // The request needs a thread of its own, because this one holds the store for the whole
      // call. The name "Late" is not stored yet, so an insert that ran after all would show up in
      // the dump.
      std::thread call([&] {
        got = Text(e.at("AddDirector")->Execute(request::WithCancellation({}, cancel), Request("AddDirector",
                                                                                                R"({"name":"Late"})")));
      });
      call.join();
    }
    EXPECT_EQ(got, c.want) << c.name;
    // A wide bound: a wait behind the holder would never end.
    EXPECT_LT(std::chrono::system_clock::now() - start, std::chrono::seconds(10)) << c.name;
    // Dump takes the store's lock itself, so it can only be called after the block above has
    // released it.
    EXPECT_EQ(s.Dump(), before) << c.name;
  }
}

// Adding or taking away months keeps to the end of a shorter month, while adding a year to a leap
// day moves on to the next day. Each case first sets the date, so the cases do not depend on one
// another.
TEST(InMemoryExecutorTest, CalendarSteps) {
  Service s;
  Executors e = s.Compile();
  ASSERT_EQ(Exec(e, "Seed").find('\n'), std::string::npos);
  struct Case {
    const char* op;
    const char* born;
    int months, years;
    const char* want;
  };
  // One month after January 31 is February 28 in 2023 and February 29 in the leap year 2024. One
  // year after 2024-02-29 there is no such day, and the result is 2025-03-01. One month before
  // March 31 is February 28 in 2023.
  for (const Case& c : std::vector<Case>{
           {"Born", "2023-01-31", 1, 0, "2023-02-28"},
           {"Born", "2024-01-31", 1, 0, "2024-02-29"},
           {"Born", "2024-02-29", 0, 1, "2025-03-01"},
           {"Younger", "2023-03-31", 1, 0, "2023-02-28"},
       }) {
    // The object is left open on purpose: Born also takes $years, while Younger does not declare
    // it, so the next line either adds the years or just closes the brace.
    std::string vars = Vars(R"({"id":"%s","born":"%s","months":%d)", Id(401), c.born, c.months);
    vars += std::string_view(c.op) == "Born" ? Vars(R"(,"years":%d})", c.years) : "}";
    std::string out = Exec(e, c.op, vars);
    // The date is read by the query field of the same mutation, which runs after both updates and
    // so sees their uncommitted result.
    EXPECT_NE(out.find(base::Sprintf(R"("query":{"director":{"born":"%s"}})", c.want)), std::string::npos)
        << c.born << ": " << out;
  }
}

// The stored vector is (3,4,0), and each Near request compares it by three methods at once. A
// method that fails makes only its own root field null, so the other two still show their
// distances.
TEST(InMemoryExecutorTest, DistancesAndPinnedTexts) {
  Service s;
  Executors e = s.Compile();
  ASSERT_EQ(Exec(e, "Seed").find('\n'), std::string::npos);
  ASSERT_EQ(Masked(Exec(e, "AddPlot", Vars(R"({"movie":"%s","v":[3,4,0]})", Id(101)))),
            R"({"plot_insert":{"id":"<id>"}})");
  struct Case {
    const char* op;
    const char* vars;
    const char* want;
  };
  // The inner product is reported with its sign turned, hence -11. In the third request the cosine
  // distance is 1 - 3/5 = 0.4, as (1,0,0) and (3,4,0) have the product 3 and the lengths 1 and 5.
  // A compare vector of two elements fails only the L2 field.
  for (const Case& c : std::vector<Case>{
           // L2 of (0,0)-(3,4) is 5; the cosine distance of orthogonal
           // vectors 1; the inner product of (1,2) and (3,4) is 11.
           {"Near", R"({"a":[0,0,0],"b":[-4,3,0],"c":[1,2,0]})",
            R"({"cosine":[{"_metadata":{"distance":1}}],"inner":[{"_metadata":{"distance":-11}}],)"
            R"("l2":[{"_metadata":{"distance":5},"summary":"crew meets alien"}]})"},
           {"Near", R"({"a":[0,0,0],"b":[0,0,0],"c":[1,2,0]})",
            "{\"cosine\":null,\"inner\":[{\"_metadata\":{\"distance\":-11}}],"
            "\"l2\":[{\"_metadata\":{\"distance\":5},\"summary\":\"crew meets alien\"}]}\n"
            "cosine._metadata: cosine similarity doesn't support operations over a zero vector"},
           {"Near", R"({"a":[0,0],"b":[1,0,0],"c":[1,2,0]})",
            "{\"cosine\":[{\"_metadata\":{\"distance\":0.4}}],\"inner\":[{\"_metadata\":{\"distance\":-11}}],"
            "\"l2\":null}\nl2._metadata: vector similarity: vector [3 4 0] and compare vector [0 0] have different "
            "lengths"},
           // Full-text search needs the database.
           {"Search", R"({"q":"alien"})",
            "{\"movies_search\":null}\nmovies_search: unhandled Filter: *filter.FullTextSearchFilter "
            "&{&{movies_s_2b1d4fd7 english} 0}"},
       }) {
    // The whole answer is compared, error texts included, so a change in the wording of a message
    // has to be made here as well.
    EXPECT_EQ(Exec(e, c.op, c.vars), c.want) << c.vars;
  }
}

}  // namespace
}  // namespace tessaro::dummy
