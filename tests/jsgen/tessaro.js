// A stand-in for the client runtime that generated packages import as
// 'corvane/tessaro'. With TESSARO_URL set, the actions run their operations
// against that `tessaro dev` over HTTP/JSON; without it they answer at once
// with { executed: <operation name> }, which is what check.mjs's load test
// looks for. Instances count the generated code's _useGeneratedSdk calls.

const CallerSdkTypeEnum = { Base: 'Base', Generated: 'Generated', GeneratedReact: 'GeneratedReact',
  GeneratedQuillon: 'GeneratedQuillon' };

class Tessaro {
  constructor(config) { this.config = config; this.generated = 0; }
  _useGeneratedSdk() { this.generated++; }
}

const instances = new Map();
function getTessaro(config) {
  const key = JSON.stringify(config);
  if (!instances.has(key)) instances.set(key, new Tessaro(config));
  return instances.get(key);
}

function validateArgs(config, dcOrVars, vars, validateVars) {
  let dc = getTessaro(config);
  let v = dcOrVars;
  if (dcOrVars instanceof Tessaro) { dc = dcOrVars; v = vars; }
  if (validateVars && v === undefined) throw new Error('Variables required');
  return { dc, vars: v };
}

const queryRef = (dc, name, variables) => ({ refType: 'query', tessaro: dc, name, variables });
const mutationRef = (dc, name, variables) => ({ refType: 'mutation', tessaro: dc, name, variables });

async function call(verb, ref) {
  const base = process.env.TESSARO_URL;
  if (!base) return { data: { executed: ref.name }, ref };
  const c = ref.tessaro.config;
  const url = `${base}/v1/projects/local/locations/${c.location}/services/${c.service}` +
    `/connectors/${c.connector}:${verb}`;
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ operationName: ref.name, variables: ref.variables ?? {} }),
    signal: AbortSignal.timeout(20_000),
  });
  const body = await res.json();
  if (!res.ok || (body.errors && body.errors.length > 0)) {
    throw new Error(`${ref.name}: HTTP ${res.status} ${JSON.stringify(body)}`);
  }
  return { data: body.data, ref };
}

const executeQuery = (ref) => call('executeQuery', ref);
const executeMutation = (ref) => call('executeMutation', ref);

module.exports = { CallerSdkTypeEnum, Tessaro, getTessaro, validateArgs, queryRef, mutationRef, executeQuery,
  executeMutation };
