#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kpa::archive {

// Called between files of long work: the file about to be handled, how many files are done
// and how many there are in all. Empty when nobody is watching.
using Progress =
    std::function<void(const std::filesystem::path& file, std::size_t done, std::size_t total)>;

// Where the lines a stage emits for the user go, each text as it came (line ends included):
// `output` takes the archive's progress lines and the compiler's own output, `diagnostics` the
// compiler's diagnostics. The stages never write to the process's streams themselves; the
// front-end decides. Empty: nowhere.
struct StageOutput {
    std::function<void(const std::string& text)> output;
    std::function<void(const std::string& text)> diagnostics;

    void say(const std::string& text) const {
        if (output) {
            output(text);
        }
    }
    void diagnose(const std::string& text) const {
        if (diagnostics) {
            diagnostics(text);
        }
    }
};

}  // namespace kpa::archive
