// A relay for tests and for trying the phone link by hand: hosts connect to
// /v1/host?id=HOSTID, answer a challenge with their relay proof and get
// "ready"; phones connect to /v1/phone?host=HOSTID and each becomes a
// numbered connection of that host. Everything is forwarded as the relay
// frames of the host's link.
//
//   node relay.mjs [--port N] [--tls-cert FILE --tls-key FILE] [--manual] [--quiet]
//
// Prints one JSON line per event on standard output, the first being
// {"ev":"listening","port":N,"url":"http://127.0.0.1:N"}. Reads one JSON
// command a line on standard input, to script faults:
//   {"cmd":"send","frame":{...}}     a frame to the host, as it stands
//   {"cmd":"text","text":"..."}      a message of any text to the host
//   {"cmd":"close","code":4403}      close the host's connection with a code
//   {"cmd":"drop"}                   drop it without a closing handshake
//   {"cmd":"dup-next"}               send the next frame to the host twice
//   {"cmd":"delay","ms":N}           hold each later frame to the host N ms
//   {"cmd":"open"}                   open a phone connection with no phone
// With --manual the relay sends no challenge and no "ready" by itself
// ("send" them); the proof in an "auth" is still checked and reported.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';
import { b64u, unb64u, keyPair, dh, hostIDFor, relayProof } from './phone_crypto.mjs';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const manual = args.includes('--manual');
// --quiet reports no "msg" frames from the host (for benchmarks).
const quiet = args.includes('--quiet');
const tls = opt('--tls-cert') !== undefined;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(opt('--tls-cert')), key: fs.readFileSync(opt('--tls-key')) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true, maxPayload: 8 << 20 });

const emit = (ev) => process.stdout.write(JSON.stringify(ev) + '\n');
const hostKeys = new Map(); // host id -> the first key that proved it
let host = null; // { ws, id, challenge, ready }
const phones = new Map(); // conn -> ws (null for a connection opened by command)
let nextConn = 1;
let dupNext = false;
let delayMs = 0;

function toHost(frame) {
  if (!host) return;
  const text = typeof frame === 'string' ? frame : JSON.stringify(frame);
  const h = host;
  const go = () => {
    if (h.ws.readyState !== 1) return;
    h.ws.send(text);
    if (dupNext) {
      dupNext = false;
      h.ws.send(text);
    }
  };
  if (delayMs > 0) setTimeout(go, delayMs);
  else go();
}

function onHost(ws, id) {
  if (host) host.ws.terminate();
  const h = { ws, id, challenge: null, ready: false };
  host = h;
  emit({ ev: 'host-connect', id });
  if (!manual) {
    const e = keyPair();
    h.challenge = { e, n: crypto.randomBytes(24) };
    toHost({ t: 'challenge', e: b64u(e.publicKey), n: b64u(h.challenge.n) });
  }
  ws.on('message', (data) => {
    let f;
    try {
      f = JSON.parse(data.toString('utf8'));
    } catch {
      emit({ ev: 'bad-frame', text: data.toString('utf8') });
      return;
    }
    if (!(quiet && f.t === 'msg')) emit({ ev: 'from-host', frame: f });
    if (f.t === 'auth') {
      let ok = false;
      try {
        const pub = unb64u(f.pub);
        ok = h.challenge && hostIDFor(pub) === id &&
          relayProof(dh(h.challenge.e.secretKey, pub), id, h.challenge.n) === f.proof;
      } catch {}
      emit({ ev: 'auth', ok });
      if (!ok) {
        if (!manual) ws.close(4401, 'bad proof');
        return;
      }
      const known = hostKeys.get(id);
      if (known && known !== f.pub) return ws.close(4403, 'claimed');
      hostKeys.set(id, f.pub);
      h.ready = true;
      if (!manual) toHost({ t: 'ready' });
    } else if (f.t === 'msg') {
      const p = phones.get(f.conn);
      if (p) p.send(f.data);
    } else if (f.t === 'kick') {
      const p = phones.get(f.conn);
      phones.delete(f.conn);
      if (p) p.close(4000, 'kicked');
    }
  });
  // An oversized or broken frame ends this connection (ws closes it with
  // 1009 or 1002), not the relay.
  ws.on('error', (e) => emit({ ev: 'host-error', error: String(e.message || e) }));
  ws.on('close', (code) => {
    emit({ ev: 'host-close', code });
    if (host === h) host = null;
    for (const [conn, p] of phones) {
      phones.delete(conn);
      if (p) p.close(1001, 'host gone');
    }
  });
}

function openConn(ws) {
  const conn = nextConn++;
  phones.set(conn, ws);
  toHost({ t: 'open', conn });
  emit({ ev: 'phone-open', conn });
  return conn;
}

function onPhone(ws, id) {
  if (!host || host.id !== id || !host.ready) return ws.close(4404, 'host offline');
  const conn = openConn(ws);
  ws.on('message', (data) => toHost({ t: 'msg', conn, data: data.toString('utf8') }));
  ws.on('error', (e) => emit({ ev: 'phone-error', conn, error: String(e.message || e) }));
  ws.on('close', () => {
    if (phones.get(conn) === ws) {
      phones.delete(conn);
      toHost({ t: 'close', conn });
    }
    emit({ ev: 'phone-close', conn });
  });
}

server.on('upgrade', (req, socket, head) => {
  const u = new URL(req.url, 'http://relay');
  socket.on('error', () => {});
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (u.pathname === '/v1/host') onHost(ws, u.searchParams.get('id') || '');
    else if (u.pathname === '/v1/phone') onPhone(ws, u.searchParams.get('host') || '');
    else ws.close(4404, 'not found');
  });
});

const commands = {
  send: (c) => toHost(c.frame),
  text: (c) => toHost(c.text),
  close: (c) => host && host.ws.close(c.code, c.reason || ''),
  drop: () => host && host.ws.terminate(),
  'dup-next': () => (dupNext = true),
  delay: (c) => (delayMs = c.ms),
  open: () => emit({ ev: 'opened', conn: openConn(null) }),
};
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  try {
    const c = JSON.parse(line);
    commands[c.cmd](c);
  } catch (e) {
    emit({ ev: 'bad-command', error: String(e.message || e) });
  }
});
process.stdin.on('end', () => process.exit(0));

server.listen(Number(opt('--port') || 0), '127.0.0.1', () => {
  const port = server.address().port;
  emit({ ev: 'listening', port, url: `${tls ? 'https://localhost' : 'http://127.0.0.1'}:${port}` });
});
