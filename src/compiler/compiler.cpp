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

std::optional<int> diagnostic_line(std::string_view diagnostic) {
    constexpr std::string_view label = ", line ";
    for (std::size_t at = diagnostic.find(label); at != std::string_view::npos;
         at = diagnostic.find(label, at + 1)) {
        std::size_t digit = at + label.size();
        int number = 0;
        bool any = false;
        // Past eight digits it is no line of a source anyone compiles.
        for (; digit < diagnostic.size() && diagnostic[digit] >= '0' && diagnostic[digit] <= '9' &&
               number < 100000000;
             ++digit) {
            number = number * 10 + (diagnostic[digit] - '0');
            any = true;
        }
        if (any) {
            return number;
        }
    }
    return std::nullopt;
}

}  // namespace kpa::compiler
