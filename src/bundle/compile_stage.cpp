#include "bundle/compile_stage.h"

#include <string.h>

#include <QProcess>
#include <QUuid>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/compile_server.h"
#include "bundle/error.h"
#include "bundle/mpy_cross_locator.h"
#include "bundle/paths.h"
#include "ui/ui.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const std::string source_suffix = ".py";
const std::string compiled_suffix = ".mpy";

std::string name_of(const fs::path& path) { return to_utf8(path.filename()); }

bool is_source(const std::string& name) { return name.ends_with(source_suffix); }

std::string compiled_name(const std::string& source_name) {
    return source_name.substr(0, source_name.size() - source_suffix.size()) + compiled_suffix;
}

bool exists_here(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

struct Listing {
    std::vector<fs::path> files;    // everything that is not a directory, in listing order
    std::vector<fs::path> folders;  // real directories only; links to directories are left out
};

// None when the directory cannot be listed to its end.
std::optional<Listing> list_folder(const fs::path& folder) {
    Listing listing;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) {
            listing.files.push_back(it->path());
        } else if (!it->is_symlink(kind_error)) {
            listing.folders.push_back(it->path());
        }
    }
    if (error) {
        return std::nullopt;
    }
    return listing;
}

void create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw Error("Cannot create the folder " + to_utf8(folder) + ": " + error.message());
    }
}

void copy_with_permissions(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (!error) {
        const fs::perms permissions = fs::status(from, error).permissions();
        if (!error) {
            fs::permissions(to, permissions, error);
        }
    }
    if (error) {
        throw Error("Cannot copy " + to_utf8(from) + " to " + to_utf8(to) + ": " + error.message());
    }
}

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error == std::errc::cross_device_link) {
        copy_with_permissions(from, to);
        fs::remove(from, error);
    }
    if (error) {
        throw Error("Cannot move " + to_utf8(from) + " to " + to_utf8(to) + ": " + error.message());
    }
}

// A package's own x.mpy beside x.py would be overwritten by the compiler and then carried off to
// the work folder; it waits under a unique name until the compile is over.
class SetAside {
public:
    explicit SetAside(fs::path path) : path_(std::move(path)) {
        if (!exists_here(path_)) {
            return;
        }
        const std::string tag = QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
        aside_ = path_.parent_path() / from_utf8("." + name_of(path_) + ".kpa-aside-" + tag);
        move_file(path_, aside_);
    }
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;
    ~SetAside() {
        if (!aside_.empty()) {
            std::error_code ignored;
            fs::rename(aside_, path_, ignored);
        }
    }

    void restore() {
        if (!aside_.empty()) {
            const fs::path aside = std::exchange(aside_, {});
            move_file(aside, path_);
        }
    }

private:
    fs::path path_;
    fs::path aside_;
};

std::string describe_end(const fs::path& mpy_cross, bool crashed, int code) {
    const std::string compiler = to_utf8(mpy_cross);
    if (!crashed) {
        return compiler + " ended with exit status " + std::to_string(code);
    }
#ifdef _WIN32
    return compiler + " crashed with exception code 0x" +
           QString::number(static_cast<unsigned>(code), 16).toUpper().toStdString();
#else
    const char* name = ::strsignal(code);
    return compiler + " was ended by signal " + std::to_string(code) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
#endif
}

std::string diagnostic_text(const QByteArray& bytes) {
    QString text = QString::fromLocal8Bit(bytes);
    text.replace("\r\n", "\n");
    while (!text.isEmpty() && text.back().isSpace()) {
        text.chop(1);
    }
    return text.toStdString();
}

// Runs the compiler on one source in the tool's own working directory, its standard output and
// input the tool's, its standard error passed on as it arrives. Returns the failure's
// description, or none after exit status 0.
std::optional<std::string> compile_one(const fs::path& mpy_cross, const fs::path& source,
                                       const QProcessEnvironment& environment) {
    QProcess process;
    process.setProgram(to_qstring(mpy_cross));
    process.setArguments({to_qstring(source)});
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    QByteArray diagnostics;
    const auto pass_on = [&process, &diagnostics] {
        const QByteArray chunk = process.readAllStandardError();
        std::cerr.write(chunk.constData(), chunk.size());
        std::cerr.flush();
        diagnostics += chunk;
    };
    QObject::connect(&process, &QProcess::readyReadStandardError, pass_on);

    std::cout.flush();
    process.start();
    if (!process.waitForStarted(-1)) {
        throw Error("Cannot start the compiler " + to_utf8(mpy_cross) + ": " +
                    process.errorString().toStdString());
    }
    if (!process.waitForFinished(-1) && process.state() != QProcess::NotRunning) {
        const std::string reason = process.errorString().toStdString();
        process.kill();
        process.waitForFinished(-1);
        throw Error("Lost the compiler " + to_utf8(mpy_cross) + " while it compiled " +
                    to_utf8(source) + ": " + reason);
    }
    pass_on();

    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    if (!crashed && process.exitCode() == 0) {
        return std::nullopt;
    }
    std::string description = describe_end(mpy_cross, crashed, process.exitCode());
    const std::string lines = diagnostic_text(diagnostics);
    if (!lines.empty()) {
        description += ":\n" + lines;
    }
    return description;
}

