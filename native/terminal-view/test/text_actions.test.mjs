// The text, screen and binding methods and the actions' events, with real
// programs in the panes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Buffer } from 'node:buffer';
import { scenario } from './scenario.mjs';

test("a shell's output and exit raise the actions' events", () => {
  const r = scenario(`
    const got = [];
    addon.init((e) => got.push([e.id, e.type, e.value]));
    const cmd = "printf '\\\\033]0;zero\\\\007'; sleep 0.3; " +
      "printf '\\\\033]2;two\\\\007\\\\033]7;file://h/tmp\\\\007\\\\033]9;hello\\\\007\\\\033]777;notify;T;B\\\\007'; " +
      "printf '\\\\033]9;4;1;42\\\\007\\\\033]9;4;0\\\\007\\\\033]133;C\\\\007'; sleep 0.3; " +
      "printf '\\\\033]133;D;3\\\\007\\\\007'; exit 0";
    addon.create(5, handle, frame, { command: cmd });
    await until(() => got.some((e) => e[1] === 'close'));
    addon.destroy(5);
    return got;`);
  const finished = r.find((e) => e[1] === 'command-finished');
  assert.ok(finished, JSON.stringify(r));
  const [code, ms] = finished[2].split(',').map(Number);
  assert.equal(code, 3);
  assert.ok(ms >= 250 && ms < 20000, finished[2]);
  assert.deepEqual(r.filter((e) => e[1] !== 'command-finished'), [
    [5, 'title', 'zero'],
    [5, 'title', 'two'],
    [5, 'pwd', '/tmp'],
    [5, 'notification', '{"title":"","body":"hello"}'],
    [5, 'notification', '{"title":"T","body":"B"}'],
    [5, 'progress', 'set,42'],
    [5, 'progress', 'remove,-1'],
    [5, 'bell', ''],
    [5, 'child-exited', ''],
    [5, 'close', ''],
  ]);
});

test('binding actions raise their events; search counts and walks the matches', () => {
  const r = scenario(`
    const got = [];
    addon.init((e) => got.push([e.id, e.type, e.value]));
    addon.create(6, handle, frame, { command: 'for i in 1 2 3; do echo needle$i; done; exec cat' });
    await until(() => (addon.readText(6) || '').includes('needle3'));
    const ran = ['new_tab', 'new_window', 'new_split:down', 'new_split:up', 'goto_split:left', 'goto_split:down',
      'goto_tab:3', 'next_tab', 'previous_tab', 'last_tab', 'close_tab', 'equalize_splits', 'toggle_split_zoom',
      'close_window', 'quit', 'start_search', 'search:needle', 'navigate_search:next', 'navigate_search:next',
      'navigate_search:previous', 'end_search', 'search:nowhere'].map((a) => addon.bindingAction(6, a));
    await until(() => got.length >= 24);
    await sleep(100);
    addon.destroy(6);
    return { ran, got };`);
  assert.ok(r.ran.every((x) => x === true), JSON.stringify(r.ran));
  assert.deepEqual(r.got, [
    [6, 'new-tab', ''], [6, 'new-tab', ''], [6, 'new-split', 'down'], [6, 'new-split', 'up'],
    [6, 'action', 'goto_split:previous'], [6, 'action', 'goto_split:next'], [6, 'action', 'goto_tab:3'],
    [6, 'action', 'next_tab'], [6, 'action', 'previous_tab'], [6, 'action', 'goto_tab:last'],
    [6, 'action', 'close_tab'], [6, 'action', 'equalize_splits'], [6, 'action', 'toggle_split_zoom'],
    [6, 'close', ''], [6, 'quit', ''], [6, 'action', 'find'],
    [6, 'search-total', '3'], [6, 'search-selected', '-1'], [6, 'search-selected', '0'],
    [6, 'search-selected', '1'], [6, 'search-selected', '0'], [6, 'search-end', ''],
    [6, 'search-total', '0'], [6, 'search-selected', '-1'],
  ].slice(0, r.got.length));
  assert.equal(r.got.length, 24);
});

