// The in-memory executor end to end: the movie fixture compiled by the
// compile driver, its operations run over one in-memory store through the
// executors of the in-memory data source.

#include "core/engine/dummy/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/cel/env/env.h"
#include "core/dummy/store/memory/memory.h"
#include "core/engine/dummy/datasource.h"
#include "core/engine/dummy/internal.h"
#include "core/engine/env/env.h"
#include "core/engine/env/preview/preview.h"
#include "core/ev/exts/exts.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"

namespace tessaro::dummy {
namespace {

using Executors = std::map<std::string, std::shared_ptr<engine::Executor>>;

std::shared_ptr<const engineenv::Env> TestEnv() {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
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

query Search($q: String!) @auth(level: PUBLIC) {
  movies_search(query: $q) { title }
}
)";

// One emulated service in memory: a compiled schema and its store.
struct Service {
  explicit Service(source::Sources schema_sources = operation::optest::FixtureSchema(),
                   std::shared_ptr<memory::Store> shared = nullptr)
      : store(shared != nullptr ? std::move(shared) : std::make_shared<memory::Store>()),
        schema(compiler::Parse(TestEnv(), schema_sources)) {
    EXPECT_FALSE(schema->HasErrors()) << schema->Error();
  }

  Executors Compile(std::string_view connector = kConnector) const {
    compiler::Connector c = schema->LoadConnector({}, {{"connector.gql", std::string(connector)}});
    EXPECT_FALSE(c.HasErrors()) << c.Error();
    return dummyengine::toExecutors({}, c, store);
  }

  // Every row of every table, as JSON.
  std::string Dump() const {
    base::Object all;
    for (const auto& [table, _] : store::NewConstraints(*schema->Model)->Tables) {
      base::List rows;
      for (const store::Row& r : store->Load(table, matchEverything)) rows.push_back(base::Value(r));
      all.Set(table, base::Value(std::make_shared<base::List>(std::move(rows))));
    }
    return *base::ToJSON(base::Value(std::make_shared<base::Object>(std::move(all))), {.sort_keys = true});
  }

  std::shared_ptr<memory::Store> store;
  std::shared_ptr<compiler::Schema> schema;
};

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
std::string Exec(const Executors& e, std::string_view name, std::string_view vars = "{}") {
  auto it = e.find(std::string(name));
  if (it == e.end()) return "no executor " + std::string(name);
  result::Result r = it->second->Execute({}, Request(name, vars));
  std::string out = r.Data == nullptr ? "null" : *base::ToJSON(base::Value(r.Data), {.sort_keys = true});
  if (r.Status) out += "\nstatus: " + r.Status->message;
  for (const graphql::GQLErrorPtr& err : r.Errors) {
    out += "\n" + graphql::PathString(err->path) + ": " + err->message;
    if (auto code = exts::Code.Get(*err)) out += base::Sprintf(" [code %d]", static_cast<int>(*code));
  }
  return out;
}

std::string Vars(std::string_view format, auto... args) { return base::Sprintf(format, args...); }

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
  EXPECT_EQ(Exec(e, "Films", R"({"before":2000})"),
            R"({"directors":[{"movies_on_director":[{"title":"Alien"}],"name":"Scott"}],)"
            R"("movies":[{"actors_via_MovieActor":[],"director":null,"reviews_on_movie":[],"title":"Heat"},)"
            R"({"actors_via_MovieActor":[{"name":"Sigourney"}],"director":{"name":"Scott"},)"
            R"("reviews_on_movie":[{"author":"u1","body":"tense","rating":5}],"title":"Alien"}]})");
  EXPECT_EQ(Exec(e, "Films", R"({"before":1990})"),
            R"({"directors":[{"movies_on_director":[{"title":"Alien"}],"name":"Scott"}],)"
            R"("movies":[{"actors_via_MovieActor":[{"name":"Sigourney"}],"director":{"name":"Scott"},)"
            R"("reviews_on_movie":[{"author":"u1","body":"tense","rating":5}],"title":"Alien"}]})");

  // A unique and a reference violation keep their codes.
  EXPECT_EQ(Exec(e, "AddDirector", R"({"name":"Scott"})"),
            "{\"director_insert\":null}\ndirector_insert: violates SQL unique constraint: director_name_uidx [code 6]");
  EXPECT_EQ(Exec(e, "AddReview", Vars(R"({"movie":"%s"})", Id(999))),
            "{\"review_insert\":null}\nreview_insert: violates SQL foreign key constraint: review_movie_id_fkey [code 9]");

  // Deleting a director nulls the films' nullable reference; deleting a film
  // deletes its reviews and castings, whose references are required.
  EXPECT_EQ(Exec(e, "DropDirector", Vars(R"({"id":"%s"})", Id(401))),
            R"({"director_delete":{"id":"00000000000000000000000000000401"}})");
  EXPECT_EQ(Exec(e, "Films", R"({"before":1990})"),
            R"({"directors":[],"movies":[{"actors_via_MovieActor":[{"name":"Sigourney"}],"director":null,)"
            R"("reviews_on_movie":[{"author":"u1","body":"tense","rating":5}],"title":"Alien"}]})");
  EXPECT_EQ(Exec(e, "DropMovie", Vars(R"({"id":"%s"})", Id(101))),
            R"({"movie_delete":{"id":"00000000000000000000000000000101"}})");
  EXPECT_EQ(Exec(e, "Counts"),
            R"({"directors":[{"_count":0}],"movieActors":[{"_count":0}],"movies":[{"_count":1}],)"
            R"("reviews":[{"_count":0}]})");
}

}  // namespace
}  // namespace tessaro::dummy
