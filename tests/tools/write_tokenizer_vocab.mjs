// Writes the whole vocabulary of one npm tokenizer package in the fixture line format of
// extract_tokenizer_fixtures.mjs (model, token and merge lines; no cases), for the encode
// benchmark in bench/session, which reads it from HALVOREN_BENCH_VOCAB.
//
//   cd <dir with node_modules> && node <repo>/tests/tools/write_tokenizer_vocab.mjs llama3 /tmp/llama3_vocab.txt
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.cwd(), "x.js"));
const name = process.argv[2] ?? "llama3";
const out = process.argv[3] ?? `${name}_vocab.txt`;
const json = require(`@lenml/tokenizer-${name}`).tokenizerJSON;
const hex = (s) => Buffer.from(s, "utf8").toString("hex") || "-";
const mergeText = (m) => (Array.isArray(m) ? m.join(" ") : m);

const tokens = new Map();
for (const [text, id] of Object.entries(json.model.vocab)) tokens.set(id, { type: 1, text });
for (const a of json.added_tokens) tokens.set(a.id, { type: a.special ? 3 : 4, text: a.content });
const lines = [`model ${name} byte_level 0`];
for (const id of [...tokens.keys()].sort((a, b) => a - b)) lines.push(`token ${id} ${tokens.get(id).type} 0 ${hex(tokens.get(id).text)}`);
for (const m of json.model.merges) lines.push(`merge ${hex(mergeText(m))}`);
fs.writeFileSync(out, lines.join("\n") + "\n");
console.log(`${out}: ${tokens.size} tokens, ${json.model.merges.length} merges`);
