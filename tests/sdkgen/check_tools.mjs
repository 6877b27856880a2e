// Checks a tool-description file: every non-null "parameters" object must be
// a valid JSON Schema (ajv's meta-schema check and a strict compile), and a
// sample of arguments must pass or fail it as its `required` list says.
// Usage: node check_tools.mjs FILE; prints "N passed, N failed".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../package.json", import.meta.url));
const Ajv = require("ajv");

const file = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv({ strict: true, allErrors: true });
let passed = 0;
let failed = 0;
for (const tool of file.tools) {
  if (tool.parameters === null) {
    passed++;
    continue;
  }
  try {
    if (!ajv.validateSchema(tool.parameters)) throw new Error(ajv.errorsText(ajv.errors));
    const validate = ajv.compile(tool.parameters);
    // Without arguments the call is valid exactly when nothing is required.
    const required = tool.parameters.required ?? [];
    if (validate({}) !== (required.length === 0)) throw new Error("required list not enforced");
    passed++;
  } catch (e) {
    console.log(`${tool.name}: ${e.message}`);
    failed++;
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
