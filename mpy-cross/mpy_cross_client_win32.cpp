// mpy-cross-win.exe: compiles one MicroPython source to bytecode, called as the POSIX hosts'
// program is (mpy_cross_client.cpp):
//   mpy-cross-win.exe C:\full\path\to\module.py
// It runs launcher.cjs beside it with Node.js, which writes module.mpy as a new file, and passes on
// its standard streams and exit status. Node.js is the node.exe beside it (the portable build
// carries one), else the first on the PATH. Windows has no compile server yet: every source is
// compiled by a Node.js of its own.

#include <windows.h>

#include <string>
#include <vector>

namespace {

void print_error(const std::wstring& message) {
    const std::wstring line = L"mpy-cross: " + message + L"\n";
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes.data(), size,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

std::wstring reason(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text != nullptr ? text : L"error " + std::to_wstring(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    return message;
}

// The running program's folder.
std::wstring own_folder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return L".";
        }
        if (length < path.size()) {
            std::wstring full(path.data(), length);
            const std::size_t slash = full.find_last_of(L"\\/");
            return slash == std::wstring::npos ? L"." : full.substr(0, slash);
        }
        path.resize(path.size() * 2);
    }
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One argument quoted as the C run-time's parser reads it back: backslashes double only before a
// quote, and every quote is escaped.
std::wstring quoted(const std::wstring& argument) {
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

std::wstring find_node(const std::wstring& folder) {
    if (const std::wstring beside = folder + L"\\node.exe"; is_file(beside)) {
        return beside;
    }
    std::vector<wchar_t> found(MAX_PATH);
    const DWORD length = SearchPathW(nullptr, L"node.exe", nullptr,
                                     static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0 || length >= found.size()) {
        return {};
    }
    return std::wstring(found.data(), length);
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        print_error(L"cannot read the command line: " + reason(GetLastError()));
        return 2;
    }
    const std::wstring folder = own_folder();
    const std::wstring launcher = folder + L"\\launcher.cjs";
    if (!is_file(launcher)) {
        print_error(L"cannot find " + launcher);
        return 2;
    }
    const std::wstring node = find_node(folder);
    if (node.empty()) {
        print_error(L"Node.js (`node`) is needed to run this compiler; install it");
        return 2;
    }
    std::wstring command = quoted(node) + L" " + quoted(launcher);
    for (int i = 1; i < count; ++i) {
        command += L" " + quoted(arguments[i]);
    }
    LocalFree(arguments);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Node.js is in this program's job, which the tool ends with it.
    if (!CreateProcessW(node.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        print_error(L"cannot run Node.js (" + node + L"): " + reason(GetLastError()));
        return 2;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
