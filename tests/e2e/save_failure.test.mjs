// The simulated lab dies before a save: the page says what failed (the
// oscilloscope, its address and why it could not be opened again) in
// the notice and on the step, the success notice of the step before gives
// way to it, and nothing the station says by itself covers it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';

describe('a save whose instrument is gone', () => {
    let rig;
    before(async () => { rig = await startLabStation({ items: [101, 601] }); });
    after(async () => rig?.stop());

    // The station's words for an instrument it could not open again: the
    // oscilloscope, its address and the reason.
    const failedOn = (lang) => {
        const m = rig.texts.messages;
        const host = rig.lab.scope.split(':')[0].replaceAll('.', '\\.');
        const pattern = m.cannot_connect_device_at[lang].replace(/[().（）]/g, '\\$&')
            .replace('{device_type}', m.Oscilloscope[lang]).replace('{address}', `[^ ]*${host}[^ ]*`)
            .replace('{reason}', '.+');
        return new RegExp(pattern);
    };

    // Delivers an event to the handlers the page registered on its socket.
    const push = (event, payload) => rig.st.page.evaluate(async ([e, p]) => {
        const { state } = await import('/Resources/js/core.js');
        for (const handler of state.socket.listeners(e)) handler(p);
    }, [event, payload]);

    test('zh: the failure names the oscilloscope and stands above the step done before', async () => {
        const { st, lab } = rig;
        await st.startTest();
        await rig.waitPattern('PAIR_A_TM_2_MASTER');
        await rig.save('PAIR_A_TM_5');
        await st.noticeIs('ok');

        await lab.stop();
        await st.page.click('#run-buttons [data-action=save]');
        await st.page.waitForSelector('#run-failure', { timeout: 60000 });
        const failure = await st.page.textContent('#run-failure');
        assert.match(failure, failedOn('zh'), failure);
        assert.equal(await st.page.getAttribute('#notice', 'class'), 'error');
        assert.match(await st.page.textContent('#notice'), failedOn('zh'));
        assert.equal(await rig.shown(), 'PAIR_A_TM_5', 'the step waits for another save');
        assert.equal(await st.page.isDisabled('#run-buttons [data-action=save]'), false);
        assert.equal((await st.page.textContent('#save-progress-text')).trim(), '0%', 'the failure is told once on the view');

        // The station announcing something by itself leaves the failure in view.
        await push('test_items_ready', { items_count: 2, patterns_count: 2 });
        await push('test_items_ready', { items_count: 2, patterns_count: 2 });
        assert.equal(await st.page.getAttribute('#notice', 'class'), 'error');
        await st.shot('save-failure-zh');
    });

    test('en: the same failure in English', async () => {
        const { st } = rig;
        await rig.switchLanguage('en');
        await st.openView('run');
        await st.page.click('#run-buttons [data-action=save]');
        await st.page.waitForFunction(() => !/[\u3000-\u9fff]/.test(document.getElementById('run-failure')?.textContent ?? '中'),
            null, { timeout: 60000 });
        assert.match(await st.page.textContent('#run-failure'), failedOn('en'));
        await st.shot('save-failure-en');
    });
});
