// kesta-run driving whole tests without the page: on a simulated lab of its
// own (passing, with an impaired device, with a prompt hook) and against a
// station that cannot reach its oscilloscope.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { BIN_DIR, makeInstall, startServer, freePortRange, listen, treeWith } from './server_harness.mjs';
import { lineClient, startLab, startStationOnLab, operate } from './lab_harness.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-run-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// kesta-run with `args`; `onLine(line, proc)` sees its standard error line by line.
function kestaRun(args, { onLine, env = {} } = {}) {
    const proc = spawn(path.join(BIN_DIR, 'kesta-run'), args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    const stderr = [];
    proc.stdout.on('data', (d) => (stdout += d));
    readline.createInterface({ input: proc.stderr }).on('line', (line) => {
        stderr.push(line);
        onLine?.(line, proc);
    });
    const timer = setTimeout(() => proc.kill('SIGKILL'), 300000);
    return new Promise((resolve) => proc.once('close', (status) => {
        clearTimeout(timer);
        resolve({ status, stdout, stderr });
    }));
}

// The test cases of a JUnit file: name, and the failure message when it failed.
function junitCases(xml) {
    return [...xml.matchAll(/<testcase classname="([^"]*)" name="([^"]*)"(\/>|>([\s\S]*?)<\/testcase>)/g)].map((m) => ({
        pattern: m[1],
        name: m[2],
        failure: /<failure[^>]*message="([^"]*)"/.exec(m[4] ?? '')?.[1],
    }));
}

// Where the lab's installation went, from the line kesta-run prints at its start.
const installationOf = (stderr) => /in (\S+kesta-run-\w+)$/.exec(stderr.find((l) => l.includes('simulated lab on')) ?? '')?.[1];

