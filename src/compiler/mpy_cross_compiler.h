#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compile_server.h"
#include "compiler/compiler.h"
#include "compiler/served_compile.h"
#include "host/host.h"

namespace kpa::compiler {

// The longest a compile of a source of `source_size` bytes may take before it is ended and the
// source fails: a minute, and a second more for every 64 KiB (the carried compiler takes well
// under a second for the largest source it can hold).
std::chrono::milliseconds compile_time_limit(std::uintmax_t source_size);

// The host's mpy-cross build behind one warm compile server for as long as the object lives: a
// run's, or a check's. The carried build's sources go to its server straight from the compile
// threads while it answers; any other source is one call of the program with its full path.
class MpyCrossCompiler : public Compiler {
public:
    // The build that the compiler table picks for `host` in `base_path`. Throws the table's Error
    // for a host it does not list.
    // `time_limit`, when given, is the limit of every compile in place of compile_time_limit's.
    MpyCrossCompiler(const host::HostIdentity& host, const std::filesystem::path& base_path,
                     unsigned jobs,
                     std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    // The build for this host: get_mpy_cross_executable().
    explicit MpyCrossCompiler(unsigned jobs,
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    // The build at `program`.
    MpyCrossCompiler(std::filesystem::path program, unsigned jobs,
                     std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

    unsigned jobs() const override { return jobs_; }
    void check_ready() const override;
    void tend() override;
    void warm_up() override { server_.launch(); }
    void release() override;
    void expect_compiles(std::size_t count) override;
    CompileResult compile(const std::filesystem::path& source, const CompileStop& stop) override;
    bool carried() const override;
    std::filesystem::path program() const override { return program_; }

private:
    MpyCrossCompiler(std::filesystem::path program, std::vector<std::filesystem::path> searched,
                     unsigned jobs, std::optional<std::chrono::milliseconds> time_limit);

    CompileResult run_program(const std::filesystem::path& source, const CompileStop& stop,
                              const QDeadlineTimer& deadline, std::chrono::milliseconds limit,
                              bool with_server);
    // What the program's end, or the server's answer for it, says of the compile.
    CompileResult ended(bool crashed, int code, std::string output, std::string diagnostics) const;
    CompileResult out_of_time(std::chrono::milliseconds limit, std::string output,
                              std::string diagnostics) const;

    std::filesystem::path program_;
    // Where the tool looked for the program, for the message when it is missing.
    std::vector<std::filesystem::path> searched_;
    unsigned jobs_;
    std::optional<std::chrono::milliseconds> time_limit_;
    CompileServer server_;
    bool tended_ = false;
    std::mutex mutex_;
    // What tells a compiler program where the server listens, while it runs; under mutex_.
    std::vector<std::pair<QString, QString>> server_variables_;
    // Where the compile threads send their sources while the server answers; under mutex_.
    std::optional<ServedAt> served_at_;
};

}  // namespace kpa::compiler
