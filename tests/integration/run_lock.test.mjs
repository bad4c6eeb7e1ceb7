// Two pages on one station during a test on the simulated lab: the start
// locks both at once, and the routes that change the project answer
// test_in_progress and change nothing, a save in flight included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { io } from 'socket.io-client';
import { startLab, startStationOnLab, operate } from './lab_harness.mjs';
import { treeWith, waitFor } from './server_harness.mjs';

let lab;
let st;
let second;
const pushed = [];

before(async () => {
    lab = await startLab();
    st = await startStationOnLab(lab, { items: [601], config: { repeat_count: 2 } });
    // The second page, in another browser.
    second = io(st.server.url, { transports: ['websocket'], forceNew: true });
    second.on('ui_data_updated', (s) => pushed.push(s));
    second.on('ui_status_update', (s) => pushed.push(s));
    await new Promise((resolve, reject) => second.once('connect', resolve).once('connect_error', reject));
});
after(async () => {
    second?.close();
    await st?.stop();
    await lab?.stop();
});

const post = async (route, body = {}) => {
    const r = await fetch(st.server.url + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: r.status, body: await r.json() };
};
const projectFiles = () => Object.fromEntries(['config.json', 'items.json', 'offline.json', 'test_results_cache.json']
    .map((n) => [n, fs.readFileSync(st.file(`project/config/${n}`), 'utf8')]));

// Every change of the project the second page may try.
function changes(config) {
    return [
        ['/save_config', { ...config, protocol: 'NBase-T', data_rate: '5Gbps' }],
        ['/save_config', { ...config, scope_ip: '10.9.9.9' }],
        ['/save_items', treeWith(st.dir, [])],
        ['/save_offline_data', { A: {}, B: {}, C: {}, D: {} }],
        ['/delete_test_items', { test_item_ids: [601] }],
        ['/delete_test_trials', { test_item_id: 601, trial_indices: [0] }],
        ['/api/reset_project', {}],
        ['/api/import_project', {}],
    ];
}

async function assertRefused(config, when) {
    const before = projectFiles();
    for (const [route, body] of changes(config)) {
        const answer = await post(route, body);
        assert.equal(answer.status, 409, `${when}: ${route} ${JSON.stringify(answer.body)}`);
        assert.equal(answer.body.reason, 'test_in_progress', route);
        assert.equal(answer.body.message, JSON.parse(fs.readFileSync(st.file('Resources/ui_texts.json'), 'utf8')).messages.test_in_progress.en);
    }
    assert.deepEqual(projectFiles(), before, `${when}: nothing changed`);
}

test('the start locks every page at once; while the test runs, a save in flight included, no route changes the project', async () => {
    const config = await st.get('/get_config');
    const start = await st.post('/start_test_with_overlap_check');
    assert.equal(start.status, 'success', JSON.stringify(start));
    // Before any save: the other page has been told.
    await waitFor(() => pushed.some((s) => s.ui?.ui_locked === true), { what: 'the lock on the second page' });

    await assertRefused(config, 'a step shown');
    // The interface language may change: it is no part of the project.
    const english = await post('/save_config', { ...config, language: 'zh' });
    assert.equal(english.status, 200);
    assert.equal(english.body.status, 'success');
    await post('/save_config', { ...config, language: 'en' });

    // Unticking the item while its capture is being saved drops nothing.
    const step = (await st.get('/load_run_data')).ui.current_step;
    await lab.send(`MODE ${step.code_patterns.join(',')}`);
    const from = st.events.length;
    assert.equal((await st.post('/save_waveform')).status, 'success');
    const during = await post('/save_items', treeWith(st.dir, []));
    assert.equal(during.status, 409);
    await assertRefused(config, 'a save in flight');
    await st.next((e) => e.name === 'current_test_completed', { from, what: 'the first trial' });
    assert.equal(await operate(st, lab), 1);
    const results = await st.get('/get_test_results');
    assert.deepEqual(results.map((r) => [r.test_id, r.test_count]), [['601', 2]]);

    // Once the test has ended the project is the operator's again, on every page.
    await waitFor(() => pushed.at(-1)?.ui?.ui_locked === false, { what: 'the second page unlocked' });
    assert.equal((await post('/save_items', treeWith(st.dir, [601]))).status, 200);
});

test('a start that fails unlocks every page again', async () => {
    // The network analyzer of a return-loss step does not answer.
    await st.post('/save_config', { ...(await st.get('/get_config')), vna_ip: '127.0.0.250' });
    await st.post('/save_items', treeWith(st.dir, [1801]));
    const from = pushed.length;
    const answer = await st.post('/start_test_with_overlap_check');
    assert.equal(answer.status, 'error', JSON.stringify(answer));
    await waitFor(() => pushed.slice(from).some((s) => s.ui?.ui_locked === true), { what: 'the lock' });
    await waitFor(() => pushed.at(-1)?.ui?.ui_locked === false, { what: 'the second page unlocked' });
    assert.equal((await post('/save_items', treeWith(st.dir, [601]))).status, 200);
});
