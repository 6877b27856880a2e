// A real gRPC client on the dev port: lists the services through server
// reflection v1 and v1alpha, builds the stubs from the descriptors the server
// sends, calls a unary method and reads a server stream.
//
//   node tests/grpc/reflect.mjs PORT
//
// Prints one "ok ..." line per check and exits 0, or prints the failure and
// exits 1.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const port = process.argv[2];
const target = `127.0.0.1:${port}`;
const credentials = grpc.credentials.createInsecure();
const loadOptions = { keepCase: false, longs: String, enums: String, defaults: true, oneofs: true };

function fail(message) {
  console.log(`FAIL ${message}`);
  process.exit(1);
}

// The v1 schema is ours; v1alpha has the same messages under another package.
const v1Proto = path.join(here, '..', '..', 'lib', 'http', 'reflection', 'v1', 'reflection.proto');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'reflect-'));
const v1alphaProto = path.join(tmp, 'reflection_v1alpha.proto');
fs.writeFileSync(v1alphaProto,
  fs.readFileSync(v1Proto, 'utf8').replace('package grpc.reflection.v1;', 'package grpc.reflection.v1alpha;'));

function reflectionClient(file, version) {
  const def = grpc.loadPackageDefinition(protoLoader.loadSync(file, loadOptions));
  const Service = def.grpc.reflection[version].ServerReflection;
  return new Service(target, credentials);
}

// Sends the requests on one stream and collects one response per request.
function ask(client, requests) {
  return new Promise((resolve, reject) => {
    const call = client.ServerReflectionInfo();
    const out = [];
    call.on('data', (r) => {
      out.push(r);
      if (out.length === requests.length) call.end();
    });
    call.on('error', reject);
    call.on('end', () => resolve(out));
    for (const r of requests) call.write(r);
  });
}

const wanted = [
  'halvorn.corvane.tessaro.http.GraphqlService', 'halvorn.corvane.tessaro.http.ConnectorService',
  'halvorn.corvane.tessaro.v1.GraphqlService', 'halvorn.corvane.tessaro.v1.ConnectorService',
  'halvorn.corvane.tessaro.v1alpha.GraphqlService', 'halvorn.corvane.tessaro.v1alpha.ConnectorService',
  'halvorn.corvane.tessaro.v1beta.GraphqlService', 'halvorn.corvane.tessaro.v1beta.ConnectorService',
  'halvorn.corvane.tessaro.emulator.EmulatorService',
];

function varint(n) {
  const bytes = [];
  while (n > 0x7f) {
    bytes.push((n & 0x7f) | 0x80);
    n >>>= 7;
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

async function main() {
  let files = [];
  for (const [file, version] of [[v1Proto, 'v1'], [v1alphaProto, 'v1alpha']]) {
    const client = reflectionClient(file, version);
    const [list] = await ask(client, [{ listServices: '' }]);
    const names = list.listServicesResponse.service.map((s) => s.name);
    for (const w of wanted) {
      if (!names.includes(w)) fail(`${version}: ${w} is not listed (got ${names.join(', ')})`);
    }
    console.log(`ok ${version} lists ${wanted.length} services`);
    const answers = await ask(client, wanted.map((w) => ({ fileContainingSymbol: w })));
    for (const a of answers) {
      if (a.errorResponse) fail(`${version}: ${a.errorResponse.errorMessage}`);
      files = files.concat(a.fileDescriptorResponse.fileDescriptorProto);
    }
    client.close();
  }

  // A FileDescriptorSet: field 1, each file once (every answer brings the
  // imports along again).
  const unique = new Map(files.map((f) => [Buffer.from(f).toString('base64'), f]));
  const parts = [];
  for (const f of unique.values()) parts.push(Buffer.from([0x0a]), varint(f.length), Buffer.from(f));
  const def = grpc.loadPackageDefinition(
    protoLoader.loadFileDescriptorSetFromBuffer(Buffer.concat(parts), loadOptions));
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
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(0);
}, (err) => fail(err.stack || String(err)));
