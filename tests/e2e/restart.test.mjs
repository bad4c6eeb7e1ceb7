// The page across a crash of its station: a kill in the middle of a save
// leaves no stale progress behind, the page says where the test stopped and
// goes on from that step; files the station kept aside at start are told
// once, a lost configuration's notice in English as well.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startStation } from './page_harness.mjs';
import { startLab, labResources, labAddresses } from '../integration/lab_harness.mjs';
import { startServer, portFile, treeWith, fillText } from '../integration/server_harness.mjs';

describe('the page after its station was killed during a test', () => {
    let lab;
    let st;
    let texts;

    const post = async (route, body = {}) => (await fetch(st.server.url + route, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).json();
    const page = () => st.page;
    const en = (key, vars = {}) => fillText(texts.page[key].en, vars);
    const trialShown = (want) => page().waitForFunction((w) => document.getElementById('run-trial')?.textContent.includes(w), want, { timeout: 60000 });

    before(async () => {
        lab = await startLab();
        st = await startStation({ resources: labResources(lab) }).catch(async (e) => { await lab.stop(); throw e; });
        texts = st.texts();
        const config = await (await fetch(`${st.server.url}/get_config`)).json();
        assert.equal((await post('/save_config', { ...config, language: 'en', repeat_count: 2, ...labAddresses(lab) })).status, 'success');
        await post('/save_items', treeWith(st.dir, [601, 602]));
        await lab.send('MODE PAIR_A_TM_5');
        await st.open();
        await st.openView('run');
    });
    after(async () => {
        await st?.stop();
        await lab?.stop();
    });

    test('no stale progress, the step it stopped at, and the resume from there', async () => {
        await st.startTest();
        await page().waitForSelector('#run-buttons [data-action=save]:not([disabled])');
        await page().click('#run-buttons [data-action=save]');
        await trialShown(en('trial_of', { trial: 2, trials: 2 }));

        // The lab hangs in the second trial; the station is killed there. The
        // page state answers once the trial's set-up is out, so the save is
        // what hangs.
        await page().waitForSelector('#run-buttons [data-action=save]:not([disabled])');
        await fetch(`${st.server.url}/load_run_data`);
        lab.freeze();
        await page().click('#run-buttons [data-action=save]');
        // The bar follows the station's estimates: any share means the save runs.
        await page().waitForFunction(() => document.getElementById('save-progress')?.value > 0);
        st.server.proc.kill('SIGKILL');
        await st.server.exited;
        lab.thaw();
        fs.rmSync(portFile(st.dir), { force: true });
        st.server = startServer(st.dir);
        await st.server.ready();

        await page().waitForSelector('#interrupted-notice[data-ready] [data-action=resume]', { timeout: 30000 });
        await st.shot('restart-interrupted');
        assert.equal(await page().textContent('#interrupted-notice [data-action=resume]'), en('interrupted_resume', { step: 1 }));
        const told = await page().textContent('#interrupted-where');
        assert.ok(told.startsWith(en('interrupted_where', { step: 1, steps: 2, patterns: 'PAIR_A_TM_5', trial: 2, trials: 2, started: '' }).split('; ')[0]), told);
        // Nothing of the save the station lost is shown as running.
        await page().waitForSelector('#run-buttons [data-action=start]');
        assert.equal(await page().$('#save-progress'), null, 'the progress bar of the lost save is gone');

        await page().click('#interrupted-notice [data-action=resume]');
        await trialShown(en('trial_of', { trial: 2, trials: 2 }));
        assert.equal(await page().textContent('.run .pattern strong'), 'PAIR_A_TM_5');
        assert.equal(await page().isHidden('#interrupted-notice'), true);
        await page().waitForSelector('#run-buttons [data-action=save]:not([disabled])');
        assert.deepEqual(st.problems.filter((p) => p.startsWith('page error')), []);
    });
});

describe('the page after a start that kept damaged files aside', () => {
    let st;
    before(async () => {
        st = await startStation({
            prepare(dir) {
                fs.mkdirSync(path.join(dir, 'project', 'config'), { recursive: true });
                fs.writeFileSync(path.join(dir, 'project', 'config', 'config.json'), '{"language": "en", "protocol": "NBa');
            },
        });
    });
    after(async () => { await st?.stop(); });

    test('the notice names the kept file, in English too, and comes once', async () => {
        await st.open();
        await st.page.waitForSelector('#set-aside-notice[data-ready] li[data-file="project/config/config.json"]');
        await st.shot('restart-set-aside');
        const kept = fs.readdirSync(path.join(st.dir, 'project', 'config')).filter((n) => n.startsWith('config.json.corrupt-'));
        assert.equal(kept.length, 1);
        const item = await st.page.textContent('#set-aside-notice li');
        assert.ok(item.includes(`project/config/${kept[0]}`), item);
        // The language went with the configuration: the English lines follow.
        assert.ok(await st.page.$('#set-aside-notice li p[lang=en]'));
        assert.ok(await st.page.$('#set-aside-notice li p[lang=zh]'));

        await st.page.click('#set-aside-notice [data-action=dismiss]');
        await st.page.waitForSelector('#set-aside-notice', { state: 'hidden' });
        await st.reload();
        await st.page.waitForSelector('#set-aside-notice[data-ready]', { state: 'attached' });
        assert.equal(await st.page.isHidden('#set-aside-notice'), true);
        assert.deepEqual(st.faults(), []);
    });
});
