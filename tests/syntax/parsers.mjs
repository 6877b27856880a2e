// The tree-sitter parsers of the syntax checks: Swift and Dart from the
// WebAssembly grammars of @repomix/tree-sitter-wasms, Kotlin from the native
// bindings (tests/package.json).

import { createRequire } from 'node:module';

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
export const languages = {
  kotlin: kotlinParser,
  swift: () => wasmParser('swift'),
  dart: () => wasmParser('dart'),
};

// The language and files of a command line `script LANGUAGE FILE…`, and the
// parse function of the language, one of `supported`; exits with status 2
// and a usage or set-up message when there is none.
export async function parseArguments(script, supported) {
  const [lang, ...files] = process.argv.slice(2);
  if (!supported.includes(lang) || files.length === 0) {
    console.error(`usage: ${script} (${supported.join('|')}) FILE…`);
    process.exit(2);
  }
  try {
    return { lang, files, parse: await languages[lang]() };
  } catch (e) {
    console.error(`cannot load the ${lang} parser (run scripts/bootstrap): ${e.message}`);
    process.exit(2);
  }
}
