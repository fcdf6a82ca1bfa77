// Prints how long loading takes for a typical manifest and for the hostile documents the loader
// must refuse quickly (billion laughs, deep nesting), and for the largest alias expansion it
// allows.
#include <chrono>
#include <cstdio>
#include <string>

#include "host/error.h"
#include "manifest/yaml_document.h"

namespace {

// Parses the same text rounds times and prints the mean, so a refusal's cost, throwing and
// catching included, counts like a successful load; rounds must be above zero.
void measure(const char* name, const std::string& text, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "loaded";
    for (int round = 0; round < rounds; ++round) {
        try {
            kpa::manifest::parse_yaml_document(text, "bench.yml");
        } catch (const kpa::host::Error& error) {
            // The last refusal's message replaces "loaded" in the printed line; an exception of
            // another type would end the benchmark.
            outcome = error.what();
        }
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    std::printf("%-28s %9zu bytes  %10.3f ms per load  (%s)\n", name, text.size(),
                elapsed.count() / rounds, outcome.c_str());
}

// Ten levels, a to j, where each list after the first names the one before it ten times: a holds
// 10 strings, b 100, and j would expand to 10,000,000,000 from under a kilobyte of text.
std::string laughs() {
    std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        const std::string previous(1, static_cast<char>(level - 1));
        text += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) {
            text += (i == 0 ? "*" : ", *") + previous;
        }
        text += "]\n";
    }
    return text;
}

}  // namespace

int main() {
    const std::string typical =
        "application:\n  name: Clock\n  description: A clock face\n  version: 1.0\n"
        "system_requirements:\n  minimum_version: 2\n  compatible_devices: [pico, pico_w]\n"
        "attributes:\n  colour: '#ff8800'\n  tick: yes\n  period: 1:00\n"
        "files:\n  include: [app.py, assets/]\n  exclude: [tests/]\n";
    measure("typical manifest", typical, 2000);
    measure("billion laughs", laughs(), 20);
    measure("flow nesting 1,000,000", std::string(1000000, '[') + std::string(1000000, ']'), 5);
    std::string block;
    for (int level = 0; level < 2000; ++level) {
        // Each dash sits one space deeper than the last, which nests a list in a list; the
        // indentation brings the text to about 2 MB.
        block += std::string(level, ' ') + "-\n";
    }
    measure("block nesting 2,000", block, 5);
    // Forty copies of a 2,000-item list: below the expansion bound, copied in full.
    std::string copies = "base: &b [";
    for (int i = 0; i < 2000; ++i) {
        copies += (i == 0 ? "" : ", ") + std::to_string(i);
    }
    // The first alias is written here, so the loop below starts at 1 and adds 39 more: 40 times
    // 2,000 items.
    copies += "]\ncopies: [*b";
    for (int i = 1; i < 40; ++i) {
        copies += ", *b";
    }
    copies += "]\n";
    measure("80,000 aliased items", copies, 5);
}
