/*
 * Checks the sandbox's pure functions with made-up host facts and texts, so the tests need neither
 * bwrap nor Node.js and give the same result on every system. The argument tests look for runs of
 * neighbouring arguments, since an option means something only together with the values right
 * after it. The others compare parsed results with tables of sample input.
 */
#include "tryout/sandbox.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kpa::tryout {
namespace {

namespace fs = std::filesystem;

// Finds `run` as an unbroken sequence, so {"--cap-drop", "ALL"} does not match if the two stand
// apart.
bool has(const std::vector<std::string>& arguments, const std::vector<std::string>& run) {
    return std::search(arguments.begin(), arguments.end(), run.begin(), run.end()) !=
           arguments.end();
}

TEST(SandboxArguments, ShutInNodeWithTheRuntimeAlone) {
    // The space in Node.js's path shows that paths stay whole arguments. The filter descriptor is
    // left at its default of -1.
    const SandboxFacts facts{"/usr/bin/bwrap",
                             "/opt/node 20/bin/node",
                             {"/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"},
                             true,
                             "/usr/share/kpa-bundler/micropython"};
    Limits limits;
    // Differs from the default of 128, so that the test below proves the value is taken from the
    // limits.
    limits.javascript_mib = 96;
    const std::vector<std::string> arguments = sandbox_arguments(facts, limits);

    for (const char* isolation :
         {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent",
          "--new-session", "--clearenv"}) {
        EXPECT_TRUE(has(arguments, {isolation})) << isolation;
    }
    EXPECT_TRUE(has(arguments, {"--cap-drop", "ALL"}));
    // Only read-only binds: nothing of the host is writable, nothing else is there (no /proc,
    // no /dev, no /tmp, no home).
    std::vector<std::string> bound;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        EXPECT_FALSE(argument == "--bind" || argument == "--dev-bind" || argument == "--proc" ||
                     argument == "--dev" || argument == "--tmpfs" || argument == "--share-net")
            << argument;
        // The option is followed by its source and then its target, so i + 2 is the path seen
        // inside the sandbox.
        if (argument == "--ro-bind") {
            bound.push_back(arguments[i + 2]);
        }
    }
    // Compares the whole list in order, so an extra bind fails the test as surely as a missing
    // one. A new file in the sandbox has to be added here.
    EXPECT_EQ(bound, (std::vector<std::string>{
                         "/opt/node 20/bin/node", "/lib/x86_64-linux-gnu/libc.so.6",
                         "/lib64/ld-linux-x86-64.so.2", "/etc/ld.so.cache", "/kpa-try"}));
    EXPECT_TRUE(has(arguments, {"--ro-bind", "/usr/share/kpa-bundler/micropython", "/kpa-try"}));
    EXPECT_TRUE(has(arguments, {"--", "/opt/node 20/bin/node", "--max-old-space-size=96",
                                "/kpa-try/try_runner.mjs"}));
    EXPECT_EQ(arguments.back(), "/kpa-try/try_runner.mjs");

    // A descriptor of -1 must leave the option out altogether, not pass "-1" to bwrap.
    EXPECT_FALSE(has(arguments, {"--seccomp"}));

    // The seccomp program's descriptor; no loader cache on the host: none bound.
    SandboxFacts bare = facts;
    bare.loader_cache = false;
    bare.libraries.clear();
    bare.filter_fd = 7;
    const std::vector<std::string> filtered = sandbox_arguments(bare, limits);
    EXPECT_FALSE(has(filtered, {"/etc/ld.so.cache"}));
    EXPECT_TRUE(has(filtered, {"--seccomp", "7"}));
}

TEST(SandboxArguments, ProcessorTimeFollowsTheClock) {
    Limits limits;
    // 3 seconds of wall clock and the one added second make 4.
    limits.time = std::chrono::seconds(3);
    EXPECT_EQ(cpu_time_limit(limits), std::chrono::seconds(4));
}

TEST(SandboxFacts, LibrariesFromLdd) {
    // One line of each kind: without a path, resolved through an arrow, not found, with a space in
    // its path, and the loader itself, which has no arrow. Four of the six name a file, and they
    // are expected in the listed order.
    const std::string listed =
        "\tlinux-vdso.so.1 (0x00007ffd5a1f2000)\n"
        "\tlibstdc++.so.6 => /lib/x86_64-linux-gnu/libstdc++.so.6 (0x00007f0000000000)\n"
        "\tlibnode.so.108 => /usr/lib/x86_64-linux-gnu/libnode.so.108 (0x00007f0000100000)\n"
        "\tlibgone.so.1 => not found\n"
        "\tlibspace.so => /opt/my libs/libspace.so (0x00007f0000200000)\n"
        "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0000300000)\n";
    EXPECT_EQ(libraries_in(listed),
              (std::vector<fs::path>{"/lib/x86_64-linux-gnu/libstdc++.so.6",
                                     "/usr/lib/x86_64-linux-gnu/libnode.so.108",
                                     "/opt/my libs/libspace.so", "/lib64/ld-linux-x86-64.so.2"}));
    EXPECT_TRUE(libraries_in("\tstatically linked\n").empty());
    EXPECT_TRUE(libraries_in("").empty());
}

TEST(SandboxFacts, NodeVersions) {
    // The leading "v" and the dot are optional, but a lone "v" or a letter after the digits is no
    // version.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"v20.11.1", 20},   {"v16.0.0", 16},        {"v8.17.0", 8},      {"18", 18},
        {"", std::nullopt}, {"node", std::nullopt}, {"v", std::nullopt}, {"v2x.1", std::nullopt},
    };
    for (const auto& [text, major] : cases) {
        EXPECT_EQ(node_major_version(text), major) << text;
    }
}

TEST(SandboxFacts, OnlyLinuxHasTheSandbox) {
    EXPECT_EQ(sandbox_unsupported("Linux"), "");
    for (const char* system : {"Darwin", "windows", "FreeBSD"}) {
        // The message must name the system as it was given, small letters included.
        EXPECT_NE(sandbox_unsupported(system).find(system), std::string::npos) << system;
    }
}

}  // namespace
}  // namespace kpa::tryout
