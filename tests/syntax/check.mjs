// Syntax check of generated source files with tree-sitter grammars:
//
//   node tests/syntax/check.mjs kotlin|swift|dart FILE…
//
// Every file is parsed; any ERROR or MISSING node fails the check, printed as
// file:line:column with the source line. Exit status 0 when every file parses
// cleanly, 1 when one does not, 2 for a usage or set-up error. The parsers
// come from tests/node_modules (tests/package.json).

import { readFileSync } from 'node:fs';

import { languages, parseArguments } from './parsers.mjs';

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

const { files, parse } = await parseArguments('check.mjs', Object.keys(languages));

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
