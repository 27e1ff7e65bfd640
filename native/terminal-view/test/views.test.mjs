// The pane views on a real X desktop: windows, focus, keyboard, mouse,
// drops and drawing, checked with the X tools a person would use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, scenario } from './scenario.mjs';

const peer = process.env.LUMVANE_DESKTOP_PEER;

test('create makes a child window at the frame; setFrame, setVisible, create again and destroy follow it', () => {
  const r = scenario(`
    listen();
    const before = children().length;
    const made = addon.create(5, handle, { x: 10, y: 20, width: 300, height: 200 }, { command: 'exec cat' });
    const [first] = children().slice(before);
    addon.setFrame(5, { x: 40, y: 50, width: 320, height: 240 });
    const moved = children().find((c) => c.id === first.id);
    const size = addon.surfaceSize(5);
    addon.setVisible(5, false);
    const hidden = mapState(first.id);
    addon.setVisible(5, true);
    const shown = mapState(first.id);
    // The same pane id again: the old window goes before the new one comes.
    const again = addon.create(5, handle, { x: 0, y: 0, width: 100, height: 100 }, { command: 'exec cat' });
    const afterAgain = children().slice(before);
    addon.destroy(5);
    const afterDestroy = children().length - before;
    return {
      made, first: { ...first, id: 0 }, moved: { ...moved, id: 0 }, size, hidden, shown, again,
      replaced: afterAgain.length === 1 && afterAgain[0].id !== first.id,
      afterDestroy,
      absent: [addon.readText(5), addon.surfaceSize(5), addon.sendKey(5, 38, 0, 97, 'a'), addon.dropForTest(5, ['/x'])],
    };`);
  assert.deepEqual(r, {
    made: true,
    first: { id: 0, width: 300, height: 200, x: 10, y: 20 },
    moved: { id: 0, width: 320, height: 240, x: 40, y: 50 },
    size: { columns: 45, rows: 16, cellWidth: 7, cellHeight: 15 },
    hidden: 'IsUnMapped', shown: 'IsViewable', again: true, replaced: true, afterDestroy: 0,
    absent: [null, null, false, false],
  });
});

