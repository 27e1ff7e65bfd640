// The phone link's fixed byte strings, read from the host's own header so
// that the test peers can never drift from it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const header = fs.readFileSync(path.join(here, '..', '..', 'protocol', 'labels.h'), 'utf8');

function label(name) {
  const m = header.match(new RegExp(`\\b${name} = "([^"]*)"`));
  if (!m) throw new Error(`labels.h has no ${name}`);
  return Buffer.from(m[1], 'latin1');
}

export const labels = {
  hostID: label('kHostIDPrefix'),
  fingerprint: label('kFingerprintPrefix'),
  relayProof: label('kRelayProofPrefix'),
  pairing: label('kPairingLabel'),
  psk: label('kPSKLabel'),
  hello: label('kHelloLabel'),
  session: label('kSessionLabel'),
  sessionPSK: label('kSessionPSKLabel'),
  push: label('kPushLabel'),
};
