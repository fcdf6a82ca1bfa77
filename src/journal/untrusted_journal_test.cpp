// A package folder is someone else's input: a journal in it that this user's tool did not write is
// never applied, and one it did write reaches nothing outside the folder, nor through a link in
// it. Each case runs the real program on a package beside a victim folder (another project's
// files) and compares both, bytes, modes and times, before and after.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/paths.h"
#include "journal/journal_trust.h"
#include "support/test_support.h"
#include "texts/texts.h"

#ifndef _WIN32
#include <poll.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kpa::journal {
namespace {

namespace fs = std::filesystem;

using test::wait_ms;

const fs::path journal_name = host::from_utf8(texts::journal_file);
const char* const part_name = "clock.kpa.0123456789ab.kpa-part";

struct Scene {
    TempDir temp;
    fs::path package = temp / "packages" / "clock";
    fs::path victim = temp / "victim";
    fs::path out = temp / "out";

    Scene() {
        write_file(package / "__init__.py", "from . import app\n");
        write_file(package / "app.py", "X = 1\n");
        write_file(package / "manifest.yml", test::clock_manifest);
        write_file(victim / "passwd", "root:x:0:0::/root:/bin/sh\n");
        write_file(victim / "x.mpy", "the victim's own build");
        write_file(victim / "a.mpy", "another project's file");
        write_file(victim / part_name, "not an unfinished archive of this run");
        write_file(victim / "keep" / "notes.txt", "a year of work");
        fs::create_directories(out);
        // The package's links into the victim: what a hostile folder carries.
        fs::create_directory_symlink(victim, package / "lib");
        fs::create_directory_symlink(victim, temp / "outlink");
        for (const fs::path& root : {package, victim}) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
                if (!entry.is_symlink()) {
                    fs::last_write_time(entry.path(),
                                        fs::last_write_time(entry.path()) - std::chrono::hours(48));
                }
            }
        }
    }

    // Every entry a restore could reach through the links, and the archive part through the
    // linked folder beside the save path.
    Journal crafted() const {
        Journal journal;
        journal.temp_folder = "lib/keep";
        journal.outputs.push_back({"lib/x.mpy", std::nullopt});
        journal.outputs.push_back({"lib/b.mpy", fs::path("lib/a.mpy")});
        const std::string line = "root:x:0:0::/root:/bin/sh\n";
        journal.amended.push_back({"lib/passwd",
                                   "attacker::0:0::/:/bin/sh\n",
                                   line.size(),
                                   digest_of(line),
                                   fs::perms(06777),
                                   {}});
        journal.written.push_back({"lib/a.mpy", 0, digest_of(""), fs::path("lib/x.mpy")});
        journal.folders.push_back({"lib", {}});
        journal.archive_part = temp / "outlink" / part_name;
        return journal;
    }
};

test::ProcessResult tool(const QStringList& arguments) {
    return test::run_process(host::from_utf8(KPA_BUNDLER), arguments, {}, wait_ms);
}

// The signed journal of `journal`, then its bytes written over by `change`.
void write_changed(const fs::path& package, const Journal& journal,
                   const std::function<void(std::string&)>& change) {
    write_journal(package, journal);
    std::string bytes = test::read_file(package / journal_name);
    change(bytes);
    fs::remove(package / journal_name);
    write_file(package / journal_name, bytes);
}

struct Refusal {
    const char* name;
    std::function<void(const Scene&)> plant;
    std::string found;  // what the message says was found
    bool may_trust = false;
};

#ifndef _WIN32

