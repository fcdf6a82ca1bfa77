// Runs MicroPython's mpy-cross (the WebAssembly build) with the call the bundler relies on:
//   <launcher> /full/path/to/module.py
// writes /full/path/to/module.mpy, sends diagnostics to standard error and exits non-zero on failure.
'use strict';

const fs = require('fs');
const path = require('path');

function fail(message) {
    process.stderr.write(`mpy-cross: ${message}\n`);
    process.exit(2);
}

function compilerFiles() {
    let packageDir;
    try {
        packageDir = path.dirname(require.resolve('@pybricks/mpy-cross-v6/package.json'));
    } catch (error) {
        fail('the WebAssembly compiler (@pybricks/mpy-cross-v6) is not installed; run scripts/install-deps');
    }
    return {
        script: path.join(packageDir, 'build', 'mpy-cross-v6.js'),
        wasm: path.join(packageDir, 'build', 'mpy-cross-v6.wasm'),
    };
}

// The compiler's output name is derived by replacing the first ".py" in the input name, so the
// output is named explicitly; the input keeps the module's base name so that diagnostics name it.
function memfsInputName(baseName) {
    return baseName.startsWith('-') ? `./${baseName}` : baseName;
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
    const baseName = path.basename(sourcePath);
    const inputName = memfsInputName(baseName);
    const outputName = `${inputName}.out`;
    const targetPath = sourcePath.endsWith('.py')
        ? sourcePath.slice(0, -3) + '.mpy'
        : sourcePath + '.mpy';

    const files = compilerFiles();
    const MpyCross = require(files.script);
    MpyCross({
        arguments: ['-s', baseName, '-o', outputName, inputName],
        inputFileContents: source,
        // Handing the bytes in keeps Emscripten from trying to fetch the module by URL.
        wasmBinary: fs.readFileSync(files.wasm),
        callback: (status, mpy, out, err) => {
            for (const line of out) process.stdout.write(`${line}\n`);
            for (const line of err) process.stderr.write(`${line}\n`);
            if (status === 0 && mpy) {
                try {
                    fs.writeFileSync(targetPath, mpy);
                } catch (error) {
                    fail(`cannot write ${targetPath}: ${error.message}`);
                }
            }
            process.exitCode = status === 0 ? 0 : (status || 1);
        },
    });
}

main();
