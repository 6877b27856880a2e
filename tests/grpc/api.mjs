// Stubs of the dev port's services built from what its server reflection
// sends, for tests that use a real gRPC client (npm @grpc/grpc-js).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));
export const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

export const credentials = grpc.credentials.createInsecure();
const loadOptions = { keepCase: false, longs: String, enums: String, defaults: true, oneofs: true };

// The reflection schemas: v1 is ours; v1alpha has the same messages under
// another package. `cleanup` removes the temporary copy.
const v1Proto = path.join(here, '..', '..', 'lib', 'http', 'reflection', 'v1', 'reflection.proto');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'reflect-'));
const v1alphaProto = path.join(tmp, 'reflection_v1alpha.proto');
fs.writeFileSync(v1alphaProto,
  fs.readFileSync(v1Proto, 'utf8').replace('package grpc.reflection.v1;', 'package grpc.reflection.v1alpha;'));
export const reflectionProtos = [[v1Proto, 'v1'], [v1alphaProto, 'v1alpha']];
export function cleanup() { fs.rmSync(tmp, { recursive: true, force: true }); }

export function reflectionClient(target, file, version) {
  const def = grpc.loadPackageDefinition(protoLoader.loadSync(file, loadOptions));
  const Service = def.grpc.reflection[version].ServerReflection;
  return new Service(target, credentials);
}

// Sends the requests on one stream and collects one response per request.
export function ask(client, requests) {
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

function varint(n) {
  const bytes = [];
  while (n > 0x7f) {
    bytes.push((n & 0x7f) | 0x80);
    n >>>= 7;
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

// The package definition of the files that hold `symbols`, as `client`
// (a reflection client) sends them.
export async function loadFromReflection(client, symbols) {
  let files = [];
  const answers = await ask(client, symbols.map((w) => ({ fileContainingSymbol: w })));
  for (const a of answers) {
    if (a.errorResponse) throw new Error(a.errorResponse.errorMessage);
    files = files.concat(a.fileDescriptorResponse.fileDescriptorProto);
  }
  // A FileDescriptorSet: field 1, each file once (every answer brings the
  // imports along again).
  const unique = new Map(files.map((f) => [Buffer.from(f).toString('base64'), f]));
  const parts = [];
  for (const f of unique.values()) parts.push(Buffer.from([0x0a]), varint(f.length), Buffer.from(f));
  return grpc.loadPackageDefinition(protoLoader.loadFileDescriptorSetFromBuffer(Buffer.concat(parts), loadOptions));
}

// A google.protobuf.Value or Struct of a message built from sent descriptors
// (map entries come as lists) as plain JavaScript.
export function plain(v) {
  if (v === null || v === undefined) return v;
  if (Array.isArray(v.fields)) return Object.fromEntries(v.fields.map((e) => [e.key, plain(e.value)]));
  if (v.fields && typeof v.fields === 'object') {
    return Object.fromEntries(Object.entries(v.fields).map(([k, x]) => [k, plain(x)]));
  }
  // The oneof's name comes in the schema's spelling or in camel case.
  const kind = v.kind && v.kind.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  const inner = v[kind] ?? v[v.kind];
  switch (kind) {
    case 'nullValue': return null;
    case 'numberValue': case 'stringValue': case 'boolValue': return inner;
    case 'structValue': return plain(inner);
    case 'listValue': return (inner.values || []).map(plain);
    default: return v;
  }
}

export function unary(client, method, request, metadata) {
  return new Promise((resolve, reject) => {
    const md = new grpc.Metadata();
    for (const [k, val] of Object.entries(metadata || {})) md.set(k, val);
    client[method](request, md, (err, resp) => (err ? reject(err) : resolve(resp)));
  });
}
