// agentTools and agentModels from the page in headless Chromium, against the real page host and its
// Bridge, with fake agent programs (Tests/Agents/fixtures/fake-agent.js) in the host's HOME.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall } from '../account/session.mjs';

const FAKE = join(dirname(fileURLToPath(import.meta.url)), '../../Agents/fixtures/fake-agent.js');
let browser, program, win, page, home, bin;

function install(name, answers) {
    const program = join(bin, name);
    rmSync(program, { force: true });
    copyFileSync(FAKE, program);
    writeFileSync(program + '.json', JSON.stringify(answers), { mode: 0o644 });
    chmodSync(program, 0o755);
    return program + '.log';
}
const starts = (log) => { try { return readFileSync(log, 'utf8').split('\n').filter((l) => l.includes('"kind":"start"')).length; } catch { return 0; } };

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-agents-'));
    bin = join(home, 'home', '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_')));
    program = startProgram({ env: { ...env, HOME: join(home, 'home'), PATH: '/usr/bin:/bin' } });
    const account = await program.ask({ op: 'libraryAccount', releases: [] });
    assert.equal(account.signIn, '');
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win, { width: 1000, height: 700 }));
});
after(async () => { await browser?.close(); await program?.close(); rmSync(home, { recursive: true, force: true }); });

test('the page hears which agent programs are here, with the hints, and quick looks start nothing', async () => {
    const claudeLog = install('claude', { version: '2.1.99', signedIn: true });
    const tools = await nativeCall(page, win, 'agentTools', true);
    assert.equal(tools.ok, true);
    assert.equal(tools.sandboxed, false);
    assert.deepEqual(tools.tools.map((t) => [t.id, t.found, t.version, t.tooOld, t.signedIn, t.min, t.hint]), [
        ['claude', true, '2.1.99', true, false, '2.1.200', 'Update Claude Code to 2.1.200 or newer, then open this again.'],
        ['codex', false, '', false, false, '0.134.0', 'Install Codex from developers.openai.com/codex/cli, then open this again.'],
    ]);
    assert.equal(starts(claudeLog), 1);
    assert.deepEqual(await nativeCall(page, win, 'agentTools', false, 'quick'), tools);
    assert.deepEqual(await nativeCall(page, win, 'agentModels', 'claude'), { ok: false, code: 'missing', error: 'not on this computer' });

    // Codex appears (signed out): the quick look probes again. Claude's update shows on a forced look.
    const codexLog = install('codex', { version: '0.134.0', signedIn: false,
        models: [{ model: 'gpt-5', displayName: 'GPT-5', isDefault: true, supportedReasoningEfforts: [{ reasoningEffort: 'low' }, { reasoningEffort: '--x' }] }] });
    const quick = await nativeCall(page, win, 'agentTools', false, 'quick');
    assert.deepEqual(quick.tools[1], { id: 'codex', name: 'Codex', found: true, version: '0.134.0', tooOld: false, signedIn: false, min: '0.134.0',
        hint: 'Open a terminal, type codex login and sign in. Then open this again.' });
    assert.equal(starts(codexLog), 2);
    install('claude', { version: '2.1.300', signedIn: false });
    const forced = await nativeCall(page, win, 'agentTools', true);
    assert.equal(forced.tools[0].hint, 'Open a terminal, type claude and sign in. Then open this again.');

    const models = await nativeCall(page, win, 'agentModels', 'codex');
    assert.deepEqual(models, { ok: true, models: [{ id: 'gpt-5', name: 'GPT-5', efforts: ['low'], effort: true, isDefault: true }] });
});
