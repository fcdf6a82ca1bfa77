// The compiler program's host on Windows: a named pipe of this machine, its server's user read
// from the server's process, Node.js (the node.exe beside the program, else the PATH's) run as a
// child whose exit status becomes this program's. Every text is UTF-8 here and UTF-16 for Windows.
#include <windows.h>

#include <utility>

#include "client_host.h"

namespace kpa::mpy_cross::host {

namespace {

// Sole owner of a Windows handle, closed on destruction. CreateFileW reports failure as
// INVALID_HANDLE_VALUE but OpenProcess and CreateEventW as null; the constructor turns both into
// null, so one test covers them. The pseudo-handle from GetCurrentProcess has the same value as
// INVALID_HANDLE_VALUE, so it must be passed raw and not wrapped here.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Swapping leaves the old handle in the temporary, whose destructor closes it.
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// Converts UTF-8 to UTF-16 in two calls, the first to measure and the second to fill. Malformed
// input gives no value instead of replacement characters, so a bad path cannot turn into the name
// of another file. Empty text is answered first because the API treats a length of 0 as an error.
std::optional<std::wstring> wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        converted.data(), size);
    return converted;
}

// The reverse of wide, by the same two calls. UTF-16 with an unpaired surrogate gives no value.
std::optional<std::string> utf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        converted.data(), size, nullptr, nullptr);
    return converted;
}

// The system's text for an error code, without its final line break. Callers pass GetLastError()
// directly, before another call can overwrite it. When the system has no text, text stays null and
// the result is a plain number such as "error 5"; LocalFree accepts the null.
std::string reason(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to memory of its own making, which is why
    // the address of text is passed under a cast. IGNORE_INSERTS is needed because no values are
    // supplied for placeholders in the message.
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text != nullptr ? text : L"error " + std::to_wstring(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    return utf8(message).value_or("error " + std::to_string(code));
}

// Held at 0 after the deadline: a negative count cast to DWORD would become a huge wait, and -1
// would be INFINITE.
DWORD milliseconds_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

// The SID of the user the process behind `process` runs as; empty when it cannot be read.
std::vector<unsigned char> user_of(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
        return {};
    }
    const Handle token(raw);
    DWORD size = 0;
    // This call is expected to fail; it is made for the size it stores, which stays 0 if even that
    // cannot be learned.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    // The SID lies inside buffer, so its bytes are copied out before the buffer goes. As plain
    // bytes, two SIDs can be compared with ==.
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = GetLengthSid(sid);
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

// True when the process that serves `pipe` runs as this program's user.
bool server_is_own_user(HANDLE pipe) {
    ULONG id = 0;
    if (!GetNamedPipeServerProcessId(pipe, &id)) {
        return false;
    }
    const Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!server) {
        return false;
    }
    const std::vector<unsigned char> theirs = user_of(server.get());
    // The emptiness test is essential: if neither user could be read, two empty vectors would
    // compare equal and pass as the same user.
    return !theirs.empty() && theirs == user_of(GetCurrentProcess());
}

// Overlapped reads and writes, so that each waits no longer than its deadline.
class Pipe : public Channel {
public:
    // Takes ownership of both handles. The one event serves every operation, so only one transfer
    // may be in progress on a Pipe at a time.
    Pipe(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}

    Transfer send(const std::string& bytes, Clock::time_point deadline) override {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            DWORD count = 0;
            // WriteFile only reads from the buffer; the cast is there because transfer takes one
            // pointer type for both directions.
            char* at = const_cast<char*>(bytes.data()) + sent;
            if (const Transfer done = transfer(true, at, bytes.size() - sent, deadline, count);
                done != Transfer::done) {
                return done;
            }
            sent += count;
        }
        return Transfer::done;
    }

    // Succeeds only when all size bytes have arrived, adding up as many partial reads as that
    // takes.
    Transfer receive(char* into, std::size_t size, Clock::time_point deadline) override {
        std::size_t received = 0;
        while (received < size) {
            DWORD count = 0;
            if (const Transfer done =
                    transfer(false, into + received, size - received, deadline, count);
                done != Transfer::done) {
                return done;
            }
            received += count;
        }
        return Transfer::done;
    }

