// kesta-analyze as a whole process: argument errors, unreadable files and
// the results map it prints for real capture files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const bin = path.join(process.env.KESTA_BIN_DIR ?? 'build/bin', 'kesta-analyze');

function run(args, cwd) {
  const r = spawnSync(bin, args, { cwd, encoding: 'utf8', timeout: 120000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// A KESTA bin file: 172-byte header (only the interval at 48 matters to
// readers) and little-endian float32 volts.
function writeBin(file, samples, interval) {
  const header = Buffer.alloc(172);
  header.write('KX', 0, 'ascii');
  header.writeUInt16LE(256, 2);
  header.writeBigUInt64LE(BigInt(172 + 4 * samples.length), 4);
  header.writeUInt32LE(172, 16);
  header.writeUInt32LE(samples.length, 28);
  header.writeDoubleLE(interval, 48);
  header.writeBigUInt64LE(BigInt(4 * samples.length), 164);
  const data = Buffer.from(new Float32Array(samples).buffer);
  writeFileSync(file, Buffer.concat([header, data]));
}

function clock(n, freq, fs) {
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = 0.4 * Math.sin((2 * Math.PI * freq * i) / fs);
  return out;
}

const dir = mkdtempSync(path.join(tmpdir(), 'kesta-analyze-'));
test.after(() => rmSync(dir, { recursive: true, force: true }));
const capture = path.join(dir, 'PAIR_B_TM_2_MASTER_diff.bin');
writeBin(capture, clock(200000, 200e6 * (1 + 30e-6), 20e9), 1 / 20e9);

test('master capture: jitter and clock frequency as JSON, image in ./images', () => {
  const r = run(['--pattern', 'PAIR_B_TM_2_MASTER', '--file', capture], dir);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(Object.keys(out), ['PAIR_B_TM_2_MASTER']);
  const map = out.PAIR_B_TM_2_MASTER;
  assert.deepEqual(Object.keys(map), ['TX_TIMING_JITTER_MASTER', 'TX_CLOCK_FREQ']);
  const freq = map.TX_CLOCK_FREQ;
  assert.equal(freq.status, 'PASS');
  assert.equal(freq.indicators[1].name, 'Frequency Deviation');
  assert.ok(Math.abs(Number(freq.indicators[1].value) - 30) < 0.2, freq.indicators[1].value);
  const image = map.TX_TIMING_JITTER_MASTER.result_images.jitter_image;
  assert.match(path.basename(image), /^PairB_Jitter_master_\d{8}_\d{6}\.png$/);
  assert.ok(existsSync(path.resolve(dir, image)));
  assert.ok(!existsSync(path.join(dir, 'logs')), 'no log folder in the caller\'s directory');
});

test('one algorithm, text table, other rate and image folder', () => {
  const slow = path.join(dir, 'slow.bin');
  writeBin(slow, clock(400000, 50e6, 20e9), 1 / 20e9);
  const r = run(['--pattern', 'PAIR_A_TM_2_MASTER', '--file', slow, '--algorithm', 'TX_CLOCK_FREQ',
    '--protocol', 'nbase-t', '--data-rate=2.5Gbps', '--format', 'text',
    '--image-dir', path.join(dir, 'pics')], dir);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^PAIR_A_TM_2_MASTER\n {2}TX_CLOCK_FREQ {2}\[PASS\]\n/);
  assert.match(r.stdout, /Clock Frequency +(49\.9999|50\.0000)\d* MHz/);
  assert.doesNotMatch(r.stdout, /JITTER/);
});

test('droop path collection', () => {
  const a10 = path.join(dir, 'a10.txt');
  const a90 = path.join(dir, 'a90.txt');
  writeFileSync(a10, '5.0E-01\n');
  writeFileSync(a90, '4.49E-01\n');
  const r = run(['--pattern', 'PAIR_C_TM_6_NEGATIVE', '--file', `${a10};${a90};shot.png`], dir);
  assert.equal(r.status, 0, r.stderr);
  const droop = JSON.parse(r.stdout).PAIR_C_TM_6_NEGATIVE.MAXIMUM_OUTPUT_DROOP;
  assert.equal(droop.indicators[2].value, '10.200');
  assert.equal(droop.status, 'FAIL');
  assert.equal(droop.result_images.droop_image, 'data/shot.png');
});

test('a file that reads but cannot be measured still exits 0 with the error result', () => {
  const flat = path.join(dir, 'flat.bin');
  writeBin(flat, new Array(10000).fill(0), 1 / 20e9);
  const r = run(['--pattern', 'PAIR_A_TM_2_MASTER', '--file', flat, '--algorithm', 'TX_CLOCK_FREQ'], dir);
  assert.equal(r.status, 0, r.stderr);
  const res = JSON.parse(r.stdout).PAIR_A_TM_2_MASTER.TX_CLOCK_FREQ;
  assert.deepEqual(res.indicators, [{ name: 'Clock Frequency', value: 'N/A', unit: 'ppm' }]);
});

test('a capture that was never measured gives N/A and no verdict, in JSON and in text', () => {
  const cases = [
    ['a NaN sample', (samples) => { samples[120000] = NaN; }, 1 / 20e9, 'samples_not_finite', 'sample 120000'],
    ['the scope\'s no value as sample rate', () => {}, 1 / 9.91e37, 'no_sample_interval', 's'],
    ['an interval of 0', () => {}, 0, 'no_sample_interval', '0.0 s'],
  ];
  for (const [what, spoil, interval, kind, detail] of cases) {
    const samples = clock(200000, 200e6, 20e9);
    spoil(samples);
    const file = path.join(dir, 'spoilt.bin');
    writeBin(file, samples, interval);
    const r = run(['--pattern', 'PAIR_B_TM_2_MASTER', '--file', file], dir);
    assert.equal(r.status, 0, `${what}: ${r.stderr}`);
    for (const [name, res] of Object.entries(JSON.parse(r.stdout).PAIR_B_TM_2_MASTER)) {
      assert.equal(res.status, undefined, `${what}, ${name}`);
      assert.equal(res.indicators[0].value, 'N/A', `${what}, ${name}`);
      assert.equal(res.input_problem.kind, kind, `${what}, ${name}`);
      assert.equal(res.input_problem.no_verdict, true, `${what}, ${name}`);
      assert.ok(res.input_problem.detail.includes(detail), `${what}: ${res.input_problem.detail}`);
    }
    const text = run(['--pattern', 'PAIR_B_TM_2_MASTER', '--file', file, '--format', 'text'], dir);
    assert.doesNotMatch(text.stdout, /\[(PASS|FAIL)\]/, what);
    assert.match(text.stdout, new RegExp(`input +${kind} \\(not judged\\)`), what);
  }
});

test('bad arguments and unreadable files exit 2 with one line', () => {
  const cases = [
    [],
    ['--pattern', 'PAIR_B_TM_2_MASTER'],
    ['--pattern', 'PAIR_X_TM_2', '--file', capture],
    ['--pattern', 'PAIR_A_TM_3_SLAVE', '--file', capture],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', capture, '--algorithm', 'POWER_LEVEL'],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', capture, '--format', 'xml'],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', capture, '--protocol', 'IEEE', '--data-rate', '5Gbps'],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', capture, '--linearity-method', 'scope'],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', capture, '--bogus', '1'],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file'],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', path.join(dir, 'missing.bin')],
    ['--pattern', 'PAIR_B_TM_2_MASTER', '--file', dir],
    ['--pattern', 'PAIR_A_TM_6_POSITIVE', '--file', 'a.txt;b.txt'],
    ['--pattern', 'PAIR_A_TM_6_POSITIVE', '--file', `${capture};nothing.txt;x.png`],
  ];
  for (const args of cases) {
    const r = run(args, dir);
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stdout}${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^kesta-analyze: [^\n]+\n$/, args.join(' '));
  }
  assert.deepEqual(readdirSync(dir).filter((n) => n === 'images').length, 1);
});
