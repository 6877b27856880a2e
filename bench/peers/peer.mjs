// The peer side of bench/peers: PostGraphile v4 (pinned in package.json,
// installed by the run script into node_modules) over the tables our
// migration created, and the helpers the run script needs around it.
//
//   node peer.mjs serve CONNSTR PORT
//       serves /graphql on 127.0.0.1:PORT (query log off, default pool);
//   node peer.mjs body READ VARIABLES_JSON
//       prints the HTTP body of one read as the peer is asked for it;
//   node peer.mjs capture CONNSTR READ VARIABLES_JSON SCRIPT_FILE
//       runs the read once through the peer's own schema with its database
//       client wrapped, writes the one statement it sends as a pgbench script
//       (parameters as :p1, :p2, …) and prints pgbench's -D arguments, one a
//       line (the form of bench/dev_serve/capture_sql);
//   node peer.mjs same READ OURS_JSON_FILE PEER_JSON_FILE
//       compares both answers after normalising the peer's names (connection
//       `nodes` lists, its field names, dashed UUIDs) and exits 1 with the
//       first difference when they do not hold the same data.

import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";

// The peer's packages are loaded only by the commands that run it.
const require = createRequire(import.meta.url);

// The three reads, as the peer spells them; the names are the operation names
// of project/connector/queries.gql.
const reads = {
  ArtistByKey: `query ArtistByKey($id: UUID!) {
  artistById(id: $id) { id name country formed }
}`,
  TracksWithAlbums: `query TracksWithAlbums($limit: Int!) {
  allTracks(orderBy: ID_ASC, first: $limit) {
    nodes { id name number albumByAlbumId { id title } }
  }
}`,
  ArtistsAlbumsTracks: `query ArtistsAlbumsTracks($artists: Int!, $tracks: Int!) {
  allArtists(orderBy: ID_ASC, first: $artists) {
    nodes {
      id
      name
      albumsByArtistId(orderBy: TITLE_ASC) {
        nodes {
          id
          title
          tracksByAlbumId(orderBy: NUMBER_ASC, first: $tracks) { nodes { id name number } }
        }
      }
    }
  }
}`,
};

// The peer's field names and ours.
const names = {
  artistById: "artist",
  allTracks: "tracks",
  albumByAlbumId: "album",
  allArtists: "artists",
  albumsByArtistId: "albums_on_artist",
  tracksByAlbumId: "tracks_on_album",
};

function fail(text) {
  process.stderr.write(`peer.mjs: ${text}\n`);
  process.exit(1);
}

function read(name) {
  const text = reads[name];
  if (text === undefined) fail(`no read named ${name}`);
  return text;
}

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function normalise(v) {
  if (Array.isArray(v)) return v.map(normalise);
  if (v !== null && typeof v === "object") {
    const keys = Object.keys(v);
    if (keys.length === 1 && keys[0] === "nodes") return normalise(v.nodes);
    return Object.fromEntries(keys.map((k) => [names[k] ?? k, normalise(v[k])]));
  }
  if (typeof v === "string" && uuid.test(v)) return v.replaceAll("-", "");
  return v;
}

// The first place where a and b differ, or "" when they hold the same data.
function difference(a, b, path) {
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b)) return `${path}: a list on one side only`;
    if (a.length !== b.length) return `${path}: ${a.length} items against ${b.length}`;
    for (let i = 0; i < a.length; i++) {
      const d = difference(a[i], b[i], `${path}[${i}]`);
      if (d) return d;
    }
    return "";
  }
  if (a !== null && b !== null && typeof a === "object" && typeof b === "object") {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const k of [...keys].sort()) {
      if (!(k in a) || !(k in b)) return `${path}.${k}: present on one side only`;
      const d = difference(a[k], b[k], `${path}.${k}`);
      if (d) return d;
    }
    return "";
  }
  return a === b ? "" : `${path}: ${JSON.stringify(a)} against ${JSON.stringify(b)}`;
}

function same(name, oursFile, peerFile) {
  read(name);
  const ours = JSON.parse(readFileSync(oursFile, "utf8"));
  const peer = JSON.parse(readFileSync(peerFile, "utf8"));
  if (ours.errors?.length || !ours.data) fail(`${name}: ours answered ${JSON.stringify(ours).slice(0, 400)}`);
  if (peer.errors?.length || !peer.data) fail(`${name}: the peer answered ${JSON.stringify(peer).slice(0, 400)}`);
  const d = difference(ours.data, normalise(peer.data), "data");
  if (d) fail(`${name}: the answers differ at ${d}`);
  const size = JSON.stringify(ours.data).length;
  if (size < 40) fail(`${name}: the answer is all but empty: ${JSON.stringify(ours.data)}`);
}

async function serve(connstr, port) {
  const { postgraphile } = require("postgraphile");
  const handler = postgraphile(connstr, "public", { disableQueryLog: true, retryOnInitFail: false });
  const server = createServer(handler);
  server.listen(Number(port), "127.0.0.1", () => process.stdout.write(`PORT ${port}\n`));
}

async function capture(connstr, name, variables, scriptFile) {
  const { createPostGraphileSchema, withPostGraphileContext } = require("postgraphile");
  const { graphql } = require("graphql");
  const pg = require("pg");
  const pool = new pg.Pool({ connectionString: connstr, max: 1 });
  const schema = await createPostGraphileSchema(pool, "public", {});
  const sent = [];
  const result = await withPostGraphileContext({ pgPool: pool }, async (context) => {
    const client = context.pgClient;
    const query = client.query;
    client.query = function (first, second, ...rest) {
      if (typeof first === "string") sent.push({ text: first, values: Array.isArray(second) ? second : [] });
      else if (first && typeof first.text === "string") sent.push({ text: first.text, values: first.values ?? [] });
      return query.call(this, first, second, ...rest);
    };
    return graphql({ schema, source: read(name), contextValue: context, variableValues: variables });
  });
  await pool.end();
  if (result.errors) fail(`${name}: ${JSON.stringify(result.errors)}`);
  const reads = sent.filter((s) => !/^\s*(begin|commit|rollback|select set_config)/i.test(s.text));
  if (reads.length !== 1) fail(`${name} sends ${reads.length} statements, not one:\n${reads.map((s) => s.text).join("\n--\n")}`);
  // From the highest number down, so that $1 does not match inside $10.
  let script = reads[0].text.trim().replace(/;\s*$/, "");
  const defines = [];
  for (let i = reads[0].values.length; i >= 1; i--) {
    const v = reads[0].values[i - 1];
    script = script.replaceAll(new RegExp(`\\$${i}(?![0-9])`, "g"), v === null ? "NULL" : `:p${i}`);
    if (v !== null) defines.push("-D", `p${i}=${typeof v === "object" ? JSON.stringify(v) : String(v)}`);
  }
  writeFileSync(scriptFile, `${script};\n`);
  process.stdout.write(defines.map((d) => `${d}\n`).join(""));
}

const [command, ...args] = process.argv.slice(2);
switch (command) {
  case "serve":
    await serve(args[0], args[1]);
    break;
  case "body":
    process.stdout.write(JSON.stringify({ query: read(args[0]), variables: JSON.parse(args[1]) }));
    break;
  case "capture":
    await capture(args[0], args[1], JSON.parse(args[2]), args[3]);
    break;
  case "same":
    same(args[0], args[1], args[2]);
    break;
  default:
    fail("usage: peer.mjs serve|body|capture|same …");
}
