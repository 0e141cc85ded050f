// The flows run.mjs drives, in name order; each gets { browser, base, models, shots, errors }.
// Flows before flow03 see a fresh gateway; flow03 loads stories260K, which the later ones use.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const STANDBY = 'Standby \u2022 Pick a Model';
const READY = '100% Local \u2022 Ready';
const KEY = 'halvoren_studio_v1';

async function open(ctx, opts = {}) {
  const context = await ctx.browser.newContext({ viewport: { width: opts.width || 1280, height: opts.height || 800 }, acceptDownloads: true });
  context.setDefaultTimeout(10000);
  if (opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  // A route handler still at work on a poll when the context closes finds its fetched reply
  // disposed, and that throw would end the whole run. Handlers cut off by the close have
  // nothing left to check. (Waiting for them instead lets the first to end drop interception
  // under the others.)
  const close = context.close.bind(context);
  context.close = async (o) => { await page.unrouteAll({ behavior: 'ignoreErrors' }); return close(o); };
  page.on('console', (m) => { if (m.type() === 'error' && !(opts.allow && opts.allow.test(m.text()))) ctx.errors.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => ctx.errors.push(`page: ${e.message}`));
  if (opts.routes) await opts.routes(page);
  await page.goto(ctx.base + (opts.path || '/'));
  await page.waitForFunction(() => document.getElementById('connLine').textContent !== '');
  return { context, page };
}
async function shot(ctx, page, name) { await page.screenshot({ path: path.join(ctx.shots, name + '.png') }); }
const conn = (page) => page.textContent('#connLine');
async function idle(page) {
  await page.waitForFunction(() => document.getElementById('btnSend').classList.contains('primary'));
}
// A route-served OpenAI-style stream: one frame per piece, then the statistics frame.
export function sse(pieces, tail = true) {
  const frame = (delta) => `data: ${JSON.stringify({ id: 'chatcmpl-t', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta, finish_reason: null }] })}\n\n`;
  let body = frame({ role: 'assistant' });
  for (const p of pieces) body += frame({ content: p });
  if (tail) {
    body += `data: ${JSON.stringify({ id: 'chatcmpl-t', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], halvoren: { prompt_tokens: 5, prefix_cache_tokens: 0, generated_tokens: pieces.length, prefill_tok_per_sec: 100, decode_tok_per_sec: 50, ttft_ms: 3, nvme_bytes_read: 0 } })}\n\ndata: [DONE]\n\n`;
  }
  return body;
}
// Chat requests answered from the route handler, their bodies kept in order.
async function fakeChat(page, answer = ['Fine', ' answer.']) {
  const bodies = [];
  await page.route('**/v1/chat/completions', (route) => {
    bodies.push(route.request().postDataJSON());
    route.fulfill({ status: 200, contentType: 'text/event-stream', body: sse(typeof answer === 'function' ? answer(bodies.length) : answer) });
  });
  return bodies;
}
// A turn on the real model takes as long as the gateway needs for the rewrite and the
// generation, which no fixed bound suits on a busy machine: the page gets its bound once the
// reply has ended.
async function answered(page) {
  const res = await page.waitForResponse((r) => r.url().endsWith('/v1/chat/completions'), { timeout: 0 });
  await res.finished();
}
async function send(page, text) {
  await page.fill('#input', text);
  const done = answered(page);
  await page.click('#btnSend');
  await done;
  await idle(page);
}
// The memory store of the desktop program, in the gateway's reply shapes: the list newest
// first, one page of it when asked (offset, limit, q, tag), every list request's address
// kept. `seed` memories are there from the start.
async function fakeMemory(page, seed = 0) {
  const store = { items: [], posts: [], recalls: [], deletes: [], lists: [], next: 1 };
  for (; store.next <= seed; store.next++) store.items.push({ id: store.next, content: `Seeded memory number ${store.next} about the orchard`, importance: 0.5, tags: ['seed'] });
  const item = (m) => ({ id: m.id, content: m.content, importance: m.importance, score: null, tags: m.tags, created_at: 1700000000 });
  await page.route('**/api/studio/memory**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const json = (body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    if (url.pathname === '/api/studio/memory' && req.method() === 'GET') {
      store.lists.push(url.search);
      const p = url.searchParams;
      const paged = ['offset', 'limit', 'q', 'tag'].some((k) => p.has(k));
      const q = (p.get('q') || '').toLowerCase();
      const tag = p.get('tag') || '';
      const newest = [];
      for (let i = store.items.length - 1; i >= 0; i--) {
        const m = store.items[i];
        if (tag && !(m.tags || []).includes(tag)) continue;
        if (q && !m.content.toLowerCase().includes(q) && !(m.tags || []).some((t) => t.toLowerCase().includes(q))) continue;
        newest.push(m);
      }
      const offset = Number(p.get('offset') || 0);
      const limit = paged ? Number(p.get('limit') || 50) : newest.length;
      const window = paged ? { offset, limit } : {};
      return json({ available: true, backend: 'PelmoraDB', path: '/tmp/memory.pel', count: newest.length, ...window, memories: newest.slice(offset, offset + limit).map(item) });
    }
    const body = req.postDataJSON();
    if (url.pathname === '/api/studio/memory') {
      store.posts.push(body);
      const m = { id: store.next++, content: body.content, importance: body.importance, tags: body.tags };
      store.items.push(m);
      return json({ ok: true, id: m.id });
    }
    if (url.pathname === '/api/studio/memory/recall') {
      store.recalls.push(body);
      return json({ available: true, results: store.items.slice(-body.limit).reverse().map((m) => ({ ...item(m), score: 0.5 })) });
    }
    if (url.pathname === '/api/studio/memory/delete') {
      store.deletes.push(body);
      store.items = store.items.filter((m) => m.id !== body.id);
      return json({ ok: true, deleted: true });
    }
    return route.continue();
  });
  return store;
}

export async function flow01_standby_opens_the_hub(ctx) {
  const { context, page } = await open(ctx);
  assert.equal(await conn(page), STANDBY);
  assert.equal(await page.title(), 'Halvoren Studio');
  assert.ok(await page.isVisible('.empty .open-hub'), 'the empty chat offers the hub');
  let chatCalls = 0;
  page.on('request', (r) => { if (r.url().endsWith('/v1/chat/completions')) chatCalls++; });
  await page.fill('#input', 'Hello there');
  await page.click('#btnSend');
  await page.waitForFunction(() => document.getElementById('dlgHub').open);
  await page.waitForSelector('#hubLocal .local-model');
  assert.equal(chatCalls, 0);
  await shot(ctx, page, 'standby-hub-en-dark-1280');
  // The page's reply head: its own length and the script policy.
  const res = await fetch(ctx.base + '/');
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.equal(Number(res.headers.get('content-length')), bytes.length);
  assert.notEqual(bytes.length, 165100);
  assert.match(res.headers.get('content-security-policy'), /^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]{43}='; style-src 'unsafe-inline'; img-src data: blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'$/);
  assert.equal(res.headers.get('access-control-allow-origin'), null);
  await context.close();

  // A start-up model that did not load says why in the model bar (the studio's status
  // carries the reason while no model is loaded).
  const why = 'core error: not a GGUF file (broken.gguf)';
  const failed = await open(ctx, { routes: (p) => editStatus(p, (json) => { json.model_error = why; }) });
  await failed.page.waitForFunction((w) => document.getElementById('modelName').textContent === 'Model not loaded: ' + w, why);
  assert.equal(await failed.page.getAttribute('#modelName', 'title'), why);
  await failed.context.close();
}

