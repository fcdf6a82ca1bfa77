// A stand-in for mpy-cross that takes its time, for tests that need a run to last: called as
//   <name> /full/path/to/module.py
// it writes the first bytes of module.mpy, waits, then writes the rest (a copy of the source
// after a bytecode header), as a compiler does that is stopped halfway. The wait, in
// milliseconds, is read from the file delay_ms beside the program (200 without it). A source
// that holds the word FAIL_HERE fails after the first bytes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: slow-compiler SOURCE.py\n";
        return 2;
    }
    const std::filesystem::path source = argv[1];
    int delay_ms = 200;
    if (std::ifstream delay(std::filesystem::path(argv[0]).parent_path() / "delay_ms"); delay) {
        delay >> delay_ms;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::cerr << "slow-compiler: cannot read " << source << "\n";
        return 1;
    }
    std::ostringstream content;
    content << in.rdbuf();
    std::filesystem::path output = source;
    output.replace_extension(".mpy");
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << "M\x06";
    out.flush();
    if (content.str().find("FAIL_HERE") != std::string::npos) {
        std::cerr << "slow-compiler: failing as asked\n";
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    out << content.str();
    return out ? 0 : 1;
}
