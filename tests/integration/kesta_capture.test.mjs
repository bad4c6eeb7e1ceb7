// kesta-capture as a whole process against kesta-sim on loopback, in an
// installation whose scripts this suite writes itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { freePortRange } from './server_harness.mjs';
import { startSim, labOf, captureInstall, runCapture, startStationOnLab } from './lab_harness.mjs';

const dirs = [];
let sim;
let lab;

const CAPTURE = [':WAVeform:STReaming OFF', ':WAVeform:FORMat WORD', ':WAVeform:BYTeorder LSBFirst',
    ':WAVeform:SOURce CHANnel{chDp}', ':WAVeform:DATA?', 'READWAVE:{code_pattern}_dp.bin',
    ':WAVeform:SOURce CHANnel{chDn}', ':WAVeform:DATA?', 'READWAVE:{code_pattern}_dn.bin'];

// Scripts of a few templates, enough for every kind of capture.
function scripts(texts) {
    texts.START_TEST_SCPI_TEMPLATE = ['*CLS', ':SYSTem:HEADer OFF'];
    Object.assign(texts.TEMPLATE_TM_5, {
        scpi_setup: [':CHANnel{chDp}:DISPlay ON', ':CHANnel{chDn}:DISPlay ON'],
        scpi_save: CAPTURE,
        scpi_setup_multi_pair: [':CHANnel{pair1ChDp}:DISPlay ON', ':CHANnel{pair2ChDp}:DISPlay ON'],
        scpi_save_multi_pair: [':WAVeform:STReaming OFF', ':WAVeform:BYTeorder LSBFirst',
            ':WAVeform:SOURce CHANnel{pair1ChDp}', ':WAVeform:DATA?', 'READWAVE:{pair1_code_pattern}_dp.bin',
            ':WAVeform:SOURce CHANnel{pair1ChDn}', ':WAVeform:DATA?', 'READWAVE:{pair1_code_pattern}_dn.bin',
            'SAVEDIFF:{pair1_code_pattern}_diff.bin',
            ':WAVeform:SOURce CHANnel{pair2ChDp}', ':WAVeform:DATA?', 'READWAVE:{pair2_code_pattern}_dp.bin',
            ':WAVeform:SOURce CHANnel{pair2ChDn}', ':WAVeform:DATA?', 'READWAVE:{pair2_code_pattern}_dn.bin',
            'SAVEDIFF:{pair2_code_pattern}_diff.bin'],
    });
    Object.assign(texts.TEMPLATE_TM_5_RL, {
        scpi_setup: ['*CLS', ':FORMat:DATA ASCii', ':SENSe1:FREQuency:STOP {vna_stop_frequency}',
            ':TRIGger:SEQuence:SOURce BUS'],
        scpi_open_calibration: ['*OPC?', 'READVALUE:{code_pattern}_open.txt'],
        scpi_short_calibration: ['*OPC?', 'READVALUE:{code_pattern}_short.txt'],
        scpi_load_calibration: ['*OPC?', 'READVALUE:{code_pattern}_load.txt'],
        scpi_save: ['WAIT_VNA_DONE', ':CALCulate1:DATA:SDATa?', 'READSDATA:{code_pattern}_s11.csv',
            ':SENSe1:FREQuency:DATA?', 'READXVALUES:{code_pattern}_freq.csv'],
    });
    Object.assign(texts.TEMPLATE_TM_4_P1, {
        scpi_setup_rsa: ['*CLS', ':INSTrument:SELect SA', ':FORMat:TRACe:DATA ASCii',
            ':FREQuency:CENTer {center_frequency}', ':SWEep:POINts {sweep_points}'],
        scpi_save_rsa: ['WAIT_RSA_DONE', ':FETC:SAN1?', 'READ_RSA_DATA:{code_pattern}_diff.csv'],
    });
    Object.assign(texts.TEMPLATE_TM_4_P1_NONLINEAR, {
        scpi_setup: [':CHANnel{chDp}:DISPlay ON'],
        scpi_setup_awg_qx: ['*CLS', ':SOURce1:VOLTage {awg_voltage}', ':OUTPut1:STATe ON'],
        scpi_save: CAPTURE,
    });
    texts.TEMPLATE_TM_6_NEGATIVE.scpi_save = [];
    return texts;
}

