// Sounds dragged out of a plug-in's screen: only from the screen that asked, only a ready export, the
// area clipped to the frame, and never more than eight refusals a second before the native side is asked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const { screenExportMessage } = await import(PAGE + 'features/screenexport/screenexport.js');

test('export drags: not ready or unknown ones are dropped, the ninth in a second asks nothing, a ready one is clipped to the frame', async () => {
    const calls = [];
    S.setBridge({ call(name, ...args) { calls.push([name, ...args]); return Promise.resolve({ ok: true }); } });
    S.setState({ bridge: 31, rack: { sel: 1 }, exports: [{ id: 'take', name: 'Take', ready: false, seconds: 2 }, { id: 'loop', name: 'Loop', ready: true, seconds: 1 }], library: [], status: {}, settings: {}, account: {} });
    const frame = { getBoundingClientRect: () => ({ left: 100, top: 50, right: 400, bottom: 250, width: 300, height: 200 }) };
    const posted = [];
    screenExportMessage({ type: 'exportUi' }, (m) => posted.push(m), frame, () => true);
    assert.deepEqual(posted.slice(0, 2), [{ type: 'exportHost', ok: true }, { type: 'exports', list: [{ id: 'take', name: 'Take', ready: false, seconds: 2 }, { id: 'loop', name: 'Loop', ready: true, seconds: 1 }] }]);
    await screenExportMessage({ type: 'exportDrag', id: 'loop', name: 'x', x: 10, y: 10, w: 20, h: 20 }, null, { getBoundingClientRect: frame.getBoundingClientRect }, () => true);
    assert.equal(calls.length, 0, 'from another frame');
    for (let i = 0; i < 8; i++) await screenExportMessage({ type: 'exportDrag', id: i % 2 ? 'take' : 'Bad id', x: 0, y: 0, w: 10, h: 10 }, null, frame, () => true);
    await screenExportMessage({ type: 'exportDrag', id: 'loop', name: 'Loop.wav', x: -20, y: 150, w: 100, h: 100 }, null, frame, () => true);
    assert.equal(calls.length, 0, 'the ninth refusal within a second asks nothing');
    await new Promise((r) => setTimeout(r, 1050));
    await screenExportMessage({ type: 'exportDrag', id: 'loop', name: 'Loop.wav', x: -20, y: 150, w: 100, h: 100 }, null, frame, () => true);
    assert.deepEqual(calls, [['screenDragOut', 1, 'loop', 'Loop.wav', 100, 200, 80, 50]]);
    screenExportMessage({ type: 'exportUi' }, () => {}, frame, () => false);
});
