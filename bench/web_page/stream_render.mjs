// How the web page renders a long streamed answer: a route-served stream of 4,000 deltas
// (words, Markdown lists, bold text and fenced code) in headless Chromium, against the page
// as `halvoren serve` sends it (with its script policy). Reports the time from Send until
// the answer and its statistics are on screen, and the main-thread long tasks (Long Tasks
// API). Target: within 2 s, no task over 200 ms.
//   node bench/web_page/stream_render.mjs [halvoren binary] [deltas]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = process.argv[2] || path.join(root, 'build/bin/halvoren');
const deltas = Number(process.argv[3] || 4000);
const { chromium } = await import(path.join(root, 'tests/web/node_modules/playwright-core/index.mjs'));

const port = await new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'halvoren-webbench-'));
const server = spawn(binary, ['serve', '--port', String(port)], { env: { ...process.env, HOME: tmp, HALVOREN_MODELS_DIR: tmp }, stdio: 'ignore' });
const base = `http://127.0.0.1:${port}`;
for (let i = 0; i < 200; i++) {
  try { if ((await fetch(base + '/health')).ok) break; } catch (_) { await new Promise((r) => setTimeout(r, 25)); }
}

// The answer: prose with Markdown every few lines, split the way a tokenizer would.
const words = ['The', ' engine', ' streams', ' weights', ' from', ' storage', ',', ' layer', ' by', ' layer', '.', ' **Note**', ':', ' the', ' `ring`', ' keeps', ' warm', ' slots', '.'];
const pieces = [];
for (let i = 0; pieces.length < deltas; i++) {
  if (i % 97 === 0) pieces.push('\n\n## Section ' + i + '\n\n');
  else if (i % 61 === 0) pieces.push('\n- item ' + i);
  else if (i % 151 === 0) pieces.push('\n```\nint x = ' + i + ';\n```\n');
  else pieces.push(words[i % words.length]);
}
const frame = (delta, extra = {}) => `data: ${JSON.stringify({ id: 'chatcmpl-b', object: 'chat.completion.chunk', created: 1, model: 'bench', choices: [{ index: 0, delta, finish_reason: null }], ...extra })}\n\n`;
let body = frame({ role: 'assistant' });
for (const p of pieces) body += frame({ content: p });
body += frame({}, { halvoren: { prompt_tokens: 10, prefix_cache_tokens: 0, generated_tokens: deltas, prefill_tok_per_sec: 1, decode_tok_per_sec: 1, ttft_ms: 1, nvme_bytes_read: 0 } }) + 'data: [DONE]\n\n';

const browser = await chromium.launch({ executablePath: process.env.HALVOREN_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'] });
let code = 0;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask', buffered: true });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    const json = await res.json();
    json.loaded = true;
    json.model = { id: 'bench', path: '/bench.gguf', architecture: 'llama', layers: 1, shards: 1, max_seq_len: 4096, cached_tokens: 0, kv_cache_bytes: 0, keep_layers_warm: true, vision_ready: false, speculative_active: false, draft_model: '', draft_tokens: 5 };
    await route.fulfill({ response: res, json });
  });
  await page.route('**/v1/chat/completions', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body }));
  await page.goto(base + '/');
  await page.waitForFunction(() => document.getElementById('connLine').textContent.includes('Ready'));
  await page.waitForTimeout(300);
  await page.evaluate(() => { window.__long = []; });
  await page.fill('#input', 'Explain the streaming pipeline');
  const t0 = Date.now();
  await page.click('#btnSend');
  await page.waitForFunction((n) => {
    const s = document.querySelector('.msg.assistant .stats');
    return s && s.textContent.includes(' ' + n + ' ') && document.getElementById('btnSend').classList.contains('primary');
  }, deltas, { timeout: 30000, polling: 'raf' });
  const elapsed = Date.now() - t0;
  const long = await page.evaluate(() => window.__long);
  const chars = await page.evaluate(() => document.querySelector('.msg.assistant .bubble').textContent.length);
  const worst = long.length ? Math.max(...long) : 0;
  console.log(`web_page/stream_render: ${deltas} deltas (${body.length} bytes, ${chars} characters shown) rendered in ${elapsed} ms; ` +
    `${long.length} long tasks, longest ${worst.toFixed(0)} ms`);
  const within = elapsed <= 2000 && worst <= 200 && errors.length === 0;
  console.log(within ? 'within target (2000 ms, no task over 200 ms)' : `OUTSIDE target${errors.length ? ': ' + errors.join('; ') : ''}`);
  if (!within) code = 1;
} finally {
  await browser.close();
  server.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(code);