export async function flow02_corrupted_and_mistyped_state(ctx) {
  const { context, page } = await open(ctx);
  await page.evaluate((k) => localStorage.setItem(k, '{"lang":"bm", broken'), KEY);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('connLine').textContent !== '');
  assert.equal(await conn(page), STANDBY, 'a state that does not parse gives the defaults (English)');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.inputValue('#numTemperature'), '0.3');
  assert.equal(await page.locator('#chatList .chat-item').count(), 1);
  // Fields of the wrong type get their defaults, the rest is kept.
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify({ lang: 7, theme: 'light', mode: 'simple', params: { temperature: 'hot', top_k: 80, max_tokens: null }, chats: 'none', memoryEnabled: 'yes' })), KEY);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('connLine').textContent !== '');
  assert.equal(await conn(page), STANDBY);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.ok(await page.isHidden('#inspector'), 'simple mode hides the inspector');
  const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k) || 'null'), KEY);
  await page.click('#btnNewChat');
  const after = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY);
  assert.equal(after.params.temperature, 0.3);
  assert.equal(after.params.top_k, 80);
  assert.equal(after.params.max_tokens, 512);
  assert.equal(after.lang, 'en');
  assert.equal(after.memoryEnabled, true);
  assert.equal(after.chats.length, 1);
  assert.ok(stored === null || typeof stored === 'object');
  await shot(ctx, page, 'defaults-en-light-simple-1280');
  await context.close();
}

export async function flow03_load_from_the_hub_and_stream(ctx) {
  const { context, page } = await open(ctx);
  await page.click('#btnHub');
  await page.waitForSelector('#hubLocal .local-model');
  assert.match(await page.textContent('#hubLocal'), /stories260K\.gguf/);
  await page.click('#hubLocal .local-model .load');
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.waitForFunction(() => /Active/.test(document.getElementById('hubLocal').textContent));
  await shot(ctx, page, 'hub-loaded-en-dark-1280');
  await page.click('[data-close=dlgHub]');
  // The model bar shows the model's id, the file stem every route uses.
  assert.equal(await page.textContent('#modelName'), 'stories260K');

  // Every text change of the answer bubble, as the page shows it.
  await page.evaluate(() => {
    window.__lengths = [];
    new MutationObserver(() => {
      const b = document.querySelectorAll('.msg.assistant .bubble');
      if (b.length) window.__lengths.push(b[b.length - 1].textContent.length);
    }).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true });
  });
  // The small model can answer faster than a busy machine paints: the stream is slowed to
  // a modem's pace, so its frames reach the page one after another.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: 65536, uploadThroughput: -1 });
  const request = page.waitForRequest((r) => r.url().endsWith('/v1/chat/completions'));
  const done = answered(page);
  await page.fill('#input', 'Once upon a time');
  await page.click('#btnSend');
  const body = (await request).postDataJSON();
  await done;
  await idle(page);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await cdp.detach();
  assert.equal(body.model, 'stories260K');  // the id /v1/models lists
  assert.equal(body.stream, true);
  assert.deepEqual(body.messages, [{ role: 'user', content: 'Once upon a time' }]);
  assert.deepEqual([body.temperature, body.top_p, body.top_k, body.repeat_penalty, body.max_tokens], [0.3, 0.9, 40, 1.1, 512]);
  assert.equal(body.response_format, undefined);
  const lengths = await page.evaluate(() => window.__lengths);
  const final = lengths[lengths.length - 1];
  const partial = new Set(lengths.filter((n) => n > 0 && n < final));
  assert.ok(partial.size >= 2, `the answer grows while streaming (${[...partial].join(',')} of ${final})`);
  const answer = await page.textContent('.msg.assistant .bubble');
  assert.ok(answer.length > 20 && !answer.includes('[Error'), answer);
  assert.match(await page.textContent('.msg.assistant .stats'), /tok\/s .* TTFT \d+ ms .* \d+ tokens/);
  assert.equal(await page.textContent('#chatList .chat-item.sel'), 'Once upon a time');
  await shot(ctx, page, 'streamed-en-dark-1280');

  // A reload restores the chat and the settings.
  await page.click('[data-preset=creative]');
  await page.click('#btnTheme');
  await page.reload();
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  assert.equal(await page.locator('.msg').count(), 2);
  assert.equal(await page.textContent('.msg.assistant .bubble'), answer);
  assert.ok(await page.locator('[data-preset=creative].on').count() === 1);
  assert.equal(await page.inputValue('#numTemperature'), '1.1');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await shot(ctx, page, 'reloaded-en-light-1280');

  // Export MD: one section per message, separated by rules, named after the chat.
  const download = page.waitForEvent('download');
  await page.click('#btnExport');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'Once upon a time.md');
  const md = fs.readFileSync(await file.path(), 'utf8');
  assert.equal(md, `## User\n\nOnce upon a time\n\n---\n\n## Halvoren\n\n${await page.evaluate((k) => JSON.parse(localStorage.getItem(k)).chats[0].messages[1].content, KEY)}\n`);

  // Clear KV posts the cache clear and polls the status again.
  const clear = page.waitForRequest((r) => r.url().endsWith('/api/cache/clear') && r.method() === 'POST');
  const status = page.waitForRequest((r) => r.url().endsWith('/api/status'));
  await page.click('#btnClearKv');
  await clear;
  await status;
  await context.close();
}

export async function flow04_stop_keeps_the_partial_answer(ctx) {
  const { context, page } = await open(ctx);
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.fill('#numMaxTokens', '1800');
  await page.dispatchEvent('#numMaxTokens', 'change');
  await page.fill('#input', 'Once upon a time there was');
  await page.click('#btnSend');
  await page.waitForFunction(() => { const b = document.querySelector('.msg.assistant .bubble'); return b && b.textContent.length > 10; });
  assert.equal(await page.textContent('#btnSend'), 'Stop');
  await page.click('#btnSend');
  await idle(page);
  const text = await page.textContent('.msg.assistant .bubble');
  assert.ok(text.length > 10, text);
  assert.ok(!text.includes('[Error'), text);
  const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY);
  const kept = stored.chats.find((c) => c.id === stored.activeId).messages[1].content;
  assert.ok(kept.length > 10 && !kept.includes('[Error'), kept);
  // The gateway ends the cut generation once it cannot write; later flows need it idle.
  let generating = true;
  for (let i = 0; i < 100 && generating; i++) {
    generating = (await (await fetch(ctx.base + '/api/status')).json()).generating;
    if (generating) await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(generating, false, 'the generation ends after Stop');
  await context.close();
}

export async function flow05_malay_labels_and_narrow_window(ctx) {
  const { context, page } = await open(ctx, { routes: longModelName });
  await topBarFits(page, 1280, 800);
  const labels = () => page.evaluate(() => ['btnExport', 'btnClearKv', 'btnSend', 'btnNewChat', 'connLine'].map((id) => document.getElementById(id).textContent)
    .concat(['[data-preset=precise]', '[data-preset=balanced]', '[data-preset=creative]', '#presetJson', '#presetThink', '[data-profile=eco]', '[data-profile=balanced]', '[data-mode=simple]', '#btnHub']
      .map((q) => document.querySelector(q).textContent)));
  const en = await labels();
  assert.deepEqual(en.slice(0, 5), ['Export MD', 'Clear KV', 'Send', 'New Chat', READY]);
  assert.deepEqual(en.slice(5), ['Precise', 'Balanced', 'Creative', 'JSON Mode', 'Think', 'Eco', 'Balanced', 'Simple', 'Model Hub']);
  await page.click('#langBm');
  const bm = await labels();
  assert.deepEqual(bm.slice(0, 5), ['Eksport MD', 'Kosongkan KV', 'Hantar', 'Sembang Baharu', '100% Tempatan \u2022 Sedia']);
  assert.deepEqual(bm.slice(5), ['Tepat', 'Seimbang', 'Kreatif', 'Mod JSON', 'Fikir', 'Jimat', 'Seimbang', 'Ringkas', 'Hab Model']);
  assert.equal(await page.textContent('#inspector .panel-head span'), 'Enjin & Telemetri');
  assert.equal(await page.getAttribute('html', 'lang'), 'ms');
  await shot(ctx, page, 'chat-bm-dark-1280');
  await page.click('#btnTheme');
  await shot(ctx, page, 'chat-bm-light-1280');
  await page.click('#btnHub');
  await page.waitForSelector('#hubCatalog .catalog-entry');
  await page.click('[data-filter=vision]');
  const vision = await page.locator('#hubCatalog .catalog-entry').count();
  assert.ok(vision > 0 && vision < (await page.evaluate(async () => (await (await fetch('/api/models/local')).json()).catalog.length)));
  await shot(ctx, page, 'hub-bm-light-1280');
  await context.close();

  // A phone: the top bar wraps, every control stays in reach.
  const phone = await open(ctx, { width: 390, height: 844, routes: longModelName });
  await topBarFits(phone.page, 390, 844);
  await shot(ctx, phone.page, 'chat-en-dark-390-phone');
  await phone.context.close();

  for (const [width, name] of [[1000, 'narrow'], [1080, 'edge']]) {
    const narrow = await open(ctx, { width });
    assert.ok(await narrow.page.isHidden('#sidebar'), `sidebar hidden at ${width}`);
    assert.ok(await narrow.page.isHidden('#inspector'), `inspector hidden at ${width}`);
    assert.equal(await narrow.page.textContent('#inspector .panel-head span'), 'Engine & Telemetry');
    if (width === 1000) {
      await shot(ctx, narrow.page, `chat-en-dark-1000-${name}`);
      await narrow.page.click('#btnToggleSidebar');
      assert.ok(await narrow.page.isVisible('#sidebar'));
      await narrow.page.click('#langBm');
      await shot(ctx, narrow.page, `sidebar-bm-dark-1000-${name}`);
      await narrow.page.click('#btnCloseSidebar');
      await narrow.page.click('#btnTheme');
      await shot(ctx, narrow.page, `chat-bm-light-1000-${name}`);
    }
    await narrow.context.close();
  }
}

