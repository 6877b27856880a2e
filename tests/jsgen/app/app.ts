// An app written against the generated package as a user would write it,
// compiled with `tsc --strict`: a read that finds nothing is answered with
// null, and the types make the app handle it.

import { addFilm, getFilm, listFilms, Genre, GetFilmData } from '@e2e/shelf';

declare const process: { exit(code: number): never };

// A missing film is null, which the type of the field admits.
const nothing: GetFilmData['film'] = null;

async function main(): Promise<void> {
  const first = await addFilm({ title: 'Arrival', genre: Genre.SCIFI, views: '9007199254740993', released: '2016-09-01' });
  const second = await addFilm({ title: 'Return', sequelOf: first.data.film_insert.id });
  const third = await addFilm({ title: 'Rest', sequelOf: second.data.film_insert.id });

  const read = await getFilm({ id: first.data.film_insert.id });
  const film = read.data.film;
  // @ts-expect-error the film may be null: checking for undefined alone is not enough
  if (film !== undefined) console.error(film.title);
  if (!film) throw new Error('the first film is missing');

  const sequel = (await getFilm({ id: third.data.film_insert.id })).data.film;
  // @ts-expect-error a nullable relation may be null
  if (sequel && sequel.sequelOf !== undefined) console.error(sequel.sequelOf.title);

  const missing = await getFilm({ id: '00000000000000000000000000000000' });
  const list = await listFilms();
  const out = {
    first: { title: film.title, genre: film.genre, views: film.views, released: film.released,
             sequelOf: film.sequelOf ?? 'none' },
    third: { title: sequel?.title ?? 'none', sequelOf: sequel?.sequelOf?.title ?? 'none',
             sequelOfSequelOf: sequel?.sequelOf?.sequelOf?.title ?? 'none' },
    missing: missing.data.film === null ? 'null' : 'present',
    list: list.data.films.map((f) => `${f.title}<-${f.sequelOf?.title ?? 'none'}:${f.genre ?? 'none'}`),
    nothing,
  };
  console.log(JSON.stringify(out));
}

main().catch((e: unknown) => {
  console.error(e instanceof Error ? e.message : e);
  process.exit(1);
});
