#!/usr/bin/env node
// Developer check of the prelude definition files (core/schema/prelude) and of
// the example projects, against the reference GraphQL implementation installed
// in tests/node_modules by scripts/bootstrap.
//
//   node tests/prelude/check.mjs [project folder ...]
//
// Without folders, every examples/*/ folder holding a tessaro.yaml is checked.
// Each check prints "ok" or "FAIL" with its problems; the last line counts
// them ("N passed, N failed") and the exit status is 1 when one failed.
//
// The reference implementation predefines the GraphQL built-ins and the
// introspection types, which the prelude defines itself: those definitions are
// compared with the reference ones and left out of the schemas built here.

import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as gql from '../node_modules/graphql/index.mjs';
import { validateSDL } from '../node_modules/graphql/validation/validate.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const preludeDir = path.join(root, 'core/schema/prelude');

const MAIN_FILES = ['auth', 'builtin', 'check', 'evolution', 'filter', 'generated_directive',
  'introspection', 'meta', 'metadata', 'qtx_deprecated', 'query_in_mutation', 'scalar',
  'servervalue', 'table', 'timestamp', 'update', 'value', 'vector'];
const PREVIEW_FILES = ['cache', 'embed', 'full_text_search', 'qtx_deprecated', 'resolver',
  'string_pattern', 'value'];

// The directives that the compiler binds at start-up, with whether each is repeatable.
const CATALOGUE = {
  include: false, skip: false, deprecated: false, specifiedBy: false, table: false, view: false,
  col: false, embed: false, ref: false, index: true, unique: true, default: false, resolver: false,
  searchable: false, auth: false, transaction: false, cache: false, check: true, redact: false,
  retired: false, qtx_example: true, qtx_deprecated: false, qtx_celExpression: false,
  qtx_sqlExpression: false, qtx_forbiddenAsVariableType: false, qtx_forbiddenAsFieldType: false,
  qtx_oneOf: true, qtx_generated: false,
};

// Field order of the introspection types as the prelude must define it.
const INTROSPECTION_ORDER = {
  __Schema: ['description', 'types', 'queryType', 'mutationType', 'subscriptionType', 'directives'],
  __Type: ['kind', 'name', 'description', 'fields', 'interfaces', 'possibleTypes', 'enumValues',
    'inputFields', 'ofType', 'specifiedByURL'],
  __Field: ['name', 'description', 'args', 'type', 'isDeprecated', 'deprecationReason'],
  __InputValue: ['name', 'description', 'type', 'defaultValue', 'isDeprecated', 'deprecationReason'],
  __EnumValue: ['name', 'description', 'isDeprecated', 'deprecationReason'],
  __Directive: ['name', 'description', 'locations', 'args', 'isRepeatable'],
};
// What the reference implementation, which follows a newer edition of
// GraphQL, has beyond the prelude: fields, arguments, enum values and
// directive locations, named type.field[.argument], type.VALUE and @directive.LOCATION.
const REFERENCE_ONLY = new Set(['__Type.isOneOf', '__Directive.isDeprecated', '__Directive.deprecationReason',
  '__Schema.directives.includeDeprecated', '__DirectiveLocation.DIRECTIVE_DEFINITION',
  '@deprecated.DIRECTIVE_DEFINITION']);
// Directives that the reference implementation adds and the prelude does not define.
const REFERENCE_ONLY_DIRECTIVES = new Set(['oneOf']);

// Variable names that operations may not use.
const RESERVED_VARIABLES = new Set(['in', 'true', 'false', 'null', 'auth', 'request', 'this']);

// ---------------------------------------------------------------------------
// Reporting

let passed = 0;
let failed = 0;

