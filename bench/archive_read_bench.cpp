// `kpa-bundler check` and `list` on archives a hostile or careless maker could hand over: their
// time and peak resident memory, which must stay far below the archive's declared sizes. Linux
// only: each command runs as a child process, so its figures are its own.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct Archive {
    std::string what;
    std::string python;  // writes the archive at sys.argv[1] with zipfile as z
};

const std::vector<Archive> archives = {
    {"one entry of 255 MiB of zeros (0.25 MiB packed)",
     "z.writestr('bomb/zeros', bytes(255 << 20))"},
    {"65535 empty entries", "for i in range(65535): z.writestr('many/%d' % i, b'')"},
    {"2000 entries of 1 KiB",
     "for i in range(2000): z.writestr('pkg/m%d.mpy' % i, b'M\\x06\\x00\\x1f' + bytes(1020))"},
};

void make(const fs::path& path, const std::string& python) {
    const kpa::test::ProcessResult made = kpa::test::run_process(
        "python3", {"-c",
                    QString::fromStdString("import sys, zipfile\n"
                                           "with zipfile.ZipFile(sys.argv[1], 'w', "
                                           "zipfile.ZIP_DEFLATED) as z:\n    " +
                                           python + "\n"),
                    QString::fromStdString(path.string())});
    if (made.exit_code != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", made.err.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    kpa::test::TempDir temp;
    std::printf("%-48s %-6s %9s %11s\n", "archive", "command", "seconds", "peak MB");
    for (const Archive& archive : archives) {
        const fs::path path = temp / "a.kpa";
        make(path, archive.python);
        for (const char* command : {"list", "check"}) {
            const auto start = std::chrono::steady_clock::now();
            const pid_t child = kpa::bench::spawn_in({KPA_BUNDLER, command, path.string()},
                                                     temp.path(), "/dev/null");
            int status = 0;
            rusage usage{};
            wait4(child, &status, 0, &usage);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%-48s %-6s %9.2f %11.1f\n", archive.what.c_str(), command, seconds,
                        static_cast<double>(usage.ru_maxrss) / 1024);
        }
    }
    return 0;
}
