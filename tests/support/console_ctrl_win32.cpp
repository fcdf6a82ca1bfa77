// For tests of a console program's stop under Wine, run where there is a console (a pseudo-
// terminal):
//   kpa-console-ctrl TRIGGER c|break PROGRAM [ARGUMENTS...]
// starts PROGRAM with its arguments on this console, waits until the file TRIGGER exists, sends
// the console's Ctrl-C (c) or Ctrl-Break (break), which this program itself ignores, and exits
// with PROGRAM's status once it has ended: what a user's keystroke does. A PROGRAM still running
// 120 s after the event is ended (status 124), so that no test hangs.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// One argument as the C run-time splits a command line back into argv: backslashes are taken
// literally except before a quote, where each is doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fputs("usage: kpa-console-ctrl TRIGGER c|break PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    const std::filesystem::path trigger = argv[1];
    const DWORD event = std::wstring(argv[2]) == L"break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    std::wstring command_line;
    for (int i = 3; i < argc; ++i) {
        command_line += (i > 3 ? L" " : L"") + quoted(argv[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
        std::fprintf(stderr, "kpa-console-ctrl: cannot start the program: error %lu\n",
                     GetLastError());
        return 2;
    }
    CloseHandle(child.hThread);
    // Only now: a child inherits the setting.
    SetConsoleCtrlHandler(nullptr, TRUE);
    std::error_code ignored;
    while (!std::filesystem::exists(trigger, ignored) &&
           WaitForSingleObject(child.hProcess, 20) == WAIT_TIMEOUT) {
    }
    if (!GenerateConsoleCtrlEvent(event, 0)) {
        std::fprintf(stderr, "kpa-console-ctrl: cannot send the event: error %lu\n",
                     GetLastError());
    }
    DWORD status = 124;
    if (WaitForSingleObject(child.hProcess, 120000) == WAIT_TIMEOUT) {
        TerminateProcess(child.hProcess, 124);
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}