// The top bar with a long model name: every control lies inside the viewport and takes a
// click (nothing covers it); from 1280 px on, the name shows whole.
const LONG_NAME = 'Qwen3-4B-Instruct-2507-Q4_K_M';
const longModelName = (page) => page.route('**/api/status', async (route) => {
  const response = await route.fetch();
  const json = await response.json();
  if (json.model) json.model.id = LONG_NAME;
  await route.fulfill({ response, json });
});
async function topBarFits(page, width, height) {
  await page.waitForFunction((n) => document.getElementById('modelName').textContent === n, LONG_NAME);
  const controls = await page.evaluate(() => [...document.querySelectorAll('#topbar button')].filter((b) => b.offsetParent !== null)
    .map((b) => {
      const r = b.getBoundingClientRect();
      const sel = b.id ? `#${b.id}` : b.dataset.profile ? `[data-profile=${b.dataset.profile}]` : `[data-mode=${b.dataset.mode}]`;
      return { sel, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    }));
  assert.ok(controls.length >= 8, `top-bar controls: ${controls.map((c) => c.sel)}`);
  for (const c of controls) {
    assert.ok(c.left >= 0 && c.right <= width && c.top >= 0 && c.bottom <= height, `${c.sel} at ${width}: ${JSON.stringify(c)}`);
    await page.click(`#topbar ${c.sel}`, { trial: true, timeout: 3000 });
  }
  if (width >= 1280) {
    const shown = await page.evaluate(() => {
      const n = document.getElementById('modelName');
      return n.parentElement.scrollWidth <= n.parentElement.clientWidth + 1 &&
        n.getBoundingClientRect().right <= n.parentElement.getBoundingClientRect().right + 1;
    });
    assert.ok(shown, `the model name is cut at ${width}`);
  }
}

export async function flow06_image_and_pdf_attachments(ctx) {
  const { context, page } = await open(ctx, { routes: async (p) => { ctx.bodies = await fakeChat(p); } });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 2000;
    c.height = 1000;
    const g = c.getContext('2d');
    g.fillStyle = '#c03030';
    g.fillRect(0, 0, 1000, 1000);
    return c.toDataURL('image/png').split(',')[1];
  });
  // A PDF whose one content stream is deflated.
  const stream = zlib.deflateSync(Buffer.from('BT /F1 12 Tf 72 712 Td (Hello PDF world) Tj 0 -14 Td [(second) -250 (line)] TJ ET'));
  const pdf = Buffer.concat([Buffer.from('%PDF-1.4\n1 0 obj\n<< /Length ' + stream.length + ' /Filter /FlateDecode >>\nstream\n'), stream, Buffer.from('\nendstream\nendobj\ntrailer\n<< >>\n%%EOF\n')]);
  await page.setInputFiles('#fileInput', [
    { name: 'wide.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') },
    { name: 'doc.pdf', mimeType: 'application/pdf', buffer: pdf },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#attachList .attachment').length === 2);
  await send(page, 'What is shown?');
  const body = ctx.bodies[0];
  const content = body.messages[body.messages.length - 1].content;
  assert.ok(Array.isArray(content));
  assert.equal(content[0].type, 'image_url');
  assert.match(content[0].image_url.url, /^data:image\/png;base64,/);
  const size = await page.evaluate(async (url) => { const i = new Image(); i.src = url; await i.decode(); return [i.naturalWidth, i.naturalHeight]; }, content[0].image_url.url);
  assert.deepEqual(size, [896, 448]);
  assert.equal(content[1].type, 'text');
  assert.equal(content[1].text, '[Attached Document: doc.pdf]\nHello PDF world\nsecond line\n[/Attached Document]\n\nWhat is shown?');
  await shot(ctx, page, 'attachments-en-dark-1280');
  await context.close();
}

// The status of the loaded model, with changes (the real reply, edited).
async function editStatus(page, edit) {
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    const json = await res.json();
    edit(json);
    await route.fulfill({ response: res, json });
  });
}
const lastContent = (body) => body.messages[body.messages.length - 1].content;

export async function flow07_memory_blocks_and_the_qwen3_rule(ctx) {
  let store, bodies;
  const { context, page } = await open(ctx, {
    routes: async (p) => {
      store = await fakeMemory(p);
      bodies = await fakeChat(p);
      await editStatus(p, (s) => { s.model.architecture = 'qwen3'; });
    },
  });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.waitForSelector('#btnMemory:not(.hidden)');
  const first = 'Please remember that my cat is called Tompok';
  await send(page, first);
  assert.deepEqual(store.posts[0], { content: 'my cat is called Tompok', importance: 0.9, tags: ['auto'] });
  assert.deepEqual(store.recalls[0], { query: first, limit: 3 });
  assert.equal(lastContent(bodies[0]), `[Relevant user memories from local PelmoraDB]\n1. my cat is called Tompok\n\nUser question:\n${first} /no_think`);

  // The second turn resends the first exactly; a memory already sent is not sent again.
  await send(page, 'What is my cat called?');
  assert.equal(bodies[1].messages[0].content, lastContent(bodies[0]));
  assert.deepEqual(bodies[1].messages[1], { role: 'assistant', content: 'Fine answer.' });
  assert.equal(lastContent(bodies[1]), 'What is my cat called? /no_think');

  // The style learner: a fact once, then on its second turn the pattern memory.
  await send(page, 'My name is Aminah and I work as a teacher');
  const facts = store.posts.filter((p) => p.tags[0] === 'auto-fact');
  assert.deepEqual(facts, [{ content: 'My name is Aminah and I work as a teacher', importance: 0.85, tags: ['auto-fact'] }]);
  const pattern = store.posts.find((p) => p.tags[0] === 'pattern');
  assert.ok(pattern && pattern.importance === 0.95 && pattern.content.startsWith('[Learned User Pattern]'), JSON.stringify(store.posts));
  assert.match(lastContent(bodies[2]), /^\[Relevant user memories from local PelmoraDB\]\n1\. \[Learned User Pattern\]/);
  await send(page, 'Tell me about teaching');
  await send(page, 'Any tips for my class');
  assert.equal(store.deletes.length, 1, 'the old pattern is deleted before a new one is stored');
  assert.equal(store.posts.filter((p) => p.tags[0] === 'pattern').length, 2);

  // Think on: the rule no longer applies.
  await page.click('#presetThink');
  await send(page, 'Think about it');
  assert.ok(!lastContent(bodies[5]).endsWith('/no_think'));

  // The memory dialog: a typed memory and a recall test.
  await page.click('#btnMemory');
  await page.waitForSelector('#memList .memory-item');
  await page.fill('#memNew', 'I like teh tarik');
  await page.click('#memAdd');
  await page.waitForFunction(() => /teh tarik/.test(document.getElementById('memList').textContent));
  assert.deepEqual(store.posts[store.posts.length - 1], { content: 'I like teh tarik', importance: 0.85, tags: ['manual'] });
  await page.fill('#memQuery', 'drinks');
  await page.click('#memRecall');
  await page.waitForSelector('#memResults .memory-item');
  assert.equal(store.recalls[store.recalls.length - 1].limit, 5);
  await shot(ctx, page, 'memory-en-dark-1280');
  await page.click('#dlgMemory [data-close]');
  await page.click('#langBm');
  await page.click('#btnMemory');
  await page.waitForSelector('#memList .memory-item');
  await shot(ctx, page, 'memory-bm-dark-1280');
  await context.close();
}

