#pragma once

// The command line: `kpa-bundler COMMAND FOLDER [OPTIONS]` without a window system.
namespace kpa::console {

// Runs the command that argv names and returns the process's exit status: 0 done, 1 the package
// has a problem or the run failed, 2 the command line is wrong.
int run_command_line(int argc, char** argv);

}  // namespace kpa::console