function check(name, fn) {
  let problems;
  try {
    problems = fn() ?? [];
  } catch (e) {
    problems = [`exception: ${e.stack ?? e}`];
  }
  if (problems.length === 0) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}`);
    for (const p of problems) console.log(`     ${p.replace(/\n/g, '\n     ')}`);
  }
}

function where(node) {
  if (!node?.loc) return '';
  const { line, column } = gql.getLocation(node.loc.source, node.loc.start);
  return `${node.loc.source.name}:${line}:${column}: `;
}

function describeError(e) {
  const nodes = e.nodes ?? [];
  if (nodes.length && nodes[0].loc) return where(nodes[0]) + e.message;
  if (e.source && e.locations?.length) {
    const { line, column } = e.locations[0];
    return `${e.source.name}:${line}:${column}: ${e.message}`;
  }
  return e.message;
}

// ---------------------------------------------------------------------------
// Sources

// Reads the .gql files of one prelude folder in ascending name order.
function loadPreludeFolder(folder) {
  const dir = path.join(preludeDir, folder);
  return readdirSync(dir).sort().map((file) => {
    const text = readFileSync(path.join(dir, file), 'utf8');
    return { name: file.replace(/\.gql$/, ''), file, label: `${folder}/${file}`, text };
  });
}

// Parses one source; a source holding only comments gives an empty document.
function parseSource(label, text) {
  const source = new gql.Source(text, label);
  const lexer = new gql.Lexer(source);
  if (lexer.advance().kind === gql.TokenKind.EOF) return { kind: gql.Kind.DOCUMENT, definitions: [] };
  return gql.parse(source);
}

function parseAll(sources) {
  const docs = new Map();
  const problems = [];
  for (const s of sources) {
    try {
      docs.set(s.label, parseSource(s.label, s.text));
    } catch (e) {
      problems.push(describeError(e));
    }
  }
  return { docs, problems };
}

// The prelude for a set of switched-on preview flags: main files without a
// switched-on namesake, in main order, then the switched-on preview files.
function select(main, preview, flags) {
  const on = new Set(preview.filter((s) => flags.has(s.name)).map((s) => s.name));
  return [...main.filter((s) => !on.has(s.name)), ...preview.filter((s) => on.has(s.name))];
}

// Collects the .gql files below a folder (the extension exactly ".gql").
function collectGql(dir, projectDir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...collectGql(full, projectDir));
    else if (path.extname(entry.name) === '.gql') {
      out.push({ label: path.relative(projectDir, full), text: readFileSync(full, 'utf8') });
    }
  }
  return out;
}

// Reads the small YAML subset of the project files: nested mappings by
// indentation, lists of scalars, plain or quoted scalars, comments.
function readYaml(text) {
  const lines = text.split('\n')
    .map((l) => l.replace(/(^|\s)#.*$/, ''))
    .filter((l) => l.trim() !== '')
    .map((l) => ({ indent: l.length - l.trimStart().length, body: l.trim() }));
  let i = 0;
  const scalar = (v) => {
    const m = /^(["'])(.*)\1$/.exec(v);
    if (m) return m[2];
    if (v === 'true' || v === 'false') return v === 'true';
    return v;
  };
  function block(indent) {
    if (i < lines.length && lines[i].body.startsWith('- ')) {
      const list = [];
      while (i < lines.length && lines[i].indent === indent && lines[i].body.startsWith('- ')) {
        list.push(scalar(lines[i].body.slice(2).trim()));
        i++;
      }
      return list;
    }
    const map = {};
    while (i < lines.length && lines[i].indent === indent) {
      const m = /^([A-Za-z_][\w-]*):\s*(.*)$/.exec(lines[i].body);
      if (!m) throw new Error(`unsupported YAML line: ${lines[i].body}`);
      i++;
      if (m[2] !== '') map[m[1]] = scalar(m[2]);
      else if (i < lines.length && lines[i].indent > indent) map[m[1]] = block(lines[i].indent);
      else if (i < lines.length && lines[i].indent === indent && lines[i].body.startsWith('- ')) {
        map[m[1]] = block(indent);
      } else map[m[1]] = null;
    }
    return map;
  }
  return lines.length ? block(lines[0].indent) : {};
}

// ---------------------------------------------------------------------------
// Schemas

const BUILTIN_SCALARS = new Set(gql.specifiedScalarTypes.map((t) => t.name));
const BUILTIN_DIRECTIVES = new Set(gql.specifiedDirectives.map((d) => d.name));

function predefinedByReference(def) {
  const name = def.name?.value;
  if (def.kind === gql.Kind.SCALAR_TYPE_DEFINITION) return BUILTIN_SCALARS.has(name);
  if (def.kind === gql.Kind.DIRECTIVE_DEFINITION) return BUILTIN_DIRECTIVES.has(name);
  return name?.startsWith('__') ?? false;
}

// Every directive use and every input value definition in a document, with
// the definitions that hold them.
function walkDocument(doc, onDirective, onInputValue, onObjectField) {
  gql.visit(doc, {
    Directive(node) { onDirective?.(node); },
    InputValueDefinition(node) { onInputValue?.(node); },
    FieldDefinition(node) { onObjectField?.(node); },
  });
}

// Builds one schema from documents; returns the schema (or none) and problems.
function buildSchema(docs) {
  const definitions = [];
  for (const doc of docs) definitions.push(...doc.definitions.filter((d) => !predefinedByReference(d)));
  const doc = { kind: gql.Kind.DOCUMENT, definitions };
  const problems = validateSDL(doc).map(describeError);
  if (problems.length) return { problems };
  const built = gql.buildASTSchema(doc, { assumeValidSDL: true });
  const config = built.toConfig();
  const schema = new gql.GraphQLSchema({
    ...config,
    directives: config.directives.filter((d) => !REFERENCE_ONLY_DIRECTIVES.has(d.name)),
  });
  problems.push(...gql.validateSchema(schema).map(describeError));
  problems.push(...checkValues(schema, doc), ...checkFieldTypes(schema, doc));
  return { schema, problems };
}

// The conflict groups that @qtx_oneOf puts a directive's arguments in.
function oneOfGroups(directive) {
  const groups = new Map();
  for (const arg of directive.args) {
    for (const use of arg.astNode?.directives ?? []) {
      if (use.name.value !== 'qtx_oneOf') continue;
      const value = (name) => use.arguments.find((a) => a.name.value === name)?.value.value;
      const group = value('group') ?? '';
      const entry = groups.get(group) ?? { members: [], required: false };
      entry.members.push(arg.name);
      entry.required ||= value('required') === true;
      groups.set(group, entry);
    }
  }
  return groups;
}

// A directive use gives at most one argument of each conflict group, and one
// of each required group.
function checkOneOf(def, use) {
  const given = new Set((use.arguments ?? []).map((a) => a.name.value));
  const problems = [];
  for (const { members, required } of oneOfGroups(def).values()) {
    const set = members.filter((m) => given.has(m));
    if (set.length > 1) problems.push(`${where(use)}@${def.name}: only one of (${members.join(', ')}) may be given`);
    if (required && set.length === 0) problems.push(`${where(use)}@${def.name}: one of (${members.join(', ')}) must be given`);
  }
  return problems;
}

// Argument values of directive uses and default values must fit their types
// (custom scalars accept any literal), and conflict groups must be respected.
function checkValues(schema, doc) {
  const problems = [];
  walkDocument(doc, (use) => {
    const def = schema.getDirective(use.name.value);
    if (!def) return;
    problems.push(...checkOneOf(def, use));
    for (const arg of use.arguments ?? []) {
      const argDef = def.args.find((a) => a.name === arg.name.value);
      if (argDef && gql.valueFromAST(arg.value, argDef.type) === undefined) {
        problems.push(`${where(arg)}@${def.name}(${arg.name.value}:) does not accept ${gql.print(arg.value)} of type ${argDef.type}`);
      }
    }
  }, (input) => {
    if (!input.defaultValue) return;
    const type = gql.typeFromAST(schema, input.type);
    if (type && gql.valueFromAST(input.defaultValue, type) === undefined) {
      problems.push(`${where(input)}default ${gql.print(input.defaultValue)} of ${input.name.value} does not fit ${type}`);
    }
  });
  return problems;
}

function hasDirective(type, name) {
  return (type?.astNode?.directives ?? []).some((d) => d.name.value === name);
}

// Output fields may not have a type marked as forbidden for fields.
function checkFieldTypes(schema, doc) {
  const problems = [];
  walkDocument(doc, null, null, (field) => {
    const type = schema.getType(namedTypeOf(field.type));
    if (hasDirective(type, 'qtx_forbiddenAsFieldType')) {
      problems.push(`${where(field)}field ${field.name.value} may not be of type ${type.name}`);
    }
  });
  return problems;
}

function namedTypeOf(typeNode) {
  return typeNode.kind === gql.Kind.NAMED_TYPE ? typeNode.name.value : namedTypeOf(typeNode.type);
}

// ---------------------------------------------------------------------------
// Prelude checks

function signatureOfArg(name, type, defaultValue) {
  return `${name}: ${type}${defaultValue === undefined ? '' : ` = ${defaultValue}`}`;
}

function refArgs(args, owner) {
  return args.filter((a) => !REFERENCE_ONLY.has(`${owner}.${a.name}`)).map((a) => signatureOfArg(a.name, String(a.type),
    a.defaultValue === undefined ? undefined : gql.print(gql.astFromValue(a.defaultValue, a.type))));
}

function astArgs(args) {
  return (args ?? []).map((a) => signatureOfArg(a.name.value, gql.print(a.type),
    a.defaultValue ? gql.print(a.defaultValue) : undefined));
}

function compareList(what, mine, theirs) {
  const a = JSON.stringify(mine);
  const b = JSON.stringify(theirs);
  return a === b ? [] : [`${what}: prelude ${a}, reference ${b}`];
}

// The prelude's GraphQL built-ins and introspection types against the reference ones.
function checkBuiltins(docs) {
  const problems = [];
  const defs = [...docs.get('main/builtin.gql').definitions, ...docs.get('main/introspection.gql').definitions];
  const scalars = defs.filter((d) => d.kind === gql.Kind.SCALAR_TYPE_DEFINITION).map((d) => d.name.value);
  problems.push(...compareList('built-in scalars', scalars.sort(), [...BUILTIN_SCALARS].sort()));
  const directives = defs.filter((d) => d.kind === gql.Kind.DIRECTIVE_DEFINITION);
  problems.push(...compareList('built-in directives', directives.map((d) => d.name.value).sort(),
    [...BUILTIN_DIRECTIVES].filter((n) => !REFERENCE_ONLY_DIRECTIVES.has(n)).sort()));
  for (const d of directives) {
    const ref = gql.specifiedDirectives.find((r) => r.name === d.name.value);
    if (!ref) continue;
    problems.push(...compareList(`@${ref.name} arguments`, astArgs(d.arguments), refArgs(ref.args, `@${ref.name}`)));
    problems.push(...compareList(`@${ref.name} locations`, d.locations.map((l) => l.value),
      ref.locations.filter((l) => !REFERENCE_ONLY.has(`@${ref.name}.${l}`))));
    if (d.repeatable !== ref.isRepeatable) problems.push(`@${ref.name}: repeatable differs`);
  }
  const types = defs.filter((d) => d.name.value.startsWith('__') && d.kind !== gql.Kind.DIRECTIVE_DEFINITION);
  problems.push(...compareList('introspection types', types.map((t) => t.name.value).sort(),
    gql.introspectionTypes.map((t) => t.name).sort()));
  for (const t of types) {
    const ref = gql.introspectionTypes.find((r) => r.name === t.name.value);
    if (!ref) continue;
    if (t.kind === gql.Kind.ENUM_TYPE_DEFINITION) {
      problems.push(...compareList(`${ref.name} values`, t.values.map((v) => v.name.value),
        ref.getValues().map((v) => v.name).filter((v) => !REFERENCE_ONLY.has(`${ref.name}.${v}`))));
      continue;
    }
    const mine = t.fields.map((f) => `${f.name.value}(${astArgs(f.arguments).join(', ')}): ${gql.print(f.type)}`);
    const theirs = Object.values(ref.getFields())
      .filter((f) => !REFERENCE_ONLY.has(`${ref.name}.${f.name}`))
      .map((f) => `${f.name}(${refArgs(f.args, `${ref.name}.${f.name}`).join(', ')}): ${f.type}`);
    problems.push(...compareList(`${ref.name} fields`, [...mine].sort(), [...theirs].sort()));
    problems.push(...compareList(`${ref.name} field order`, t.fields.map((f) => f.name.value),
      INTROSPECTION_ORDER[ref.name]));
  }
  return problems;
}

function fieldOf(schema, type, field) {
  const t = schema.getType(type);
  return t?.getFields?.()[field];
}

function argDirective(schema, directive, arg, use) {
  const a = schema.getDirective(directive)?.args.find((x) => x.name === arg);
  return (a?.astNode?.directives ?? []).filter((d) => d.name.value === use).map((d) => gql.print(d));
}

// Spot checks of definitions that the system's behaviour depends on.
function checkDefinitions(schema, flags) {
  const problems = [];
  const expect = (ok, text) => { if (!ok) problems.push(text); };
  const has = (f) => flags.has(f);
  expect(!!fieldOf(schema, 'String_Filter', 'pattern') === has('string_pattern'),
    'String_Filter.pattern must exist exactly when string_pattern is on');
  expect(!!fieldOf(schema, '_Metadata', 'relevance') === has('full_text_search'),
    '_Metadata.relevance must exist exactly when full_text_search is on');
  expect(!!fieldOf(schema, 'Query', 'value') === has('value'), 'Query.value must exist exactly when value is on');
  expect(!!schema.getDirective('qtx_deprecated') === !has('qtx_deprecated'),
    '@qtx_deprecated must be defined exactly when qtx_deprecated is off');
  for (const [flag, directive] of [['cache', 'cache'], ['embed', 'embed'], ['resolver', 'resolver'],
    ['full_text_search', 'searchable']]) {
    expect(!!schema.getDirective(directive) === has(flag), `@${directive} must be defined exactly when ${flag} is on`);
  }
  const checkDir = schema.getDirective('check');
  expect(JSON.stringify(refArgs(checkDir.args)) === JSON.stringify([
    'expr: Boolean_Expr! = "!(this in [null, []])"', 'message: String! = "permission denied"',
    'optional: Boolean = false']), '@check arguments and defaults');
  for (const arg of ['level', 'expr']) {
    expect(JSON.stringify(argDirective(schema, 'auth', arg, 'qtx_oneOf')) === '["@qtx_oneOf(required: true)"]',
      `@auth(${arg}:) must carry @qtx_oneOf(required: true)`);
  }
  for (const arg of ['value', 'expr', 'sql']) {
    expect(JSON.stringify(argDirective(schema, 'default', arg, 'qtx_oneOf')) === '["@qtx_oneOf(required: true)"]',
      `@default(${arg}:) must carry @qtx_oneOf(required: true)`);
  }
  const duration = Object.values(schema.getType('Timestamp_Duration').getFields());
  expect(duration.map((f) => `${f.name}: ${f.type} = ${f.defaultValue}`).join() ===
    ['milliseconds', 'seconds', 'minutes', 'hours', 'days', 'weeks', 'months', 'years']
      .map((n) => `${n}: Int! = 0`).join(), 'Timestamp_Duration fields');
  expect(schema.getType('GeneratedPurpose').getValues().length === 24, 'GeneratedPurpose has 24 values');
  return problems;
}

function checkCatalogue(schema) {
  const problems = [];
  for (const [name, repeatable] of Object.entries(CATALOGUE)) {
    const d = schema.getDirective(name);
    if (!d) problems.push(`directive @${name} is not defined`);
    else if (d.isRepeatable !== repeatable) problems.push(`@${name} must${repeatable ? '' : ' not'} be repeatable`);
  }
  return problems;
}

// ---------------------------------------------------------------------------
// Projects

function checkOperations(schema, doc) {
  const rules = [gql.ExecutableDefinitionsRule, gql.UniqueOperationNamesRule, gql.LoneAnonymousOperationRule,
    gql.KnownTypeNamesRule, gql.KnownDirectivesRule, gql.UniqueDirectivesPerLocationRule,
    gql.KnownArgumentNamesRule, gql.UniqueArgumentNamesRule, gql.ProvidedRequiredArgumentsRule,
    gql.ValuesOfCorrectTypeRule, gql.UniqueInputFieldNamesRule, gql.UniqueVariableNamesRule,
    gql.NoUndefinedVariablesRule, gql.VariablesAreInputTypesRule, gql.KnownFragmentNamesRule,
    gql.NoUnusedFragmentsRule, gql.UniqueFragmentNamesRule, gql.NoFragmentCyclesRule];
  const problems = gql.validate(schema, doc, rules).map(describeError);
  gql.visit(doc, {
    Directive(node) {
      const def = schema.getDirective(node.name.value);
      if (def) problems.push(...checkOneOf(def, node));
    },
    VariableDefinition(node) {
      const name = node.variable.name.value;
      if (name.includes('_') || RESERVED_VARIABLES.has(name)) {
        problems.push(`${where(node)}variable name $${name} is not allowed`);
      }
      const type = schema.getType(namedTypeOf(node.type));
      if (hasDirective(type, 'qtx_forbiddenAsVariableType')) {
        problems.push(`${where(node)}variable $${name} may not be of type ${type.name}`);
      }
    },
  });
  return problems;
}

function checkProject(dir, preludeDocs, main, preview) {
  const name = path.relative(root, dir) || '.';
  let config;
  check(`${name}: tessaro.yaml`, () => {
    config = readYaml(readFileSync(path.join(dir, 'tessaro.yaml'), 'utf8'));
    const problems = [];
    if (!config.location) problems.push('location is required');
    if (!config.schema) problems.push('schema is required');
    for (const c of config.connectorDirs ?? []) {
      if (!existsSync(path.join(dir, c, 'connector.yaml'))) problems.push(`no connector.yaml in ${c}`);
    }
    return problems;
  });
  if (!config?.schema) return;
  const schemaFiles = collectGql(path.join(dir, config.schema.source ?? ''), dir);
  const parsed = parseAll(schemaFiles);
  check(`${name}: schema files parse (${schemaFiles.length})`, () =>
    schemaFiles.length ? parsed.problems : ['no .gql files in the schema folder']);
  let served;
  for (const [label, flags] of SELECTIONS) {
    if (label !== 'main' && label !== 'emulator default') continue;
    check(`${name}: schema on the prelude (${label})`, () => {
      const docs = select(main, preview, flags).map((s) => preludeDocs.get(s.label));
      const { schema, problems } = buildSchema([...docs, ...parsed.docs.values()]);
      if (label === 'emulator default') served = schema;
      return problems;
    });
  }
  for (const c of config.connectorDirs ?? []) {
    const files = collectGql(path.join(dir, c), dir);
    const ops = parseAll(files);
    check(`${name}: operations in ${c}/ (${files.length} files)`, () => {
      if (!files.length) return ['no .gql files'];
      if (ops.problems.length || !served) return ops.problems;
      const doc = { kind: gql.Kind.DOCUMENT, definitions: [...ops.docs.values()].flatMap((d) => d.definitions) };
      return checkOperations(served, doc);
    });
  }
}

// ---------------------------------------------------------------------------

const EMULATOR_DEFAULT = ['string_pattern', 'full_text_search', 'qtx_deprecated'];
const SELECTIONS = [
  ['main', new Set()],
  ...PREVIEW_FILES.map((f) => [`preview ${f}`, new Set([f])]),
  ['emulator default', new Set(EMULATOR_DEFAULT)],
  ['prelude schema', new Set(PREVIEW_FILES.filter((f) => f !== 'qtx_deprecated'))],
  ['all previews', new Set(PREVIEW_FILES)],
];

const main = loadPreludeFolder('main');
const preview = loadPreludeFolder('preview');

check('prelude file names', () => [
  ...compareList('main files', main.map((s) => s.file), MAIN_FILES.map((n) => `${n}.gql`)),
  ...compareList('preview files', preview.map((s) => s.file), PREVIEW_FILES.map((n) => `${n}.gql`)),
  ...[...main, ...preview].filter((s) => s.text.length === 0).map((s) => `${s.label} is empty`),
]);

const { docs: preludeDocs, problems: parseProblems } = parseAll([...main, ...preview]);
check('prelude files parse', () => parseProblems);
if (parseProblems.length === 0) {
  check('built-ins and introspection match the reference', () => checkBuiltins(preludeDocs));
  for (const [label, flags] of SELECTIONS) {
    check(`prelude schema: ${label}`, () => {
      const docs = select(main, preview, flags).map((s) => preludeDocs.get(s.label));
      const { schema, problems } = buildSchema(docs);
      if (!schema) return problems;
      problems.push(...checkDefinitions(schema, flags));
      if (label === 'prelude schema') problems.push(...checkCatalogue(schema));
      return problems;
    });
  }
  const projects = process.argv.slice(2).map((p) => path.resolve(p));
  if (projects.length === 0 && existsSync(path.join(root, 'examples'))) {
    for (const e of readdirSync(path.join(root, 'examples')).sort()) {
      const dir = path.join(root, 'examples', e);
      if (statSync(dir).isDirectory() && existsSync(path.join(dir, 'tessaro.yaml'))) projects.push(dir);
    }
  }
  for (const dir of projects) checkProject(dir, preludeDocs, main, preview);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
