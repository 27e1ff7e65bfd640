// A phone without a transport: reads one JSON command a line on standard
// input and answers each with one JSON line, so a test can carry the
// messages to the host's handshake functions itself.
//   {"cmd":"pair","info":{...},"name":"x","psk":true}  -> the "pair" message
//   {"cmd":"pair-ok","msg":{...}}                       -> {"ok":true,"hostName":..,"psk":..}
//   {"cmd":"hello"}                                     -> the "hello" message
//   {"cmd":"hello-ok","msg":{...}}                      -> {"ok":true,"payload":...}
//   {"cmd":"seal","text":"..."}                         -> {"t":"rec","r":...}
//   {"cmd":"open","r":"..."}                            -> {"ok":true,"plain":"..."}
//   {"cmd":"forget-psk"}                                -> {"ok":true}
//   {"cmd":"open-push","key":b64u,"payload":"..."}      -> {"ok":true,"alert":{...}}
// A failure answers {"ok":false,"error":text}.
import readline from 'node:readline';
import { startPairing, startHello, openPush, unb64u } from './phone_crypto.mjs';

let pairing = null;
let device = null;
let hello = null;
let channel = null;

const handlers = {
  pair(c) {
    pairing = startPairing(c.info, { name: c.name, psk: !!c.psk, nameValue: c.nameValue });
    return pairing.msg;
  },
  'pair-ok'(c) {
    const r = pairing.finish(c.msg);
    device = r.device;
    return { ok: true, hostName: r.plain.hostName, psk: device.psk, cs: device.publicKey, cid: device.cid };
  },
  hello(c) {
    hello = startHello(device, { cid: c.cid });
    return hello.msg;
  },
  'hello-ok'(c) {
    const r = hello.finish(c.msg);
    channel = r.channel;
    return { ok: true, payload: r.payload };
  },
  seal(c) {
    return { t: 'rec', r: channel.seal(c.text) };
  },
  open(c) {
    return { ok: true, plain: channel.open(c.r) };
  },
  'forget-psk'() {
    device.psk = '';
    return { ok: true };
  },
  'open-push'(c) {
    return { ok: true, alert: openPush(unb64u(c.key), c.payload) };
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let out;
  try {
    const c = JSON.parse(line);
    out = handlers[c.cmd](c);
  } catch (e) {
    out = { ok: false, error: String(e.message || e) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
