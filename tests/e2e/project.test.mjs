// The project view: each destructive action asks first and does nothing when
// declined; export, reset and import run end to end with the stand-in dialog
// answering the folder and the marker file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN_DIR } from '../integration/server_harness.mjs';
import { selectOnlyItems, startStation } from './page_harness.mjs';

let st;
let posts = [];
const post = (route, body) => fetch(st.server.url + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

before(async () => {
    st = await startStation({
        dialogs: true,
        prepare: (dir) => {
            selectOnlyItems(dir, new Set([301]));
            execFileSync(path.join(BIN_DIR, 'make_synthetic_capture'), [path.join(dir, 'master.bin'), '200000']);
        },
    });
    await post('/save_offline_data', { A: { transmitter_timing_jitter_transmit_clock_frequency: path.join(st.dir, 'master.bin') }, B: {}, C: {}, D: {} });
    assert.equal((await (await post('/start_offline_analysis', {})).json()).status, 'success');
    st.page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
    await st.open();
    await st.openView('project');
});
after(async () => st?.stop());

const msg = (key) => st.texts().messages[key].zh;
// The answer of an action; a notice the station pushes on its own (the item
// queue rebuilt after an import) may come just before it.
async function expectNotice(key, expected = msg(key)) {
    await st.page.waitForFunction((text) => document.getElementById('notice').textContent === text, expected, { timeout: 10000 })
        .catch(() => {});
    assert.equal(await st.page.textContent('#notice'), expected);
}

test('declining a confirmation sends nothing', async () => {
    for (const [id, key] of [['project-import', 'confirm_import'], ['project-reset', 'confirm_reset'], ['shutdown', 'confirm_shutdown']]) {
        posts = [];
        await st.page.click(`#${id}`);
        await st.page.waitForSelector('dialog[open]');
        assert.equal(await st.page.textContent('#dialog-body'), st.texts().page[key].zh);
        await st.page.click('#dialog-buttons [data-choice=no]');
        // A confirmed action would have sent its request before the click returned.
        assert.equal(await st.page.isVisible('dialog[open]'), false);
        assert.deepEqual(posts, [], id);
    }
    assert.equal(st.server.running, true);
    assert.equal((await st.results()).length, 1);
});

test('export, reset and import of the project from the page', async () => {
    // Export: no question, the folder comes from the dialog.
    await st.openView('settings');
    await st.page.fill('[name=repeat_count]', '7');
    await st.page.click('#save-settings');
    await st.waitForMessage('config_saved');
    await st.openView('project');
    const folder = path.join(st.dir, 'exported');
    fs.mkdirSync(folder);
    st.answerDialogs(folder);
    await st.clearNotice();
    await st.page.click('#project-export');
    await expectNotice('export_project_success');
    const marker = path.join(folder, 'project', '10GBASE-T.project');
    assert.ok(fs.existsSync(marker));

    // Reset, confirmed: the results are gone and the settings view shows the defaults again.
    await st.openView('project');
    await st.clearNotice();
    await st.page.click('#project-reset');
    await st.page.click('#dialog-buttons [data-choice=yes]');
    await expectNotice('reset_project_success');
    assert.deepEqual(await st.results(), []);
    await st.openView('settings');
    assert.equal(await st.page.inputValue('[name=repeat_count]'), String(st.readConfig().repeat_count ?? 1));
    assert.notEqual(await st.page.inputValue('[name=repeat_count]'), '7');

    // Import the exported marker: the result comes back, and the results view says so.
    await st.openView('results');
    await st.page.waitForSelector('#no-results');
    await st.openView('project');
    st.answerDialogs(marker);
    await st.clearNotice();
    await st.page.click('#project-import');
    await st.page.click('#dialog-buttons [data-choice=yes]');
    // The offline capture lies outside the project: kept, and the notice says so.
    const outside = msg('import_paths_outside').replace('{count}', '1').replace('{paths}', path.join(st.dir, 'master.bin'));
    await expectNotice('import_project_success', `${msg('import_project_success')} ${outside}`);
    assert.deepEqual((await st.results()).map((r) => r.test_id), ['301']);
    await st.openView('settings');
    assert.equal(await st.page.inputValue('[name=repeat_count]'), '7', 'the exported settings are back');
    await st.openView('results');
    await st.page.waitForSelector('tr.result[data-item="301"]');
    assert.deepEqual(st.faults(), []);
});

test('results pushed while the report fields are being typed in leave the typing; they show once it is saved', async () => {
    await st.openView('reports');
    const trials = () => st.page.textContent('li:has([data-report-item="301"]) .muted');
    assert.match(await trials(), /\b1\b/);
    await st.page.fill('#report-comment', 'typed, not saved');
    // Resolves after the page's own handler of the push has run.
    await st.page.evaluate(async () => {
        const { state } = await import('/Resources/js/core.js');
        window.resultsPushed = new Promise((r) => state.socket.once('test_results_updated', r));
    });
    const answer = await post('/start_offline_analysis_with_choice', { choice: 'append', overlapping_item_ids: ['301'] });
    assert.equal((await answer.json()).status, 'success');
    await st.page.evaluate(() => window.resultsPushed);
    assert.equal(await st.page.inputValue('#report-comment'), 'typed, not saved');
    assert.match(await trials(), /\b1\b/, 'the list waits while the fields are being typed in');
    await st.page.click('#report-save');
    await st.page.waitForFunction(() => /\b2\b/.test(document.querySelector('li:has([data-report-item="301"]) .muted')?.textContent));
    assert.equal(await st.page.inputValue('#report-comment'), 'typed, not saved');
    assert.equal(st.readProjectJson('report_settings.json').comment, 'typed, not saved');
    assert.deepEqual(st.faults(), []);
});
