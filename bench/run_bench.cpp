// Times a whole run of the tool (the scripted driver, from the folder chooser to the restored
// package folder, compiling N sources at once, N the tool's default for this machine) on a
// generated package of 300 modules and 100 resources, paired in the same run with plain ways of
// doing the same work, each followed by `zip -r -6 -q` of the result:
//   one warm: one warm Node.js process compiling every source with the benchmark's own frozen copy
//             of the compile code (a fresh instance per source; the limit of a tool that compiles
//             one source at a time);
//   N warm:   N warm Node.js processes started together, each compiling a disjoint share of the
//             sources (the parallel limit, start of each process included);
// and `kpa-bundler check` on the same package. Targets (for a machine of 16 processors): the tool
// at most 0.5 x one warm and at most 1.0 x N warm, check at most 1.5 x the tool. It also times
// the compiler program alone against a warm server, from its start to its exit, for every source
// (target: a median of at most 10 ms), and the tool once with each of several N, which shows
// where more compiles at once stop helping. The tool and check above start with an empty compile
// cache; then, on the cache they filled, the tool bundling again with nothing changed and after
// one source was edited, each against `zip -r -6 -q` of the archive's own files alone (target:
// at most 1.5 x), and check of the unchanged package against the first bundle (at most 0.3 x).
// Linux only.
//
//   run_bench [runs]            (default 3 timed runs of each after a warm-up, the order rotating)
//   run_bench --generate FOLDER (writes the package alone, for looking at a run by hand)
//
// The driver runs in the build's compiler folder (build/share/kpa-bundler), where it finds
// mpy-cross/. The plain ways compile copies of the
// package as the tool amends it (its manifest.py and the import line in __init__.py), so that all
// compile the same sources and archive the same files.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "compiler/compile_server.h"
#include "compiler/compiler.h"
#include "host/host.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/manifest_module.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string package_name = "clock";
constexpr int module_count = 300;
constexpr int resource_count = 100;

const char* const manifest_text =
    "application:\n"
    "  name: Clock\n"
    "  description: A clock face with alarms, themes and network time\n"
    "  version: 2.4.1\n"
    "system_requirements:\n"
    "  minimum_version: 3\n"
    "  compatible_devices: [pico, pico_w, esp32s3]\n"
    "attributes:\n"
    "  author: The clock team\n"
    "  tick: yes\n"
    "  period: 1:00\n"
    "  accent: '#ff8800'\n";

// Small modules in the shape device applications take: imports, constants, a class with a few
// methods, helper functions with loops and branches, a docstring here and there.
class ModuleMaker {
public:
    explicit ModuleMaker(unsigned seed) : generator_(seed) {}

    std::string module(int index) {
        std::ostringstream out;
        out << "\"\"\"Part " << index << " of the clock: " << word() << " and " << word()
            << ".\"\"\"\n\n";
        out << "import time\nimport micropython\nfrom micropython import const\n\n";
        const int constants = 2 + pick(6);
        for (int i = 0; i < constants; ++i) {
            out << "_" << upper(word()) << "_" << i << " = const(" << pick(4096) << ")\n";
        }
        out << "\nDEFAULTS = {";
        for (int i = 0; i < 3 + pick(5); ++i) {
            out << (i ? ", " : "") << "\"" << word() << "\": " << pick(100);
        }
        out << "}\n\n";
        const int classes = 1 + pick(2);
        for (int c = 0; c < classes; ++c) {
            out << "\nclass " << title(word()) << index << "_" << c << ":\n";
            out << "    \"\"\"Keeps the " << word() << " state between ticks.\"\"\"\n\n";
            out << "    def __init__(self, "
                << "period=" << pick(1000) << "):\n";
            out << "        self.period = period\n        self.count = 0\n";
            out << "        self.items = []\n        self.last = time.ticks_ms()\n\n";
            const int methods = 2 + pick(5);
            for (int m = 0; m < methods; ++m) {
                out << method(m);
            }
        }
        const int functions = 2 + pick(6);
        for (int f = 0; f < functions; ++f) {
            out << function(f);
        }
        return out.str();
    }

