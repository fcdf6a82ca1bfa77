#include "console/console_frontend.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace kpa::console {
namespace {

// A run as the pipeline drives the front-end: compiling, a note between, saving with the archive
// writer's line.
std::string run_through(bool terminal, bool verbose) {
    std::ostringstream notices;
    ConsoleFrontend frontend("clock", "clock.kpa", notices, terminal);
    frontend.set_verbose(verbose);
    frontend.begin_progress("Bundling clock\u2026");
    frontend.update_progress("app.py", 1, 2);
    frontend.update_progress("lib/face.py", 2, 2);
    frontend.end_progress();
    frontend.show_notes({{"a note", "app.py", 3, {}, {}, bundle::Severity::note}});
    frontend.begin_progress("Bundling clock\u2026");
    frontend.update_progress("app.mpy", 1, 3);
    frontend.show_output("------save------\n");
    frontend.show_diagnostics("app.py:1: a diagnostic\n");
    frontend.end_progress();
    return notices.str();
}

TEST(ConsoleFrontend, QuietByDefaultWithOneProgressLineOnATerminal) {
    const std::string wipe = "\r\x1b[K";
    struct Case {
        const char* name;
        bool terminal;
        bool verbose;
        std::string said;
    };
    const Case cases[] = {
        {"not a terminal", false, false,
         "kpa-bundler: note: app.py:3: a note\napp.py:1: a diagnostic\n"},
        // Each notice starts on a wiped line, and none is left behind at the end.
        {"a terminal", true, false,
         wipe + "compiling 1/2 \u2026" + wipe + "compiling 2/2 \u2026" + wipe +
             "kpa-bundler: note: app.py:3: a note\n" + wipe + "saving 1/3 \u2026" + wipe +
             "app.py:1: a diagnostic\n"},
        {"verbose on a terminal", true, true,
         "kpa-bundler: note: app.py:3: a note\n------save------\napp.py:1: a diagnostic\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_through(c.terminal, c.verbose), c.said);
    }
}

}  // namespace
}  // namespace kpa::console
