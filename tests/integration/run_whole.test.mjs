// A whole test of pair A and the slave pattern against the simulated lab,
// twice per item: every step captured by the real executor and analysed,
// the impaired item failing and the others passing, the counters, the end,
// the reports; and the loop answering all the while.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { waitFor } from './server_harness.mjs';
import { startLab, startStationOnLab, operate, measureLoop, percentile, usedErrorQueues } from './lab_harness.mjs';

describe('a whole test on the simulated lab', () => {
    const PAIR_A = [101, 301, 401, 501, 601, 701, 801, 901, 1001, 1101, 1201];
    const SLAVE = 204;
    let lab;
    let station;

    before(async () => {
        lab = await startLab();
        station = await startStationOnLab(lab, { items: [...PAIR_A, SLAVE], config: { repeat_count: 2 } });
    });
    after(async () => {
        await station?.stop();
        await lab?.stop();
    });

    test('every item of pair A and the slave, twice each: captured, analysed, counted and reported', async () => {
        // Jitter of pair A far above its limit: only the master jitter item fails.
        await lab.send('IMPAIR A:jitter_ps=8');
        const start = await station.post('/start_test_with_overlap_check');
        assert.equal(start.status, 'success', JSON.stringify(start));
        assert.deepEqual(start.ui.current_step, { code_patterns: ['PAIR_A_TM_2_MASTER'], pairs: ['A'], fixture_area: 'TC1', step: 1, steps: 10, trial: 1, trials: 2, saving: false });

        // The station answers others while it captures and analyses; how fast
        // is bench/run/whole_test.mjs's to measure.
        const { result: saves, times } = await measureLoop(station.server.url, () => operate(station, lab));
        console.log(`loop: /api/get_version p50 ${percentile(times, 50).toFixed(1)} ms, p99 ${percentile(times, 99).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms over ${times.length} requests`);
        assert.ok(times.length > saves, `${times.length} other requests answered during ${saves} saves`);

        // Ten steps, two trials each; the first trial of the negative droop saves
        // itself after the positive one's last.
        assert.equal(saves, 19);
        const completed = station.of('test_completed');
        assert.equal(completed.length, 1);
        assert.equal(completed[0].total_patterns, 10);
        const stats = station.of('test_stats_updated').at(-1).test_stats;
        assert.deepEqual(stats, { selected_items_total: 12, completed_items_count: 12, pass_count: 11, fail_count: 1, total_count: 12 });

        const results = await station.get('/get_test_results');
        const byId = new Map(results.map((r) => [String(r.test_id), r]));
        for (const id of [...PAIR_A, SLAVE]) {
            const r = byId.get(String(id));
            assert.ok(r, `item ${id} has results`);
            assert.equal(r.test_count, 2, `item ${id} has two trials`);
            assert.equal(r.status, id === 101 ? 'FAIL' : 'PASS', `item ${id}: ${r.status} ${r.actual_value}`);
        }
        // The report is written after the last save and then opened by the desktop's browser.
        await waitFor(() => station.opened().length > 0, { what: 'the report opened', timeout: 60000 });
        assert.deepEqual(station.opened(), [station.file('project/report/Report.html')]);
        assert.ok(fs.existsSync(station.file('project/report/Report.html')));
        assert.ok(fs.existsSync(station.file('project/report/Report.pdf')));

        const snapshot = await station.get('/load_run_data');
        assert.equal(snapshot.ui.current_pattern, undefined);
        assert.equal(snapshot.ui.ui_locked, false);
        // The scripts and the simulated instruments agree on every command.
        const queues = usedErrorQueues(await lab.state());
        assert.ok(queues.scope, 'the oscilloscope was used');
        for (const [kind, errors] of Object.entries(queues)) assert.deepEqual(errors, [], kind);
    });
});
