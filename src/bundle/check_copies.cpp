/*
 * Gives each source to be checked a place of its own in numbered subfolders, and compiles it there
 * instead of in the package. A copy's file is written only when its compile begins, and is deleted
 * after a successful one unless it holds a float literal. What happened is left in the `CheckCopy`
 * itself, found again by its path.
 */
#include "bundle/check_copies.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "bundle/float_literals.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// Drops the ending and evens out case and Unicode composition, so Main.py and main.mpy share the
// key "main" and are kept in separate folders.
QString twin_key(const fs::path& name) {
    return host::to_qstring(name.stem()).normalized(QString::NormalizationForm_C).toCaseFolded();
}

// As the notes read it: a source far larger than any a device holds has no note, and is not read
// for one.
bool holds_float_literal(const fs::path& copy) {
    // A file of exactly this size is still read; one byte more is not.
    constexpr std::uintmax_t largest_read = 64 * 1024 * 1024;
    std::error_code unknown;
    if (const std::uintmax_t size = fs::file_size(copy, unknown); unknown || size > largest_read) {
        return false;
    }
    try {
        return !float_literals(host::read_file_bytes(copy, largest_read)).empty();
    } catch (const host::Error&) {
        return false;
    }
}

}  // namespace

// At least 1, since `place` divides by it.
CheckFolder::CheckFolder(const fs::path& package_folder, std::size_t spread)
    : work_(package_folder), spread_(std::max<std::size_t>(spread, 1)) {}

fs::path CheckFolder::place(const fs::path& name, std::size_t index) {
    const QString key = twin_key(name);
    // With a spread of 4, index 6 starts at folder 2 and moves on to 3, 4 and so on while the key
    // is taken. It ends at the latest in a new, empty folder.
    for (std::size_t folder = index % spread_;; ++folder) {
        while (folders_.size() <= folder) {
            const fs::path made = work_.path() / std::to_string(folders_.size());
            std::error_code error;
            fs::create_directory(made, error);
            if (error) {
                throw host::Error("Cannot create the folder " + host::to_utf8(made) + ": " +
                                  error.message());
            }
            folders_.emplace_back();
        }
        if (folders_[folder].insert(key).second) {
            return work_.path() / std::to_string(folder) / name;
        }
    }
}

CopyingCompiler::CopyingCompiler(compiler::Compiler& inner, const PackageReader& package,
                                 std::vector<CheckCopy>& copies)
    : inner_(inner), package_(package), copies_(copies) {
    for (std::size_t index = 0; index < copies_.size(); ++index) {
        // Filled once from the paths as they are now; of two equal paths the first is kept.
        index_.emplace(copies_[index].path, index);
    }
}

compiler::CompileResult CopyingCompiler::compile(const fs::path& source,
                                                 const compiler::CompileStop& stop) {
    // A source that is not among the copies throws here.
    CheckCopy& copy = copies_[index_.at(source)];
    // A copy without an entry is compiled as it stands, and is never filled or deleted here.
    if (copy.entry != nullptr) {
        try {
            package_.copy(*copy.entry, copy.path, copy.preface);
        } catch (const host::FolderError& cannot_read) {
            copy.unreadable = "Cannot read it: " + cannot_read.reason();
            // The inner compiler is not run; the reason stands in for its output.
            return {false, *copy.unreadable, {}, {}};
        }
    }
    compiler::CompileResult result = inner_.compile(source, stop);
    if (result.succeeded && copy.entry != nullptr) {
        copy.float_literals = holds_float_literal(copy.path);
        if (!copy.float_literals) {
            std::error_code ignored;
            // A failed removal is ignored, so it does not change the compile's result.
            fs::remove(copy.path, ignored);
            fs::remove(fs::path(copy.path).replace_extension(".mpy"), ignored);
        }
    }
    return result;
}

}  // namespace kpa::bundle