const P1 = '<img src=x onerror=window.__pwned=1>';
const P2 = '<script>window.__pwned=2</script>';
const P3 = '</textarea><img src=x onerror=window.__pwned=3>';

export async function flow08_injection_table(ctx) {
  let chats = 0;
  const { context, page } = await open(ctx, {
    routes: async (p) => {
      await editStatus(p, (s) => { s.model.id = P1; s.plan.warnings = [P2]; });
      await fakeMemory(p);
      await p.route('**/api/models/local', async (route) => {
        const res = await route.fetch();
        const json = await res.json();
        json.local_models[0].name = P2;
        json.local_models[0].filename = P1 + '.gguf';
        json.catalog[0].name = P3;
        await route.fulfill({ response: res, json });
      });
      const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      await p.route('**/api/studio/projects', (route) => json(route, { available: true, backend: 'PelmoraDB', path: '/x', count: 1, projects: [{ id: 'p1', name: P1 + P2, description: P3, system_prompt: '', folder_path: null, doc_count: 1, chunk_count: 1, total_bytes: 10, created_at: 1, updated_at: 1 }] }));
      await p.route('**/api/studio/rag/docs?**', (route) => json(route, { available: true, project_id: 'p1', count: 1, documents: [{ id: 'd1', project_id: 'p1', filename: P3, rel_path: P1, source_path: null, size_bytes: 10, content_hash: 'h', chunk_count: 1, char_count: 10, created_at: 1, updated_at: 1 }] }));
      await p.route('**/api/studio/rag/query', (route) => json(route, { available: true, project_id: 'p1', rewritten_query: null, rewrite_ms: 0, count: 1, hits: [{ doc_id: 'd1', project_id: 'p1', filename: P3, rel_path: P1, section_title: P2, chunk_index: 0, content: 'text ' + P3, score: 1, lexical_score: 1, semantic_score: 1 }] }));
      await p.route('**/v1/chat/completions', (route) => {
        chats++;
        const body = chats === 1
          ? sse(['Hi ', P1, ' and ', P2, '\n**', P3, '**\n# ', P1, '\n- ', P2, '\n```\n', P3, '\n```\n<think>', P1, '</think>'])
          : sse(['partial'], false) + `data: ${JSON.stringify({ error: { message: P1 + P3, type: 'server_error' } })}\n\n`;
        route.fulfill({ status: 200, contentType: 'text/event-stream', body });
      });
    },
  });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.waitForSelector('#projectList .project-item');
  await page.click('#projectList .project-item');
  await page.setInputFiles('#fileInput', [{ name: P1 + '.txt', mimeType: 'text/plain', buffer: Buffer.from(P2) }]);
  await page.waitForSelector('#attachList .attachment');
  await send(page, 'Show me ' + P3);
  await send(page, 'Again');
  await page.click('#btnHub');
  await page.waitForSelector('#hubLocal .local-model');
  const hub = await page.textContent('#dlgHub');
  await page.click('#dlgHub [data-close]');
  await page.click('#btnMemory');
  await page.fill('#memNew', P1 + P3);
  await page.click('#memAdd');
  // The learned-style item may be listed before the one just added: wait for that one.
  await page.waitForFunction((t) => [...document.querySelectorAll('#memList .memory-item')].some((e) => e.textContent.includes(t)), P1 + P3, { timeout: 10000 }).catch(() => {});
  const memory = await page.textContent('#dlgMemory');
  await page.click('#dlgMemory [data-close]');
  await page.click('#btnProjects');
  await page.waitForSelector('#projDocs .doc-item');
  const projects = await page.textContent('#dlgProjects');
  await shot(ctx, page, 'injection-projects-en-dark-1280');
  await page.click('#dlgProjects [data-close]');

  const text = await page.evaluate(() => document.body.textContent);
  const answers = await page.$$eval('.msg.assistant .bubble', (b) => b.map((x) => x.textContent));
  for (const [where, shown, wanted] of [
    ['model output', answers[0], [P1, P2, P3]],
    ['stream error message', answers[1], [`[Error: ${P1 + P3}]`]],
    ['document file name', await page.textContent('.msg.user .atts'), [P1 + '.txt']],
    ['user text', await page.textContent('.msg.user .bubble'), [P3]],
    ['model id and plan warning', text, [P1, P2]],
    ['model file name', hub, [P1 + '.gguf', P2, P3]],
    ['memory', memory, [P1 + P3]],
    ['project name and document', projects, [P1 + P2, P3]],
    ['citation', await page.textContent('.msg.assistant .cites'), [P1]],
  ]) {
    for (const w of wanted) assert.ok(shown.includes(w), `${where} shows ${w} as text: ${shown.slice(0, 300)}`);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => document.scripts.length), 1);
  assert.equal(await page.locator('textarea').count(), await page.evaluate(() => document.querySelectorAll('textarea').length));
  assert.equal(await page.locator('#messages a, #messages img:not(.atts img)').count(), 0);
  await shot(ctx, page, 'injection-chat-en-dark-1280');
  await context.close();
}

// The project store in the gateway's reply shapes; each query answers the next list of hits.
async function fakeProjects(page, hitLists) {
  const store = { ingests: [], queries: [], creates: [] };
  const project = { id: 'proj1', name: 'Handbook', description: 'Staff handbook', system_prompt: 'Answer as the handbook.', folder_path: null, doc_count: 1, chunk_count: 3, total_bytes: 2000, created_at: 1, updated_at: 1 };
  const doc = { id: 'd1', project_id: 'proj1', filename: 'handbook.md', rel_path: 'docs/handbook.md', source_path: null, size_bytes: 2000, content_hash: 'h', chunk_count: 3, char_count: 2000, created_at: 1, updated_at: 1 };
  const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  await page.route('**/api/studio/projects', (route) => {
    if (route.request().method() === 'POST') { store.creates.push(route.request().postDataJSON()); return json(route, { ok: true, project }); }
    return json(route, { available: true, backend: 'PelmoraDB', path: '/x', count: 1, projects: [project] });
  });
  await page.route('**/api/studio/rag/docs?**', (route) => json(route, { available: true, project_id: 'proj1', count: 1, documents: [doc] }));
  await page.route('**/api/studio/rag/ingest', (route) => { store.ingests.push(route.request().postDataJSON()); return json(route, { ok: true, deduplicated: false, document: doc }); });
  await page.route('**/api/studio/rag/query', (route) => {
    const body = route.request().postDataJSON();
    store.queries.push(body);
    const hits = hitLists[Math.min(store.queries.length - 1, hitLists.length - 1)];
    return json(route, { available: true, project_id: body.project_id, rewritten_query: null, rewrite_ms: 0, count: hits.length, hits });
  });
  return store;
}
const hit = (chunk, content, section) => ({ doc_id: 'd1', project_id: 'proj1', filename: 'handbook.md', rel_path: 'docs/handbook.md', section_title: section, chunk_index: chunk, content, score: 1, lexical_score: 12, semantic_score: 0.5 });

