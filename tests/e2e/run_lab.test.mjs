// The page runs a short test on the simulated lab from start to report, in
// Chinese and then in English: the save button waits while a save runs, the
// return-loss step asks for its three calibrations (by the dialogs the
// server pushes, then by the testing state's own buttons), the second run
// asks the overlap question, and the desktop's browser opens the report; a
// disturber set by hand at the generator is corrected through the dialog.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStation } from './page_harness.mjs';
import { startLab, standInBrowser, labResources, labAddresses } from '../integration/lab_harness.mjs';
import { treeWith, waitFor } from '../integration/server_harness.mjs';

describe('the run view on the simulated lab', () => {
    let lab;
    let st;
    let browser;
    let browserDir;
    let texts;
    let mode = '';

    const post = async (route, body = {}) => (await fetch(st.server.url + route, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).json();
    const runData = async () => (await fetch(`${st.server.url}/load_run_data`)).json();
    // The operator sets the device under test to the step the page shows,
    // once the test runs: the locked page of a start in progress shows the
    // first step too.
    async function setDevice() {
        const patterns = (await waitFor(async () => (await runData()).ui.current_step, { what: 'a step of the test' })).code_patterns;
        if (patterns && patterns.join(',') !== mode) {
            mode = patterns.join(',');
            await lab.send(`MODE ${mode}`);
        }
    }
    const shown = () => st.page.evaluate(() => document.querySelector('.run .pattern strong')?.textContent ?? null);
    const button = (id) => `#run-buttons [data-action=${id}]`;
    const lang = (node) => node[st.lang];
    // The step shown while testing: the idle state previews the first step's pattern too.
    const waitPattern = (want) => st.page.waitForFunction((p) => document.querySelector('.run .pattern strong')?.textContent === p
        && document.querySelector('#run-buttons [data-action=save]'), want, { timeout: 60000 });
    const waitFinished = async () => {
        await st.page.waitForFunction((steps) => document.getElementById('run-steps')?.textContent === steps,
            lang(texts.finished.steps), { timeout: 60000 });
        await st.page.waitForFunction(() => document.getElementById('save-progress')?.value === 100);
    };

    // Saves the shown step and waits until the page shows `next` (a pattern,
    // or null for the end); the save button waits meanwhile.
    // Every state the save button goes through is recorded in the page: a
    // save on the lab can end before the test could look at the button.
    async function saveShownStep(next, shotName) {
        await setDevice();
        await st.page.evaluate((selector) => {
            const states = (window.saveButtonStates = []);
            const note = () => {
                const b = document.querySelector(selector);
                if (b) states.push([b.getAttribute('aria-busy'), b.disabled]);
            };
            window.saveButtonWatch?.disconnect();
            window.saveButtonWatch = new MutationObserver(note);
            window.saveButtonWatch.observe(document.body, { subtree: true, childList: true, attributes: true });
        }, button('save'));
        await st.page.click(button('save'));
        if (shotName) await st.shot(shotName);
        if (next) await waitPattern(next); else await waitFinished();
        const states = await st.page.evaluate(() => window.saveButtonStates);
        assert.ok(states.some(([busy]) => busy === 'true'), 'the save is shown under way');
        assert.ok(states.every(([busy, disabled]) => busy !== 'true' || disabled), 'no second save while one runs');
    }

    // The return-loss step: the page asks for each calibration in turn and
    // then offers the save.
    async function calibrateByDialogs(shotPrefix) {
        await setDevice();
        await st.page.click(button('save'));
        for (const step of ['open', 'short', 'load']) {
            await st.page.waitForFunction((want) => document.querySelector('dialog[open] [data-choice=yes]')?.textContent === want,
                lang(texts.page[`calibration_${step}`]), { timeout: 10000 });
            if (step === 'open') await st.shot(`${shotPrefix}-calibration-dialog`);
            await st.page.click('#dialog-buttons [data-choice=yes]');
        }
        await st.page.waitForFunction((want) => document.querySelector('dialog[open] #dialog-body')?.textContent.includes(want),
            lang(texts.page.calibration_done_save).replace('{pattern}', 'PAIR_A_TM_5_RL'));
        // The device pictures follow the calibrations.
        await st.page.waitForFunction(() => [...document.querySelectorAll('.run img')].some((i) => /_dut/.test(i.src)));
        await st.shot(`${shotPrefix}-calibrated`);
        await st.page.click('#dialog-buttons [data-choice=yes]');
        await waitFinished();
    }

    before(async () => {
        lab = await startLab();
        browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-browser-'));
        browser = standInBrowser(browserDir);
        st = await startStation({ resources: labResources(lab), env: browser.env })
            .catch(async (e) => { await lab.stop(); throw e; });
        texts = st.texts();
        const config = await (await fetch(`${st.server.url}/get_config`)).json();
        assert.equal((await post('/save_config', { ...config, language: 'zh', ...labAddresses(lab) })).status, 'success');
        await post('/save_items', treeWith(st.dir, [601, 1801]));
        st.lang = 'zh';
        await st.open();
        await st.openView('run');
    });
    after(async () => {
        await st?.stop();
        await lab?.stop();
        if (browserDir) fs.rmSync(browserDir, { recursive: true, force: true });
    });

    test('zh: start, save, the calibrations by their dialogs, the end and the report', async () => {
        await st.shot('run-zh-idle');
        await st.startTest();
        await waitPattern('PAIR_A_TM_5');
        // Save waits while the step's set-up goes out.
        await st.page.waitForSelector(`${button('save')}:not([disabled])`);
        assert.deepEqual(await st.page.$$eval('#run-stats div', (ds) => ds.map((d) => d.textContent.split(/[:：] ?/).pop())), ['2', '0', '0', '0', '0']);
        await st.shot('run-zh-testing');
        await saveShownStep('PAIR_A_TM_5_RL', 'run-zh-saving');
        await st.shot('run-zh-return-loss');
        await calibrateByDialogs('run-zh');
        await st.shot('run-zh-finished');
        assert.equal(await st.page.textContent('#test-progress'), lang(texts.finished.progress).replace('{current_items}', '2').replace('{total_items}', '2'));
        assert.ok(fs.existsSync(path.join(st.dir, 'project/report/Report.html')));
        await waitFor(() => browser.opened().length === 1, { what: 'the report opened' });
        assert.deepEqual(browser.opened(), [path.join(st.dir, 'project/report/Report.html')]);
        assert.deepEqual(st.faults(), []);
    });

    test('en: the overlap question on the second run, the calibrations by the testing state\'s buttons', async () => {
        await st.page.selectOption('#language', 'en');
        st.lang = 'en';
        await st.page.waitForFunction(() => document.documentElement.lang === 'en');
        await st.openView('run');
        await st.startTest();
        await st.page.waitForSelector('dialog[open] #overlap-list');
        assert.equal(await st.page.$$eval('#overlap-list li', (ls) => ls.length), 2);
        await st.shot('run-en-overlap');
        // The first answer, append, keeps the earlier trials.
        assert.equal(await st.page.getAttribute('#dialog-buttons button:first-child', 'data-choice'), 'append');
        await st.page.keyboard.press('Enter');
        await waitPattern('PAIR_A_TM_5');
        await saveShownStep('PAIR_A_TM_5_RL');

        // Declining the pushed dialogs captures nothing; the buttons of the
        // testing state do the calibrations, then the save captures.
        await setDevice();
        await st.page.click(button('save'));
        await st.page.waitForSelector('dialog[open] [data-choice=no]', { timeout: 10000 });
        await st.page.click('#dialog-buttons [data-choice=no]');
        for (const step of ['open', 'short', 'load']) {
            await st.page.click(button(`${step}_calibration`));
            await st.page.waitForFunction((want) => document.getElementById('notice').textContent === want,
                lang(texts.messages[`${step}_calibration_success`]));
        }
        await st.shot('run-en-calibrated');
        await saveShownStep(null, 'run-en-saving');
        await st.shot('run-en-finished');
        const results = await st.results();
        assert.deepEqual(results.map((r) => [r.test_id, r.test_count, r.status]), [['601', 2, 'PASS'], ['1801', 2, 'PASS']]);
        await waitFor(() => browser.opened().length === 2, { what: 'the second report opened' });
        assert.deepEqual(st.faults(), []);
    });

    test('en: a manually set generator: the disturber dialog names the amplitude, the operator sets it, the save passes', async () => {
        const config = await (await fetch(`${st.server.url}/get_config`)).json();
        assert.equal((await post('/save_config', { ...config, awg_type: 'manual' })).status, 'success');
        await post('/save_items', treeWith(st.dir, [1301]));
        await st.openView('settings');
        await st.openView('run');
        await st.startTest();
        await waitPattern('PAIR_A_TM_4_P1_NONLINEAR');
        // The instructions' 0.3 V at 45 MHz into 50 ohm, set at the generator by hand.
        await lab.generator([':OUTPut1:LOAD 50', ':SOURce1:FREQuency 45000000', ':SOURce1:VOLTage 0.3',
            ':OUTPut1:STATe ON']);
        await setDevice();
        await st.page.click(button('save'));
        await st.page.waitForSelector('dialog[open] [data-choice=ok]', { timeout: 30000 });
        const body = await st.page.textContent('#dialog-body');
        const line = lang(texts.page.ideal_voltage).replace('{v}', '([0-9.]+)');
        const ideal = Number(new RegExp(line).exec(body)?.[1]);
        assert.ok(ideal > 300 && ideal < 400, body);
        assert.ok(body.includes(lang(texts.messages.interference_amplitude_adjust_prompt).split('{')[0]), body);
        assert.match(body, new RegExp(lang(texts.page.difference).replace('{v}', '-?[0-9]+\\.[0-9]{2}') + '$', 'm'), 'the difference to 0.01 dB');
        await st.shot('run-en-disturber-dialog');
        await st.page.click('#dialog-buttons [data-choice=ok]');
        assert.equal(await st.page.getAttribute('#notice', 'class'), 'error');
        assert.equal(await shown(), 'PAIR_A_TM_4_P1_NONLINEAR', 'the step waits for another save');

        await lab.generator([`:SOURce1:VOLTage ${ideal / 1000}`]);
        await saveShownStep(null);
        const result = (await st.results()).find((r) => r.test_id === '1301');
        assert.equal(result?.status, 'PASS', JSON.stringify(result));
        assert.deepEqual(st.faults(), []);
    });
});
