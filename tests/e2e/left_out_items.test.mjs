// Grouped capture of pairs A and B with items of all four pairs ticked: the
// items of pairs C and D are not in the test. Settings, Items and the start
// say so, with the reason, and the operator chooses to go on or go back.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';

// Jitter and PSD of the four pairs.
const ITEMS = [101, 102, 103, 104, 601, 602, 603, 604];
const LEFT_OUT = ['103', '104', '603', '604'];
const GROUP_AB = { pair1_1_select: 'A', pair2_1_select: 'B', pair1_2_select: '', pair2_2_select: '' };

describe('ticked items a grouped capture leaves out', () => {
    let rig;
    before(async () => { rig = await startLabStation({ items: ITEMS, config: GROUP_AB }); });
    after(async () => rig?.stop());

    const listed = (id) => rig.st.page.$$eval(`#${id} li`, (ls) => ls.map((l) => [l.dataset.item, l.textContent]));
    const reason = (pair) => rig.text(rig.texts.page.left_out_pair_not_grouped).replace('{pair}', pair).replace('{groups}', 'A+B');

    test('zh: Settings and Items name the items left out and why', async () => {
        const { st } = rig;
        await st.openView('settings');
        const settings = await listed('grouped-left-out-list');
        assert.deepEqual(settings.map(([id]) => id), LEFT_OUT);
        assert.ok(settings[0][1].includes(reason('C')), settings[0][1]);
        assert.ok(settings[1][1].startsWith(`${rig.text(rig.texts.page.pair)} D · `), settings[1][1]);
        await st.shot('left-out-settings-zh');
        await st.openView('items');
        assert.deepEqual((await listed('items-left-out-list')).map(([id]) => id), LEFT_OUT);
        await st.shot('left-out-items-zh');
    });

    test('zh: the start shows the steps and the items left out; going back starts nothing', async () => {
        const { st } = rig;
        await st.openView('run');
        await st.page.click('#run-buttons [data-action=start]');
        await st.page.waitForSelector('dialog[open] #plan-summary');
        const left = await listed('plan-left-out');
        assert.deepEqual(left.map(([id]) => id), LEFT_OUT);
        assert.ok(left[2][1].includes(reason('C')), left[2][1]);
        const steps = await st.page.$$eval('#plan-steps li', (ls) => ls.map((l) => l.textContent));
        assert.deepEqual(steps.map((s) => s.split(' — ')[0]), ['PAIR_A_TM_2_MASTER + PAIR_B_TM_2_MASTER', 'PAIR_A_TM_5 + PAIR_B_TM_5']);
        assert.ok(steps.every((s) => s.endsWith(`TC1 — ${rig.text(rig.texts.messages.Oscilloscope)}`)), steps.join('\n'));
        await st.shot('left-out-plan-zh');
        await st.page.click('#dialog-buttons [data-choice=back]');
        await st.page.waitForFunction((m) => document.getElementById('notice').textContent === m, rig.text(rig.texts.page.plan_not_started));
        assert.equal((await rig.runData()).ui.current_step, undefined, 'nothing started');

        await st.startTest();
        await rig.waitPattern('PAIR_A_TM_2_MASTER');
        assert.equal((await rig.runData()).ui.test_stats.selected_items_total, 4);
        assert.deepEqual(st.faults(), []);
    });

    test('en: the same in English', async () => {
        const { st } = rig;
        await rig.stopTestIn('en');
        await st.page.click('#run-buttons [data-action=start]');
        await st.page.waitForSelector('dialog[open] #plan-left-out');
        const left = await listed('plan-left-out');
        assert.ok(left[0][1].includes(reason('C')), left[0][1]);
        assert.doesNotMatch(await st.page.textContent('dialog[open]'), /[\u3000-\u9fff]/);
        await st.shot('left-out-plan-en');
        await st.page.click('#dialog-buttons [data-choice=back]');
        await st.openView('settings');
        assert.deepEqual((await listed('grouped-left-out-list')).map(([id]) => id), LEFT_OUT);
        await st.shot('left-out-settings-en');
        assert.deepEqual(st.faults(), []);
    });
});
