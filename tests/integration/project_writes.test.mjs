// What the station cannot write, during a test on the simulated lab: a full
// disk under the project's files (a small tmpfs; the suite skips where it
// may not mount one) and a file where the image folder should be. Nothing
// is called stored or written that is not, and the operator is told.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startLab, startStationOnLab } from './lab_harness.mjs';
import { treeWith, texts as textsOf } from './server_harness.mjs';

// A tmpfs of `size` on `dir`; false where mounting is not allowed.
function mountSmallDisk(dir, size) {
    fs.mkdirSync(dir, { recursive: true });
    try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir], { stdio: 'ignore' });
        return true;
    } catch {
        return false;
    }
}

function unmount(dir) {
    try {
        execFileSync('umount', ['-l', dir], { stdio: 'ignore' });
    } catch {}
}

// Takes every byte the file system under `dir` still has.
function fill(dir) {
    const fd = fs.openSync(path.join(dir, '.filler'), 'w');
    const block = Buffer.alloc(64 * 1024, 1);
    try {
        for (;;) fs.writeSync(fd, block);
    } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
    } finally {
        fs.closeSync(fd);
    }
}

const free = (dir) => fs.rmSync(path.join(dir, '.filler'), { force: true });

// The Ids of the two items of PAIR_A_TM_2_MASTER: timing jitter and clock.
const CLOCK_ITEMS = [101, 301];

describe('project files the station cannot write', () => {
    let lab;
    let st;
    let configDir;
    let mounted = false;
    let en;

    before(async () => {
        lab = await startLab();
        st = await startStationOnLab(lab, {
            items: CLOCK_ITEMS,
            config: { repeat_count: 3 },
            prepare(dir) {
                configDir = path.join(dir, 'project', 'config');
                mounted = mountSmallDisk(configDir, '4m');
            },
        });
        const t = textsOf(st.dir);
        en = (key) => t.messages[key].en;
        await lab.send('MODE PAIR_A_TM_2_MASTER');
    });
    after(async () => {
        if (configDir) unmount(configDir);
        await st?.stop();
        await lab?.stop();
    });

    const cacheOnDisk = () => JSON.parse(fs.readFileSync(path.join(configDir, 'test_results_cache.json'), 'utf8'));
    const counts = (results) => results.map((r) => r.test_count);

    // One save to its end: the hand-over, or the progress 0 that tells why not.
    async function save() {
        const from = st.events.length;
        const answer = await st.post('/save_waveform');
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        const end = await st.next((e) => e.name === 'current_test_completed' || e.name === 'test_completed'
            || (e.name === 'save_progress_update' && e.payload.percentage === 0
                && !['start_processing', 'WebSocket连接测试'].includes(e.payload.message)), { from, what: 'end of the save' });
        return { end, from };
    }
    // The save's progress 0 or 100 whose message `match` accepts.
    const told = (from, percentage, match) => st.next((e) => e.name === 'save_progress_update'
        && e.payload.percentage === percentage && match(e.payload.message), { from, what: `progress ${percentage}` });

    test('a full disk fails the save that cannot store its trial, and the next save stores', async (t) => {
        if (!mounted) return t.skip('cannot mount a tmpfs here (it needs root)');
        const start = await st.post('/start_test_with_overlap_check');
        assert.equal(start.status, 'success', JSON.stringify(start));
        assert.equal((await save()).end.name, 'current_test_completed');
        assert.deepEqual(counts(await st.get('/get_test_results')), [1, 1]);

        fill(configDir);
        const failed = await save();
        assert.equal(failed.end.name, 'save_progress_update');
        const why = failed.end.payload.message;
        assert.match(why, /could not be stored: disk full/);
        assert.match(why, /project\/config\/(offline|test_results_cache)\.json/);
        assert.equal(st.of('current_test_completed', failed.from).length, 0);
        // What the page is served is what the file holds, and the step waits.
        assert.deepEqual(counts(await st.get('/get_test_results')), [1, 1]);
        assert.deepEqual(Object.values(cacheOnDisk().cached_results).map((e) => e.test_count), [1, 1]);
        assert.equal((await st.get('/load_run_data')).ui.current_step.trial, 2);

        // The configuration and the offline data are not changed either.
        const config = await st.get('/get_config');
        const refused = await fetch(`${st.server.url}/save_config`, {
            method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ ...config, report_comment: 'written on a full disk' }),
        });
        assert.notEqual((await refused.json()).status, 'success');
        assert.deepEqual(await st.get('/get_config'), config);
        const offline = await st.get('/get_offline_data');
        const refusedOffline = await fetch(`${st.server.url}/save_offline_data`, {
            method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ A: {}, B: {}, C: {}, D: {} }),
        });
        assert.notEqual((await refusedOffline.json()).status, 'success');
        assert.deepEqual(await st.get('/get_offline_data'), offline);

        free(configDir);
        assert.equal((await save()).end.name, 'current_test_completed');
        assert.deepEqual(counts(await st.get('/get_test_results')), [2, 2]);
        assert.deepEqual(Object.values(cacheOnDisk().cached_results).map((e) => e.test_count), [2, 2]);
    });

    test('a report export that cannot be written whole is an error and leaves the old copy', async (t) => {
        const exports = path.join(st.dir, 'exports');
        if (!mountSmallDisk(exports, '8m')) return t.skip('cannot mount a tmpfs here (it needs root)');
        try {
            if (!(await st.get('/get_test_results')).length) {
                await st.post('/save_items', treeWith(st.dir, CLOCK_ITEMS));
                await st.post('/start_test_with_overlap_check');
                await save();
            }
            const target = path.join(exports, 'Report.pdf');
            const exportPdf = () => st.post('/api/save_report', { format: 'pdf', path: target, selected_data: { 101: {} } });
            const first = await exportPdf();
            assert.equal(first.status, 'success', JSON.stringify(first));
            const whole = fs.readFileSync(target);
            assert.match(whole.subarray(-64).toString('latin1'), /%%EOF/);
            fill(exports);
            const second = await exportPdf();
            assert.equal(second.status, 'error', JSON.stringify(second));
            assert.deepEqual(fs.readFileSync(target), whole);
        } finally {
            unmount(exports);
        }
    });

    test('an image folder that is a file keeps the measurements and names the folder', async () => {
        const images = path.join(st.dir, 'project', 'report', 'data');
        fs.rmSync(images, { recursive: true, force: true });
        fs.writeFileSync(images, 'a file where the folder should be');
        try {
            if ((await st.get('/load_run_data')).ui?.current_step === undefined) {
                await st.post('/save_items', treeWith(st.dir, CLOCK_ITEMS));
                const start = await st.post('/start_test_with_overlap_check');
                assert.ok(['success', 'overlap_detected'].includes(start.status), JSON.stringify(start));
            }
            const before = counts(await st.get('/get_test_results'));
            const done = await save();
            assert.notEqual(done.end.name, 'save_progress_update', JSON.stringify(done.end.payload));
            const notice = (await told(done.from, 100, (m) => m.startsWith(en('charts_not_written').split('{')[0]))).payload.message;
            assert.ok(notice.includes(images), notice);
            const jitter = (await st.get('/get_test_results')).find((r) => r.test_id === '101');
            const trial = jitter.test_results.at(-1);
            assert.equal(trial.status, 'PASS');
            assert.ok(trial.image_error.includes(images), trial.image_error);
            assert.deepEqual(trial.result_images, {});
            assert.equal(counts(await st.get('/get_test_results'))[0], (before[0] ?? 0) + 1);
        } finally {
            fs.rmSync(images, { force: true });
            fs.mkdirSync(images, { recursive: true });
        }
    });
});
