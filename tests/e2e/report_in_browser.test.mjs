// In a browser, without the station's desktop: View Report opens the report
// as a page of the station with its pictures, and project export and import
// take a typed folder where no file dialog can be shown.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStation } from './page_harness.mjs';
import { BIN_DIR } from '../integration/server_harness.mjs';

describe('the report and the project in a browser', () => {
    let st;
    let usb;
    before(async () => {
        st = await startStation({
            prepare: (dir) => {
                fs.mkdirSync(path.join(dir, 'project/report/data'), { recursive: true });
                fs.writeFileSync(path.join(dir, 'project/report/Report.html'),
                    '<!doctype html><title>Report</title><h1 id="report-head">Report</h1><img id="chart" src="data/chart.png">');
                fs.copyFileSync(path.join(BIN_DIR, '../share/kesta/images/waveform_default.png'), path.join(dir, 'project/report/data/chart.png'));
            },
        });
        usb = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-usb-'));
        await st.open();
    });
    after(async () => {
        await st?.stop();
        fs.rmSync(usb, { recursive: true, force: true });
    });
    const msg = (key, lang) => st.texts().messages[key][lang];

    async function viewReport(lang) {
        await st.openView('reports');
        const [popup] = await Promise.all([st.page.context().waitForEvent('page'), st.page.click('#report-view')]);
        await popup.waitForLoadState();
        assert.equal(new URL(popup.url()).pathname, '/report/Report.html');
        await popup.waitForFunction(() => document.getElementById('chart').complete);
        assert.ok(await popup.$eval('#chart', (i) => i.naturalWidth > 0), 'the report picture loads');
        await popup.close();
        assert.equal(await st.page.textContent('#notice'), st.texts().page.report_opened[lang]);
        await st.shot(`report-view-${lang}`);
    }

    test('zh: View Report opens the report and its picture; without one it says so', async () => {
        await viewReport('zh');
        fs.renameSync(path.join(st.dir, 'project/report/Report.html'), path.join(st.dir, 'project/report/away.html'));
        await st.page.click('#report-view');
        await st.page.waitForFunction((m) => document.getElementById('notice').textContent === m, msg('report_not_found', 'zh'));
        fs.renameSync(path.join(st.dir, 'project/report/away.html'), path.join(st.dir, 'project/report/Report.html'));
        assert.deepEqual(st.faults().filter((f) => !f.includes('/report/Report.html')), []);
    });

    test('zh: export and import through a typed folder', async () => {
        await st.openView('project');
        await st.page.click('#project-export');
        await st.page.waitForFunction((m) => document.getElementById('notice').textContent === m, msg('project_dialog_unavailable', 'zh'));
        assert.equal(await st.page.evaluate(() => document.activeElement.id), 'project-export-path', 'the field takes the folder instead');
        await st.page.fill('#project-export-path', usb);
        await st.page.click('#project-export');
        await st.waitForMessage('export_project_success');
        assert.ok(fs.existsSync(path.join(usb, 'project', 'report', 'Report.html')));
        await st.shot('project-typed-zh');

        await st.page.fill('#project-import-path', usb);
        await st.page.click('#project-import');
        await st.page.click('dialog[open] [data-choice=yes]');
        await st.waitForMessage('import_project_success');
    });

    test('en: the same in English', async () => {
        await st.page.selectOption('#language', 'en');
        await st.page.waitForFunction(() => document.documentElement.lang === 'en');
        await viewReport('en');
        await st.openView('project');
        assert.equal(await st.page.getAttribute('#project-export-path', 'placeholder'), st.texts().page.project_path.en);
        await st.shot('project-typed-en');
    });
});
