// The compiler's limits for the whole-run benchmark: one warm Node.js process compiling sources
// with the benchmark's own frozen compile code (fresh_instance_compiler.cjs), each .mpy written
// beside its source. COMPILER_FOLDER is the tool's mpy-cross folder, of which only the WebAssembly
// compiler package is used.
//   node warm_compile.cjs COMPILER_FOLDER [--share K/N] SOURCE.py...
// With --share it compiles only the sources whose position modulo N is K, so that N processes
// started together compile disjoint shares.
'use strict';

const fs = require('fs');
const path = require('path');

let [compilerFolder, ...sources] = process.argv.slice(2);
if (sources[0] === '--share') {
    const [k, n] = sources[1].split('/').map(Number);
    sources = sources.slice(2).filter((_, index) => index % n === k);
}
const { loadCompiler, compiledPath } = require('./fresh_instance_compiler.cjs');
const compile = loadCompiler(compilerFolder);
for (const source of sources) {
    const { status, out, err, mpy } = compile(fs.readFileSync(source), path.basename(source));
    for (const line of out) process.stdout.write(`${line}\n`);
    for (const line of err) process.stderr.write(`${line}\n`);
    if (status !== 0) {
        process.exit(1);
    }
    fs.writeFileSync(compiledPath(source), mpy);
}
