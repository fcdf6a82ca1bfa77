/*
 * Starts child processes with posix_spawnp and hands back the pid unreaped, so the caller waits
 * for it and can pass the status to expect_success, while median condenses the timings collected.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kpa::bench {

pid_t spawn_in(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
               const std::filesystem::path& output, const std::vector<std::string>* environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so a relative output path is opened before the
    // folder changes.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // posix_spawnp needs the closing null; the pointers before it borrow from arguments.
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (environment != nullptr) {
        for (const std::string& entry : *environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }

    pid_t child = 0;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(),
                                    environment != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    return child;
}

void expect_success(int status, const std::string& program) {
    // A child killed by a signal has no exit status, so it counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(program + " failed");
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // An even count averages the middle pair: 1, 2, 4, 9 gives 3. The list must not be empty.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace kpa::bench
