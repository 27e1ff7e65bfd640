// A push service for tests and for trying wake-ups by hand: it takes every
// request on 127.0.0.1, records it, and answers with the status it was told
// to give. When it holds the phone's push key it opens the sealed alert, as
// the phone's notification extension would.
//
//   node push_service.mjs [--port N]
//
// Prints one JSON line per event on standard output, the first being
// {"ev":"listening","port":N,"url":"http://127.0.0.1:N"}, then for each
// request {"ev":"push","method","path","headers":[[name,value],...],"body",
// "alert"} ("alert" only when a key is set and the payload opens, "openError"
// when it does not). Reads one JSON command a line on standard input:
//   {"cmd":"status","code":410}   answer later requests with this status
//   {"cmd":"key","key":"b64u"}    the push key to open payloads with
//   {"cmd":"hang"}                take later requests and never answer
//   {"cmd":"flood"}               answer later requests with an endless body
import http from 'node:http';
import readline from 'node:readline';
import { openPush, unb64u } from './phone_crypto.mjs';

const args = process.argv.slice(2);
const portArg = args.indexOf('--port') >= 0 ? Number(args[args.indexOf('--port') + 1]) : 0;
let status = 200;
let key = null;
let mode = 'answer';
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const ev = { ev: 'push', method: req.method, path: req.url, headers: [], body };
    for (let i = 0; i < req.rawHeaders.length; i += 2) ev.headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    if (key) {
      try {
        const parsed = JSON.parse(body);
        if (parsed.payload !== undefined) ev.alert = openPush(key, parsed.payload);
      } catch (e) {
        ev.openError = String(e.message || e);
      }
    }
    print(ev);
    if (mode === 'hang') return;
    if (mode === 'flood') {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      const block = Buffer.alloc(1 << 16, 'x');
      const pump = () => {
        while (res.write(block)) {}
        res.once('drain', pump);
      };
      res.on('close', () => res.removeAllListeners('drain'));
      pump();
      return;
    }
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
});

server.listen(portArg, '127.0.0.1', () => {
  const port = server.address().port;
  print({ ev: 'listening', port, url: `http://127.0.0.1:${port}` });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  if (c.cmd === 'status') status = c.code;
  else if (c.cmd === 'key') key = unb64u(c.key);
  else if (c.cmd === 'hang' || c.cmd === 'flood') mode = c.cmd;
  print({ ev: 'ok', cmd: c.cmd });
});
rl.on('close', () => process.exit(0));
