// Runs the expressions of cases.json through the npm @bufbuild/cel evaluator
// (each compiled once, then evaluated repeatedly) and through our
// bench_cel_eval, and prints evaluations per second of both and their ratio.
//
//   node bench/cel_eval/compare.mjs BUILD_DIR

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const build = process.argv[2] ?? join(root, "build");
const require = createRequire(join(root, "tests", "package.json"));
const { celEnv, parse, plan } = require("@bufbuild/cel");
const { strings } = require("@bufbuild/cel/ext");

const doc = JSON.parse(readFileSync(join(here, "cases.json"), "utf8"));

// The same data as CEL values: integers are ints, objects are maps.
function toCel(v) {
  if (Array.isArray(v)) return v.map(toCel);
  if (v !== null && typeof v === "object") return new Map(Object.entries(v).map(([k, x]) => [k, toCel(x)]));
  if (typeof v === "number" && Number.isInteger(v)) return BigInt(v);
  return v;
}
const bindings = Object.fromEntries(Object.entries(doc.data).map(([k, v]) => [k, toCel(v)]));

function measure(fn) {
  // Warm up, then run in batches for 0.3 s.
  for (let i = 0; i < 2000; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 300000000n) {
    for (let i = 0; i < 1000; i++) fn();
    n += 1000;
    elapsed = process.hrtime.bigint() - start;
  }
  return n / (Number(elapsed) / 1e9);
}

const env = celEnv({ funcs: strings });
const programs = {};
for (const expr of doc.expressions) {
  const program = plan(env, parse(expr));
  const check = program(bindings);
  if (check !== true) throw new Error(`${expr}: the reference evaluator gives ${String(check)}, want true`);
  programs[expr] = program;
}

// The machine is shared, so both sides are measured in alternating rounds
// and each keeps its best round.
const theirs = {};
const ours = {};
const rounds = 5;
for (let round = 0; round < rounds; round++) {
  for (const expr of doc.expressions) {
    const program = programs[expr];
    theirs[expr] = Math.max(theirs[expr] ?? 0, measure(() => program(bindings)));
  }
  // The planning figures are taken once, in the last round.
  const args = ["--benchmark_format=json", "--benchmark_min_time=0.3"];
  if (round < rounds - 1) args.push("--benchmark_filter=^[^p]");
  const out = execFileSync(join(build, "bench", "cel_eval", "bench_cel_eval"), args, { encoding: "utf8" });
  for (const b of JSON.parse(out).benchmarks) ours[b.name] = Math.max(ours[b.name] ?? 0, b.items_per_second);
}

const fmt = (x) => Math.round(x).toLocaleString("en-US").padStart(14);
console.log(`${"lib/cel evals/s".padStart(14)} ${"@bufbuild/cel".padStart(14)}  ratio  expression`);
let worst = Infinity;
for (const expr of doc.expressions) {
  const ratio = ours[expr] / theirs[expr];
  worst = Math.min(worst, ratio);
  console.log(`${fmt(ours[expr])} ${fmt(theirs[expr])} ${ratio.toFixed(1).padStart(6)}x  ${expr}`);
}
for (const expr of doc.expressions) {
  const planned = ours[`plan and evaluate: ${expr}`];
  if (planned) console.log(`${fmt(planned)} ${"".padStart(14)}         planned anew for each evaluation: ${expr}`);
}
console.log(`cel_eval: lowest ratio ${worst.toFixed(1)}x (goal: at least 20x)`);
