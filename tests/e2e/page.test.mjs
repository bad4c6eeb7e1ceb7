import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStation } from './page_harness.mjs';

let st;
before(async () => {
    st = await startStation();
    await st.open();
});
after(async () => st?.stop());

const ROUTE_OF = { run: '/load_run_data', results: '/get_test_results', reports: '/get_report_settings' };
const VIEWS = ['settings', 'items', 'run', 'offline', 'results', 'reports', 'project'];

test('every view opens without console errors or failed requests', async () => {
    for (const view of VIEWS) {
        await st.openView(view);
        if (!st.has(ROUTE_OF[view])) assert.match(await st.page.textContent(`#view-${view}`), /404/);
        // Every picture of the view has been fetched; a failed one is a fault.
        await st.page.waitForFunction((v) => [...document.querySelectorAll(`#view-${v} img`)].every((i) => i.complete), view);
        assert.equal(await st.page.isHidden(`#view-${view}`), false);
        await st.shot(`${view}-zh`);
    }
    assert.deepEqual(st.faults(), []);
});

test('the language switch changes every visible text and is saved', async () => {
    const visibleText = () => st.page.evaluate(() => {
        const texts = [];
        const walk = (node) => {
            for (const c of node.childNodes) {
                if (c.nodeType === 3 && c.textContent.trim() && c.parentElement.checkVisibility()) texts.push(c.textContent.trim());
                else if (c.nodeType === 1 && c.tagName !== 'SCRIPT' && c.tagName !== 'OPTION') walk(c);
            }
        };
        walk(document.body);
        return texts;
    });
    for (const view of VIEWS) {
        await st.page.selectOption('#language', 'zh');
        await st.page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
        await st.openView(view);
        const zh = await visibleText();
        await st.page.selectOption('#language', 'en');
        await st.page.waitForFunction(() => document.documentElement.lang === 'en');
        await st.shot(`${view}-en`);
        const en = await visibleText();
        assert.deepEqual(en.filter((x) => /[\u3000-\u9fff\uff00-\uffef]/.test(x)), [], `Chinese left on ${view}`);
        // Words of the page in Chinese; the same text in English would be one left untranslated.
        assert.deepEqual(zh.filter((x) => en.includes(x) && /[a-z]{3,}/.test(x) && !/[A-Z_]{4,}/.test(x)), [], `English left on ${view}`);
    }
    assert.equal(st.readConfig().language, 'en');
    assert.deepEqual(st.faults(), []);
});

test('settings save and survive a reload', async () => {
    await st.openView('settings');
    await st.page.fill('[name=repeat_count]', '3');
    await st.page.fill('#ip-scope', '127.0.0.1');
    await st.page.check('[name=save_csv_files]');
    await st.page.selectOption('[name=cache_save_mode]', 'best');
    await st.clearNotice();
    await st.page.click('#save-settings');
    await st.waitForMessage('config_saved');
    const saved = st.readConfig();
    assert.equal(saved.repeat_count, 3);
    assert.equal(saved.scope_ip, '127.0.0.1');
    assert.equal(saved.save_csv_files, true);
    assert.equal(saved.cache_save_mode, 'best');
    assert.equal(saved.protocol, 'IEEE', 'a save of other settings keeps the protocol');
    await st.reload();
    assert.equal(await st.page.inputValue('[name=repeat_count]'), '3');
    assert.equal(await st.page.inputValue('#ip-scope'), '127.0.0.1');
    assert.equal(await st.page.isChecked('[name=save_csv_files]'), true);
    assert.equal(await st.page.inputValue('[name=cache_save_mode]'), 'best');
});

test('a field filled right after its view is opened keeps its value', async () => {
    // The view's answer is held back, so the previous form is still shown when the typing starts.
    let release;
    const held = new Promise((r) => (release = r));
    const route = '**/api/get_station_settings';
    await st.page.route(route, async (r) => { await held; await r.continue(); });
    try {
        await st.page.click('#tab-settings');
        const typed = st.page.fill('[name=repeat_count]', '4');
        release();
        await typed;
        await st.viewReady('settings');
        assert.equal(await st.page.inputValue('[name=repeat_count]'), '4');
        await st.clearNotice();
        await st.page.click('#save-settings');
        await st.waitForMessage('config_saved');
        assert.equal(st.readConfig().repeat_count, 4);
    } finally {
        await st.page.unroute(route);
    }
});

