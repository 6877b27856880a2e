#!/usr/bin/env node
// Checks generated JavaScript client packages for real:
//   - every package.json parses;
//   - `node --check` accepts every .js file;
//   - the TypeScript 5 compiler (tests/node_modules) finds no error in the
//     .d.ts files, nor, with allowJs/checkJs, in the .js files, against the
//     client-library modules declared in modules.d.ts;
//   - an optional consumer file (TypeScript using the package by name) type-
//     checks against the package;
//   - node loads the package through its CommonJS entry points (the root, and
//     react/ and quillon/ when present) with stub client-library modules, and
//     every reference function, action, hook and injector builds the
//     reference of its own operation;
//   - node imports the ES module entry points the same way, and they export
//     the names of their CommonJS twins.
//
//   node tests/jsgen/check.mjs [--consumer FILE.ts] DIR [[--consumer FILE.ts] DIR ...]
//
// A --consumer applies to the DIR after it. Prints one line per check ("ok"
// or "FAIL" with the problems) and exits 1 when one failed. Every child
// process has a time limit.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const ts = require('../node_modules/typescript');
const ambient = path.join(here, 'modules.d.ts');

let failed = 0;
function report(ok, what, problems = []) {
  if (ok) {
    console.log(`ok   ${what}`);
  } else {
    failed++;
    console.log(`FAIL ${what}`);
    for (const p of problems) console.log(`     ${p}`);
  }
}

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== 'node_modules') walk(p, out);
    } else {
      out.push(p);
    }
  }
  return out.sort();
}

// ---- TypeScript ----

function typeCheck(what, rootNames, extra = {}) {
  const options = {
    strict: true,
    noEmit: true,
    target: ts.ScriptTarget.ES2020,
    module: ts.ModuleKind.CommonJS,
    moduleResolution: ts.ModuleResolutionKind.Node10,
    types: [],
    lib: ['lib.es2020.d.ts'],
    ...extra,
  };
  const program = ts.createProgram([ambient, ...rootNames], options);
  const diagnostics = ts.getPreEmitDiagnostics(program);
  const problems = diagnostics.map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, '\n');
    if (!d.file) return `TS${d.code}: ${text}`;
    const { line, character } = d.file.getLineAndCharacterOfPosition(d.start);
    return `${d.file.fileName}(${line + 1},${character + 1}): TS${d.code}: ${text}`;
  });
  report(problems.length === 0, what, problems);
}

// ---- the CommonJS load test ----

// Stub client-library modules: they record how they were called and build
// plain reference objects (the client runtime's stand-in is shared with the
// end-to-end app test).
const STUBS = {
  'corvane/tessaro.js': fs.readFileSync(path.join(here, 'tessaro.js'), 'utf8'),
  '@tanstack-query-corvane/react/tessaro.js': `
const { Tessaro, validateArgs, getTessaro } = require('corvane/tessaro');
function validateReactArgs(config, dcOrVars, varsOrOptions, options, hasVars, validateVars) {
  let dc = getTessaro(config);
  let rest = [dcOrVars, varsOrOptions, options];
  if (dcOrVars instanceof Tessaro) { dc = dcOrVars; rest = [varsOrOptions, options]; }
  if (!hasVars) return { dc, options: rest[0] };
  if (validateVars && rest[0] === undefined) throw new Error('Variables required');
  return { dc, vars: rest[0], options: rest[1] };
}
const useTessaroQuery = (ref, options, caller) => ({ kind: 'query', ref, options, caller });
const useTessaroMutation = (refFactory, options, caller) => ({ kind: 'mutation', refFactory, options, caller });
module.exports = { validateReactArgs, useTessaroQuery, useTessaroMutation };
`,
  // Exports one by one, so that ES modules importing it find every name.
  '@quillon/core/index.js': `
class EnvironmentInjector {}
let current = null;
exports.EnvironmentInjector = EnvironmentInjector;
exports.inject = (token) => current;
exports.setInjector = (i) => { current = i; };
`,
  '@quillon/corvane/tessaro.js': `module.exports = require('corvane/tessaro');`,
  '@tanstack-query-corvane/quillon/tessaro.js': `
const injectTessaroQuery = (optionsFn, injector, caller) => ({ kind: 'query', options: optionsFn(), injector, caller });
const injectTessaroMutation = (refFactory, options, injector, caller) =>
  ({ kind: 'mutation', refFactory, options, injector, caller });
module.exports = { injectTessaroQuery, injectTessaroMutation };
`,
};

// An operation's hook and injector are named after its function with the
// first letter upper (listMovies → useListMovies): its key among them, kept
// exact so operations that differ only by case stay apart.
function upperFirst(name) {
  return name.charAt(0).toUpperCase() + name.slice(1);
}