test('handles from JavaScript are checked: a clear error, never a crash', () => {
  const r = scenario(`
    listen();
    const frame = { x: 0, y: 0, width: 200, height: 100 };
    const thrown = (f) => { try { f(); return null; } catch (e) { return e.message; } };
    const before = children().length;
    const out = {
      short: thrown(() => addon.create(1, Buffer.alloc(4), frame)),
      notBuffer: thrown(() => addon.create(1, 'window', frame)),
      noWindow: thrown(() => addon.create(1, handleOf(0x1ffffff0), frame)),
      zero: thrown(() => addon.create(1, Buffer.alloc(8), frame)),
    };
    out.made = children().length - before;
    addon.create(2, handle, frame, { command: 'exec cat' });
    const pane = children().slice(before)[0].id;
    out.nested = thrown(() => addon.create(3, handleOf(pane), frame));
    out.responderShort = thrown(() => addon.firstResponder(Buffer.alloc(2)));
    out.responderNoWindow = thrown(() => addon.firstResponder(handleOf(0x1ffffff0)));
    addon.destroy(2);
    // A destroyed pane and one never made: nothing happens, nothing throws.
    out.gone = thrown(() => {
      for (const id of [2, 77]) {
        addon.setFrame(id, frame); addon.setVisible(id, true); addon.focus(id); addon.destroy(id);
        addon.simulateKey(id, 38, 'a', 'a', 0); addon.simulateRightClick(id);
      }
    });
    out.left = children().length - before;
    return out;`);
  assert.match(r.short, /buffer of at least 8 bytes/);
  assert.match(r.notBuffer, /buffer of at least 8 bytes/);
  assert.match(r.noWindow, /names no window/);
  assert.match(r.zero, /names no window/);
  assert.equal(r.made, 0);
  assert.match(r.nested, /pane's own view/);
  assert.match(r.responderShort, /buffer/);
  assert.match(r.responderNoWindow, /names no window/);
  assert.equal(r.gone, null);
  assert.equal(r.left, 0);
});

test('focus follows the keyboard: focus, another pane, hiding and destroying; firstResponder names our class', () => {
  const r = scenario(`
    listen();
    const frame = { x: 0, y: 0, width: 200, height: 100 };
    addon.create(20, handle, frame, { command: 'exec cat' });
    addon.create(21, handle, { ...frame, y: 100 }, { command: 'exec cat' });
    const out = { none: addon.firstResponder(handle) };
    addon.focus(20);
    out.first = addon.firstResponder(handle);
    addon.focus(21);
    addon.setVisible(21, false);
    out.hidden = addon.firstResponder(handle);
    addon.setVisible(21, true);
    addon.focus(20);
    addon.destroy(20);
    await sleep(300);  // reports of the X server come in meanwhile
    addon.destroy(21);
    await sleep(100);
    out.events = events.filter((e) => e[1] === 'focus');
    return out;`);
  assert.deepEqual(r, {
    none: 'PaintWindow',
    first: 'LumvaneTerminalView',
    hidden: 'PaintWindow',
    events: [[20, 'focus', '1'], [20, 'focus', '0'], [21, 'focus', '1'], [21, 'focus', '0'],
             [20, 'focus', '1'], [20, 'focus', '0']],
  });
});

test('typing with xdotool reaches the shell; a claimed combo gives "keybind" and the shell sees nothing', () => {
  const r = scenario(`
    listen();
    addon.create(7, handle, { x: 0, y: 0, width: 640, height: 384 }, { env: { PS1: 'P> ' } });
    await until(() => (addon.readText(7) || '').includes('P>'));
    addon.focus(7);
    run('xdotool', 'type', '--delay', '30', 'echo hi');
    run('xdotool', 'key', 'Return');
    await until(() => /\\nhi\\n/.test(addon.readText(7)));
    addon.setKeybinds(['ctrl+t', 'cmd+k', 'ctrl+shift+tab']);
    run('xdotool', 'key', 'ctrl+t', 'super+k', 'ctrl+shift+Tab');
    run('xdotool', 'type', '--delay', '30', 'echo A$((40+2))');
    run('xdotool', 'key', 'Return');
    await until(() => addon.readText(7).includes('\\nA42'));
    // Released again, the combo reaches the shell, which shows ^T or fails the command.
    addon.setKeybinds([]);
    run('xdotool', 'key', 'ctrl+t');
    run('xdotool', 'type', '--delay', '30', 'echo x');
    run('xdotool', 'key', 'Return');
    await until(() => /not found|\\^T/.test(addon.readText(7)));
    const text = addon.readText(7);
    addon.destroy(7);
    return { text, keybinds: events.filter((e) => e[1] === 'keybind') };`);
  assert.match(r.text, /P> echo hi\nhi\n/);
  assert.match(r.text, /P> echo A\$\(\(40\+2\)\)\nA42\n/);
  assert.doesNotMatch(r.text.split('A42')[0], /\^T/);
  assert.deepEqual(r.keybinds, [[7, 'keybind', 'ctrl+t'], [7, 'keybind', 'cmd+k'], [7, 'keybind', 'ctrl+shift+tab']]);
});

test('sendKey and simulateKey take X11 key codes', () => {
  const r = scenario(`
    listen();
    addon.create(12, handle, { x: 0, y: 0, width: 640, height: 384 }, { command: 'stty -echo; exec cat -v' });
    await sleep(300);
    const sent = addon.sendKey(12, 38, 1, 97, 'A');  // shift and the a key
    addon.sendKey(12, 36, 0, 13);  // Return
    await until(() => (addon.readText(12) || '').includes('A'));
    addon.simulateKey(12, 53, 'x', 'x', 0);
    addon.simulateKey(12, 42, '\\x07', 'g', 0x40000);   // control-g: the letter, and ctrl
    addon.simulateKey(12, 111, '\\uF700', '\\uF700', 0);  // up: no text, the key's own sequence
    addon.simulateKey(12, 56, 'b', 'b', 0x80000);  // option-b: an escape, then b
    addon.simulateKey(12, 36, '\\r', '\\r', 0);
    await until(() => addon.readText(12).includes('x^G'));
    addon.setKeybinds(['cmd+t']);
    addon.simulateKey(12, 28, 't', 't', 0x100000);
    addon.simulateKey(12, 28, 't', 't', 0x140000);  // ctrl+cmd+t is not claimed
    await sleep(200);
    const out = { sent, text: addon.readText(12), events: events.filter((e) => e[1] !== 'title') };
    addon.destroy(12);
    return out;`);
  assert.equal(r.sent, true);
  assert.equal(r.text, 'A\nx^G^[[A^[b');
  assert.deepEqual(r.events, [[12, 'focus', '1'], [12, 'keybind', 'cmd+t']]);
});

test('a right click the terminal does not take gives "context-menu"; one it takes gives nothing', () => {
  const r = scenario(`
    listen();
    addon.create(8, handle, { x: 100, y: 50, width: 400, height: 300 }, { command: 'echo some text; exec cat' });
    await until(() => (addon.readText(8) || '').includes('some'));
    const win = children().find((c) => c.x === 100).id;
    run('xdotool', 'mousemove', '--window', String(win), '30', '40', 'click', '3');
    await until(() => events.some((e) => e[1] === 'context-menu'));
    addon.simulateRightClick(8);
    addon.bindingAction(8, 'select_all');
    addon.simulateRightClick(8);
    await until(() => events.filter((e) => e[1] === 'context-menu').length >= 3);
    // A program that takes the mouse gets the click instead.
    addon.create(9, handle, { x: 0, y: 400, width: 200, height: 100 },
                 { command: "printf '\\\\033[?1000h'; exec cat" });
    await sleep(500);
    addon.simulateRightClick(9);
    await sleep(300);
    addon.destroy(8);
    addon.destroy(9);
    return events.filter((e) => e[1] === 'context-menu');`);
  assert.deepEqual(r, [[8, 'context-menu', '130,90,0'], [8, 'context-menu', '300,200,0'],
                       [8, 'context-menu', '300,200,1']]);
});

test('a drop pastes shell-escaped paths at the prompt', () => {
  const r = scenario(`
    listen();
    addon.create(10, handle, { x: 0, y: 0, width: 640, height: 384 }, { env: { PS1: 'P> ' } });
    await until(() => (addon.readText(10) || '').includes('P>'));
    const one = addon.dropForTest(10, ['/tmp/a b(1).txt']);
    await until(() => addon.readText(10).includes('txt'));
    const atPrompt = addon.readText(10).split('\\n').find((l) => l.startsWith('P> '));
    addon.sendKey(10, 22, 0, 0x7f);  // rub the line out again: backspaces
    for (let i = 0; i < 20; i++) addon.sendKey(10, 22, 0, 0x7f);
    const two = addon.dropForTest(10, ['/tmp/x', '/tmp/y z'], 'and text');
    await until(() => addon.readText(10).includes('and text'));
    const second = addon.readText(10).split('\\n').find((l) => l.includes('and text'));
    const out = { one, atPrompt, two, second, none: addon.dropForTest(10, []), unknown: addon.dropForTest(99, ['/a']) };
    addon.destroy(10);
    return out;`);
  assert.deepEqual(r, {
    one: true, atPrompt: 'P> /tmp/a\\ b\\(1\\).txt', two: true, second: 'P> /tmp/x /tmp/y\\ z and text',
    none: false, unknown: false,
  });
});

test("the pane draws its shell's prompt and cursor (a picture of the window)", () => {
  const r = scenario(`
    listen();
    addon.create(11, handle, { x: 0, y: 0, width: 400, height: 200 }, { env: { PS1: 'READY> ' } });
    await until(() => (addon.readText(11) || '').includes('READY>'));
    addon.focus(11);
    await sleep(500);
    const win = children().find((c) => c.width === 400 && c.height === 200).id;
    const shot = require('node:child_process').execFileSync('xwd', ['-silent', '-id', String(win)]);  // XGetImage
    // XWD: a header of big-endian words, the colour map, then the pixels.
    const word = (i) => shot.readUInt32BE(i * 4);
    const [headerSize, width, height, byteOrder, bpp, bytesPerLine, ncolors] =
      [word(0), word(4), word(5), word(7), word(11), word(12), word(19)];
    const pixel = (x, y) => {
      const at = headerSize + ncolors * 12 + y * bytesPerLine + x * (bpp / 8);
      return (byteOrder === 0 ? shot.readUInt32LE(at) : shot.readUInt32BE(at)) & 0xffffff;
    };
    if (process.env.LUMVANE_VIEW_SHOT) {
      // The picture as a PNG, to look at by hand.
      const zlib = require('node:zlib');
      const rows = [];
      for (let y = 0; y < height; y++) {
        const row = Buffer.alloc(1 + width * 3);
        for (let x = 0; x < width; x++) row.writeUIntBE(pixel(x, y), 1 + x * 3, 3);
        rows.push(row);
      }
      const chunk = (type, data) => {
        const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
        const body = Buffer.concat([Buffer.from(type), data]);
        const crc = Buffer.alloc(4); crc.writeUInt32BE(zlib.crc32(body));
        return Buffer.concat([len, body, crc]);
      };
      const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = 8; ihdr[9] = 2;
      require('node:fs').writeFileSync(process.env.LUMVANE_VIEW_SHOT, Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
        chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]));
    }
    const size = addon.surfaceSize(11);
    const cw = size.cellWidth, ch = size.cellHeight;
    let lit = 0;
    for (let y = 0; y < ch; y++) for (let x = 0; x < 6 * cw; x++) if ((pixel(x, y) & 0xff) > 0x80) lit++;
    let litBelow = 0;
    for (let y = 3 * ch; y < 4 * ch; y++) for (let x = 0; x < 20 * cw; x++) if (pixel(x, y) !== 0x1c1c1c) litBelow++;
    const out = {
      width, height, lit: lit > 30, litBelow,
      corner: pixel(width - 2, height - 2).toString(16),
      cursor: pixel(7 * cw + (cw >> 1), ch >> 1).toString(16),
      pastPrompt: pixel(20 * cw + 2, ch >> 1).toString(16),
    };
    addon.destroy(11);
    return out;`);
  assert.deepEqual(r, { width: 400, height: 200, lit: true, litBelow: 0, corner: '1c1c1c', cursor: 'd8d8d8',
                        pastPrompt: '1c1c1c' });
});

test('the mouse through XInput2: the wheel scrolls back and forth, a drag selects', () => {
  const r = scenario(`
    listen();
    addon.create(13, handle, { x: 0, y: 0, width: 400, height: 150 },
                 { command: 'for i in $(seq 1 60); do echo line$i; done; exec cat' });
    await until(() => (addon.readText(13) || '').includes('line60'));
    const win = String(children().find((c) => c.width === 400 && c.height === 150).id);
    run('xdotool', 'mousemove', '--window', win, '50', '50', 'click', '--repeat', '3', '--delay', '50', '4');
    await until(() => !addon.readText(13).includes('line60'));
    const back = addon.readText(13).split('\\n')[0];
    run('xdotool', 'click', '--repeat', '3', '--delay', '50', '5');
    await until(() => addon.readText(13).includes('line60'));
    run('xdotool', 'mousemove', '--window', win, '3', '20', 'mousedown', '1');
    run('xdotool', 'mousemove', '--window', win, '60', '20', 'mouseup', '1');
    await sleep(300);
    addon.simulateRightClick(13);
    await until(() => events.some((e) => e[1] === 'context-menu'));
    addon.destroy(13);
    await sleep(100);
    return { back, menu: events.filter((e) => e[1] !== 'title') };`);
  assert.equal(r.back, 'line43');  // line52 to the empty last row shown, nine rows back: three a click
  assert.deepEqual(r.menu, [[13, 'focus', '1'], [13, 'context-menu', '200,75,1'], [13, 'focus', '0']]);
});

test('files dragged from another program (XDND) are pasted as escaped paths; other types are refused', () => {
  const source = process.env.LUMVANE_XDND_SOURCE;
  assert.ok(source, 'LUMVANE_XDND_SOURCE names the drag source');
  const r = scenario(`
    listen();
    addon.create(14, handle, { x: 0, y: 0, width: 640, height: 384 }, { env: { PS1: 'P> ' } });
    await until(() => (addon.readText(14) || '').includes('P>'));
    const win = String(children().find((c) => c.width === 640 && c.height === 384).id);
    const files = await runAsync(${JSON.stringify(source)}, win, 'text/uri-list',
                      '# a comment\\r\\nfile:///tmp/a%20b(1).txt\\r\\nfile:///tmp/c\\r\\n');
    await until(() => addon.readText(14).includes('/tmp/c'));
    const line = addon.readText(14).split('\\n').find((l) => l.startsWith('P> '));
    const image = await runAsync(${JSON.stringify(source)}, win, 'image/png', 'not text');
    addon.destroy(14);
    return { files, line, image };`);
  assert.deepEqual(r, { files: 'finished 1 XdndActionCopy\n', line: 'P> /tmp/a\\ b\\(1\\).txt /tmp/c', image: 'refused\n' });
});

test('the pointer over a pane: the I-beam over text, then the hand, the arrow and the I-beam as the program asks', () => {
  assert.ok(peer, 'LUMVANE_DESKTOP_PEER names the other X client');
  const r = scenario(`
    listen();
    // The cursors by their pixels, as another client sees them.
    const prints = Object.fromEntries(run(${JSON.stringify(peer)}, 'cursor-shapes').trim().split('\\n')
      .map((l) => l.split(' ').reverse()));
    const shown = () => prints[run(${JSON.stringify(peer)}, 'cursor').trim()] || 'other';
    run('xdotool', 'mousemove', '--window', '${appWindow}', '60', '40');
    // Made under the pointer: entering over text asks for the I-beam.
    addon.create(15, handle, { x: 0, y: 0, width: 400, height: 200 },
                 { command: "stty -echo; while read s; do printf '\\\\033]22;%s\\\\007' \\"$s\\"; done" });
    await until(() => shown() === 'xterm');
    const seen = [];
    for (const shape of ['pointer', 'default', 'text', 'wait', 'pointer']) {
      const before = shown();
      addon.sendText(15, shape + '\\r');
      const end = Date.now() + 5000;
      while (shown() === before && Date.now() < end) await sleep(20);
      seen.push([shape, shown()]);
    }
    addon.destroy(15);
    return { seen, events: events.filter((e) => e[1] !== 'title') };`);
  // An unknown shape ("wait") is the arrow; no shape raises an event.
  assert.deepEqual(r, {
    seen: [['pointer', 'hand2'], ['default', 'left_ptr'], ['text', 'xterm'], ['wait', 'left_ptr'], ['pointer', 'hand2']],
    events: [],
  });
});

test('focusShell gives the keyboard to the render view of the first web contents window, and looks no further', () => {
  assert.ok(peer, 'LUMVANE_DESKTOP_PEER names the other X client');
  // Each case: the stand-ins for the app's views (PLACE:CLASS, desktop_peer's
  // form) and which of them gets the keyboard (null: the pane keeps it).
  const cases = [
    { name: 'found depth first, past a render view outside web contents',
      views: ['-:Other', '0:RenderWidgetHostViewCocoa', '-:WebContentsViewCocoa', '2:Box',
              '3:RenderWidgetHostViewCocoa', '2:RenderWidgetHostViewCocoa', '-:WebContentsViewCocoa',
              '6:RenderWidgetHostViewCocoa'],
      focused: 4 },
    { name: 'the first web contents window holds none, a later one does',
      views: ['-:WebContentsViewCocoa', '0:Box', '-:WebContentsViewCocoa', '2:RenderWidgetHostViewCocoa'],
      focused: null },
    { name: 'no web contents window', views: ['-:Other', '0:RenderWidgetHostViewCocoa'], focused: null },
  ];
  const r = scenario(`
    listen();
    const { spawn } = require('node:child_process');
    // The stand-ins live while their client runs; their ids, in order.
    const standIns = (views) => new Promise((resolve, reject) => {
      const p = spawn(${JSON.stringify(peer)}, ['windows', '${appWindow}', ...views], { stdio: ['pipe', 'pipe', 'inherit'] });
      let out = '';
      p.on('error', reject);
      p.stdout.on('data', (b) => {
        out += b;
        const ids = out.split('\\n').filter(Boolean).map(Number);
        if (ids.length === views.length) resolve({ ids, end: () => new Promise((r) => { p.on('exit', r); p.stdin.end(); }) });
      });
    });
    const focusNow = () => Number(run('xdotool', 'getwindowfocus', '-f').trim());
    const results = [];
    for (const c of ${JSON.stringify(cases)}) {
      const known = new Set(children().map((w) => w.id));
      addon.create(30, handle, { x: 200, y: 200, width: 200, height: 100 }, { command: 'exec cat' });
      const pane = children().find((w) => !known.has(w.id)).id;
      addon.focus(30);
      await sleep(100);
      const views = await standIns(c.views);
      events.length = 0;
      const found = addon.focusShell(handle);
      const focus = focusNow();
      const responder = addon.firstResponder(handle);
      const again = addon.focusShell(handle);
      const focusAgain = focusNow();
      await sleep(200);  // reports of the X server come in meanwhile
      results.push({
        name: c.name, found, again, responder,
        focused: focus === pane ? 'pane' : views.ids.indexOf(focus),
        focusedAgain: focusAgain === pane ? 'pane' : views.ids.indexOf(focusAgain),
        events: events.filter((e) => e[1] === 'focus'),
      });
      await views.end();
      addon.destroy(30);
    }
    return results;`);
  assert.deepEqual(r, cases.map((c) => c.focused === null
    ? { name: c.name, found: false, again: false, responder: 'LumvaneTerminalView', focused: 'pane',
        focusedAgain: 'pane', events: [] }
    : { name: c.name, found: true, again: true, responder: 'RenderWidgetHostViewCocoa', focused: c.focused,
        focusedAgain: c.focused, events: [[30, 'focus', '0']] }));
});

test('a right click leaves the keyboard where it was, on the focused pane or another: a claimed combo still gives "keybind"', () => {
  const r = scenario(`
    listen();
    const shell = { command: 'stty -echo; echo ready; exec cat -v' };
    addon.create(16, handle, { x: 0, y: 0, width: 400, height: 200 }, shell);
    addon.create(18, handle, { x: 0, y: 250, width: 400, height: 200 }, shell);
    await until(() => [16, 18].every((id) => (addon.readText(id) || '').includes('ready')));
    const win = (y) => String(children().find((c) => c.width === 400 && c.y === y).id);
    addon.setKeybinds(['ctrl+t']);
    run('xdotool', 'mousemove', '--window', win(0), '50', '50', 'click', '1');
    await until(() => events.some((e) => e[1] === 'focus'));
    const menus = () => events.filter((e) => e[1] === 'context-menu').length;
    run('xdotool', 'click', '3');
    await until(() => menus() === 1);
    run('xdotool', 'mousemove', '--window', win(250), '50', '50', 'click', '3');
    await until(() => menus() === 2);
    // The window manager has seen the clicks once it has answered a request
    // sent after them.
    run('wmctrl', '-i', '-r', '${appWindow}', '-b', 'add,above');
    await until(() => run('xprop', '-id', '${appWindow}', '_NET_WM_STATE').includes('ABOVE'));
    const responder = addon.firstResponder(handle);
    run('xdotool', 'key', 'ctrl+t');
    run('xdotool', 'type', 'x');
    run('xdotool', 'key', 'Return');
    await until(() => addon.readText(16).includes('x'));
    const out = { responder, text: addon.readText(16), other: addon.readText(18),
                  events: events.filter((e) => e[1] !== 'title') };
    addon.destroy(16);
    addon.destroy(18);
    return out;`);
  assert.deepEqual(r, {
    responder: 'LumvaneTerminalView',
    text: 'ready\nx',
    other: 'ready',
    events: [[16, 'focus', '1'], [16, 'context-menu', '50,50,0'], [18, 'context-menu', '50,300,0'],
             [16, 'keybind', 'ctrl+t']],
  });
});
