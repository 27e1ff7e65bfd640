// Reads a QR code drawn in half blocks (as `lumvane pair` draws it) on
// standard input and prints what a real decoder (jsQR) reads from it, as
// {"data": TEXT} or {"data": null}.
//
// Each text line holds two module rows: a full block is two light modules,
// an upper half block light above dark, a lower half block dark above light,
// a space two dark ones. Lines without a block character are not part of
// the code; the two spaces that indent each line are cut off.
// With --image PATH the picture it decoded is also written to PATH as a
// PGM, for a second decoder (zbarimg) to read.
import fs from 'node:fs';
import jsQR from 'jsqr';

const FULL = '\u2588', UPPER = '\u2580', LOWER = '\u2584';
const lines = fs.readFileSync(0, 'utf8').split('\n')
  .filter((l) => l.includes(FULL) || l.includes(UPPER) || l.includes(LOWER))
  .map((l) => [...l.replace(/^  /, '')]);
const cols = Math.max(0, ...lines.map((l) => l.length));
const rows = [];
for (const l of lines) {
  const up = [], down = [];
  for (let i = 0; i < cols; i++) {
    const c = l[i] ?? FULL; // a trailing run cut by the terminal is light
    up.push(c === FULL || c === UPPER);
    down.push(c === FULL || c === LOWER);
  }
  rows.push(up, down);
}
const scale = 6, margin = 8 * scale;
const w = cols * scale + 2 * margin, h = rows.length * scale + 2 * margin;
const img = new Uint8ClampedArray(w * h * 4).fill(255);
rows.forEach((row, y) => row.forEach((light, x) => {
  if (light) return;
  for (let dy = 0; dy < scale; dy++) {
    for (let dx = 0; dx < scale; dx++) {
      const at = ((margin + y * scale + dy) * w + margin + x * scale + dx) * 4;
      img[at] = img[at + 1] = img[at + 2] = 0;
    }
  }
}));
const at = process.argv.indexOf('--image');
if (at > 0) {
  const gray = Buffer.alloc(w * h);
  for (let i = 0; i < w * h; i++) gray[i] = img[i * 4];
  fs.writeFileSync(process.argv[at + 1], Buffer.concat([Buffer.from(`P5\n${w} ${h}\n255\n`), gray]));
}
const found = rows.length ? jsQR(img, w, h) : null;
process.stdout.write(JSON.stringify({ data: found ? found.data : null }) + '\n');
