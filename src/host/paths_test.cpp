#include "host/paths.h"

#include <gtest/gtest.h>

namespace kpa::host {
namespace {

TEST(Paths, NonAsciiAndPunctuationSurviveEveryConversion) {
    for (const std::string text :
         {"/tmp/plain", "/tmp/with space/ü 'q\"/é x.py", "relative/日本語.py"}) {
        SCOPED_TRACE(text);
        const std::filesystem::path path = from_utf8(text);
        EXPECT_EQ(to_utf8(path), text);
        EXPECT_EQ(to_path(to_qstring(path)), path);
        EXPECT_EQ(to_qstring(path).toStdString(), text);
    }
}

// Qt's temporary path is empty for a TMPDIR that does not exist: never the root or the working
// folder then.
TEST(Paths, TemporaryFolderIsAlwaysAnAbsoluteOne) {
    EXPECT_EQ(temp_folder_from("/var/tmp/ü x", "/tmp"), from_utf8("/var/tmp/ü x"));
    EXPECT_EQ(temp_folder_from("", "/tmp"), "/tmp");
    EXPECT_EQ(temp_folder_from("relative", "/tmp"), "/tmp");
    EXPECT_TRUE(temp_folder().is_absolute());
}

}  // namespace
}  // namespace kpa::host
