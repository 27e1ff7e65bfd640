// Cross-checks ML-KEM-768 against two independent implementations. Reads
// one JSON object on standard input:
//   {"cases":[{"seed":hex64,"m":hex32,"ct":hex (the host's ciphertext)}],
//    "badEk":hex}
// and writes, for each implementation, per case: the keys from the seed, the
// encapsulation with m, and the decapsulation of the host's ciphertext
// (and of the same ciphertext with its first byte flipped); and whether the
// bad key was refused.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { MlKem768 } from 'mlkem';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const flip = (ct) => {
  const c = new Uint8Array(ct);
  c[0] ^= 1;
  return c;
};

const impls = {
  noble: {
    keygen: async (seed) => {
      const k = ml_kem768.keygen(seed);
      return [k.publicKey, k.secretKey];
    },
    encap: async (pk, m) => {
      const r = ml_kem768.encapsulate(pk, m);
      return [r.cipherText, r.sharedSecret];
    },
    decap: async (ct, sk) => ml_kem768.decapsulate(ct, sk),
  },
  mlkem: {
    keygen: async (seed) => new MlKem768().deriveKeyPair(seed),
    encap: async (pk, m) => new MlKem768().encap(pk, m),
    decap: async (ct, sk) => new MlKem768().decap(ct, sk),
  },
};

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const out = {};
for (const [name, impl] of Object.entries(impls)) {
  const cases = [];
  for (const c of input.cases) {
    const [ek, dk] = await impl.keygen(unhex(c.seed));
    const [ct, ss] = await impl.encap(ek, unhex(c.m));
    const dec = await impl.decap(unhex(c.ct), dk);
    const decBad = await impl.decap(flip(unhex(c.ct)), dk);
    cases.push({ ek: hex(ek), dk: hex(dk), ct: hex(ct), ss: hex(ss), dec: hex(dec), decFlipped: hex(decBad) });
  }
  let badRefused = false;
  try {
    await impl.encap(unhex(input.badEk), new Uint8Array(32));
  } catch {
    badRefused = true;
  }
  out[name] = { cases, badRefused };
}
process.stdout.write(JSON.stringify(out));
