#pragma once

#include <QString>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_plan.h"
#include "bundle/package_reader.h"
#include "bundle/work_folder.h"
#include "compiler/compiler.h"

// Where `check` compiles: copies of the package's sources in a work folder of its own outside the
// package, each made on the thread that compiles it, and each gone once nothing more is read of it.
namespace kpa::bundle {

// The work folder, its copies spread over a few folders (one directory's entries are made and
// removed one at a time), and never two whose names could be one file's on some host (they
// differ only in case or Unicode form, or share a stem and so an .mpy) in one folder.
class CheckFolder {
public:
    // Throws Error when it cannot be made, or when the temporary folder lies inside the package.
    CheckFolder(const std::filesystem::path& package_folder, std::size_t spread);

    // Where the `index`th file, named `name`, is to be written. Throws Error when a folder cannot
    // be made.
    std::filesystem::path place(const std::filesystem::path& name, std::size_t index);

private:
    WorkFolder work_;
    std::size_t spread_;
    std::vector<std::set<QString>> folders_;  // the twin keys of the names in each
};

// One file the check compiles.
struct CheckCopy {
    std::filesystem::path path;
    // The source it is a copy of, with `preface` first; none for a file written beforehand.
    const PlanEntry* entry = nullptr;
    std::string_view preface = {};
    // Set on the compile's thread, read once its result is taken: why the source could not be
    // read, and whether its text holds a float literal (else the copy and its .mpy are gone).
    std::optional<std::string> unreadable = std::nullopt;
    bool float_literals = false;
};

// Makes each copy just before `inner` compiles it, so that the copies are made as many at once as
// the compiles. A source that cannot be read as the inspection found it is not compiled: its
// result is a failure, and its copy's `unreadable` says why. Otherwise as `inner`.
class CopyingCompiler final : public compiler::Compiler {
public:
    // `copies` and `package` must outlive it; a compile is asked only for a copy's path.
    CopyingCompiler(compiler::Compiler& inner, const PackageReader& package,
                    std::vector<CheckCopy>& copies);

    unsigned jobs() const override { return inner_.jobs(); }
    std::size_t lookahead() const override { return inner_.lookahead(); }
    void check_ready() const override { inner_.check_ready(); }
    void tend() override { inner_.tend(); }
    void warm_up() override { inner_.warm_up(); }
    void release() override { inner_.release(); }
    void on_tend_wanted(std::function<void()> wake) override {
        inner_.on_tend_wanted(std::move(wake));
    }
    compiler::CompileResult compile(const std::filesystem::path& source,
                                    const compiler::CompileStop& stop) override;
    std::filesystem::path program() const override { return inner_.program(); }
    bool carried() const override { return inner_.carried(); }
    std::string notice() const override { return inner_.notice(); }

private:
    compiler::Compiler& inner_;
    const PackageReader& package_;
    std::vector<CheckCopy>& copies_;
    std::map<std::filesystem::path, std::size_t> index_;
};

}  // namespace kpa::bundle