private:
    // Starts one overlapped read or write and waits for it until the deadline. On done, count is
    // at least 1 and may be less than size, so callers loop: 150000 bytes take at least three
    // rounds, of 65536, 65536 and 18928.
    Transfer transfer(bool writing, char* bytes, std::size_t size, Clock::time_point deadline,
                      DWORD& count) {
        const DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
        OVERLAPPED operation{};
        operation.hEvent = event_.get();
        // The event is a manual-reset one, so a signal left from the previous operation would end
        // the wait below too early.
        ResetEvent(event_.get());
        const BOOL started = writing ? WriteFile(pipe_.get(), bytes, chunk, nullptr, &operation)
                                     : ReadFile(pipe_.get(), bytes, chunk, nullptr, &operation);
        // ERROR_IO_PENDING is the normal case of an operation still running. One that finished at
        // once also signals the event, so both go through the same wait.
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            return Transfer::broken;
        }
        if (WaitForSingleObject(event_.get(), milliseconds_left(deadline)) != WAIT_OBJECT_0) {
            // The buffer is the caller's: the operation ends here, one way or the other.
            CancelIoEx(pipe_.get(), &operation);
            // The final TRUE waits until the cancelled operation has really ended. Returning
            // earlier would let the system write into operation, which is on this stack frame, and
            // into the caller's buffer after they are gone.
            GetOverlappedResult(pipe_.get(), &operation, &count, TRUE);
            return Transfer::timed_out;
        }
        // A count of 0 is treated as broken, since the loops in send and receive would otherwise
        // make no progress.
        if (!GetOverlappedResult(pipe_.get(), &operation, &count, FALSE) || count == 0) {
            return Transfer::broken;
        }
        return Transfer::done;
    }

    Handle pipe_;
    Handle event_;
};

// Writes in pieces of at most 1 MiB, which also keeps each length within a DWORD: 2.5 MiB goes as
// 1, 1 and 0.5. A write that reports success but moves nothing ends the loop as a failure.
bool write_all(HANDLE file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

void print_to(DWORD stream, const std::string& bytes) {
    write_all(GetStdHandle(stream), bytes.data(), bytes.size());
}

// True for an existing entry that is not a folder.
bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One argument quoted as the C run-time's parser reads it back: backslashes double only before a
// quote, and every quote is escaped.
std::wstring quoted(const std::wstring& argument) {
    // Backslashes are counted, not copied, until the next character shows whether they need
    // doubling. For a\"b the single backslash before the quote becomes three: two that read back
    // as one, and one that escapes the quote.
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            text.append(backslashes * 2 + 1, L'\\');
        } else {
            text.append(backslashes, L'\\');
        }
        backslashes = 0;
        text.push_back(c);
    }
    text.append(backslashes * 2, L'\\');
    text.push_back(L'"');
    return text;
}

// The copy beside the program wins over whatever the system's search finds. An empty result means
// that neither exists or that the path found does not fit.
std::wstring find_node(const std::wstring& folder) {
    if (const std::wstring beside = folder + L"\\node.exe"; is_file(beside)) {
        return beside;
    }
    std::vector<wchar_t> found(MAX_PATH);
    const DWORD length = SearchPathW(nullptr, L"node.exe", nullptr,
                                     static_cast<DWORD>(found.size()), found.data(), nullptr);
    // When the buffer is too small, SearchPathW returns the size it needs, so a length at or above
    // the buffer's size means that nothing usable was stored.
    if (length == 0 || length >= found.size()) {
        return {};
    }
    return std::wstring(found.data(), length);
}

}  // namespace

// Windows accepts both characters between folders.
std::string_view path_separators() { return "\\/"; }

// argv is ignored because its narrow strings are in the process's code page, which may not hold
// every character. The UTF-16 command line is split again instead, and each part after the
// program's name is converted to UTF-8.
std::vector<std::string> arguments(int /*argc*/, char** /*argv*/) {
    int count = 0;
    wchar_t** given = CommandLineToArgvW(GetCommandLineW(), &count);
    if (given == nullptr) {
        fail("cannot read the command line: " + reason(GetLastError()));
    }
    std::vector<std::string> converted;
    for (int i = 1; i < count; ++i) {
        const std::optional<std::string> argument = utf8(given[i]);
        if (!argument) {
            // fail does not return, so the list is freed before it is called.
            LocalFree(given);
            fail("argument " + std::to_string(i) + " is not valid Unicode");
        }
        converted.push_back(*argument);
    }
    LocalFree(given);
    return converted;
}

std::string executable_folder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        // A path that does not fit is cut off and reported with a length equal to the buffer's
        // size. Only a smaller length proves the path complete; otherwise the buffer doubles, from
        // 260 to 520 to 1040 characters, and the call is repeated.
        if (length < path.size()) {
            const std::wstring full(path.data(), length);
            const std::size_t slash = full.find_last_of(L"\\/");
            return slash == std::wstring::npos ? std::string()
                                               : utf8(full.substr(0, slash)).value_or("");
        }
        path.resize(path.size() * 2);
    }
}

