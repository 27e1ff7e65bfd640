// A phone for tests and for trying the phone link by hand, through a relay
// (relay.mjs or a real one):
//
//   node phone.mjs pair LINK --state FILE [--name NAME] [--psk]
//       pairs with the pairing link that `lumvane pair` shows, stores the
//       device in FILE and exits once the host answered.
//   node phone.mjs hello --state FILE [--cid CID]
//       opens a session as the stored device (--cid claims another device
//       id); then each line on standard input is one phone message, as JSON,
//       sealed and sent. {"raw": {...}} sends an envelope unsealed and
//       {"replay": true} sends the last record again.
//       {"upload": {"file": PATH, "id": ID, "name": NAME, "chunk": BYTES}}
//       sends the file as "upload" messages of that many bytes each (384 KiB
//       when not given), as a phone app does.
//
// Every message from the host is printed as one JSON line: an opened record
// as {"t":"rec","msg":...}, "hello-ok" as {"t":"hello-ok","payload":...},
// others as they came; the end as {"t":"closed","code":N}. Exit status 0
// when the connection ended, 1 on a failure of the phone itself.
import fs from 'node:fs';
import readline from 'node:readline';
import WebSocket from 'ws';
import { startPairing, startHello, unb64u } from './phone_crypto.mjs';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const out = (v) => process.stdout.write(JSON.stringify(v) + '\n');
const fail = (msg) => {
  process.stderr.write(`phone: ${msg}\n`);
  process.exit(1);
};

function dial(relay, hostID) {
  const base = relay.replace(/\/$/, '').replace(/^http/, 'ws');
  return new WebSocket(`${base}/v1/phone?host=${encodeURIComponent(hostID)}`);
}

function onClose(ws) {
  ws.on('close', (code) => {
    out({ t: 'closed', code });
    process.exit(0);
  });
  ws.on('error', (e) => fail(e.message));
}

const mode = args[0];
const stateFile = opt('--state');
if (!stateFile || (mode !== 'pair' && mode !== 'hello')) {
  fail('usage: phone.mjs pair LINK --state FILE [--name NAME] [--psk] | hello --state FILE [--cid CID]');
}

if (mode === 'pair') {
  const link = args[1] || '';
  const at = link.indexOf('#pair=');
  if (at < 0) fail('not a pairing link');
  const info = JSON.parse(unb64u(link.slice(at + 6)).toString('utf8'));
  const p = startPairing(info, { name: opt('--name') || '', psk: args.includes('--psk') });
  const ws = dial(info.relay, info.host);
  onClose(ws);
  ws.on('open', () => ws.send(JSON.stringify(p.msg)));
  ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return out({ t: 'phone-error', error: 'not JSON', got: data.toString('utf8').slice(0, 200) });
    }
    if (m.t !== 'pair-ok') return out(m);
    try {
      const { device } = p.finish(m);
      fs.writeFileSync(stateFile, JSON.stringify(device, null, 2), { mode: 0o600 });
      out({ t: 'pair-ok', cid: device.cid, hostName: device.hostName, psk: device.psk !== '' });
      ws.close(1000);
    } catch (e) {
      fail(e.message);
    }
  });
} else {
  const device = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  const h = startHello(device, { cid: opt('--cid') });
  const ws = dial(device.relay, device.host);
  let channel = null;
  let last = null;
  let opened = false;
  const pending = []; // lines for the session, sent once it exists
  const early = []; // raw lines that came before the connection opened
  const send = (line) => {
    const c = JSON.parse(line);
    if (c.raw !== undefined) {
      if (!opened) return early.push(line);
      return ws.send(typeof c.raw === 'string' ? c.raw : JSON.stringify(c.raw));
    }
    if (c.replay) return last && ws.send(last);
    if (!channel) return fail('no session yet');
    // Commands that stand for what a phone app does in several messages.
    if (c.upload) {
      const u = c.upload;
      const data = fs.readFileSync(u.file);
      const size = u.chunk || 384 * 1024;
      let seq = 0;
      for (let at = 0; seq === 0 || at < data.length; at += size, seq++) {
        const part = data.subarray(at, at + size);
        const m = { t: 'upload', id: u.id, seq, data: part.toString('base64'), last: at + size >= data.length };
        if (seq === 0) Object.assign(m, { size: data.length, name: u.name || 'file' });
        ws.send(JSON.stringify({ t: 'rec', r: channel.seal(JSON.stringify(m)) }));
      }
      return;
    }
    last = JSON.stringify({ t: 'rec', r: channel.seal(JSON.stringify(c)) });
    ws.send(last);
  };
  onClose(ws);
  ws.on('open', () => {
    opened = true;
    ws.send(JSON.stringify(h.msg));
    for (const line of early.splice(0)) send(line);
  });
  ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return out({ t: 'phone-error', error: 'not JSON', got: data.toString('utf8').slice(0, 200) });
    }
    try {
      if (m.t === 'hello-ok' && !channel) {
        const r = h.finish(m);
        channel = r.channel;
        out({ t: 'hello-ok', payload: r.payload });
        for (const line of pending.splice(0)) send(line);
      } else if (m.t === 'rec' && channel) {
        out({ t: 'rec', msg: JSON.parse(channel.open(m.r)) });
      } else {
        out(m);
      }
    } catch (e) {
      out({ t: 'phone-error', error: String(e.message || e), got: m });
    }
  });
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (!line.trim()) return;
    // A line that is not a command, or that cannot go out, is reported and
    // the phone goes on.
    try {
      const c = JSON.parse(line);
      if (!channel && c.raw === undefined) pending.push(line);
      else send(line);
    } catch (e) {
      out({ t: 'phone-error', error: String(e.message || e) });
    }
  });
}
