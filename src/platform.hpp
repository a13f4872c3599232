// What the operating system provides. One unit per system implements this:
// platform_linux.cpp and platform_windows.cpp (chosen by the build).
#pragma once

#include "devices.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <openssl/types.h>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The interfaces with their addresses, in the system's order; empty on failure.
std::vector<OsInterface> osInterfaces();

// The per-user configuration folder, or an empty path when the system names
// none; the temporary folder. Paths, not text: on Windows they are wide and
// may hold characters that no narrow code page has.
std::filesystem::path userConfigDir();
std::filesystem::path tempDir();

// Broken-down local time of t and the zone's offset from UTC at t, in seconds.
struct LocalTime {
    std::tm tm{};
    int offsetSeconds = 0;
};
LocalTime localTime(std::time_t t);

// Open a web address in the default browser / a folder in the file manager.
// Neither waits for the child; every failure is ignored.
void openURL(const std::string& url);
void openFolder(const std::filesystem::path& path);

// The neighbour table's text: lines that each hold an IPv4 address and a MAC
// address. Empty when it cannot be read. Blocks: run it off the event loop.
std::string neighbourTableText();

// Sets how the listener shares its address, before it is bound: a restart
// right after a quit must get the same port (the page's origin, and with it
// the stored theme, depends on it), and no other socket may bind the port
// while we listen on it.
boost::system::error_code setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor);

// Adds the system's trusted root certificates to a TLS context's store.
// Without them every verification fails, which is the safe way to fail.
void loadTrustedRoots(SSL_CTX* ctx);

// Raise the soft limit of open descriptors as far as the system allows.
void raiseDescriptorLimit();

// The soft limit of open descriptors now; SIZE_MAX where there is none.
std::size_t descriptorLimit();

// A closed standard output (a launcher that drops it) must not end the
// process when the start-up line is written.
void ignoreBrokenPipe();

// A file open for writing, closed when it goes. Errors are the system's.
// Every call blocks on the disk: use it off the event loop.
class OutFile {
public:
    // Creates the file, or empties it when it exists, with the permission
    // bits `mode` less the process's umask (where the file system has them).
    static boost::system::result<OutFile> create(const std::filesystem::path& path, unsigned mode);

    OutFile() = default; // no file
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    ~OutFile();

    boost::system::error_code write(std::string_view bytes);
    // Flushes the file's content and size to the disk.
    boost::system::error_code sync();
    boost::system::error_code close();

private:
    explicit OutFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1; // a descriptor, or a HANDLE on Windows
};

// Renames `from` to `to`, replacing `to` in one step, so a reader (or a
// restart after a power cut) finds the old file or the new one, never a mix.
boost::system::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (such as a rename in it) to the disk, where the
// system needs that step; a failure is not reported (some file systems
// refuse to sync a folder).
void syncFolder(const std::filesystem::path& dir);

} // namespace qm