test('readScreen holds the scrollback that readText does not', () => {
  const r = scenario(`
    addon.init(() => {});
    addon.create(7, handle, frame, { command: 'seq 1 500; exec cat' });
    await until(() => (addon.readText(7) || '').includes('500'));
    const out = { text: addon.readText(7), screen: addon.readScreen(7) };
    addon.destroy(7);
    out.after = addon.readScreen(7);
    return out;`);
  const textRows = r.text.split('\n'), screenRows = r.screen.split('\n');
  assert.ok(screenRows.length > textRows.length + 400, `${screenRows.length} vs ${textRows.length}`);
  assert.deepEqual(screenRows.slice(0, 3), ['1', '2', '3']);
  assert.ok(!textRows.includes('1'));
  assert.ok(textRows.includes('500') && screenRows.includes('500'));
  assert.equal(r.after, null);
});

test('saveScrollback writes the screen with its colours and captures only its own file', () => {
  const r = scenario(`
    const { readFileSync } = require('node:fs');
    const got = [];
    addon.init((e) => got.push([e.type, e.value]));
    addon.create(8, handle, frame,
                 { command: "printf '\\\\033[31mred\\\\033[0m plain\\\\n'; seq 1 60; exec cat" });
    await until(() => (addon.readText(8) || '').includes('60'));
    const path = addon.saveScrollback(8);
    const content = readFileSync(path, 'utf8');
    // Outside saveScrollback the same file request is an ordinary open-url.
    const again = addon.bindingAction(8, 'write_screen_file:open,vt');
    await until(() => got.some((e) => e[0] === 'open-url'));
    addon.destroy(8);
    return { path, content, again, got, after: addon.saveScrollback(8) };`);
  assert.match(r.content, /\x1b\[[0-9;]*;31;[0-9;]*mred\x1b\[0;39;49m plain/);
  assert.match(r.content, /m1\x1b\[0m\n/);
  assert.match(r.content, /m60\x1b\[0m\n/);
  assert.equal(r.again, true);
  assert.deepEqual(r.got.filter((e) => e[0] === 'open-url').length, 1);
  assert.notEqual(r.got.find((e) => e[0] === 'open-url')[1], r.path);
  assert.equal(r.after, null);
});

// The PNG's width and height from its header.
function pngSize(b) {
  assert.deepEqual([...b.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

test('qrCode draws whole pixels per module within the size asked for', () => {
  // "hi" fits the smallest code (21 modules), the 20-byte link the next
  // (25); each has a quiet zone of 2 on each side.
  const r = scenario(`
    const b64 = (b) => (b ? b.toString('base64') : null);
    return {
      small512: b64(addon.qrCode('hi')), small10: b64(addon.qrCode('hi', 10)), small100: b64(addon.qrCode('hi', 100)),
      link512: b64(addon.qrCode('https://example.org/', 512)), huge: b64(addon.qrCode('hi', 1e12)),
      tooLong: b64(addon.qrCode('x'.repeat(5000))),
    };`);
  const size = (k) => pngSize(Buffer.from(r[k], 'base64'));
  assert.deepEqual(size('small512'), [500, 500]);  // 25 units, factor 20
  assert.deepEqual(size('small10'), [25, 25]);     // below one pixel a module: factor 1
  assert.deepEqual(size('small100'), [100, 100]);
  assert.deepEqual(size('link512'), [493, 493]);   // 29 units, factor 17
  assert.ok(size('huge')[0] <= 8192);
  assert.equal(r.tooLong, null);
});

test('sendText types into bash at its prompt, bracketed pastes on: the line runs; a drop is still a paste', () => {
  const r = scenario(`
    addon.init(() => {});
    addon.create(6, handle, frame, { command: 'exec bash --norc --noprofile -i', env: { PS1: 'P> ' } });
    // readline asks for bracketed pastes when it reads a line.
    await until(() => (addon.readText(6) || '').includes('P>') && addon.vtState(6).includes('\\x1b[?2004h'));
    addon.sendText(6, 'echo typed$((40+2))\\r');
    await until(() => /\\ntyped42\\n/.test(addon.readText(6)));
    // A dropped path is pasted: it waits at the prompt, not run.
    addon.dropForTest(6, ['/tmp/no such file']);
    await until(() => addon.readText(6).includes('file'));
    const text = addon.readText(6);
    addon.destroy(6);
    return text;`);
  assert.match(r, /P> echo typed\$\(\(40\+2\)\)\ntyped42\nP> \/tmp\/no\\ such\\ file/);
});