TEST(UntrustedJournal, IsNeverAppliedByABundleOrARestore) {
    const Refusal cases[] = {
        {"an unsigned one, crafted",
         [](const Scene& s) {
             write_changed(s.package, s.crafted(), [](std::string& bytes) {
                 bytes.erase(bytes.find('\n'));  // the signature line gone
             });
         },
         "does not carry this user's signature", true},
        {"one character changed",
         [](const Scene& s) {
             write_changed(s.package, s.crafted(), [](std::string& bytes) {
                 const std::size_t at = bytes.find("bGli");  // base64 of "lib"
                 ASSERT_NE(at, std::string::npos);
                 bytes[at] = 'c';
             });
         },
         "does not carry this user's signature", true},
        {"a link to another package's journal",
         [](const Scene& s) {
             const fs::path other = s.temp / "packages" / "other";
             fs::create_directories(other);
             write_journal(other, s.crafted());
             fs::create_symlink(other / journal_name, s.package / journal_name);
         },
         "is a link to "},
        {"a folder", [](const Scene& s) { fs::create_directories(s.package / journal_name); },
         "is a folder, not a regular file"},
        {"larger than the bound",
         [](const Scene& s) {
             write_journal(s.package, s.crafted());
             fs::resize_file(s.package / journal_name, journal_size_limit + 1);
         },
         "is larger than 64 MiB"},
        {"another user's",
         [](const Scene& s) {
             write_journal(s.package, s.crafted());
             ASSERT_EQ(::chown((s.package / journal_name).c_str(), 65534, 65534), 0);
         },
         "belongs to another user, owned by nobody (uid 65534)"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) {
            continue;  // only root can give a file away
        }
        Scene scene;
        c.plant(scene);
        const test::Snapshot package_before = test::snapshot(scene.package, test::Times::compared);
        const test::Snapshot victim_before = test::snapshot(scene.victim, test::Times::compared);
        const test::Snapshot out_before = test::snapshot(scene.out, test::Times::compared);

        const test::ProcessResult bundled = tool({"bundle", host::to_qstring(scene.package), "-o",
                                                  host::to_qstring(scene.out / "clock.kpa")});
        const test::ProcessResult restored = tool({"restore", host::to_qstring(scene.package)});

        const std::string journal = host::to_utf8(scene.package / journal_name);
        // A bundle never applies one: it refuses the folder, pointing to the restore.
        EXPECT_EQ(bundled.exit_code, 1) << bundled.err;
        EXPECT_EQ(bundled.out, "");
        EXPECT_NE(bundled.err.find(std::string(texts::unfinished_run)), std::string::npos)
            << bundled.err;
        EXPECT_EQ(restored.exit_code, 1) << restored.err;
        EXPECT_EQ(restored.out, "");
        EXPECT_NE(restored.err.find(host::to_utf8(scene.package) +
                                    " holds a run journal this tool did not write: " +
                                    std::string(texts::journal_file) + " " + c.found),
                  std::string::npos)
            << restored.err;
        EXPECT_NE(restored.err.find("if you trust the folder, remove " + journal),
                  std::string::npos)
            << restored.err;
        EXPECT_EQ(restored.err.find("restore --trust") != std::string::npos, c.may_trust)
            << restored.err;
        EXPECT_EQ(test::snapshot(scene.package, test::Times::compared), package_before);
        EXPECT_EQ(test::snapshot(scene.victim, test::Times::compared), victim_before);
        EXPECT_EQ(test::snapshot(scene.out, test::Times::compared), out_before);
    }
}

// A journal the tool did write, met by links swapped in since (or one the user vouches for with
// --trust): nothing outside the folder changes, and what lies through a link is named.
TEST(UntrustedJournal, ALinkedSubfolderKeepsEveryStepInsideThePackage) {
    for (const bool signed_by_us : {true, false}) {
        SCOPED_TRACE(signed_by_us ? "signed" : "unsigned, applied with --trust");
        Scene scene;
        if (signed_by_us) {
            write_journal(scene.package, scene.crafted());
        } else {
            write_changed(scene.package, scene.crafted(),
                          [](std::string& bytes) { bytes.erase(bytes.find('\n')); });
        }
        test::Snapshot package_before = test::snapshot(scene.package);
        const test::Snapshot victim_before = test::snapshot(scene.victim, test::Times::compared);

        QStringList arguments{"restore", host::to_qstring(scene.package)};
        if (!signed_by_us) {
            arguments << "--trust"
                      << "--yes";
        }
        const test::ProcessResult restored = tool(arguments);

        EXPECT_EQ(restored.exit_code, 0) << restored.err;
        for (const std::string& named :
             {"lib/keep: " + host::to_utf8(scene.package / "lib") + " is a link, left alone",
              "lib/x.mpy: " + host::to_utf8(scene.package / "lib") + " is a link, left alone",
              "lib/passwd: " + host::to_utf8(scene.package / "lib") + " is a link, left alone",
              std::string("lib: a link now, left alone"),
              "the unfinished archive " + host::to_utf8(scene.temp / "outlink" / part_name) +
                  (signed_by_us
                       ? ": " + host::to_utf8(scene.temp / "outlink") + " is a link, left alone"
                       : std::string(": named by a journal this tool cannot check, "
                                     "not deleted"))}) {
            EXPECT_NE(restored.out.find(named), std::string::npos) << named << "\n" << restored.out;
        }
        EXPECT_EQ(restored.err.find("warning: applying the run journal") != std::string::npos,
                  !signed_by_us)
            << restored.err;
        EXPECT_EQ(test::snapshot(scene.victim, test::Times::compared), victim_before);
        package_before.erase(texts::journal_file.data());
        EXPECT_EQ(test::snapshot(scene.package), package_before) << "only the journal has gone";
    }
}

