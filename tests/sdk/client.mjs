// One request through an official SDK, configured only by the environment (the base-URL
// variables `kestrune env` prints). Usage: node client.mjs openai|anthropic send|stream TEXT
// "send" prints the JSON body the SDK sends, then "response <json>"; "stream" prints one
// "event <json>" line per streamed event as it arrives, then "done".
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const [provider, mode, text] = process.argv.slice(2);
const stream = mode === 'stream';
let params;
let create;
if (provider === 'openai') {
  const client = new OpenAI({ apiKey: 'sk-test', maxRetries: 0 });
  params = { model: 'gpt-test', messages: [{ role: 'user', content: text }] };
  create = (p) => client.chat.completions.create(p);
} else {
  const client = new Anthropic({ apiKey: 'sk-ant-test', maxRetries: 0 });
  params = { model: 'claude-test', max_tokens: 16, messages: [{ role: 'user', content: text }] };
  create = (p) => client.messages.create(p);
}
if (stream) params.stream = true;
console.log(JSON.stringify(params));
const result = await create(params);
if (stream) {
  for await (const event of result) console.log('event ' + JSON.stringify(event));
  console.log('done');
} else {
  console.log('response ' + JSON.stringify(result));
}
