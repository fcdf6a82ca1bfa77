#include "bundle/work_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

// Everything in it goes with it, and nothing a link in it leads to.
TEST(WorkFolder, GoesWithAllItHoldsAndNothingItsLinksLeadTo) {
    const test::TempDir temp;
    const fs::path outside = temp / "outside";
    test::write_file(outside / "kept.txt", "kept");
    fs::create_directories(temp / "temp");
    fs::path made;
    {
        std::optional<WorkFolder> work;
        work.emplace(temp / "package", temp / "temp");
        made = work->path();
        for (int i = 0; i < 200; ++i) {
            test::write_file(made / "sources" / ("lib" + std::to_string(i % 3)) /
                                 ("m" + std::to_string(i) + ".py"),
                             std::string(3000, 'x'));
        }
        fs::create_directories(made / "archive" / "empty" / "inner");
        fs::create_symlink(outside / "kept.txt", made / "sources" / "file link");
        fs::create_directory_symlink(outside, made / "archive" / "folder link");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_EQ(test::read_file(outside / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_empty(temp / "temp"));
}

}  // namespace
}  // namespace kpa::bundle
