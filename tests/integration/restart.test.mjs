// A station killed (SIGKILL) in the middle of a test, and one that starts
// over damaged project files. After the restart the station says where the
// test stopped and goes on from that step with the trials it stored, or
// starts again; a stop, the end or a project reset forgets the test; the
// files it kept aside are told once, each under a name of its own.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startLab, startStationOnLab, operate, standInBrowser, NOT_AN_END, setUpSent } from './lab_harness.mjs';
import { makeInstall, startServer, freePortRange, portFile, treeWith } from './server_harness.mjs';

const RECORD = 'project/config/test_in_progress.json';

describe('a test cut short by a kill', () => {
    let lab;
    let st;
    let server; // the station's server running now

    before(async () => {
        lab = await startLab();
        st = await startStationOnLab(lab, { items: [601, 602, 603], config: { repeat_count: 2 } });
        server = st.server;
    });
    after(async () => {
        await server?.stop();
        await st?.stop();
        await lab?.stop();
    });

    const post = async (route, body = {}) => (await fetch(server.url + route, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).json();
    const get = async (route) => (await fetch(server.url + route)).json();
    const trialCounts = async () => Object.fromEntries((await get('/get_test_results')).map((r) => [r.test_id, r.test_count]));
    const where = (snapshot) => [snapshot.ui.current_step?.code_patterns, snapshot.ui.current_step?.trial];

    // The operator sets the device under test to the shown step, saves it
    // once and waits for the trial to end.
    async function saveOnce() {
        const snapshot = await get('/load_run_data');
        await lab.send(`MODE ${snapshot.ui.current_step.code_patterns.join(',')}`);
        const from = st.events.length;
        const answer = await post('/save_waveform');
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        const end = await st.next((e) => e.name === 'save_progress_update' && (e.payload.percentage === 100
            || (e.payload.percentage === 0 && !NOT_AN_END.includes(e.payload.message))),
        { from, what: 'the end of the trial' });
        assert.equal(end.payload.percentage, 100, end.payload.message);
    }

    // SIGKILL, then a new server in the same installation; the test's live
    // channel reconnects by itself, as the page's does.
    async function killAndRestart() {
        server.proc.kill('SIGKILL');
        await server.exited;
        fs.rmSync(portFile(st.dir), { force: true });
        server = startServer(st.dir, { env: standInBrowser(st.dir).env });
        await server.ready();
    }

    async function startWithAppend() {
        let answer = await post('/start_test_with_overlap_check');
        if (answer.status === 'overlap_detected') {
            answer = await post('/start_test_with_choice', { choice: 'append', overlapping_item_ids: answer.overlapping_items.map((o) => o.id) });
        }
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        return answer;
    }

    test('after the restart the station says where the test stopped and goes on from there, its stored trials kept', async () => {
        await startWithAppend();
        await saveOnce();
        await saveOnce();
        // The first trial of step 2 fails; its verdict must survive the kill.
        await lab.send('IMPAIR B:psd_offset_db=6');
        await saveOnce();
        await lab.send('IMPAIR B:psd_offset_db=0');
        assert.deepEqual(where(await get('/load_run_data')), [['PAIR_B_TM_5'], 2]);

        // The lab hangs in the second trial and the station is killed in it:
        // once the trial's set-up is out, so that the save is what hangs.
        await setUpSent(st);
        lab.freeze();
        const from = st.events.length;
        await post('/save_waveform');
        await st.next((e) => e.name === 'save_progress_update' && e.payload.message === 'adjusting_vertical_settings', { from });
        await killAndRestart();
        lab.thaw();

        const told = await st.next((e) => e.name === 'ui_status_update' && e.payload.ui?.interrupted_test,
            { from, what: 'the interrupted test in the snapshot of the reconnected page' });
        const { step, total_steps: steps, code_patterns: patterns, trial, trials } = told.payload.ui.interrupted_test;
        assert.deepEqual({ step, steps, patterns, trial, trials }, { step: 2, steps: 3, patterns: ['PAIR_B_TM_5'], trial: 2, trials: 2 });
        assert.equal(told.payload.ui.current_step, undefined, 'no test runs');
        assert.deepEqual(await trialCounts(), { 601: 2, 602: 1 });

        // A resume goes on with the test's own settings and items only.
        const config = await get('/get_config');
        assert.equal((await post('/save_config', { ...config, repeat_count: 3 })).status, 'success');
        let refused = await post('/resume_test');
        assert.deepEqual([refused.status, refused.changed], ['error', ['repeat_count']]);
        await post('/save_config', { ...config, repeat_count: 2 });
        await post('/save_items', treeWith(st.dir, [601, 602, 603, 604]));
        refused = await post('/resume_test');
        assert.deepEqual([refused.status, refused.changed], ['error', ['items']]);
        assert.ok((await get('/load_run_data')).ui.interrupted_test, 'still on offer after a refusal');
        await post('/save_items', treeWith(st.dir, [601, 602, 603]));

        const resumed = await post('/resume_test');
        assert.equal(resumed.status, 'success', JSON.stringify(resumed));
        assert.deepEqual(where(resumed), [['PAIR_B_TM_5'], 2]);
        assert.equal(resumed.ui.test_stats.completed_items_count, 1);
        assert.equal(resumed.ui.interrupted_test, undefined);

        const end = st.events.length;
        assert.equal(await operate({ ...st, get, post }, lab), 3);
        assert.deepEqual(await trialCounts(), { 601: 2, 602: 2, 603: 2 });
        const stats = st.of('test_stats_updated', end).at(-1).test_stats;
        assert.deepEqual([stats.completed_items_count, stats.pass_count, stats.fail_count], [3, 2, 1]);
        assert.equal(fs.existsSync(st.file(RECORD)), false, 'the end forgets the test');
        assert.equal((await get('/load_run_data')).ui.interrupted_test, undefined);
    });

    test('starting again begins at step 1, and a stop or a project reset forgets the interrupted test', async () => {
        await startWithAppend();
        await saveOnce();
        await killAndRestart();
        const { code_patterns: patterns, trial } = (await get('/load_run_data')).ui.interrupted_test;
        assert.deepEqual([patterns, trial], [['PAIR_A_TM_5'], 2]);

        const again = await startWithAppend();
        assert.deepEqual(where(again), [['PAIR_A_TM_5'], 1]);
        const record = JSON.parse(fs.readFileSync(st.file(RECORD), 'utf8'));
        assert.deepEqual([record.step_index, record.trials_done], [0, 0]);
        await post('/stop_test');
        assert.equal(fs.existsSync(st.file(RECORD)), false, 'a stop forgets the test');
        assert.equal((await get('/load_run_data')).ui.interrupted_test, undefined);

        await startWithAppend();
        await killAndRestart();
        assert.ok((await get('/load_run_data')).ui.interrupted_test);
        assert.equal((await post('/api/reset_project')).status, 'success');
        assert.equal((await get('/load_run_data')).ui.interrupted_test, undefined, 'a reset forgets the test');
    });
});

// strftime("%Y%m%d-%H%M%S") of local time, as the kept names carry it.
function stampOf(date) {
    const p = (n) => String(n).padStart(2, '0');
    return `${date.getFullYear()}${p(date.getMonth() + 1)}${p(date.getDate())}-${p(date.getHours())}${p(date.getMinutes())}${p(date.getSeconds())}`;
}

describe('damaged project files at start', () => {
    test('each is kept aside under a name of its own before the defaults replace it, and told once', async () => {
        const dir = makeInstall({ serverPort: await freePortRange(1) });
        const cfg = (name) => path.join(dir, 'project', 'config', name);
        fs.mkdirSync(cfg(''), { recursive: true });
        // Cut short, as a full disk leaves a file written in place.
        const damaged = {
            'config.json': '{"language": "en", "protocol": "NBase-T", "data_ra',
            'items.json': '[{"Id": 1, "Name": "Pair A", "chil',
            'test_results_cache.json': '{"cached_results": {"601": {"test_count": 3',
        };
        for (const [name, content] of Object.entries(damaged)) fs.writeFileSync(cfg(name), content);
        // What earlier starts kept aside in this second and the next two stays as it is.
        const now = Date.now();
        const earlier = [0, 1, 2].map((s) => `items.json.corrupt-${stampOf(new Date(now + s * 1000))}`);
        for (const name of earlier) fs.writeFileSync(cfg(name), `earlier ${name}`);

        let server = startServer(dir);
        try {
            await server.ready();
            const told = async () => (await (await fetch(`${server.url}/api/set_aside_files`)).json()).files;
            const files = await told();
            assert.deepEqual(files.map((f) => f.file).sort(), Object.keys(damaged).map((n) => `project/config/${n}`).sort());
            for (const f of files) {
                assert.equal(fs.readFileSync(path.join(dir, f.kept_as), 'utf8'), damaged[path.basename(f.file)], f.kept_as);
                assert.match(f.why, /not valid JSON/);
            }
            for (const name of earlier) assert.equal(fs.readFileSync(cfg(name), 'utf8'), `earlier ${name}`);
            // The defaults stand in for what was kept aside.
            assert.ok(Array.isArray(JSON.parse(fs.readFileSync(cfg('items.json'), 'utf8'))));
            assert.deepEqual(await (await fetch(`${server.url}/get_test_results`)).json(), []);

            await fetch(`${server.url}/api/set_aside_files_seen`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
            assert.deepEqual(await told(), [], 'told once');
            await server.stop();
            server = startServer(dir);
            await server.ready();
            assert.deepEqual(await told(), [], 'nothing is damaged now');
        } finally {
            await server.stop();
        }
    });
});
