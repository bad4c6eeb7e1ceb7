// What the operator is told to wire, step by step: a grouped step shows the
// two-pair picture and names both pairs with their channels, a step that
// adds the generator or the network analyzer says so, the return-loss step
// names the fixture area its alert names, and only it offers calibrations.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';

// Jitter of A and B (captured together), dual tone 1 of A without and with
// the disturber, return loss of A.
const ITEMS = [101, 102, 801, 1301, 1801];
const GROUP_AB = { pair1_1_select: 'A', pair2_1_select: 'B', pair1_2_select: '', pair2_2_select: '' };

describe('wiring guidance through a test', () => {
    let rig;
    before(async () => { rig = await startLabStation({ items: ITEMS, config: GROUP_AB }); });
    after(async () => rig?.stop());

    const page = () => rig.st.page;
    const connection = () => page().$eval('.run figure img#connection_image', (i) => ({ src: new URL(i.src).pathname, loaded: i.complete && i.naturalWidth > 0 }));
    const alerts = () => page().$$eval('.run .alert', (as) => as.map((a) => [a.dataset.type, a.textContent]));
    const buttons = () => page().$$eval('#run-buttons button', (bs) => bs.map((b) => b.dataset.action));
    const waitLoaded = () => page().waitForFunction(() => {
        const i = document.querySelector('.run img#connection_image');
        return i && i.complete && i.naturalWidth > 0;
    });

    test('a grouped step: both pairs on their channel sets, in picture and text, in both languages', async () => {
        const { st } = rig;
        await st.startTest();
        await rig.waitPattern('PAIR_A_TM_2_MASTER');
        await waitLoaded();
        assert.deepEqual(await connection(), { src: '/Resources/images/tc1_pairs_A_B.png', loaded: true });
        const highlight = await page().textContent('#run-highlight');
        assert.ok(highlight.startsWith(rig.text(rig.texts.page.highlight).replace('{section}', '1').replace('{pair}', 'A,B')), highlight);
        const channels = await page().textContent('#run-channels');
        for (const part of ['CH1', 'CH3', 'CH2', 'CH4']) assert.ok(channels.includes(part), channels);
        const steps = await page().textContent('#run-steps');
        const map = rig.text(rig.texts.run_test.channel_map_pair);
        assert.ok(steps.includes(map.replace('{pair}', 'B').replace('{d_plus}', 'CH2').replace('{d_minus}', 'CH4')), steps);
        assert.ok(!(await buttons()).some((b) => b.endsWith('_calibration')), 'no calibration outside return loss');
        await st.shot('wiring-grouped-zh');

        await rig.switchLanguage('en');
        await st.openView('run');
        await page().waitForFunction(() => document.querySelector('.run img#connection_image')?.src.endsWith('tc1_pairs_A_B_en.png'));
        await waitLoaded();
        const en = await page().textContent('#view-run');
        assert.doesNotMatch(en, /[\u3000-\u9fff]/, 'nothing Chinese on the English page');
        assert.ok((await page().$eval('.run img#waveform_image', (i) => i.src)).endsWith('_en.png'));
        await st.shot('wiring-grouped-en');
        await rig.switchLanguage('zh');
        await st.openView('run');
    });

    test('the disturber after the same dual tone: connect the generator', async () => {
        const { st } = rig;
        await rig.save('PAIR_A_TM_4_P1');
        await rig.save('PAIR_A_TM_4_P1_NONLINEAR');
        const equipment = (await alerts()).filter(([type]) => type === 'instrument_switch');
        assert.equal(equipment.length, 1, JSON.stringify(await alerts()));
        assert.ok(equipment[0][1].includes(rig.text(rig.texts.messages.AWG)), equipment[0][1]);
        await st.shot('wiring-generator-zh');
    });

    test('return loss: the area its alert names, the network analyzer, the calibrations', async () => {
        const { st } = rig;
        await rig.setDevice();
        await page().click('#run-buttons [data-action=save]');
        await rig.waitPattern('PAIR_A_TM_5_RL', 180000);
        const highlight = await page().textContent('#run-highlight');
        assert.ok(highlight.startsWith(rig.text(rig.texts.page.highlight).replace('{section}', '3').replace('{pair}', 'A')), highlight);
        const shown = await alerts();
        assert.ok(shown.some(([type, text]) => type === 'fixture_area' && text.includes('TC3')), JSON.stringify(shown));
        assert.ok(shown.some(([type, text]) => type === 'instrument_switch' && text.includes(rig.text(rig.texts.messages.VNA))), JSON.stringify(shown));
        assert.deepEqual((await buttons()).filter((b) => b.endsWith('_calibration')), ['open_calibration', 'short_calibration', 'load_calibration']);
        await rig.switchLanguage('en');
        await st.openView('run');
        await st.shot('wiring-return-loss-en');
        assert.deepEqual(st.faults(), []);
    });
});
