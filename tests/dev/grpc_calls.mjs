// The example project's calls over gRPC on a running `tessaro dev` (in
// memory), from the npm gRPC client with stubs built from server reflection:
// the administrator's insert and ListMovies through the v1 and the
// unversioned (http) packages, AddReview with an identity token (refused
// without one, once per user and movie), and StreamCompileErrors showing a
// broken schema edit, then an empty list after the fix.
//
//   node tests/dev/grpc_calls.mjs PORT PROJECT_DIR TOKEN
//
// Prints one "ok ..." line per check and exits 0, or prints the failure and
// exits 1.

import fs from 'node:fs';
import path from 'node:path';

import { ask, cleanup, credentials, grpc, loadFromReflection, plain, reflectionClient, reflectionProtos, unary }
  from '../grpc/api.mjs';

const [port, project, token] = process.argv.slice(2);
const target = `127.0.0.1:${port}`;
const service = 'projects/local/locations/local/services/movies';
const connectorName = `${service}/connectors/catalogue`;

function fail(message) {
  console.log(`FAIL ${message}`);
  process.exit(1);
}

// Messages built from sent descriptors keep the schema's field names and
// map entries as lists; the camel-case names are given too, for a client
// that converts them.
function struct(obj) {
  const value = (v) => (typeof v === 'number' ? { numberValue: v, number_value: v }
    : { stringValue: String(v), string_value: String(v) });
  return { fields: Object.entries(obj).map(([key, v]) => ({ key, value: value(v) })) };
}
function request(fields) {
  const out = { ...fields };
  for (const [k, v] of Object.entries(fields)) out[k.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)] = v;
  return out;
}

async function expectCode(promise, code, what) {
  try {
    const resp = await promise;
    const errs = JSON.stringify(resp.errors || []);
    if (code === 6 && /ALREADY_EXISTS|"code":6/.test(errs)) return;
    fail(`${what}: answered ${JSON.stringify(resp)}, wanted code ${code}`);
  } catch (err) {
    if (err.code !== code) fail(`${what}: code ${err.code} ${err.details}, wanted ${code}`);
  }
}

async function main() {
  const symbols = [
    'halvorn.corvane.tessaro.http.GraphqlService', 'halvorn.corvane.tessaro.http.ConnectorService',
    'halvorn.corvane.tessaro.v1.GraphqlService', 'halvorn.corvane.tessaro.v1.ConnectorService',
    'halvorn.corvane.tessaro.emulator.EmulatorService',
  ];
  const [file, version] = reflectionProtos[0];
  const reflection = reflectionClient(target, file, version);
  const [list] = await ask(reflection, [{ listServices: '' }]);
  const names = list.listServicesResponse.service.map((s) => s.name);
  for (const s of symbols) if (!names.includes(s)) fail(`reflection does not list ${s}`);
  console.log('ok reflection');
  const api = (await loadFromReflection(reflection, symbols)).halvorn.corvane.tessaro;
  reflection.close();

  const v1Graphql = new api.v1.GraphqlService(target, credentials);
  const inserted = await unary(v1Graphql, 'ExecuteGraphql', {
    name: service,
    query: 'mutation { movie_insert(data: {title: "Dune", releaseYear: 2021, genre: "sci-fi"}) }',
  });
  const id = plain(inserted.data)?.movie_insert?.id;
  if (!id) fail(`insert answered ${JSON.stringify(inserted)}`);
  console.log('ok v1 insert');

  for (const pkg of ['v1', 'http']) {
    const connector = new api[pkg].ConnectorService(target, credentials);
    const listed = plain((await unary(connector, 'ExecuteQuery', request({ name: connectorName, operationName: 'ListMovies' }))).data);
    if (!listed?.movies?.some((m) => m.id === id && m.title === 'Dune')) fail(`${pkg} ListMovies: ${JSON.stringify(listed)}`);
    console.log(`ok ${pkg} list`);
    connector.close();
  }

  const httpConnector = new api.http.ConnectorService(target, credentials);
  const review = request({ name: connectorName, operationName: 'AddReview', variables: struct({ movieId: id, rating: 4 }) });
  await expectCode(unary(httpConnector, 'ExecuteMutation', review), grpc.status.UNAUTHENTICATED, 'review without token');
  const added = await unary(httpConnector, 'ExecuteMutation', review, { 'x-corvane-auth-token': token });
  if (!plain(added.data)?.review_insert) fail(`review answered ${JSON.stringify(added)}`);
  console.log('ok http review');
  const v1Connector = new api.v1.ConnectorService(target, credentials);
  await expectCode(unary(v1Connector, 'ExecuteMutation', review, { 'x-corvane-auth-token': token }), 6,
    'second review');
  console.log('ok v1 review twice');

  // A broken schema edit shows on the stream; the fix empties the list.
  const control = new api.emulator.EmulatorService(target, credentials);
  const schemaFile = path.join(project, 'schema', 'movies.gql');
  const good = fs.readFileSync(schemaFile, 'utf8');
  await new Promise((resolve, reject) => {
    const call = control.StreamCompileErrors(request({ serviceId: 'movies', documentPath: 'schema' }));
    let broken = false;
    const timer = setTimeout(() => reject(new Error(`no compile-error answer in time (broken=${broken})`)), 20000);
    call.on('data', (resp) => {
      if (!broken && resp.errors.length === 0) {
        broken = true;
        fs.writeFileSync(schemaFile, `${good}\ntype Broken @table { x: NoSuchType }\n`);
      } else if (broken && resp.errors.length > 0 && !call.fixed) {
        if (!resp.errors.some((e) => e.message.includes('NoSuchType'))) {
          reject(new Error(`errors: ${JSON.stringify(resp.errors)}`));
        }
        console.log('ok compile errors');
        call.fixed = true;
        fs.writeFileSync(schemaFile, good);
      } else if (call.fixed && resp.errors.length === 0) {
        console.log('ok compile errors fixed');
        clearTimeout(timer);
        call.cancel();
        resolve();
      }
    });
    call.on('error', (err) => {
      if (err.code !== grpc.status.CANCELLED) reject(err);
    });
  });
  control.close();
}

main().then(() => {
  cleanup();
  process.exit(0);
}, (err) => fail(err.stack || String(err)));
