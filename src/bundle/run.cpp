#include "bundle/run.h"

#include <exception>
#include <iostream>
#include <utility>

#include "bundle/build_bundle.h"
#include "bundle/manifest.h"
#include "bundle/paths.h"
#include "ui/ui.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const char* const see_documentation =
    "For the content and required fields of manifest.yml, please visit: ";

void run() {
    ui::start_user_interface();

    const fs::path folder_path = ui::choose_folder("Select folder to bundle");
    const std::string file_name = package_file_name(folder_path);
    if (folder_path.empty()) {
        ui::show_warning("Warning", "No folder selected");
        return;
    }

    if (!fs::exists(folder_path / "__init__.py") && !fs::exists(folder_path / "__init__.mpy")) {
        ui::show_warning("Warning", "Missing required file __init__.py");
        return;
    }

    const fs::path manifest_path = folder_path / "manifest.yml";
    if (!fs::exists(manifest_path)) {
        ui::show_custom_messagebox(std::string("Missing manifest.yml.\n") + see_documentation);
        return;
    }

    ManifestValue manifest;
    try {
        manifest = load_manifest(manifest_path);
    } catch (const std::exception& error) {
        ui::show_error("Error", std::string("Cannot read manifest.yml: ") + error.what());
        return;
    }

    const auto [is_valid, error_message] = validate_manifest(manifest);
    if (!is_valid) {
        ui::show_custom_messagebox(error_message);
        return;
    }

    build_bundle(folder_path, file_name, manifest);
}

// The last resort: the user hears of the failure even if the notice itself fails.
void report_uncaught(const std::string& description) {
    try {
        ui::show_error("Error", description);
    } catch (const std::exception& error) {
        std::cerr << description << "\n" << error.what() << "\n";
    } catch (...) {
        std::cerr << description << "\n";
    }
}

}  // namespace

std::string package_file_name(const fs::path& folder_path) {
    const fs::path last = folder_path.has_filename() ? folder_path : folder_path.parent_path();
    return to_utf8(last.filename());
}

void main() {
    try {
        run();
    } catch (const std::exception& error) {
        report_uncaught(error.what());
    } catch (...) {
        report_uncaught("Unexpected error");
    }
}

}  // namespace kpa::bundle