// With no terminal to ask, --trust alone applies nothing: a script must say --yes itself.
TEST(UntrustedJournal, TrustWithoutATerminalNeedsYes) {
    Scene scene;
    write_changed(scene.package, scene.crafted(),
                  [](std::string& bytes) { bytes.erase(bytes.find('\n')); });
    const test::Snapshot package_before = test::snapshot(scene.package, test::Times::compared);
    const test::Snapshot victim_before = test::snapshot(scene.victim, test::Times::compared);
    const test::Snapshot out_before = test::snapshot(scene.out, test::Times::compared);

    const test::ProcessResult restored =
        tool({"restore", host::to_qstring(scene.package), "--trust"});

    EXPECT_EQ(restored.exit_code, 2) << restored.err;
    EXPECT_EQ(restored.out, "");
    EXPECT_NE(restored.err.find("the run journal " + host::to_utf8(scene.package / journal_name) +
                                " was not written by this tool's key, and there is no terminal"),
              std::string::npos)
        << restored.err;
    EXPECT_NE(restored.err.find("nothing was changed; add --yes to apply it"), std::string::npos)
        << restored.err;
    EXPECT_EQ(test::snapshot(scene.package, test::Times::compared), package_before);
    EXPECT_EQ(test::snapshot(scene.victim, test::Times::compared), victim_before);
    EXPECT_EQ(test::snapshot(scene.out, test::Times::compared), out_before);
}

// The tool run on a terminal of its own (a pseudo-terminal), which types `answer` once the tool
// asks; what the terminal showed, and the exit status (-1 when it did not end normally).
struct TerminalRun {
    int exit_code = -1;
    std::string shown;
};

TerminalRun on_terminal(const std::vector<std::string>& arguments, const std::string& answer) {
    std::vector<std::string> words{KPA_BUNDLER};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    if (child < 0) {
        return run;
    }
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(terminal, buffer, sizeof buffer);
        if (count <= 0) {
            break;  // the tool has ended, and its side of the terminal with it
        }
        run.shown.append(buffer, static_cast<std::size_t>(count));
        if (!answered && run.shown.find("[y/N] ") != std::string::npos) {
            const std::string line = answer + "\n";
            answered =
                ::write(terminal, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        }
    }
    ::close(terminal);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    return run;
}

// On a terminal, --trust lists the steps and asks first: anything but yes changes nothing, yes
// applies them.
TEST(UntrustedJournal, TrustOnATerminalAsksBeforeAnyStep) {
    for (const std::string answer : {"", "n", "yes"}) {
        SCOPED_TRACE("answered \"" + answer + "\"");
        Scene scene;
        fs::remove(scene.package / "lib");
        const std::string init = test::read_file(scene.package / "__init__.py");
        const std::string line = "from . import manifest\n";
        Journal journal;
        journal.temp_folder = "temp_mpy";
        write_file(scene.package / "temp_mpy" / "app.mpy", "M\x06 compiled");
        journal.amended.push_back(
            {"__init__.py", line, init.size(), digest_of(init), fs::perms(0644), {}});
        write_file(scene.package / "__init__.py", line + init);
        fs::permissions(scene.package / "__init__.py", fs::perms(0644));
        write_changed(scene.package, journal,
                      [](std::string& bytes) { bytes.erase(bytes.find('\n')); });
        const test::Snapshot before = test::snapshot(scene.package, test::Times::compared);

        const TerminalRun run =
            on_terminal({"restore", host::to_utf8(scene.package), "--trust"}, answer);

        EXPECT_NE(run.shown.find("was not written by this tool's key. Applying it will remove "
                                 "from the folder temp_mpy"),
                  std::string::npos)
            << run.shown;
        EXPECT_NE(run.shown.find("take the import line out of __init__.py"), std::string::npos)
            << run.shown;
        EXPECT_NE(run.shown.find("Apply it? [y/N] "), std::string::npos) << run.shown;
        if (answer != "yes") {
            EXPECT_EQ(run.exit_code, 1) << run.shown;
            EXPECT_NE(run.shown.find("not applied: nothing was changed"), std::string::npos)
                << run.shown;
            EXPECT_EQ(test::snapshot(scene.package, test::Times::compared), before);
            continue;
        }
        EXPECT_EQ(run.exit_code, 0) << run.shown;
        EXPECT_EQ(test::read_file(scene.package / "__init__.py"), init);
        EXPECT_FALSE(fs::exists(scene.package / "temp_mpy"));
        EXPECT_FALSE(fs::exists(scene.package / journal_name));
    }
}

