#!/usr/bin/env node
// A standard client's view of a compiled introspection answer, with the
// reference GraphQL implementation (tests/node_modules).
//
//   node tests/introspection/check_client.mjs query
//     prints the reference's full introspection query (descriptions, scalar
//     addresses, repeatable directives, the schema description and deprecated
//     arguments and input fields).
//   node tests/introspection/check_client.mjs check [--flags a,b] answer.json file.gql ...
//     rebuilds a schema from the answer ({"__schema": ...}) as clients do
//     (buildClientSchema) and compares its SDL with the schema that the
//     prelude (main folder, the preview files of the flags switched in) and
//     the files build in the reference. Both are sorted by name first, since
//     the two are made in different orders. Prints the differing lines and
//     exits with 1 when there are any.
//   node tests/introspection/check_client.mjs client answer.json Name|Type.field ...
//     rebuilds a schema from the answer as clients do and checks it and the
//     named types and fields in it.

import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as gql from '../node_modules/graphql/index.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const preludeDir = path.join(root, 'core/schema/prelude');

const args = process.argv.slice(2);
const mode = args.shift();
if (mode === 'query') {
  process.stdout.write(gql.getIntrospectionQuery({
    descriptions: true, specifiedByUrl: true, directiveIsRepeatable: true, schemaDescription: true,
    inputValueDeprecation: true,
  }));
  process.exit(0);
}
if (mode === 'client') {
  const problems = [];
  try {
    const client = gql.buildClientSchema(JSON.parse(readFileSync(args.shift(), 'utf8')));
    problems.push(...gql.validateSchema(client).map(String));
    for (const name of args) {
      const [type, field] = name.split('.');
      const t = client.getType(type);
      if (!t) problems.push(`missing type ${type}`);
      else if (field && !t.getFields()[field]) problems.push(`missing field ${name}`);
    }
  } catch (e) {
    problems.push(`buildClientSchema: ${e.message}`);
  }
  for (const p of problems.slice(0, 40)) console.log(p);
  console.log(problems.length ? 'FAIL' : 'ok');
  process.exit(problems.length ? 1 : 0);
}
if (mode !== 'check') {
  console.error('usage: check_client.mjs query | check [--flags a,b] answer.json file.gql ... | client answer.json name ...');
  process.exit(2);
}
let flags = new Set();
if (args[0] === '--flags') {
  flags = new Set(args[1].split(',').filter(Boolean));
  args.splice(0, 2);
}
const answer = JSON.parse(readFileSync(args.shift(), 'utf8'));

function folder(name) {
  return readdirSync(path.join(preludeDir, name)).sort().map((file) => ({
    name: file.replace(/\.gql$/, ''),
    text: readFileSync(path.join(preludeDir, name, file), 'utf8'),
  }));
}
const main = folder('main');
const preview = folder('preview');
const on = new Set(preview.filter((s) => flags.has(s.name)).map((s) => s.name));
const sources = [...main.filter((s) => !on.has(s.name)), ...preview.filter((s) => on.has(s.name)),
  ...args.map((file) => ({ text: readFileSync(file, 'utf8') }))];

// The reference predefines the GraphQL built-ins and introspection types.
const scalars = new Set(gql.specifiedScalarTypes.map((t) => t.name));
const directives = new Set(gql.specifiedDirectives.map((d) => d.name));
function predefined(def) {
  const name = def.name?.value;
  if (def.kind === gql.Kind.SCALAR_TYPE_DEFINITION) return scalars.has(name);
  if (def.kind === gql.Kind.DIRECTIVE_DEFINITION) return directives.has(name);
  return name?.startsWith('__') ?? false;
}
const definitions = [];
for (const s of sources) {
  const lexer = new gql.Lexer(new gql.Source(s.text));
  if (lexer.advance().kind === gql.TokenKind.EOF) continue;
  definitions.push(...gql.parse(s.text).definitions.filter((d) => !predefined(d)));
}
const config = gql.buildASTSchema({ kind: gql.Kind.DOCUMENT, definitions }, { assumeValidSDL: true }).toConfig();
const expected = new gql.GraphQLSchema({ ...config, directives: config.directives.filter((d) => d.name !== 'oneOf') });

const problems = [];
let client;
try {
  client = gql.buildClientSchema(answer);
  problems.push(...gql.validateSchema(client).map(String));
} catch (e) {
  problems.push(`buildClientSchema: ${e.message}`);
}
if (client) {
  const want = gql.printSchema(gql.lexicographicSortSchema(expected)).split('\n');
  const got = gql.printSchema(gql.lexicographicSortSchema(client)).split('\n');
  const wantSet = new Set(want);
  const gotSet = new Set(got);
  for (const line of want) if (!gotSet.has(line)) problems.push(`missing: ${line}`);
  for (const line of got) if (!wantSet.has(line)) problems.push(`extra: ${line}`);
  if (!problems.length && want.join('\n') !== got.join('\n')) problems.push('same lines in another order');
  if (!got.some((l) => l.startsWith('type '))) problems.push('no object type rebuilt');
}
for (const p of problems.slice(0, 40)) console.log(p);
console.log(problems.length ? 'FAIL' : 'ok');
process.exit(problems.length ? 1 : 0);
