#include "compiler/compiler.h"

#include <algorithm>

#include "host/host.h"

namespace kpa::compiler {

unsigned default_compile_jobs(unsigned processors) {
    // Past this a package's compiles gain nothing on the machines measured (bench/run_bench).
    constexpr unsigned most_that_help = 8;
    return std::clamp(processors, 1u, most_that_help);
}

unsigned compile_jobs(unsigned asked) {
    return asked != 0 ? asked : default_compile_jobs(host::usable_processors());
}

}  // namespace kpa::compiler