export async function flow09_project_grounding_and_exact_resend(ctx) {
  const a = hit(0, 'A'.repeat(1000), 'Leave');
  const b = hit(1, 'B'.repeat(600), '');
  const c = hit(2, 'C'.repeat(100), 'Sick days');
  let store, bodies;
  const { context, page } = await open(ctx, { routes: async (p) => { store = await fakeProjects(p, [[a, b], [a, c]]); bodies = await fakeChat(p); } });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  // RAG without a project opens the project manager.
  await page.click('#presetRag');
  await page.waitForFunction(() => document.getElementById('dlgProjects').open);
  await page.waitForSelector('#projList .project-card');
  await page.click('#projList .project-card button.on, #projList .project-card button:not(.edit)');
  await page.waitForSelector('#projDocs .doc-item');
  await page.fill('#projPasteName', 'leave.md');
  await page.fill('#projPaste', 'Annual leave is 20 days.');
  await page.click('#projPasteAdd');
  await page.waitForFunction(() => document.getElementById('projMsg').textContent !== '');
  assert.deepEqual(store.ingests[0], { project_id: 'proj1', filename: 'leave.md', rel_path: 'leave.md', content: 'Annual leave is 20 days.' });
  await shot(ctx, page, 'projects-en-dark-1280');
  await page.click('#dlgProjects [data-close]');
  assert.equal(await page.textContent('#bannerName'), 'Handbook');

  const q1 = 'What does the handbook say about leave?';
  await send(page, q1);
  assert.deepEqual(store.queries[0], { project_id: 'proj1', query: q1, limit: 3, smart_rewrite: true, recent_context: '' });
  const head = '[Grounded excerpts from project "Handbook" \u2014 cite sources inline like [1], [2]; rely strictly on these excerpts for project facts and state clearly if not found]';
  const first = `${head}\n\n[1] Source: docs/handbook.md \u2014 Leave\n${'A'.repeat(1000)}\n\n[2] Source: docs/handbook.md\n${'B'.repeat(350)}\u2026\n\nUser question:\n${q1}`;
  assert.deepEqual(bodies[0].messages, [{ role: 'system', content: 'Project Workspace ("Handbook") instructions:\nAnswer as the handbook.' }, { role: 'user', content: first }]);

  // The second turn: the first goes out exactly as before; a hit already sent stays a citation.
  const q2 = 'And sick days?';
  await send(page, q2);
  assert.equal(store.queries[1].recent_context, `User: ${q1}\nAssistant: Fine answer.`);
  assert.equal(bodies[1].messages[1].content, first);
  assert.equal(lastContent(bodies[1]), `${head}\n\n[1] Source: docs/handbook.md \u2014 Sick days\n${'C'.repeat(100)}\n\nUser question:\n${q2}`);
  // Small talk asks no retrieval; the system prompt goes before the project's instructions.
  await page.fill('#ctlSystem', 'Be brief.');
  await send(page, 'thanks!');
  assert.equal(store.queries.length, 2);
  assert.equal(lastContent(bodies[2]), 'thanks!');
  assert.equal(bodies[2].messages[0].content, 'Be brief.\n\nProject Workspace ("Handbook") instructions:\nAnswer as the handbook.');
  assert.equal(bodies[2].messages[1].content, first);
  assert.equal(bodies[2].messages[3].content, lastContent(bodies[1]));
  // After a reload a turn is rebuilt from its text alone.
  await page.reload();
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await send(page, 'ok');
  assert.equal(bodies[3].messages[1].content, q1);
  await shot(ctx, page, 'project-chat-en-dark-1280');
  await context.close();
}

export async function flow10_desktop_bridge(ctx) {
  const { context, page } = await open(ctx, {
    path: '/?desktop=1',
    init: () => { window.__cmds = []; window.__halvorenDesktopCmd = (c) => window.__cmds.push(c); },
  });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  assert.ok(await page.isVisible('#titlebar'));
  await page.click('#titlebar [data-cmd=minimize]');
  await page.click('#titlebar [data-cmd=close]');
  await page.dispatchEvent('.resize-edge[data-edge=se]', 'mousedown', { button: 0 });
  await page.click('#topbar .conn');
  await page.dblclick('#topbar .model-info');
  await page.click('#btnTheme');
  await page.click('#btnHub');
  // The dialog centres itself again once the list is in, moving the button under a press.
  await page.waitForSelector('#hubLocal .local-model');
  await page.click('#hubBrowse');
  const cmds = await page.evaluate(() => window.__cmds);
  assert.deepEqual(cmds.filter((c) => c !== 'drag').slice(0, 5), ['minimize', 'close', 'resize:se', 'maximize', 'pick_gguf']);
  assert.ok(cmds.includes('drag'));
  assert.ok(!cmds.slice(cmds.indexOf('maximize') + 1).includes('drag'), 'a press on a control is no drag');
  const load = page.waitForRequest((r) => r.url().endsWith('/api/models/load'));
  await page.evaluate(() => window.__onDesktopPickedGguf(''));
  await page.evaluate((p) => window.__onDesktopPickedGguf(p), path.join(ctx.models, 'stories260K.gguf'));
  const body = (await load).postDataJSON();
  assert.deepEqual(body, { profile: 'balanced', path: path.join(ctx.models, 'stories260K.gguf') });
  await page.waitForFunction(() => /Loaded/.test(document.getElementById('hubMsg').textContent));
  assert.equal(await page.inputValue('#hubPath'), path.join(ctx.models, 'stories260K.gguf'));
  await shot(ctx, page, 'desktop-hub-en-dark-1280');
  await context.close();
}

export async function flow11_unreachable_and_preview(ctx) {
  // Loaded from loopback, a failed status reads "Server unreachable".
  const local = await open(ctx, { allow: /ERR_FAILED/, routes: (p) => p.route('**/api/status', (route) => route.abort()) });
  assert.equal(await conn(local.page), 'Server unreachable');
  await local.context.close();
  // From any other host the page shows its demonstration status and hub.
  const preview = await ctx.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await preview.newPage();
  page.on('pageerror', (e) => ctx.errors.push(`page: ${e.message}`));
  await page.route('http://preview.test/**', async (route) => {
    if (new URL(route.request().url()).pathname === '/') return route.fulfill({ response: await route.fetch({ url: ctx.base + '/' }) });
    return route.abort();
  });
  await page.goto('http://preview.test/');
  await page.waitForFunction(() => document.getElementById('connLine').textContent.startsWith('Preview'));
  assert.equal(await page.textContent('#modelName'), 'qwen3-4b-demo');
  await page.click('#btnHub');
  await page.waitForSelector('#hubLocal .local-model');
  await shot(ctx, page, 'preview-hub-en-dark-1280');
  await preview.close();
}

export async function flow12_downloads_profiles_unload_and_offload(ctx) {
  const downloads = [];
  let phase = 'idle';
  const dl = () => ({ active: phase === 'active', model_id: 'smollm2-135m', filename: 'SmolLM2-135M-Instruct-Q4_K_M.gguf', dest_path: '/m/x.gguf', downloaded_bytes: 50, total_bytes: 100, status: phase === 'active' ? 'downloading' : phase, error: null });
  const { context, page } = await open(ctx, {
    routes: async (p) => {
      await p.route('**/api/models/download', (route) => { downloads.push(route.request().postDataJSON()); phase = 'active'; route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, model_id: 'smollm2-135m', filename: 'x.gguf', dest_path: '/m/x.gguf' }) }); });
      await p.route('**/api/models/download/cancel', (route) => { phase = 'cancelled'; route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, cancelled: true, download: dl() }) }); });
      await editStatus(p, (s) => { s.download = dl(); });
    },
  });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.click('#btnHub');
  await page.waitForSelector('#hubCatalog .catalog-entry .download');
  // The route records the request only when the page's fetch reaches it, after the click.
  const started = page.waitForResponse((r) => r.url().endsWith('/api/models/download'));
  await page.click('#hubCatalog .catalog-entry .download');
  await started;
  assert.deepEqual(downloads, [{ id: 'smollm2-135m' }]);
  await page.waitForSelector('#hubDownload:not(.hidden) .progress');
  await shot(ctx, page, 'hub-download-en-dark-1280');
  // The pause is read off the page's own clock: on a busy machine this process may hear of
  // the cancel request late, which would shorten a pause measured here.
  await page.evaluate(() => {
    const send = window.fetch;
    window.sentAt = [];
    window.fetch = (what, init) => {
      window.sentAt.push({ path: String(what), at: performance.now() });
      return send(what, init);
    };
  });
  await page.click('#hubDownload .dl-cancel');
  const pause = await page.waitForFunction(() => {
    const cancel = window.sentAt.find((e) => e.path.endsWith('/api/models/download/cancel'));
    const again = cancel && window.sentAt.find((e) => e.path.endsWith('/api/models/local') && e.at >= cancel.at);
    return again ? { ms: again.at - cancel.at } : null;
  });
  assert.ok((await pause.jsonValue()).ms >= 300, 'the hub is polled again after a pause');
  await page.waitForSelector('#hubDownload.hidden', { state: 'attached' });
  await page.click('#dlgHub [data-close]');

  // A profile button reloads the active model with that profile.
  const profile = async () => (await (await fetch(ctx.base + '/api/status')).json()).profile;
  const load = page.waitForResponse((r) => r.url().endsWith('/api/models/load'));
  await page.click('[data-profile=eco]');
  const model = path.join(ctx.models, 'stories260K.gguf');
  assert.deepEqual((await load).request().postDataJSON(), { profile: 'eco', path: model });
  assert.equal(await profile(), 'eco');
  const back = page.waitForResponse((r) => r.url().endsWith('/api/models/load'));
  await page.click('[data-profile=balanced]');
  await back;
  assert.equal(await profile(), 'balanced');
  assert.ok(await page.locator('[data-profile=balanced].on').count() === 1);

  // Unload, load again, then offload the managed model after confirming.
  await page.click('#btnHub');
  await page.waitForSelector('#hubLocal .local-model');
  await page.click('#hubUnload');
  await page.waitForFunction((s) => document.getElementById('connLine').textContent === s, STANDBY);
  await page.click('#hubLocal .local-model .load');
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await page.click('#hubLocal .local-model .offload');
  await page.waitForFunction(() => /freed/.test(document.getElementById('hubMsg').textContent));
  assert.ok(dialogs[0].includes(model));
  assert.ok(!fs.existsSync(model));
  await page.waitForFunction((s) => document.getElementById('connLine').textContent === s, STANDBY);
  await page.waitForFunction(() => document.querySelectorAll('#hubLocal .local-model').length === 0);
  await context.close();
}

