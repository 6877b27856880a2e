#!/usr/bin/env node
// Reference outputs for the differential tests of lib/graphql, as JSON.
//
//   node tests/graphql/reference.js tests/graphql/corpus
//     For each case of the corpus folder: the printed document and the
//     positions of its nodes, or the syntax error with its location.
//   node tests/graphql/reference.js values tests/graphql/values
//     For each case: the errors of the "values of correct type" validation
//     rule against the folder's schema.graphql, with their locations.
//   node tests/graphql/reference.js schemas tests/graphql/schemas
//     For each case: the messages of building the schema, or when it builds,
//     of validating it.
//   node tests/graphql/reference.js validation tests/graphql/validation
//     For each case: the schema, the document, the rules and the errors of
//     validating the document (see readValidationCases).
//   node tests/graphql/reference.js introspection
//     The full introspection query of standard clients (without and with the
//     oneOf extension) and the introspection types: for each, its kind and
//     its fields with their types and arguments, or its enum values.
//   node tests/graphql/reference.js check < cases.json
//     The reference's side of tests/tools/gqlcheck: the same input (a JSON
//     array of {schema, query, rules?}) and the same output (a JSON array of
//     {errors: [{message, locations}]}).
//
// Case files: NAME.graphql is one case; NAME.cases holds several, each
// introduced by a line "=== case name" (the text runs to the line before the
// next header); NAME.json is an array of {"name", "text"}.
'use strict';
const fs = require('fs');
const path = require('path');
const graphql = require(path.join(__dirname, '..', 'node_modules', 'graphql'));
const { parse, print, visit, getLocation, Kind, buildSchema, validate, validateSchema, ValuesOfCorrectTypeRule } = graphql;

function readCases(dir) {
  const cases = [];
  for (const file of fs.readdirSync(dir).sort()) {
    const full = path.join(dir, file);
    if (file.endsWith('.graphql')) {
      cases.push({ file, name: file, text: fs.readFileSync(full, 'utf8') });
    } else if (file.endsWith('.cases')) {
      const lines = fs.readFileSync(full, 'utf8').split('\n');
      let current = null;
      for (const line of lines) {
        if (line.startsWith('=== ')) {
          if (current) cases.push(current);
          current = { file, name: line.slice(4), lines: [] };
        } else if (current) {
          current.lines.push(line);
        }
      }
      if (current) cases.push(current);
      for (const c of cases) {
        if (c.lines) {
          // The text ends before the newline that precedes the next header.
          if (c.lines.length > 0 && c.lines[c.lines.length - 1] === '') c.lines.pop();
          c.text = c.lines.join('\n');
          delete c.lines;
        }
      }
    } else if (file.endsWith('.json') && !file.startsWith('.')) {
      for (const c of JSON.parse(fs.readFileSync(full, 'utf8'))) cases.push({ file, name: c.name, text: c.text });
    }
  }
  return cases;
}

// The kinds whose start positions are compared; type-system definitions are
// located at their keyword, named definitions at their name.
const located = new Set([
  Kind.OPERATION_DEFINITION, Kind.FRAGMENT_DEFINITION, Kind.VARIABLE_DEFINITION, Kind.VARIABLE,
  Kind.FIELD, Kind.FRAGMENT_SPREAD, Kind.INLINE_FRAGMENT, Kind.ARGUMENT, Kind.DIRECTIVE,
  Kind.OBJECT_FIELD, Kind.INT, Kind.FLOAT, Kind.STRING, Kind.BOOLEAN, Kind.NULL, Kind.ENUM, Kind.LIST,
  Kind.OBJECT, Kind.NAMED_TYPE,
]);
const byName = new Set([Kind.FIELD_DEFINITION, Kind.INPUT_VALUE_DEFINITION, Kind.ENUM_VALUE_DEFINITION]);
const byKeyword = new Set([
  Kind.SCHEMA_DEFINITION, Kind.SCALAR_TYPE_DEFINITION, Kind.OBJECT_TYPE_DEFINITION,
  Kind.INTERFACE_TYPE_DEFINITION, Kind.UNION_TYPE_DEFINITION, Kind.ENUM_TYPE_DEFINITION,
  Kind.INPUT_OBJECT_TYPE_DEFINITION, Kind.DIRECTIVE_DEFINITION, Kind.SCHEMA_EXTENSION,
  Kind.SCALAR_TYPE_EXTENSION, Kind.OBJECT_TYPE_EXTENSION, Kind.INTERFACE_TYPE_EXTENSION,
  Kind.UNION_TYPE_EXTENSION, Kind.ENUM_TYPE_EXTENSION, Kind.INPUT_OBJECT_TYPE_EXTENSION,
]);

function positions(doc, source) {
  const out = [];
  const at = (kind, offset) => {
    const { line, column } = getLocation(source, offset);
    out.push(`${kind} ${line}:${column}`);
  };
  visit(doc, {
    enter(node, key, parent) {
      if (key === 'description') return;
      if (node.kind === Kind.NAMED_TYPE && parent && parent.kind === Kind.OPERATION_TYPE_DEFINITION) return;
      if (located.has(node.kind)) {
        at(node.kind, node.loc.start);
      } else if (byName.has(node.kind)) {
        at(node.kind, node.name.loc.start);
      } else if (byKeyword.has(node.kind)) {
        let token = node.loc.startToken;
        if (node.description) {
          token = token.next;
          while (token.kind === '<EOF>' || token.kind === 'Comment') token = token.next;
        }
        at(node.kind, token.start);
      }
    },
  });
  return out;
}

