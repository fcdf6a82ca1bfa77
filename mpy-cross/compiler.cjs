// MicroPython's mpy-cross compiled to WebAssembly, as the launcher and the compile server both run
// it: one compiled WebAssembly.Module, and for every source the Emscripten module's JavaScript run
// afresh on an instance in the state it had right after instantiation, so that a source compiled
// by a warm server gives the same bytes as one compiled by a launcher of its own.
'use strict';

const fs = require('fs');
const path = require('path');

class CompilerMissing extends Error {}

function compilerFiles() {
    let packageDir;
    try {
        packageDir = path.dirname(require.resolve('@pybricks/mpy-cross-v6/package.json'));
    } catch (error) {
        throw new CompilerMissing(
            'the WebAssembly compiler (@pybricks/mpy-cross-v6) is not installed; run scripts/install-deps');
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

// Each run of the Emscripten module adds its own process listeners; a server making thousands
// would pile them up.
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
function compileModule() {
    return new WebAssembly.Module(fs.readFileSync(compilerFiles().wasm));
}

const chunkSize = 64 * 1024;
const zeroChunk = Buffer.alloc(chunkSize);

// An instance of the compiler that can be put back to the state it had right after instantiation.
// All of an instance's state is its memory, its globals and its tables. The memory is compared with
// a copy taken then, chunk by chunk, and what differs is copied back (most of it is zeros that no
// compile touches, so comparing is cheap). The one global is the stack pointer, which the
// Emscripten module's stackSave/stackRestore read and set: `stack` keeps its first value. The
// table is never written; it is compared too, and an instance whose table or memory size changed
// is replaced. Without `resettable` it takes no copy, for a single use.
class CompilerInstance {
    constructor(wasmModule, imports, resettable) {
        this.instance = new WebAssembly.Instance(wasmModule, imports);
        const exported = Object.values(this.instance.exports);
        const memories = exported.filter((value) => value instanceof WebAssembly.Memory);
        if (memories.length !== 1) {
            throw new Error(`the compiler exports ${memories.length} memories`);
        }
        this.memory = memories[0];
        this.bytes = Buffer.from(this.memory.buffer);
        this.stack = null;
        this.used = false;
        this.resettable = resettable;
        if (!resettable) return;
        this.tables = exported
            .filter((value) => value instanceof WebAssembly.Table)
            .map((table) => ({ table, entries: tableEntries(table) }));
        // Only chunks that hold something are kept: null stands for a chunk of zeros.
        this.snapshot = [];
        for (let at = 0; at < this.bytes.length; at += chunkSize) {
            const end = Math.min(at + chunkSize, this.bytes.length);
            const zero = this.bytes.compare(zeroChunk, 0, end - at, at, end) === 0;
            this.snapshot.push(zero ? null : Buffer.from(this.bytes.subarray(at, end)));
        }
    }

    // Puts the memory back; false when the instance cannot be put back and a fresh one is needed.
    reset() {
        if (!this.used) return true;
        if (!this.resettable) return false;
        this.used = false;
        // A memory that grew has a new buffer, and cannot shrink.
        if (this.memory.buffer.byteLength !== this.bytes.length || !this.tablesUnchanged()) {
            return false;
        }
        const bytes = this.bytes;
        for (let index = 0, at = 0; at < bytes.length; ++index, at += chunkSize) {
            const end = Math.min(at + chunkSize, bytes.length);
            const original = this.snapshot[index];
            if (bytes.compare(original || zeroChunk, 0, end - at, at, end) !== 0) {
                if (original) {
                    original.copy(bytes, at);
                } else {
                    bytes.fill(0, at, end);
                }
            }
        }
        return true;
    }

    tablesUnchanged() {
        return this.tables.every(({ table, entries }) =>
            table.length === entries.length && entries.every((entry, index) => table.get(index) === entry));
    }
}

function tableEntries(table) {
    const entries = [];
    for (let index = 0; index < table.length; ++index) {
        entries.push(table.get(index));
    }
    return entries;
}

// Returns compile(source, baseName) -> { status, out, err, mpy }: the exit status, the lines of
// the compiler's output and of its diagnostics, and the compiled bytes after status 0. Throws
// CompilerMissing when the package is not installed. compile.prepare() readies the instance for
// the next source ahead of its call, for a caller that has time to spare between sources.
//
// With `reuse`, one instance serves every source, put back to its state right after instantiation
// before each (a process that compiles many sources: the garbage collector would otherwise spend
// most of its time freeing instances); without it each source gets a fresh one. The Emscripten
// module's JavaScript (its file system, arguments and exit status) is run afresh for every source
// either way, on the instance it is handed.
function loadCompiler(wasmModule = compileModule(), { reuse = false } = {}) {
    const files = compilerFiles();
    const MpyCross = require(files.script);

    // An instance calls the functions of the Emscripten run it serves through these, so that it
    // can be made before that run begins, and serve one run after another.
    let runImports = null;
    const forwarding = {};
    for (const { module, name, kind } of WebAssembly.Module.imports(wasmModule)) {
        if (kind !== 'function') {
            throw new Error(`the compiler imports a ${kind}, ${module}.${name}`);
        }
        forwarding[module] = forwarding[module] || {};
        forwarding[module][name] = (...args) => runImports[module][name](...args);
    }
    let current = null;
    const ready = () => {
        if (current !== null && !current.reset()) {
            current = null;
        }
        current = current || new CompilerInstance(wasmModule, forwarding, reuse);
        return current;
    };

    function compile(source, baseName) {
        const inputName = memfsInputName(baseName);
        const held = ready();
        held.used = true;
        let result = null;
        let abortReason = null;
        withProcessListenersKept(() => {
            const options = {
                arguments: ['-s', baseName, '-o', `${inputName}.out`, inputName],
                inputFileContents: source,
                // Synchronous: the instance is handed over and main() has run when MpyCross returns.
                instantiateWasm: (imports, receiveInstance) => {
                    runImports = imports;
                    receiveInstance(held.instance, wasmModule);
                    return held.instance.exports;
                },
                // Before the run begins and after the instance is the run's: the stack pointer is
                // the one global a run leaves changed.
                preInit: () => {
                    if (held.stack === null) {
                        held.stack = options.stackSave();
                    } else {
                        options.stackRestore(held.stack);
                    }
                },
                onAbort: (reason) => {
                    abortReason = String(reason);
                },
                callback: (status, mpy, out, err) => {
                    result = { status, out, err, mpy: status === 0 && mpy ? mpy : undefined };
                },
            };
            const running = MpyCross(options);
            // An abort rejects it, and is reported below. Only then is it handled: a reaction to
            // a fulfilled one would keep the whole run until the event loop next turns.
            if (abortReason !== null) {
                running.catch(() => {});
            }
        });
        if (result === null) {
            const reason = abortReason === null ? '' : `: ${abortReason}`;
            return { status: 1, out: [], err: [`mpy-cross: the compiler stopped without a result${reason}`] };
        }
        return result;
    }
    compile.prepare = () => {
        ready();
    };
    return compile;
}

// Where the compiled file of `sourcePath` is written: beside it, with .py replaced by .mpy.
function compiledPath(sourcePath) {
    return sourcePath.endsWith('.py') ? sourcePath.slice(0, -3) + '.mpy' : sourcePath + '.mpy';
}

module.exports = { CompilerMissing, compileModule, loadCompiler, compiledPath };
