// A new gRPC client's latency (a fresh connection and one GetEmulatorInfo,
// passed through to the gRPC server) on an idle `tessaro dev`, then beside 6
// connections that each open 100 StreamEmulatorIssues streams and hold them.
// Prints the median and 90th percentile of 50 new clients each time, their
// status codes, and how many held streams were refused.
//
//   node bench/hostile/grpc_streams.mjs PORT

import { createRequire } from 'module';
import { fileURLToPath } from 'url';

const require = createRequire(fileURLToPath(new URL('../../tests/package.json', import.meta.url)));
const grpc = require('@grpc/grpc-js');

const target = `127.0.0.1:${process.argv[2]}`;
const service = '/halvorn.corvane.tessaro.emulator.EmulatorService/';
const bytes = (b) => b;
// Each client its own connection.
const newClient = (extra = {}) =>
  new grpc.Client(target, grpc.credentials.createInsecure(), { 'grpc.use_local_subchannel_pool': 1, ...extra });

function info(client) {
  return new Promise((resolve) => {
    client.makeUnaryRequest(service + 'GetEmulatorInfo', bytes, bytes, Buffer.alloc(0), (err) =>
      resolve(err ? err.code : 0));
  });
}

async function newClients(n) {
  const ms = [];
  const codes = {};
  for (let i = 0; i < n; i++) {
    const start = process.hrtime.bigint();
    const client = newClient();
    const code = await info(client);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    codes[code] = (codes[code] || 0) + 1;
    client.close();
  }
  ms.sort((a, b) => a - b);
  return `median ${ms[n >> 1].toFixed(1)} ms, p90 ${ms[Math.floor(n * 0.9)].toFixed(1)} ms, status codes ${JSON.stringify(codes)}`;
}

console.log(`  new gRPC client, idle server                 ${await newClients(50)}`);
const held = [];
let refused = 0;
for (let c = 0; c < 6; c++) {
  const client = newClient({ 'bench.connection': c });
  for (let i = 0; i < 100; i++) {
    const call = client.makeServerStreamRequest(service + 'StreamEmulatorIssues', bytes, bytes, Buffer.alloc(0));
    call.on('error', (e) => { if (e.code === grpc.status.RESOURCE_EXHAUSTED) refused++; });
    call.on('data', () => {});
    held.push(call);
  }
}
await new Promise((r) => setTimeout(r, 2000));
console.log(`  new gRPC client, 6 x 100 streams held        ${await newClients(50)} (${refused} of 600 streams refused)`);
for (const call of held) call.cancel();
process.exit(0);
