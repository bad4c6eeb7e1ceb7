// A station set to English: what the page shows of the server's fixed
// Chinese messages is English, and the operator's guide linked from the
// header is in the page's language and names what the page offers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStation } from './page_harness.mjs';

const CJK = /[\u3000-\u9fff\uff00-\uffef]/;
let st;
before(async () => {
    st = await startStation({ resources: { language: 'en' } });
    await st.open();
});
after(async () => st?.stop());

// Delivers an event to the handlers the page registered on its socket.
const push = (event, payload) => st.page.evaluate(async ([e, p]) => {
    const { state } = await import('/Resources/js/core.js');
    for (const handler of state.socket.listeners(e)) handler(p);
}, [event, payload]);
const notice = () => st.page.textContent('#notice');

test('the first "items ready" notice and the offline progress are English', async () => {
    const page = st.texts().page;
    // The server announces a new queue in Chinese (here for a tree saved from outside the page).
    const tree = await (await fetch(`${st.server.url}/get_items`)).json();
    await fetch(`${st.server.url}/save_items`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(tree) });
    await st.page.waitForFunction(() => document.getElementById('notice').textContent.startsWith('Test items'));
    assert.match(await notice(), /^Test items ready: \d+ items in \d+ steps\.$/);
    for (const [payload, expected] of [
        [{ status: 'started', message: '开始分析...' }, page.server_analysis_started.en],
        [{ status: 'error', message: '分析失败: boom' }, 'Analysis failed: boom'],
        [{ status: 'error', message: '码型 PAIR_A_TM_5 分析失败: 未知错误' }, 'Analysis of pattern PAIR_A_TM_5 failed: unknown error'],
        [{ status: 'error', message: 'Maximum Output Droop Positive Pair A、Maximum Output Droop Negative Pair A不支持离线分析。' },
            'Maximum Output Droop Positive Pair A, Maximum Output Droop Negative Pair A: cannot be analysed offline.'],
    ]) {
        await push('analysis_progress', payload);
        assert.equal(await notice(), expected);
    }
    await push('app_shutdown', { message: '应用程序正在关闭...' });
    assert.equal(await st.page.textContent('#connection-notice'), page.station_stopping.en);
    for (const sel of ['header h1', '#guide', '#version', '#notice']) assert.doesNotMatch(await st.page.textContent(sel), CJK, sel);
});

test('the guide is linked in the page\'s language and agrees with the page', async () => {
    const texts = st.texts().page;
    for (const lang of ['en', 'zh']) {
        await st.page.selectOption('#language', lang);
        await st.page.waitForFunction((l) => document.documentElement.lang === (l === 'en' ? 'en' : 'zh-CN'), lang);
        const href = await st.page.getAttribute('#guide', 'href');
        assert.equal(await st.page.textContent('#guide'), texts.guide[lang]);
        const [guide] = await Promise.all([st.page.context().waitForEvent('page'), st.page.click('#guide')]);
        await guide.waitForLoadState();
        assert.equal(new URL(guide.url()).pathname, href);
        assert.equal(await guide.getAttribute('html', 'lang'), lang === 'en' ? 'en' : 'zh-CN');
        const body = await guide.textContent('body');
        if (lang === 'en') assert.doesNotMatch(body.replace('中文', ''), CJK, 'the English guide is English');
        // Every view of the page, under its own name, and the combinations the settings offer.
        for (const tab of ['settings', 'items', 'run', 'offline', 'results', 'reports', 'project'])
            assert.ok(body.includes(texts[`tab_${tab}`][lang]), `${lang} guide names the view ${texts[`tab_${tab}`][lang]}`);
        for (const name of ['10GBASE-T', 'NBASE-T', 'MGBASE-T', '999']) assert.ok(body.includes(name), `${lang}: ${name}`);
        for (const key of ['retest_selected', 'select_failed', 'scope_port', 'start_analysis', 'export_report'])
            assert.ok(body.includes(texts[key][lang]), `${lang} guide names ${texts[key][lang]}`);
        const offered = await st.page.evaluate(async () => (await import('/Resources/js/settings.js')).REPEAT_MAX);
        assert.ok(body.includes(String(offered)));
        await guide.close();
    }
    assert.deepEqual(st.faults(), []);
});
