#pragma once

#include <string_view>

#include "host/host.h"

// The words the tool says to the user and the names it gives to files, each written once. Tests
// take them from here too, so a text changed here is changed everywhere.
namespace kpa::texts {

// Files and folders of a package.
inline constexpr std::string_view initialiser_file = "__init__.py";
inline constexpr std::string_view compiled_initialiser_file = "__init__.mpy";
inline constexpr std::string_view manifest_file = "manifest.yml";
inline constexpr std::string_view module_file = "manifest.py";
inline constexpr std::string_view module_output_file = "manifest.mpy";
inline constexpr std::string_view work_folder = "temp_mpy";
inline constexpr std::string_view archive_extension = ".kpa";
// What a run keeps in the package folder while it changes it: the record of what to put back, the
// same while it is being written, and (Windows only) the lock file. Never compiled nor archived.
inline constexpr std::string_view journal_file = ".kpa-bundler-journal";
inline constexpr std::string_view journal_temp_file = ".kpa-bundler-journal.new";
inline constexpr std::string_view lock_file = host::windows_lock_file;
// The archive while it is written, beside the save path: its name, a dot, a random token, this.
inline constexpr std::string_view archive_part_suffix = ".kpa-part";
// Where a package's own x.mpy waits while x.py is compiled: "." + name + this.
inline constexpr std::string_view set_aside_suffix = ".kpa-aside";
// A file the run or the restore rewrites is written beside it under this suffix, then renamed.
inline constexpr std::string_view replace_suffix = ".kpa-new";

// Titles.
inline constexpr std::string_view warning_title = "Warning";
inline constexpr std::string_view error_title = "Error";
inline constexpr std::string_view success_title = "Success";
inline constexpr std::string_view restored_title = "Folder restored";
inline constexpr std::string_view note_title = "Note";

// Before the build: what should not ship, listed once.
inline constexpr std::string_view package_warnings_intro =
    "This package holds what should not ship:\n";
inline constexpr std::string_view package_warnings_advice =
    "Delete them, or leave them out with the files section of manifest.yml, or bundle them "
    "anyway.";
inline constexpr std::string_view package_secrets_advice =
    "What looks like a secret would be published with the archive: leave it out with the files "
    "section of manifest.yml, or bundle anyway if it is meant to ship.";
inline constexpr std::string_view bundle_anyway_button = "Bundle anyway";
inline constexpr std::string_view cancel_bundling_button = "Cancel bundling";
inline constexpr std::string_view secrets_refusal =
    "Not bundled: the package holds what looks like a secret; leave it out with the manifest's "
    "files section, or give --allow-secrets if it is meant to ship";
// Ends the message of a warning about a file that should not ship.
inline constexpr std::string_view shipping_advice_suffix =
    ": it should not ship; delete it or leave it out with the manifest's files section";
// Ends the message of a likely secret.
inline constexpr std::string_view secret_advice_suffix =
    ": leave it out with the manifest's files section, or give --allow-secrets if it is meant to "
    "ship";
// Starts the error about an `attributes` key that the manifest module cannot define.
inline constexpr std::string_view attribute_key_prefix = "The attribute key ";
inline constexpr std::string_view strict_refusal =
    "Not bundled: the package has warnings, and --strict makes them fail the run";

// The start of a run.
inline constexpr std::string_view choose_folder_title = "Select folder to bundle";
inline constexpr std::string_view no_folder_selected = "No folder selected";
inline constexpr std::string_view missing_initialiser = "Missing required file __init__.py";
inline constexpr std::string_view missing_manifest = "Missing manifest.yml";
// The loader's message that follows names the file, with the line and column where it has them.
inline constexpr std::string_view cannot_read_manifest = "Cannot read ";
// A folder holding a journal: runs of this version write none.
inline constexpr std::string_view unfinished_run =
    "An interrupted run of an earlier version of kpa-bundler left this folder changed (its "
    "journal is here); `kpa-bundler restore` puts the folder back";
inline constexpr std::string_view folder_busy =
    "Another run is bundling this folder; wait for it to end and bundle again";
// Followed by what was put back.
inline constexpr std::string_view recovered_prefix =
    "An earlier run on this folder was interrupted and has been undone: ";

// The build phase.
inline constexpr std::string_view save_title = "Save bundled file";
inline constexpr std::string_view archive_file_type = "KPA files";
inline constexpr std::string_view archive_pattern = "*.kpa";
inline constexpr std::string_view no_save_path = "No save path selected";
inline constexpr std::string_view cancelled = "Bundling cancelled";
inline constexpr std::string_view cancel_button = "Cancel";
inline constexpr std::string_view bundled_as = "Folder successfully bundled as ";
inline constexpr std::string_view bundling_failed = "Error during bundling: ";
inline constexpr std::string_view converting_failed = "Error converting ";
// Below the diagnostic of the compiler the tool carries, which is an older MicroPython's: it
// explains a SyntaxError on code that a newer MicroPython accepts.
inline constexpr std::string_view carried_compiler_prefix = "(compiled by the mpy-cross of ";
inline constexpr std::string_view carried_compiler_suffix = ": sources must use its syntax)";
inline constexpr std::string_view progress_title_prefix = "Bundling ";
inline constexpr std::string_view progress_title_suffix = "\u2026";

// The manifest's checks.
inline constexpr std::string_view missing_field_prefix = "Missing required field: ";
// Ends with a blank: the help window's link stands right below it and ends the sentence.
inline constexpr std::string_view see_documentation =
    "For the content and required fields of manifest.yml, please visit: ";

// The help window.
inline constexpr std::string_view help_window_title = "Warning";
inline constexpr std::string_view help_link_text = "Manifest.yml Requirements";
inline constexpr std::string_view ok_button = "OK";

}  // namespace kpa::texts
