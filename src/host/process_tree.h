#pragma once

#include <QProcess>
#include <string>

// A child process and whatever it starts, held as one tree that end_process_group ends. POSIX: a
// process group the child leads; Windows: a job object that ends every process in it once the
// tool's handle to it closes, however the tool ends.
namespace kpa::host {

// Before `process` starts. With `tie_to_tool`, the child ends when the tool does (on Windows every
// tree is). A non-empty `folder` (a path's own bytes) is the child's working directory, for
// sources whose path Qt cannot pass on (POSIX).
void prepare_process_tree(QProcess& process, bool tie_to_tool, const std::string& folder = {});

// Once `process` has started, before anything else: on Windows, where it starts suspended, it is
// put in its job object and let run.
void hold_process_tree(QProcess& process);

}  // namespace kpa::host