// True when the file has been handled, false after a compiler failure has been shown.
bool convert_file(const fs::path& mpy_cross, const fs::path& file, const fs::path& out_folder,
                  CompileServer& server) {
    const std::string name = name_of(file);
    if (!is_source(name)) {
        create_folder(out_folder);
        copy_with_permissions(file, out_folder / file.filename());
        return true;
    }
    const fs::path compiled = file.parent_path() / from_utf8(compiled_name(name));
    SetAside package_own(compiled);
    if (const auto failure = compile_one(mpy_cross, file, server.environment())) {
        package_own.restore();
        ui::show_error("Error", "Error converting " + to_utf8(file) + ": " + *failure);
        return false;
    }
    if (exists_here(compiled)) {
        create_folder(out_folder);
        move_file(compiled, out_folder / compiled.filename());
    }
    package_own.restore();
    return true;
}

struct Pending {
    fs::path folder;
    fs::path relative;
};

struct Job {
    fs::path file;
    fs::path out_folder;
};

// The whole walk, before anything is compiled, so that progress can say how many files there are.
// Depth first and top-down: a folder's files, then each of its subfolders in listing order.
std::vector<Job> plan_walk(const fs::path& source_root, const fs::path& target_root,
                           const std::optional<fs::path>& excluded) {
    std::vector<Job> jobs;
    std::vector<Pending> pending{{source_root, {}}};
    while (!pending.empty()) {
        const Pending current = std::move(pending.back());
        pending.pop_back();
        if (excluded && is_within(current.folder, *excluded)) {
            continue;
        }
        const std::optional<Listing> listing = list_folder(current.folder);
        if (!listing) {
            continue;
        }
        const fs::path out_folder =
            current.relative.empty() ? target_root : target_root / current.relative;

        std::set<std::string> sources;
        for (const fs::path& file : listing->files) {
            if (is_source(name_of(file))) {
                sources.insert(compiled_name(name_of(file)));
            }
        }
        for (const fs::path& file : listing->files) {
            // x.mpy beside x.py stays in the package; only the fresh build of x.py may land.
            if (!sources.contains(name_of(file))) {
                jobs.push_back({file, out_folder});
            }
        }
        for (auto it = listing->folders.rbegin(); it != listing->folders.rend(); ++it) {
            pending.push_back({*it, current.relative / it->filename()});
        }
    }
    return jobs;
}

}  // namespace

bool convert_py_to_mpy(const fs::path& src_folder, const fs::path& dst_folder,
                       const fs::path& exclude_folder, const Progress& progress) {
    return convert_py_to_mpy(src_folder, dst_folder, exclude_folder, current_host(),
                             get_base_path(), progress);
}

bool convert_py_to_mpy(const fs::path& src_folder, const fs::path& dst_folder,
                       const fs::path& exclude_folder, const HostIdentity& host,
                       const fs::path& base_path, const Progress& progress) {
    const fs::path mpy_cross = mpy_cross_executable_for(host, base_path);
    const std::optional<fs::path> excluded =
        exclude_folder.empty() ? std::nullopt : std::optional(comparable_path(exclude_folder));
    const std::vector<Job> jobs =
        plan_walk(comparable_path(src_folder), comparable_path(dst_folder), excluded);
    CompileServer server(mpy_cross);
    for (std::size_t done = 0; done < jobs.size(); ++done) {
        if (progress) {
            progress(jobs[done].file, done, jobs.size());
        }
        if (!convert_file(mpy_cross, jobs[done].file, jobs[done].out_folder, server)) {
            return false;
        }
    }
    return true;
}

}  // namespace kpa::bundle
