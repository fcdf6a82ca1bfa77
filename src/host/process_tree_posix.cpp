#include "host/host.h"
#include "host/process_tree.h"

namespace kpa::host {

void prepare_process_tree(QProcess& process, bool tie_to_tool, const std::string& folder) {
    process.setChildProcessModifier([tie_to_tool, folder] {
        if (tie_to_tool) {
            tie_child_to_parent();
        }
        lead_own_process_group();
        if (!folder.empty()) {
            enter_folder(folder);
        }
    });
}

// The child did it all itself before its program.
void hold_process_tree(QProcess& /*process*/) {}

}  // namespace kpa::host
