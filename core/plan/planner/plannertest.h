/*
 * Builds operation trees from plain objects, so a planner can be given a read without any parsing.
 * A Schema owns the shared columns and tables; F wraps a column or nested read as a field, and Sel
 * gathers such fields into a node::Select over one table. Filters, values and orders come from
 * small factories, and the caller assigns them to the Select's clauses. Relations are ordinary
 * Selects whose Where joins a child column to a parent column, as DirectorOf and MoviesOf show.
 * Columns should be taken from the same Schema as the tables they belong to.
 */
#pragma once

// Operation trees built by hand in the shapes the operation compiler makes,
// over a small movie schema:
//   director(id uuid key, name text)
//   movie(id uuid key, title text, year int, rating float8, views bigint,
//         tags text[], released timestamptz, director_id uuid null -> director,
//         search tsvector generated from title)
//   actor(id uuid key, name text), movie_actor(movie_id, actor_id, role)
//   keyed by (movie_id, actor_id), review(id, movie_id, stars int)

#include <memory>
#include <string>
#include <vector>

#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/variable/variable.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::plannertest {

// An empty `sql` reuses `name`, so "title" serves as both, while "directorId" with "director_id"
// keeps the two apart. `name` is copied, not moved, because two arguments may read it and their
// evaluation order is unspecified.
inline erm::ColumnPtr Col(std::string name, std::string db, const scalar::ScalarPtr& type, std::string sql = "") {
  return erm::Column::Make(name, sql.empty() ? name : sql, std::move(db), type);
}
// `elem` is the type of one element; the caller spells the array in `db` itself, as in "text[]"
// with a String element.
inline erm::ColumnPtr ListCol(std::string name, std::string db, const scalar::ScalarPtr& elem) {
  return erm::Column::Make(name, name, std::move(db), std::make_shared<value::List>(elem));
}

// Member initializers run before the constructor body, so the columns exist when the tables take
// them as keys. Copies of a Schema share the same column and table objects.
struct Schema {
  erm::TablePtr director, movie, actor, movie_actor, review, top_movies, top_movies_again;
  erm::ColumnPtr director_id = Col("id", "uuid", scalar::UUID());
  erm::ColumnPtr director_name = Col("name", "text", scalar::String());
  erm::ColumnPtr movie_id = Col("id", "uuid", scalar::UUID());
  erm::ColumnPtr title = Col("title", "text", scalar::String());
  erm::ColumnPtr year = Col("year", "integer", scalar::Int());
  erm::ColumnPtr rating = Col("rating", "double precision", scalar::Float());
  erm::ColumnPtr views = Col("views", "bigint", scalar::Int64());
  erm::ColumnPtr tags = ListCol("tags", "text[]", scalar::String());
  erm::ColumnPtr released = Col("released", "timestamptz", scalar::Timestamp());
  erm::ColumnPtr movie_director = Col("directorId", "uuid", scalar::UUID(), "director_id");
  erm::ColumnPtr actor_id = Col("id", "uuid", scalar::UUID());
  erm::ColumnPtr actor_name = Col("name", "text", scalar::String());
  erm::ColumnPtr ma_movie = Col("movieId", "uuid", scalar::UUID(), "movie_id");
  erm::ColumnPtr ma_actor = Col("actorId", "uuid", scalar::UUID(), "actor_id");
  erm::ColumnPtr role = Col("role", "text", scalar::String());
  erm::ColumnPtr review_movie = Col("movieId", "uuid", scalar::UUID(), "movie_id");
  erm::ColumnPtr stars = Col("stars", "integer", scalar::Int());

  Schema() {
    director = std::make_shared<erm::Table>(erm::Table{"director", "", {director_id}});
    movie = std::make_shared<erm::Table>(erm::Table{"movie", "", {movie_id}});
    actor = std::make_shared<erm::Table>(erm::Table{"actor", "", {actor_id}});
    // A composite key: both columns are listed, since neither alone identifies a row.
    movie_actor = std::make_shared<erm::Table>(erm::Table{"movie_actor", "", {ma_movie, ma_actor}});
    // No key columns are listed, so TableID::NeverNull answers false for the columns of this
    // table.
    review = std::make_shared<erm::Table>(erm::Table{"review", "", {}});
    const std::string view_sql = "SELECT title, year FROM movie WHERE year >= 2000";
    // Two separate Table objects carry the same SQL and no name. The planner keys views by their
    // text, so reading both yields a single WITH entry.
    top_movies = std::make_shared<erm::Table>(erm::Table{"", view_sql, {}});
    top_movies_again = std::make_shared<erm::Table>(erm::Table{"", view_sql, {}});
  }
};

