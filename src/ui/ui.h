#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bundle/frontend.h"
#include "bundle/problem.h"

// The desktop dialogs, in Qt Widgets (qt_ui.cpp). Each call blocks until the user has answered.
// QtFrontend (qt_frontend.h) hands them to the run.
namespace kpa::ui {

using bundle::FileType;
using bundle::manifest_help_url;

// Brings up the hidden main window that owns the dialogs.
void start_user_interface();

// Empty when the user cancels. The chooser opens in `initial_folder` when one is given, with its
// entry `selected` (a name in it) chosen when one is given.
std::filesystem::path choose_folder(const std::string& title,
                                    const std::filesystem::path& initial_folder = {},
                                    const std::filesystem::path& selected = {});

// The size the save chooser opens at (within the screen): its columns all show.
inline constexpr int save_chooser_width = 900;
inline constexpr int save_chooser_height = 560;

// Empty when the user cancels. A name typed without an extension gets `default_extension`. The
// chooser opens in `initial_folder` when one is given.
std::filesystem::path choose_save_path(const std::string& title,
                                       const std::string& default_extension,
                                       const std::vector<FileType>& file_types,
                                       const std::string& initial_file,
                                       const std::filesystem::path& initial_folder = {});

void show_warning(const std::string& title, const std::string& text);
void show_info(const std::string& title, const std::string& text);
void show_error(const std::string& title, const std::string& text);

// An error notice laid out from `problem`'s fields: `lead`, its file in bold, its message.
void show_problem(const std::string& title, const std::string& lead,
                  const bundle::Problem& problem);

// An information notice of `notes`, laid out from their fields, a line each.
void show_notes(const std::vector<bundle::Problem>& notes);

// A warning notice with "Bundle anyway" and "Cancel bundling", the latter the default when
// `cancel_by_default`. True for "Bundle anyway"; Escape, closing it and a stop signal cancel.
bool ask_bundle_anyway(const std::string& title, const std::string& text, bool cancel_by_default);

// That notice for what should not ship, laid out from the problems' fields: the likely secrets,
// then the warnings; Cancel is the default when a secret is listed. True to bundle.
bool ask_package_warnings(const std::vector<bundle::Problem>& secrets,
                          const std::vector<bundle::Problem>& warnings);

// The "Warning" help window: `message_text` above a link to the manifest documentation.
void show_custom_messagebox(const std::string& message_text);

// Long work between dialogs. A small window ("Bundling clock…", the current file, files done of
// files in all, and Cancel) appears only once the work has lasted more than progress_delay, and is
// gone when end_progress is called or the next chooser or notice opens.
// Quick work shows no window at all.
inline constexpr std::chrono::milliseconds progress_delay{500};
void begin_progress(const std::string& title);
void update_progress(const std::string& current_file, std::size_t done, std::size_t total);
void end_progress();
// Whether Cancel has been pressed since begin_progress.
bool progress_cancelled();
// What the work's time is read from: the steady clock, or a test's own clock that it moves on
// itself; an empty one puts the steady clock back.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
void set_progress_clock(ProgressClock clock);

// A stop signal (see host/host.h) closes whichever chooser, notice or help window is open, as
// its Cancel or close button would, so that the run can reach its next safe point.

}  // namespace kpa::ui