std::unique_ptr<Channel> connect_to_server(const std::string& endpoint,
                                           Clock::time_point deadline) {
    const std::optional<std::wstring> name = wide(endpoint);
    // The name is checked before anything is opened, so an endpoint that is_local_pipe_name turns
    // down is never contacted.
    if (!is_local_pipe_name(endpoint) || !name) {
        return nullptr;
    }
    Handle pipe;
    for (;;) {
        // Identification only: the server may learn who connects, never act as this user.
        pipe = Handle(CreateFileW(
            name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        // While the loop runs, pipe is still null, so assigning a failed open to it closes nothing
        // and leaves CreateFileW's error code for the test below.
        if (pipe) {
            break;
        }
        // Every instance is taken until the server makes the next one.
        const DWORD left = milliseconds_left(deadline);
        // Only a busy pipe is worth waiting for. Zero time left must end the loop here, because
        // WaitNamedPipeW takes 0 to mean the server's default timeout, not no wait. A successful
        // wait reserves nothing: another client may take the instance first, so the open is tried
        // again.
        if (GetLastError() != ERROR_PIPE_BUSY || left == 0 ||
            !WaitNamedPipeW(name->c_str(), left)) {
            return nullptr;
        }
    }
    // Both checks come before the Pipe exists, so no byte is exchanged with a server that fails
    // them. Returning closes the handle.
    if (GetFileType(pipe.get()) != FILE_TYPE_PIPE || !server_is_own_user(pipe.get())) {
        return nullptr;
    }
    // Manual-reset and initially unsignalled, as Pipe's transfer expects: it resets the event
    // itself before each operation.
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        return nullptr;
    }
    return std::make_unique<Pipe>(std::move(pipe), std::move(event));
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit) {
    const std::optional<std::wstring> name = wide(path);
    if (!name) {
        return std::nullopt;
    }
    const Handle file(CreateFileW(name->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    // Only disk files pass: a console, pipe or other device has no fixed size to hold against the
    // limit.
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) > limit) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr)) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, count);
        // The sharing mode lets others write to the file during the read, so it can outgrow the
        // size checked above. Testing after each piece keeps the excess in memory to one buffer at
        // most.
        if (bytes.size() > limit) {
            return std::nullopt;
        }
    }
    return bytes;
}

// CREATE_NEW makes the test for an existing entry and the creation a single step, so nothing can
// slip in between. Share mode 0 keeps others from opening the file until it is complete, and the
// DELETE right is what allows a failed write to remove it by handle.
bool write_new_file(const std::string& path, const std::string& bytes) {
    const std::optional<std::wstring> name = wide(path);
    if (!name) {
        return false;
    }
    // The entry itself, a reparse point included, is what must not be there yet.
    const Handle file(CreateFileW(name->c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return false;
    }
    if (!write_all(file.get(), bytes.data(), bytes.size())) {
        // This handle's own file, whatever has taken its name meanwhile.
        FILE_DISPOSITION_INFO disposition{TRUE};
        // This only marks the file; it disappears when the handle closes on return.
        SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                   sizeof disposition);
        return false;
    }
    return true;
}

// Judges by the entry's attributes without opening it. A folder gets its own wording because its
// attributes can be read without any error to report.
std::string unreadable(const std::string& path) {
    const std::optional<std::wstring> name = wide(path);
    if (!name) {
        return "the path is not valid Unicode";
    }
    const DWORD attributes = GetFileAttributesW(name->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return reason(GetLastError());
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "it is a folder" : "";
}

void print_output(const std::string& bytes) { print_to(STD_OUTPUT_HANDLE, bytes); }

void print_diagnostics(const std::string& bytes) { print_to(STD_ERROR_HANDLE, bytes); }

void fail(const std::string& message) {
    print_diagnostics("mpy-cross: " + message + "\n");
    // Ends the process at once, so destructors of the callers' locals do not run.
    ExitProcess(2);
}

void run_node(const std::string& folder, const std::vector<std::string>& arguments) {
    const std::wstring node = find_node(wide(folder).value_or(L"."));
    if (node.empty()) {
        fail("Node.js (`node`) is needed to run this compiler; install it");
    }
    // The program's own path goes first, as the child's parser takes the first item for its name.
    // Each item is quoted on its own, so spaces inside an argument do not split it. The string
    // must be writable, because CreateProcessW may modify the command line in place.
    std::wstring command = quoted(node);
    for (const std::string& argument : arguments) {
        command += L" " + quoted(wide(argument).value_or(L""));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Hands this program's three standard streams to the child; they reach it only because handle
    // inheritance is switched on in the CreateProcessW call.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    // Node.js is in this program's job, which the tool ends with it.
    if (!CreateProcessW(node.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
        fail("cannot run Node.js (" + utf8(node).value_or("node.exe") +
             "): " + reason(GetLastError()));
    }
    CloseHandle(started.hThread);
    const Handle process(started.hProcess);
    // Windows cannot replace a running program, so this one stays until the child ends and whoever
    // started it sees a single process with the child's status.
    WaitForSingleObject(process.get(), INFINITE);
    // Stays 2, the status fail uses, if the child's own cannot be read.
    DWORD status = 2;
    GetExitCodeProcess(process.get(), &status);
    ExitProcess(status);
}

}  // namespace kpa::mpy_cross::host
