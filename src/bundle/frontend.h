#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/problem.h"

// What the run asks of whoever speaks to the user: the desktop dialogs (src/ui), the console, or a
// scripted stand-in in tests. Every call but the progress ones blocks until the user has answered.
namespace kpa::bundle {

struct FileType {
    std::string label;    // "KPA files"
    std::string pattern;  // "*.kpa"
};

class Frontend {
public:
    virtual ~Frontend() = default;

    // Brings up whatever owns the dialogs.
    virtual void start() = 0;

    // Empty when the user cancels.
    virtual std::filesystem::path choose_folder(const std::string& title) = 0;

    // Empty when the user cancels. A name typed without an extension gets `default_extension`.
    // The chooser opens in `initial_folder` with `initial_file` proposed.
    virtual std::filesystem::path choose_save_path(const std::string& title,
                                                   const std::string& default_extension,
                                                   const std::vector<FileType>& file_types,
                                                   const std::string& initial_file,
                                                   const std::filesystem::path& initial_folder) = 0;

    // The save path when it is known before the run starts (the command line's), so that one the
    // run would refuse is refused before anything is compiled; empty where the chooser asks later.
    virtual std::filesystem::path given_save_path() const { return {}; }

    // Whether folders of the save path that do not exist are made (a script names a new dist/),
    // rather than the path refused.
    virtual bool makes_save_folders() const { return false; }

    virtual void show_warning(const std::string& title, const std::string& text) = 0;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;

    // An error notice about one problem: `lead` ("Error converting "), then the problem's file
    // and message. By default show_error with them as one text.
    virtual void show_problem(const std::string& title, const std::string& lead,
                              const Problem& problem);

    // What the user may want to know that is no problem: all of a run's at once. Shown by
    // default as one information notice, a line each ("app.py:3: ...").
    virtual void show_notes(const std::vector<Problem>& notes);

    // What the package holds that should not ship (or file rules that do nothing), all at once,
    // before anything is compiled: the likely secrets first, then the warnings. Returns why the run
    // stops, or nothing to go on. Shown by default as one warning notice that lists them, asking
    // whether to bundle anyway (the default answer is not to when a secret is listed).
    virtual std::optional<std::string> show_package_warnings(const std::vector<Problem>& secrets,
                                                             const std::vector<Problem>& warnings);

    // The notice of show_package_warnings: `text` with "Bundle anyway" and "Cancel bundling", the
    // latter the default when `cancel_by_default`. True to bundle. By default a warning notice
    // that bundles once closed.
    virtual bool ask_bundle_anyway(const std::string& title, const std::string& text,
                                   bool cancel_by_default);

    // The inspection's problems when its errors end the run before anything in the folder
    // changes; the run then tells the end the first error makes, in its own notice. By default
    // nothing more is shown; a console lists every problem.
    virtual void show_package_errors(const std::vector<Problem>& /*errors*/,
                                     const std::vector<Problem>& /*secrets*/,
                                     const std::vector<Problem>& /*warnings*/) {}

    // `message_text` (which ends in "please visit: ") above a link to the manifest documentation.
    virtual void show_custom_messagebox(const std::string& message_text) = 0;

    // Long work between dialogs: what is being done, the file at hand, files done of files in all.
    virtual void begin_progress(const std::string& title) = 0;
    virtual void update_progress(const std::string& current_file, std::size_t done,
                                 std::size_t total) = 0;
    virtual void end_progress() = 0;

    // The run's lines for a terminal, each text as it came (line ends included): the archive's
    // progress lines and the compiler's own output, and the compiler's diagnostics. The run never
    // writes to the process's streams itself: the front-end decides where these go.
    virtual void show_output(const std::string& text) = 0;
    virtual void show_diagnostics(const std::string& text) = 0;

    // Whether the compiler's own output reaches the user as it comes (on a console's standard
    // error); then a compile error's notice leaves out the lines already shown.
    virtual bool shows_compiler_output() const { return false; }

    // How many sources the user wants compiled at once; 0 leaves it to the tool (one for each
    // processor, up to where more stop helping).
    virtual unsigned compile_jobs() const { return 0; }

    // Whether sources compiled before are taken from the user's compile cache (and what compiles
    // is kept there), rather than compiled again.
    virtual bool uses_compile_cache() const { return true; }

    // The longest one compile may take before it is ended and its source fails, in place of the
    // tool's own limit by the source's size; none keeps that. No user sets it: it lets tests meet
    // a compiler that never ends without waiting a minute.
    virtual std::optional<std::chrono::milliseconds> compile_time_limit() const {
        return std::nullopt;
    }

    // Whether the user has asked, since begin_progress, for the work to stop. Where there is no
    // way to ask (a console), never.
    virtual bool cancel_requested() { return false; }

protected:
    Frontend() = default;
    Frontend(const Frontend&) = default;
    Frontend& operator=(const Frontend&) = default;
};

// The manifest documentation page the help links to.
std::string manifest_help_url();

}  // namespace kpa::bundle