    std::string text(std::size_t size) {
        std::string result;
        while (result.size() < size) {
            result += "{\"" + word() + "\": " + std::to_string(pick(10000)) + ", \"" + word() +
                      "\": \"" + word() + " " + word() + "\"},\n";
        }
        result.resize(size);
        return result;
    }

    std::string bytes(std::size_t size) {
        std::string result(size, '\0');
        for (char& byte : result) {
            byte = static_cast<char>(generator_() & 0xff);
        }
        return result;
    }

    int pick(int bound) { return static_cast<int>(generator_() % static_cast<unsigned>(bound)); }

private:
    std::string word() {
        static const char* const words[] = {
            "alarm", "hour",  "minute", "second", "theme",  "colour", "display", "button",
            "wifi",  "sync",  "offset", "zone",   "timer",  "buffer", "font",    "glyph",
            "frame", "queue", "event",  "state",  "snooze", "chime",  "light",   "level"};
        return words[generator_() % (sizeof(words) / sizeof(words[0]))];
    }

    static std::string upper(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(c - 'a' + 'A'); });
        return text;
    }

    static std::string title(std::string text) {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    }

    std::string method(int m) {
        std::ostringstream out;
        const std::string name = word() + "_" + std::to_string(m);
        out << "    def " << name << "(self, value, scale=" << 1 + pick(9) << "):\n";
        out << "        total = 0\n";
        out << "        for i in range(value):\n";
        out << "            if i % scale == 0:\n";
        out << "                total += i * self.period\n";
        out << "            elif i > " << pick(50) << ":\n";
        out << "                self.items.append((i, \"" << word() << "\"))\n";
        out << "            else:\n";
        out << "                total -= 1\n";
        out << "        self.count += 1\n";
        out << "        return total\n\n";
        return out.str();
    }

    std::string function(int f) {
        std::ostringstream out;
        const std::string name = word() + "_" + word() + "_" + std::to_string(f);
        out << "\ndef " << name << "(items, limit=" << pick(100) << "):\n";
        out << "    result = []\n";
        out << "    try:\n";
        out << "        for key, value in items:\n";
        out << "            if value > limit:\n";
        out << "                result.append(\"%s=%d\" % (key, value))\n";
        out << "    except (TypeError, ValueError) as error:\n";
        out << "        print(\"" << word() << ":\", error)\n";
        out << "    return \", \".join(result) or None\n\n";
        return out.str();
    }

    std::mt19937 generator_;
};

// 300 sources in all (the package's and every subpackage's __init__.py among them) and 100
// resources from a few hundred bytes to half a megabyte.
void generate(const fs::path& root) {
    using kpa::test::write_file;
    ModuleMaker maker(2024);
    write_file(root / "manifest.yml", manifest_text);
    write_file(root / "__init__.py", "from .app import main\n");
    const std::vector<std::string> folders = {
        "",         "",    "",     "drivers", "drivers/display", "ui",
        "ui/pages", "net", "util", "themes",  "alarms",          "drivers/input"};
    std::set<std::string> packages = {""};
    int written = 1;
    for (int i = 0; written < module_count; ++i) {
        const std::string folder = folders[static_cast<std::size_t>(i) % folders.size()];
        if (!packages.contains(folder)) {
            packages.insert(folder);
            write_file(root / folder / "__init__.py", "\"\"\"" + folder + " package.\"\"\"\n");
            ++written;
            continue;
        }
        const std::string name = i == 0 ? "app" : "part" + std::to_string(i);
        write_file(root / folder / (name + ".py"), maker.module(i));
        ++written;
    }
    for (int i = 0; i < resource_count; ++i) {
        const int kind = i % 5;
        // Mostly small files, a few large ones: sizes spread over three orders of magnitude.
        const std::size_t size = static_cast<std::size_t>(
            200 * std::pow(2600.0, std::pow(maker.pick(1000) / 1000.0, 2.0)));
        const std::string index = std::to_string(i);
        if (kind == 0) {
            write_file(root / "assets/icons" / ("icon" + index + ".png"), maker.bytes(size));
        } else if (kind == 1) {
            write_file(root / "assets/fonts" / ("font" + index + ".bin"), maker.bytes(size));
        } else if (kind == 2) {
            write_file(root / "data" / ("zone" + index + ".json"), maker.text(size));
        } else if (kind == 3) {
            write_file(root / "themes" / ("theme" + index + ".json"), maker.text(size));
        } else {
            write_file(root / "assets/sounds" / ("chime" + index + ".wav"), maker.bytes(size));
        }
    }
}

