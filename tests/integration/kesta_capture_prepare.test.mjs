// kesta-capture --prepare on the simulated lab with the shipped scripts: what
// the station's save runs before its save script (the vertical scaling of an
// oscilloscope pattern, the disturber of a non-linearity pattern), the
// operator's part played through the lab's control port and generator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startLab, lineClient, captureInstall, runCapture } from './lab_harness.mjs';

const NONLINEAR = 'PAIR_A_TM_4_P1_NONLINEAR';
const dirs = [];
let lab;
let scope;

before(async () => {
    lab = await startLab();
    scope = await lineClient(lab.scope);
});
after(async () => {
    scope?.close();
    await lab?.stop();
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

// An installation on the lab; `editTexts` changes its test definition texts.
function install(config, editTexts) {
    const dir = captureInstall(lab, {
        config: { data_rate: '10Gbps', pair1_d_plus: 'CH1', pair1_d_minus: 'CH3', ...config }, editTexts,
    });
    dirs.push(dir);
    return dir;
}

// The operator's hands on the generator: an installation whose generator
// "set-up" sets it as told, run once.
async function setGenerator(volts, output = 'ON') {
    const dir = install({ awg_type: 'QX' }, (texts) => {
        Object.assign(texts.TEMPLATE_TM_4_P1_NONLINEAR, {
            scpi_setup_awg_qx: [':SOURce1:FREQuency 45000000', `:SOURce1:VOLTage ${volts}`, `:OUTPut1:STATe ${output}`],
            scpi_save: [':RUN'],
        });
        return texts;
    });
    const r = await runCapture(dir, ['--pattern', NONLINEAR, '--save-only']);
    assert.equal(r.status, 0, r.stderr);
}

// Volts of a KESTA bin file: 32-bit floats after the 172-byte header.
function range(file) {
    const data = fs.readFileSync(file);
    let lo = Infinity;
    let hi = -Infinity;
    for (let at = 172; at + 4 <= data.length; at += 4) {
        const v = data.readFloatLE(at);
        lo = Math.min(lo, v);
        hi = Math.max(hi, v);
    }
    return { lo, hi };
}

const waveform = (dir, name) => path.join(dir, 'project', 'waveform', name);
// The file of that name the capture wrote, wherever it put it.
const captured = (r, name) => r.summary.files.find((f) => path.basename(f) === name);

test('a clipping oscilloscope is scaled before the save: the capture fills 7.2 divisions unclipped', async () => {
    await lab.send('MODE PAIR_A_TM_2_MASTER');
    // The previous test left both channels far too sensitive.
    for (const command of [':CHANnel1:SCALe 0.01', ':CHANnel3:SCALe 0.01', ':CHANnel1:OFFSet 0.2']) {
        assert.equal(await scope.ask(`${command};*OPC?`), '1');
    }
    const dir = install({});
    const r = await runCapture(dir, ['--pattern', 'PAIR_A_TM_2_MASTER', '--save-only', '--prepare']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.summary.scaling, true);
    assert.deepEqual(r.summary.scaling_settings.map((s) => s.channel), ['1', '3']);
    const channels = (await lab.state()).instruments.scope.channels;
    for (const [written, name] of r.summary.scaling_settings.map((s, i) => [s, ['dp', 'dn'][i]])) {
        assert.equal(channels[written.channel].scale, written.scale);
        assert.equal(channels[written.channel].offset, written.offset);
        // The screen spans 8 divisions around minus the offset; a clipped sample sits on its edge.
        const { lo, hi } = range(captured(r, `PAIR_A_TM_2_MASTER_${name}.bin`));
        const top = -written.offset + 4 * written.scale;
        const bottom = -written.offset - 4 * written.scale;
        assert.ok(hi < top - 0.01 * written.scale && lo > bottom + 0.01 * written.scale, `${name} clips: ${lo}..${hi}`);
        const divisions = (hi - lo) / written.scale;
        assert.ok(Math.abs(divisions - 7.2) <= 0.3, `${name} fills ${divisions} divisions`);
    }
});

test('a QX generator is brought from 0.3 V to the voltage the peak check proposes', async () => {
    await lab.send(`MODE ${NONLINEAR}`);
    const dir = install({ awg_type: 'QX' });
    const r = await runCapture(dir, ['--pattern', NONLINEAR, '--prepare']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.summary.disturber, 'passed');
    assert.ok(r.summary.disturber_attempts >= 2 && r.summary.disturber_attempts <= 4, r.stdout);
    const volts = (await lab.state()).instruments.awg.amplitude_v;
    assert.equal(r.summary.disturber_voltage_V, volts);
    // This bench's coupling wants 0.33 V; the check proposes it to the millivolt.
    assert.ok(Math.abs(volts - 0.33) <= 0.002, `generator at ${volts} V`);
    assert.ok(fs.existsSync(captured(r, `${NONLINEAR}_diff.bin`)));
});

test('a manual generator gets the voltage to set printed, and passes once it is set', async () => {
    await lab.send(`MODE ${NONLINEAR}`);
    await setGenerator(0.3);
    const dir = install({ awg_type: 'manual' });
    let r = await runCapture(dir, ['--pattern', NONLINEAR, '--prepare']);
    assert.equal(r.status, 2, r.stdout);
    assert.equal(r.summary.status, 'error');
    assert.equal(r.summary.disturber, 'failed');
    assert.equal(r.summary.disturber_notice, 'adjust_prompt');
    const mV = r.summary.proposed_voltage_mV;
    assert.ok(mV > 300 && mV < 360, `proposes ${mV} mV`);
    assert.ok(r.summary.disturber_check.difference > 0.3, 'the disturber is too weak at 0.3 V');
    assert.ok(r.lines.includes(`set the function generator to ${mV.toFixed(1)} mV, then run again`), r.stdout);
    const folders = fs.readdirSync(waveform(dir, '')).filter((n) => n.startsWith(`${NONLINEAR}_2`));
    assert.deepEqual(folders, [], 'no save after a wrong level');

    await setGenerator(mV / 1000);
    r = await runCapture(dir, ['--pattern', NONLINEAR, '--prepare', '--save-only']);
    assert.equal(r.status, 0, r.stdout);
    assert.equal(r.summary.disturber, 'passed');
    assert.equal(r.summary.disturber_attempts, 1);
});

test('a disturber switched off is reported as not found', async () => {
    await lab.send(`MODE ${NONLINEAR}`);
    await setGenerator(0.3, 'OFF');
    const dir = install({ awg_type: 'manual' });
    const r = await runCapture(dir, ['--pattern', NONLINEAR, '--prepare', '--save-only']);
    assert.equal(r.status, 2, r.stdout);
    assert.equal(r.summary.disturber_notice, 'interference_not_found');
    assert.equal(r.summary.disturber_check.interference_not_found, true);
    assert.match(r.summary.reason, /未找到45MHz干扰信号/);
});
