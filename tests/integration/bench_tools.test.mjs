// The capture makers of the benchmarks answer --help with their usage and
// never take an option for the name of the file to write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BIN_DIR } from './server_harness.mjs';

const cases = [
    ['make_synthetic_capture', ['--help'], 0],
    ['make_synthetic_capture', ['-h'], 0],
    ['make_synthetic_capture', ['--samples', '100'], 2],
    ['make_synthetic_capture', [], 2],
    ['make_frequency_capture', ['--help'], 0],
    ['make_frequency_capture', ['psd', '--help'], 2],
    ['make_frequency_capture', ['sine', 'out.bin'], 2],
];

test('usage instead of a file named after an option', () => {
    for (const [tool, args, status] of cases) {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-tools-'));
        try {
            const r = spawnSync(path.join(BIN_DIR, tool), args, { cwd: dir, encoding: 'utf8', timeout: 10000 });
            const what = `${tool} ${args.join(' ')}`;
            assert.equal(r.status, status, what);
            assert.match(status === 0 ? r.stdout : r.stderr, new RegExp(`^usage: ${tool} `), what);
            assert.deepEqual(fs.readdirSync(dir), [], `${what} wrote a file`);
        } finally {
            fs.rmSync(dir, { recursive: true, force: true });
        }
    }
});
