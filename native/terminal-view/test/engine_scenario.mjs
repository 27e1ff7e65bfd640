// Runs one scenario of the engine's side in a Node of its own (the addon's
// state is process-wide), its panes in the window that testing/on_desktop
// made to stand for the app's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { endianness, tmpdir } from 'node:os';
import { join } from 'node:path';

export const addonPath = process.env.LUMVANE_GHOSTTY;
assert.ok(addonPath, 'LUMVANE_GHOSTTY names the built addon');

const appWindow = process.env.LUMVANE_TEST_WINDOW;
assert.ok(appWindow, "LUMVANE_TEST_WINDOW names the window that stands for the app's");
export const handle = `(() => { const b = Buffer.alloc(8); b.writeBigUInt64${endianness()}(${appWindow}n); return b; })()`;
export const frame = '{ x: 0, y: 0, width: 640, height: 384 }';

// Runs body (the text of an async function of `addon`, `until`, `sleep` and
// `home`, a fresh folder that is also HOME) in a fresh Node; what it returns,
// as JSON, is the result.
export function scenario(body) {
  const home = mkdtempSync(join(tmpdir(), 'lvaddon-'));
  try {
    const script = `
      const addon = require(${JSON.stringify(addonPath)});
      const home = ${JSON.stringify(home)};
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      async function until(pred, ms = 20000) {
        const end = Date.now() + ms;
        while (!pred()) { if (Date.now() > end) throw new Error('timed out'); await sleep(20); }
      }
      (async () => { ${body} })().then((r) => { console.log(JSON.stringify(r)); process.exit(0); },
                                      (e) => { console.error(e.stack); process.exit(1); });`;
    const r = spawnSync(process.execPath, ['-e', script], {
      encoding: 'utf8',
      timeout: 60000,
      env: { ...process.env, XDG_CONFIG_HOME: home, HOME: home, SHELL: '/bin/sh' },
    });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout.trim().split('\n').pop());
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}