// An installation whose configuration names the simulated lab.
function install(config = {}) {
    const dir = captureInstall(lab, {
        config: { data_rate: '10Gbps', awg_type: 'QX', ...config }, editTexts: scripts, items: 'unticked',
    });
    dirs.push(dir);
    return dir;
}

function offline(dir) {
    return JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'offline.json'), 'utf8'));
}

function waveform(dir, name) {
    return path.join(dir, 'project', 'waveform', name);
}

before(async () => {
    const portmapper = await freePortRange(1);
    sim = startSim(['--portmapper-port', String(portmapper), '--scope', '127.0.0.1:0', '--scope-points', '1000',
        '--vna', '127.0.45.1', '--rsa', '127.0.45.2', '--awg', '127.0.45.3']);
    lab = labOf(await sim.ready, portmapper);
});

after(() => {
    sim?.proc.kill('SIGTERM');
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

// The folder of a capture from the offline record it answered.
function captureFolder(summary, pair, key) {
    const folder = path.dirname(summary.offline[pair][key]);
    assert.match(path.basename(folder), /^PAIR_[A-D]_\w+_\d{8}_\d{6}(_\d+)?$/);
    return folder;
}

test('a single-pair capture writes its files into a folder of its own and records the differential', async () => {
    const dir = install();
    const r = await runCapture(dir, ['--pattern', 'PAIR_A_TM_5']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.summary.status, 'success');
    assert.deepEqual(r.summary.scripts.map((s) => [s.key, s.success]), [['scpi_setup', true], ['scpi_save', true]]);
    const folder = captureFolder(r.summary, 'A', 'power_tests_psd_power_level_test');
    assert.equal(path.dirname(folder), path.join(dir, 'project', 'waveform'));
    const names = ['PAIR_A_TM_5_dp.bin', 'PAIR_A_TM_5_dn.bin', 'PAIR_A_TM_5_diff.bin'];
    assert.deepEqual(r.summary.files, names.map((n) => path.join(folder, n)));
    assert.deepEqual(r.lines.slice(0, 3), r.summary.files);
    // 1000 samples of the simulated oscilloscope after the 172-byte header.
    assert.deepEqual(r.summary.captured.map((f) => [path.basename(f.path), f.kind, f.samples]),
        names.map((n) => [n, 'waveform', 1000]));
    for (const n of names) assert.equal(fs.statSync(path.join(folder, n)).size, 172 + 4 * 1000, n);
    assert.equal(offline(dir).A.power_tests_psd_power_level_test, path.join(folder, 'PAIR_A_TM_5_diff.bin'));

    // The next capture takes a folder of its own and leaves this one as it was.
    const again = await runCapture(dir, ['--pattern', 'PAIR_A_TM_5', '--save-only']);
    assert.equal(again.status, 0, again.stderr);
    const second = captureFolder(again.summary, 'A', 'power_tests_psd_power_level_test');
    assert.notEqual(second, folder);
    assert.equal(offline(dir).A.power_tests_psd_power_level_test, path.join(second, 'PAIR_A_TM_5_diff.bin'));
    for (const n of names) assert.ok(fs.existsSync(path.join(folder, n)), n);
});

test('a grouped capture saves both pairs on the configured channel sets', async () => {
    const dir = install({ pair1_1_select: 'A', pair2_1_select: 'B', pair1_d_plus: 'CH1', pair1_d_minus: 'CH3',
        pair2_d_plus: 'CH2', pair2_d_minus: 'CH4' });
    const r = await runCapture(dir, ['--patterns', 'PAIR_A_TM_5,PAIR_B_TM_5', '--format', 'text']);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.lines.at(-1), /^captured \["PAIR_A_TM_5","PAIR_B_TM_5"\] on Oscilloscope: 6 files, \d+ ms$/);
    const data = offline(dir);
    const folder = path.dirname(data.A.power_tests_psd_power_level_test);
    assert.match(path.basename(folder), /^PAIR_A_TM_5_\d{8}_\d{6}$/);
    assert.equal(data.A.power_tests_psd_power_level_test, path.join(folder, 'PAIR_A_TM_5_diff.bin'));
    assert.equal(data.B.power_tests_psd_power_level_test, path.join(folder, 'PAIR_B_TM_5_diff.bin'));
});

test('a return-loss capture runs the three calibrations first and writes the Touchstone file', async () => {
    const dir = install();
    const r = await runCapture(dir, ['--pattern', 'PAIR_C_TM_5_RL']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.summary.device, 'VNA');
    assert.deepEqual(r.summary.scripts.map((s) => s.key), ['scpi_setup', 'scpi_open_calibration',
        'scpi_short_calibration', 'scpi_load_calibration', 'scpi_save']);
    for (const step of ['open', 'short', 'load'])
        assert.equal(fs.readFileSync(waveform(dir, `PAIR_C_TM_5_RL_${step}.txt`), 'utf8'), '1');
    const folder = captureFolder(r.summary, 'C', 'mdi_return_loss');
    const s2p = fs.readFileSync(path.join(folder, 'PAIR_C_TM_5_RL.s2p'), 'utf8');
    assert.match(s2p, /# Hz S RI R 50/);
    assert.equal(offline(dir).C.mdi_return_loss, path.join(folder, 'PAIR_C_TM_5_RL.s2p'));
});

test('with the spectrum-analyzer method the trace and the parameter file are written', async () => {
    const dir = install({ linearity_test_method: 'spectrum_analyzer' });
    const r = await runCapture(dir, ['--pattern', 'PAIR_B_TM_4_P1']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.summary.device, 'RSA');
    assert.deepEqual(r.summary.scripts.map((s) => s.key), ['scpi_setup_rsa', 'scpi_save_rsa']);
    const folder = captureFolder(r.summary, 'B', 'two_tone_frequency_pair_1');
    const trace = fs.readFileSync(path.join(folder, 'PAIR_B_TM_4_P1_diff.csv'), 'utf8').split('\r\n');
    assert.equal(trace[0], '频率(MHz),幅度(dBm)');
    // {sweep_points} is 10000 at 10 Gb/s; the last line end leaves one empty part.
    assert.equal(trace.length, 1 + 10000 + 1);
    assert.ok(r.summary.files.includes(path.join(dir, 'project', 'config', 'rsa_parameters.txt')));
    assert.equal(offline(dir).B.two_tone_frequency_pair_1, path.join(folder, 'PAIR_B_TM_4_P1_diff.csv'));
});

test('a non-linearity capture sets the station-driven generator up before the save', async () => {
    const dir = install();
    const r = await runCapture(dir, ['--pattern', 'PAIR_D_TM_4_P1_NONLINEAR', '--save-only']);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.summary.scripts.map((s) => s.key), ['scpi_setup_awg_qx', 'scpi_save']);
    const file = r.summary.offline.D.two_tone_frequency_pair_1_nonlinear;
    assert.equal(path.basename(file), 'PAIR_D_TM_4_P1_NONLINEAR_diff.bin');
    assert.ok(fs.existsSync(file));
});

test('set-up only writes no capture file', async () => {
    const dir = install();
    const r = await runCapture(dir, ['--pattern', 'PAIR_A_TM_5', '--setup-only']);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.summary.files, []);
    assert.deepEqual(r.summary.scripts.map((s) => s.key), ['scpi_setup']);
});

