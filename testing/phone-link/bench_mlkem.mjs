// ML-KEM-768 encapsulations per second with @noble/post-quantum, for the
// host's benchmark to compare against. Prints one number.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const { publicKey } = ml_kem768.keygen();
for (let i = 0; i < 50; i++) ml_kem768.encapsulate(publicKey);
const seconds = Number(process.argv[2] || 1);
let n = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < seconds) {
  for (let i = 0; i < 20; i++) ml_kem768.encapsulate(publicKey);
  n += 20;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
}
process.stdout.write(`${(n / elapsed).toFixed(0)}\n`);
