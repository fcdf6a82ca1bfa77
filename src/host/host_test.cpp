#include "host/host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>

namespace kpa::host {
namespace {

TEST(Host, WindowSystemIsMissingOnlyWhereNoDisplayIsSet) {
    struct Case {
        const char* system;
        std::map<std::string, std::string> environment;
        bool lacks;
    };
    const Case cases[] = {
        {"Linux", {}, true},
        {"FreeBSD", {}, true},
        {"OpenBSD", {{"DISPLAY", ""}}, true},
        {"Linux", {{"DISPLAY", ":0"}}, false},
        {"Linux", {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {"Linux", {{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {"Darwin", {}, false},
        {"windows", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.system) + " with " + std::to_string(c.environment.size()));
        const auto variable = [&c](const char* name) {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? std::string() : found->second;
        };
        EXPECT_EQ(lacks_window_system(c.system, variable), c.lacks);
    }
}

// Ctrl-C stops the run at its next safe point while the process goes on; after the console is
// closed the system ends the process once the handler returns, so the handler must hold it.
TEST(Host, ConsoleEventsStopTheRunAsTheirSignals) {
    struct Case {
        unsigned long event;
        int signal_number;
        bool ends_on_return;
    };
    const Case cases[] = {
        {0, 2, false},  // Ctrl-C
        {1, 2, false},  // Ctrl-Break
        {2, 1, true},   // the console closed
        {5, 1, true},   // log-off
        {6, 1, true},   // shutdown
        {3, 0, false},  // numbers Windows does not send
        {7, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        const ConsoleStop stop = console_stop(c.event);
        EXPECT_EQ(stop.signal_number, c.signal_number);
        EXPECT_EQ(stop.ends_on_return, c.ends_on_return);
    }
}

}  // namespace
}  // namespace kpa::host

#ifndef _WIN32
namespace kpa::host {
namespace {

// One inside another (try's around its bundle run): a signal while the inner one lives is taken,
// and once both are gone the signal's own action is back.
TEST(Host, NestedStopSignalsPutBackTheDefault) {
    const auto handler = [] {
        struct sigaction action {};
        ::sigaction(SIGHUP, nullptr, &action);
        return action.sa_handler;
    };
    ASSERT_EQ(handler(), SIG_DFL);
    {
        const StopSignals outer;
        const auto installed = handler();
        EXPECT_NE(installed, SIG_DFL);
        {
            const StopSignals inner;
            EXPECT_EQ(handler(), installed);
        }
        EXPECT_EQ(handler(), installed);
    }
    EXPECT_EQ(handler(), SIG_DFL);
}

}  // namespace
}  // namespace kpa::host
#endif
