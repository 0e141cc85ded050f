// The web page in Debian's headless Chromium against `halvoren serve` on a free loopback
// port, with a private HOME and a models folder holding stories260K.
//   node tests/web/run.mjs <halvoren binary> <shared folder> <screenshot folder>
// Exit 0: every flow passed; 77: Chromium, the npm install or the model is missing (1 instead
// when HALVOREN_REQUIRE_SHARED=1); 1: a flow failed. The memory store and, where said, other
// stores are served by the route handler in the gateway's own reply shapes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as flows from './flows.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [binary, sharedArg, shots] = process.argv.slice(2);
const shared = process.env.HALVOREN_SHARED_DIR || sharedArg;
const required = process.env.HALVOREN_REQUIRE_SHARED === '1';
const chromiumPath = process.env.HALVOREN_CHROMIUM || '/usr/bin/chromium';
const model = path.join(shared || '', 'models', 'stories260K.gguf');

function skip(why) {
  console.log(`web: ${required ? 'FAILED' : 'skipped'}: ${why}`);
  process.exit(required ? 1 : 77);
}
if (!binary || !fs.existsSync(binary)) skip(`no halvoren binary at ${binary}`);
if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath} (run scripts/setup)`);
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core', 'package.json'))) skip('playwright-core is not installed in tests/web (run scripts/setup)');
if (!fs.existsSync(model)) skip(`shared model ${model} is missing`);
const { chromium } = await import('playwright-core');

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'halvoren-web-'));
const home = path.join(tmp, 'home');
const models = path.join(tmp, 'models');
fs.mkdirSync(home);
fs.mkdirSync(models);
fs.copyFileSync(model, path.join(models, 'stories260K.gguf'));
fs.mkdirSync(shots, { recursive: true });

const port = await freePort();
const env = { ...process.env, HOME: home, HALVOREN_MODELS_DIR: models };
delete env.HALVOREN_API_KEY;
const server = spawn(binary, ['serve', '--port', String(port)], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let serverLog = '';
server.stderr.on('data', (d) => { serverLog += d; });
const base = `http://127.0.0.1:${port}`;
let browser = null;
let failed = 0;

function cleanup() {
  server.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}
// A throw outside the flows' own awaits (a route handler, say) ends the run before the
// finally below; the gateway and the folder must not outlive it.
for (const ev of ['uncaughtException', 'unhandledRejection']) {
  process.on(ev, (e) => {
    console.log(`FAIL ${ev}: ${e && e.stack ? e.stack : e}`);
    cleanup();
    process.exit(1);
  });
}

try {
  let up = false;
  for (let i = 0; i < 200 && !up; i++) {
    try { up = (await fetch(base + '/health')).ok; } catch (_) { await new Promise((r) => setTimeout(r, 25)); }
  }
  assert.ok(up, 'the gateway did not come up: ' + serverLog);
  // The browser's profile and caches go to the private HOME too, never the account's ~/.config.
  browser = await chromium.launch({
    executablePath: chromiumPath, env,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  // A second gateway of its own (another port, the same folders), for flows that need other
  // options; stopped by the flow.
  const startGateway = async (args) => {
    const p = await freePort();
    const child = spawn(binary, ['serve', '--port', String(p), ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const b = `http://127.0.0.1:${p}`;
    let ok = false;
    for (let i = 0; i < 200 && !ok; i++) {
      try { ok = (await fetch(b + '/health')).ok; } catch (_) { await new Promise((r) => setTimeout(r, 25)); }
    }
    if (!ok) { child.kill('SIGTERM'); throw new Error('the second gateway did not come up: ' + log); }
    const exited = new Promise((r) => child.once('exit', r));
    return { base: b, stop: async () => { child.kill('SIGTERM'); await exited; } };
  };
  const ctx = { browser, base, models, shots, sourceModel: model, errors: [], startGateway };
  const started = Date.now();
  for (const [name, fn] of Object.entries(flows)) {
    if (typeof fn !== 'function' || !name.startsWith('flow')) continue;
    // HALVOREN_WEB_FLOWS=03,08 runs only those flows (while working on them).
    if (process.env.HALVOREN_WEB_FLOWS && !process.env.HALVOREN_WEB_FLOWS.split(',').some((n) => name.startsWith('flow' + n))) continue;
    const t0 = Date.now();
    ctx.errors = [];
    try {
      await fn(ctx);
      assert.deepEqual(ctx.errors, [], 'console or page errors');
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  console.log(`web: ${failed ? failed + ' flows failed' : 'all flows passed'} in ${Date.now() - started} ms`);
} catch (e) {
  failed++;
  console.log(`FAIL setup: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close();
  cleanup();
}
process.exit(failed ? 1 : 0);
