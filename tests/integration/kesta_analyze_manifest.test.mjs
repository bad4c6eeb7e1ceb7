// kesta-analyze --manifest as a whole process: captures written by the
// measurement code's own capture makers, analysed in one batch and compared
// with one single-file run each; order, refused entries, manifest faults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const binDir = path.resolve(process.env.KESTA_BIN_DIR ?? 'build/bin');
const bin = path.join(binDir, 'kesta-analyze');

function run(args, cwd) {
  const r = spawnSync(bin, args, { cwd, encoding: 'utf8', timeout: 120000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function make(tool, ...args) {
  const r = spawnSync(path.join(binDir, tool), args, { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `${tool} ${args.join(' ')}: ${r.stderr}`);
}

function lines(stdout) {
  return stdout.trim().split('\n').map((l) => JSON.parse(l));
}

// Indicators and verdicts; image paths differ by folder and time stamp.
function comparable(results) {
  const out = {};
  for (const [name, r] of Object.entries(results)) {
    out[name] = { indicators: r.indicators, status: r.status, images: Object.keys(r.result_images ?? {}) };
  }
  return out;
}

const dir = mkdtempSync(path.join(tmpdir(), 'kesta-manifest-'));
test.after(() => rmSync(dir, { recursive: true, force: true }));
// Captures and the manifest in their own folder; the runs start elsewhere.
const caps = path.join(dir, 'caps');
mkdirSync(caps);
make('make_synthetic_capture', path.join(caps, 'master.bin'), '200000');
make('make_synthetic_capture', path.join(caps, 'long.bin'), '2000000');
make('make_frequency_capture', 'psd', path.join(caps, 'psd.bin'), '200000');
make('make_frequency_capture', 'two_tone', path.join(caps, 'tone.bin'), '300000');
make('make_frequency_capture', 's2p', path.join(caps, 'rl.s2p'));
writeFileSync(path.join(caps, 'a10.txt'), '5.0E-01\n');
writeFileSync(path.join(caps, 'a90.txt'), '4.49E-01\n');

const analysed = [
  { id: 'board1-A', pattern: 'PAIR_A_TM_2_MASTER', file: 'master.bin' },
  // The 200 MHz clock is a 10 Gb/s capture: at another rate it is not measured.
  { id: 'board1 D/slave', pattern: 'PAIR_D_TM_3_SLAVE', file: 'master.bin', protocol: 'IEEE', data_rate: '10Gbps' },
  { id: 'board1-B', pattern: 'PAIR_B_TM_5', file: 'psd.bin' },
  { id: 'board1-C', pattern: 'PAIR_C_TM_4_P1', file: 'tone.bin' },
  { id: 'board1-C', pattern: 'PAIR_C_TM_4_P1_NONLINEAR', file: 'tone.bin', algorithm: 'TWO_TONE_FREQ_P1_NONLINEAR' },
  { id: 'board1-RL', pattern: 'PAIR_A_TM_5_RL', file: 'rl.s2p', protocol: 'MGBase-T', data_rate: '2.5Gbps' },
  { id: 'droop', pattern: 'PAIR_C_TM_6_NEGATIVE', file: 'a10.txt; a90.txt;shot.png' },
];

function singleArgs(e) {
  const file = e.file.split(';').map((p) => path.join(caps, p.trim())).join(';');
  const args = ['--pattern', e.pattern, '--file', file];
  if (e.protocol) args.push('--protocol', e.protocol, '--data-rate', e.data_rate);
  if (e.algorithm) args.push('--algorithm', e.algorithm);
  return args;
}

function writeManifest(name, entries) {
  const file = path.join(caps, name);
  writeFileSync(file, JSON.stringify(entries));
  return file;
}

test('every entry gives the single-file result, images in a folder per entry', () => {
  const manifest = writeManifest('all.json', analysed);
  const work = mkdtempSync(path.join(dir, 'run-'));
  const r = run(['--manifest', manifest, '-j', '3'], work);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '', 'no progress line when standard error is not a terminal');
  const out = lines(r.stdout);
  assert.deepEqual(out.map((l) => [l.id, l.pattern]), analysed.map((e) => [e.id, e.pattern]));
  for (const [i, e] of analysed.entries()) {
    assert.equal(out[i].error, undefined, `${e.id}: ${out[i].error}`);
    const single = run([...singleArgs(e), '--image-dir', path.join(dir, 'single-images')], work);
    assert.equal(single.status, 0, single.stderr);
    const expected = JSON.parse(single.stdout)[e.pattern];
    assert.deepEqual(comparable(out[i].results), comparable(expected), e.id);
    for (const [name, res] of Object.entries(out[i].results)) {
      assert.ok(!['N/A', 'ERROR'].includes(res.indicators[0].value), `${e.id} ${name} was not measured`);
    }
  }
  // ids name the folders; unsafe characters become "_", a repeated id gets "-2"
  const folders = readdirSync(path.join(work, 'images')).sort();
  assert.deepEqual(folders, ['board1-A', 'board1-B', 'board1-C', 'board1-C-2', 'board1-RL',
    'board1_D_slave']);
  const jitter = out[0].results.TX_TIMING_JITTER_MASTER.result_images.jitter_image;
  assert.equal(path.dirname(jitter), path.join('images', 'board1-A'));
  assert.match(path.basename(jitter), /^PairA_Jitter_master_\d{8}_\d{6}\.png$/);
  assert.ok(existsSync(path.join(work, jitter)));
  assert.equal(out[6].results.MAXIMUM_OUTPUT_DROOP.result_images.droop_image, 'data/shot.png');
});

test('without images: the same values, nothing drawn', () => {
  const manifest = writeManifest('plain.json', analysed.slice(0, 4));
  const work = mkdtempSync(path.join(dir, 'run-'));
  const drawn = lines(run(['--manifest', manifest], work).stdout);
  const r = run(['--manifest', manifest, '--no-images', '--image-dir', 'pics'], work);
  assert.equal(r.status, 0, r.stderr);
  const plain = lines(r.stdout);
  assert.equal(plain.length, 4);
  for (const [i, l] of plain.entries()) {
    for (const [name, res] of Object.entries(l.results)) {
      assert.equal(res.result_images, undefined, `${l.id} ${name}`);
      assert.deepEqual(res.indicators, drawn[i].results[name].indicators, `${l.id} ${name}`);
    }
  }
  assert.ok(!existsSync(path.join(work, 'pics')));
});

test('refused entries get their own line while the others are analysed, in the manifest order', () => {
  // The long capture comes first; with four at a time everything after it
  // finishes earlier.
  const entries = [
    { id: 'slow', pattern: 'PAIR_A_TM_2_MASTER', file: 'long.bin' },
    { id: 'missing', pattern: 'PAIR_B_TM_5', file: 'nowhere.bin' },
    { id: 'droop-two-paths', pattern: 'PAIR_A_TM_6_POSITIVE', file: 'a10.txt;a90.txt' },
    { id: 'unknown', pattern: 'PAIR_E_TM_5', file: 'psd.bin' },
    { id: 'not-its-algorithm', pattern: 'PAIR_A_TM_5', file: 'psd.bin', algorithm: 'TX_CLOCK_FREQ' },
    { id: 'no-such-rate', pattern: 'PAIR_A_TM_5', file: 'psd.bin', protocol: 'IEEE', data_rate: '5Gbps' },
    { id: 'droop', pattern: 'PAIR_C_TM_6_NEGATIVE', file: 'a10.txt;a90.txt;shot.png' },
  ];
  const r = run(['--manifest', writeManifest('mixed.json', entries), '-j4'], dir);
  assert.equal(r.status, 0, r.stderr);
  const out = lines(r.stdout);
  assert.deepEqual(out.map((l) => l.id), entries.map((e) => e.id));
  assert.equal(out[0].results.TX_CLOCK_FREQ.status, 'PASS');
  const errors = Object.fromEntries(out.filter((l) => l.error).map((l) => [l.id, l.error]));
  assert.deepEqual(Object.keys(errors), ['missing', 'droop-two-paths', 'unknown', 'not-its-algorithm', 'no-such-rate']);
  assert.equal(errors.missing, `cannot read file ${path.join(caps, 'nowhere.bin')}`);
  assert.match(errors['droop-two-paths'], /three paths/);
  assert.match(errors.unknown, /unknown code pattern PAIR_E_TM_5/);
  assert.match(errors['not-its-algorithm'], /does not compute TX_CLOCK_FREQ/);
  assert.match(errors['no-such-rate'], /no Ethernet type/);
  for (const l of out) assert.ok(!('results' in l && 'error' in l), l.id);
  assert.equal(out[6].results.MAXIMUM_OUTPUT_DROOP.indicators[2].value, '10.200');
});

test('a line leaves as soon as the entries before it are done', async () => {
  const manifest = writeManifest('stream.json', [
    { id: 'quick', pattern: 'PAIR_C_TM_6_NEGATIVE', file: 'a10.txt;a90.txt;shot.png' },
    { id: 'slow', pattern: 'PAIR_A_TM_2_MASTER', file: 'long.bin' },
  ]);
  const child = spawn(bin, ['--manifest', manifest, '-j', '1', '--no-images'], { cwd: dir });
  let stdout = '';
  let runningAtFirstLine = null;
  child.stdout.on('data', (d) => {
    stdout += d;
    if (runningAtFirstLine === null && stdout.includes('\n')) runningAtFirstLine = child.exitCode === null;
  });
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(status, 0);
  assert.equal(runningAtFirstLine, true, 'the first line came only at the end');
  assert.deepEqual(lines(stdout).map((l) => l.id), ['quick', 'slow']);
});

test('a manifest that cannot be used exits 2 with its reason and analyses nothing', () => {
  const cases = [
    ['missing file', null, /cannot read manifest/],
    ['not JSON', '[{"id": "a",', /is not JSON: .*line 1/],
    ['not an array', '{"id": "a"}', /JSON array of entries, not object/],
    ['entry not an object', '[{"id": "a", "pattern": "PAIR_A_TM_5", "file": "psd.bin"}, 3]', /entry 2 is not an object/],
    ['missing id', '[{"pattern": "PAIR_A_TM_5", "file": "psd.bin"}]', /entry 1: "id" is missing/],
    ['missing file field', '[{"id": "a", "pattern": "PAIR_A_TM_5"}]', /entry 1: "file" is missing/],
    ['number as text', '[{"id": 7, "pattern": "PAIR_A_TM_5", "file": "psd.bin"}]', /"id" must be text, not number/],
    ['misspelt field', '[{"id": "a", "pattern": "PAIR_A_TM_5", "file": "psd.bin", "data-rate": "5Gbps"}]', /unknown field "data-rate"/],
  ];
  for (const [what, text, reason] of cases) {
    const file = path.join(caps, `bad-${what.replaceAll(' ', '-')}.json`);
    if (text !== null) writeFileSync(file, text);
    const work = mkdtempSync(path.join(dir, 'run-'));
    const r = run(['--manifest', file], work);
    assert.equal(r.status, 2, `${what}: ${r.stdout}${r.stderr}`);
    assert.equal(r.stdout, '', what);
    assert.match(r.stderr, /^kesta-analyze: [^\n]+\n$/, what);
    assert.match(r.stderr, reason, what);
    assert.deepEqual(readdirSync(work), [], what);
  }
  const bad = [
    ['--manifest', 'x.json', '--pattern', 'PAIR_A_TM_5'],
    ['--manifest', 'x.json', '-j', '0'],
    ['--manifest', 'x.json', '-j', 'many'],
    ['--pattern', 'PAIR_A_TM_5', '--file', 'psd.bin', '-j', '2'],
  ];
  for (const args of bad) {
    const r = run(args, caps);
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.stderr, /^kesta-analyze: [^\n]+\n$/, args.join(' '));
  }
  // An empty manifest is a run with nothing to do.
  const empty = run(['--manifest', writeManifest('empty.json', [])], dir);
  assert.equal(empty.status, 0, empty.stderr);
  assert.equal(empty.stdout, '');
});
