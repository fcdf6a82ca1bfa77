// A stand-in for mpy-cross for tests through the real program, called as
//   <name> /full/path/to/module.py
// It writes the first bytes of module.mpy, waits, then writes the rest (a copy of the source after
// a bytecode header), as a compiler does that is stopped halfway. The wait, in milliseconds, is
// read from the file delay_ms beside the program (none without it): a test that needs compiles
// caught halfway gives a long one and waits for the first bytes, never for a time.
//
// Rules read from the source: one that holds FAIL_HERE fails after the first bytes; STALL_HERE
// waits after them until it is ended; NO_OUTPUT_HERE reports success and writes nothing.
//
// Rules read from the environment, for a test that makes its move at an exact point of a run with
// --jobs 1: with KPA_FAKE_COMPILER_FOLDER=DIR and KPA_FAKE_COMPILER_PAUSE_AT=N, every call counts
// itself in DIR (a folder call-K for the Kth), and the Nth, before it writes anything, writes the
// source's path to DIR/waiting and waits until DIR/go exists.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

// This call's number among the calls that counted themselves in `folder`, from 1: the first
// number whose folder it creates, which only one call can, however many run at once.
long count_call(const fs::path& folder) {
    for (long number = 1;; ++number) {
        std::error_code error;
        if (fs::create_directory(folder / ("call-" + std::to_string(number)), error)) {
            return number;
        }
        if (error) {
            std::cerr << "slow-compiler: cannot count in " << folder << ": " << error.message()
                      << "\n";
            std::exit(3);
        }
    }
}

void pause_if_asked(const fs::path& source) {
    const char* folder_value = std::getenv("KPA_FAKE_COMPILER_FOLDER");
    const char* pause_value = std::getenv("KPA_FAKE_COMPILER_PAUSE_AT");
    if (folder_value == nullptr || pause_value == nullptr) {
        return;
    }
    const fs::path folder = folder_value;
    if (count_call(folder) != std::atol(pause_value)) {
        return;
    }
    {
        std::ofstream waiting(folder / "waiting.new", std::ios::binary);
        waiting << source.string();
    }
    fs::rename(folder / "waiting.new", folder / "waiting");
    while (!fs::exists(folder / "go")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: slow-compiler SOURCE.py\n";
        return 2;
    }
    const fs::path source = argv[1];
    pause_if_asked(source);
    int delay_ms = 0;
    if (std::ifstream delay(fs::path(argv[0]).parent_path() / "delay_ms"); delay) {
        delay >> delay_ms;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::cerr << "slow-compiler: cannot read " << source << "\n";
        return 1;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (content.str().find("NO_OUTPUT_HERE") != std::string::npos) {
        return 0;
    }
    fs::path output = source;
    output.replace_extension(".mpy");
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << "M\x06";
    out.flush();
    if (content.str().find("FAIL_HERE") != std::string::npos) {
        std::cerr << "slow-compiler: failing as asked\n";
        return 1;
    }
    if (content.str().find("STALL_HERE") != std::string::npos) {
        // Until it is ended, doing nothing meanwhile, on every host.
        while (true) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    out << content.str();
    return out ? 0 : 1;
}
