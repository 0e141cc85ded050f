// The official OpenAI, Anthropic and Ollama clients against a running Halvoren gateway.
//   node tests/clients/run.mjs <base URL> <path of a streamed model copy that may be cut>
// Models (in the gateway's models folder): "stories260K" for text, "scripted-tools", whose
// greedy answer is one <tool_call> block after "Checking.". Every request is greedy, so a
// streamed answer must join to the whole answer of the same request. Exits non-zero on the
// first failed check.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { Ollama } from 'ollama';

const [base, streamedModelPath] = process.argv.slice(2);
assert.ok(base, 'usage: run.mjs <base URL> <streamed model path>');
const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 20000 });
const anthropic = new Anthropic({ baseURL: base, apiKey: 'unused', maxRetries: 0, timeout: 20000 });
const ollama = new Ollama({ host: base });

const TEXT = 'stories260K';
const TOOLS = 'scripted-tools';
const messages = [{ role: 'user', content: 'Once upon a time' }];
const lookup = { name: 'lookup', description: 'Looks a word up', parameters: { type: 'object', properties: { q: { type: 'string' } } } };
let checks = 0;
async function check(name, body) {
  try {
    await body();
    checks += 1;
  } catch (e) {
    console.error(`FAILED: ${name}\n${e && e.stack ? e.stack : e}`);
    process.exit(1);
  }
}

await check('openai chat whole and streamed', async () => {
  const req = { model: TEXT, messages, temperature: 0, max_tokens: 40 };
  const whole = await openai.chat.completions.create(req);
  const text = whole.choices[0].message.content;
  assert.ok(text.length > 0);
  assert.equal(whole.id, 'chatcmpl-halvoren-1');  // the first response of a fresh gateway
  assert.equal(whole.usage.total_tokens, whole.usage.prompt_tokens + whole.usage.completion_tokens);
  let joined = '';
  let finish = null;
  let sawRole = false;
  for await (const chunk of await openai.chat.completions.create({ ...req, stream: true })) {
    const choice = chunk.choices[0];
    if (choice.delta.role) sawRole = true;
    joined += choice.delta.content ?? '';
    finish = choice.finish_reason ?? finish;
  }
  assert.ok(sawRole);
  assert.equal(joined, text);
  assert.equal(finish, whole.choices[0].finish_reason);
});

await check('openai completions whole and streamed', async () => {
  const req = { model: TEXT, prompt: 'Lily saw a', temperature: 0, max_tokens: 30, stop: ['park'] };
  const whole = await openai.completions.create(req);
  let joined = '';
  for await (const chunk of await openai.completions.create({ ...req, stream: true })) joined += chunk.choices[0].text;
  assert.equal(joined, whole.choices[0].text);
  assert.match(whole.id, /^cmpl-halvoren-\d+$/);
});

await check('openai tool calls both ways', async () => {
  const tools = [{ type: 'function', function: lookup }];
  const req = { model: TOOLS, messages: [{ role: 'user', content: 'find x' }], tools, temperature: 0 };
  const whole = await openai.chat.completions.create(req);
  const message = whole.choices[0].message;
  assert.equal(whole.choices[0].finish_reason, 'tool_calls');
  assert.equal(message.content, 'Checking.');
  assert.equal(message.tool_calls.length, 1);
  assert.equal(message.tool_calls[0].function.name, 'lookup');
  assert.deepEqual(JSON.parse(message.tool_calls[0].function.arguments), { q: 'x' });
  assert.equal(message.tool_calls[0].id, 'call_halvoren_1');  // the first accepted call
  const calls = [];
  let content = '';
  for await (const chunk of await openai.chat.completions.create({ ...req, stream: true })) {
    content += chunk.choices[0].delta.content ?? '';
    for (const c of chunk.choices[0].delta.tool_calls ?? []) calls.push(c);
  }
  assert.equal(content, 'Checking.');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].function.name, 'lookup');
  // The earlier call and its result go back in the history.
  const again = await openai.chat.completions.create({
    ...req,
    messages: [...req.messages, message, { role: 'tool', tool_call_id: message.tool_calls[0].id, content: '42' }],
  });
  assert.equal(again.choices[0].finish_reason, 'tool_calls');
});