function expectRef(problems, what, ref, kind, name, vars) {
  if (!ref || ref.refType !== kind || ref.name !== name) {
    problems.push(`${what}: want a ${kind} reference to ${name}, got ${JSON.stringify(ref && { ...ref, tessaro: undefined })}`);
  } else if (vars !== undefined && ref.variables !== vars) {
    problems.push(`${what}: the variables were not passed on`);
  }
}

async function loadTest(dir, pkg) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'jsgen-load-'));
  try {
    const nm = path.join(tmp, 'node_modules');
    // Each stub package maps its subpaths to files, as published packages
    // do: ES module resolution adds no extension of its own.
    const exportMaps = new Map();
    for (const [file, text] of Object.entries(STUBS)) {
      fs.mkdirSync(path.dirname(path.join(nm, file)), { recursive: true });
      fs.writeFileSync(path.join(nm, file), text);
      const parts = file.split('/');
      const name = parts.slice(0, file.startsWith('@') ? 2 : 1).join('/');
      const rest = file.slice(name.length + 1);
      if (!exportMaps.has(name)) exportMaps.set(name, {});
      exportMaps.get(name)[rest === 'index.js' ? '.' : `./${rest.replace(/\.js$/, '')}`] = `./${rest}`;
    }
    for (const [name, exports] of exportMaps) {
      fs.writeFileSync(path.join(nm, name, 'package.json'), JSON.stringify({ name, exports }));
    }
    const target = path.join(nm, pkg.name);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.cpSync(dir, target, { recursive: true });
    const req = createRequire(path.join(tmp, 'app.js'));
    const problems = [];
    const corvane = req('corvane/tessaro');
    const dc = new corvane.Tessaro({ connector: 'x' });

    // The root package: every reference function and its action.
    const core = req(pkg.name);
    if (!core.connectorConfig || typeof core.connectorConfig.connector !== 'string') {
      problems.push('connectorConfig is missing');
    }
    const ops = new Map(); // lower-cased {N} → { kind, name, ref }
    for (const [key, fn] of Object.entries(core)) {
      if (typeof fn !== 'function' || !key.endsWith('Ref') || typeof fn.operationName !== 'string') continue;
      const name = fn.operationName;
      const takesVars = fn.length === 2;
      const vars = takesVars ? { probe: 1 } : undefined;
      const ref = takesVars ? fn(dc, vars) : fn(dc);
      const kind = ref && ref.refType;
      expectRef(problems, key, ref, kind === 'mutation' ? 'mutation' : 'query', name, vars);
      if (dc.generated === 0) problems.push(`${key} did not mark the instance as used by generated code`);
      const action = core[key.slice(0, -3)];
      if (typeof action !== 'function') {
        problems.push(`${key}: no action ${key.slice(0, -3)}`);
      } else {
        const result = await (takesVars ? action(dc, vars) : action(dc));
        if (!result || result.data.executed !== name) problems.push(`${key.slice(0, -3)} did not execute ${name}`);
      }
      // Without an instance the default one is used.
      const byDefault = takesVars ? fn(vars) : fn();
      if (!(byDefault.tessaro instanceof corvane.Tessaro) || byDefault.tessaro === dc) {
        problems.push(`${key} without an instance did not use the default one`);
      }
      ops.set(upperFirst(key.slice(0, -3)), { kind, name, takesVars });
    }
    if (ops.size === 0 && Object.keys(core).some((k) => k.endsWith('Ref'))) problems.push('no reference function found');

    const exported = pkg.exports || {};
    if (exported['./react']) {
      const react = req(`${pkg.name}/react`);
      for (const [key, hook] of Object.entries(react)) {
        const op = ops.get(key.slice(3));
        if (!key.startsWith('use') || !op) {
          problems.push(`react: unexpected export ${key}`);
          continue;
        }
        const options = { staleTime: 1 };
        if (op.kind === 'query') {
          const vars = op.takesVars ? { probe: 2 } : undefined;
          const r = op.takesVars ? hook(dc, vars, options) : hook(dc, options);
          expectRef(problems, key, r.ref, 'query', op.name, vars);
          if (r.caller !== 'GeneratedReact' || r.options !== options) problems.push(`${key}: caller or options lost`);
        } else {
          const r = hook(dc, options);
          const vars = op.takesVars ? { probe: 3 } : undefined;
          expectRef(problems, key, r.refFactory(vars), 'mutation', op.name, vars);
          if (r.caller !== 'GeneratedReact') problems.push(`${key}: caller lost`);
        }
      }
    }
    if (exported['./quillon']) {
      const quillon = req(`${pkg.name}/quillon`);
      req('@quillon/core').setInjector({ get: () => dc });
      for (const [key, injector] of Object.entries(quillon)) {
        const op = ops.get(key.slice(6));
        if (!key.startsWith('inject') || !op) {
          problems.push(`quillon: unexpected export ${key}`);
          continue;
        }
        if (op.kind === 'query') {
          const vars = op.takesVars ? { probe: 4 } : undefined;
          const optionsFn = () => ({ staleTime: 2 });
          const r = op.takesVars ? injector(() => vars, optionsFn) : injector(optionsFn);
          expectRef(problems, key, r.options.queryFn(), 'query', op.name, vars);
          if (r.options.staleTime !== 2 || r.caller !== 'GeneratedQuillon') {
            problems.push(`${key}: options or caller lost`);
          }
        } else {
          const r = injector(undefined, undefined);
          const vars = op.takesVars ? { probe: 5 } : undefined;
          expectRef(problems, key, r.refFactory(vars), 'mutation', op.name, vars);
          if (r.caller !== 'GeneratedQuillon') problems.push(`${key}: caller lost`);
        }
      }
    }
    report(problems.length === 0, `${dir}: CommonJS load (${ops.size} operations)`, problems);

    // The ES module entry points load in node (an import of a folder, for
    // one, does not) and export what their CommonJS twins export.
    const esm = [];
    let loaded = 0;
    for (const [sub, entry] of [['', 'esm/index.esm.js'], ['/react', 'react/esm/index.esm.js'],
      ['/quillon', 'quillon/esm/index.esm.js']]) {
      const file = path.join(target, entry);
      if (!fs.existsSync(file)) continue;
      try {
        // A namespace that exports then is a thenable: `await import()`
        // would call it and never settle, so the wait is bounded.
        let timer;
        const late = new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('await import() did not settle within 30 s')), 30_000);
        });
        const mod = await Promise.race([import(pathToFileURL(file).href), late]).finally(() => clearTimeout(timer));
        const want = Object.keys(req(`${pkg.name}${sub}`)).sort();
        const got = Object.keys(mod).sort();
        if (JSON.stringify(want) !== JSON.stringify(got)) {
          esm.push(`${entry}: exports ${got.join(', ')}; CommonJS exports ${want.join(', ')}`);
        }
        loaded++;
      } catch (e) {
        esm.push(`${entry}: ${e.code || ''} ${e.message}`);
      }
    }
    report(esm.length === 0, `${dir}: ES module load (${loaded} entry points)`, esm);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// ---- one package ----

