// Screens that show what is, not what was: the count before a start, the
// bar of a new step, the buttons a step has, a reload during a test, the
// stop, and a re-test after a finished one.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';
import { treeWith } from '../integration/server_harness.mjs';

// PSD of pair A, then its return loss.
const ITEMS = [601, 1801];

describe('screens that follow the test', () => {
    let rig;
    before(async () => { rig = await startLabStation({ items: ITEMS }); });
    after(async () => rig?.stop());
    const page = () => rig.st.page;
    const stat = () => page().$eval('#run-stats div', (d) => d.textContent.split(/[:：] ?/).pop());
    const actions = () => page().$$eval('#run-buttons button', (bs) => bs.map((b) => b.dataset.action));

    test('zh: the count before the start, a step\'s own buttons, a fresh bar on the next step', async () => {
        const { st } = rig;
        assert.equal(await stat(), '2', 'the ticked items before any start');
        await st.startTest();
        await rig.waitPattern('PAIR_A_TM_5');
        assert.ok(!(await actions()).some((a) => a.endsWith('_calibration')), (await actions()).join());
        const view = await page().textContent('#view-run');
        assert.ok(!view.includes(st.texts().page.waveform_progress.zh), 'no comparison progress without a comparison');

        // Everything the save pushes, in order, as the page received it.
        await page().evaluate(async () => {
            const { state } = await import('/Resources/js/core.js');
            window.pushed = [];
            state.socket.onAny((e, p) => window.pushed.push([e, p?.percentage ?? p?.ui?.current_pattern ?? null]));
        });
        await rig.save('PAIR_A_TM_5_RL');
        // Once the last save's "done" has come, the new step's bar is still empty.
        await page().waitForFunction(() => {
            const i = window.pushed.findIndex(([e, v]) => e === 'ui_data_updated' && v === 'PAIR_A_TM_5_RL');
            return i >= 0 && window.pushed.slice(i).some(([e, v]) => e === 'save_progress_update' && v === 100);
        });
        assert.equal(await page().getAttribute('#save-progress', 'value'), '0');
        assert.equal((await page().textContent('#save-progress-text')).trim(), '0%');
        assert.deepEqual((await actions()).filter((a) => a.endsWith('_calibration')), ['open_calibration', 'short_calibration', 'load_calibration']);
        await st.shot('stale-next-step-zh');
    });

    test('zh: a reload during the test shows the test; stop says the test stopped', async () => {
        const { st } = rig;
        await page().reload();
        await st.viewReady('run');
        assert.equal(await page().isHidden('#view-settings'), true);
        assert.equal(await rig.shown(), 'PAIR_A_TM_5_RL');
        await page().click('#run-buttons [data-action=stop]');
        await page().waitForFunction((m) => document.getElementById('notice').textContent === m, st.texts().page.run_stopped.zh);
    });

    test('en: a re-test after a finished test is a new test, ready to start', async () => {
        const { st } = rig;
        await rig.switchLanguage('en');
        await rig.post('/save_items', treeWith(st.dir, [601]));
        await st.openView('run');
        await st.startTest();
        await page().waitForSelector('dialog[open] #overlap-list');
        await page().click('#dialog-buttons [data-choice=append]');
        await rig.waitPattern('PAIR_A_TM_5');
        await rig.save();
        await page().waitForFunction((steps) => document.getElementById('run-steps')?.textContent === steps,
            st.texts().finished.steps.en, { timeout: 60000 });

        await st.openView('results');
        await page().click('[data-select-item="601"]');
        await page().click('#retest-selected');
        await st.viewReady('run');
        await page().waitForSelector('#run-buttons [data-action=start]');
        assert.notEqual(await page().textContent('#run-steps'), st.texts().finished.steps.en, 'not the test that ended');
        assert.equal(await stat(), '1');
        assert.equal(await page().$('#save-progress'), null, 'no bar of the last save');
        await st.shot('stale-retest-en');
        assert.deepEqual(st.faults(), []);
    });
});