await check('openai models and embeddings', async () => {
  const list = await openai.models.list();
  assert.ok(list.data.length >= 1);
  // The client asks for base64 by default and decodes it; the values must be the float reply's.
  const input = ['hello there', 'Once upon a time'];
  const e = await openai.embeddings.create({ model: TEXT, input });
  const f = await openai.embeddings.create({ model: TEXT, input, encoding_format: 'float' });
  assert.equal(e.data.length, 2);
  for (let i = 0; i < 2; i += 1) {
    const got = Array.from(e.data[i].embedding);
    const want = f.data[i].embedding;
    assert.ok(want.length > 0 && want.some((v) => v !== 0));
    assert.equal(got.length, want.length);
    got.forEach((v, j) => assert.ok(Math.abs(v - want[j]) <= 5e-7, `value ${j}: ${v} against ${want[j]}`));
  }
});

await check('anthropic messages, stream and count', async () => {
  const req = { model: TEXT, max_tokens: 40, temperature: 0, messages };
  const whole = await anthropic.messages.create(req);
  assert.match(whole.id, /^msg_halvoren_\d+$/);
  const text = whole.content.map((b) => b.text ?? '').join('');
  const stream = anthropic.messages.stream(req);
  let deltas = '';
  stream.on('text', (t) => { deltas += t; });
  const final = await stream.finalMessage();
  assert.equal(deltas, text);
  assert.equal(final.content[0].text, text);
  assert.equal(final.stop_reason, whole.stop_reason);
  const count = await anthropic.messages.countTokens({ model: TEXT, messages });
  assert.ok(count.input_tokens > 0);
  // The stream's usage (its input count comes from message_start) is the whole reply's.
  assert.equal(whole.usage.input_tokens, count.input_tokens);
  assert.equal(final.usage.input_tokens, count.input_tokens);
  assert.equal(final.usage.output_tokens, whole.usage.output_tokens);
});

await check('anthropic tool use, whole and streamed', async () => {
  const tools = [{ name: 'lookup', description: 'Looks a word up', input_schema: lookup.parameters }];
  const req = { model: TOOLS, max_tokens: 40, temperature: 0, tools, messages: [{ role: 'user', content: 'find x' }] };
  const whole = await anthropic.messages.create(req);
  assert.equal(whole.stop_reason, 'tool_use');
  const use = whole.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(use.input, { q: 'x' });
  const final = await anthropic.messages.stream(req).finalMessage();
  assert.equal(final.content[0].type, 'text');
  assert.equal(final.content[0].text, 'Checking.');
  const streamedUse = final.content.find((b) => b.type === 'tool_use');
  assert.equal(streamedUse.name, 'lookup');
  assert.deepEqual(streamedUse.input, { q: 'x' });
  assert.equal(final.stop_reason, 'tool_use');
  const more = await anthropic.messages.create({
    ...req,
    messages: [...req.messages, { role: 'assistant', content: whole.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '42' }] }],
  });
  assert.equal(more.stop_reason, 'tool_use');
});

await check('ollama chat and generate both ways', async () => {
  const options = { temperature: 0, num_predict: 40 };
  const whole = await ollama.chat({ model: TEXT, messages, options, stream: false });
  let joined = '';
  let last = null;
  for await (const part of await ollama.chat({ model: TEXT, messages, options, stream: true })) {
    joined += part.message.content;
    last = part;
  }
  assert.equal(joined, whole.message.content);
  assert.equal(last.done, true);
  assert.equal(last.done_reason, whole.done_reason);
  assert.equal(last.total_duration, last.prompt_eval_duration + last.eval_duration);

  const gen = await ollama.generate({ model: TEXT, prompt: 'Lily saw a', options, stream: false });
  let gjoined = '';
  for await (const part of await ollama.generate({ model: TEXT, prompt: 'Lily saw a', options, stream: true })) {
    gjoined += part.response;
  }
  assert.equal(gjoined, gen.response);
});

