// Type check of generated Kotlin packages with the Kotlin compiler (npm
// kotlin-compiler in tests/node_modules, run on the machine's Java):
//
//   node tests/kotlingen/compile.mjs [--consumer FILE.kt --main CLASS]… DIR…
//   node tests/kotlingen/compile.mjs --each DIR… [-- DIR…]…
//
// With --each, the folders between two "--" are one compilation of their
// own (packages of one name may be in two of them), all run in one JVM a
// few at once (CompileEach.java), and each prints "=== group N ok|failed
// (S s)" before its messages as it ends; then every group's classes are
// loaded, and a group with a class the JVM refuses prints "=== group N
// failed (loading)" before the classes.
//
// Compiles every .kt file under the folders together with stubs/ (hand-written
// declarations of the client-library and kotlinx.serialization names the
// packages use; kotlinx.coroutines is the real one, shipped with the
// compiler) and the consumer files, loads every class the compiler wrote on
// the JVM (LoadEach.java: a class the JVM refuses, as one whose method takes
// more than 255 parameter slots, fails here though it compiled), then runs
// each main class named. Exit status 0 on success, 1 on a compile, load or
// run failure, 77 when Java or the compiler is not installed, 2 on a usage
// error.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const lib = join(here, '..', 'node_modules', 'kotlin-compiler', 'lib');

function kotlinFiles(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) kotlinFiles(path, out);
    else if (name.endsWith('.kt')) out.push(path);
  }
  return out;
}

const args = process.argv.slice(2);
const consumers = [];
const mains = [];
const each = args[0] === '--each';
const dirs = [];
// The groups of --each: folders between two "--".
const groups = [[]];
for (let i = each ? 1 : 0; i < args.length; i++) {
  if (each && args[i] === '--') groups.push([]);
  else if (each) groups[groups.length - 1].push(args[i]);
  else if (args[i] === '--consumer') consumers.push(args[++i]);
  else if (args[i] === '--main') mains.push(args[++i]);
  else dirs.push(args[i]);
}
if (each ? groups.some((g) => g.length === 0) : dirs.length === 0 || mains.length > consumers.length) {
  console.error('usage: compile.mjs [--consumer FILE.kt --main CLASS]… DIR… | --each DIR… [-- DIR…]…');
  process.exit(2);
}

const java = spawnSync('java', ['-version'], { encoding: 'utf8', timeout: 60000 });
if (java.error || java.status !== 0) {
  console.log('SKIP: java is not installed');
  process.exit(77);
}
if (!existsSync(join(lib, 'kotlin-compiler.jar'))) {
  console.log('SKIP: tests/node_modules has no kotlin-compiler (run scripts/bootstrap)');
  process.exit(77);
}

const stdlib = join(lib, 'kotlin-stdlib.jar');
const classpath = [stdlib, join(lib, 'kotlinx-coroutines-core-jvm.jar')];
// -Werror: a warning in generated code (an unused variable, an unchecked
// cast) is as much a fault as an error.
const options = ['-no-stdlib', '-no-reflect', '-Werror', '-classpath', classpath.join(':')];
const stubs = kotlinFiles(join(here, 'stubs'));

