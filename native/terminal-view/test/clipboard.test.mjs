// Clipboard requests of real programs, answered by resolveClipboard, with
// another X client checking the desktop's clipboard. Run on a private display
// by terminal_view_parts_test, which names that client in
// LUMVANE_CLIPBOARD_READER (its arguments joined by U+001F).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scenario } from './scenario.mjs';

const reader = (process.env.LUMVANE_CLIPBOARD_READER || '').split('\x1f');
assert.ok(process.env.DISPLAY && reader[0], 'a display and a clipboard reader');

// Inside a scenario: what the other client reads, or null when it reads nothing.
const readClipboard = `
  const { spawnSync } = require('node:child_process');
  const readClipboard = () => {
    const r = spawnSync(${JSON.stringify(reader[0])}, ${JSON.stringify(reader.slice(1))}, { encoding: 'utf8' });
    return r.status === 0 ? r.stdout : null;
  };`;
const osc52 = (text) => `\\\\033]52;c;${Buffer.from(text).toString('base64')}\\\\007`;

test('a write under "ask" waits for its answer: refused writes nothing, allowed writes exactly its text', () => {
  const r = scenario(`${readClipboard}
    const { writeFileSync } = require('node:fs');
    writeFileSync(home + '/ask.conf', 'clipboard-write = ask\\n');
    const got = [];
    addon.init((e) => got.push(e), home + '/ask.conf');
    addon.create(3, handle, frame,
                 { command: "printf '${osc52('refused')}${osc52('allowed "quote"\n\\back')}${osc52(Buffer.from([0xff, 0x41]))}'; exec cat" });
    await until(() => got.filter((e) => e.type === 'clipboard-confirm').length === 3);
    const before = readClipboard();
    addon.resolveClipboard(1, false);
    const refused = readClipboard();
    addon.resolveClipboard(2, true, true);
    const allowed = readClipboard();
    addon.resolveClipboard(1, true);  // answered already: nothing happens
    const again = readClipboard();
    // Text that is not UTF-8 empties the clipboard.
    addon.resolveClipboard(3, true);
    const invalid = readClipboard();
    addon.destroy(3);
    return { events: got.map((e) => [e.id, e.type, e.value]), before, refused, allowed, again, invalid };`);
  assert.deepEqual(r.events, [
    [3, 'clipboard-confirm', '{"request":1,"kind":"write","canRemember":false,"text":"refused"}'],
    [3, 'clipboard-confirm', '{"request":2,"kind":"write","canRemember":false,"text":"allowed \\"quote\\"\\n\\\\back"}'],
    [3, 'clipboard-confirm', '{"request":3,"kind":"write","canRemember":false,"text":"\uFFFDA"}'],
  ]);
  assert.equal(r.before, null);
  assert.equal(r.refused, null);
  assert.equal(r.allowed, 'allowed "quote"\n\\back');
  assert.equal(r.again, 'allowed "quote"\n\\back');
  assert.equal(r.invalid, '');
});

test("a program's read needs consent by default; remember answers the next one; pastes with line breaks ask", () => {
  const r = scenario(`${readClipboard}
    const { existsSync, writeFileSync } = require('node:fs');
    const got = [];
    addon.init((e) => got.push(e));
    const confirms = () => got.filter((e) => e.type === 'clipboard-confirm').map((e) => JSON.parse(e.value));
    // The write needs no consent by default; the reads do.
    const cmd = "printf '${osc52('clip text')}\\\\033]52;c;?\\\\007'; " +
                "while [ ! -e " + home + "/go ]; do sleep 0.05; done; printf '\\\\033]52;c;?\\\\007'; exec cat";
    addon.create(4, handle, frame, { command: cmd });
    await until(() => confirms().length === 1);
    const onClipboard = readClipboard();
    await new Promise((r) => setTimeout(r, 300));
    const unanswered = addon.readText(4);
    addon.resolveClipboard(1, true, true);
    await until(() => addon.readText(4).includes('52;c;'));
    writeFileSync(home + '/go', '');
    // Remembered: the second read is answered without asking.
    await until(() => (addon.readText(4).match(/52;c;Y2xpcCB0ZXh0/g) || []).length === 2);
    const shown = addon.readText(4);
    // A paste of text with a line break asks first.
    addon.create(5, handle, frame, { command: "printf '${osc52('one\ntwo')}'; exec cat" });
    await until(() => readClipboard() === 'one\\ntwo');
    addon.bindingAction(5, 'paste_from_clipboard');
    await until(() => confirms().length === 2);
    addon.resolveClipboard(2, true);
    await until(() => addon.readText(5).includes('two'));
    const pasted = addon.readText(5);
    addon.destroy(4);
    addon.destroy(5);
    return { confirms: confirms(), onClipboard, unanswered, shown, pasted };`);
  assert.deepEqual(r.confirms, [
    { request: 1, kind: 'read', canRemember: true, text: 'clip text' },
    { request: 2, kind: 'paste', canRemember: false, text: 'one\ntwo' },
  ]);
  assert.equal(r.onClipboard, 'clip text');
  assert.ok(!r.unanswered.includes('52;c;'), r.unanswered);
  assert.match(r.shown, /\^\[\]52;c;Y2xpcCB0ZXh0\^\[\\/);
  assert.match(r.pasted, /one\ntwo/);
});

test('requests are bounded per pane and go with their pane', () => {
  const r = scenario(`${readClipboard}
    const got = [];
    addon.init((e) => got.push(e));
    const confirms = (id) => got.filter((e) => e.type === 'clipboard-confirm' && e.id === id).map((e) => JSON.parse(e.value));
    addon.create(6, handle, frame,
                 { command: "printf '${osc52('held')}'; for i in $(seq 1 12); do printf '\\\\033]52;c;?\\\\007'; done; exec cat" });
    await until(() => confirms(6).length === 12);
    // The oldest four were refused to make room: answering them does nothing.
    for (const id of [1, 2, 3, 4, 12]) addon.resolveClipboard(id, true);
    await until(() => addon.readText(6).includes('52;c;'));
    await new Promise((r) => setTimeout(r, 300));
    const replies = (addon.readText(6).match(/52;c;aGVsZA==/g) || []).length;
    // A read still waiting when its pane goes is dropped with it.
    addon.create(7, handle, frame, { command: "printf '\\\\033]52;c;?\\\\007'; exec cat" });
    await until(() => confirms(7).length === 1);
    const id = confirms(7)[0].request;
    addon.destroy(7);
    addon.create(7, handle, frame, { command: 'exec cat' });
    addon.resolveClipboard(id, true);
    await new Promise((r) => setTimeout(r, 300));
    const afterDestroy = addon.readText(7);
    addon.destroy(6);
    addon.destroy(7);
    return { ids: confirms(6).map((c) => c.request), replies, id, afterDestroy };`);
  assert.deepEqual(r.ids, [...Array(12).keys()].map((i) => i + 1));
  assert.equal(r.replies, 1);
  assert.equal(r.id, 13);
  assert.ok(!r.afterDestroy.includes('52;c;'), r.afterDestroy);
});
