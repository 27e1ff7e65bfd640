// Composition through a real X input method: uim's XIM bridge with its
// Korean input method, run on the suite's desktop. Syllables are composed
// from letters (g, k, s make one), shown as pre-edit at the cursor, and
// reach the program only once committed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scenario } from './scenario.mjs';

const dir = mkdtempSync(join(tmpdir(), 'lvime-'));
let server;
// What the input method and the addon both need: a UTF-8 locale of the
// input method's list (compiled here, this machine may have none), and
// uim's own configuration with the input method registered.
const env = { LOCPATH: join(dir, 'locale'), LC_ALL: 'en_US.UTF-8', LIBUIM_SCM_FILES: `${join(dir, 'uim')}:/usr/share/uim` };

before(async () => {
  mkdirSync(env.LOCPATH);
  mkdirSync(join(dir, 'uim'));
  mkdirSync(join(dir, 'home'));
  execFileSync('localedef', ['-i', 'en_US', '-f', 'UTF-8', join(env.LOCPATH, 'en_US.UTF-8')]);
  execFileSync('uim-module-manager', ['--path', join(dir, 'uim'), '--register', 'byeoru']);
  server = spawn('uim-xim', ['--engine=byeoru'], { env: { ...process.env, ...env, HOME: join(dir, 'home') }, stdio: 'ignore' });
  const exited = new Promise((resolve) => server.on('exit', resolve));
  // Ready once it names itself among the desktop's input methods.
  for (;;) {
    const servers = execFileSync('xprop', ['-root', 'XIM_SERVERS'], { encoding: 'utf8' });
    if (servers.includes('@server=uim')) break;
    const gone = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 50))]);
    assert.equal(gone, null, 'uim-xim exited');
  }
});

after(() => {
  if (server && server.exitCode === null) server.kill();
  rmSync(dir, { recursive: true, force: true });
});

test('a syllable composed through the input method shows as pre-edit, then reaches the program once, committed', () => {
  const r = scenario(`
    listen();
    addon.create(17, handle, { x: 0, y: 0, width: 400, height: 200 }, { command: 'stty -echo -icanon; echo ready; exec cat -v' });
    await until(() => (addon.readText(17) || '').includes('ready'));
    const win = String(children().find((c) => c.width === 400 && c.height === 200).id);
    const { cellWidth: cw, cellHeight: ch } = addon.surfaceSize(17);
    // The window's pixels (XWD: big-endian header words, colour map, pixels).
    const shot = () => {
      const b = execFileSync('xwd', ['-silent', '-id', win]);
      const word = (i) => b.readUInt32BE(i * 4);
      const [headerSize, byteOrder, bpp, bytesPerLine, ncolors] = [word(0), word(7), word(11), word(12), word(19)];
      return (x, y) => {
        const at = headerSize + ncolors * 12 + y * bytesPerLine + x * (bpp / 8);
        return (byteOrder === 0 ? b.readUInt32LE(at) : b.readUInt32BE(at)) & 0xffffff;
      };
    };
    const background = shot()(400 - 2, 200 - 2);
    // Cell (cx, cy): the cursor's block fills it; a composition hides the
    // block and is underlined across the cell.
    const cell = (cx, cy) => {
      const px = shot();
      const x0 = cx * cw, y0 = cy * ch;
      let underline = false;
      for (let y = y0 + 1; y < y0 + ch; y++) {
        let full = true;
        for (let x = x0; x < x0 + cw; x++) full &&= px(x, y) !== background;
        underline ||= full && px(x0, y0) === background;
      }
      return { block: px(x0, y0) !== background && px(x0 + cw - 1, y0) !== background, underline };
    };
    addon.focus(17);
    await until(() => cell(0, 1).block);
    const before = cell(0, 1);
    run('xdotool', 'key', 'shift+space');  // the input method's own switch
    run('xdotool', 'key', 'g', 'k', 's');
    await until(() => cell(0, 1).underline);
    const composing = { ...cell(0, 1), text: addon.readText(17) };
    run('xdotool', 'key', 'space');  // commits
    await until(() => addon.readText(17).includes('M-'));
    const text = addon.readText(17);
    // The pre-edit is gone: the cursor's block, hidden while composing, is
    // back past the output.
    const end = text.split('\\n').pop().length;
    await until(() => [...Array(20).keys()].some((cx) => cx >= end && cell(cx, 1).block));
    const out = { before, composing, text, events: events.filter((e) => e[1] !== 'title') };
    addon.destroy(17);
    return out;`, { ...env, XMODIFIERS: '@im=uim' });
  assert.deepEqual(r, {
    before: { block: true, underline: false },
    // Nothing reached the program while composing.
    composing: { block: false, underline: true, text: 'ready' },
    // U+D55C as UTF-8 (ED 95 9C), as cat -v shows it, and nothing of the letters typed.
    text: 'ready\nM-mM-^UM-^\\',
    events: [[17, 'focus', '1']],
  });
});