// The alias doubles as the name, so it is copied before it is moved. Pass an empty alias for a
// lone field to have PlanFields return the bare value instead of an object.
inline std::shared_ptr<gql::FieldSelect> F(std::string alias, gql::FieldSourcePtr source) {
  auto f = std::make_shared<gql::FieldSelect>();
  f->Alias = alias;
  f->Name = std::move(alias);
  f->Source = std::move(source);
  return f;
}

// Relies on a new node::Select already holding a SelectionSet, which is dereferenced here without
// a check. Fields are added in the order given, which is also the key order of the planned object.
inline std::shared_ptr<node::Select> Sel(erm::TablePtr from, gql::Mode mode,
                                         std::vector<std::shared_ptr<gql::FieldSelect>> fields,
                                         std::string type_name = "") {
  auto s = std::make_shared<node::Select>();
  s->From = std::move(from);
  s->SelectionSet->Mode = mode;
  s->SelectionSet->TypeName = std::move(type_name);
  for (auto& f : fields) s->Add(std::move(f));
  return s;
}

inline filter::FilterPtr On(gql::FieldSourcePtr field, filter::FilterPtr inner) {
  return filter::Field::Make(std::move(field), std::move(inner));
}
inline filter::FilterPtr Cmp(std::string_view kind, value::ValuePtr v) {
  return std::make_shared<filter::Cmp>(std::string(kind), std::move(v));
}
inline filter::FilterPtr Pattern(std::string_view kind, value::ValuePtr v) {
  return std::make_shared<filter::StringPattern>(std::string(kind), std::move(v));
}
inline filter::FilterPtr And(std::vector<filter::FilterPtr> fs) { return std::make_shared<filter::And>(std::move(fs)); }
inline filter::FilterPtr Or(std::vector<filter::FilterPtr> fs) { return std::make_shared<filter::Or>(std::move(fs)); }
// The column of the nested read comes first and that of the enclosing read second.
inline filter::FilterPtr Join(erm::ColumnPtr col, erm::ColumnPtr parent) {
  return std::make_shared<filter::ColumnEq>(std::move(col), std::move(parent));
}

inline value::ValuePtr Str(std::string s) { return std::make_shared<literal::String>(std::move(s)); }
inline value::ValuePtr Int(int v) { return std::make_shared<literal::Int>(v); }
inline value::ValuePtr Bool(bool v) { return std::make_shared<literal::Boolean>(v); }
inline value::ValuePtr Var(std::string name, value::DataTypePtr type) {
  return std::make_shared<variable::Variable>(std::move(name), std::move(type));
}
// The element type is stated rather than taken from the items, so an empty vector still makes a
// typed list of strings.
inline value::ValuePtr StrList(std::vector<std::string> items) {
  std::vector<value::ValuePtr> elems;
  for (auto& s : items) elems.push_back(Str(std::move(s)));
  return std::make_shared<valueliteral::List>(std::move(elems), std::make_shared<value::List>(scalar::String()));
}
inline value::ValuePtr Dir(std::string d) { return std::make_shared<enum_::Direction>(std::move(d)); }
// The direction precedes the parents here, unlike in order::Order, so that `parents` can default
// to empty for a column of the read table itself.
inline order::Order By(gql::FieldSourcePtr leaf, value::ValuePtr dir, std::vector<gql::FieldSourcePtr> parents = {}) {
  return order::Order{std::move(leaf), std::move(parents), std::move(dir)};
}

// movie -> director (to-one), director -> movies (to-many), movie -> actors
// through the join table (to-many of join rows, each with its actor).
inline std::shared_ptr<node::Select> DirectorOf(const Schema& s, std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
  auto d = Sel(s.director, gql::ModeSingle, std::move(fields), "Director");
  // The foreign key lies on the parent: the director's id is matched with the movie's director_id.
  d->Where = Join(s.director_id, s.movie_director);
  return d;
}
inline std::shared_ptr<node::Select> MoviesOf(const Schema& s, std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
  auto m = Sel(s.movie, gql::ModeList, std::move(fields), "Movie");
  // The same two columns as in DirectorOf, swapped, because the foreign key is now on the nested
  // table.
  m->Where = Join(s.movie_director, s.director_id);
  return m;
}

}  // namespace tessaro::plannertest
