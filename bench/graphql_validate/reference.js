#!/usr/bin/env node
// The reference tooling's side of bench_graphql_validate: builds the schema,
// parses the document once, then validates it with the standard rules
// repeatedly, and prints JSON {seconds, errors}: the best time of one
// validation (the best of passes of `BENCH_BATCH` validations, measured as the
// C++ side measures them) and the number of errors of one validation.
'use strict';
const fs = require('fs');
const path = require('path');
const { buildSchema, parse, validate } = require(path.join(__dirname, '..', '..', 'tests', 'node_modules', 'graphql'));

const [schemaFile, queryFile] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const doc = parse(fs.readFileSync(queryFile, 'utf8'));
const minSeconds = Number(process.env.BENCH_SECONDS || 2);
const batch = Number(process.env.BENCH_BATCH || 20);

const errors = validate(schema, doc).length;
let best = Infinity;
let total = 0;
for (let runs = 0; runs < 3 || total < minSeconds; runs++) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < batch; i++) validate(schema, doc);
  const dt = Number(process.hrtime.bigint() - t0) / 1e9;
  best = Math.min(best, dt / batch);
  total += dt;
}
process.stdout.write(JSON.stringify({ seconds: best, errors }) + '\n');
