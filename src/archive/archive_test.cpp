/*
 * Tests zip_folder end to end: the cases build small trees in a temporary folder, zip them and
 * check the result from outside, against a Python walk of the same folder and the unzip program
 * among others. The first tests cover contents, order, selection rules and told lines; later ones
 * cover the file the archive is written to before it takes the save path's place, through the hook
 * that hears its name. The Linux tests at the end make the write fail or occupy that name, and
 * compare snapshots taken before and after. Tests that pass a hook call zip_folder directly; the
 * others go through zip_and_capture.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "host/paths.h"
#include "support/failure_of.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"
#include "support/zip_reader.h"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kpa::archive {
namespace {

namespace fs = std::filesystem;
using test::read_zip;
using test::run_process;
using test::snapshot;
using test::ZipContents;
using test::ZipEntry;

// What os.walk and os.stat find in a folder: the walk's files and their times as a ZIP entry
// stores them, read independently of the tool.
constexpr const char* python_walk = R"(
import json, os, sys, time
folder = sys.argv[1]
def dos_time(path):
    t = time.localtime(os.stat(path).st_mtime)
    return list(t[:5]) + [t[5] // 2 * 2]
walk = [os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
        for d, _, names in os.walk(folder) for f in names]
print(json.dumps({"walk": walk, "disk_times": {p: dos_time(os.path.join(folder, p)) for p in walk}}))
)";

// A failed run is reported here but the function still returns; output that is no valid JSON gives
// an empty object, so the callers' comparisons then fail too.
QJsonObject walk_with_python(const fs::path& folder) {
    const test::ProcessResult result =
        run_process(test::python_program(), {"-c", python_walk, host::to_qstring(folder)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
}

std::vector<std::string> texts(const QJsonValue& array) {
    std::vector<std::string> result;
    for (const QJsonValue& item : array.toArray()) {
        result.push_back(item.toString().toStdString());
    }
    return result;
}

std::vector<int> numbers(const QJsonValue& array) {
    std::vector<int> result;
    for (const QJsonValue& item : array.toArray()) {
        result.push_back(item.toInt());
    }
    return result;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run. Such bytes barely compress, which the size limit case below relies on.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += item + "\n";
    }
    return text;
}

// Runs zip_folder and returns the lines it told.
std::string zip_and_capture(const std::string& file_name, const fs::path& folder,
                            const fs::path& output, const PathList& include_paths = std::nullopt,
                            const PathList& exclude_paths = std::nullopt) {
    std::string told;
    const StageOutput lines{[&told](const std::string& text) { told += text; }, {}};
    // Listing order is asked for because the expected names come from os.walk, which reports
    // entries in the order the folder lists them.
    zip_folder(file_name, folder, output, include_paths, exclude_paths, {},
               host::WalkOrder::listing, {}, lines);
    return told;
}

// The expected names, lines and times all come from the Python walk, not from `files`, whose map
// order need not be the order of the walk.
TEST(ZipFolder, NestedTreeReadsBackWithIndependentReaders) {
    TempDir temp;
    const fs::path work = temp / "clock" / "temp_mpy";
    // Covers a NUL byte in the content, an empty file, names outside ASCII, quotes and deep
    // folders. The explicit length 4 keeps the NUL and the byte after it, where the literal alone
    // would end.
    const std::map<std::string, std::string> files = {
        {"__init__.mpy", std::string("M\x06\0\x1f", 4) + random_bytes(300, 1)},
        {"manifest.yml", "application:\n  name: Clock\n"},
        {"icône ü.png", random_bytes(100'000, 2)},
        {"empty.txt", ""},
        {"big.txt", std::string(1'500'000, 'a') + "end\n"},
        {"lib/util.mpy", random_bytes(5000, 3)},
        {"lib/deep/er/x.mpy", "x"},
        {"lib/données é/日本語 'q\".txt", "こんにちは\n"},
        {"z/last.mpy", "last"},
    };
    // The odd second matters: a ZIP time counts in steps of two, so :31 is stored as :30. Each
    // further file is 3607 seconds later, which makes odd and even seconds alternate (:31, :38,
    // :45) and gives each file its own time.
    auto when = std::chrono::sys_days{std::chrono::year{2021} / 6 / 15} + std::chrono::hours{10} +
                std::chrono::seconds{31};
    for (const auto& [relative, bytes] : files) {
        write_file(work / host::from_utf8(relative), bytes);
        // Set after the write, which would otherwise replace the time with the present one.
        fs::last_write_time(work / host::from_utf8(relative),
                            std::chrono::file_clock::from_sys(when));
        when += std::chrono::seconds{3607};
    }
    // An executable bit on one file lets the mode check below tell copied bits from a fixed
    // default.
    fs::permissions(work / "lib" / "util.mpy", fs::perms(0755));
    const fs::path output = temp / "out" / "clock.kpa";
    // zip_folder does not make a missing destination folder; it fails, as a case further down
    // shows.
    fs::create_directories(output.parent_path());

    const std::string printed = zip_and_capture("clock", work, output);

    const ZipContents zip = read_zip(output);
    ASSERT_TRUE(zip.intact) << zip.first_bad_name;
    const QJsonObject on_disk = walk_with_python(work);
    const std::vector<std::string> walk = texts(on_disk["walk"]);
    ASSERT_EQ(walk.size(), files.size());
    std::vector<std::string> expected_names;
    std::vector<std::string> expected_lines;
    // The folder name "temp_mpy" gives way to the archive's name "clock", while the told lines
    // keep the path on disk: a marker, then the path, for each file taken.
    for (const std::string& relative : walk) {
        expected_names.push_back("clock/" + relative);
        expected_lines.push_back("------save------");
        expected_lines.push_back(host::to_utf8(work) + "/" + relative);
    }
    EXPECT_EQ(zip.names(), expected_names);
    EXPECT_EQ(printed, lines(expected_lines));

    for (const ZipEntry& entry : zip.entries) {
        const std::string& name = entry.name;
        SCOPED_TRACE(name);
        const std::string relative = name.substr(std::string("clock/").size());
        const fs::path disk = work / host::from_utf8(relative);
        EXPECT_EQ(name.find("temp_mpy"), std::string::npos);
        EXPECT_EQ(entry.method, 8);  // Deflate
        EXPECT_EQ(entry.time, numbers(on_disk["disk_times"][QString::fromStdString(relative)]));
        EXPECT_EQ(entry.bytes, read_file(disk));
        // The UTF-8 flag is expected just where a byte is 0x80 or above: set for "icône ü.png",
        // clear for "empty.txt".
        const bool ascii = std::all_of(name.begin(), name.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ(entry.utf8_name, !ascii);
        // 0100000 is the Unix type of a regular file; lib/util.mpy with 0755 therefore reads
        // 0100755.
        EXPECT_EQ(entry.mode, 0100000 | static_cast<int>(fs::status(disk).permissions()));
    }

    const test::ProcessResult unzip = run_process("unzip", {"-t", host::to_qstring(output)});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
}

TEST(ZipFolder, RulesChooseTheEntries) {
    TempDir temp;
    const fs::path work = temp / "clock" / "temp_mpy";
    for (const char* relative :
         {"__init__.mpy", "manifest.yml", "manifest.mpy", "app.mpy", "apple.mpy", "icon.png",
          "lib/util.mpy", "lib/test/x.mpy", "lib/tests/y.mpy", "docs/notmanifest.yml"}) {
        write_file(work / relative, relative);
    }
    const std::vector<std::string> include = {host::to_utf8(work / "app.py"),
                                              host::to_utf8(work / "lib")};
    const std::vector<std::string> exclude = {host::to_utf8(work / "lib/test"),
                                              host::to_utf8(work / "manifest.mpy")};
    const fs::path output = temp / "clock.kpa";
    write_file(output, "an earlier archive, replaced");

    const std::string printed = zip_and_capture("clock", work, output, include, exclude);

    const ZipContents zip = read_zip(output);
    const std::set<std::string> taken = {"manifest.yml", "manifest.mpy", "app.mpy",
                                         "apple.mpy",    "lib/util.mpy", "docs/notmanifest.yml"};
    std::vector<std::string> expected_names;
    std::vector<std::string> expected_lines;
    // The walk supplies the order and `taken` the choice; __init__.mpy, icon.png and the two files
    // under lib/test and lib/tests are the four left out.
    for (const std::string& relative : texts(walk_with_python(work)["walk"])) {
        if (taken.contains(relative)) {
            expected_names.push_back("clock/" + relative);
            expected_lines.push_back("------save------");
        }
        // Outside the condition: each file walked is told by its path, and the marker comes before
        // it just for those taken. For icon.png the path stands alone.
        expected_lines.push_back(host::to_utf8(work) + "/" + relative);
    }
    EXPECT_EQ(zip.names(), expected_names);
    EXPECT_EQ(printed, lines(expected_lines));
    EXPECT_TRUE(zip.intact);
}

// Both ways to have no entries are tried, since zip_folder must still replace the earlier archive
// with a file that ZIP readers accept.
TEST(ZipFolder, EmptySelectionWritesAValidArchiveWithoutEntries) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        PathList include_paths;
    };
    const Case cases[] = {
        {"rules that take nothing",
         {"app.mpy", "lib/util.mpy"},
         std::vector<std::string>{"/nowhere"}},
        {"an empty folder", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path work = temp / "temp_mpy";
        fs::create_directories(work);
        for (const char* relative : c.files) {
            write_file(work / relative, relative);
        }
        const fs::path output = temp / "out" / "clock.kpa";
        write_file(output, "an earlier archive");

        zip_and_capture("clock", work, output, c.include_paths, std::vector<std::string>{});

        const ZipContents zip = read_zip(output);
        EXPECT_TRUE(zip.entries.empty());
        EXPECT_TRUE(zip.intact);
        const test::ProcessResult unzip = run_process("unzip", {"-t", host::to_qstring(output)});
        // Judged by unzip's message, as it ends with a warning code on an archive without entries.
        EXPECT_NE(unzip.out.find("zipfile is empty"), std::string::npos) << unzip.out << unzip.err;
        EXPECT_EQ(fs::directory_iterator(output.parent_path())->path(), output);
        EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), {}), 1);
    }
}

// The archive is written to a file of its own beside the save path, whose name the caller hears
// before it exists, and which is gone once the archive has taken the save path's place; an
// earlier archive's permission bits carry over, as they would to a file written in place.
TEST(ZipFolder, WritesThroughAFileNamedBeforeItExists) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        PathList include_paths;
        std::size_t entries;
    };
    // Both cases matter: entries are written by libzip, while an archive without entries is
    // written by the tool itself.
    const Case cases[] = {
        {"entries", {"app.mpy", "lib/util.mpy"}, std::nullopt, 2},
        {"no entries", {"app.mpy"}, std::vector<std::string>{"/nowhere"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path work = temp / "temp_mpy";
        for (const char* relative : c.files) {
            write_file(work / relative, relative);
        }
        const fs::path output = temp / "out" / "clock.kpa";
        write_file(output, "an earlier archive");
        // Bits that a common umask would not give a new file (022 gives 0644), so finding 0640
        // afterwards shows they were carried over.
        fs::permissions(output, fs::perms(0640));
        std::vector<fs::path> told;
        // Runs inside zip_folder, so its checks see the folder as it is at the moment the name is
        // told.
        const ArchivePartHook hook = [&](const fs::path& part) {
            told.push_back(part);
            // symlink_status does not follow links, so a dangling link at that name would count as
            // existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << part;
            EXPECT_EQ(part.parent_path(), fs::absolute(output).parent_path());
            EXPECT_TRUE(host::to_utf8(part.filename()).starts_with("clock.kpa.")) << part;
            EXPECT_TRUE(is_archive_part_path(part)) << part;
            // The archive is not begun until the caller has heard.
            EXPECT_EQ(read_file(output), "an earlier archive");
        };

        // The call below passes no output callbacks, and what it prints is kept out of the test's
        // own output.
        testing::internal::CaptureStdout();
        zip_folder("clock", work, output, c.include_paths, std::vector<std::string>{},
                   ArchiveStyle{}, {}, hook);
        testing::internal::GetCapturedStdout();

        ASSERT_EQ(told.size(), 1U);
        EXPECT_EQ(read_zip(output).entries.size(), c.entries);
        EXPECT_TRUE(read_zip(output).intact);
        EXPECT_EQ(fs::status(output).permissions(), fs::perms(0640));
        EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), {}), 1)
            << "nothing but the archive beside the save path";
    }
}

// A journal that names something else must not make the restore delete it.
TEST(ArchivePartPath, OnlyTheFormZipFolderGives) {
    // is_archive_part_path asks for an absolute path but not for an existing one, so the folder
    // need not be made.
    const fs::path folder = fs::absolute("out");
    // The shortest name accepted is a dot, twelve digits and the suffix, with nothing before them.
    // The refused ones include a relative path, capitals, eleven digits, an underscore for the
    // dot, text after the suffix and a token with no dot before it.
    const std::pair<fs::path, bool> cases[] = {
        {folder / "clock.kpa.0123456789ab.kpa-part", true},
        {folder / "my bundle.kpa.fedcba987654.kpa-part", true},
        {folder / ".0123456789ab.kpa-part", true},
        {fs::path("clock.kpa.0123456789ab.kpa-part"), false},
        {folder / "clock.kpa", false},
        {folder / "clock.kpa.0123456789AB.kpa-part", false},
        {folder / "clock.kpa.0123456789a.kpa-part", false},
        {folder / "clock.kpa_0123456789ab.kpa-part", false},
        {folder / "clock.kpa.0123456789ab.kpa-part.txt", false},
        {folder / "0123456789ab.kpa-part", false},
        {folder / "thesis.odt", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(is_archive_part_path(path), expected) << path;
    }
}

#ifdef __linux__

// Root may read and write any file; this takes that privilege away from the calling thread for
// its lifetime, so that permission bits stop it as they stop any other user.
class WithoutAccessOverride {
public:
    // Lowers just the effective set. The permitted set keeps both capabilities, which is what
    // allows the destructor to raise them again.
    WithoutAccessOverride() {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // A capability's number gives a word and a bit in it: for CAP_DAC_OVERRIDE, number 1, the
        // word is 1 / 32 = 0 and the bit 1 % 32 = 1, so the mask clears 0x2.
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            reduced[capability / 32].effective &= ~(1U << (capability % 32));
        }
        EXPECT_EQ(syscall(SYS_capset, &header_, reduced), 0);
    }
    ~WithoutAccessOverride() { syscall(SYS_capset, &header_, saved_); }
    WithoutAccessOverride(const WithoutAccessOverride&) = delete;
    WithoutAccessOverride& operator=(const WithoutAccessOverride&) = delete;

private:
    // Process id 0 means the calling thread; version 3 of the interface splits the 64 capability
    // bits over two structures, hence the arrays of two.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// Every case ends in the same demands: the message names the path and the reason, and the
// destination folder equals its earlier snapshot, so no part file stays and the earlier archive
// survives.
TEST(ZipFolder, FailureLeavesTheDestinationAsItWas) {
    struct Failure {
        fs::path output;
        std::string names;   // what the message must name
        std::string reason;  // the system's reason it must give
        PathList include_paths = std::nullopt;
        bool without_access_override = false;
        bool small_file_size_limit = false;
    };
    // Each case gets a work folder (a large file first, then sub/b.mpy) and a destination folder
    // holding an earlier archive, and spoils one of them.
    using Setup = std::function<Failure(const fs::path& work, const fs::path& destination)>;
    const std::pair<const char*, Setup> cases[] = {
        {"a file nobody may read",
         [](const fs::path& work, const fs::path& destination) {
             fs::permissions(work / "sub" / "b.mpy", fs::perms::none);
             return Failure{.output = destination / "clock.kpa",
                            .names = host::to_utf8(work / "sub" / "b.mpy"),
                            .reason = "Permission denied",
                            .without_access_override = true};
         }},
        {"a link to a file that is gone",
         [](const fs::path& work, const fs::path& destination) {
             fs::remove(work / "sub" / "b.mpy");
             fs::create_symlink(work / "gone.mpy", work / "sub" / "b.mpy");
             return Failure{.output = destination / "clock.kpa",
                            .names = host::to_utf8(work / "sub" / "b.mpy"),
                            .reason = "No such file or directory"};
         }},
        {"a destination folder that does not exist",
         [](const fs::path&, const fs::path& destination) {
             return Failure{.output = destination / "missing" / "clock.kpa",
                            .names = host::to_utf8(destination / "missing" / "clock.kpa"),
                            .reason = "No such file or directory"};
         }},
        {"a destination folder that is a file",
         [](const fs::path&, const fs::path& destination) {
             // clock.kpa is the earlier archive, a file, so a path going through it cannot be
             // resolved.
             return Failure{.output = destination / "clock.kpa" / "clock.kpa",
                            .names = host::to_utf8(destination / "clock.kpa" / "clock.kpa"),
                            .reason = "Not a directory"};
         }},
        {"a destination that is a folder",
         [](const fs::path&, const fs::path& destination) {
             // The file inside shows up in the snapshot, so its loss would be noticed. The
             // expected reason is the tool's own wording, not an errno text.
             write_file(destination / "folder.kpa" / "kept.txt", "kept");
             return Failure{.output = destination / "folder.kpa",
                            .names = host::to_utf8(destination / "folder.kpa"),
                            .reason = "a folder has that name"};
         }},
        {"a destination folder nobody may write to",
         [](const fs::path&, const fs::path& destination) {
             // 0555 still allows listing, which the snapshots need, but no new entry.
             fs::permissions(destination, fs::perms(0555));
             return Failure{.output = destination / "clock.kpa",
                            .names = host::to_utf8(destination / "clock.kpa"),
                            .reason = "Permission denied",
                            .without_access_override = true};
         }},
        {"an empty selection into a folder nobody may write to",
         [](const fs::path&, const fs::path& destination) {
             // An archive without entries takes its own way to the disk, and must fail there
             // alike.
             fs::permissions(destination, fs::perms(0555));
             return Failure{.output = destination / "clock.kpa",
                            .names = host::to_utf8(destination / "clock.kpa"),
                            .reason = "Permission denied",
                            .include_paths = std::vector<std::string>{"/nowhere"},
                            .without_access_override = true};
         }},
        {"a disk that fills up while writing",
         [](const fs::path&, const fs::path& destination) {
             // The limit of 100,000 bytes set below stops the write: a.bin holds 2,000,000 random
             // bytes, which do not compress to fit.
             return Failure{.output = destination / "clock.kpa",
                            .names = host::to_utf8(destination / "clock.kpa"),
                            .reason = "File too large",
                            .small_file_size_limit = true};
         }},
    };
    for (const auto& [what, setup] : cases) {
        SCOPED_TRACE(what);
        TempDir temp;
        const fs::path work = temp / "clock" / "temp_mpy";
        write_file(work / "a.bin", random_bytes(2'000'000, 4));
        write_file(work / "sub" / "b.mpy", "b");
        const fs::path destination = temp / "out";
        write_file(destination / "clock.kpa", "an earlier archive, to be kept byte for byte");
        // Runs before the snapshot, so that what the case itself spoils is part of the state to be
        // kept.
        const Failure failure = setup(work, destination);
        const test::Snapshot before = snapshot(destination);

        std::string message;
        {
            // Both are undone at the end of this block, before the later snapshot has to read the
            // folder and before the next case writes its files.
            std::optional<WithoutAccessOverride> without_override;
            std::optional<test::FileSizeLimit> file_size_limit;
            if (failure.without_access_override) {
                without_override.emplace();
            }
            if (failure.small_file_size_limit) {
                file_size_limit.emplace(100'000);
            }
            message = test::failure_of(zip_and_capture, "clock", work, failure.output,
                                       failure.include_paths, std::vector<std::string>{});
        }

        ASSERT_FALSE(message.empty()) << "zip_folder did not fail";
        EXPECT_NE(message.find(failure.names), std::string::npos) << message;
        EXPECT_NE(message.find(failure.reason), std::string::npos) << message;
        EXPECT_EQ(snapshot(destination), before);
    }
}

// Whatever stands at the name it was about to take (another process was quicker, or set a trap)
// is left as it is, and never written through: the archive takes a fresh name. A caller that
// cannot record the name stops the write before anything is made.
TEST(ZipFolder, NeverWritesThroughAnEntryAtItsOwnName) {
    using Plant = std::function<void(const fs::path& part, const fs::path& victim)>;
    const std::pair<const char*, Plant> cases[] = {
        {"a link to another file",
         [](const fs::path& part, const fs::path& victim) { fs::create_symlink(victim, part); }},
        {"a link to nothing",
         [](const fs::path& part, const fs::path& victim) {
             // Opening the name without exclusive creation would make this file beside the victim,
             // where the snapshot of that folder would show it.
             fs::create_symlink(victim.parent_path() / "created-through-the-link", part);
         }},
        {"a file", [](const fs::path& part, const fs::path&) { write_file(part, "not ours"); }},
    };
    for (const auto& [what, plant] : cases) {
        SCOPED_TRACE(what);
        TempDir temp;
        const fs::path work = temp / "temp_mpy";
        write_file(work / "app.mpy", random_bytes(50'000, 5));
        const fs::path output = temp / "out" / "clock.kpa";
        write_file(output, "an earlier archive");
        const fs::path victim = temp / "elsewhere" / "victim.txt";
        write_file(victim, "another project's file");
        // Times are compared too, so that even a rewrite with the same bytes would show.
        const test::Snapshot elsewhere = snapshot(victim.parent_path(), test::Times::compared);
        std::vector<fs::path> told;
        const ArchivePartHook hook = [&](const fs::path& part) {
            // Planted at the first name alone, so the second attempt finds a free one and exactly
            // two calls are expected.
            if (told.empty()) {
                plant(part, victim);
            }
            told.push_back(part);
        };

        testing::internal::CaptureStdout();
        zip_folder("clock", work, output, std::nullopt, std::nullopt, ArchiveStyle{}, {}, hook);
        testing::internal::GetCapturedStdout();

        ASSERT_EQ(told.size(), 2U);
        EXPECT_NE(told[0], told[1]);
        // The planted entry stays; the second name is gone because the file that bore it was
        // renamed to the save path.
        EXPECT_TRUE(fs::exists(fs::symlink_status(told[0])));
        EXPECT_FALSE(fs::exists(fs::symlink_status(told[1])));
        EXPECT_EQ(snapshot(victim.parent_path(), test::Times::compared), elsewhere)
            << "nothing made or written through the link";
        EXPECT_EQ(read_zip(output).names(), std::vector<std::string>{"clock/app.mpy"});
    }

    TempDir temp;
    write_file(temp / "temp_mpy" / "app.mpy", "x");
    const fs::path output = temp / "out" / "clock.kpa";
    write_file(output, "an earlier archive");
    // Not the folder's own time: the names taken and cleared away here change it.
    const auto beside = [&output] {
        test::Snapshot entries = snapshot(output.parent_path(), test::Times::compared);
        entries.erase(".");
        return entries;
    };
    const test::Snapshot before = beside();
    // The first hook fails before anything is put at the name. The second occupies each name as it
    // is told, until the attempts run out and the error of the last one is reported.
    const std::pair<const char*, ArchivePartHook> failing[] = {
        {"Cannot record",
         [](const fs::path&) { throw host::Error("Cannot record the archive's name"); }},
        {"File exists", [](const fs::path& part) { write_file(part, "taken"); }},
    };
    for (const auto& [message, hook] : failing) {
        SCOPED_TRACE(message);
        testing::internal::CaptureStdout();
        const std::string failure = test::failure_of([&] {
            zip_folder("clock", temp / "temp_mpy", output, std::nullopt, std::nullopt,
                       ArchiveStyle{}, {}, hook);
        });
        testing::internal::GetCapturedStdout();
        EXPECT_NE(failure.find(message), std::string::npos) << failure;
        if (std::string_view(message) == "File exists") {
            // Every name it tried was taken: those are someone else's, and stay.
            for (const fs::directory_entry& entry : fs::directory_iterator(output.parent_path())) {
                if (entry.path() != output) {
                    // Unchanged content shows the names were not written to; they are then removed
                    // so that the comparison below holds for both hooks.
                    EXPECT_EQ(read_file(entry.path()), "taken");
                    fs::remove(entry.path());
                }
            }
        }
        EXPECT_EQ(beside(), before);
    }
}

#endif

}  // namespace
}  // namespace kpa::archive