function values(dir) {
  const schema = buildSchema(fs.readFileSync(path.join(dir, 'schema.graphql'), 'utf8'));
  return readCases(dir).filter((c) => c.file !== 'schema.graphql').map((c) => ({
    name: c.name,
    text: c.text,
    errors: validate(schema, parse(c.text), [ValuesOfCorrectTypeRule]).map((e) => ({
      message: e.message,
      line: e.locations[0].line,
      column: e.locations[0].column,
    })),
  }));
}

function schemas(dir) {
  return readCases(dir).map((c) => {
    let messages;
    try {
      messages = validateSchema(buildSchema(c.text)).map((e) => e.message);
    } catch (e) {
      messages = e.message.split('\n\n');
    }
    return { name: c.name, text: c.text, messages };
  });
}

// Validation cases: NAME.cases files whose sections are introduced by
// "=== " lines. "=== schema" sets the schema of the cases that follow (the
// folder's schema.graphql until then); any other header starts a case named by
// the rest of the line, where a trailing "[Rule1, Rule2]" chooses the rules.
function readValidationCases(dir) {
  const defaultSchema = fs.readFileSync(path.join(dir, 'schema.graphql'), 'utf8');
  const cases = [];
  for (const file of fs.readdirSync(dir).sort()) {
    if (!file.endsWith('.cases')) continue;
    let schema = defaultSchema;
    let current = null;
    const finish = () => {
      if (!current) return;
      while (current.lines.length > 0 && current.lines[current.lines.length - 1] === '') current.lines.pop();
      const text = current.lines.join('\n');
      if (current.isSchema) {
        schema = text;
      } else {
        const c = { file, name: current.name, schema, query: text };
        if (current.rules) c.rules = current.rules;
        cases.push(c);
      }
      current = null;
    };
    for (const line of fs.readFileSync(path.join(dir, file), 'utf8').split('\n')) {
      if (line.startsWith('=== ')) {
        finish();
        const header = line.slice(4).trim();
        current = { lines: [], name: header, isSchema: header === 'schema' };
        const m = header.match(/^(.*?)\s*\[([^\]]*)\]$/);
        if (m) {
          current.name = m[1];
          current.rules = m[2].split(',').map((r) => r.trim()).filter((r) => r !== '');
        }
      } else if (current) {
        current.lines.push(line);
      }
    }
    finish();
  }
  return cases;
}

function errorJSON(e) {
  return { message: e.message, locations: (e.locations || []).map(({ line, column }) => ({ line, column })) };
}

// One case as tests/tools/gqlcheck runs it.
function check(c) {
  let schema;
  try {
    schema = buildSchema(c.schema);
    const problems = validateSchema(schema);
    if (problems.length > 0) return { errors: [errorJSON(problems[0])] };
  } catch (e) {
    return { errors: [errorJSON(e)] };
  }
  let doc;
  try {
    doc = parse(c.query);
  } catch (e) {
    return { errors: [errorJSON(e)] };
  }
  let rules;
  if (c.rules) {
    rules = c.rules.map((name) => {
      const rule = graphql[name.endsWith('Rule') ? name : name + 'Rule'];
      if (!rule) throw new Error(`unknown rule ${name}`);
      return rule;
    });
  }
  try {
    return { errors: validate(schema, doc, rules).map(errorJSON) };
  } catch (e) {
    // The reference throws from inside validation in a few cases (@skip and
    // @include on subscription root fields given variables or bad values).
    return { errors: [errorJSON(e)], thrown: true };
  }
}

function introspection() {
  const options = {
    descriptions: true, specifiedByUrl: true, directiveIsRepeatable: true, schemaDescription: true,
    inputValueDeprecation: true,
  };
  const schema = buildSchema('type Query { a: Int }');
  const types = {};
  for (const type of Object.values(schema.getTypeMap())) {
    if (!type.name.startsWith('__')) continue;
    const t = { kind: graphql.isEnumType(type) ? 'ENUM' : 'OBJECT' };
    if (graphql.isEnumType(type)) {
      t.values = type.getValues().map((v) => v.name);
    } else {
      t.fields = Object.values(type.getFields()).map((f) => ({
        name: f.name,
        type: String(f.type),
        args: f.args.map((a) => `${a.name}: ${a.type}` + (a.defaultValue === undefined ? '' : ` = ${JSON.stringify(a.defaultValue)}`)),
      }));
    }
    types[type.name] = t;
  }
  return {
    query: graphql.getIntrospectionQuery(options),
    oneOfQuery: graphql.getIntrospectionQuery({ ...options, oneOf: true }),
    types,
  };
}

function main() {
  if (process.argv[2] === 'introspection') {
    process.stdout.write(JSON.stringify(introspection(), null, 1) + '\n');
    return;
  }
  if (process.argv[2] === 'validation') {
    const cases = readValidationCases(process.argv[3]);
    for (const c of cases) c.errors = check(c).errors;
    process.stdout.write(JSON.stringify(cases, null, 1) + '\n');
    return;
  }
  if (process.argv[2] === 'check') {
    const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
    process.stdout.write(JSON.stringify(cases.map(check)) + '\n');
    return;
  }
  if (process.argv[2] === 'schemas') {
    process.stdout.write(JSON.stringify(schemas(process.argv[3]), null, 1) + '\n');
    return;
  }
  if (process.argv[2] === 'values') {
    process.stdout.write(JSON.stringify(values(process.argv[3]), null, 1) + '\n');
    return;
  }
  const dir = process.argv[2];
  const results = [];
  for (const c of readCases(dir)) {
    const r = { file: c.file, name: c.name, text: c.text };
    try {
      const doc = parse(c.text);
      r.print = print(doc);
      r.positions = positions(doc, doc.loc.source);
    } catch (e) {
      if (!e.locations) throw e;
      r.error = { message: e.message, line: e.locations[0].line, column: e.locations[0].column };
    }
    results.push(r);
  }
  process.stdout.write(JSON.stringify(results, null, 1) + '\n');
}

main();
