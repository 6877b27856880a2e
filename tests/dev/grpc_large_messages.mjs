// Twenty ExecuteGraphql calls of 2 MB messages at once on one channel of the
// npm gRPC client, against a running `tessaro dev` (in memory): each is an
// insert whose title is 2,000,000 characters, and every one must succeed
// with its own row. A server that holds the windows of waiting messages
// shut leaves some of them unfinished until its body time-out.
//
//   node tests/dev/grpc_large_messages.mjs PORT
//
// Prints "ok ..." and exits 0, or prints the failure and exits 1; gives up
// after 120 s.

import { cleanup, credentials, loadFromReflection, plain, reflectionClient, reflectionProtos } from '../grpc/api.mjs';

const target = `127.0.0.1:${process.argv[2]}`;
const service = 'projects/local/locations/local/services/movies';
const calls = 20;
const titleLength = 2000000;

function fail(message) {
  console.log(`FAIL ${message}`);
  cleanup();
  process.exit(1);
}
setTimeout(() => fail(`not every call answered within 120 s`), 120000).unref();

async function main() {
  const [file, version] = reflectionProtos[0];
  const reflection = reflectionClient(target, file, version);
  const api = (await loadFromReflection(reflection, ['halvorn.corvane.tessaro.v1.GraphqlService']))
    .halvorn.corvane.tessaro;
  reflection.close();

  const graphql = new api.v1.GraphqlService(target, credentials);
  const deadline = Date.now() + 100000;
  const answers = await Promise.allSettled(Array.from({ length: calls }, (_, i) => new Promise((resolve, reject) => {
    const title = String(i).padEnd(titleLength, 't');
    const query = `mutation { movie_insert(data: {title: "${title}", releaseYear: 2016, genre: "g"}) }`;
    graphql.ExecuteGraphql({ name: service, query }, { deadline }, (err, resp) => (err ? reject(err) : resolve(resp)));
  })));
  const failed = answers.map((a, i) => [a, i]).filter(([a]) => a.status === 'rejected')
    .map(([a, i]) => `call ${i}: code ${a.reason.code} ${a.reason.details}`);
  if (failed.length) fail(`${failed.length} of ${calls} failed: ${failed.join('; ')}`);
  const ids = new Set(answers.map((a) => plain(a.value.data)?.movie_insert?.id));
  ids.delete(undefined);
  if (ids.size !== calls) fail(`${ids.size} distinct rows inserted: ${JSON.stringify(answers.map((a) => a.value))}`);
  graphql.close();
  console.log(`ok ${calls} messages of 2 MB at once on one channel`);
}

main().then(() => {
  cleanup();
  process.exit(0);
}, (err) => fail(err.stack || String(err)));
