#!/usr/bin/env node
// Builds SDL files on the prelude with the reference GraphQL implementation
// (tests/node_modules), the way tests/prelude/check.mjs builds projects.
//
//   node tests/tree/check_sdl.mjs [--flags a,b] file.gql ...
//
// The prelude is the main folder with the preview files of the given flags
// switched in. Prints the problems found, one a line, and exits with 1 when
// there are any.

import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as gql from '../node_modules/graphql/index.mjs';
import { validateSDL } from '../node_modules/graphql/validation/validate.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const preludeDir = path.join(root, 'core/schema/prelude');

const args = process.argv.slice(2);
let flags = new Set();
if (args[0] === '--flags') {
  flags = new Set(args[1].split(',').filter(Boolean));
  args.splice(0, 2);
}

function folder(name) {
  return readdirSync(path.join(preludeDir, name)).sort().map((file) => ({
    name: file.replace(/\.gql$/, ''),
    label: `${name}/${file}`,
    text: readFileSync(path.join(preludeDir, name, file), 'utf8'),
  }));
}

const main = folder('main');
const preview = folder('preview');
const on = new Set(preview.filter((s) => flags.has(s.name)).map((s) => s.name));
const sources = [...main.filter((s) => !on.has(s.name)), ...preview.filter((s) => on.has(s.name)),
  ...args.map((file) => ({ label: file, text: readFileSync(file, 'utf8') }))];

// The reference predefines the GraphQL built-ins and introspection types,
// which the prelude defines itself.
const scalars = new Set(gql.specifiedScalarTypes.map((t) => t.name));
const directives = new Set(gql.specifiedDirectives.map((d) => d.name));
function predefined(def) {
  const name = def.name?.value;
  if (def.kind === gql.Kind.SCALAR_TYPE_DEFINITION) return scalars.has(name);
  if (def.kind === gql.Kind.DIRECTIVE_DEFINITION) return directives.has(name);
  return name?.startsWith('__') ?? false;
}

const problems = [];
const definitions = [];
for (const s of sources) {
  const lexer = new gql.Lexer(new gql.Source(s.text, s.label));
  if (lexer.advance().kind === gql.TokenKind.EOF) continue;
  try {
    definitions.push(...gql.parse(new gql.Source(s.text, s.label)).definitions.filter((d) => !predefined(d)));
  } catch (e) {
    problems.push(String(e));
  }
}
if (!problems.length) {
  const doc = { kind: gql.Kind.DOCUMENT, definitions };
  problems.push(...validateSDL(doc).map(String));
  if (!problems.length) {
    // As the prelude check: without the directive that only the reference has.
    const config = gql.buildASTSchema(doc, { assumeValidSDL: true }).toConfig();
    const schema = new gql.GraphQLSchema({ ...config, directives: config.directives.filter((d) => d.name !== 'oneOf') });
    problems.push(...gql.validateSchema(schema).map(String));
  }
}
for (const p of problems) console.log(p);
console.log(problems.length ? 'FAIL' : 'ok');
process.exit(problems.length ? 1 : 0);