test('failures exit 2 with a one-line reason', async () => {
    const dir = install({ vna_ip: '127.0.45.99' });
    const cases = [
        [['--pattern', 'PAIR_E_TM_5'], 'unknown pattern PAIR_E_TM_5'],
        [['--pattern', 'PAIR_A_TM_5', '--frobnicate'], 'unknown argument --frobnicate'],
        [['--patterns', 'PAIR_A_TM_5,PAIR_B_TM_2_MASTER'], '--patterns needs one test type on two pairs'],
        [['--pattern', 'PAIR_A_TM_5_RL'], 'unreachable instrument: VNA'],
        [['--pattern', 'PAIR_B_TM_6_NEGATIVE', '--save-only'], 'no scpi_save script for PAIR_B_TM_6_NEGATIVE'],
    ];
    for (const [args, reason] of cases) {
        const r = await runCapture(dir, args);
        assert.equal(r.status, 2, args.join(' '));
        assert.equal(r.stderr, `kesta-capture: ${reason}\n`);
        assert.deepEqual(r.summary, { status: 'error', reason });
    }
});

// The tool and the station read a run's settings through one reader: every
// configuration a start refuses, the tool refuses with the station's words.
test('a configuration the station refuses is refused by kesta-capture, with the same reason', async () => {
    const station = await startStationOnLab(lab);
    try {
        const cases = [
            { pair1_d_plus: null },
            { pair1_d_minus: 'CHX' },
            { pair1_1_select: 'A', pair2_1_select: 'A' },
            { pair2_d_plus: 'CH1' },
        ];
        const base = await station.get('/get_config');
        for (const change of cases) {
            const what = JSON.stringify(change);
            assert.equal((await station.post('/save_config', { ...base, ...change })).status, 'success', what);
            const refused = await station.post('/start_test_with_overlap_check');
            assert.equal(refused.status, 'error', what);
            const r = await runCapture(station.dir, ['--pattern', 'PAIR_A_TM_5']);
            assert.equal(r.status, 2, `${what}: ${r.stderr}`);
            assert.equal(r.summary.reason, `the station refuses this configuration: ${refused.message}`, what);
        }
    } finally {
        await station.stop();
    }
});