test('duplicate pairs and channels of the grouped capture are shown and not saved', async () => {
    await st.openView('settings');
    await st.page.selectOption('[name=pair1_1_select]', 'B');
    await st.page.selectOption('[name=pair2_1_select]', 'B');
    await st.page.selectOption('[name=pair1_d_minus]', 'CH1');
    const text = await st.page.textContent('#grouped-duplicates');
    assert.match(text, /B/);
    assert.match(text, /CH1/);
    await st.page.click('#save-settings');
    assert.equal(await st.page.getAttribute('#notice', 'class'), 'error');
    assert.equal(st.readConfig().pair2_1_select, '');
    await st.reload();
});

test('the duplicate check before saving finds what the server would refuse', async () => {
    const base = { pair1_1_select: 'A/B/C/D', pair1_2_select: '', pair2_1_select: '', pair2_2_select: '',
        pair1_d_plus: 'CH1', pair1_d_minus: 'CH3', pair2_d_plus: 'CH2', pair2_d_minus: 'CH4' };
    const cases = [
        [{}, [], []],
        // The whole-set choice switches grouping off and takes part in no check.
        [{ pair2_1_select: 'B' }, [], []],
        [{ pair1_2_select: 'B', pair2_1_select: 'B' }, ['B'], []],
        [{ pair1_1_select: 'C', pair1_2_select: 'D', pair2_1_select: 'D', pair2_2_select: 'C' }, ['D', 'C'], []],
        [{ pair1_d_minus: 'CH1' }, [], ['CH1']],
        [{ pair1_d_plus: 'CH4', pair1_d_minus: 'CH2' }, [], ['CH2', 'CH4']],
    ];
    for (const [over, pairs, channels] of cases) {
        const got = await st.page.evaluate(async (cfg) => (await import('/Resources/js/settings.js')).groupedDuplicates(cfg), { ...base, ...over });
        assert.deepEqual(got, { pairs, channels }, JSON.stringify(over));
    }
});

test('the item tree: a group ticks its leaves, counts follow, and the save is kept', async () => {
    await st.openView('items');
    const group = st.readItems()[0];
    await st.page.uncheck(`.tree input[data-id="${group.Id}"]`);
    for (const leaf of group.children) assert.equal(await st.page.isChecked(`.tree input[data-id="${leaf.Id}"]`), false);
    const leaf = group.children[1];
    await st.page.check(`.tree input[data-id="${leaf.Id}"]`);
    assert.equal(await st.page.evaluate((id) => document.querySelector(`.tree input[data-id="${id}"]`).indeterminate, group.Id), true);
    const leaves = (n) => (n.IsLeaf ? [n] : (n.children ?? []).flatMap(leaves));
    await st.clearNotice();
    await st.page.click('#save-items');
    await st.waitForMessage('test_items_saved');
    const saved = st.readItems()[0];
    assert.deepEqual(saved.children.map((c) => c.IsChecked), group.children.map((c) => c.Id === leaf.Id));
    assert.equal(saved.IsChecked, false);
    await st.reload();
    await st.openView('items');
    assert.equal(await st.page.isChecked(`.tree input[data-id="${leaf.Id}"]`), true);
    const saved2 = st.readItems().flatMap(leaves);
    assert.match(await st.page.textContent('#items-count'), new RegExp(`\\b${saved2.filter((l) => l.IsChecked).length}\\D+${saved2.length}\\b`));
});

test('the test run view shows the snapshot of the idle station', async (t) => {
    if (!st.has('/load_run_data')) return t.skip('no test-run routes in this server build');
    await st.openView('run');
    assert.ok((await st.page.textContent('#run-steps')).length > 0);
    assert.equal((await st.page.$$('#run-stats div')).length, 5);
    assert.deepEqual(st.faults(), []);
});

test('without a display, Browse says that no dialog can be shown and that the path can be typed', async () => {
    const msg = st.texts().messages;
    await st.page.selectOption('#language', 'zh');
    await st.page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    await st.openView('offline');
    const button = '[data-browse="offline-A-mdi_return_loss"]';
    await st.page.waitForSelector(button);
    await st.clearNotice();
    await st.page.click(button);
    await st.noticeIs('error');
    assert.equal(await st.page.textContent('#notice'), msg.file_dialog_unavailable.zh);
    assert.notEqual(await st.page.textContent('#notice'), msg.no_file_selected.zh);
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'offline-A-mdi_return_loss', 'the field waits for the path');

    await st.openView('reports');
    await st.clearNotice();
    await st.page.click('#report-browse');
    await st.noticeIs('error');
    assert.equal(await st.page.textContent('#notice'), msg.file_dialog_unavailable.zh);
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'report-path');

    await st.openView('project');
    await st.clearNotice();
    await st.page.click('#project-export');
    await st.noticeIs('error');
    assert.equal(await st.page.textContent('#notice'), msg.project_dialog_unavailable.zh);
});
