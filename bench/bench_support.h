#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// What the benchmarks share: starting a measured child process, and medians. Linux only.
namespace kpa::bench {

// Starts `arguments` (looked up on PATH) in `folder` with standard output into `output`; with
// `environment` ("NAME=value" entries) when given, else with this process's own.
pid_t spawn_in(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
               const std::filesystem::path& output,
               const std::vector<std::string>* environment = nullptr);

// Throws unless a child ended with exit status 0.
void expect_success(int status, const std::string& program);

double median(std::vector<double> values);

}  // namespace kpa::bench
