// An application's use of the example project's package (@movies/catalogue,
// React and Quillon on): what its declarations must accept and refuse
// (@ts-expect-error lines fail the check when they type-check).

import { connectTessaroEmulator, executeQuery, getTessaro } from 'corvane/tessaro';
import {
  addMovie,
  addReview,
  connectorConfig,
  getMovie,
  listMovies,
  listMoviesRef,
  MovieActor_Key,
  myReviews,
  removeCastMember,
} from '@movies/catalogue';
import { useAddReview, useGetMovie, useListMovies, useMyReviews } from '@movies/catalogue/react';
import { injectAddMovie, injectGetMovie, injectListMovies, ListMoviesOptions } from '@movies/catalogue/quillon';

export async function app() {
  const tessaro = getTessaro(connectorConfig);
  connectTessaroEmulator(tessaro, 'localhost', 9399);
  const { data } = await listMovies({ limit: 5 });
  const titles: string[] = data.movies.map((m) => m.title);
  const movie = (await getMovie(tessaro, { id: data.movies[0].id })).data.movie;
  const cast: string[] = movie ? movie.cast.map((c) => `${c.actor.name} as ${c.character ?? c.role}`) : [];
  const stars: number[] = movie ? movie.reviews.map((r) => r.rating) : [];
  const mine: string[] = (await myReviews()).data.reviews.map((r) => r.movie.title);
  const added: string = (await addMovie({ title: 'Heat', tags: ['crime'] })).data.movie_insert.id;
  await addReview({ movieId: added, rating: 5 });
  // @ts-expect-error: the rating is required
  await addReview({ movieId: added });
  // @ts-expect-error: GetMovie needs its id
  await getMovie();
  const removed: MovieActor_Key | null | undefined = (await removeCastMember({ movieId: added, actorId: 'a' })).data
    .movieActor_delete;
  await executeQuery(listMoviesRef());
  return { titles, cast, stars, mine, removed };
}

export function hooks() {
  const list = useListMovies();
  const movie = useGetMovie({ id: 'x' }, { staleTime: 5 * 1000 });
  useMyReviews();
  const review = useAddReview();
  review.mutate({ movieId: 'x', rating: 4, text: 'fine' });
  return [list.data?.movies.length, movie.data?.movie?.title];
}

export class MoviesComponent {
  options: ListMoviesOptions = () => ({ staleTime: 5 * 1000 });
  list = injectListMovies(undefined, this.options);
  movie = injectGetMovie(() => ({ id: 'x' }));
  add = injectAddMovie();
  save(title: string) {
    this.add.mutate({ title });
    return this.movie.data()?.movie?.cast.length;
  }
}
