// scripts/run.sh in a fresh clone of the repository, on the binaries already
// built (--no-build): the demo with the simulated lab (the server and the
// URL; the launcher with a stand-in desktop shell) and --bench, each ended
// as a user would, leaving no process and no port file behind.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { lineClient } from '../integration/lab_harness.mjs';
import {
    BIN_DIR, SOURCE_DIR, SYSTEM_PATH, alive, childrenOf, installStandInShell, portFile, postJson, waitFor,
} from '../integration/server_harness.mjs';
import { chromiumPath } from './page_harness.mjs';

const BUILD_DIR = path.dirname(path.resolve(BIN_DIR));
const GIT_MISSING = fs.existsSync(path.join(SOURCE_DIR, '.git')) ? false : 'the sources are not a git repository';

let tmp;
let clone;

before(() => {
    if (GIT_MISSING) return;
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-run-'));
    clone = path.join(tmp, 'clone');
    execFileSync('git', ['clone', '--quiet', SOURCE_DIR, clone]);
    // The build writes its pictures into the source tree; --no-build skips it.
    for (const folder of ['Resources/images', 'Resources/HtmlTemplate']) {
        for (const name of fs.readdirSync(path.join(SOURCE_DIR, folder)).filter((n) => n.endsWith('.png')))
            fs.copyFileSync(path.join(SOURCE_DIR, folder, name), path.join(clone, folder, name));
    }
});
after(() => {
    if (tmp && !process.env.KESTA_KEEP_TMP) fs.rmSync(tmp, { recursive: true, force: true });
});

