// Numbers that say what they are: an item without a percentage margin shows
// no average margin and a PSD item without a file no margin at all, and the
// report of an MGBASE-T 2.5G project says so in its title and carries the
// version the page shows.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN_DIR } from '../integration/server_harness.mjs';
import { startStation } from './page_harness.mjs';

// PSD and power level of pair A (no file), return loss of pair A.
const CHECKED = new Set([601, 701, 1801]);

describe('honest numbers', () => {
    let st;
    let s2p;
    before(async () => {
        st = await startStation({
            prepare: (dir) => {
                const config = path.join(dir, 'project/config');
                fs.mkdirSync(config, { recursive: true });
                fs.writeFileSync(path.join(config, 'config.json'), JSON.stringify({ language: 'zh', protocol: 'MGBase-T', data_rate: '2.5Gbps' }));
                const tree = JSON.parse(fs.readFileSync(path.join(dir, 'Resources/reportDictionary/MGBase-T/2.5Gbps/items.json'), 'utf8'));
                const tick = (nodes) => nodes.forEach((n) => { n.IsChecked = n.IsLeaf ? CHECKED.has(n.Id) : false; tick(n.children ?? []); });
                tick(tree);
                fs.writeFileSync(path.join(config, 'items.json'), JSON.stringify(tree));
                s2p = path.join(dir, 'network.s2p');
                execFileSync(path.join(BIN_DIR, 'make_frequency_capture'), ['s2p', s2p]);
            },
        });
        await st.open();
    });
    after(async () => st?.stop());
    const page = () => st.page;

    async function meanMargins() {
        await st.openView('results');
        await page().waitForSelector('tr.result');
        return page().$$eval('tr.result', (trs) => trs.map((tr) => [tr.dataset.item, tr.cells[8].textContent]));
    }

    test('zh: no margin where none was computed, and the report names the standard and the version', async () => {
        await st.openView('offline');
        await page().fill('#offline-A-mdi_return_loss', s2p);
        await page().click('#offline-start');
        await page().waitForSelector('dialog[open] #missing-files');
        await page().click('#dialog-buttons [data-choice=start]');
        await st.offlineOutcome(st.texts().messages.offline_analysis_complete.zh, { timeout: 60000 });
        const lines = await page().$$eval('#offline-items li', (xs) => xs.map((x) => x.textContent));
        assert.equal(lines.length, CHECKED.size, lines.join('\n'));
        const psd = lines.find((l) => l.includes(st.resultName('Pair A - Transmitter Power Spectral Density', 'zh')));
        assert.ok(psd && !psd.includes(st.texts().page.margin.zh), psd);

        const margins = await meanMargins();
        assert.deepEqual(margins.map(([, m]) => m), ['-', '-', '-'], JSON.stringify(margins));
        await st.shot('honest-results-zh');

        await st.openView('reports');
        const [report] = await Promise.all([page().context().waitForEvent('page'), page().click('#report-view')]);
        await report.waitForLoadState();
        const html = await report.content();
        await report.close();
        assert.match(html, /<title>MGBASE-T 2\.5G Compliance Test Report<\/title>/);
        assert.doesNotMatch(html, /10GBase-T|、/);
        const version = (await page().textContent('#version')).split(' ').pop();
        assert.ok(html.includes(`<pre>${version}</pre>`), `the page's version ${version}`);
    });

    test('en: the same in English', async () => {
        await page().selectOption('#language', 'en');
        await page().waitForFunction(() => document.documentElement.lang === 'en');
        const margins = await meanMargins();
        assert.deepEqual(margins.map(([, m]) => m), ['-', '-', '-']);
        await st.shot('honest-results-en');
    });
});