// A journal the user vouches for, crafted to do harm inside the folder without a link on the way:
// it asks for setuid bits, a rename over a file that stands there, a package file moved to a free
// name, the removal of a folder that leads out, and the deletion of a file beside the save path.
// Each step stays within what a run could have done, and moves nothing.
TEST(UntrustedJournal, ATrustedJournalDoesOnlyWhatARunCouldHave) {
    Scene scene;
    fs::remove(scene.package / "lib");
    write_file(scene.package / "x.mpy", "the user's build");
    write_file(scene.package / "own.mpy", "what would be moved over it");
    write_file(scene.package / "work" / "a.mpy", "compiled");
    fs::create_directory_symlink(scene.victim, scene.package / "work" / "out");
    write_file(scene.out / part_name, "the user's file beside the save path");
    const std::string init = test::read_file(scene.package / "__init__.py");
    Journal journal;
    journal.temp_folder = "work";
    journal.outputs.push_back({"x.mpy", fs::path("own.mpy")});
    journal.outputs.push_back({"free.mpy", fs::path("app.py")});
    journal.amended.push_back(
        {"__init__.py", "import os\n", init.size(), digest_of(init), fs::perms(07777), {}});
    journal.archive_part = scene.out / part_name;
    write_changed(scene.package, journal,
                  [](std::string& bytes) { bytes.erase(bytes.find('\n')); });
    const test::Snapshot victim_before = test::snapshot(scene.victim, test::Times::compared);
    const test::Snapshot out_before = test::snapshot(scene.out, test::Times::compared);

    const test::ProcessResult restored =
        tool({"restore", host::to_qstring(scene.package), "--trust", "--yes"});

    EXPECT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(fs::status(scene.package / "__init__.py").permissions(), fs::perms::all);
    EXPECT_EQ(test::read_file(scene.package / "x.mpy"), "the user's build");
    EXPECT_EQ(test::read_file(scene.package / "own.mpy"), "what would be moved over it");
    EXPECT_EQ(test::read_file(scene.package / "app.py"), "X = 1\n");
    EXPECT_FALSE(fs::exists(scene.package / "free.mpy"));
    EXPECT_TRUE(fs::is_symlink(scene.package / "work" / "out"));
    for (const std::string& named :
         {std::string("x.mpy: kept: it may be the interrupted run's compiled file, but the tool "
                      "cannot tell it from yours; the package's own one waits in own.mpy"),
          std::string("app.py: named as the package's own free.mpy by a journal this tool "
                      "cannot check, not moved"),
          "work: holds a link, " + host::to_utf8(scene.package / "work" / "out") + ", left alone",
          "the unfinished archive " + host::to_utf8(scene.out / part_name) +
              ": named by a journal this tool cannot check, not deleted"}) {
        EXPECT_NE(restored.out.find(named), std::string::npos) << named << "\n" << restored.out;
    }
    EXPECT_EQ(test::snapshot(scene.victim, test::Times::compared), victim_before);
    EXPECT_EQ(test::snapshot(scene.out, test::Times::compared), out_before);
}