struct Tree {
    std::size_t sources = 0;
    std::size_t resources = 0;
    std::size_t bytes = 0;
    std::vector<fs::path> source_paths;
};

Tree survey(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        tree.bytes += entry.file_size();
        if (entry.path().extension() == ".py") {
            ++tree.sources;
            tree.source_paths.push_back(entry.path());
        } else {
            ++tree.resources;
        }
    }
    std::sort(tree.source_paths.begin(), tree.source_paths.end());
    return tree;
}

struct Timing {
    double seconds = 0;            // wall clock
    double own_cpu_seconds = 0;    // user and system time of the started process alone
    double child_cpu_seconds = 0;  // the same of every process it waited for
};

// The CPU times in /proc/PID/stat of a process that has ended but is not yet reaped.
std::pair<double, double> own_and_child_cpu(pid_t process) {
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), {});
    // The fields after the command name, which may hold spaces itself; utime is field 14.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<double> values;
    for (std::string field; fields >> field;) {
        values.push_back(std::atof(field.c_str()));
    }
    if (values.size() < 15) {
        throw std::runtime_error("cannot read the CPU times of process " + std::to_string(process));
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {(values[11] + values[12]) / tick, (values[13] + values[14]) / tick};
}

// Starts `arguments` in `folder` with standard output into `output`, and waits for it.
Timing run(const std::vector<std::string>& arguments, const fs::path& folder,
           const fs::path& output) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = kpa::bench::spawn_in(arguments, folder, output);
    // Left unreaped for a moment, so that its CPU times can still be read.
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
    const auto end = std::chrono::steady_clock::now();
    const auto [own_cpu, child_cpu] = own_and_child_cpu(child);
    int status = 0;
    waitpid(child, &status, 0);
    kpa::bench::expect_success(status, arguments[0]);
    return {std::chrono::duration<double>(end - start).count(), own_cpu, child_cpu};
}

// The file entries of an archive, sorted; folder entries (which zip adds) left out.
std::vector<std::string> file_entries(const fs::path& archive) {
    const auto listing = kpa::test::run_process("unzip", {"-Z1", kpa::host::to_qstring(archive)});
    if (listing.exit_code != 0) {
        throw std::runtime_error("cannot list " + archive.string() + ": " + listing.err);
    }
    std::vector<std::string> entries;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() != '/') {
            entries.push_back(line);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A copy of `package` in `root`, amended as the tool amends it, and its sources.
std::vector<fs::path> amended_copy(const fs::path& package, const fs::path& root,
                                   const kpa::manifest::ManifestValue& manifest) {
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path copy = root / package_name;
    fs::copy(package, copy, fs::copy_options::recursive);
    kpa::manifest::convert_yml_to_py(copy / "manifest.py", manifest);
    kpa::manifest::manifest_import_init(copy);
    return survey(copy).source_paths;
}

// The compiler program on each source against a warm server, start to exit, in seconds. Node.js
// is off its PATH, so that a program the server did not answer fails instead of timing Node.js.
std::vector<double> client_times(const std::vector<fs::path>& sources, const fs::path& scratch) {
    const fs::path program = kpa::test::mpy_cross_program();
    kpa::compiler::CompileServer server(program);
    QProcessEnvironment environment = server.environment();
    if (!environment.contains(kpa::compiler::compile_server_socket_variable)) {
        throw std::runtime_error("the compile server did not start");
    }
    fs::create_directories(scratch / "no-node");
    environment.insert("PATH", kpa::host::to_qstring(scratch / "no-node"));
    std::vector<std::string> entries;
    for (const QString& entry : environment.toStringList()) {
        entries.push_back(entry.toStdString());
    }
    std::vector<double> times;
    for (const fs::path& source : sources) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = kpa::bench::spawn_in({program.string(), source.string()}, scratch,
                                                 scratch / "client.out", &entries);
        int status = 0;
        waitpid(child, &status, 0);
        const auto end = std::chrono::steady_clock::now();
        kpa::bench::expect_success(status, program.string() + " against the server");
        times.push_back(std::chrono::duration<double>(end - start).count());
    }
    return times;
}

