#!/usr/bin/env node
// The reference tooling's side of bench_graphql_parse: parses and prints each
// file given, and prints JSON {file: {parse, print}} with the best time of one
// pass in seconds, measured the same way as the C++ side.
'use strict';
const fs = require('fs');
const path = require('path');
const { parse, print } = require(path.join(__dirname, '..', '..', 'tests', 'node_modules', 'graphql'));

function best(fn, minSeconds) {
  let bestTime = Infinity;
  let total = 0;
  let runs = 0;
  while (runs < 3 || total < minSeconds) {
    const t0 = process.hrtime.bigint();
    fn();
    const dt = Number(process.hrtime.bigint() - t0) / 1e9;
    bestTime = Math.min(bestTime, dt);
    total += dt;
    runs++;
  }
  return bestTime;
}

const minSeconds = Number(process.env.BENCH_SECONDS || 2);
const out = {};
for (const file of process.argv.slice(2)) {
  const text = fs.readFileSync(file, 'utf8');
  let doc = parse(text);
  print(doc);  // warm up
  out[path.basename(file)] = {
    parse: best(() => { doc = parse(text); }, minSeconds),
    print: best(() => print(doc), minSeconds),
  };
}
process.stdout.write(JSON.stringify(out) + '\n');
