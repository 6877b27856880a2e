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
//
// Case files: NAME.graphql is one case; NAME.cases holds several, each
// introduced by a line "=== case name" (the text runs to the line before the
// next header); NAME.json is an array of {"name", "text"}.
'use strict';
const fs = require('fs');
const path = require('path');
const { parse, print, visit, getLocation, Kind, buildSchema, validate, validateSchema, ValuesOfCorrectTypeRule } = require(path.join(__dirname, '..', 'node_modules', 'graphql'));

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

function main() {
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
