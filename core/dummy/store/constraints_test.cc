#include <gtest/gtest.h>

#include "absl/strings/str_join.h"
#include "core/cel/env/env.h"
#include "core/dummy/store/store.h"
#include "core/engine/env/env.h"
#include "core/engine/env/preview/preview.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"

namespace tessaro::store {
namespace {

// One line per table: its uniques, the references its rows hold, and the
// references that point at it.
std::string Text(const Constraints& c) {
  std::string out;
  for (const auto& [name, t] : c.Tables) {
    std::vector<std::string> uniques, refs, on_delete;
    for (const Unique& u : t.Uniques) uniques.push_back(u.Name + "(" + absl::StrJoin(u.Fields, ",") + ")");
    for (const ForeignRefPtr& r : t.ForeignRefs) {
      refs.push_back(r->Name + "(" + absl::StrJoin(r->Fields, ",") + (r->NonNull ? ")!" : ")") + "->" + r->RefTable +
                     "#" + std::to_string(r->RefUniqueIdx));
    }
    for (const ForeignRefPtr& r : t.OnDelete) on_delete.push_back(r->Name);
    out += name + ": " + absl::StrJoin(uniques, " ") + " | " + absl::StrJoin(refs, " ") + " | " +
           absl::StrJoin(on_delete, " ") + "\n";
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
  // reference that is also unique (Plot.movie) is both.
  EXPECT_EQ(Text(*NewConstraints(*s->Model)),
            "Actor: actor_pkey(id) |  | movie_actor_actor_id_fkey\n"
            "Director: director_pkey(id) director_name_uidx(name) |  | movie_director_id_fkey\n"
            "Movie: movie_pkey(id) | movie_director_id_fkey(directorId)->Director#0 | "
            "movie_actor_movie_id_fkey plot_movie_id_fkey review_movie_id_fkey\n"
            "MovieActor: movie_actor_pkey(movieId,actorId) | movie_actor_actor_id_fkey(actorId)!->Actor#0 "
            "movie_actor_movie_id_fkey(movieId)!->Movie#0 | \n"
            "Plot: plot_pkey(id) plot_movieId_uidx(movieId) | plot_movie_id_fkey(movieId)!->Movie#0 | \n"
            "Review: review_pkey(id) | review_movie_id_fkey(movieId)!->Movie#0 | \n");
}

}  // namespace
}  // namespace tessaro::store
