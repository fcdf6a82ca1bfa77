#pragma once

#include <QProcessEnvironment>
#include <filesystem>
#include <mutex>

#include "bundle/compile_server.h"
#include "bundle/compiler.h"
#include "host/host.h"

namespace kpa::bundle {

// The host's mpy-cross build, each source one call of the program with the source's full path,
// behind one warm compile server for as long as the object lives: a run's, or a check's.
class MpyCrossCompiler : public Compiler {
public:
    // The build that the compiler table picks for `host` in `base_path`. Throws the table's Error
    // for a host it does not list.
    MpyCrossCompiler(const HostIdentity& host, const std::filesystem::path& base_path,
                     unsigned jobs);
    // The build for this host: get_mpy_cross_executable().
    explicit MpyCrossCompiler(unsigned jobs);
    // The build at `program`.
    MpyCrossCompiler(std::filesystem::path program, unsigned jobs);

    unsigned jobs() const override { return jobs_; }
    void tend() override;
    CompileResult compile(const std::filesystem::path& source, const CompileStop& stop) override;
    bool carried() const override;
    std::filesystem::path program() const override { return program_; }

private:
    std::filesystem::path program_;
    unsigned jobs_;
    CompileServer server_;
    bool tended_ = false;
    std::mutex mutex_;
    QProcessEnvironment environment_;  // under mutex_
};

}  // namespace kpa::bundle
