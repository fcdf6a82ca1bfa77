// The tool's own memory with a very large source: a package whose __init__.py is 1 GB of comments
// against one whose __init__.py is a line. The run streams the source into its copy and the copy
// into the compiler, so its own peak should stay within 20 MB of the small package's. Only the
// tool's process is measured (its VmHWM, read while it runs): the compiler holds its source whole,
// which is the compiler's own cost.
//
//   build/bench/large_source_bench [MEGABYTES]   (1024 by default)

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The peak resident size in KiB the kernel has seen for `pid` so far; 0 once it is gone.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// The tool's own peak while it bundles `package`; whether the bundle itself succeeds (the
// compiler may refuse a source that large) does not change what the tool held.
long bundle_peak_kib(const fs::path& package, const fs::path& archive) {
    const pid_t child = kpa::bench::spawn_in(
        {KPA_BUNDLER, "bundle", package.string(), "-o", archive.string(), "--jobs", "1"},
        kpa::test::compiler_base(), archive.string() + ".out");
    long peak = 0;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        peak = std::max(peak, peak_kib(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return peak;
}

fs::path make_package(const fs::path& root, long megabytes) {
    const fs::path package = root / "clock";
    fs::create_directories(package);
    std::ofstream(package / "manifest.yml") << kpa::test::clock_manifest;
    std::ofstream initialiser(package / "__init__.py", std::ios::binary);
    initialiser << "X = 1\n";
    const std::string line = "# " + std::string(1021, 'x') + "\n";
    for (long i = 0; i < megabytes * 1024; ++i) {
        initialiser << line;
    }
    return package;
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
    const kpa::test::TempDir small_root;
    const kpa::test::TempDir large_root;
    const long small =
        bundle_peak_kib(make_package(small_root.path(), 0), small_root / "small.kpa");
    const long large =
        bundle_peak_kib(make_package(large_root.path(), megabytes), large_root / "large.kpa");
    std::cout << "tool's peak resident size, small __init__.py: " << small / 1024 << " MiB\n"
              << "tool's peak resident size, " << megabytes << " MiB __init__.py: " << large / 1024
              << " MiB\n"
              << "difference: " << (large - small) / 1024 << " MiB (target: within 20)\n";
    return 0;
}
