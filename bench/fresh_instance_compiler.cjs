// The benchmark's own copy of the tool's compile code as it stood when the references were set:
// the WebAssembly mpy-cross with one compiled WebAssembly.Module and a fresh instance for every
// source. The references are measured with it, so that whatever the tool's mpy-cross/compiler.cjs
// does to compile faster never speeds them up too. Only the compiler package is shared, found
// under the tool's mpy-cross folder.
'use strict';

const fs = require('fs');
const path = require('path');

function compilerFiles(compilerFolder) {
    const packageDir = path.dirname(
        require.resolve('@pybricks/mpy-cross-v6/package.json', { paths: [compilerFolder] }));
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

// Each instance of the Emscripten module adds its own process listeners; a server making
// thousands would pile them up.
function withProcessListenersKept(run) {
    const events = ['uncaughtException', 'unhandledRejection'];
    const before = new Map(events.map((event) => [event, process.listeners(event)]));
    try {
        return run();
    } finally {
        for (const event of events) {
            for (const listener of process.listeners(event)) {
                if (!before.get(event).includes(listener)) {
                    process.removeListener(event, listener);
                }
            }
        }
    }
}

// The compiled WebAssembly module, for loadCompiler; worker threads are handed one compiled once.
function compileModule(compilerFolder) {
    return new WebAssembly.Module(fs.readFileSync(compilerFiles(compilerFolder).wasm));
}

// Returns compile(source, baseName) -> { status, out, err, mpy }: the exit status, the lines of
// the compiler's output and of its diagnostics, and the compiled bytes after status 0.
// compile.prepare() makes the instance for the next source ahead of its call.
function loadCompiler(compilerFolder, wasmModule = compileModule(compilerFolder)) {
    const files = compilerFiles(compilerFolder);
    const MpyCross = require(files.script);

    // An instance calls the functions of the Emscripten run it serves through these, so that it
    // can be made before that run begins.
    let runImports = null;
    const forwarding = {};
    for (const { module, name, kind } of WebAssembly.Module.imports(wasmModule)) {
        if (kind !== 'function') {
            throw new Error(`the compiler imports a ${kind}, ${module}.${name}`);
        }
        forwarding[module] = forwarding[module] || {};
        forwarding[module][name] = (...args) => runImports[module][name](...args);
    }
    let prepared = null;
    const freshInstance = () => new WebAssembly.Instance(wasmModule, forwarding);

    function compile(source, baseName) {
        const inputName = memfsInputName(baseName);
        let result = null;
        let abortReason = null;
        withProcessListenersKept(() => {
            const ready = MpyCross({
                arguments: ['-s', baseName, '-o', `${inputName}.out`, inputName],
                inputFileContents: source,
                // Synchronous: the instance is made and main() has run when MpyCross returns.
                instantiateWasm: (imports, receiveInstance) => {
                    runImports = imports;
                    const instance = prepared || freshInstance();
                    prepared = null;
                    receiveInstance(instance, wasmModule);
                    return instance.exports;
                },
                onAbort: (reason) => {
                    abortReason = String(reason);
                },
                callback: (status, mpy, out, err) => {
                    result = { status, out, err, mpy: status === 0 && mpy ? mpy : undefined };
                },
            });
            // An abort rejects it, and is reported below. Only then is it handled: a reaction to
            // a fulfilled one would keep the whole instance until the event loop next turns.
            if (abortReason !== null) {
                ready.catch(() => {});
            }
        });
        if (result === null) {
            const reason = abortReason === null ? '' : `: ${abortReason}`;
            return { status: 1, out: [], err: [`mpy-cross: the compiler stopped without a result${reason}`] };
        }
        return result;
    }
    compile.prepare = () => {
        prepared = prepared || freshInstance();
    };
    return compile;
}

// Where the compiled file of `sourcePath` is written: beside it, with .py replaced by .mpy.
function compiledPath(sourcePath) {
    return sourcePath.endsWith('.py') ? sourcePath.slice(0, -3) + '.mpy' : sourcePath + '.mpy';
}

module.exports = { loadCompiler, compiledPath };
