// Times zip_folder against Info-ZIP's `zip -r -6 -q` on the same generated tree (about 2,000
// files and 200 MB: compressible text and incompressible bytes, three files of 50 MB), and
// reports zip_folder's peak memory. Linux only: each archiver runs as a child process, so its
// time and peak resident size are its own.
//
//   zip_bench [runs]                        (default 5 timed runs of each, after one warm-up)
//   zip_bench --generate FOLDER             (writes the tree; what the benchmark starts first)
//   zip_bench --zip-folder FOLDER OUTPUT    (one zip_folder run; what the benchmark starts)
//
// A started child's peak resident size includes its parent's at the moment of starting (Linux
// carries it over the exec), so the tree is generated in a child too and the parent stays small.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bench_support.h"
#include "host/error.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t megabyte = 1 << 20;

// Source-like text from a fixed vocabulary: compresses about as well as real modules.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : generator_(seed) {
        const std::string letters = "abcdefghijklmnopqrstuvwxyz_";
        for (int i = 0; i < 3000; ++i) {
            std::string word;
            const int length = 2 + static_cast<int>(generator_() % 9);
            for (int j = 0; j < length; ++j) {
                word += letters[generator_() % letters.size()];
            }
            words_.push_back(word);
        }
    }

    std::string text(std::size_t size) {
        std::string result;
        result.reserve(size + 128);
        while (result.size() < size) {
            result.append(4 * (generator_() % 3), ' ');
            const int count = 3 + static_cast<int>(generator_() % 10);
            for (int i = 0; i < count; ++i) {
                result += words_[generator_() % words_.size()];
                result += i + 1 < count ? " " : "\n";
            }
        }
        result.resize(size);
        return result;
    }

    std::string random(std::size_t size) {
        std::string result(size, '\0');
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            const std::uint32_t value = static_cast<std::uint32_t>(generator_());
            std::memcpy(&result[i], &value, 4);
        }
        return result;
    }

    std::mt19937& generator() { return generator_; }

private:
    std::mt19937 generator_;
    std::vector<std::string> words_;
};

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Tree {
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::size_t largest = 0;
};

long own_peak_kilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void generate(const fs::path& root) {
    TextMaker maker(2024);
    const auto add = [&](const fs::path& relative, const std::string& bytes) {
        write(root / relative, bytes);
    };
    add("assets/text_50mb.txt", maker.text(50 * megabyte));
    add("assets/random_50mb.bin", maker.random(50 * megabyte));
    std::string mixed;
    for (int i = 0; i < 50; ++i) {
        mixed += i % 2 == 0 ? maker.text(megabyte) : maker.random(megabyte);
    }
    add("assets/mixed_50mb.bin", mixed);
    for (int i = 0; i < 2000; ++i) {
        const std::size_t size = 1000 + maker.generator()() % 48000;
        const fs::path folder =
            fs::path("lib" + std::to_string(i % 40)) / ("part" + std::to_string(i % 3));
        if (i % 5 == 0) {
            add(folder / ("blob" + std::to_string(i) + ".bin"), maker.random(size));
        } else {
            add(folder / ("module" + std::to_string(i) + ".mpy"), maker.text(size));
        }
    }
}

struct Run {
    double seconds = 0;
    long peak_kilobytes = 0;
};

// Starts `arguments` in `folder` with its output thrown away, and waits for it.
Run run(const std::vector<std::string>& arguments, const fs::path& folder) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = kpa::bench::spawn_in(arguments, folder, "/dev/null");
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    kpa::bench::expect_success(status, arguments[0]);
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

int benchmark(int runs) {
    kpa::test::TempDir temp;
    const fs::path tree_root = temp / "pkg";
    std::cout << "generating the tree in " << temp.path().string() << " ..." << std::endl;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    run({self, "--generate", tree_root.string()}, temp.path());
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(tree_root)) {
        if (entry.is_regular_file()) {
            ++tree.files;
            tree.bytes += entry.file_size();
            tree.largest = std::max<std::size_t>(tree.largest, entry.file_size());
        }
    }
    std::printf("tree: %zu files, %.1f MB, largest file %.1f MB\n", tree.files,
                static_cast<double>(tree.bytes) / megabyte,
                static_cast<double>(tree.largest) / megabyte);
    std::printf("peak memory of this process when starting the archivers: %.1f MB\n",
                static_cast<double>(own_peak_kilobytes()) / 1024);

    const fs::path ours = temp / "zip_folder.kpa";
    const fs::path theirs = temp / "info_zip.zip";
    const auto run_ours = [&] {
        fs::remove(ours);
        return run({self, "--zip-folder", tree_root.string(), ours.string()}, temp.path());
    };
    // zip updates an existing archive instead of replacing it, so it starts from none.
    const auto run_theirs = [&] {
        fs::remove(theirs);
        return run({"zip", "-r", "-6", "-q", theirs.string(), "pkg"}, temp.path());
    };

    run_ours();
    run_theirs();
    std::vector<double> our_times;
    std::vector<double> their_times;
    long our_peak = 0;
    long their_peak = 0;
    for (int i = 0; i < runs; ++i) {
        const Run our_run = run_ours();
        const Run their_run = run_theirs();
        our_times.push_back(our_run.seconds);
        their_times.push_back(their_run.seconds);
        our_peak = std::max(our_peak, our_run.peak_kilobytes);
        their_peak = std::max(their_peak, their_run.peak_kilobytes);
        std::printf("run %d: zip_folder %.3f s, zip -r -6 -q %.3f s\n", i + 1, our_run.seconds,
                    their_run.seconds);
    }
    run({"unzip", "-tqq", ours.string()}, temp.path());

    const double ratio = kpa::bench::median(our_times) / kpa::bench::median(their_times);
    const double our_peak_mb = static_cast<double>(our_peak) / 1024;
    std::printf("median: zip_folder %.3f s, zip -r -6 -q %.3f s\n", kpa::bench::median(our_times),
                kpa::bench::median(their_times));
    std::printf("ratio of medians (zip_folder / zip): %.3f (target <= 1.05)\n", ratio);
    std::printf(
        "peak memory: zip_folder %.1f MB (target < 64 MB), zip %.1f MB"
        " (neither below this process's own)\n",
        our_peak_mb, static_cast<double>(their_peak) / 1024);
    std::printf("archive size: zip_folder %.1f MB, zip %.1f MB\n",
                static_cast<double>(fs::file_size(ours)) / megabyte,
                static_cast<double>(fs::file_size(theirs)) / megabyte);
    const bool met = ratio <= 1.05 && our_peak_mb < 64;
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--zip-folder") {
            kpa::archive::zip_folder("pkg", argv[2], argv[3], std::nullopt, std::nullopt);
            return 0;
        }
        if (argc == 3 && std::string(argv[1]) == "--generate") {
            generate(argv[2]);
            return 0;
        }
        return benchmark(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
    } catch (const std::exception& error) {
        std::cerr << "zip_bench: " << error.what() << "\n";
        return 2;
    }
}
