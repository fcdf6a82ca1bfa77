#include <windows.h>
// clang-format off
#include <aclapi.h>
// clang-format on

#include <QRandomGenerator>
#include <array>
#include <utility>

#include "compiler/compile_endpoint.h"
#include "host/paths.h"
#include "host/sid_win32.h"

namespace kpa::compiler {

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

}  // namespace

// Named pipes live in no folder: there is nothing to remove, and the pipe goes with its server.
std::unique_ptr<ServerEndpoint> ServerEndpoint::make() {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    return std::make_unique<ServerEndpoint>(host::from_utf8(pipe_name({bytes, sizeof words})));
}

// Node.js makes the pipe with the system's default DACL, which lets every user open it for
// reading: once it listens, the pipe's DACL is replaced by one for this user alone, through a
// connection that also shows who made the pipe. Since Node.js asks for the first instance of the
// name, a pipe someone made before it would have kept the server from listening at all.
bool ServerEndpoint::secure(qint64 server) const {
    const Handle pipe(CreateFileW(address_.c_str(), READ_CONTROL | WRITE_DAC, 0, nullptr,
                                  OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
    ULONG listening = 0;
    if (!pipe.valid() || GetFileType(pipe.get()) != FILE_TYPE_PIPE ||
        !GetNamedPipeServerProcessId(pipe.get(), &listening) ||
        static_cast<qint64>(listening) != server) {
        return false;
    }
    const PSECURITY_DESCRIPTOR own = host::own_only_security();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (own == nullptr || !GetSecurityDescriptorDacl(own, &present, &dacl, &defaulted) ||
        !present || dacl == nullptr) {
        return false;
    }
    return SetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace kpa::compiler