if (each) {
  // A JVM of a few compilations at once: a compiler's heap (1.5 GB) each, the
  // threads half the machine's cores (the compiler's own threads and the
  // JIT take more). The quick JIT only: its code runs these compilations in
  // a third less time and less than half the CPU the optimizing one takes
  // to warm up. Its code is larger, and one JVM compiles every group: the
  // code cache is reserved large enough that it never fills (a full one
  // fails the compilations with "Out of space in CodeCache").
  const threads = Math.max(1, Math.min(groups.length, Math.floor(availableParallelism() / 2)));
  const outs = groups.map(() => mkdtempSync(join(tmpdir(), 'kotlinc-')));
  try {
    const javaArgs = [`-Xmx${1024 + 1536 * threads}m`, '-XX:TieredStopAtLevel=1',
                      '-XX:ReservedCodeCacheSize=1g', '-cp', `${join(lib, 'kotlin-compiler.jar')}:${stdlib}`, join(here, 'CompileEach.java'),
                      String(threads)];
    groups.forEach((g, i) => {
      if (i > 0) javaArgs.push('--');
      javaArgs.push(...options, '-d', outs[i], ...stubs, ...g.flatMap((d) => kotlinFiles(d)));
    });
    const run = spawnSync('java', javaArgs, { encoding: 'utf8', timeout: 1200000, maxBuffer: 256 * 1024 * 1024 });
    process.stdout.write(run.stdout ?? '');
    process.stdout.write(run.stderr ?? '');
    // Every group's classes loaded, each group by a class loader of its own
    // (a group that did not compile fails already, whatever loading says).
    const loadArgs = ['-cp', classpath.join(':'), join(here, 'LoadEach.java')];
    outs.forEach((o, i) => loadArgs.push(...(i > 0 ? ['--', o] : [o])));
    const load = spawnSync('java', loadArgs, { encoding: 'utf8', timeout: 600000, maxBuffer: 256 * 1024 * 1024 });
    process.stdout.write(load.stdout ?? '');
    process.stdout.write(load.stderr ?? '');
    const ok = !run.error && run.status === 0 && !load.error && load.status === 0;
    if (!ok) {
      console.log(`compile or load failed (${run.error ? run.error.message : `status ${run.status}`}, loading ${load.error ? load.error.message : `status ${load.status}`})`);
    }
    console.log(`compiled ${groups.length} groups: ${ok ? 'ok' : 'failed'}`);
    process.exitCode = ok ? 0 : 1;
  } finally {
    for (const o of outs) rmSync(o, { recursive: true, force: true });
  }
  process.exit();
}
const sources = [...stubs, ...dirs.flatMap((d) => kotlinFiles(d))];
sources.push(...consumers);

const out = mkdtempSync(join(tmpdir(), 'kotlinc-'));
let status = 1;
try {
  const compile = spawnSync(
    'java',
    ['-Xmx1536m', '-cp', `${join(lib, 'kotlin-compiler.jar')}:${stdlib}`, 'org.jetbrains.kotlin.cli.jvm.K2JVMCompiler',
     ...options, '-d', out, ...sources],
    { encoding: 'utf8', timeout: 840000, maxBuffer: 64 * 1024 * 1024 });
  process.stdout.write(compile.stdout ?? '');
  process.stdout.write(compile.stderr ?? '');
  let load = null;
  if (!compile.error && compile.status === 0) {
    // The stubs' classes are in the output folder beside the packages'; the
    // jars the packages need at run time are the classpath.
    load = spawnSync('java', ['-cp', classpath.join(':'), join(here, 'LoadEach.java'), out],
                     { encoding: 'utf8', timeout: 300000, maxBuffer: 64 * 1024 * 1024 });
    process.stdout.write(load.stdout ?? '');
    process.stdout.write(load.stderr ?? '');
  }
  if (compile.error || compile.status !== 0) {
    console.log(`compile failed (${compile.error ? compile.error.message : `status ${compile.status}`})`);
  } else if (load.error || load.status !== 0) {
    console.log(`load failed (${load.error ? load.error.message : `status ${load.status}`})`);
  } else {
    status = 0;
    for (const main of mains) {
      const run = spawnSync('java', ['-cp', [out, ...classpath].join(':'), main],
                            { encoding: 'utf8', timeout: 60000 });
      process.stdout.write(run.stdout ?? '');
      process.stdout.write(run.stderr ?? '');
      if (run.error || run.status !== 0) {
        console.log(`${main} failed (${run.error ? run.error.message : `status ${run.status}`})`);
        status = 1;
      }
    }
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
console.log(`compiled ${sources.length} files: ${status === 0 ? 'ok' : 'failed'}`);
process.exit(status);
