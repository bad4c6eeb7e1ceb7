// A server program whose build folder lacks the page's live-channel client:
// the page says it has no live connection, and a test on the simulated lab
// is still driven to its end, the state coming by polling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStation } from './page_harness.mjs';
import { startLab, standInBrowser, labResources, labAddresses } from '../integration/lab_harness.mjs';
import { BIN_DIR, treeWith } from '../integration/server_harness.mjs';

// The server program in a folder of its own, beside the build's files but
// the client: the build as it is without the npm package.
function programWithoutClient(dir) {
    const bin = path.join(dir, 'bin');
    const built = path.join(dir, 'share', 'kesta');
    fs.mkdirSync(bin, { recursive: true });
    fs.mkdirSync(built, { recursive: true });
    fs.copyFileSync(path.join(BIN_DIR, 'kesta-server'), path.join(bin, 'kesta-server'));
    fs.chmodSync(path.join(bin, 'kesta-server'), 0o755);
    const ours = path.join(BIN_DIR, '..', 'share', 'kesta');
    for (const name of fs.readdirSync(ours).filter((n) => n !== 'socket.io'))
        fs.symlinkSync(path.join(ours, name), path.join(built, name));
    return bin;
}

let lab;
let st;
let tmp;
let texts;

before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-live-'));
    lab = await startLab();
    const browser = standInBrowser(tmp);
    st = await startStation({ resources: labResources(lab), env: browser.env, binDir: programWithoutClient(tmp) })
        .catch(async (e) => { await lab.stop(); throw e; });
    texts = st.texts();
    const post = async (route, body) => (await fetch(st.server.url + route, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).json();
    const config = await (await fetch(`${st.server.url}/get_config`)).json();
    assert.equal((await post('/save_config', { ...config, language: 'zh', ...labAddresses(lab) })).status, 'success');
    await post('/save_items', treeWith(st.dir, [601]));
    await st.open();
});
after(async () => {
    await st?.stop();
    await lab?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('without its live-channel client the page says so, and a test runs to its end by polling', async () => {
    assert.equal((await fetch(`${st.server.url}/socket.io/socket.io.js`)).status, 404);
    await st.page.waitForSelector('#connection-notice:not([hidden])');
    assert.equal(await st.page.textContent('#connection-notice'), texts.page.live_missing.zh.replace('{seconds}', '2'));
    assert.equal(await st.page.getAttribute('#connection-notice', 'role'), 'alert');

    await st.openView('run');
    await st.startTest();
    await st.page.waitForSelector('#run-buttons [data-action=save]');
    await st.page.waitForFunction(() => document.querySelector('.run .pattern strong')?.textContent === 'PAIR_A_TM_5');
    await lab.send('MODE PAIR_A_TM_5');
    await st.page.click('#run-buttons [data-action=save]');
    // Nothing is pushed to this page: the end of the test comes by polling.
    await st.page.waitForFunction((steps) => document.getElementById('run-steps')?.textContent === steps,
        texts.finished.steps.zh, { timeout: 60000 });
    assert.equal(await st.page.isDisabled('#run-buttons [data-action=start]'), false);
    assert.equal(await st.page.$('#save-progress'), null, 'no save bar left "starting"');
    assert.deepEqual((await st.results()).map((r) => [r.test_id, r.status]), [['601', 'PASS']]);
    // What the missing script costs is its own 404, nothing else.
    assert.deepEqual(st.faults().filter((f) => !f.includes('/socket.io/socket.io.js')), []);
});
