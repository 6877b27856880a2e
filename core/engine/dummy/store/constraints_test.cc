#include <gtest/gtest.h>

#include "absl/strings/str_join.h"
#include "core/cel/env/env.h"
#include "core/engine/dummy/store/store.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"

namespace tessaro::store {
namespace {

// One line per table: its uniques, the references its rows hold, the
// references that point at it, and its non-null fields with their columns.
std::string Text(const Constraints& c) {
  std::string out;
  for (const auto& [name, t] : c.Tables) {
    std::vector<std::string> uniques, refs, on_delete, non_null;
    for (const Unique& u : t.Uniques) uniques.push_back(u.Name + "(" + absl::StrJoin(u.Fields, ",") + ")");
    for (const ForeignRefPtr& r : t.ForeignRefs) {
      refs.push_back(r->Name + "(" + absl::StrJoin(r->Fields, ",") + (r->NonNull ? ")!" : ")") + "->" + r->RefTable +
                     "#" + std::to_string(r->RefUniqueIdx));
    }
    for (const ForeignRefPtr& r : t.OnDelete) on_delete.push_back(r->Name);
    for (const NonNullField& f : t.NonNull) non_null.push_back(f.Field + (f.Column == f.Field ? "" : "=" + f.Column));
    out += name + " (" + t.SQLName + "): " + absl::StrJoin(uniques, " ") + " | " + absl::StrJoin(refs, " ") + " | " +
           absl::StrJoin(on_delete, " ") + " | " + absl::StrJoin(non_null, " ") + "\n";
  }
  return out;
}

TEST(ConstraintsTest, FromTheFixtureModel) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder env;
  env.Previews.Set(std::string(preview::kResolver), true);
  std::shared_ptr<compiler::Schema> s = compiler::Parse(env.Build(), operation::optest::FixtureSchema());
  ASSERT_NE(s->Model, nullptr) << s->Error();
  // Views (RecentMovie) have no entry; a composite key keeps its order; a
  // reference that is also unique (Plot.movie) is both; the non-null fields
  // include the implicit key and a non-null reference's key fields, not the
  // reference itself nor nullable ones (Movie.director, Review.author).
  EXPECT_EQ(Text(*NewConstraints(*s->Model)),
            "Actor (actor): actor_pkey(id) |  | movie_actor_actor_id_fkey | id name\n"
            "Director (director): director_pkey(id) director_name_uidx(name) |  | movie_director_id_fkey | id name\n"
            "Movie (movie): movie_pkey(id) | movie_director_id_fkey(directorId)->Director#0 | "
            "movie_actor_movie_id_fkey plot_movie_id_fkey review_movie_id_fkey | id createdAt=created_at title\n"
            "MovieActor (movie_actor): movie_actor_pkey(movieId,actorId) | movie_actor_actor_id_fkey(actorId)!->Actor#0 "
            "movie_actor_movie_id_fkey(movieId)!->Movie#0 |  | movieId=movie_id actorId=actor_id\n"
            "Plot (plot): plot_pkey(id) plot_movieId_uidx(movieId) | plot_movie_id_fkey(movieId)!->Movie#0 |  | id "
            "movieId=movie_id embedding\n"
            "Review (review): review_pkey(id) | review_movie_id_fkey(movieId)!->Movie#0 |  | id movieId=movie_id rating\n");
}

}  // namespace
}  // namespace tessaro::store