describe('kesta-run', () => {
    test('ten items across pairs and kinds on the simulated lab: a JUnit case each, all passing, the reports copied', async () => {
        // Master jitter and clock of A (one step), both droops of B (the second
        // saved by the station itself), PSD and power level of C, a two-tone
        // pair, the slave, a disturber step and a return-loss step.
        const items = [101, 301, 402, 502, 603, 703, 804, 204, 1301, 1802];
        const dir = path.join(scratch, 'passing');
        const r = await kestaRun(['--lab', '--items', items.join(','), '--format', 'junit', '--report', dir]);
        assert.equal(r.status, 0, r.stderr.join('\n'));
        const cases = junitCases(r.stdout);
        assert.equal(cases.length, 10);
        assert.deepEqual(cases.map((c) => Number(c.name.split(' ')[0])).sort((a, b) => a - b), [...items].sort((a, b) => a - b));
        assert.deepEqual(cases.filter((c) => c.failure), []);
        assert.equal(fs.readFileSync(path.join(dir, 'junit.xml'), 'utf8'), r.stdout);

        const results = JSON.parse(fs.readFileSync(path.join(dir, 'results.json'), 'utf8'));
        assert.equal(results.outcome, 'passed');
        assert.equal(results.protocol, 'IEEE');
        assert.match(results.software_version, /^\d+\.\d+\.\d+$/);
        assert.equal(results.instruments.scope_manufacturer, 'KESTA');
        for (const item of results.items) {
            assert.equal(item.verdict, 'PASS', `${item.id}: ${item.reason}`);
            assert.equal(item.trials.length, 1, `item ${item.id}`);
        }
        // The capture files of a trial, as the station recorded them.
        const jitter = results.items.find((i) => i.id === '101');
        assert.match(jitter.trials[0].source_files[0].path, /PAIR_A_TM_2_MASTER/);
        // The report with its pictures, readable away from the station.
        const html = fs.readFileSync(path.join(dir, 'Report.html'), 'utf8');
        const pictures = [...html.matchAll(/src="data\/([^"]+)"/g)].map((m) => m[1]);
        assert.ok(pictures.length > 0);
        for (const p of pictures) assert.ok(fs.existsSync(path.join(dir, 'data', p)), p);
        assert.equal(fs.readFileSync(path.join(dir, 'Report.pdf')).subarray(0, 5).toString(), '%PDF-');

        // One progress line per step, the droop pair's second saved without a save of ours.
        assert.equal(r.stderr.filter((l) => /^kesta-run: step \d+\/8 /.test(l)).length, 8);
        const install = installationOf(r.stderr);
        assert.ok(install);
        assert.equal(fs.existsSync(install), false, 'the lab is removed after the run');
    });

    test('an impairment sent to the lab\'s control port fails exactly the impaired item, with the reason', async () => {
        let impaired;
        const r = await kestaRun(['--lab', '--items', '101,301,602,204', '--format', 'junit', '--prompt', 'stdin'], {
            onLine(line, proc) {
                const control = /control (\S+);/.exec(line)?.[1];
                if (!control) return;
                // The run waits at its first cabling prompt until we answer.
                impaired = (async () => {
                    const lab = await lineClient(control);
                    assert.equal(await lab.ask('IMPAIR A:jitter_ps=8'), 'OK');
                    lab.close();
                    proc.stdin.end('\n'.repeat(10));
                })();
            },
        });
        await impaired;
        assert.equal(r.status, 1, r.stderr.join('\n'));
        const cases = junitCases(r.stdout);
        assert.equal(cases.length, 4);
        const failed = cases.filter((c) => c.failure);
        assert.deepEqual(failed.map((c) => c.name.split(' ')[0]), ['101']);
        // The jitter measured against its limit.
        assert.match(failed[0].failure, /Jitter \d+\.\d+ ps outside VALUE &lt;= 5\.5 ps \(margin -\d+/);
        assert.ok(r.stderr.some((l) => l.startsWith('Press Enter')), 'it asked at the prompts');
    });

    test('--prompt COMMAND runs the hook once per cabling prompt with the step in its environment', async () => {
        const log = path.join(scratch, 'hook.log');
        const hook = `echo "$KESTA_PROMPT|$KESTA_STEP/$KESTA_STEPS|$KESTA_TRIAL|$KESTA_PATTERNS|$KESTA_PAIRS|$KESTA_FIXTURE_AREA|$KESTA_CONNECTION_PICTURE|$KESTA_LAB_CONTROL" >> ${log}; echo hook ran`;
        const r = await kestaRun(['--lab', '--items', '101,602', '--repeat', '2', '--prompt', hook, '--format', 'json']);
        assert.equal(r.status, 0, r.stderr.join('\n'));
        // The hook's own output stays off the report on standard output.
        assert.equal(JSON.parse(r.stdout).outcome, 'passed');
        assert.ok(r.stderr.includes('hook ran'));
        const runs = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => l.split('|'));
        // Two steps of two trials: the cabling changes twice, not four times.
        assert.deepEqual(runs.map((f) => f.slice(0, 6)), [
            ['cabling', '1/2', '1', 'PAIR_A_TM_2_MASTER', 'A', 'TC1'],
            ['cabling', '2/2', '1', 'PAIR_B_TM_5', 'B', 'TC1'],
        ]);
        for (const f of runs) {
            assert.match(f[6], /\.png$/, 'the connection picture is named');
            assert.match(f[7], /^127\.\d+\.\d+\.1:\d+$/, 'the lab\'s control port is given');
        }

        // A hook that fails ends the run: exit 2, the prompt named, the lab gone.
        const failing = await kestaRun(['--lab', '--items', '101', '--prompt', 'exit 3']);
        assert.equal(failing.status, 2);
        assert.match(failing.stderr.at(-1), /^kesta-run: the prompt command exited with status 3 at the cabling prompt of step 1$/);
        assert.equal(fs.existsSync(installationOf(failing.stderr)), false);
    });

    test('Ctrl-C at a prompt ends the run with exit 2 and removes the lab and its station', async () => {
        let station;
        const r = await kestaRun(['--lab', '--items', '101', '--prompt', 'stdin'], {
            onLine(line, proc) {
                station ??= /station (http:\/\/\S+)\//.exec(line)?.[1];
                if (line.startsWith('Step 1 of 1')) proc.kill('SIGINT');
            },
        });
        assert.equal(r.status, 2);
        assert.equal(r.stderr.at(-1), 'kesta-run: interrupted by Ctrl-C');
        assert.equal(fs.existsSync(installationOf(r.stderr)), false);
        await assert.rejects(fetch(`${station}/api/get_version`), 'the station has ended');
    });

    test('a station set not to open its report (as the lab\'s is) writes it and opens nothing', async () => {
        const lab = await startLab();
        const station = await startStationOnLab(lab, { items: [601], resources: { open_report_after_test: false } });
        try {
            assert.equal((await station.post('/start_test_with_overlap_check')).status, 'success');
            await operate(station, lab);
            await station.next((e) => e.name === 'report_generated', { from: 0 });
            assert.equal(station.of('report_generated')[0].status, 'success');
            assert.ok(fs.existsSync(station.file('project/report/Report.html')));
            // A new start waits for the finished test's task, opening included.
            await station.post('/start_test');
            await station.post('/stop_test');
            assert.deepEqual(station.opened(), []);
        } finally {
            await station.stop();
            await lab.stop();
        }
    });

    test('a station that cannot reach its oscilloscope: exit 2 naming it, the station left idle', async () => {
        const dead = await freePortRange(1);
        const listener = await listen(dead);
        await new Promise((resolve) => listener.close(resolve));
        const dir = makeInstall({ serverPort: await freePortRange(1) });
        const server = startServer(dir);
        try {
            await server.ready();
            const config = await (await fetch(`${server.url}/get_config`)).json();
            await fetch(`${server.url}/save_config`, {
                method: 'POST', headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ ...config, language: 'en', scope_ip: '127.0.0.1' }),
            });
            const resources = path.join(dir, 'Resources', 'config.json');
            fs.writeFileSync(resources, JSON.stringify({ ...JSON.parse(fs.readFileSync(resources, 'utf8')), scope_port: dead }));
            await fetch(`${server.url}/api/save_station_settings`, {
                method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ scope_port: dead }),
            });
            const r = await kestaRun(['--station', server.url, '--items', '101', '--format', 'junit']);
            assert.equal(r.status, 2);
            assert.match(r.stderr.at(-1), /^kesta-run: the station did not start the test: Cannot connect to the oscilloscope\./);
            assert.match(r.stdout, /<error message="the station did not start the test: Cannot connect to the oscilloscope/);
            const snapshot = await (await fetch(`${server.url}/load_run_data`)).json();
            assert.equal(snapshot.ui.current_step, undefined);
            // The selection it made stays: item 101 alone.
            const tree = await (await fetch(`${server.url}/get_items`)).json();
            assert.deepEqual(tree, treeWith(dir, [101]));
        } finally {
            await server.stop();
        }
    });
});
