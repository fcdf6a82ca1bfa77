// Times what every run and every `check` does before it compiles: the inspection of a package
// folder, and the copies of its sources into a work folder, each the median of several runs.
//
//   package_read_bench FOLDER [runs]     (default 20 timed runs of each, after one warm-up)
//
// `run_bench --generate FOLDER` writes the benchmark's package of 300 sources and 100 resources.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.h"
#include "bundle/bundle_plan.h"
#include "bundle/package_reader.h"
#include "bundle/package_review.h"
#include "host/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_review(const fs::path& folder) {
    const Clock::time_point start = Clock::now();
    const kpa::bundle::Inspection inspection = kpa::bundle::inspect_package(folder);
    const double taken = milliseconds_since(start);
    if (inspection.refusal) {
        throw std::runtime_error("the package is refused: " + inspection.refusal->detail);
    }
    return taken;
}

// Every source the compiler would take, copied as the run copies it: into a folder tree like the
// package's.
double time_copies(const kpa::bundle::BundlePlan& plan, const fs::path& into) {
    std::error_code ignored;
    fs::remove_all(into, ignored);
    const Clock::time_point start = Clock::now();
    const kpa::bundle::PackageReader reader(plan);
    std::vector<kpa::bundle::PackageReader::Copy> copies;
    for (const kpa::bundle::PlanEntry& entry : plan.entries) {
        if (entry.shipped && entry.action == kpa::bundle::EntryAction::compiled) {
            const fs::path copy = into / kpa::bundle::relative_source(plan, entry);
            fs::create_directories(copy.parent_path());
            copies.push_back({&entry, copy, {}});
        }
    }
    reader.copy_all(copies);
    return milliseconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: package_read_bench FOLDER [runs]\n";
        return 2;
    }
    try {
        const fs::path folder = kpa::host::comparable_path(argv[1]);
        const int runs = argc == 3 ? std::stoi(argv[2]) : 20;
        const kpa::bundle::Inspection inspection = kpa::bundle::inspect_package(folder);
        const fs::path into =
            fs::temp_directory_path() / ("package_read_bench." + std::to_string(::getpid()));
        std::vector<double> inspections;
        std::vector<double> copies;
        time_review(folder);
        time_copies(inspection.plan, into);
        for (int i = 0; i < runs; ++i) {
            inspections.push_back(time_review(folder));
            copies.push_back(time_copies(inspection.plan, into));
        }
        std::error_code ignored;
        fs::remove_all(into, ignored);
        std::size_t files = 0;
        for (const kpa::bundle::PlanEntry& entry : inspection.plan.entries) {
            files += entry.action == kpa::bundle::EntryAction::generated ? 0 : 1;
        }
        std::printf("package: %zu files in %zu folders\n", files, inspection.plan.folders.size());
        std::printf("inspection: median %.2f ms over %d runs\n", kpa::bench::median(inspections),
                    runs);
        std::printf("copies of the sources: median %.2f ms over %d runs\n",
                    kpa::bench::median(copies), runs);
    } catch (const std::exception& failure) {
        std::cerr << "package_read_bench: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