// A signed journal of an earlier version's run proves what the run wrote (by size and digest),
// never what the compiler wrote: after a crash the user may have put their own build back from a
// backup (cp -p keeps its old time), or copied the interrupted folder (cp -r) and worked in the
// copy. The restore deletes only what the package can make again, and names the rest.
TEST(SignedJournal, TheRestoreDeletesNothingItCannotProveTheRunMade) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> work;  // what the work folder holds
        bool work_kept;
    };
    const Case cases[] = {
        {"the user's notes in the work folder",
         {{"app.mpy", "M\x06 compiled"},
          {"manifest.yml", test::clock_manifest},
          {"manifest.mpy", "M\x06 compiled"},
          {"notes.txt", "a year of work"},
          {"lib/m9.mpy", "M\x06 of no source in the package"},
          {"lib/m5.mpy", "not a compiled file"}},
         true},
        {"only what the package can make again",
         {{"app.mpy", "M\x06 compiled"},
          {"manifest.yml", test::clock_manifest},
          {"lib/m5.mpy", "M\x06 compiled"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        fs::remove(scene.package / "lib");
        write_file(scene.package / "lib" / "m5.py", "M = 5\n");
        write_file(scene.package / "lib" / "m5.mpy", "M\x06 the user's build, from a backup");
        write_file(scene.package / "lib" / "m7.py", "M = 7\n");
        write_file(scene.package / "lib" / "m7.mpy", "M\x06 the user's build, an hour old");
        for (const auto& [name, bytes] : c.work) {
            write_file(scene.package / "temp_mpy" / name, bytes);
        }
        // Older than the journal, as a backup's file is.
        fs::last_write_time(scene.package / "lib" / "m5.mpy",
                            fs::file_time_type::clock::now() - std::chrono::hours(48));
        Journal journal;
        journal.temp_folder = "temp_mpy";
        journal.outputs.push_back({"lib/m5.mpy", std::nullopt});
        journal.outputs.push_back({"lib/m7.mpy", std::nullopt});
        write_journal(scene.package, journal);

        const test::ProcessResult restored = tool({"restore", host::to_qstring(scene.package)});

        EXPECT_EQ(restored.exit_code, 0) << restored.err;
        EXPECT_EQ(test::read_file(scene.package / "lib" / "m5.mpy"),
                  "M\x06 the user's build, from a backup");
        EXPECT_EQ(test::read_file(scene.package / "lib" / "m7.mpy"),
                  "M\x06 the user's build, an hour old");
        for (const char* output : {"lib/m5.mpy", "lib/m7.mpy"}) {
            EXPECT_NE(restored.out.find(std::string(output) +
                                        ": kept: it may be the interrupted run's compiled file"),
                      std::string::npos)
                << restored.out;
        }
        EXPECT_FALSE(fs::exists(scene.package / journal_name));
        if (!c.work_kept) {
            EXPECT_FALSE(fs::exists(scene.package / "temp_mpy"));
            EXPECT_NE(restored.out.find("temp_mpy (removed)"), std::string::npos) << restored.out;
            continue;
        }
        const test::Snapshot kept = test::snapshot(scene.package / "temp_mpy");
        EXPECT_EQ(kept.at("notes.txt").bytes, "a year of work");
        EXPECT_EQ(kept.at("lib/m9.mpy").bytes, "M\x06 of no source in the package");
        EXPECT_EQ(kept.at("lib/m5.mpy").bytes, "not a compiled file");
        EXPECT_EQ(kept.count("app.mpy") + kept.count("manifest.yml") + kept.count("manifest.mpy"),
                  0U)
            << "what the package makes again goes";
        EXPECT_NE(restored.out.find("temp_mpy: kept, it holds what the tool cannot tell from "
                                    "yours (temp_mpy/lib/m5.mpy, temp_mpy/lib/m9.mpy, "
                                    "temp_mpy/notes.txt)"),
                  std::string::npos)
            << restored.out;
    }
}

// The signature covers the journal's content, not the folder's path: a folder moved after a
// crash is still put back.
TEST(UntrustedJournal, AFolderMovedAfterACrashIsStillPutBack) {
    Scene scene;
    fs::remove(scene.package / "lib");
    write_file(scene.package / "temp_mpy" / "app.mpy", "M\x06 compiled");
    Journal journal;
    journal.temp_folder = "temp_mpy";
    write_journal(scene.package, journal);
    const fs::path moved = scene.temp / "moved" / "clock";
    fs::create_directories(moved.parent_path());
    fs::rename(scene.package, moved);

    const test::ProcessResult restored = tool({"restore", host::to_qstring(moved)});

    EXPECT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(restored.out, host::to_utf8(moved) + ": put back temp_mpy (removed)\n");
    EXPECT_FALSE(fs::exists(moved / "temp_mpy"));
    EXPECT_FALSE(fs::exists(moved / journal_name));
}

// A run writes no journal, so it needs no key: where none can be kept (no home folder, a
// read-only one), it bundles all the same, and makes no state folder.
TEST(UntrustedJournal, ARunNeedsNoKey) {
    Scene scene;
    write_file(scene.temp / "a file", "");
    const test::Snapshot package_before = test::snapshot(scene.package, test::Times::compared);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_STATE_HOME", host::to_qstring(scene.temp / "a file" / "state"));

    const test::ProcessResult bundled =
        test::run_process(host::from_utf8(KPA_BUNDLER),
                          {"bundle", host::to_qstring(scene.package), "-o",
                           host::to_qstring(scene.out / "clock.kpa")},
                          {}, wait_ms, environment);

    EXPECT_EQ(bundled.exit_code, 0) << bundled.err;
    EXPECT_EQ(test::snapshot(scene.package, test::Times::compared), package_before);
    EXPECT_TRUE(fs::is_regular_file(scene.out / "clock.kpa"));
}

#endif

}  // namespace
}  // namespace kpa::journal
