// The negative droop step is saved by the station right after the positive
// one: the page shows that step busy, with Save waiting and the reason next
// to it, until the station is done and the next step is the operator's.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';

// Droop of pair A, positive and negative, then PSD of pair A.
const ITEMS = [401, 501, 601];

describe('the automatic negative droop save', () => {
    let rig;
    before(async () => { rig = await startLabStation({ items: ITEMS }); });
    after(async () => rig?.stop());

    const save = '#run-buttons [data-action=save]';

    async function droopPair(shotName) {
        const { st } = rig;
        await rig.waitPattern('PAIR_A_TM_6_POSITIVE');
        await rig.setDevice();
        await st.page.click(save);
        // Shown busy as soon as the station moves on by itself.
        await st.page.waitForFunction(() => document.querySelector('.run .pattern strong')?.textContent === 'PAIR_A_TM_6_NEGATIVE'
            && document.querySelector('#run-busy')?.dataset.phase === 'auto_save', null, { timeout: 60000 });
        assert.equal(await st.page.isDisabled(save), true, 'no save of a step the station is saving');
        assert.equal(await st.page.getAttribute(save, 'aria-describedby'), 'run-busy');
        // The phase first; what the save does and the time left follow it.
        const busy = await st.page.textContent('#run-busy');
        assert.ok(busy.startsWith(rig.text(rig.texts.page.busy_auto_save)), busy);
        await st.shot(shotName);
        await rig.waitPattern('PAIR_A_TM_5');
        await st.page.waitForSelector('#run-busy', { state: 'detached' });
        assert.equal(await st.page.isDisabled(save), false);
        assert.deepEqual(st.faults(), []);
    }

    test('zh: busy while the station saves the negative step', async () => {
        await rig.st.startTest();
        await droopPair('busy-auto-save-zh');
    });

    test('en: the same in English', async () => {
        const { st } = rig;
        await rig.stopTestIn('en');
        await st.startTest();
        await st.page.waitForSelector('dialog[open] #overlap-list');
        await st.page.click('#dialog-buttons [data-choice=append]');
        await droopPair('busy-auto-save-en');
    });
});
