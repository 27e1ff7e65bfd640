// The addon loaded into Node: its exports, init, and the events of real
// terminals. State is process-wide, so each scenario runs in a Node of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scenario } from './scenario.mjs';

const kMethods = [
  'init', 'peerPid', 'create', 'setFrame', 'setVisible', 'focus', 'destroy', 'setAppFocus', 'sendText',
  'dropForTest', 'readText', 'readScreen', 'vtState', 'resolveClipboard', 'setKeybinds', 'firstResponder',
  'surfaceSize', 'sendKey', 'qrCode', 'focusShell', 'bindingAction', 'saveScrollback', 'simulateKey',
  'simulateRightClick',
];

test('the module sets its 24 methods in order', () => {
  const r = scenario(`return Object.keys(addon).map((k) => [k, typeof addon[k]]);`);
  assert.deepEqual(r, kMethods.map((k) => [k, 'function']));
});

test('before init: create gives false, per-pane methods their absent results', () => {
  const r = scenario(`
    return {
      create: addon.create(1, handle, frame),
      readText: addon.readText(1), vtState: addon.vtState(1), size: addon.surfaceSize(1),
      binding: addon.bindingAction(1, 'select_all'), send: addon.sendKey(1, 38, 0, 97, 'a'),
      destroy: addon.destroy(1),
    };`);
  assert.deepEqual(r, { create: false, readText: null, vtState: null, size: null, binding: false, send: false });
});

test('a wrongly typed argument throws after the method did its work', () => {
  const r = scenario(`
    let threw = null;
    try { addon.readText('seven'); } catch (e) { threw = e.message; }
    // The id reads as 0: pane 0 has no view.
    return { threw };`);
  assert.match(r.threw, /number/i);
});

test('init twice: true both times, the first listener keeps the events', () => {
  const r = scenario(`
    const first = [], second = [];
    const a = addon.init((e) => first.push(e));
    const b = addon.init((e) => second.push(e));
    const made = addon.create(3, handle, frame, { command: "printf '\\\\033]2;hello\\\\007'; sleep 20" });
    await until(() => first.length > 0);
    await sleep(100);
    addon.destroy(3);
    return { a, b, made, first: first.map((e) => [e.id, e.type, e.value]), second: second.length };`);
  assert.deepEqual(r, { a: true, b: true, made: true, first: [[3, 'title', 'hello']], second: 0 });
});

test('init with a listener that is no function throws, yet makes the app', () => {
  const r = scenario(`
    let threw = false;
    try { addon.init(42); } catch (e) { threw = true; }
    const again = addon.init(() => { throw new Error('never called'); });
    const made = addon.create(1, handle, frame, { command: "printf '\\\\033]2;x\\\\007'; sleep 20" });
    await sleep(500);
    addon.destroy(1);
    return { threw, again, made };`);
  assert.deepEqual(r, { threw: true, again: true, made: true });
});

test('events arrive after the call, one at a time, in order', () => {
  const r = scenario(`
    const got = [];
    let during = null;
    addon.init((e) => got.push(e));
    const cmd = "for i in 1 2 3 4 5; do printf '\\\\033]777;notify;n%s;b\\\\007' $i; done; printf '\\\\007'; " +
                "printf '\\\\033]7;file://h/tmp/x%%20y\\\\007'; sleep 20";
    addon.create(9, handle, frame, { command: cmd });
    addon.focus(9);
    during = got.length;
    await until(() => got.length >= 8);
    addon.destroy(9);
    await sleep(50);
    return { during, got: got.map((e) => [e.id, e.type, e.value]), keys: Object.keys(got[0]) };`);
  assert.equal(r.during, 0);
  assert.deepEqual(r.keys, ['id', 'type', 'value']);
  assert.deepEqual(r.got, [
    [9, 'focus', '1'],
    ...[1, 2, 3, 4, 5].map((i) => [9, 'notification', `{"title":"n${i}","body":"b"}`]),
    [9, 'bell', ''],
    [9, 'pwd', '/tmp/x y'],
    [9, 'focus', '0'],
  ]);
});

test('jsonEscape in notification values', () => {
  const cases = [
    ['plain', 'plain'],
    ['a"b', 'a\\"b'],
    ['back\\slash', 'back\\\\slash'],
    ['tab\there', 'tab\\there'],
    ['ctl\x01x\x1f', 'ctl\\u0001x\\u001f'],
    ['grüße 中', 'grüße 中'],
    ['', ''],
  ];
  const env = Object.fromEntries(cases.map(([t], i) => [`T${i}`, t]));
  const r = scenario(`
    const got = [];
    addon.init((e) => { if (e.type === 'notification') got.push(e.value); });
    const cmd = 'for i in ${cases.map((_, i) => i).join(' ')}; do eval "t=\\\\$T$i"; ' +
                'printf "\\\\033]777;notify;%s;body\\\\007" "$t"; done; sleep 20';
    addon.create(2, handle, frame, { command: cmd, env: ${JSON.stringify(env)} });
    await until(() => got.length >= ${cases.length});
    addon.destroy(2);
    return got;`);
  assert.deepEqual(r, cases.map(([, want]) => `{"title":"${want}","body":"body"}`));
});

test('a pane: text in, screen, VT state and binding actions out', () => {
  const r = scenario(`
    addon.init(() => {});
    addon.create(4, handle, frame, { command: 'for i in $(seq 1 40); do echo row$i; done; exec cat', env: { A: 1, B: null } });
    await until(() => (addon.readText(4) || '').includes('row40'));
    addon.sendText(4, 'typed\\n');
    await until(() => addon.readText(4).includes('typed'));
    const vt = addon.vtState(4);
    const out = {
      screenHasRow1: addon.readScreen(4).startsWith('row1\\n'),
      viewHasRow1: addon.readText(4).startsWith('row1\\n'),
      vtHasRow1: vt.includes('row1\\x1b'), vtHasRow40: vt.includes('row40'),
      size: addon.surfaceSize(4),
      unknownAction: addon.bindingAction(4, 'no_such_action'),
      selectAll: addon.bindingAction(4, 'select_all'),
    };
    addon.destroy(4);
    out.afterDestroy = addon.readText(4);
    return out;`);
  assert.deepEqual(r, {
    screenHasRow1: true, viewHasRow1: false, vtHasRow1: false, vtHasRow40: true,
    size: { columns: 91, rows: 25, cellWidth: 7, cellHeight: 15 },
    unknownAction: false, selectAll: true, afterDestroy: null,
  });
});
