// The real server in a temporary installation plus one headless chromium page
// that records console errors and failed requests.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { makeInstall, startServer, freePortRange } from '../integration/server_harness.mjs';

export function chromiumPath() {
    for (const name of ['chromium', 'chromium-browser']) {
        try {
            return execFileSync('which', [name], { encoding: 'utf8' }).trim();
        } catch { /* next */ }
    }
    return '/usr/bin/chromium';
}

// Routes without side effects, to learn which exist.
const ROUTES = [['GET', '/load_run_data'], ['GET', '/get_test_results'], ['GET', '/get_report_settings'],
    ['GET', '/api/check_startup_results'], ['GET', '/get_offline_data']];

// A stand-in zenity: every call appends its arguments to zenity-calls.jsonl
// and prints zenity-answer.txt; without that file the user cancelled.
function standInDialogs(dir) {
    const bin = path.join(dir, 'fake-bin');
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'zenity'), `#!/usr/bin/env node
const fs = require('fs');
fs.appendFileSync(${JSON.stringify(path.join(dir, 'zenity-calls.jsonl'))}, JSON.stringify(process.argv.slice(2)) + '\\n');
const answer = ${JSON.stringify(path.join(dir, 'zenity-answer.txt'))};
if (!fs.existsSync(answer)) process.exit(1);
process.stdout.write(fs.readFileSync(answer, 'utf8') + '\\n');
`, { mode: 0o755 });
    return { DISPLAY: ':kesta-test', PATH: `${bin}:${process.env.PATH}` };
}

// Ticks exactly the leaves whose Id is in `ids` in the installation's default
// item tree (groups follow their leaves).
export function selectOnlyItems(dir, ids) {
    const tick = (nodes) => {
        for (const n of nodes) {
            if (n.children?.length) {
                tick(n.children);
                n.IsChecked = n.children.every((c) => c.IsChecked);
            } else n.IsChecked = ids.has(n.Id);
        }
    };
    const file = path.join(dir, 'Resources', 'items.json');
    const tree = JSON.parse(fs.readFileSync(file, 'utf8'));
    tick(tree);
    fs.writeFileSync(file, JSON.stringify(tree, null, 4));
}

// `resources` is merged into the installation's resources configuration;
// `prepare(dir)` runs before the server starts; `dialogs` puts the stand-in
// zenity on the server's PATH; `env` adds to the server's environment;
// `binDir` is where the server program is taken from.
export async function startStation({ resources = {}, prepare, dialogs = false, env = {}, binDir } = {}) {
    const dir = makeInstall({ serverPort: await freePortRange(1) });
    const file = path.join(dir, 'Resources', 'config.json');
    fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), ...resources }, null, 4));
    if (prepare) await prepare(dir);
    const server = startServer(dir, { env: { ...(dialogs ? standInDialogs(dir) : {}), ...env }, binDir });
    await server.ready();
    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: ['--no-sandbox'] });
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    // ERR_ABORTED is the browser dropping a request of a page it reloads or
    // leaves; a server fault shows as a reset or an empty response instead.
    page.on('requestfailed', (r) => {
        if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
    });
    page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
    // Routes the page calls that this server build does not have yet: their
    // 404s are expected, everything else is a fault.
    const missing = [];
    for (const [method, route] of ROUTES) {
        const r = await fetch(server.url + route, method === 'GET' ? {} : { method, headers: { 'Content-Type': 'application/json' }, body: '{}' });
        if (r.status === 404) missing.push(route);
    }
    const station = {
        missing,
        has: (route) => !missing.includes(route),
        faults: () => problems.filter((p) => !p.startsWith('console: Failed to load resource: the server responded with a status of 404')
            && !missing.some((m) => p.startsWith('HTTP 404: ') && new URL(p.slice(10)).pathname === m)),
        dir, server, browser, page, problems,
        async open() {
            await page.goto(server.url + '/');
            await station.viewReady('settings');
        },
        // A view is usable once its own ready mark is set: the content the
        // previous render left has the same elements and is about to go.
        viewReady: (view) => page.waitForSelector(`#view-${view}[data-ready]`),
        async openView(view) {
            await page.click(`#tab-${view}`);
            await station.viewReady(view);
        },
        // The tabs answer once the page has started, with the settings shown.
        async reload() {
            await page.reload();
            await station.viewReady('settings');
        },
        async shot(name) {
            const out = process.env.KESTA_SCREENSHOT_DIR;
            if (!out) return;
            fs.mkdirSync(out, { recursive: true });
            await page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
        },
        readConfig: () => JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'config.json'), 'utf8')),
        readItems: () => JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'items.json'), 'utf8')),
        readProjectJson: (name) => JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', name), 'utf8')),
        // The next dialogs answer this text; null makes them cancel.
        answerDialogs(text) {
            const f = path.join(dir, 'zenity-answer.txt');
            if (text === null) fs.rmSync(f, { force: true }); else fs.writeFileSync(f, text);
        },
        dialogCalls() {
            const f = path.join(dir, 'zenity-calls.jsonl');
            return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
        },
        texts: () => JSON.parse(fs.readFileSync(path.join(dir, 'Resources', 'ui_texts.json'), 'utf8')),
        // A result's name as the page shows it in `lang`: the tree's name in
        // that language, after its pair.
        resultName(name, lang) {
            const page = station.texts().page;
            const local = (n) => page.item_names[n]?.[lang] ?? n;
            const m = /^Pair ([A-D]) - (.+)$/.exec(name);
            return m ? `${page.pair[lang]} ${m[1]} · ${local(m[2])}` : local(name);
        },
        results: async () => (await fetch(`${server.url}/get_test_results`)).json(),
        // Until the offline view's outcome includes `text`.
        offlineOutcome: (text, options) => page.waitForFunction(
            (m) => document.getElementById('offline-outcome').textContent.includes(m), text, options),
        // Start on the run view: the start shows the test first, and the
        // operator goes on (the overlap question, when asked, is the caller's).
        async startTest() {
            await page.click('#run-buttons [data-action=start]');
            await page.waitForSelector('dialog[open] #plan-summary, dialog[open] #overlap-list, #run-buttons [data-action=save]');
            if (await page.$('dialog[open] #overlap-list')) return;
            if (await page.$('dialog[open] #plan-summary')) await page.click('#dialog-buttons [data-choice=start]');
        },
        // Until the notice has class `kind` ('ok', 'error'); clearNotice() resets it first.
        noticeIs: (kind) => page.waitForFunction((k) => document.getElementById('notice').className === k, kind),
        clearNotice: () => page.evaluate(() => { const n = document.getElementById('notice'); n.className = ''; n.textContent = ''; }),
        // Until the notice shows messages.<key> (in either language): notices
        // the station pushes on its own may come before an action's answer.
        async waitForMessage(key) {
            const text = station.texts().messages[key];
            await page.waitForFunction((texts) => texts.includes(document.getElementById('notice').textContent),
                [text.zh, text.en], { timeout: 15000 });
        },
        async stop() {
            await browser.close().catch(() => {});
            await station.server.stop();
            fs.rmSync(dir, { recursive: true, force: true });
        },
    };
    return station;
}