// The project store behind `halvoren serve`, end to end: a project made in the dialog, a
// pasted document, and two grounded turns on the real model. (flow09 pins the excerpt budget
// and numbering with served hits.)
export async function flow13_project_store_of_the_gateway(ctx) {
  const listing = await (await fetch(ctx.base + '/api/studio/projects')).json();
  assert.equal(listing.available, true, 'halvoren serve has its project store');
  const model = path.join(ctx.models, 'stories260K.gguf');
  if (!fs.existsSync(model)) fs.copyFileSync(ctx.sourceModel, model);
  await fetch(ctx.base + '/api/models/load', { method: 'POST', body: JSON.stringify({ path: model }) });
  const bodies = [];
  const { context, page } = await open(ctx);
  page.on('request', (r) => { if (r.url().endsWith('/v1/chat/completions')) bodies.push(r.postDataJSON()); });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.waitForSelector('#projectsSection:not(.hidden)');
  // The list the dialog asks for (one older project) arrives only once a new project is begun
  // in the form: the late list must leave that form alone.
  let release;
  const held = new Promise((r) => { release = r; });
  const older = { id: 'older', name: 'Older notes', description: '', system_prompt: '', folder_path: null, doc_count: 0, chunk_count: 0, total_bytes: 0, created_at: 1, updated_at: 1 };
  await page.route('**/api/studio/projects', async (route) => {
    await held;
    await route.fulfill({ json: { available: true, backend: 'PelmoraDB', path: '/x', count: 1, projects: [older] } });
  }, { times: 1 });
  await page.click('#btnProjects');
  await page.click('#projNew');
  await page.fill('#projName', 'Garden notes');
  await page.fill('#projInstr', 'Answer from the notes.');
  release();
  await page.waitForSelector('#projList .project-card');
  assert.equal(await page.inputValue('#projName'), 'Garden notes');
  assert.equal(await page.inputValue('#projInstr'), 'Answer from the notes.');
  await page.click('#projSave');
  await page.waitForSelector('#projDocsSec:not(.hidden)');
  await page.fill('#projPasteName', 'roses.md');
  await page.fill('#projPaste', '# Roses\n\nRoses need six hours of sun and water twice a week in summer. Prune roses in late winter.');
  await page.click('#projPasteAdd');
  await page.waitForSelector('#projDocs .doc-item');
  await page.click('#dlgProjects [data-close]');
  assert.equal(await page.textContent('#bannerName'), 'Garden notes');
  await send(page, 'How often should roses get water in summer?');
  const first = lastContent(bodies[0]);
  assert.ok(first.startsWith('[Grounded excerpts from project "Garden notes" \u2014 cite sources inline like [1], [2];'), first);
  assert.match(first, /\n\n\[1\] Source: roses\.md \u2014 Roses\n# Roses\n\nRoses need six hours of sun and water twice a week in summer\./);
  assert.ok(first.endsWith('\n\nUser question:\nHow often should roses get water in summer?'), first);
  assert.equal(bodies[0].messages[0].content, 'Project Workspace ("Garden notes") instructions:\nAnswer from the notes.');
  await send(page, 'And when should roses be pruned?');
  assert.equal(bodies[1].messages[1].content, first);
  // The one excerpt of the document went out in the first turn: now it is only cited.
  assert.equal(lastContent(bodies[1]), 'And when should roses be pruned?');
  await shot(ctx, page, 'project-store-en-dark-1280');
  await context.close();
}

// ---- Layout, labels, glyphs and contrast --------------------------------------------
// Every visible control of the bars and of the open dialog, measured: none may reach past
// its box (the dialog, the bar, the window), and a text field keeps room to type in.
async function overflows(page, scope) {
  return page.evaluate((scopeSel) => {
    const bad = [];
    const visible = (e) => { const r = e.getBoundingClientRect(); const s = getComputedStyle(e); return r.width > 0 && r.height > 0 && s.visibility !== 'hidden'; };
    const name = (e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.dataset.filter ? '[' + e.dataset.filter + ']' : ''} "${(e.textContent || e.placeholder || '').trim().slice(0, 20)}"`;
    for (const root of document.querySelectorAll(scopeSel)) {
      if (!visible(root)) continue;
      const box = root.getBoundingClientRect();
      const limitL = Math.max(box.left, 0), limitR = Math.min(box.right, window.innerWidth);
      for (const e of root.querySelectorAll('button, input:not([type=file]), select, textarea')) {
        if (!visible(e)) continue;
        const r = e.getBoundingClientRect();
        if (r.left < limitL - 0.5 || r.right > limitR + 0.5) bad.push(`${name(e)} x ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(limitL)}..${Math.round(limitR)}`);
        if ((e.tagName === 'TEXTAREA' || (e.tagName === 'INPUT' && e.type === 'text')) && r.width < 120) bad.push(`${name(e)} only ${Math.round(r.width)} px wide`);
      }
    }
    return bad;
  }, scope);
}
// Chromium's own accessible names: every control has one.
async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const roles = new Set(['button', 'textbox', 'combobox', 'checkbox', 'spinbutton', 'slider', 'searchbox', 'listbox', 'switch', 'tab', 'radio']);
  return nodes.filter((n) => !n.ignored && roles.has(n.role && n.role.value) && !(n.name && String(n.name.value).trim()))
    .map((n) => `${n.role.value} #${n.backendDOMNodeId}`);
}
// Glyphs that need a symbol or emoji font: the page draws its icons itself.
async function fontGlyphs(page, scope = 'body') {
  return page.evaluate((scopeSel) => {
    const re = /[\u2190-\u21FF\u2300-\u23FF\u25A0-\u27BF\u2B00-\u2BFF\u{1F000}-\u{1FAFF}]/u;
    const out = [];
    const root = document.querySelector(scopeSel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (!p || p.closest('script,style') || !p.getClientRects().length) continue;
      if (re.test(n.nodeValue)) out.push(`${p.tagName.toLowerCase()}#${p.id}: ${n.nodeValue.trim().slice(0, 24)}`);
    }
    for (const e of root.querySelectorAll('[title],[aria-label],[placeholder]')) {
      for (const a of ['title', 'aria-label', 'placeholder']) if (re.test(e.getAttribute(a) || '')) out.push(`${e.tagName.toLowerCase()}#${e.id} @${a}`);
    }
    return out;
  }, scope);
}
// WCAG contrast of every visible piece of text (disabled controls aside) against what is
// painted behind it.
async function lowContrast(page, scope = 'body') {
  return page.evaluate((scopeSel) => {
    const parse = (c) => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return null; const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number); return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }; };
    const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
    const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
    const backdrop = (e) => {
      const chain = [];
      for (let x = e; x; x = x.parentElement) chain.push(parse(getComputedStyle(x).backgroundColor));
      let bg = { r: 255, g: 255, b: 255, a: 1 };
      for (let i = chain.length - 1; i >= 0; i--) if (chain[i] && chain[i].a > 0) bg = over(chain[i], bg);
      return bg;
    };
    const out = [];
    const seen = new Set();
    const root = document.querySelector(scopeSel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const e = n.parentElement;
      if (!e || seen.has(e) || !n.nodeValue.trim() || e.closest('script,style,option,:disabled,.hidden') || !e.getClientRects().length) continue;
      seen.add(e);
      let opacity = 1;
      for (let x = e; x; x = x.parentElement) opacity *= Number(getComputedStyle(x).opacity);
      const bg = backdrop(e);
      const fg0 = parse(getComputedStyle(e).color);
      const fg = over({ ...fg0, a: fg0.a * opacity }, bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) out.push(`${e.tagName.toLowerCase()}${e.id ? '#' + e.id : '.' + e.className} "${n.nodeValue.trim().slice(0, 20)}" ${ratio.toFixed(2)}`);
    }
    for (const s of root.querySelectorAll('select:not(:disabled)')) {
      if (!s.getClientRects().length) continue;
      const bg = backdrop(s), fg = over(parse(getComputedStyle(s).color), bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
      if ((hi + 0.05) / (lo + 0.05) < 4.5) out.push(`select#${s.id} ${((hi + 0.05) / (lo + 0.05)).toFixed(2)}`);
    }
    return out;
  }, scope);
}
async function rectOf(page, sel) {
  return page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; }, sel);
}

