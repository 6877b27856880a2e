// Syntax check of generated source files with tree-sitter grammars:
//
//   node tests/syntax/check.mjs kotlin|swift|dart FILE…
//
// Every file is parsed; any ERROR or MISSING node fails the check, printed as
// file:line:column with the source line. Exit status 0 when every file parses
// cleanly, 1 when one does not, 2 for a usage or set-up error. The parsers
// come from tests/node_modules (tests/package.json).

import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);

// A parse function of a WebAssembly grammar shipped in
// @repomix/tree-sitter-wasms.
async function wasmParser(name) {
  const { Parser, Language } = require('web-tree-sitter');
  await Parser.init();
  const parser = new Parser();
  parser.setLanguage(await Language.load(require.resolve(`@repomix/tree-sitter-wasms/out/tree-sitter-${name}.wasm`)));
  return (text) => parser.parse(text);
}

// The parse function of the native Kotlin grammar
// (@tree-sitter-grammars/tree-sitter-kotlin on the tree-sitter bindings).
function kotlinParser() {
  const Parser = require('tree-sitter');
  const parser = new Parser();
  parser.setLanguage(require('@tree-sitter-grammars/tree-sitter-kotlin'));
  // The default buffer of the bindings is too small for large files.
  return (text) => parser.parse(text, null, { bufferSize: Math.max(32 * 1024, text.length * 2) });
}

// Each language: a function giving a parse function for it.
const languages = {
  kotlin: kotlinParser,
  swift: () => wasmParser('swift'),
  dart: () => wasmParser('dart'),
};

// The ERROR and MISSING nodes of a tree, in document order.
function problems(node, out = []) {
  if (node.type === 'ERROR' || node.isMissing) {
    out.push(node);
    return out;
  }
  if (!node.hasError) return out;
  for (let i = 0; i < node.childCount; i++) problems(node.child(i), out);
  return out;
}

const [lang, ...files] = process.argv.slice(2);
if (!languages[lang] || files.length === 0) {
  console.error(`usage: check.mjs (${Object.keys(languages).join('|')}) FILE…`);
  process.exit(2);
}
let parse;
try {
  parse = await languages[lang]();
} catch (e) {
  console.error(`cannot load the ${lang} parser (run scripts/bootstrap): ${e.message}`);
  process.exit(2);
}

let failed = 0;
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const tree = parse(text);
  const found = problems(tree.rootNode);
  if (found.length === 0) continue;
  failed++;
  const lines = text.split('\n');
  for (const node of found.slice(0, 10)) {
    const { row, column } = node.startPosition;
    const what = node.isMissing ? `missing ${node.type}` : 'syntax error';
    console.log(`${file}:${row + 1}:${column + 1}: ${what}\n  ${lines[row]}`);
  }
}
console.log(`${files.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
