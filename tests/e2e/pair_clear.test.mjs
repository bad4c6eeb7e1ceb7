// A second-pair selection stored twice (B and B) with grouped capture off:
// the operator sets both to "—" under Settings, the empty selections replace
// the stored ones, and the start no longer answers that a pair is chosen twice.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';

const TWICE_B = { pair1_1_select: 'A/B/C/D', pair1_2_select: 'B', pair2_1_select: 'B', pair2_2_select: '' };

describe('clearing a stored pair selection', () => {
    let rig;
    before(async () => { rig = await startLabStation({ items: [601], config: TWICE_B }); });
    after(async () => rig?.stop());
    const page = () => rig.st.page;

    async function clearAndStart(lang) {
        const { st } = rig;
        const duplicate = rig.text(rig.texts.messages.pair_selection_duplicate).replace('{pairs}', 'B');
        await st.openView('run');
        await page().click('#run-buttons [data-action=start]');
        await page().waitForFunction((m) => document.getElementById('notice').textContent === m, duplicate);

        await st.openView('settings');
        assert.equal(await page().textContent('#grouped-duplicates'), duplicate);
        await page().selectOption('[name=pair1_2_select]', '');
        await page().selectOption('[name=pair2_1_select]', '');
        await st.clearNotice();
        await page().click('#save-settings');
        await st.waitForMessage('config_saved');
        const saved = st.readConfig();
        assert.deepEqual([saved.pair1_2_select, saved.pair2_1_select], ['', '']);
        await st.shot(`pair-cleared-${lang}`);

        await st.openView('run');
        await page().click('#run-buttons [data-action=start]');
        await page().waitForSelector('dialog[open] #plan-summary');
        await page().click('#dialog-buttons [data-choice=back]');
        assert.deepEqual(st.faults(), []);
    }

    test('zh: "—" clears the stored selections and the start goes ahead', () => clearAndStart('zh'));

    test('en: the same in English', async () => {
        await rig.switchLanguage('en');
        const stored = await (await fetch(`${rig.st.server.url}/get_config`)).json();
        await rig.post('/save_config', { ...stored, ...TWICE_B });
        // The page takes the stored settings afresh.
        await rig.st.reload();
        await clearAndStart('en');
    });
});
