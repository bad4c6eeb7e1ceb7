// Every text the English page shows is English: the save's progress, the
// diagrams, counts of one, a refused request; the Chinese page names items
// as its item tree does, in the overlap question, the results and the
// report list.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { selectOnlyItems, startStation } from './page_harness.mjs';

const CHINESE = /[\u3000-\u9fff\uff00-\uffef]/;

// One cached result of item 101, as an earlier test left it.
function cachedJitter() {
    const trial = { name: 'Pair A - Transmitter Timing Jitter (Master)', status: 'PASS', timestamp: '2025-01-31T14:05:09',
        actual_value: '0.176 ps', margin: '95.60%', data_pair: 'Pair A', code_pattern: 'PAIR_A_TM_2_MASTER', indicators: [], result_images: {} };
    return { cached_results: { 101: { test_results: [trial], test_count: 1, failure_count: 0, status: 'PASS',
        name: trial.name, worst_actual_value: trial.actual_value, worst_margin: trial.margin, pass_rate: '100.0%', average_margin: '95.60%' } },
    last_updated: null };
}

describe('the page in each language', () => {
    let st;
    before(async () => {
        st = await startStation({
            prepare: (dir) => {
                selectOnlyItems(dir, new Set([101]));
                fs.mkdirSync(path.join(dir, 'project/config'), { recursive: true });
                fs.writeFileSync(path.join(dir, 'project/config/test_results_cache.json'), JSON.stringify(cachedJitter()));
            },
        });
        await st.open();
    });
    after(async () => st?.stop());
    const page = () => st.page;
    const push = (event, payload) => page().evaluate(async ([e, p]) => {
        const { state } = await import('/Resources/js/core.js');
        for (const handler of state.socket.listeners(e)) handler(p);
    }, [event, payload]);
    const noticeIs = (text) => page().waitForFunction((m) => document.getElementById('notice').textContent === m, text);

    test('zh: the item tree\'s Chinese names in the overlap question, the results and the report list', async () => {
        const name = '线对 A · 发射机定时抖动（主模式）';
        await st.openView('offline');
        await page().click('#offline-start');
        await page().waitForSelector('dialog[open] #missing-files');
        await page().click('#dialog-buttons [data-choice=start]');
        await page().waitForSelector('dialog[open] #overlap-list');
        const listed = await page().textContent('#overlap-list li');
        assert.ok(listed.startsWith(`${name}:`), listed);
        await st.shot('languages-overlap-zh');
        await page().click('#dialog-buttons [data-choice=cancel]');
        await st.openView('results');
        assert.equal(await page().textContent('tr.result th'), name);
        await st.openView('reports');
        assert.ok((await page().textContent('ul.report-items li')).includes(name));
        await st.shot('languages-reports-zh');
    });

    test('en: progress, pictures, counts of one and a refused field in English', async () => {
        await page().selectOption('#language', 'en');
        await page().waitForFunction(() => document.documentElement.lang === 'en');
        await st.openView('run');
        // The preview of the first step, drawn in English.
        const pictures = await page().$$eval('.run img', (is) => is.map((i) => new URL(i.src).pathname));
        assert.equal(pictures.length, 2);
        assert.ok(pictures.every((p) => p.endsWith('_en.png')), pictures.join(' '));
        await page().waitForFunction(() => [...document.querySelectorAll('.run img')].every((i) => i.complete && i.naturalWidth > 0));
        await st.shot('languages-run-en');

        const snapshot = await (await fetch(`${st.server.url}/load_run_data`)).json();
        snapshot.ui.buttons = [{ id: 'save', text: 'Save Capture' }];
        snapshot.ui.current_step = { code_patterns: ['PAIR_A_TM_2_MASTER'], pairs: ['A'], trial: 1, trials: 1, saving: false };
        await push('ui_data_updated', snapshot);
        await push('save_progress_update', { percentage: 5, message: 'WebSocket连接测试' });
        await page().waitForFunction((label) => document.getElementById('save-progress-text').textContent.endsWith(label),
            st.texts().page.progress['WebSocket连接测试'].en);
        assert.doesNotMatch(await page().textContent('#save-progress-text'), CHINESE);

        // Counts of one (the notice of a new queue waits behind the operator's
        // own notices, so its words are read directly).
        assert.equal(await page().evaluate(async () => {
            const { t, tn } = await import('/Resources/js/core.js');
            return t('items_ready', { items: tn('count_items', 1), steps: tn('count_steps', 1) });
        }), 'Test items ready: 1 item in 1 step.');
        await push('current_test_completed', { remaining_patterns: 1 });
        await noticeIs('Step done. Prepare the next one as shown (1 step to go).');

        const refused = st.texts().messages.request_field_invalid.en.replace('{field}', 'test_item_ids')
            .replace('{expected}', st.texts().messages.field_kind_ids.en);
        await page().evaluate(async () => {
            const { post } = await import('/Resources/js/core.js');
            await post('/delete_test_items', { test_item_ids: 'x' }).catch(() => {});
        });
        await noticeIs(refused);
        assert.deepEqual(st.faults().filter((f) => !f.includes('/delete_test_items') && !f.includes('status of 400')), []);
    });
});
