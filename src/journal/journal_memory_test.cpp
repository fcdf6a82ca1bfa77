// The package's own files are moved aside, never kept in the journal or in memory: a bundle of a
// package with a 200 MB manifest.py of its own stays small, measured as the peak resident size of
// the real program (and of the compilers it waited for).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>

#include "host/paths.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

extern char** environ;

namespace kpa::journal {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// The peak resident size, in MiB, of `kpa-bundler bundle FOLDER -o OUT --jobs 1`: one compiler
// worker, so that the compile service's own size, which does not depend on the package, stays
// small beside the tool's.
long bundle_peak_mib(const fs::path& package, const fs::path& archive) {
    const std::string program = KPA_BUNDLER;
    const std::string folder = host::to_utf8(package);
    const std::string out = host::to_utf8(archive);
    const char* argv[] = {program.c_str(), "bundle", folder.c_str(), "-o", out.c_str(),
                          "--jobs",        "1",      nullptr};
    // In the folder whose mpy-cross/ holds the built compilers.
    const std::string base = host::to_utf8(test::compiler_base());
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, base.c_str());
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return usage.ru_maxrss / 1024;  // kilobytes on Linux, the compilers it waited for included
}

TEST(JournalMemory, A200MegabyteOwnManifestModuleIsMovedNotRead) {
    test::TempDir temp;
    const fs::path package = temp / "clock";
    test::write_file(package / "__init__.py", "from . import app\n");
    test::write_file(package / "app.py", "X = 1\n");
    test::write_file(package / "manifest.yml", test::clock_manifest);
    const long without = bundle_peak_mib(package, temp / "plain.kpa");
    // Written in pieces: the child's peak counts this process's size at the spawn too.
    {
        std::ofstream own(package / "manifest.py", std::ios::binary);
        own << "OWN = 1\n# ";
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 200; ++i) {
            own << chunk;
        }
        own << "\n";
    }
    const auto facts = [&package] {
        const fs::path own = package / "manifest.py";
        return std::tuple(fs::file_size(own), fs::last_write_time(own),
                          fs::status(own).permissions(), fs::last_write_time(package));
    };
    const auto before = facts();

    const long with = bundle_peak_mib(package, temp / "clock.kpa");

    std::cout << "peak resident size: " << with << " MiB with a 200 MiB manifest.py of its own, "
              << without << " MiB without\n";
    EXPECT_LT(with, 100);
    EXPECT_LT(with, without + 16) << "flat, whatever the size of the package's own files";
    EXPECT_EQ(facts(), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(package), {}), 4) << "nothing left beside it";
    EXPECT_TRUE(fs::exists(temp / "clock.kpa"));
}

#endif

}  // namespace
}  // namespace kpa::journal
