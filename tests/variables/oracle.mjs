// The reference implementation's coercion of request variables, for
// variables_e2e_test.cc: each case's value is coerced against its declared
// type as the npm `graphql` package's getVariableValues (coerceVariableValues)
// does, after JSON.parse, as a JavaScript client's server would read it.
//
//   node tests/variables/oracle.mjs tests/variables/cases.json
//
// Input: the cases, a JSON array of {"type": "[Int!]", "value": "<JSON text>"}
// ("value" left out: the variable is not given; other keys are ignored). The scalars of the system
// that the reference does not know (Int64, UUID, Date, Timestamp, Any) are
// declared as custom scalars, which take any value: for them the reference
// judges only the list, non-null and input-object wrappers.
// Output: one entry per case, {"accepted": true, "value": <coerced>} (value
// left out when not given) or {"accepted": false, "errors": ["…"]}.

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));
const { buildSchema, parse, getVariableValues } = require('graphql');

const schema = buildSchema(`
  scalar Int64
  scalar UUID
  scalar Date
  scalar Timestamp
  scalar Any
  input Holder_Key { id: UUID! }
  input Counter_Key { n: Int64! }
  # Arguments of every type the cases declare, which a schema holds only
  # where something refers to it.
  type Query {
    x(f: Float, s: String, b: Boolean, i: Int64, u: UUID, d: Date, t: Timestamp, a: Any,
      k: Holder_Key, c: Counter_Key): Int
  }
`);

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map((c) => {
  const operation = parse(`query ($v: ${c.type}) { x }`).definitions[0];
  const inputs = 'value' in c ? { v: JSON.parse(c.value) } : {};
  const got = getVariableValues(schema, operation.variableDefinitions, inputs);
  if (got.errors) return { accepted: false, errors: got.errors.map((e) => e.message) };
  return 'v' in got.coerced ? { accepted: true, value: got.coerced.v } : { accepted: true };
});
process.stdout.write(JSON.stringify(out));
