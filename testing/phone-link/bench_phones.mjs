// Many phone sessions in one process, for the relay benchmark:
//   node bench_phones.mjs --state FILE --sessions N
// Opens N sessions as the stored device, sends one record on each (which
// verifies it), prints {"ready":N}, then counts the records that arrive and
// prints {"got":total} each time a line {"expect":K} on standard input is
// met (K records in all since the start).
import fs from 'node:fs';
import readline from 'node:readline';
import WebSocket from 'ws';
import { startHello } from './phone_crypto.mjs';

const args = process.argv.slice(2);
const opt = (n) => args[args.indexOf(n) + 1];
const device = JSON.parse(fs.readFileSync(opt('--state'), 'utf8'));
const n = Number(opt('--sessions'));
const base = device.relay.replace(/\/$/, '').replace(/^http/, 'ws');
let ready = 0;
let got = 0;
let expect = Infinity;
const check = () => {
  if (got >= expect) {
    process.stdout.write(JSON.stringify({ got }) + '\n');
    expect = Infinity;
  }
};
for (let i = 0; i < n; i++) {
  const h = startHello(device);
  const ws = new WebSocket(`${base}/v1/phone?host=${encodeURIComponent(device.host)}`);
  let ch = null;
  ws.on('open', () => ws.send(JSON.stringify(h.msg)));
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString('utf8'));
    if (m.t === 'hello-ok') {
      ch = h.finish(m).channel;
      ws.send(JSON.stringify({ t: 'rec', r: ch.seal('{"t":"hi"}') }));
      if (++ready === n) process.stdout.write(JSON.stringify({ ready }) + '\n');
    } else if (m.t === 'rec') {
      ch.open(m.r);
      got++;
      check();
    } else {
      process.stderr.write(`bench phone: ${data}\n`);
    }
  });
}
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  expect = JSON.parse(line).expect;
  check();
});
