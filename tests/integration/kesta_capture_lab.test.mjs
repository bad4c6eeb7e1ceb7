// The shipped scripts through kesta-capture on the simulated lab: every
// pattern of the IEEE 10 Gbps combination and of NBase-T at 5 Gbps writes the
// files its offline record names, kesta-analyze finds a passing result for
// every algorithm of it (the simulated device is within every limit), and no
// instrument reports a command it does not know. Acquisitions are shortened
// to a million samples so that the suite stays quick.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { BIN_DIR, makeInstall, freePortRange } from './server_harness.mjs';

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

const OFFLINE_KEY = {
    TM_2_MASTER: 'transmitter_timing_jitter_transmit_clock_frequency',
    TM_3_SLAVE: 'transmitter_timing_jitter_slave',
    TM_6_POSITIVE: 'max_output_droop_positive',
    TM_6_NEGATIVE: 'max_output_droop_negative',
    TM_5: 'power_tests_psd_power_level_test',
    TM_5_RL: 'mdi_return_loss',
};
for (let n = 1; n <= 5; n++) {
    OFFLINE_KEY[`TM_4_P${n}`] = `two_tone_frequency_pair_${n}`;
    OFFLINE_KEY[`TM_4_P${n}_NONLINEAR`] = `two_tone_frequency_pair_${n}_nonlinear`;
}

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

function startSim(args) {
    const proc = spawn(path.join(BIN_DIR, 'kesta-sim'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    running.push(proc);
    let errors = '';
    proc.stderr.on('data', (d) => (errors += d));
    return new Promise((resolve, reject) => {
        readline.createInterface({ input: proc.stdout }).once('line', (line) => {
            const m = /^kesta-sim ready (.*)$/.exec(line);
            if (m) resolve(JSON.parse(m[1]));
            else reject(new Error(`unexpected line: ${line}`));
        });
        proc.once('exit', (code) => reject(new Error(`kesta-sim exited ${code}: ${errors}`)));
    });
}

// The lab's control port: one command a line, one reply line each.
async function control(endpoint) {
    const [host, port] = endpoint.split(':');
    const socket = net.connect(Number(port), host);
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    const replies = readline.createInterface({ input: socket })[Symbol.asyncIterator]();
    return {
        ask: async (text) => {
            socket.write(`${text}\n`);
            return (await replies.next()).value;
        },
        close: () => socket.end(),
    };
}

function run(bin, args, cwd) {
    const r = spawnSync(path.join(BIN_DIR, bin), args, { cwd, encoding: 'utf8', timeout: 120000 });
    return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

async function captureCombination(dataRate, protocol) {
    const portmapper = await freePortRange(1);
    const hosts = { vna: '127.0.47.1', rsa: '127.0.47.2', awg: '127.0.47.3' };
    const ready = await startSim(['--scope', '127.0.0.1:0', '--vna', hosts.vna, '--rsa', hosts.rsa, '--awg', hosts.awg,
        '--portmapper-port', String(portmapper), '--control', '127.0.0.1:0', '--data-rate', dataRate,
        '--protocol', protocol]);
    const dir = makeInstall();
    dirs.push(dir);
    const resources = path.join(dir, 'Resources');
    const textsFile = path.join(resources, 'ui_texts.json');
    const texts = fs.readFileSync(textsFile, 'utf8');
    fs.writeFileSync(textsFile, texts.replace(/(:ACQuire:POINts )(\d+)/g,
        (all, command, points) => (Number(points) > 1000000 ? `${command}1000000` : all)));
    const configFile = path.join(resources, 'config.json');
    fs.writeFileSync(configFile, JSON.stringify({
        ...JSON.parse(fs.readFileSync(configFile, 'utf8')),
        scope_port: Number(ready.scope.split(':')[1]), vxi11_portmapper_port: portmapper, scpi_command_pause_s: 0,
    }));
    fs.mkdirSync(path.join(dir, 'project', 'config'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'project', 'config', 'config.json'), JSON.stringify({
        language: 'en', protocol, data_rate: dataRate, scope_ip: '127.0.0.1', vna_ip: hosts.vna,
        rsa_ip: hosts.rsa, awg_ip: hosts.awg, awg_type: 'QX', linearity_test_method: 'oscilloscope',
    }));
    fs.copyFileSync(path.join(resources, 'items.json'), path.join(dir, 'project', 'config', 'items.json'));

    const lab = await control(ready.control);
    const failures = [];
    for (const pattern of PATTERNS) {
        // The operator puts the device into the pattern's test mode.
        assert.equal(await lab.ask(`MODE ${pattern}`), 'OK', pattern);
        const r = run('kesta-capture', ['--pattern', pattern], dir);
        if (r.status !== 0) failures.push(`${pattern}: ${r.stderr.trim()}`);
    }
    const state = JSON.parse(await lab.ask('STATE?'));
    lab.close();
    running.at(-1).kill('SIGTERM');
    return { dir, failures, state };
}

function analyse(dir, dataRate, protocol) {
    const offline = JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'offline.json'), 'utf8'));
    const manifest = PATTERNS.map((pattern) => ({
        id: pattern, pattern, protocol, data_rate: dataRate,
        file: offline[pattern[5]][OFFLINE_KEY[pattern.slice(7)]],
    }));
    for (const entry of manifest) {
        assert.ok(entry.file, `${entry.id} has no offline record`);
        for (const file of entry.file.split(';')) assert.ok(fs.existsSync(file), `${entry.id}: ${file}`);
    }
    const manifestFile = path.join(dir, 'manifest.json');
    fs.writeFileSync(manifestFile, JSON.stringify(manifest));
    const r = run('kesta-analyze', ['--manifest', manifestFile, '--no-images', '-j', '2'], dir);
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

for (const [dataRate, protocol] of [['10Gbps', 'IEEE'], ['5Gbps', 'NBase-T']]) {
    test(`every ${protocol} ${dataRate} pattern is captured and analysed from its recorded files`, async () => {
        const { dir, failures, state } = await captureCombination(dataRate, protocol);
        assert.deepEqual(failures, []);
        for (const [kind, instrument] of Object.entries(state.instruments)) {
            assert.deepEqual(instrument.errors, [], `${kind} error queue`);
        }
        assert.deepEqual(analyse(dir, dataRate, protocol), []);
    });
}