export async function flow14_layout_labels_glyphs_and_contrast(ctx) {
  const model = path.join(ctx.models, 'stories260K.gguf');
  if (!fs.existsSync(model)) fs.copyFileSync(ctx.sourceModel, model);
  await fetch(ctx.base + '/api/models/load', { method: 'POST', body: JSON.stringify({ path: model }) });
  const problems = [];
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    for (const theme of ['dark', 'light']) {
      const { context, page } = await open(ctx, {
        width, height,
        init: (t) => localStorage.setItem('halvoren_studio_v1', JSON.stringify({ theme: t, mode: 'pro' })),
        routes: async (p) => {
          await fakeMemory(p);
          // A second local model with a long name, as real files have: the draft list shows it.
          await p.route('**/api/models/local', async (route) => {
            const hub = await (await route.fetch()).json();
            hub.local_models.push({ ...hub.local_models[0], name: 'Qwen2.5-Coder-7B-Instruct-abliterated-uncensored', filename: 'Qwen2.5-Coder-7B-Instruct-abliterated-uncensored-Q4_K_M.gguf', path: '/m/long.gguf', managed: false });
            await route.fulfill({ json: hub });
          });
        },
      });
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
      await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
      const where = `${width}px ${theme}`;
      const note = (what, list) => { for (const x of list) problems.push(`${where} ${what}: ${x}`); };
      if (width === 1280) {
        // The top bar's controls stay on one row together: none wraps off alone.
        const mids = await page.evaluate(() => [...document.querySelectorAll('#topbar .bar-tools > *')].filter((e) => e.getClientRects().length).map((e) => { const r = e.getBoundingClientRect(); return Math.round(r.top + r.height / 2); }));
        if (mids.length < 5 || Math.max(...mids) - Math.min(...mids) > 4) problems.push(`${where} the top bar's controls wrap: ${mids}`);
      }
      note('bar', await overflows(page, '#topbar, #composer'));
      note('glyph', await fontGlyphs(page));
      note('name', await unnamedControls(page));
      note('contrast', await lowContrast(page));
      for (const [opener, dlg, ready] of [['#btnHub', '#dlgHub', '#hubLocal .local-model'], ['#btnMemory', '#dlgMemory', '#memEnabled'],
        ['#btnProjects', '#dlgProjects', '#projNew'], ['#btnConnect', '#dlgConnect', '#connectBody pre']]) {
        if (await page.isHidden('#btnHub')) await page.click('#btnToggleSidebar');
        await page.click(opener);
        await page.waitForSelector(ready);
        if (dlg === '#dlgProjects') {  // a project open in the form shows its documents too
          await page.fill('#projName', `Layout ${width} ${theme}`);
          await page.click('#projSave');
          await page.waitForSelector('#projDocsSec:not(.hidden)');
        }
        note(dlg, await overflows(page, dlg));
        note(`${dlg} glyph`, await fontGlyphs(page, dlg));
        note(`${dlg} name`, await unnamedControls(page));
        note(`${dlg} contrast`, await lowContrast(page, dlg));
        if (width === 390 && theme === 'dark') await shot(ctx, page, `layout-${dlg.slice(1)}-390`);
        await page.click(`${dlg} [data-close]`);
      }
      await context.close();
    }
  }
  if (process.env.HALVOREN_WEB_REPORT) fs.writeFileSync(process.env.HALVOREN_WEB_REPORT, problems.join('\n'));
  assert.deepEqual(problems, []);
}

// Enter in the project search box searches; a dialog that grows keeps its buttons where
// they were.
export async function flow15_enter_searches_and_dialogs_hold_still(ctx) {
  const { context, page } = await open(ctx, { routes: fakeMemory });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.click('#btnProjects');
  await page.waitForSelector('#projNew');
  await page.fill('#projName', 'Enter test');
  await page.click('#projSave');
  await page.waitForSelector('#projDocsSec:not(.hidden)');
  await page.fill('#projQuery', 'roses');
  const query = page.waitForRequest((r) => r.url().endsWith('/api/studio/rag/query'));
  await page.press('#projQuery', 'Enter');
  assert.equal((await query).postDataJSON().query, 'roses');
  await page.click('#dlgProjects [data-close]');

  await page.click('#btnMemory');
  await page.waitForSelector('#memEnabled');
  const before = await Promise.all(['#dlgMemory .x', '#memAdd', '#memRecall'].map((s) => rectOf(page, s)));
  for (let i = 0; i < 8; i++) {
    await page.fill('#memNew', `A remembered fact number ${i} about the garden and its many roses.`);
    await page.click('#memAdd');
    await page.waitForFunction((n) => document.querySelectorAll('#memList .card').length >= n, i + 1);
  }
  const after = await Promise.all(['#dlgMemory .x', '#memAdd', '#memRecall'].map((s) => rectOf(page, s)));
  assert.deepEqual(after, before, 'the memory dialog moved its buttons as it grew');
  await page.click('#dlgMemory [data-close]');
  // The hub too: its close button stays put while its lists arrive.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/models/local', async (route) => { await held; await route.continue(); }, { times: 1 });
  await page.click('#btnHub');
  const early = await rectOf(page, '#dlgHub .x');
  release();
  await page.waitForSelector('#hubLocal .local-model');
  assert.deepEqual(await rectOf(page, '#dlgHub .x'), early, 'the hub moved its close button');
  await context.close();
}