await check('ollama tool calls with object arguments', async () => {
  const tools = [{ type: 'function', function: lookup }];
  const req = { model: TOOLS, messages: [{ role: 'user', content: 'find x' }], tools, options: { temperature: 0 } };
  const whole = await ollama.chat({ ...req, stream: false });
  assert.deepEqual(whole.message.tool_calls[0].function.arguments, { q: 'x' });
  const parts = [];
  for await (const part of await ollama.chat({ ...req, stream: true })) parts.push(part);
  const call = parts.find((p) => p.message.tool_calls);
  assert.deepEqual(call.message.tool_calls[0].function.arguments, { q: 'x' });
  assert.equal(parts.at(-1).done_reason, 'stop');
});

await check('ollama list, ps, show, embed', async () => {
  const list = await ollama.list();
  assert.ok(list.models.some((m) => m.name.includes('stories260K')));
  await ollama.chat({ model: TEXT, messages, options: { num_predict: 1 }, stream: false });
  const ps = await ollama.ps();
  assert.ok(ps.models.length >= 1);
  const show = await ollama.show({ model: TEXT });
  assert.ok(show);
  const e = await ollama.embed({ model: TEXT, input: ['hello', 'there'] });
  assert.equal(e.embeddings.length, 2);
});

await check('JSON mode answers one JSON object, greedy and sampled', async () => {
  const isObject = (text, what) => {
    let value;
    assert.doesNotThrow(() => { value = JSON.parse(text); }, `${what}: ${JSON.stringify(text)}`);
    assert.ok(value !== null && typeof value === 'object' && !Array.isArray(value), `${what}: ${text}`);
  };
  for (const temperature of [0, 0.7]) {
    const chat = await openai.chat.completions.create({ model: TEXT, messages, temperature, response_format: { type: 'json_object' } });
    isObject(chat.choices[0].message.content, `openai chat at ${temperature}`);
    assert.equal(chat.choices[0].finish_reason, 'stop');
    const och = await ollama.chat({ model: TEXT, messages, format: 'json', options: { temperature }, stream: false });
    isObject(och.message.content, `ollama chat at ${temperature}`);
    const gen = await ollama.generate({ model: TEXT, prompt: 'Lily saw a', format: 'json', options: { temperature }, stream: false });
    isObject(gen.response, `ollama generate at ${temperature}`);
  }
});

await check('n choices, one model by id, a prompt in an array', async () => {
  const two = await openai.chat.completions.create({ model: TEXT, messages, temperature: 0.7, max_tokens: 12, n: 2 });
  assert.deepEqual(two.choices.map((c) => c.index), [0, 1]);
  const listed = (await openai.models.list()).data.find((m) => m.id === TEXT);
  assert.ok(listed, 'the loaded model is listed under its id');
  const one = await openai.models.retrieve(TEXT);
  assert.equal(one.id, TEXT);
  assert.equal(one.owned_by, listed.owned_by);
  await assert.rejects(openai.models.retrieve('no-such-model'), (e) => e.status === 404 && e.code === 'model_not_found');
  const req = { model: TEXT, temperature: 0, max_tokens: 12 };
  const plain = await openai.completions.create({ ...req, prompt: 'Lily saw a' });
  const inArray = await openai.completions.create({ ...req, prompt: ['Lily saw a'] });
  assert.equal(inArray.choices[0].text, plain.choices[0].text);
  await assert.rejects(openai.completions.create({ ...req, prompt: ['a', 'b'] }), (e) => e.status === 400 && /only one/.test(e.message));
});

await check('anthropic names the stop sequence that ended the answer', async () => {
  const req = { model: TEXT, max_tokens: 40, temperature: 0, messages };
  const free = await anthropic.messages.create(req);
  const words = free.content[0].text.split(/\s+/).filter((w) => /^[a-z]{3,}$/.test(w));
  assert.ok(words.length > 1, free.content[0].text);
  const stop = words[1];
  const whole = await anthropic.messages.create({ ...req, stop_sequences: ['zzzz', stop] });
  assert.equal(whole.stop_reason, 'stop_sequence');
  assert.equal(whole.stop_sequence, stop);
  const streamed = await anthropic.messages.stream({ ...req, stop_sequences: ['zzzz', stop] }).finalMessage();
  assert.equal(streamed.stop_reason, 'stop_sequence');
  assert.equal(streamed.stop_sequence, stop);
});

