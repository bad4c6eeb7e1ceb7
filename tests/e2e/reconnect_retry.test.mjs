// A whole test through the page, in each language, in which the simulated
// lab stops answering during a save and is then powered on again: the notice
// names the oscilloscope, "Reconnect and retry" takes the step on new
// connections without leaving it, and the test ends with every item's result.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startLabStation } from './lab_page.mjs';

const button = (id) => `#run-buttons [data-action=${id}]`;

for (const lang of ['zh', 'en']) {
    describe(`${lang}: a lab lost during a save and back`, () => {
        test('the failure names the oscilloscope and the retry finishes the test', async () => {
            const rig = await startLabStation({ items: [101, 601], lang });
            try {
                const { st, lab, texts } = rig;
                const scope = texts.messages.Oscilloscope[lang];
                await st.startTest();
                await rig.waitPattern('PAIR_A_TM_2_MASTER');
                await rig.save('PAIR_A_TM_5');
                assert.equal(await st.page.$(button('retry')), null, 'no retry before a failure');

                await rig.setDevice();
                lab.freeze();
                await st.page.click(button('save'));
                await st.page.waitForSelector('#run-failure', { timeout: 60000 });
                const failure = await st.page.textContent('#run-failure');
                assert.ok(failure.includes(scope), failure);
                assert.equal(await st.page.getAttribute('#notice', 'class'), 'error');
                assert.ok((await st.page.textContent('#notice')).includes(scope));
                assert.equal(await rig.shown(), 'PAIR_A_TM_5', 'the test stays on its step');
                // The retry stands next to Stop, in the page's language.
                const order = await st.page.$$eval('#run-buttons button', (bs) => bs.map((b) => b.dataset.action));
                assert.equal(order[order.indexOf('retry') + 1], 'stop', order.join());
                assert.equal(await st.page.textContent(button('retry')), texts.page.reconnect_retry[lang]);
                await st.shot(`reconnect-retry-${lang}`);

                await lab.restart();
                await lab.send('MODE PAIR_A_TM_5');
                await st.page.click(button('retry'));
                await st.page.waitForFunction((steps) => document.getElementById('run-steps')?.textContent === steps,
                    texts.finished.steps[lang], { timeout: 60000 });
                assert.equal(await st.page.$('#run-failure'), null, 'the failure went with the captured step');
                const results = new Map((await st.results()).map((r) => [String(r.test_id), r]));
                assert.deepEqual([...results.keys()].sort(), ['101', '601']);
                for (const r of results.values()) assert.equal(r.status, 'PASS', `${r.test_id} ${r.actual_value}`);
            } finally {
                await rig.stop();
            }
        });
    });
}
