/*
 * Sets up a starting package: it resolves the given folder, refuses a name that archive entries
 * cannot carry, makes the folder if it is absent and writes two files from the templates. Both
 * file names are looked up before the first write, so one clash stops the whole run. An Undo
 * object records what gets made and removes it on an early return, until keep() is called. The
 * finished folder is then inspected, and errors found there set the exit code.
 */
#include "console/init_command.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "bundle/bundle_plan.h"
#include "bundle/package_review.h"
#include "bundle/run.h"
#include "console/command_result.h"
#include "console/manifest_template.h"
#include "console/problem_output.h"
#include "console/terminal_text.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using host::Error;
using host::to_utf8;

// `name` only views its text, which must outlive the struct; `content` is owned.
struct NewFile {
    std::string_view name;
    std::string content;
};

// Writes `content` to a file that must not exist yet (nothing is followed or replaced: a link
// there counts as in the way). Throws Error naming the file.
void write_new_file(const fs::path& path, const std::string& content) {
    // Builds the error when called, not here, so the reason comes from the errno of the step that
    // has just failed.
    const auto fail = [&path] {
        return Error("Cannot write " + manifest::shown_text(to_utf8(path)) + ": " +
                     host::errno_reason());
    };
    host::FileHandle file = host::open_file(path, "wbx");
    if (!file) {
        throw fail();
    }
    // A short write need not set errno, so it is cleared first to keep a stale reason out of the
    // message.
    errno = 0;
    if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
        std::fflush(file.get()) != 0) {
        throw fail();
    }
    errno = 0;
    // Buffered data can still fail to reach the file at close, so this result counts too.
    // release() gives up ownership first, or the handle would close the file a second time.
    if (std::fclose(file.release()) != 0) {
        throw fail();
    }
}

// Takes back what this run made when a later step fails, so that a failed init leaves nothing.
class Undo {
public:
    ~Undo() {
        if (done_) {
            return;
        }
        std::error_code ignored;
        // Newest first: fs::remove takes a folder only when it is empty, so the files must go
        // before the folder that holds them.
        for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
            fs::remove(*made, ignored);
        }
    }
    void made(const fs::path& path) { made_.push_back(path); }
    void keep() { done_ = true; }

private:
    std::vector<fs::path> made_;
    bool done_ = false;
};

// Told, and the failure of the command.
Result refused(const std::string& message) {
    say_error(message);
    return failed(bundle::Problem{message, {}, {}, {}, {}});
}

}  // namespace

Result init_command(const Invocation& invocation, const fs::path& given) {
    (void)invocation;
    const fs::path folder = bundle::real_package_folder(given);
    const std::string shown_folder = manifest::shown_text(to_utf8(given));
    const std::string name = bundle::package_file_name(folder);
    if (!manifest::is_utf8(name)) {
        return refused(shown_folder +
                       ": the folder's name is not UTF-8, which an "
                       "archive's entry names must be");
    }
    for (const bundle::NameFault& fault : bundle::name_faults(name)) {
        if (fault.breaks) {
            return refused(shown_folder + ": the folder's name " + fault.reason +
                           ", and an archive's entries are named after it; nothing was "
                           "written");
        }
    }
    Undo undo;
    std::error_code error;
    // Looks at the entry itself: a link at this path, even one to a folder, ends in "not a folder"
    // below.
    const fs::file_status status = fs::symlink_status(folder, error);
    if (!fs::exists(status)) {
        // Makes one level only, so the parent must exist. A false result without an error means
        // that a folder turned up after the status was read.
        if (!fs::create_directory(folder, error) || error) {
            return refused("Cannot make the folder " + shown_folder + ": " +
                           (error ? error.message() : "it appeared meanwhile"));
        }
        undo.made(folder);
    } else if (!fs::is_directory(status)) {
        return refused(shown_folder + ": not a folder");
    }

    const std::vector<NewFile> files = {
        {texts::initialiser_file, initialiser_template(name)},
        {texts::manifest_file, manifest_template(name)},
    };
    std::string in_the_way;
    for (const NewFile& file : files) {
        if (host::entry_exists(folder / host::from_utf8(file.name))) {
            in_the_way += (in_the_way.empty() ? "" : " and ") + std::string(file.name);
        }
    }
    if (!in_the_way.empty()) {
        return refused(shown_folder + " already holds " + in_the_way + "; nothing was written");
    }
    try {
        for (const NewFile& file : files) {
            const fs::path path = folder / host::from_utf8(file.name);
            write_new_file(path, file.content);
            undo.made(path);
        }
    } catch (const Error& failure) {
        return refused(std::string(failure.what()) + "; nothing was written");
    }
    // From here on the files stay, even if the inspection finds errors and the command returns 1.
    undo.keep();

    // The warnings `check` gives, such as a folder name that cannot be imported.
    const bundle::Inspection inspection = bundle::inspect_package(folder);
    for (const bundle::Problem& warning : inspection.warnings) {
        std::cerr << "kpa-bundler: warning: " << terminal_text(describe(warning)) << "\n";
    }
    for (const bundle::Problem& failure : inspection.errors) {
        std::cerr << "kpa-bundler: error: " << terminal_text(describe(failure)) << "\n";
    }
    std::cerr.flush();
    return {inspection.errors.empty() ? 0 : 1,
            manifest::shown_text(to_utf8(folder)) + ": wrote " +
                std::string(texts::initialiser_file) + " and " + std::string(texts::manifest_file) +
                "; replace what is marked " + std::string(placeholder_mark) + " in " +
                std::string(texts::manifest_file) + "\n",
            {}};
}

}  // namespace kpa::console
