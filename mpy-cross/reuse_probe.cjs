// For the tests: compiles each source in turn with the compiler in COMPILER_FOLDER twice, through
// one reused instance and through a fresh one, and prints what both gave as JSON:
//   node reuse_probe.cjs COMPILER_FOLDER SOURCE...
//   {"instances": how many instances the reused compiler made,
//    "memoryAsInstantiated": whether its memory, made ready for another source, is byte for byte
//                            that of a newly made instance,
//    "stackPointers": how many different stack pointers the compiler's runs, fresh or reused,
//                     started with,
//    "results": [{"fresh": RESULT, "reused": RESULT}, ...]}   RESULT: {status, out, err, mpy}
'use strict';

const fs = require('fs');
const path = require('path');

const [compilerFolder, ...sources] = process.argv.slice(2);

// The Emscripten module, as compiler.cjs will find it, noting the stack pointer of each run at its
// start.
const glue = path.join(
    path.dirname(require.resolve('@pybricks/mpy-cross-v6/package.json', { paths: [compilerFolder] })),
    'build', 'mpy-cross-v6.js');
const factory = require(glue);
const stackPointers = new Set();
require.cache[glue].exports = (options) => {
    const preInit = options.preInit;
    options.preInit = () => {
        if (preInit) preInit();
        stackPointers.add(options.stackSave());
    };
    return factory(options);
};
const { compileModule, loadCompiler } = require(path.join(compilerFolder, 'compiler.cjs'));

const made = [];
const Instance = WebAssembly.Instance;
WebAssembly.Instance = function (...args) {
    const instance = new Instance(...args);
    made.push(instance);
    return instance;
};

const wasmModule = compileModule();
const reused = loadCompiler(wasmModule, { reuse: true });
const fresh = loadCompiler(wasmModule);
const reusedInstances = [];
const plain = ({ status, out, err, mpy }) => ({
    status,
    out,
    err,
    mpy: mpy === undefined ? null : Buffer.from(mpy).toString('base64'),
});

const results = [];
for (const source of sources) {
    const bytes = fs.readFileSync(source);
    const before = made.length;
    const reusedResult = plain(reused(bytes, path.basename(source)));
    reusedInstances.push(...made.slice(before));
    results.push({ fresh: plain(fresh(bytes, path.basename(source))), reused: reusedResult });
}

reused.prepare();
const memoryOf = (instance) =>
    Buffer.from(Object.values(instance.exports).find((value) => value instanceof WebAssembly.Memory).buffer);
const imports = {};
for (const { module, name } of WebAssembly.Module.imports(wasmModule)) {
    imports[module] = imports[module] || {};
    imports[module][name] = () => {
        throw new Error('not called');
    };
}
const last = reusedInstances[reusedInstances.length - 1];
process.stdout.write(JSON.stringify({
    instances: reusedInstances.length,
    memoryAsInstantiated: last !== undefined && memoryOf(last).equals(memoryOf(new Instance(wasmModule, imports))),
    stackPointers: stackPointers.size,
    results,
}));
