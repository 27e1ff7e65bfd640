// Runs one scenario of the addon in a Node of its own (the addon's state is
// process-wide), on the desktop that testing/on_desktop made for the suite,
// its panes in the window that stands for the app's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { endianness, tmpdir } from 'node:os';
import { join } from 'node:path';

export const addonPath = process.env.LUMVANE_GHOSTTY;
assert.ok(addonPath, 'LUMVANE_GHOSTTY names the built addon');
export const appWindow = process.env.LUMVANE_TEST_WINDOW;
assert.ok(appWindow, "LUMVANE_TEST_WINDOW names the window that stands for the app's");

// body: the text of an async function that has `addon`, `sleep`, `until`,
// `run` and `runAsync` (a program's output), `handleOf` (a window id as a
// native handle), `handle` (the app's window), `frame` (a pane's frame in
// it), `children` (the app window's child windows from xwininfo), `mapState`
// (a window's), `events` (what the listener got, once `listen()` ran) and
// `home` (a fresh folder, which is also HOME). Its result comes back as JSON.
export function scenario(body, env = {}) {
  const home = mkdtempSync(join(tmpdir(), 'lvview-'));
  try {
    const script = `
      const addon = require(${JSON.stringify(addonPath)});
      const home = ${JSON.stringify(home)};
      const { execFileSync } = require('node:child_process');
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      // The limit only bounds a fault: each wait ends once its state is
      // there, and a loaded machine can take long to draw and answer.
      async function until(pred, ms = 45000) {
        const end = Date.now() + ms;
        while (!pred()) { if (Date.now() > end) throw new Error('timed out: ' + pred); await sleep(20); }
      }
      const run = (...argv) => execFileSync(argv[0], argv.slice(1), { encoding: 'utf8' });
      // A program that talks to the views must not stop the event loop they run on.
      const runAsync = (...argv) => new Promise((resolve, reject) => require('node:child_process')
        .execFile(argv[0], argv.slice(1), { encoding: 'utf8' }, (e, out) => (e ? reject(e) : resolve(out))));
      const handleOf = (id) => { const b = Buffer.alloc(8); b.writeBigUInt64${endianness()}(BigInt(id)); return b; };
      const handle = handleOf(${appWindow});
      const frame = { x: 0, y: 0, width: 640, height: 384 };
      // The app window's children: id and geometry, from xwininfo.
      const children = (id = ${appWindow}) => run('xwininfo', '-children', '-id', String(id)).split('\\n')
        .map((l) => l.match(/^\\s+(0x[0-9a-f]+) .*?(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)\\s/))
        .filter(Boolean).map((m) => ({ id: Number(m[1]), width: +m[2], height: +m[3], x: +m[4], y: +m[5] }));
      const mapState = (id) => run('xwininfo', '-id', String(id)).match(/Map State: (\\w+)/)[1];
      const events = [];
      const listen = () => addon.init((e) => events.push([e.id, e.type, e.value]));
      (async () => { ${body} })().then((r) => { console.log(JSON.stringify(r)); process.exit(0); },
                                      (e) => { console.error(e.stack); process.exit(1); });`;
    const r = spawnSync(process.execPath, ['-e', script], {
      encoding: 'utf8',
      timeout: 100000,
      env: { ...process.env, XDG_CONFIG_HOME: home, HOME: home, SHELL: '/bin/sh', ...env },
    });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout.trim().split('\n').pop());
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}
