#include "bundle/work_folder.h"

#include <system_error>

#include "host/error.h"
#include "host/paths.h"
#include "host/private_folder.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

fs::path user_temp_folder() {
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    if (error) {
        throw Error("Cannot find the temporary folder to compile in: " + error.message() +
                    "; set TMPDIR to a folder of yours");
    }
    return folder;
}

fs::path real(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? comparable_path(path) : resolved;
}

}  // namespace

WorkFolder::WorkFolder(const fs::path& package_folder, const std::optional<fs::path>& temp_dir) {
    const fs::path parent = temp_dir ? *temp_dir : user_temp_folder();
    if (is_within(real(parent), real(package_folder))) {
        throw Error("The temporary folder " + to_utf8(parent) +
                    " lies inside the package folder, where the run compiles nothing; set TMPDIR "
                    "to a folder outside it and bundle again");
    }
    const std::optional<fs::path> made = make_private_folder(parent, work_folder_prefix);
    if (!made) {
        throw Error("Cannot make a folder only you may enter in " + to_utf8(parent) +
                    " to compile in; set TMPDIR to a folder of yours and bundle again");
    }
    path_ = *made;
}

WorkFolder::~WorkFolder() {
    // Links in it are removed, never followed.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace kpa::bundle
