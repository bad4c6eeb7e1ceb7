// scripts/run.sh in a fresh clone of the repository, on the binaries already
// built (--no-build): the demo with the simulated lab (the server and the
// URL; the launcher with a stand-in desktop shell or chromium) and --bench, each ended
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
    // A clone holds no build products: the pictures and the page's client
    // come from the build folder, outside it.
    execFileSync('git', ['clone', '--quiet', SOURCE_DIR, clone]);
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
                // A page opened during a test shows the test.
                await page.waitForSelector('#view-run[data-ready] [data-action=stop]');
                await page.waitForFunction(() => [...document.querySelectorAll('.run img')].every((i) => i.complete && i.naturalWidth > 0));
                assert.equal(await page.textContent('.run .pattern strong'), next.ui.current_pattern);
                await page.waitForFunction(async () => (await import('/Resources/js/core.js')).state.live === true);
                assert.equal(await page.isVisible('#connection-notice'), false, 'the page is live');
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

    // A stand-in window program (electron or chromium) on the search path;
    // answers its folders.
    function standInWindow(name, program) {
        const bin = path.join(tmp, name, 'bin');
        const record = path.join(tmp, name, 'record');
        installStandInShell(bin, program);
        fs.mkdirSync(record, { recursive: true });
        return { bin, record, env: { PATH: `${bin}:${SYSTEM_PATH}`, KESTA_STAND_IN_DIR: record } };
    }

    for (const { program, env, shows } of [
        { program: 'electron', env: {}, shows: (port) => [`port=${port}`, `entry=${path.join(fs.realpathSync(demoDir()), 'electron', 'main.js')}`] },
        // No shell, but a display: the system's chromium.
        { program: 'chromium', env: { DISPLAY: ':kesta-test' }, shows: (port) => [`arg=--app=http://localhost:${port}/`] },
    ]) {
        test(`the demo in its window (${program}): the launcher opens it; closing the window ends it all`, async () => {
            const window = standInWindow(`window-${program}`, program);
            await withScript([], { ...window.env, ...env }, async (run) => {
                const { port } = await run.url();
                await waitFor(() => fs.existsSync(path.join(window.record, 'started')), { what: `the stand-in ${program}` });
                const record = fs.readFileSync(path.join(window.record, 'started'), 'utf8').split('\n');
                for (const line of [...shows(port), `cwd=${fs.realpathSync(demoDir())}`]) assert.ok(record.includes(line), `${line} in\n${record.join('\n')}`);
                const started = descendants(run.proc.pid);
                assert.equal(started.filter((p) => p.program === 'kesta-sim').length, 1);
                assert.equal(started.filter((p) => p.program === 'kesta-station').length, 2, 'the launcher and its server child');

                fs.writeFileSync(path.join(window.record, 'quit'), '0');
                assert.equal((await run.exited).code, 0, run.output());
                await assertAllGone(run, started.map((p) => p.pid), portFile(demoDir()));
            });
        });
    }

    test('a launcher that finds no window after all: the server alone and its address', async () => {
        const { bin, record, env } = standInWindow('vanishing-shell', 'electron');
        // The launcher's server child waits for "go", so the shell is gone
        // before the launcher, which looks once its server answers, looks.
        const gate = path.join(tmp, 'vanishing-shell');
        const child = path.join(gate, 'server-child.sh');
        fs.writeFileSync(child, `#!/bin/sh\n: > "${gate}/waiting"\nwhile [ ! -e "${gate}/go" ]; do sleep 0.05; done\n`
            + `exec "${path.join(BIN_DIR, 'kesta-station')}" "$@"\n`, { mode: 0o755 });
        await withScript([], { ...env, KESTA_SERVER_PROGRAM: child }, async (run) => {
            await waitFor(() => fs.existsSync(path.join(gate, 'waiting')), { timeout: 30000, what: 'the launcher\'s server child' });
            fs.rmSync(path.join(bin, 'electron'));
            fs.writeFileSync(path.join(gate, 'go'), '');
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
            // The clone has no pictures: they come from the build folder.
            assert.equal((await fetch(`${url}/Resources/images/connection_default.png`)).status, 200);
            assert.doesNotMatch(run.output(), /missing/);
            run.proc.kill('SIGINT');
            assert.equal((await run.exited).code, 130);
            await assertAllGone(run, started.map((p) => p.pid), portFile(clone));
        });
    });

    test('a build folder with the programs alone: run.sh says what it lacks, and the station still starts', async () => {
        const bin = path.join(tmp, 'bare-build', 'bin');
        fs.mkdirSync(bin, { recursive: true });
        for (const program of ['kesta-server', 'kesta-station']) {
            fs.copyFileSync(path.join(BIN_DIR, program), path.join(bin, program));
            fs.chmodSync(path.join(bin, program), 0o755);
        }
        await withScript(['--bench'], { KESTA_BUILD_DIR: path.dirname(bin) }, async (run) => {
            const { url } = await run.url();
            for (const what of ['the pictures', 'the report logo', 'the page\'s live-channel client'])
                assert.ok(run.output().includes(`run: ${what} missing`), run.output());
            assert.equal((await fetch(`${url}/Resources/images/connection_default.png`)).status, 404);
            const started = descendants(run.proc.pid);
            run.proc.kill('SIGINT');
            assert.equal((await run.exited).code, 130);
            await assertAllGone(run, started.map((p) => p.pid), portFile(clone));
        });
    });
});