async function checkPackage(dir, consumer) {
  const files = walk(dir);
  const problems = [];
  let pkg = null;
  for (const f of files.filter((f) => path.basename(f) === 'package.json')) {
    try {
      const value = JSON.parse(fs.readFileSync(f, 'utf8'));
      if (f === path.join(dir, 'package.json')) pkg = value;
    } catch (e) {
      problems.push(`${f}: ${e.message}`);
    }
  }
  report(problems.length === 0 && pkg !== null, `${dir}: package.json files parse`, problems);

  const js = files.filter((f) => f.endsWith('.js'));
  const syntax = [];
  for (const f of js) {
    const r = spawnSync(process.execPath, ['--check', f], { encoding: 'utf8', timeout: 60_000 });
    if (r.status !== 0) syntax.push(`${f}: ${r.error ? r.error.message : r.stderr.trim()}`);
  }
  report(syntax.length === 0, `${dir}: node --check (${js.length} files)`, syntax);

  typeCheck(`${dir}: tsc declarations`, files.filter((f) => f.endsWith('.d.ts')));
  // Plain JavaScript declares no parameter types: implicit any is its nature.
  typeCheck(`${dir}: tsc JavaScript (checkJs)`, js, { allowJs: true, checkJs: true, noImplicitAny: false });
  if (consumer && pkg) {
    typeCheck(`${dir}: tsc ${path.basename(consumer)}`, [consumer], {
      baseUrl: '/',
      paths: { [pkg.name]: [dir], [`${pkg.name}/*`]: [`${dir}/*`] },
    });
  }
  if (pkg) await loadTest(dir, pkg);
}

const args = process.argv.slice(2);
if (args.length === 0) {
  console.error('usage: check.mjs [--consumer FILE.ts] DIR ...');
  process.exit(2);
}
let consumer = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--consumer') {
    consumer = path.resolve(args[++i]);
    continue;
  }
  try {
    await checkPackage(path.resolve(args[i]), consumer);
  } catch (e) {
    report(false, `${args[i]}: check`, [e.stack || String(e)]);
  }
  consumer = null;
}
console.log(`${failed === 0 ? 'all checks passed' : `${failed} checks failed`}`);
process.exit(failed === 0 ? 0 : 1);