// `serve --api-key K`: the page asks for the key once, on the first 401, keeps it for the
// tab (sessionStorage, never the URL or localStorage), sends it on every call, and its
// snippets show where the key goes instead of a made-up one.
export async function flow16_a_gateway_with_an_api_key(ctx) {
  const key = 'k3y-' + Math.random().toString(36).slice(2);
  const gw = await ctx.startGateway(['--api-key', key]);
  try {
    const context = await ctx.browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(10000);
    const page = await context.newPage();
    page.on('pageerror', (e) => ctx.errors.push(`page: ${e.message}`));
    const sent = [];
    page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname !== '/') sent.push({ path: u.pathname, auth: r.headers().authorization || '', url: r.url() }); });
    let asked = 0;
    await page.exposeFunction('__keyAsked', () => { asked += 1; });
    await context.addInitScript(() => {
      const open = HTMLDialogElement.prototype.showModal;
      HTMLDialogElement.prototype.showModal = function () { if (this.id === 'dlgKey') window.__keyAsked(); return open.call(this); };
    });
    await page.goto(gw.base + '/');
    await page.waitForFunction(() => document.getElementById('dlgKey') && document.getElementById('dlgKey').open);
    await page.fill('#keyInput', key);
    await page.click('#keySave');
    await page.waitForSelector('#projectsSection:not(.hidden)');
    await page.click('#btnHub');
    await page.waitForSelector('#hubLocal .local-model .load');
    await page.click('#hubLocal .local-model .load');
    await page.waitForFunction(() => /Loaded/.test(document.getElementById('hubMsg').textContent));
    await page.click('#dlgHub [data-close]');
    await page.fill('#input', 'Once upon a time');
    const done = page.waitForResponse((r) => r.url().endsWith('/v1/chat/completions'));
    await page.click('#btnSend');
    const reply = await done;
    assert.equal(reply.status(), 200);
    await reply.finished();
    await idle(page);
    assert.equal(asked, 1, 'asked for the key once');
    const protectedCalls = sent.filter((s) => s.path.startsWith('/v1/') || s.path.startsWith('/api/studio/') || s.path === '/api/models/load');
    assert.ok(protectedCalls.length >= 3, JSON.stringify(sent));
    const after = protectedCalls.slice(protectedCalls.findIndex((s) => s.auth));
    assert.ok(after.every((s) => s.auth === 'Bearer ' + key), JSON.stringify(after));
    assert.ok(sent.every((s) => !s.url.includes(key)), 'the key never goes into a URL');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('halvoren_api_key')), key);
    assert.ok(!(await page.evaluate(() => JSON.stringify({ ...localStorage }))).includes(key), 'not in localStorage');
    // A reload in the same tab keeps the key and asks nothing.
    await page.reload();
    await page.waitForSelector('#projectsSection:not(.hidden)');
    assert.equal(asked, 1);
    await page.click('#btnConnect');
    const snippets = (await page.$$eval('#connectBody pre', (ps) => ps.map((p) => p.textContent))).join('\n');
    assert.ok(!snippets.includes('api_key="halvoren"') && !snippets.includes('API_KEY=halvoren') && !snippets.includes('apiKey: halvoren'), snippets);
    assert.ok(!snippets.includes(key), 'the snippets never show the key itself');
    assert.match(snippets, /HALVOREN_API_KEY/);
    assert.match(snippets, /stories260K/, 'the snippets name the model as the list does');
    await shot(ctx, page, 'api-key-connect-en-dark-1280');
    await context.close();
  } finally {
    await gw.stop();
  }
}

// The studio's stores answer only the gateway's own page: a page on another loopback port
// reads nothing and writes nothing, while the compatible API still answers it.
export async function flow17_studio_routes_refuse_other_pages(ctx) {
  const http = await import('node:http');
  const other = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<!doctype html><title>other</title>'); });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const otherBase = `http://127.0.0.1:${other.address().port}`;
  try {
    const before = (await (await fetch(ctx.base + '/api/studio/projects')).json()).projects.length;
    const context = await ctx.browser.newContext();
    const page = await context.newPage();
    await page.goto(otherBase + '/');
    const results = await page.evaluate(async (base) => {
      const attempt = async (path, init) => { try { const r = await fetch(base + path, init); return r.status; } catch (e) { return 'blocked'; } };
      return {
        list: await attempt('/api/studio/projects'),
        memory: await attempt('/api/studio/memory'),
        create: await attempt('/api/studio/projects', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ name: 'From elsewhere' }) }),
        createJson: await attempt('/api/studio/projects', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'From elsewhere' }) }),
        models: await attempt('/v1/models'),
      };
    }, ctx.base);
    assert.deepEqual(results, { list: 403, memory: 403, create: 403, createJson: 'blocked', models: 200 });
    const projects = (await (await fetch(ctx.base + '/api/studio/projects')).json()).projects;
    assert.equal(projects.length, before, 'nothing was stored');
    assert.ok(!projects.some((p) => p.name === 'From elsewhere'));
    // The gateway's own page still reads them.
    const own = await context.newPage();
    await own.goto(ctx.base + '/');
    assert.equal(await own.evaluate(async () => (await fetch('/api/studio/projects')).status), 200);
    await context.close();
  } finally {
    await new Promise((r) => other.close(r));
  }
}

// The Memory dialog on a store of 100,000 memories: its first page (the newest fifty) is on
// screen at once, the filter asks the server, "Show more" adds the next page, and no
// request of the page or of the style learner ever asks for the whole list. A long word
// wraps inside its card.
export async function flow18_a_large_memory_store_a_page_at_a_time(ctx) {
  let store, bodies;
  const { context, page } = await open(ctx, {
    routes: async (p) => {
      store = await fakeMemory(p, 100000);
      bodies = await fakeChat(p);
    },
  });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.waitForSelector('#btnMemory:not(.hidden)');
  const long = 'Pneumono' + 'ultramicroscopicsilicovolcanoconiosis'.repeat(8);
  await page.click('#btnMemory');
  // A store of this size rendered whole takes minutes; a page is there long before the bound.
  await page.waitForFunction(() => document.querySelectorAll('#memList .memory-item').length > 0, null, { timeout: 5000 });
  assert.equal(await page.locator('#memList .memory-item').count(), 50);
  assert.match(await page.textContent('#memList .memory-item'), /Seeded memory number 100000 about/);
  assert.equal(await page.textContent('#memCount'), '100000');
  await page.click('#memMore');
  await page.waitForFunction(() => document.querySelectorAll('#memList .memory-item').length === 100);
  assert.match(await page.locator('#memList .memory-item').nth(50).textContent(), /number 99950 about/);
  await page.fill('#memFilter', 'number 4242 about');
  await page.waitForFunction(() => document.getElementById('memCount').textContent === '1');
  assert.equal(await page.locator('#memList .memory-item').count(), 1);
  assert.ok(store.lists.some((s) => new URLSearchParams(s).get('q') === 'number 4242 about'), store.lists.join(' '));
  await page.fill('#memFilter', '');
  await page.fill('#memNew', long);
  await page.click('#memAdd');
  await page.waitForFunction((w) => document.querySelector('#memList .memory-item').textContent.includes(w), long);
  const spill = await page.evaluate(() => {
    const card = document.querySelector('#memList .memory-item');
    return { card: card.scrollWidth - card.clientWidth, list: document.getElementById('memList').scrollWidth - document.getElementById('memList').clientWidth };
  });
  assert.deepEqual(spill, { card: 0, list: 0 }, 'a long word runs out of its card');
  await page.click('#dlgMemory [data-close]');

  // Learn my style (on by default): two turns, a fact and the pattern; only pages are asked.
  await send(page, 'My name is Aminah and I work as a teacher');
  await send(page, 'Tell me about teaching');
  assert.ok(store.posts.some((p) => p.tags[0] === 'pattern'), JSON.stringify(store.posts.slice(-3)));
  assert.ok(bodies.length >= 2);
  for (const s of store.lists) {
    const limit = Number(new URLSearchParams(s).get('limit'));
    assert.ok(limit >= 1 && limit <= 100, `a list request without a small limit: "${s}"`);
  }
  await context.close();
}

// A memory store that answers with an error (another studio still saving it): the Memory
// button stays, and the dialog says why the store is unavailable; once the store answers,
// the next opening lists it.
export async function flow19_an_unavailable_memory_store_says_why(ctx) {
  const why = 'HTTP server error: waiting for another Halvoren Studio to finish saving this store (Database busy: locked)';
  let failing = true;
  let store;
  const { context, page } = await open(ctx, {
    allow: /status of 500/,
    routes: async (p) => {
      store = await fakeMemory(p, 3);
      await p.route('**/api/studio/memory?**', (route) => {
        if (!failing) return route.fallback();
        return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: { message: why, type: 'memory_error' } }) });
      });
    },
  });
  await page.waitForFunction((r) => document.getElementById('connLine').textContent === r, READY);
  await page.waitForSelector('#btnMemory:not(.hidden)');
  await page.click('#btnMemory');
  await page.waitForFunction((w) => document.getElementById('memMsg').textContent.includes(w), why);
  assert.equal(await page.locator('#memList .memory-item').count(), 0);
  await page.click('#dlgMemory [data-close]');
  failing = false;
  await page.click('#btnMemory');
  await page.waitForFunction(() => document.querySelectorAll('#memList .memory-item').length === 3);
  assert.equal(await page.textContent('#memMsg'), '');
  assert.ok(store.lists.length > 0);
  await context.close();
}
