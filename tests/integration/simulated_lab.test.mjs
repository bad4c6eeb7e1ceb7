// The simulated lab end to end: kesta-capture runs the shipped scripts of a
// pattern against kesta-sim as the station would, kesta-analyze judges the
// files the capture recorded. Defaults pass, each impairment fails exactly
// its item at every rate, the fixture decides which pair a channel set sees,
// and after every IEEE 10 Gbps pattern no instrument has complained.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freePortRange } from './server_harness.mjs';
import { startSim, labOf, lineClient, captureInstall, runTool, offlineKey, usedErrorQueues } from './lab_harness.mjs';

const procs = [];
const dirs = [];
after(() => {
    for (const p of procs) if (p.exitCode === null) p.kill('SIGTERM');
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

// One kesta-sim with all four instruments and its control port, and an
// installation with the shipped resources on it; `hostBase` keeps the VXI-11
// addresses of parallel labs apart.
async function startLab(rate, protocol, hostBase) {
    const portmapper = await freePortRange(1);
    const sim = startSim(['--scope', '127.0.0.1:0', '--vna', `${hostBase}.1`,
        '--rsa', `${hostBase}.2`, '--awg', `${hostBase}.3`, '--portmapper-port', String(portmapper),
        '--control', '127.0.0.1:0', '--data-rate', rate, '--protocol', protocol, '--seed', '7']);
    procs.push(sim.proc);
    const ready = await sim.ready;
    const client = await lineClient(ready.control);
    const dir = captureInstall(labOf(ready, portmapper), {
        config: { protocol, data_rate: rate, awg_type: 'QX' }, items: 'unticked',
    });
    dirs.push(dir);
    return { ready, control: (line) => client.ask(line), dir, rate, protocol, close: client.close };
}

// A capture through the scripts; answers the recorded file of the pattern.
// `extra` options of kesta-capture: --prepare scales the oscilloscope first.
async function capture(lab, patterns, extra = []) {
    assert.equal(await lab.control(`MODE ${patterns.join(',')}`), 'OK');
    const r = await runTool('kesta-capture', [...(patterns.length > 1 ? ['--patterns', patterns.join(',')]
        : ['--pattern', patterns[0]]), ...extra], lab.dir);
    assert.equal(r.status, 0, `${patterns}: ${r.stdout}${r.stderr}`);
    const summary = JSON.parse(r.stdout.trim().split('\n').at(-1));
    return patterns.map((p) => summary.offline[p[5]][offlineKey(p)]);
}

// The verdicts kesta-analyze gives the file, by algorithm.
async function analyze(lab, pattern, file, method = 'oscilloscope') {
    const r = await runTool('kesta-analyze', ['--pattern', pattern, '--file', file, '--protocol', lab.protocol,
        '--data-rate', lab.rate, '--linearity-method', method, '--no-images'], lab.dir);
    assert.equal(r.status, 0, r.stderr);
    const verdicts = {};
    for (const [algorithm, result] of Object.entries(JSON.parse(r.stdout)[pattern])) {
        const jitter = result.indicators.find((i) => i.name === 'Jitter Test Result');
        verdicts[algorithm] = jitter ? jitter.value : result.status;
        verdicts[`${algorithm}:values`] = Object.fromEntries(result.indicators.map((i) => [i.name, i.value]));
    }
    return verdicts;
}

// What the instruments the captures used hold in their error queues.
async function errors(lab) {
    return Object.entries(usedErrorQueues(JSON.parse(await lab.control('STATE?')))).filter(([, e]) => e.length > 0);
}

const RATES = [['10Gbps', 'IEEE', '127.0.81'], ['5Gbps', 'NBase-T', '127.0.82'], ['2.5Gbps', 'NBase-T', '127.0.83']];

test('each test mode at each rate passes with the defaults and fails exactly the impaired item', async () => {
    await Promise.all(RATES.map(async ([rate, protocol, hosts]) => {
        const lab = await startLab(rate, protocol, hosts);
        // 8 ps of period jitter is inside the 10 ps limit at 2.5 Gbps.
        const jitterFails = rate !== '2.5Gbps';
        const cases = [
            ['PAIR_A_TM_2_MASTER', '', []],
            ['PAIR_B_TM_2_MASTER', 'ppm=60', ['TX_CLOCK_FREQ']],
            ['PAIR_C_TM_2_MASTER', 'jitter_ps=8', jitterFails ? ['TX_TIMING_JITTER_MASTER'] : []],
            ['PAIR_D_TM_3_SLAVE', 'slave_jitter_ps=8', jitterFails ? ['TX_TIMING_JITTER_SLAVE'] : []],
            ['PAIR_A_TM_6_POSITIVE', '', []],
            ['PAIR_B_TM_6_NEGATIVE', 'droop_pct=14', ['MAXIMUM_OUTPUT_DROOP']],
            ['PAIR_A_TM_5', '', []],
            // Twice the level leaves the set-up's screen: the station scales first.
            ['PAIR_B_TM_5', 'psd_offset_db=6', ['TX_POWER_SPECTRAL_DENSITY', 'POWER_LEVEL'], ['--prepare']],
            ['PAIR_A_TM_4_P1', '', []],
            ['PAIR_B_TM_4_P1', 'imd_dbc=-40', ['TWO_TONE_FREQ_P1']],
            ['PAIR_C_TM_4_P1_NONLINEAR', 'imd_dbc=-40', ['TWO_TONE_FREQ_P1_NONLINEAR']],
            ['PAIR_A_TM_5_RL', '', []],
            ['PAIR_B_TM_5_RL', 'rl_margin_db=-3', ['MDI_RETURN_LOSS']],
        ];
        for (const [pattern, impairment, failing, extra] of cases) {
            if (impairment) assert.equal(await lab.control(`IMPAIR ${pattern[5]}:${impairment}`), 'OK');
            const [file] = await capture(lab, [pattern], extra);
            const verdicts = await analyze(lab, pattern, file);
            for (const [algorithm, verdict] of Object.entries(verdicts)) {
                if (algorithm.endsWith(':values')) continue;
                assert.equal(verdict, failing.includes(algorithm) ? 'FAIL' : 'PASS',
                    `${rate} ${pattern} ${impairment} ${algorithm}: ${JSON.stringify(verdicts[`${algorithm}:values`])}`);
            }
            // Values follow the impairment, as the station measures them.
            if (impairment === 'ppm=60') {
                const dev = Number(verdicts['TX_CLOCK_FREQ:values']['Frequency Deviation']);
                assert.ok(Math.abs(dev - 60) < 1, `${rate} deviation ${dev}`);
            }
            if (impairment === 'jitter_ps=8') {
                const ps = Number(verdicts['TX_TIMING_JITTER_MASTER:values'].Jitter);
                assert.ok(Math.abs(ps - 8) < 0.8, `${rate} jitter ${ps}`);
            }
        }
        assert.deepEqual(await errors(lab), [], rate);
        lab.close();
    }));
});

test('the fixture: a grouped capture gives each pair its own clock, and swapped cables swap them', async () => {
    const lab = await startLab('10Gbps', 'IEEE', '127.0.84');
    assert.equal(await lab.control('IMPAIR A:ppm=10'), 'OK');
    assert.equal(await lab.control('IMPAIR B:ppm=40'), 'OK');
    // Channel sets as the station's defaults name them; A on set 1, B on set 2.
    const config = path.join(lab.dir, 'project', 'config', 'config.json');
    fs.writeFileSync(config, JSON.stringify({ ...JSON.parse(fs.readFileSync(config, 'utf8')),
        pair1_1_select: 'A', pair2_1_select: 'B' }));
    const deviation = async (file) => Number(
        (await analyze(lab, 'PAIR_A_TM_2_MASTER', file))['TX_CLOCK_FREQ:values']['Frequency Deviation']);
    const patterns = ['PAIR_A_TM_2_MASTER', 'PAIR_B_TM_2_MASTER'];
    let [a, b] = await capture(lab, patterns);
    assert.ok(Math.abs(await deviation(a) - 10) < 1);
    assert.ok(Math.abs(await deviation(b) - 40) < 1);
    // The operator swaps the cables of the two pairs after the set-up.
    assert.equal(await lab.control(`MODE ${patterns.join(',')}`), 'OK');
    assert.equal(await lab.control('FIXTURE A=2,4'), 'OK');
    assert.equal(await lab.control('FIXTURE B=1,3'), 'OK');
    const r = await runTool('kesta-capture', ['--patterns', patterns.join(','), '--save-only'], lab.dir);
    assert.equal(r.status, 0, r.stderr);
    const recorded = JSON.parse(r.stdout.trim().split('\n').at(-1)).offline;
    [a, b] = patterns.map((p) => recorded[p[5]][offlineKey(p)]);
    assert.ok(Math.abs(await deviation(a) - 40) < 1);
    assert.ok(Math.abs(await deviation(b) - 10) < 1);
    lab.close();
});

// A grouped droop capture measures each pair 10 ns and 90 ns after its own
// edge (an acquisition triggered on each pair's D+): a passing device passes
// on both pairs, an impaired pair fails alone.
test('a grouped droop capture judges each pair on its own edge', async () => {
    const lab = await startLab('10Gbps', 'IEEE', '127.0.86');
    const config = path.join(lab.dir, 'project', 'config', 'config.json');
    fs.writeFileSync(config, JSON.stringify({ ...JSON.parse(fs.readFileSync(config, 'utf8')),
        pair1_1_select: 'A', pair2_1_select: 'B' }));
    for (const pattern of ['POSITIVE', 'NEGATIVE']) {
        const patterns = [`PAIR_A_TM_6_${pattern}`, `PAIR_B_TM_6_${pattern}`];
        for (const [impairment, failing] of [['', []], ['B:droop_pct=14', [patterns[1]]]]) {
            if (impairment) assert.equal(await lab.control(`IMPAIR ${impairment}`), 'OK');
            const files = await capture(lab, patterns);
            for (const [k, p] of patterns.entries()) {
                const verdicts = await analyze(lab, p, files[k]);
                const values = verdicts['MAXIMUM_OUTPUT_DROOP:values'];
                assert.equal(verdicts.MAXIMUM_OUTPUT_DROOP, failing.includes(p) ? 'FAIL' : 'PASS',
                    `${p} ${impairment}: ${JSON.stringify(values)}`);
                const droop = Number.parseFloat(values.Droop);
                assert.ok(Math.abs(droop - (failing.includes(p) ? 14 : 2)) < 1, `${p} ${impairment}: droop ${values.Droop}`);
            }
        }
        assert.equal(await lab.control('IMPAIR B:droop_pct=2'), 'OK');
    }
    assert.deepEqual(await errors(lab), []);
    lab.close();
});

test('after every IEEE 10 Gbps pattern no instrument has an error in its queue', async () => {
    const lab = await startLab('10Gbps', 'IEEE', '127.0.85');
    const items = JSON.parse(fs.readFileSync(path.join(lab.dir, 'project', 'config', 'items.json'), 'utf8'));
    const patterns = new Set();
    const walk = (nodes) => nodes.forEach((n) => { if (n.CodePattern) patterns.add(n.CodePattern); walk(n.children ?? []); });
    walk(items);
    assert.ok(patterns.size >= 60, `${patterns.size} patterns`);
    for (const pattern of patterns) {
        assert.equal(await lab.control(`MODE ${pattern}`), 'OK');
        const r = await runTool('kesta-capture', ['--pattern', pattern], lab.dir);
        assert.equal(r.status, 0, `${pattern}: ${r.stdout}${r.stderr}`);
        assert.deepEqual(await errors(lab), [], pattern);
    }
    lab.close();
});
