// The phone's side of the phone link's crypto, written apart from the host:
// X25519 from @noble/curves, ML-KEM-768 from @noble/post-quantum, and
// SHA-256, HKDF, HMAC and AES-256-GCM from Node's own crypto module.
import crypto from 'node:crypto';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { labels } from './labels.mjs';

export const b64u = (b) => Buffer.from(b).toString('base64url');
export function unb64u(s) {
  if (typeof s !== 'string' || !/^[A-Za-z0-9_-]*=*$/.test(s)) throw new Error('not base64url');
  return Buffer.from(s.replace(/=+$/, ''), 'base64url');
}
export const sha256 = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};
export const hkdf = (secret, salt, info, len) => Buffer.from(crypto.hkdfSync('sha256', secret, salt, info, len));
export const hmac = (key, ...parts) => {
  const h = crypto.createHmac('sha256', key);
  for (const p of parts) h.update(p);
  return h.digest();
};
export const dh = (priv, pub) => Buffer.from(x25519.getSharedSecret(priv, pub));
export function keyPair() {
  const secretKey = x25519.utils.randomSecretKey();
  return { secretKey, publicKey: Buffer.from(x25519.getPublicKey(secretKey)) };
}

export function gcmSeal(key, nonce, plain, aad) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  if (aad) c.setAAD(aad);
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}
export function gcmOpen(key, nonce, sealed, aad) {
  if (sealed.length < 16) throw new Error('decryption failed');
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  if (aad) d.setAAD(aad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

export function pad(buf) {
  const rem = buf.length % 256;
  return rem === 0 ? buf : Buffer.concat([buf, Buffer.alloc(256 - rem, 0x20)]);
}

function nonceOf(counterBytes) {
  return Buffer.concat([Buffer.alloc(4), counterBytes]);
}

// One end of a record stream: the phone sends with one key and receives
// with the other; each direction counts from 0 and only the next opens.
export class Channel {
  constructor(sendKey, recvKey) {
    this.sendKey = Buffer.from(sendKey);
    this.recvKey = Buffer.from(recvKey);
    this.sendCounter = 0n;
    this.recvCounter = -1n;
  }
  seal(text) {
    const c = Buffer.alloc(8);
    c.writeBigUInt64BE(this.sendCounter++);
    return b64u(Buffer.concat([c, gcmSeal(this.sendKey, nonceOf(c), pad(Buffer.from(text, 'utf8')))]));
  }
  open(record) {
    const raw = unb64u(record);
    if (raw.length < 24) throw new Error('record too short');
    const counter = raw.readBigInt64BE(0);
    if (counter <= this.recvCounter) throw new Error('replayed or reordered record');
    if (counter > this.recvCounter + 1n) throw new Error('missing record');
    const plain = gcmOpen(this.recvKey, nonceOf(raw.subarray(0, 8)), raw.subarray(8));
    this.recvCounter = counter;
    return plain.toString('utf8');
  }
}

export const keyID = (pub) => b64u(sha256(pub).subarray(0, 12));
export const hostIDFor = (pub) => 'k1' + b64u(sha256(labels.hostID, pub)).slice(0, 30);
export const relayProof = (sharedSecret, hostID, nonce) =>
  b64u(hmac(sharedSecret, labels.relayProof, Buffer.from(hostID, 'latin1'), nonce));

// Pairing: the phone's "pair" message for a pairing link's content, and the
// device it becomes once the host's "pair-ok" opens.
export function startPairing(info, { name = '', psk = false, nameValue } = {}) {
  const code = unb64u(info.code);
  const hostPub = unb64u(info.hostPub);
  const e = keyPair();
  const stat = keyPair();
  const shared = dh(e.secretKey, hostPub);
  const okm = hkdf(shared, Buffer.concat([code, e.publicKey]), labels.pairing, 64);
  const ch = new Channel(okm.subarray(0, 32), okm.subarray(32));
  const body = { cs: b64u(stat.publicKey), name: nameValue !== undefined ? nameValue : name, psk };
  const msg = { t: 'pair', ce: b64u(e.publicKey), box: ch.seal(JSON.stringify(body)) };
  const finish = (reply) => {
    if (reply.t !== 'pair-ok') throw new Error(`pairing refused: ${JSON.stringify(reply)}`);
    const plain = JSON.parse(ch.open(reply.box));
    let devicePSK = null;
    if (plain.psk === true) {
      const th = sha256(labels.psk, hostPub, stat.publicKey, e.publicKey);
      devicePSK = hkdf(Buffer.concat([shared, code]), th, labels.psk, 32);
    }
    return {
      device: {
        relay: info.relay,
        host: info.host,
        hostPub: b64u(hostPub),
        hostName: plain.hostName,
        secretKey: b64u(stat.secretKey),
        publicKey: b64u(stat.publicKey),
        cid: keyID(stat.publicKey),
        psk: devicePSK ? b64u(devicePSK) : '',
      },
      plain,
    };
  };
  return { msg, finish };
}

// A session: the phone's "hello" for a stored device, and its channel once
// the host's "hello-ok" opens. cid may name another device (to meet the
// decoy answer).
export function startHello(device, { cid } = {}) {
  const hostPub = unb64u(device.hostPub);
  const e = keyPair();
  const shared = dh(e.secretKey, hostPub);
  const key = hkdf(shared, sha256(labels.hello, hostPub, e.publicKey), labels.hello, 32);
  const iv = crypto.randomBytes(12);
  const claimed = cid || device.cid;
  const cidBox = Buffer.concat([iv, gcmSeal(key, iv, Buffer.from(claimed, 'latin1'))]);
  const kem = ml_kem768.keygen();
  const msg = { t: 'hello', ce: b64u(e.publicKey), cidBox: b64u(cidBox), pqe: b64u(kem.publicKey) };
  const finish = (reply) => {
    if (reply.t !== 'hello-ok') throw new Error(`hello refused: ${JSON.stringify(reply)}`);
    const he = unb64u(reply.he);
    const pqct = unb64u(reply.pqct);
    const ss = Buffer.from(ml_kem768.decapsulate(pqct, kem.secretKey));
    const stat = unb64u(device.secretKey);
    const es = dh(e.secretKey, hostPub);
    const ee = dh(e.secretKey, he);
    const se = dh(stat, he);
    const psk = device.psk ? unb64u(device.psk) : Buffer.alloc(0);
    const label = psk.length ? labels.sessionPSK : labels.session;
    const th = sha256(label, hostPub, Buffer.from(device.cid, 'latin1'), e.publicKey, he, kem.publicKey, pqct);
    const okm = hkdf(Buffer.concat([es, ee, se, ss, psk]), th, label, 64);
    const channel = new Channel(okm.subarray(0, 32), okm.subarray(32));
    const payload = JSON.parse(channel.open(reply.box));
    return { channel, payload };
  };
  return { msg, finish };
}

// A sealed push payload as the phone's notification extension opens it.
export function openPush(pushKey, payload) {
  const raw = unb64u(payload);
  return JSON.parse(gcmOpen(pushKey, raw.subarray(0, 12), raw.subarray(12), labels.push).toString('utf8'));
}
