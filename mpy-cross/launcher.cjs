// Runs MicroPython's mpy-cross (the WebAssembly build) with the call the bundler relies on:
//   node launcher.cjs /full/path/to/module.py
// writes /full/path/to/module.mpy, sends diagnostics to standard error and exits non-zero on failure.
// The compiler programs beside it run it when no compile server answers them.
'use strict';

const fs = require('fs');
const path = require('path');
const { CompilerMissing, loadCompiler, compiledPath } = require('./compiler.cjs');

function fail(message) {
    process.stderr.write(`mpy-cross: ${message}\n`);
    process.exit(2);
}

function main() {
    const args = process.argv.slice(2);
    if (args.length !== 1) {
        fail('usage: mpy-cross SOURCE.py');
    }
    const sourcePath = args[0];
    let source;
    try {
        source = fs.readFileSync(sourcePath);
    } catch (error) {
        fail(`cannot read ${sourcePath}: ${error.message}`);
    }
    const targetPath = compiledPath(sourcePath);

    let compile;
    try {
        compile = loadCompiler();
    } catch (error) {
        if (error instanceof CompilerMissing) {
            fail(error.message);
        }
        throw error;
    }
    const { status, out, err, mpy } = compile(source, path.basename(sourcePath));
    for (const line of out) process.stdout.write(`${line}\n`);
    for (const line of err) process.stderr.write(`${line}\n`);
    if (mpy) {
        // Made here and now or not at all ('wx': O_CREAT | O_EXCL, which never follows a link):
        // whatever stands in the way, a link swapped in included, is left alone. A write cut short
        // takes its own file away again.
        let created = false;
        try {
            const fd = fs.openSync(targetPath, 'wx', 0o666);
            created = true;
            try {
                fs.writeFileSync(fd, mpy);
            } finally {
                fs.closeSync(fd);
            }
        } catch (error) {
            if (created) {
                try { fs.unlinkSync(targetPath); } catch (ignored) { /* already gone */ }
            }
            fail(`cannot write ${targetPath}: ${error.message}`);
        }
    }
    process.exitCode = status === 0 ? 0 : (status || 1);
}

main();
