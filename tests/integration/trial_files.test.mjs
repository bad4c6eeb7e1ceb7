// Each trial keeps its own capture files, on the simulated lab through the
// station's routes: repeat trials read distinct files that the results and
// the report name, an older trial is analysed again from its own files, and
// a trial's files go with the last trial that reads them.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startLab, startStationOnLab, operate } from './lab_harness.mjs';

const KEY = 'transmitter_timing_jitter_transmit_clock_frequency';
const CAPTURE_FOLDER = /^PAIR_A_TM_2_MASTER_\d{8}_\d{6}(_\d+)?$/;

describe('the capture files of each trial', () => {
    let lab;
    let st;

    before(async () => {
        lab = await startLab();
        st = await startStationOnLab(lab, { items: [101, 301], config: { repeat_count: 2 } });
    });
    after(async () => {
        await st?.stop();
        await lab?.stop();
    });

    const results = async () => new Map((await st.get('/get_test_results')).map((r) => [r.test_id, r]));
    const sourceOf = (trial) => {
        assert.equal(trial.source_files?.length, 1, JSON.stringify(trial));
        return trial.source_files[0].path;
    };
    async function deleteTrials(id, indices) {
        const answer = await st.post('/delete_test_trials', { test_item_id: id, trial_indices: indices });
        assert.equal(answer.status, 'success', JSON.stringify(answer));
    }
    async function analyseOffline(file) {
        const data = await st.get('/get_offline_data');
        data.A[KEY] = file;
        assert.equal((await st.post('/save_offline_data', data)).status, 'success');
        const answer = await st.post('/start_offline_analysis_with_choice', { choice: 'append', overlapping_item_ids: [101, 301] });
        assert.equal(answer.status, 'success', JSON.stringify(answer));
    }

    test('repeat trials read their own files, named by the report, and go with the last trial reading them', async () => {
        assert.equal((await st.post('/start_test_with_overlap_check')).status, 'success');
        assert.equal(await operate(st, lab), 2);

        let items = await results();
        const jitter = items.get('101').test_results;
        const clock = items.get('301').test_results;
        assert.equal(jitter.length, 2);
        const files = jitter.map(sourceOf);
        assert.notEqual(files[0], files[1]);
        for (const file of files) {
            assert.match(path.basename(path.dirname(file)), CAPTURE_FOLDER);
            assert.equal(path.basename(file), 'PAIR_A_TM_2_MASTER_diff.bin');
            assert.ok(fs.existsSync(file), file);
        }
        // Both items of the step read the same capture of each trial.
        assert.deepEqual(clock.map(sourceOf), files);
        assert.notEqual(jitter[0].actual_value, jitter[1].actual_value, 'two captures, two readings');
        assert.equal((await st.get('/get_offline_data')).A[KEY], files[1], 'offline use gets the latest');

        const report = fs.readFileSync(st.file('project/report/Report.html'), 'utf8');
        for (const [k, file] of files.entries()) {
            const named = `Trial ${k + 1}: ${path.basename(path.dirname(file))}/PAIR_A_TM_2_MASTER_diff.bin`;
            assert.ok(report.includes(named), named);
        }

        // Trial 1 again, offline, from its own files: its value again.
        await analyseOffline(files[0]);
        items = await results();
        const again = items.get('101').test_results.at(-1);
        assert.equal(sourceOf(again), files[0]);
        assert.equal(again.actual_value, jitter[0].actual_value);

        // Trial 1's capture stays while any trial reads it.
        await deleteTrials('101', [0]);
        await deleteTrials('301', [0, 2]);
        assert.ok(fs.existsSync(files[0]), 'the offline trial of item 101 still reads it');
        await deleteTrials('101', [1]);
        assert.ok(!fs.existsSync(path.dirname(files[0])), 'gone with the last trial reading it');
        assert.ok(fs.existsSync(files[1]));
    });

    test('an override drops the replaced trials and their captures', async () => {
        const before = (await results()).get('101').test_results.map(sourceOf);
        assert.ok(before.length > 0 && before.every((f) => fs.existsSync(f)));
        const asked = await st.post('/start_test_with_overlap_check');
        assert.equal(asked.status, 'overlap_detected');
        const started = await st.post('/start_test_with_choice', { choice: 'override', overlapping_item_ids: [101, 301] });
        assert.equal(started.status, 'success', JSON.stringify(started));
        assert.equal(await operate(st, lab), 2);
        const now = (await results()).get('101').test_results.map(sourceOf);
        assert.equal(now.length, 2);
        for (const file of before) {
            assert.ok(!now.includes(file));
            assert.ok(!fs.existsSync(path.dirname(file)), file);
        }
        for (const file of now) assert.ok(fs.existsSync(file), file);
    });

    // A project of an older station named one fixed file for every trial.
    test('an offline record naming the fixed file of older stations is analysed, and its trials never remove it', async () => {
        const capture = (await results()).get('101').test_results[0];
        const legacy = st.file('project/waveform/PAIR_A_TM_2_MASTER_diff.bin');
        fs.copyFileSync(sourceOf(capture), legacy);
        await analyseOffline(legacy);
        const trial = (await results()).get('101').test_results.at(-1);
        assert.equal(sourceOf(trial), legacy);
        assert.equal(trial.actual_value, capture.actual_value);
        const ids = (await st.get('/get_test_results')).map((r) => r.test_id);
        assert.equal((await st.post('/delete_test_items', { test_item_ids: ids })).status, 'success');
        assert.ok(fs.existsSync(legacy));
        const left = fs.readdirSync(st.file('project/waveform')).filter((n) => CAPTURE_FOLDER.test(n));
        assert.deepEqual(left, [], 'every trial capture went with its trials');
    });
});
