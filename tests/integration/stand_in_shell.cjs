#!/usr/bin/env node
// Stands in for the window program, named `electron` or `chromium` as it is
// installed. It records how it was started in $KESTA_STAND_IN_DIR/started,
// then runs until the file "quit" appears there (it exits with the number
// written in it) or SIGTERM comes.
// As electron it first finds its application as the real shell does: the
// last argument is the application's folder, its package.json names the
// entry file ("main", index.js without one), and that file must exist;
// otherwise it says it cannot find the application and exits 1.
const fs = require('node:fs');
const path = require('node:path');

const dir = process.env.KESTA_STAND_IN_DIR;
if (!dir) { console.error('KESTA_STAND_IN_DIR is not set'); process.exit(2); }
const args = process.argv.slice(2);

function resolveFile(file) {
    for (const candidate of [file, `${file}.js`, path.join(file, 'index.js')]) {
        if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
    }
    return null;
}

function applicationEntry(app) {
    if (!app || !fs.existsSync(app)) return null;
    if (!fs.statSync(app).isDirectory()) return resolveFile(app);
    let main = 'index.js';
    const manifest = path.join(app, 'package.json');
    if (fs.existsSync(manifest)) {
        try {
            main = JSON.parse(fs.readFileSync(manifest, 'utf8')).main ?? main;
        } catch {
            return null;
        }
    }
    return resolveFile(path.resolve(app, main));
}

const record = [`pid=${process.pid}`, `cwd=${process.cwd()}`, `port=${process.env.SERVER_PORT ?? ''}`,
    ...args.map((a) => `arg=${a}`)];
if (path.basename(process.argv[1]) === 'electron') {
    const app = args.at(-1);
    const entry = applicationEntry(app);
    if (!entry) {
        console.error(`Error launching app\nUnable to find Electron app at ${app}`);
        fs.writeFileSync(path.join(dir, 'no-app'), `${app}\n`);
        process.exit(1);
    }
    record.push(`entry=${entry}`);
}
fs.writeFileSync(path.join(dir, 'started.part'), `${record.join('\n')}\n`);
fs.renameSync(path.join(dir, 'started.part'), path.join(dir, 'started'));

process.on('SIGTERM', () => {
    fs.writeFileSync(path.join(dir, 'terminated'), 'TERM\n');
    process.exit(0);
});
setInterval(() => {
    const quit = path.join(dir, 'quit');
    if (fs.existsSync(quit)) process.exit(Number(fs.readFileSync(quit, 'utf8').trim()) || 0);
}, 50);
