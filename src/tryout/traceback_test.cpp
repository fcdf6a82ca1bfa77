/*
 * Checks how name_frames rewrites the file names of a MicroPython traceback. One traceback brings
 * each kind of name together with a package's entries, and the rewritten text is compared as a
 * whole before single frames are looked at; a second test covers input without frames.
 */
#include "tryout/traceback.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kpa::tryout {
namespace {

TEST(NameFrames, BaseNamesBecomePackagePaths) {
    // Two draw.mpy entries make that base name ambiguous, while face.png shares only its stem with
    // face.mpy and must not count as a candidate.
    const std::vector<std::string> entries = {"__init__.mpy", "manifest.mpy", "lib/face.mpy",
                                              "ui/draw.mpy",  "net/draw.mpy", "data/face.png",
                                              "raw.py"};
    const NamedTraceback named = name_frames(
        "Traceback (most recent call last):\n"
        "  File \"__init__.py\", line 1, in <module>\n"
        "  File \"face.py\", line 12, in <module>\n"
        "  File \"draw.py\", line 3, in paint\n"
        "  File \"/lib/clock/raw.py\", line 7, in <module>\n"
        "  File \"other.py\", line 2\n"
        "ValueError: bad \"face.py\"\n",
        "clock", entries);
    // The last line keeps "face.py" as it is, since only frame lines are rewritten. The candidates
    // come out sorted, net before ui, although the entries list ui first.
    EXPECT_EQ(named.text,
              "Traceback (most recent call last):\n"
              "  File \"__init__.py\", line 1, in <module>\n"
              "  File \"lib/face.py\", line 12, in <module>\n"
              "  File \"draw.py\", line 3, in paint  (one of net/draw.py ui/draw.py)\n"
              "  File \"raw.py\", line 7, in <module>\n"
              "  File \"other.py\", line 2\n"
              "ValueError: bad \"face.py\"\n");
    ASSERT_EQ(named.frames.size(), 5u);
    EXPECT_EQ(named.frames[1].file, "lib/face.py");
    EXPECT_EQ(named.frames[1].line, 12);
    EXPECT_EQ(named.frames[1].function, "<module>");
    EXPECT_EQ(named.frames[2].candidates, (std::vector<std::string>{"net/draw.py", "ui/draw.py"}));
    EXPECT_EQ(named.frames[3].file, "raw.py");
    EXPECT_EQ(named.frames[4].file, "other.py");
    EXPECT_TRUE(named.frames[4].candidates.empty());
    // A frame line without ", in" still counts as a frame, with an empty function.
    EXPECT_EQ(named.frames[4].function, "");
}

TEST(NameFrames, NoFrames) {
    // Empty text stays empty, whereas a last line without a line break gains one.
    EXPECT_EQ(name_frames("", "clock", {}).text, "");
    const NamedTraceback named = name_frames("MemoryError: memory allocation failed", "clock", {});
    EXPECT_EQ(named.text, "MemoryError: memory allocation failed\n");
    EXPECT_TRUE(named.frames.empty());
}

}  // namespace
}  // namespace kpa::tryout