// Only the record of the run counts: an older differential at the expected
// path is not recorded for a save that wrote none.
test('a save that writes no differential records nothing and exits 2', async () => {
    const dir = captureInstall(lab, {
        config: { data_rate: '10Gbps' }, items: 'unticked',
        editTexts: (texts) => {
            scripts(texts).TEMPLATE_TM_2_MASTER.scpi_save = CAPTURE.slice(0, 6);
            return texts;
        },
    });
    dirs.push(dir);
    fs.mkdirSync(waveform(dir, ''), { recursive: true });
    fs.writeFileSync(waveform(dir, 'PAIR_A_TM_2_MASTER_diff.bin'), 'an earlier capture');
    const r = await runCapture(dir, ['--pattern', 'PAIR_A_TM_2_MASTER', '--save-only']);
    assert.equal(r.status, 2, r.stdout);
    assert.equal(r.summary.reason, 'the save script wrote no PAIR_A_TM_2_MASTER_diff.bin');
    assert.ok(!fs.existsSync(path.join(dir, 'project', 'config', 'offline.json')));
    assert.deepEqual(fs.readdirSync(waveform(dir, '')), ['PAIR_A_TM_2_MASTER_diff.bin'], 'its folder went with it');
});

// An oscilloscope that answers the capture's block and preamble as the case
// says (what the simulated lab never sends), and no error on its queue.
async function fakeScope(block, preamble) {
    const server = net.createServer((socket) => {
        let pending = '';
        socket.on('data', (chunk) => {
            pending += chunk.toString('latin1');
            let end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const command = pending.slice(0, end).trim();
                pending = pending.slice(end + 1);
                if (command === '*IDN?') socket.write('KESTA,KDS9254,FAKE,1\n');
                else if (command.startsWith(':SYSTem:ERRor?')) socket.write('0,"No error"\n');
                else if (command === ':WAVeform:PREamble?') socket.write(`${preamble}\n`);
                else if (command === ':WAVeform:DATA?' || command === ':WAV:DATA?') socket.write(Buffer.concat([block, Buffer.from('\n')]));
            }
        });
        socket.on('error', () => {});
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return server;
}

function wordBlock(codes) {
    const data = Buffer.alloc(codes.length * 2);
    codes.forEach((c, i) => data.writeInt16LE(c, 2 * i));
    return Buffer.concat([Buffer.from(`#${String(data.length).length}${data.length}`), data]);
}

// Each one was a "success" with empty or 180-byte waveforms: now exit 2 with
// the command and the reason, no waveform file and no offline record.
test('a block or scaling the station cannot use ends the capture with its reason', async () => {
    const good = 'preamble';
    const cases = [
        ['an empty block', Buffer.from('#10'), good, 'the data block is still empty'],
        ['a malformed header', Buffer.from('#A12345'), good, 'not a definite-length block'],
        ['a negative length', Buffer.from('#3-10'), good, 'not a definite-length block'],
        ['a sample rate of 0', wordBlock([1, 2]), '2,1,2,1,0,0,0,0.001,0,0', "preamble's x increment"],
        ['a sample rate of 9.91E37', wordBlock([1, 2]), '2,1,2,1,9.91E37,0,0,0.001,0,0', "preamble's x increment"],
        ['a y increment of NaN', wordBlock([1, 2]), '2,1,2,1,5E-11,0,0,NaN,0,0', "preamble's y increment"],
    ];
    for (const [what, block, preamble, reason] of cases) {
        const scope = await fakeScope(block, preamble === good ? '2,1,2,1,5E-11,0,0,0.001,0,0' : preamble);
        const dir = captureInstall({ scope: `127.0.0.1:${scope.address().port}`, portmapper: 111, hosts: {} }, {
            config: { data_rate: '10Gbps', language: 'en' }, editTexts: scripts, items: 'unticked',
        });
        dirs.push(dir);
        const r = await runCapture(dir, ['--pattern', 'PAIR_A_TM_5']);
        scope.close();
        assert.equal(r.status, 2, `${what}: ${r.stdout}`);
        assert.match(r.stderr, /failed on :WAVeform:DATA\?/, what);
        assert.ok(r.stderr.includes(reason), `${what}: ${r.stderr}`);
        assert.equal(r.summary.status, 'error', what);
        assert.ok(!fs.existsSync(waveform(dir, 'PAIR_A_TM_5_dp.bin')), what);
        assert.ok(!fs.existsSync(path.join(dir, 'project', 'config', 'offline.json')), what);
        const left = fs.existsSync(waveform(dir, '')) ? fs.readdirSync(waveform(dir, '')) : [];
        assert.deepEqual(left.filter((n) => n.startsWith('PAIR_A_TM_5_')), [], `${what}: no capture folder stays`);
    }
});

test('a command pause outside 0 to 10 s is refused at start: the capture runs with the default and the log says so', async () => {
    // 30 years a command; one that overflows to no pause at all; a negative one.
    for (const pause of [1e9, 1e308, -1]) {
        const dir = captureInstall(lab, { config: { data_rate: '10Gbps' }, editTexts: scripts, items: 'unticked',
            resources: { scpi_command_pause_s: pause } });
        dirs.push(dir);
        const r = await runCapture(dir, ['--pattern', 'PAIR_A_TM_5', '--setup-only']);
        assert.equal(r.status, 0, r.stderr);
        const log = fs.readdirSync(path.join(dir, 'logs')).map((f) => fs.readFileSync(path.join(dir, 'logs', f), 'utf8')).join('');
        assert.match(log, /scpi_command_pause_s = [^\n]*超出范围 0 至 10, 已忽略, 使用默认值 0\.1/, String(pause));
    }
});
