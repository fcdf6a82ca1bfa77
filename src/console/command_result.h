#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bundle/outcome.h"
#include "bundle/problem.h"
#include "console/arguments.h"

// What every command shares of how it ends: the exit statuses, the failure it reports, and its
// lines on the standard error.
namespace kpa::console {

inline constexpr int exit_done = 0;
inline constexpr int exit_problem = 1;
inline constexpr int exit_usage = 2;

inline constexpr std::string_view interrupted_text = "interrupted; the package folder is as it was";

Result failed(bundle::Problem failure, int exit_code = exit_problem);

// The exit status of a command that ran the bundler to `outcome`.
int command_exit_status(const bundle::Outcome& outcome);

// What a run that did not bundle told, with the file of the package it concerns.
bundle::Problem failure_of(const bundle::Outcome& outcome, const std::filesystem::path& folder,
                           const std::string& told);

// "kpa-bundler: TEXT" on the standard error, and the same after "error: " or "warning: ".
void say_line(const std::string& text);
void say_error(const std::string& text);
void say_warning(const std::string& text);

}  // namespace kpa::console