await check("ollama's errors read as text", async () => {
  for (const call of [() => ollama.pull({ model: 'x', stream: false }), () => ollama.copy({ source: TEXT, destination: 'x' })]) {
    await assert.rejects(call(), (e) => e.status_code === 404 && e.error === 'endpoint not found' && !/object Object/.test(String(e)));
  }
});

await check('embedding dimensions and floats equal to the base64 ones', async () => {
  const input = ['hello there', 'Once upon a time'];
  for (const dimensions of [undefined, 16]) {
    const e = await openai.embeddings.create({ model: TEXT, input, dimensions });
    const f = await openai.embeddings.create({ model: TEXT, input, dimensions, encoding_format: 'float' });
    for (let i = 0; i < 2; i += 1) {
      const got = Array.from(e.data[i].embedding);
      const want = Array.from(new Float32Array(f.data[i].embedding));
      if (dimensions) assert.equal(got.length, dimensions);
      assert.deepEqual(got, want);
      if (dimensions) assert.ok(Math.abs(got.reduce((a, v) => a + v * v, 0) - 1) < 1e-5);
    }
  }
});

await check('every reply names the model as the list shows it', async () => {
  const names = [
    (await openai.chat.completions.create({ model: TEXT, messages, max_tokens: 2 })).model,
    (await openai.completions.create({ model: TEXT, prompt: 'a', max_tokens: 2 })).model,
    (await anthropic.messages.create({ model: TEXT, messages, max_tokens: 2 })).model,
    (await ollama.chat({ model: TEXT, messages, options: { num_predict: 2 }, stream: false })).model,
    (await ollama.generate({ model: TEXT, prompt: 'a', options: { num_predict: 2 }, stream: false })).model,
    (await openai.embeddings.create({ model: TEXT, input: 'a' })).model,
    (await ollama.embed({ model: TEXT, input: 'a' })).model,
  ];
  assert.deepEqual(names, Array(names.length).fill(TEXT));
});

await check('a client that goes away mid-stream leaves the gateway serving', async () => {
  const controller = new AbortController();
  const stream = await openai.chat.completions.create(
    { model: TEXT, messages, temperature: 0, max_tokens: 400, stream: true }, { signal: controller.signal });
  try {
    for await (const chunk of stream) {
      if (chunk.choices[0].delta.content) controller.abort();
    }
  } catch (e) {
    assert.ok(e.name === 'AbortError' || /abort/i.test(String(e)), String(e));
  }
  const after = await openai.chat.completions.create({ model: TEXT, messages, temperature: 0, max_tokens: 4 });
  assert.ok(after.choices[0].message.content.length > 0);
});

// Last: a model whose file is cut under a streamed load; every streamed request fails.
await check('a forward failure mid-stream raises in every client', async () => {
  // An aborted stream of an earlier check may still be ending on the server: its
  // generation refuses the load with 409 until then.
  let load;
  for (let i = 0; i < 100; i += 1) {
    load = await fetch(`${base}/api/models/load`, { method: 'POST', body: JSON.stringify({ path: streamedModelPath }) });
    if (load.status !== 409) break;
    await load.text();
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(load.status, 200, await load.text());
  fs.truncateSync(streamedModelPath, 4096);
  const model = 'stories-streamed';
  // Each client must raise the stream's error frame, not hang and not end quietly.
  const raised = async (what, body) => {
    let error = null;
    try {
      await body();
    } catch (e) {
      error = e;
    }
    assert.ok(error, `${what} ended without an error`);
    assert.match(String(error.message ?? error), /stream error|short read|end of file|read/i, `${what}: ${error}`);
    console.log(`${what} raised: ${String(error.message ?? error).slice(0, 160)}`);
  };
  await raised('openai', async () => {
    for await (const _ of await openai.chat.completions.create({ model, messages, temperature: 0, stream: true })) { /* drain */ }
  });
  await raised('anthropic', async () => {
    await anthropic.messages.stream({ model, max_tokens: 20, messages }).finalMessage();
  });
  await raised('ollama', async () => {
    for await (const _ of await ollama.chat({ model, messages, stream: true })) { /* drain */ }
  });
});

console.log(`clients: ${checks} checks passed`);