int benchmark(int runs) {
    kpa::test::TempDir temp;
    const fs::path package = temp / "tool" / package_name;
    std::cout << "generating the package in " << temp.path().string() << " ..." << std::endl;
    generate(package);
    const Tree tree = survey(package);
    std::printf("package: %zu .py files, %zu resources and manifest.yml, %.1f MB\n", tree.sources,
                tree.resources - 1, static_cast<double>(tree.bytes) / (1 << 20));
    kpa::test::Snapshot before = kpa::test::snapshot(package);
    // The runs' compile cache: emptied before each first bundle and first check.
    const fs::path cache = kpa::test::private_cache_home() / "kpa-bundler";
    const kpa::manifest::ManifestValue manifest =
        kpa::manifest::load_manifest(package / "manifest.yml");

    const unsigned jobs = kpa::compiler::compile_jobs(0);
    const unsigned processors = kpa::host::usable_processors();
    std::printf("N = %u compiles at once (the tool's default for %u usable processors)\n", jobs,
                processors);
    const fs::path driver = KPA_DRIVER;
    const fs::path bundler = KPA_BUNDLER;
    const fs::path events = temp / "events.jsonl";
    const fs::path tool_archive = temp / "tool.kpa";
    const auto run_tool_with = [&](unsigned n, bool fresh_cache = true) {
        fs::remove(events);
        fs::remove(tool_archive);
        if (fresh_cache) {
            fs::remove_all(cache);
        }
        const Timing timing =
            run({driver.string(), "--events", events.string(), "--folder", package.string(),
                 "--save", tool_archive.string(), "--jobs", std::to_string(n)},
                kpa::test::compiler_base(), temp / "tool.out");
        const std::string log = kpa::test::read_file(events);
        if (log.find("\"Success\"") == std::string::npos || !fs::exists(tool_archive)) {
            throw std::runtime_error("the tool's run did not succeed:\n" + log);
        }
        if (kpa::test::snapshot(package) != before) {
            throw std::runtime_error("the tool's run left the package folder changed");
        }
        return timing;
    };
    const auto run_tool = [&] { return run_tool_with(jobs); };
    const auto run_check = [&](bool fresh_cache = true) {
        if (fresh_cache) {
            fs::remove_all(cache);
        }
        const Timing timing =
            run({bundler.string(), "check", package.string(), "--jobs", std::to_string(jobs)},
                kpa::test::compiler_base(), temp / "check.out");
        if (kpa::test::read_file(temp / "check.out") != package_name + ": no problems\n") {
            throw std::runtime_error("check did not pass: " +
                                     kpa::test::read_file(temp / "check.out"));
        }
        return timing;
    };

    // Fresh for each run and outside the timing: they write their .mpy files beside the sources,
    // and zip adds to an existing archive rather than replacing it.
    const std::string zip_step = "zip -r -6 -q \"$archive\" \"$folder\" -x '*.py'\n";
    const auto warm_limit = [&](const std::string& name, unsigned processes) {
        return [&, name, processes] {
            const fs::path root = temp / name;
            const fs::path archive = temp / (name + ".kpa");
            fs::remove(archive);
            std::vector<std::string> arguments = {
                "sh",
                "-c",
                "node=$1; script=$2; compiler=$3; archive=$4; folder=$5; n=$6; shift 6\n"
                "pids=\n"
                "k=0; while [ $k -lt $n ]; do\n"
                "  \"$node\" \"$script\" \"$compiler\" --share $k/$n \"$@\" & pids=\"$pids $!\"\n"
                "  k=$((k + 1))\n"
                "done\n"
                "for pid in $pids; do wait $pid || exit 1; done\n" +
                    zip_step,
                "sh",
                kpa::test::node_program().string(),
                (kpa::test::source_dir() / "bench" / "warm_compile.cjs").string(),
                (kpa::test::compiler_base() / "mpy-cross").string(),
                archive.string(),
                package_name,
                std::to_string(processes)};
            for (const fs::path& source : amended_copy(package, root, manifest)) {
                arguments.push_back(source.string());
            }
            return run(arguments, root, temp / (name + ".out"));
        };
    };
    const auto run_one_warm = warm_limit("one-warm", 1);
    const auto run_n_warm = warm_limit("n-warm", jobs);

    // With the cache the runs before filled: nothing changed, or one source edited since.
    const auto run_again = [&] { return run_tool_with(jobs, false); };
    const fs::path edited = survey(package).source_paths.front();
    int edits = 0;
    const auto run_edited = [&] {
        std::ofstream(edited, std::ios::app) << "# edit " << ++edits << "\n";
        before = kpa::test::snapshot(package);
        return run_tool_with(jobs, false);
    };
    // zip -6 of the files the archive holds, alone: what a bundle that compiles nothing is held to.
    const fs::path unpacked = temp / "zip-alone";
    const auto run_zip_alone = [&] {
        const fs::path archive = temp / "zip-alone.zip";
        fs::remove(archive);
        return run({"zip", "-r", "-6", "-q", archive.string(), package_name}, unpacked,
                   temp / "zip-alone.out");
    };

    std::cout << "warming up ..." << std::endl;
    run_tool();
    run_one_warm();
    run_n_warm();
    run_check();
    fs::create_directories(unpacked);
    run({"unzip", "-q", tool_archive.string()}, unpacked, temp / "unzip.out");
    run_zip_alone();

    std::vector<Timing> tool_runs;
    std::vector<Timing> one_runs;
    std::vector<Timing> n_runs;
    std::vector<Timing> check_runs;
    for (int i = 0; i < runs; ++i) {
        // Each comes first once in every four runs.
        const std::vector<std::pair<const char*, std::function<void()>>> steps = {
            {"tool", [&] { tool_runs.push_back(run_tool()); }},
            {"one warm", [&] { one_runs.push_back(run_one_warm()); }},
            {"N warm", [&] { n_runs.push_back(run_n_warm()); }},
            {"check", [&] { check_runs.push_back(run_check()); }}};
        for (std::size_t k = 0; k < steps.size(); ++k) {
            steps[(k + static_cast<std::size_t>(i)) % steps.size()].second();
        }
        if (i == 0 && !(file_entries(tool_archive) == file_entries(temp / "one-warm.kpa") &&
                        file_entries(tool_archive) == file_entries(temp / "n-warm.kpa"))) {
            throw std::runtime_error("the archives hold different files");
        }
        std::printf(
            "run %d (%s first): tool (N = %u) %.3f s, one warm %.3f s, N warm (N = %u) %.3f s, "
            "check (N = %u) %.3f s\n",
            i + 1, steps[static_cast<std::size_t>(i) % steps.size()].first, jobs,
            tool_runs.back().seconds, one_runs.back().seconds, jobs, n_runs.back().seconds, jobs,
            check_runs.back().seconds);
        std::fflush(stdout);
    }
    const auto median_of = [](const std::vector<Timing>& timings, double Timing::*field) {
        std::vector<double> values;
        for (const Timing& timing : timings) {
            values.push_back(timing.*field);
        }
        return kpa::bench::median(values);
    };

    std::cout << "bundles again, and a check, on the cache the runs filled ..." << std::endl;
    std::vector<double> again_runs;
    std::vector<double> edited_runs;
    std::vector<double> zip_runs;
    std::vector<double> warm_check_runs;
    run_tool();
    run_check(false);
    for (int i = 0; i < runs; ++i) {
        again_runs.push_back(run_again().seconds);
        edited_runs.push_back(run_edited().seconds);
        zip_runs.push_back(run_zip_alone().seconds);
        warm_check_runs.push_back(run_check(false).seconds);
        std::printf(
            "run %d: again (nothing changed) %.3f s, after editing one source %.3f s, zip -6 of "
            "the archive's files %.3f s, check %.3f s\n",
            i + 1, again_runs.back(), edited_runs.back(), zip_runs.back(), warm_check_runs.back());
        std::fflush(stdout);
    }

    std::cout << "the tool with other numbers of compiles at once ..." << std::endl;
    std::vector<unsigned> counts = {1, 2, 4, 8, 12, 16};
    if (std::find(counts.begin(), counts.end(), processors) == counts.end()) {
        counts.push_back(processors);
    }
    std::sort(counts.begin(), counts.end());
    for (const unsigned n : counts) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            times.push_back(run_tool_with(n).seconds);
        }
        std::printf("  tool with N = %2u: median %.3f s\n", n, kpa::bench::median(times));
        std::fflush(stdout);
    }

    std::cout << "timing the compiler program against a warm server ..." << std::endl;
    const std::vector<fs::path> client_sources = amended_copy(package, temp / "client", manifest);
    const std::vector<double> clients = client_times(client_sources, temp / "client");

    const double tool = median_of(tool_runs, &Timing::seconds);
    const double one = median_of(one_runs, &Timing::seconds);
    const double n_warm = median_of(n_runs, &Timing::seconds);
    const double check = median_of(check_runs, &Timing::seconds);
    const double client = kpa::bench::median(clients);
    std::printf(
        "median: tool (N = %u) %.3f s, one warm %.3f s, N warm (N = %u) %.3f s, check (N = %u) "
        "%.3f s\n",
        jobs, tool, one, jobs, n_warm, jobs, check);
    std::printf("tool / one warm: %.3f (N = %u; target <= 0.5)\n", tool / one, jobs);
    std::printf("tool / N warm: %.3f (N = %u; target <= 1.0)\n", tool / n_warm, jobs);
    std::printf("check / tool: %.3f (N = %u; target <= 1.5)\n", check / tool, jobs);
    std::printf(
        "compiler program against a warm server, start to exit: median %.2f ms, fastest %.2f "
        "ms, slowest %.2f ms over %zu sources (target: median <= 10 ms)\n",
        1000 * client, 1000 * *std::min_element(clients.begin(), clients.end()),
        1000 * *std::max_element(clients.begin(), clients.end()), clients.size());
    std::printf(
        "median cpu time: tool itself %.3f s, its server and compilers %.3f s; one warm's node "
        "and zip %.3f s; N warm's nodes and zip %.3f s\n",
        median_of(tool_runs, &Timing::own_cpu_seconds),
        median_of(tool_runs, &Timing::child_cpu_seconds),
        median_of(one_runs, &Timing::child_cpu_seconds),
        median_of(n_runs, &Timing::child_cpu_seconds));
    std::printf("archive size: tool %.1f MB, zip %.1f MB\n",
                static_cast<double>(fs::file_size(tool_archive)) / (1 << 20),
                static_cast<double>(fs::file_size(temp / "one-warm.kpa")) / (1 << 20));
    const double again = kpa::bench::median(again_runs);
    const double edited_one = kpa::bench::median(edited_runs);
    const double zip_alone = kpa::bench::median(zip_runs);
    const double warm_check = kpa::bench::median(warm_check_runs);
    std::printf(
        "median with the cache: again %.3f s, after editing one source %.3f s, zip -6 alone "
        "%.3f s, check %.3f s\n",
        again, edited_one, zip_alone, warm_check);
    std::printf("again / zip alone: %.3f (target <= 1.5)\n", again / zip_alone);
    std::printf("edited / zip alone: %.3f (target <= 1.5)\n", edited_one / zip_alone);
    std::printf("check with the cache / tool: %.3f (target <= 0.3)\n", warm_check / tool);
    const bool met = tool <= 0.5 * one && tool <= 1.0 * n_warm && check <= 1.5 * tool &&
                     client <= 0.010 && again <= 1.5 * zip_alone && edited_one <= 1.5 * zip_alone &&
                     warm_check <= 0.3 * tool;
    std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "--generate") {
            generate(argv[2]);
            return 0;
        }
        return benchmark(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3);
    } catch (const std::exception& error) {
        std::cerr << "run_bench: " << error.what() << "\n";
        return 2;
    }
}
