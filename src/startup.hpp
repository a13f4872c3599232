// Start-up and lifetime: the command line, the hand-over to a copy that
// already runs, the token, the listener, the instance file, the idle
// watchdog and serving until the process ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

struct Options {
    bool noBrowser = false;
    long long port = 47615;
};

// The command line's meaning, or the exit status and text to print
// (0 and the usage on a request for help, 2 and the usage when malformed).
struct OptionsExit {
    int status;
    std::string text;
};
std::variant<Options, OptionsExit> parseOptions(int argc, const char* const* argv);

// Sixteen bytes of the secure random source as 32 lower-case hex digits.
std::string newToken();

// The line printed on standard output for a page address:
// "Tarrowin Quillmap 1.0.0 running at http://127.0.0.1:47615/#TOKEN".
std::string startupLine(std::string_view pageURL);

// The instance file's exact text for a page address.
std::string instanceText(std::string_view pageURL);

// The page address in an instance file; nothing when the file cannot be
// read for any reason, is not JSON or names no address: then no other copy
// serves.
std::optional<std::string> readInstanceURL(const std::filesystem::path& file);

// The whole program; returns the exit status.
int runProgram(int argc, const char* const* argv);

} // namespace qm
