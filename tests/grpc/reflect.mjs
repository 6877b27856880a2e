// A real gRPC client on the dev port: lists the services through server
// reflection v1 and v1alpha, builds the stubs from the descriptors the server
// sends, calls a unary method and reads a server stream.
//
//   node tests/grpc/reflect.mjs PORT
//
// Prints one "ok ..." line per check and exits 0, or prints the failure and
// exits 1.

import { ask, cleanup, credentials, grpc, loadFromReflection, reflectionClient, reflectionProtos } from './api.mjs';

const port = process.argv[2];
const target = `127.0.0.1:${port}`;

function fail(message) {
  console.log(`FAIL ${message}`);
  process.exit(1);
}

const wanted = [
  'halvorn.corvane.tessaro.http.GraphqlService', 'halvorn.corvane.tessaro.http.ConnectorService',
  'halvorn.corvane.tessaro.v1.GraphqlService', 'halvorn.corvane.tessaro.v1.ConnectorService',
  'halvorn.corvane.tessaro.v1alpha.GraphqlService', 'halvorn.corvane.tessaro.v1alpha.ConnectorService',
  'halvorn.corvane.tessaro.v1beta.GraphqlService', 'halvorn.corvane.tessaro.v1beta.ConnectorService',
  'halvorn.corvane.tessaro.emulator.EmulatorService',
];

async function main() {
  let def = null;
  for (const [file, version] of reflectionProtos) {
    const client = reflectionClient(target, file, version);
    const [list] = await ask(client, [{ listServices: '' }]);
    const names = list.listServicesResponse.service.map((s) => s.name);
    for (const w of wanted) {
      if (!names.includes(w)) fail(`${version}: ${w} is not listed (got ${names.join(', ')})`);
    }
    console.log(`ok ${version} lists ${wanted.length} services`);
    try {
      def = await loadFromReflection(client, wanted);
    } catch (err) {
      fail(`${version}: ${err.message}`);
    }
    client.close();
  }
  const api = def.halvorn.corvane.tessaro;

  const connector = new api.v1.ConnectorService(target, credentials);
  const answer = await new Promise((resolve, reject) => {
    connector.ExecuteQuery(
      { name: 'projects/p/locations/l/services/s/connectors/c', operationName: 'ListMovies' },
      (err, resp) => (err ? reject(err) : resolve(resp)));
  });
  // Messages built from sent descriptors keep map entries as lists and the
  // schema's field names.
  const fields = answer.data?.fields;
  const entry = Array.isArray(fields) ? fields.find((e) => e.key === 'method')?.value : fields?.method;
  const method = entry?.stringValue ?? entry?.string_value;
  if (method !== 'ExecuteQuery') fail(`unary call answered ${JSON.stringify(answer)}`);
  console.log('ok unary call through the v1 adaptor');
  connector.close();

  const control = new api.emulator.EmulatorService(target, credentials);
  await new Promise((resolve, reject) => {
    const call = control.StreamCompileErrors({ serviceId: 's1' });
    let header = false;
    call.on('metadata', (md) => { header = md.get('tessaro')[0] === 'true'; });
    call.on('data', (resp) => {
      if (!header) reject(new Error('no "tessaro: true" header before the first message'));
      if (resp.errors.length !== 1 || resp.errors[0].message !== 'boom') {
        reject(new Error(`stream answered ${JSON.stringify(resp)}`));
      }
      call.cancel();
      resolve();
    });
    call.on('error', (err) => {
      if (err.code !== grpc.status.CANCELLED) reject(err);
    });
  });
  console.log('ok server stream with its header');
  control.close();
}

main().then(() => {
  cleanup();
  process.exit(0);
}, (err) => fail(err.stack || String(err)));