// run.sh in its own process group, as a terminal runs a command: Ctrl-C
// there is SIGINT to the whole group.
function runScript(args, env = {}) {
    const proc = spawn('bash', [path.join(clone, 'scripts', 'run.sh'), '--no-build', ...args], {
        cwd: tmp,
        env: { ...process.env, PATH: SYSTEM_PATH, DISPLAY: '', KESTA_BUILD_DIR: BUILD_DIR, ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
        detached: true,
    });
    let output = '';
    proc.stdout.on('data', (d) => (output += d));
    proc.stderr.on('data', (d) => (output += d));
    const exited = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
    const run = {
        proc, exited, output: () => output,
        // The station's address, the first printed after the text `after`.
        async url(after = '') {
            const printed = () => {
                const from = output.indexOf(after);
                return from >= 0 && /Station: http:\/\/localhost:(\d+)\//.exec(output.slice(from));
            };
            const m = await waitFor(printed, { timeout: 30000, what: 'the station\'s address' })
                .catch((e) => { throw new Error(`${e.message}; the script printed:\n${output}`); });
            return { url: `http://127.0.0.1:${m[1]}`, port: Number(m[1]) };
        },
    };
    return run;
}

// `body(run)` with run.sh started as runScript starts it; afterwards,
// whatever happened, its whole process group is killed.
async function withScript(args, env, body) {
    const run = runScript(args, env);
    try {
        return await body(run);
    } finally {
        try { process.kill(-run.proc.pid, 'SIGKILL'); } catch { /* ended */ }
    }
}

// Every process under pid, with its program.
function descendants(pid) {
    return childrenOf(pid).flatMap((child) => {
        let program = '';
        try { program = path.basename(fs.readlinkSync(`/proc/${child}/exe`)); } catch { /* gone */ }
        return [{ pid: child, program }, ...descendants(child)];
    });
}

async function assertAllGone(run, pids, portFile) {
    await waitFor(() => pids.every((p) => !alive(p)), { timeout: 20000, what: `the processes to end: ${run.output()}` });
    assert.equal(fs.existsSync(portFile), false, 'port file removed');
}

const demoDir = () => path.join(clone, 'build', 'demo');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// One command on the simulated lab's control port; answers its reply line.
async function askLab(endpoint, line) {
    const control = await lineClient(endpoint);
    try {
        return await control.ask(line, 5000);
    } finally {
        control.close();
    }
}

async function post(url, route, body = {}) {
    const res = await postJson(url + route, body);
    assert.equal(res.status, 200, route);
    return res.json();
}

describe('scripts/run.sh in a fresh clone', { skip: GIT_MISSING }, () => {
    test('the demo: the station on the simulated lab answers, probes and starts a test; Ctrl-C ends it all', async () => {
        let browser;
        try {
            await withScript(['--lang', 'en'], {}, async (run) => {
                const { url, port } = await run.url();
                const resources = readJson(path.join(demoDir(), 'Resources', 'config.json'));
                const project = readJson(path.join(demoDir(), 'project', 'config', 'config.json'));
                assert.equal(project.language, 'en');
                assert.ok(resources.scope_port > 1024 && resources.vxi11_portmapper_port > 1024, JSON.stringify(resources));
                assert.ok(resources.scpi_command_pause_s < 0.1);
                assert.equal(Number(fs.readFileSync(portFile(demoDir()), 'utf8')), port);
                // The printed ports are the configured ones.
                assert.ok(run.output().includes(`port ${resources.scope_port} (socket)`), run.output());
                assert.ok(run.output().includes(`portmapper port ${resources.vxi11_portmapper_port}`), run.output());

                for (const type of ['scope', 'vna', 'rsa', 'awg']) {
                    const answer = await post(url, `/api/connect_${type}`, { [`${type}_ip`]: project[`${type}_ip`] });
                    assert.equal(answer.status, 'success', `${type}: ${JSON.stringify(answer)}`);
                    assert.equal(answer.manufacturer, 'KESTA');
                }
                const start = await post(url, '/start_test_with_overlap_check');
                assert.equal(start.status, 'success', JSON.stringify(start));
                assert.match(start.ui.current_pattern, /^PAIR_/);
                assert.ok(start.ui.buttons.some((b) => b.id === 'stop'));

                // The device under test follows the step, so the first save passes.
                const control = /control port +(\S+)/.exec(run.output())[1];
                const patterns = start.ui.current_step.code_patterns;
                await waitFor(async () => JSON.stringify(JSON.parse(await askLab(control, 'STATE?')).dut.patterns) === JSON.stringify(patterns),
                    { what: 'the device to follow the first step' });
                assert.equal((await post(url, '/save_waveform')).status, 'success');
                const next = await waitFor(async () => {
                    const snapshot = await (await fetch(`${url}/load_run_data`)).json();
                    return snapshot.ui.current_pattern !== start.ui.current_pattern && !snapshot.ui.current_step?.saving && snapshot;
                }, { timeout: 60000, what: 'the next step' });
                const stats = next.ui.test_stats;
                assert.ok(stats.completed_items_count > 0, JSON.stringify(stats));
                assert.equal(stats.fail_count, 0, JSON.stringify(stats));

                // The run view of the demo in the second step, as the README shows it.
                browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: ['--no-sandbox'] });
                const page = await (await browser.newContext({ viewport: { width: 1366, height: 768 } })).newPage();
                await page.goto(url);
                // The tabs answer once the page has started and shown its first view.
                await page.waitForSelector('#view-settings[data-ready]');
                await page.click('#tab-run');
                await page.waitForSelector('#view-run[data-ready] [data-action=stop]');
                await page.waitForFunction(() => [...document.querySelectorAll('.run img')].every((i) => i.complete && i.naturalWidth > 0));
                assert.equal(await page.textContent('.run .pattern strong'), next.ui.current_pattern);
                const shot = path.join(process.env.KESTA_SCREENSHOT_DIR ?? tmp, 'run_view.png');
                fs.mkdirSync(path.dirname(shot), { recursive: true });
                await page.screenshot({ path: shot });
                await browser.close();

                // A second demo in the same installation would share its project.
                const second = runScript([]);
                assert.equal((await second.exited).code, 1);
                assert.match(second.output(), new RegExp(`already runs .*http://localhost:${port}/`));
                assert.equal(Number(fs.readFileSync(portFile(demoDir()), 'utf8')), port);

                const started = descendants(run.proc.pid);
                assert.deepEqual(started.map((p) => p.program).sort(), ['kesta-server', 'kesta-sim']);
                assert.equal(fs.existsSync(path.join(clone, 'project')), false, 'the repository\'s project is untouched');
                process.kill(-run.proc.pid, 'SIGINT');
                assert.equal((await run.exited).code, 130);
                await assertAllGone(run, started.map((p) => p.pid), portFile(demoDir()));
            });
        } finally {
            await browser?.close().catch(() => {});
        }
    });

    // A stand-in desktop shell on the search path; answers its folders.
    function standInShell(name) {
        const bin = path.join(tmp, name, 'bin');
        const record = path.join(tmp, name, 'record');
        installStandInShell(bin, 'electron');
        fs.mkdirSync(record, { recursive: true });
        return { bin, record, env: { PATH: `${bin}:${SYSTEM_PATH}`, KESTA_STAND_IN_DIR: record } };
    }

    test('the demo with the desktop shell: the launcher opens it; closing the window ends it all', async () => {
        const { record, env } = standInShell('shell');
        await withScript([], env, async (run) => {
            const { port } = await run.url();
            await waitFor(() => fs.existsSync(path.join(record, 'started')), { what: 'the stand-in shell' });
            const shell = fs.readFileSync(path.join(record, 'started'), 'utf8');
            assert.match(shell, new RegExp(`^port=${port}$`, 'm'));
            assert.match(shell, new RegExp(`^cwd=${fs.realpathSync(demoDir())}$`, 'm'));
            const started = descendants(run.proc.pid);
            assert.equal(started.filter((p) => p.program === 'kesta-sim').length, 1);
            assert.equal(started.filter((p) => p.program === 'kesta-station').length, 2, 'the launcher and its server child');

            fs.writeFileSync(path.join(record, 'quit'), '0');
            assert.equal((await run.exited).code, 0, run.output());
            await assertAllGone(run, started.map((p) => p.pid), portFile(demoDir()));
        });
    });

    test('a launcher that finds no shell after all: the server alone and its address', async () => {
        const { bin, record, env } = standInShell('vanishing-shell');
        await withScript([], env, async (run) => {
            // The launcher looks for the shell once its server answers, seconds later.
            await waitFor(() => descendants(run.proc.pid).some((p) => p.program === 'kesta-station'), { what: 'the launcher' });
            fs.rmSync(path.join(bin, 'electron'));
            const { url } = await run.url('starting the server alone');
            assert.match(run.output(), /Electron 未安装/);
            assert.equal((await fetch(`${url}/api/get_version`)).status, 200);
            const started = descendants(run.proc.pid);
            assert.deepEqual(started.map((p) => p.program).sort(), ['kesta-server', 'kesta-sim']);
            assert.equal(fs.existsSync(path.join(record, 'started')), false);
            process.kill(-run.proc.pid, 'SIGINT');
            assert.equal((await run.exited).code, 130);
            await assertAllGone(run, started.map((p) => p.pid), portFile(demoDir()));
        });
    });

    test('--bench: the station alone in the repository\'s installation; SIGINT to the script ends it', async () => {
        // Left by a station that was killed: nobody answers there.
        fs.mkdirSync(path.dirname(portFile(clone)), { recursive: true });
        fs.writeFileSync(portFile(clone), '1');
        await withScript(['--bench'], {}, async (run) => {
            const { url } = await run.url();
            assert.equal((await fetch(`${url}/api/get_version`)).status, 200);
            assert.equal(fs.readFileSync(portFile(clone), 'utf8'), new URL(url).port);
            const started = descendants(run.proc.pid);
            assert.deepEqual(started.map((p) => p.program), ['kesta-server']);
            assert.doesNotMatch(run.output(), /Simulated lab/);
            run.proc.kill('SIGINT');
            assert.equal((await run.exited).code, 130);
            await assertAllGone(run, started.map((p) => p.pid), portFile(clone));
        });
    });
});
