#include "bundle/save_path.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/error.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

TEST(SavePath, MissingFoldersAreAllowedOutsideThePackageOnly) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(temp / "a file", "x");
    const fs::path real_temp = fs::canonical(temp.path());

    struct Case {
        const char* name;
        fs::path chosen;
        fs::path resolved;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"missing folders beside it", temp / "dist" / "ünï côde" / "c.kpa",
         real_temp / "dist" / "ünï côde" / "c.kpa"},
        {"a missing folder in the package", package / "dist" / "c.kpa", {}},
        {"a file where a folder goes", temp / "a file" / "new" / "c.kpa", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SavePlace place = resolve_save_path(c.chosen, package, true);
        EXPECT_EQ(place.path, c.resolved) << place.refusal;
        EXPECT_EQ(place.refusal.empty(), !c.resolved.empty());
        // Where no folder is made, a missing one is refused.
        EXPECT_EQ(resolve_save_path(c.chosen, package).path, fs::path());
    }
    EXPECT_FALSE(fs::exists(temp / "dist"));
    EXPECT_FALSE(fs::exists(package / "dist"));
}

TEST(SavePath, FoldersMadeForAnArchiveGoUnlessKeptAndOthersStay) {
    TempDir temp;
    {
        const SaveFolders made(temp / "a" / "b" / "c");
        EXPECT_TRUE(fs::is_directory(temp / "a" / "b" / "c"));
    }
    EXPECT_FALSE(fs::exists(temp / "a"));

    {
        SaveFolders kept(temp / "a" / "b");
        kept.keep();
    }
    EXPECT_TRUE(fs::is_directory(temp / "a" / "b"));

    // A folder someone else fills meanwhile stays, with what they put there.
    {
        const SaveFolders made(temp / "a" / "b" / "x" / "y");
        write_file(temp / "a" / "b" / "x" / "theirs", "t");
    }
    EXPECT_TRUE(fs::exists(temp / "a" / "b" / "x" / "theirs"));
    EXPECT_FALSE(fs::exists(temp / "a" / "b" / "x" / "y"));

    write_file(temp / "file", "f");
    EXPECT_THROW(SaveFolders(temp / "file" / "sub"), host::Error);
}

}  // namespace
}  // namespace kpa::bundle
