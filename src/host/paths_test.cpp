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

}  // namespace
}  // namespace kpa::host
