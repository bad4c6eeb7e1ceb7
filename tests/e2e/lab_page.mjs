// A station on the simulated lab driven through its page: the operator ticks
// items, starts, sets the device under test to the step shown and saves.
import { startStation } from './page_harness.mjs';
import { startLab, labResources, labAddresses } from '../integration/lab_harness.mjs';
import { treeWith } from '../integration/server_harness.mjs';

// `items`: the Ids to tick; `config`: more project settings; `lang`: the
// page's language. The page opens on the run view.
export async function startLabStation({ items, config = {}, lang = 'zh', labArgs = [], station = {} } = {}) {
    const lab = await startLab(labArgs);
    const st = await startStation({ resources: labResources(lab), ...station }).catch(async (e) => { await lab.stop(); throw e; });
    const post = async (route, body = {}) => (await fetch(st.server.url + route, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).json();
    const stored = await (await fetch(`${st.server.url}/get_config`)).json();
    await post('/save_config', { ...stored, language: lang, ...labAddresses(lab), ...config });
    if (items) await post('/save_items', treeWith(st.dir, items));
    await st.open();
    await st.openView('run');
    let mode = '';
    const rig = {
        lab, st, post,
        texts: st.texts(),
        lang,
        text: (node) => node[rig.lang],
        runData: async () => (await fetch(`${st.server.url}/load_run_data`)).json(),
        // The operator sets the device under test to the step the station shows.
        async setDevice() {
            const patterns = (await rig.runData()).ui.current_step?.code_patterns;
            if (patterns && patterns.join(',') !== mode) {
                mode = patterns.join(',');
                await lab.send(`MODE ${mode}`);
            }
        },
        shown: () => st.page.evaluate(() => document.querySelector('.run .pattern strong')?.textContent ?? null),
        // The step shown while testing: the idle state previews the first step's pattern too.
        waitPattern: (want, timeout = 60000) => st.page.waitForFunction(
            (p) => document.querySelector('.run .pattern strong')?.textContent === p
                && document.querySelector('#run-buttons [data-action=save]'), want, { timeout }),
        // Saves the step shown and waits until the page shows `next`.
        async save(next) {
            await rig.setDevice();
            await st.page.click('#run-buttons [data-action=save]');
            if (next) await rig.waitPattern(next);
        },
        async switchLanguage(to) {
            await st.page.selectOption('#language', to);
            await st.page.waitForFunction((l) => document.documentElement.lang === (l === 'en' ? 'en' : 'zh-CN'), to);
            rig.lang = to;
        },
        // Stops the test shown and goes on in `to` on the run view.
        async stopTestIn(to) {
            await st.page.click('#run-buttons [data-action=stop]');
            await st.page.waitForSelector('#run-buttons [data-action=start]');
            await rig.switchLanguage(to);
            await st.openView('run');
        },
        async stop() {
            await st.stop();
            await lab.stop();
        },
    };
    return rig;
}
