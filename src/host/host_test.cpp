#include "host/host.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kpa::host
