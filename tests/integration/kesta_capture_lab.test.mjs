// The shipped scripts through kesta-capture on the simulated lab: every
// pattern of each of the five combinations of protocol and rate writes the
// files its offline record names, kesta-analyze finds a passing result for
// every algorithm of it (the simulated device is within every limit), and no
// instrument's error queue holds anything at the end, on a fresh lab and on
// one a previous user left in another state. Acquisitions are shortened to a
// million samples so that the suite stays quick.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freePortRange } from './server_harness.mjs';
import { startSim, labOf, lineClient, captureInstall, runTool, offlineKey, usedErrorQueues } from './lab_harness.mjs';

const running = [];
const dirs = [];
after(() => {
    for (const p of running) if (p.exitCode === null) p.kill('SIGTERM');
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

const TEST_TYPES = ['TM_2_MASTER', 'TM_6_POSITIVE', 'TM_6_NEGATIVE', 'TM_5', 'TM_4_P1', 'TM_4_P2', 'TM_4_P3',
    'TM_4_P4', 'TM_4_P5', 'TM_4_P1_NONLINEAR', 'TM_4_P2_NONLINEAR', 'TM_4_P3_NONLINEAR', 'TM_4_P4_NONLINEAR',
    'TM_4_P5_NONLINEAR', 'TM_5_RL'];
const PATTERNS = [...['A', 'B', 'C', 'D'].flatMap((p) => TEST_TYPES.map((t) => `PAIR_${p}_${t}`)), 'PAIR_D_TM_3_SLAVE'];

const ALGORITHMS = {
    TM_2_MASTER: ['TX_TIMING_JITTER_MASTER', 'TX_CLOCK_FREQ'],
    TM_3_SLAVE: ['TX_TIMING_JITTER_SLAVE'],
    TM_6_POSITIVE: ['MAXIMUM_OUTPUT_DROOP'],
    TM_6_NEGATIVE: ['MAXIMUM_OUTPUT_DROOP'],
    TM_5: ['TX_POWER_SPECTRAL_DENSITY', 'POWER_LEVEL'],
    TM_5_RL: ['MDI_RETURN_LOSS'],
};
for (let n = 1; n <= 5; n++) {
    ALGORITHMS[`TM_4_P${n}`] = [`TWO_TONE_FREQ_P${n}`];
    ALGORITHMS[`TM_4_P${n}_NONLINEAR`] = [`TWO_TONE_FREQ_P${n}_NONLINEAR`];
}

// `hosts`: the first three parts of the analyzers' and generator's addresses.
async function captureCombination(dataRate, protocol, hosts, leftover) {
    const portmapper = await freePortRange(1);
    const sim = startSim(['--scope', '127.0.0.1:0', '--vna', `${hosts}.1`, '--rsa', `${hosts}.2`, '--awg', `${hosts}.3`,
        '--portmapper-port', String(portmapper), '--control', '127.0.0.1:0', '--data-rate', dataRate,
        '--protocol', protocol, ...(leftover ? ['--leftover'] : [])]);
    running.push(sim.proc);
    const ready = await sim.ready;
    const shorter = (texts) => JSON.parse(JSON.stringify(texts).replace(/(:ACQuire:POINts )(\d+)/g,
        (all, command, points) => (Number(points) > 1000000 ? `${command}1000000` : all)));
    const dir = captureInstall(labOf(ready, portmapper), {
        config: { protocol, data_rate: dataRate, awg_type: 'QX', linearity_test_method: 'oscilloscope' },
        editTexts: shorter, items: 'shipped',
    });
    dirs.push(dir);

    const lab = await lineClient(ready.control);
    const failures = [];
    for (const pattern of PATTERNS) {
        // The operator puts the device into the pattern's test mode.
        assert.equal(await lab.ask(`MODE ${pattern}`), 'OK', pattern);
        const r = await runTool('kesta-capture', ['--pattern', pattern], dir);
        if (r.status !== 0) failures.push(`${pattern}: ${r.stderr.trim()}`);
    }
    const state = JSON.parse(await lab.ask('STATE?'));
    lab.close();
    sim.proc.kill('SIGTERM');
    return { dir, failures, state };
}

async function analyse(dir, dataRate, protocol) {
    const offline = JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'offline.json'), 'utf8'));
    const manifest = PATTERNS.map((pattern) => ({
        id: pattern, pattern, protocol, data_rate: dataRate,
        file: offline[pattern[5]][offlineKey(pattern)],
    }));
    for (const entry of manifest) {
        assert.ok(entry.file, `${entry.id} has no offline record`);
        for (const file of entry.file.split(';')) assert.ok(fs.existsSync(file), `${entry.id}: ${file}`);
    }
    const manifestFile = path.join(dir, 'manifest.json');
    fs.writeFileSync(manifestFile, JSON.stringify(manifest));
    const r = await runTool('kesta-analyze', ['--manifest', manifestFile, '--no-images', '-j', '2'], dir);
    assert.equal(r.status, 0, r.stderr);
    const problems = [];
    for (const line of r.stdout.trim().split('\n')) {
        const entry = JSON.parse(line);
        if (entry.error) {
            problems.push(`${entry.id}: ${entry.error}`);
            continue;
        }
        for (const algorithm of ALGORITHMS[entry.pattern.slice(7)]) {
            const result = entry.results[algorithm];
            if (!result) {
                problems.push(`${entry.id} ${algorithm}: no result`);
                continue;
            }
            for (const { name, value } of result.indicators) {
                if (['N/A', 'ERROR', 'FAIL'].includes(value)) problems.push(`${entry.id} ${algorithm} ${name}: ${value}`);
            }
        }
    }
    return problems;
}

