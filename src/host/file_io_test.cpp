#include "host/file_io.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "host/error.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::host {
namespace {

namespace fs = std::filesystem;

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

#ifndef _WIN32
// A process started on another thread while a file is open must not hold it open.
TEST(FileIo, FilesAreClosedOnExec) {
    test::TempDir temp;
    test::write_file(temp / "icon.png", "png");
    for (const char* mode : {"rb", "wbx", "r+b"}) {
        const fs::path path = temp / (std::string(mode) == "wbx" ? "new.png" : "icon.png");
        const FileHandle file = open_file(path, mode);
        ASSERT_TRUE(file) << mode;
        EXPECT_NE(::fcntl(::fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0) << mode;
    }
    const FileHandle regular = open_regular_file(temp / "icon.png");
    ASSERT_TRUE(regular);
    EXPECT_NE(::fcntl(::fileno(regular.get()), F_GETFD) & FD_CLOEXEC, 0);
}
#endif

// A full disk is told as one: /dev/full takes the part of a disk without room.
TEST(FileIo, FailedWritesCarryTheSystemsOwnReason) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this host";
    }
    test::TempDir temp;
    test::write_file(temp / "icon.png", std::string(100000, 'x'));
    EXPECT_EQ(
        failure_of([&] { copy_file_bytes(temp / "icon.png", "/dev/full"); }),
        "Cannot copy " + to_utf8(temp / "icon.png") + " to /dev/full: No space left on device");
    EXPECT_EQ(failure_of([&] { write_file_bytes("/dev/full", "bytes"); }),
              "Cannot write /dev/full: No space left on device");
}

// Reading a pipe or a device would block or never end.
TEST(FileIo, OnlyRegularFilesAreRead) {
    EXPECT_EQ(failure_of([] { read_file_bytes("/dev/zero"); }),
              "Cannot read /dev/zero: not a regular file");
    EXPECT_EQ(failure_of([] { copy_file_bytes("/dev/zero", "/dev/null"); }),
              "Cannot copy /dev/zero to /dev/null: not a regular file");
}

// A pipe opened for reading would wait for a writer: a file checked a moment before and then
// swapped for one is refused at once, as a device and a folder are.
TEST(FileIo, OpeningARegularFileNeverWaits) {
#ifndef _WIN32
    test::TempDir temp;
    write_file_bytes(temp / "file", "bytes");
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
    EXPECT_TRUE(open_regular_file(temp / "file"));
    for (const std::filesystem::path& path :
         {temp / "pipe", std::filesystem::path("/dev/zero"), temp.path()}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(open_regular_file(path));
        EXPECT_EQ(errno, path == temp.path() ? EISDIR : EINVAL);
    }
#endif
}

TEST(FileIo, ReadsStopAtTheirLimit) {
    test::TempDir temp;
    test::write_file(temp / "big", std::string(70000, 'x'));
    EXPECT_EQ(read_file_bytes(temp / "big", 70000).size(), 70000U);
    EXPECT_EQ(failure_of([&] { read_file_bytes(temp / "big", 69999); }),
              "Cannot read " + to_utf8(temp / "big") + ": larger than 69999 bytes");
}

}  // namespace
}  // namespace kpa::host
