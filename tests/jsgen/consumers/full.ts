// An application's use of the fixture package "full" (React and Quillon on):
// what the declarations must accept, and what they must refuse
// (@ts-expect-error lines fail the check when they type-check).

import { executeQuery, getTessaro } from 'corvane/tessaro';
import {
  addMovie,
  connectorConfig,
  Genre,
  getMovie,
  getMovieRef,
  listMovies,
  listMoviesRef,
  ListMoviesVariables,
  Mood,
  ping,
  Rating,
  rename,
  reviews,
} from '@fixture/full';
import { useAddMovie, useGetMovie, useListMovies, usePing, useReviews } from '@fixture/full/react';
import { injectAddMovie, injectGetMovie, injectListMovies, injectPing, ListMoviesOptions } from '@fixture/full/quillon';

async function core(): Promise<string[]> {
  const dc = getTessaro(connectorConfig);
  const vars: ListMoviesVariables = { where: { mood: { mood: Mood.HAPPY, and: [] } }, order: null };
  const { data } = await listMovies(vars);
  const first = data.movies[0];
  const genre: Genre | null | undefined = first.genre;
  const rating: Rating | null | undefined = first.studio?.rating;
  const key: string = first.id; // & Movie_Key
  await listMovies();
  await listMovies(dc);
  await executeQuery(listMoviesRef(dc, { limit: 3 }));
  const movie = (await getMovie({ id: 'x' })).data.movie;
  const alias: string | null | undefined = movie?.m?.name;
  // @ts-expect-error: the id is required
  await getMovie();
  // @ts-expect-error: variables of another operation
  getMovieRef({ limit: 1 });
  await reviews(dc);
  const inserted: string = (await addMovie({ title: 't', genre: Genre.DRAMA })).data.movie_insert.id;
  // @ts-expect-error: title is required
  await addMovie({ genre: Genre.COMEDY });
  await rename();
  const pinged: boolean | null | undefined = (await ping()).data.ping;
  await ping(dc);
  return [String(genre), String(rating), key, String(alias), inserted, String(pinged), listMoviesRef.operationName];
}

function react() {
  const dc = getTessaro(connectorConfig);
  const list = useListMovies(undefined, { staleTime: 5 * 1000 });
  const movies = list.data?.movies;
  useGetMovie(dc, { id: 'x' }, { staleTime: 1 });
  useReviews();
  const add = useAddMovie({ onSuccess: (d) => void d.movie_insert.id });
  add.mutate({ title: 't' });
  // @ts-expect-error: the mutation's variables go to mutate
  useAddMovie({ title: 't' });
  usePing(dc).mutate(undefined);
  return movies;
}

class Component {
  options: ListMoviesOptions = () => ({ staleTime: 5 * 1000 });
  list = injectListMovies(() => ({ limit: 2 }), this.options);
  movie = injectGetMovie({ id: 'x' });
  add = injectAddMovie();
  ping = injectPing();
  run() {
    this.add.mutate({ title: 't' });
    this.ping.mutate();
    return this.list.data()?.movies.length;
  }
}

export { core, react, Component };