const COMBINATIONS = [['10Gbps', 'IEEE'], ['5Gbps', 'MGBase-T'], ['2.5Gbps', 'MGBase-T'], ['5Gbps', 'NBase-T'],
    ['2.5Gbps', 'NBase-T']];

for (const leftover of [false, true]) {
    test(`every pattern of every combination is captured and analysed from its recorded files${leftover ? ', on a lab a previous user left' : ''}`, async () => {
        await Promise.all(COMBINATIONS.map(async ([dataRate, protocol], i) => {
            const where = `${protocol} ${dataRate}`;
            const { dir, failures, state } = await captureCombination(dataRate, protocol, `127.0.${leftover ? 57 + i : 47 + i}`, leftover);
            assert.deepEqual(failures, [], where);
            for (const [kind, errors] of Object.entries(usedErrorQueues(state))) {
                assert.deepEqual(errors, [], `${where}: ${kind} error queue`);
            }
            assert.deepEqual(await analyse(dir, dataRate, protocol), [], where);
        }));
    });
}

// What the state a previous user left becomes once the station's set-ups
// have run: averaging off and the record asked for, the droop's reference
// point on the screen, text data, single measurements, a 50 ohm load.
test('on a lab a previous user left, the set-ups put every instrument in the known state', async () => {
    const portmapper = await freePortRange(1);
    const sim = startSim(['--scope', '127.0.0.1:0', '--vna', '127.0.62.1', '--rsa', '127.0.62.2', '--awg', '127.0.62.3',
        '--portmapper-port', String(portmapper), '--control', '127.0.0.1:0', '--leftover']);
    running.push(sim.proc);
    const ready = await sim.ready;
    const dir = captureInstall(labOf(ready, portmapper), {
        config: { data_rate: '10Gbps', awg_type: 'QX', linearity_test_method: 'spectrum_analyzer' }, items: 'shipped',
    });
    dirs.push(dir);
    const lab = await lineClient(ready.control);
    for (const pattern of ['PAIR_A_TM_6_POSITIVE', 'PAIR_A_TM_5_RL', 'PAIR_A_TM_4_P1_NONLINEAR']) {
        assert.equal(await lab.ask(`MODE ${pattern}`), 'OK', pattern);
        const r = await runTool('kesta-capture', ['--pattern', pattern, '--prepare'], dir);
        assert.equal(r.status, 0, `${pattern}: ${r.stderr}`);
    }
    const { instruments: i } = JSON.parse(await lab.ask('STATE?'));
    lab.close();
    const expected = {
        scope: { 'ACQUIRE:AVERAGE': '0', 'ACQUIRE:POINTS:AUTO': '0', 'ACQUIRE:SRATE:AUTO': '0', 'ACQUIRE:COMPLETE': '100',
            'TIMEBASE:REFERENCE': 'CENTer', 'WAVEFORM:FORMAT': 'WORD', 'WAVEFORM:BYTEORDER': 'LSBFirst', 'WAVEFORM:STREAMING': '0' },
        vna: { 'FORMAT:DATA': 'ASCii', 'INITIATE1:CONTINUOUS': '0', 'TRIGGER:SOURCE': 'BUS', 'SENSE1:CORRECTION:STATE': '1' },
        rsa: { INSTRUMENT: 'SA', 'TRACE1:MODE': 'AVERage', FORMAT: 'ASCii', 'INITIATE:CONTINUOUS': '0' },
        awg: { 'OUTPUT1:LOAD': '50' },
    };
    for (const [kind, settings] of Object.entries(expected)) {
        for (const [key, value] of Object.entries(settings)) assert.equal(i[kind].settings[key], value, `${kind} ${key}`);
        assert.deepEqual(i[kind].errors, [], kind);
    }
    assert.equal(i.scope.header, false);
});
