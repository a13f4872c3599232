// Windows-only parts of the platform unit: child processes and text
// conversion. Declared here so that the Windows tests reach them.
#pragma once

#include <winsock2.h> // before windows.h, as Asio needs
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct HandleCloser {
    void operator()(HANDLE h) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A child process to start: the program, its arguments, and how it shows.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::wstring> args;
    DWORD creationFlags = 0;
    DWORD startupFlags = 0; // STARTF_ flags of the start-up information
    WORD showWindow = 0;    // used with STARTF_USESHOWWINDOW
};

// Prepares a console child so that it starts with a hidden window and with
// the creation flag CREATE_NO_WINDOW (0x08000000): no console window opens.
void hideWindow(ChildCommand& cmd);

// One argument written so that the child's command-line parser (the rules of
// CommandLineToArgvW) gives it back unchanged.
std::wstring quoteArgument(std::wstring_view arg);

// The program and every argument, quoted, as one command line.
std::wstring commandLine(const ChildCommand& cmd);

// Starts cmd without waiting for it. The child inherits no handle of ours but
// `output`, which becomes its standard output when given; its other standard
// handles are NUL. Returns the process handle, or null when it did not start.
UniqueHandle startChild(const ChildCommand& cmd, HANDLE output = nullptr);

// Runs cmd to its end and returns its standard output; nothing when it cannot
// be started or ends with a non-zero status. Blocks.
std::optional<std::string> childOutput(const ChildCommand& cmd);

// `arp -a`, with arp found on the executable search path (PATH), hidden.
ChildCommand arpCommand();

std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view utf8Text);

} // namespace qm
