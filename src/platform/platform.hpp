// What the operating system provides. One unit per system implements this:
// platform_linux.cpp and platform_windows.cpp (chosen by the build).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <openssl/types.h>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// One interface of this computer as the operating system reports it.
struct OsAddress {
    boost::asio::ip::address addr; // may be IPv6 or IPv4-mapped
    bool hasMask = false;
    int prefix = 0;                // mask length; -1 when the mask is not contiguous
    boost::asio::ip::address_v4 mask;
};
struct OsInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
    std::vector<OsAddress> addrs;
    // Up with its link working: a cable in, associated (Linux IFF_RUNNING,
    // Windows the operational state that `up` already is).
    bool running = false;
};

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

// The IPv4 address of the default route's gateway, when the system has a
// default route through one; nothing otherwise. Blocks (reads the routing
// table): run it off the event loop.
std::optional<boost::asio::ip::address_v4> defaultGateway();

// Sets how the listener shares its address, before it is bound: a restart
// right after a quit must get the same port (the page's origin, and with it
// the stored theme, depends on it), and no other socket may bind the port
// while we listen on it.
boost::system::error_code setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor);

// Asks for a receive buffer of `bytes` on a UDP socket, so that a burst of
// datagrams waits in the system rather than being dropped: past the system's
// cap where the process may (Linux: SO_RCVBUFFORCE, which needs
// CAP_NET_ADMIN), else as much of it as the cap allows (net.core.rmem_max).
// A refusal leaves the socket as it was.
void enlargeReceiveBuffer(boost::asio::ip::udp::socket& s, int bytes);

// Makes a socket that joined a multicast group on one interface receive the
// group's datagrams from that interface only, so that a listener per
// network also tells on which network a datagram arrived (Linux: turns
// IP_MULTICAST_ALL off, without which every socket bound to the port hears
// the group from every interface that any socket joined it on; Windows
// delivers by the socket's own memberships already). A refusal is ignored.
void receiveJoinedInterfaceOnly(boost::asio::ip::udp::socket& s);

// Makes a UDP socket send its unicast datagrams out of the interface with
// this index: a datagram sent with message_do_not_route to an address of no
// local subnet then goes onto that link as if the address were on it (the
// system asks by ARP who holds it) rather than to the default gateway
// (IP_UNICAST_IF; Windows knows the option, but may route the datagram all
// the same). The system's error when it refuses.
boost::system::error_code sendOutOfInterface(boost::asio::ip::udp::socket& s, unsigned index);

// Lets a UDP socket, opened and not yet bound, share its port with the
// sockets of other programs bound to it, whichever way those share it
// (Linux: SO_REUSEADDR and SO_REUSEPORT; Windows: SO_REUSEADDR). Each
// broadcast and multicast datagram then reaches every one of them, a
// unicast one only one, as the system picks. The system's error when it
// refuses.
boost::system::error_code sharePort(boost::asio::ip::udp::socket& s);

// Sockets that hear what is sent to each of `groups` on `port`, joined on
// each of this computer's addresses `on` (a network where the join fails is
// passed over), while every other program on this computer that listens on
// the port keeps receiving all that it receives now. Linux: a socket per
// group, bound to the group's own address sharing the port (sharePort: the
// other program may allow either reuse) and hearing the group from the joined
// interfaces only; what is sent to this computer's own
// addresses never reaches it and stays with the program that bound the port.
// Windows cannot bind a group's address, and a port shared there may take
// datagrams from the program that holds it: one socket binds the port alone,
// which fails while another program holds it. The system's error when the
// port cannot be bound (the sockets opened so far are closed).
boost::system::result<std::vector<std::unique_ptr<boost::asio::ip::udp::socket>>>
openSharedGroupPort(const boost::asio::any_io_executor& ex, std::span<const boost::asio::ip::address_v4> groups,
                    unsigned short port, std::span<const boost::asio::ip::address_v4> on);

// Whether a bind failed for a permission that the process lacks (Linux: a
// port below net.ipv4.ip_unprivileged_port_start without
// CAP_NET_BIND_SERVICE), rather than for a port that another program holds.
bool refusedForPermission(const boost::system::error_code& ec);

// The command that gives this program the permission to listen on the ports
// that the system reserves (Linux: setcap on the program's own file, run by
// the administrator); "" where the system reserves none to a permission.
std::string portPermissionCommand();

// Room for several datagrams at once: `count` slots of `size` bytes, each
// with the length and source of the datagram read into it.
class DatagramBatch {
public:
    DatagramBatch(std::size_t count, std::size_t size)
        : bytes_(count * size), size_(size), lengths_(count), sources_(count) {}

    std::size_t capacity() const { return lengths_.size(); }
    std::span<std::byte> slot(std::size_t i) { return std::span(bytes_).subspan(i * size_, size_); }
    // The datagram read into slot i (cut at the slot's size), and its source.
    std::span<const std::byte> datagram(std::size_t i) const {
        return std::span(bytes_).subspan(i * size_, lengths_[i]);
    }
    const boost::asio::ip::udp::endpoint& source(std::size_t i) const { return sources_[i]; }
    void set(std::size_t i, std::size_t length, const boost::asio::ip::udp::endpoint& from) {
        lengths_[i] = std::min(length, size_);
        sources_[i] = from;
    }

private:
    std::vector<std::byte> bytes_;
    std::size_t size_;
    std::vector<std::size_t> lengths_;
    std::vector<boost::asio::ip::udp::endpoint> sources_;
};

// Reads the datagrams that already wait on the socket into the batch, from
// slot 0 on, without waiting and with as few system calls as the system
// allows (Linux: recvmmsg); returns how many it read, 0 when none waits or on
// any error. Windows reads nothing here: its readers take one datagram per
// asynchronous read. Must not run beside another read of the same socket.
std::size_t receiveWaiting(boost::asio::ip::udp::socket& s, DatagramBatch& batch);

// Fills `out` from the system's secure random source; false when it has
// none. Linux asks the kernel (getrandom), which spares the process
// OpenSSL's generator and the 2 MiB it touches to start; Windows uses
// OpenSSL's, which is linked in anyway.
bool secureRandom(std::span<unsigned char> out);

// Settings of the memory allocator for the whole process, made once at
// start-up before any thread starts: every thread shares one arena rather
// than growing one of its own, and large blocks go back to the system
// as soon as they are freed (Linux: M_ARENA_MAX, M_MMAP_THRESHOLD).
void setAllocatorHabits();

// Hands memory the allocator holds free back to the system, after work that
// needed much of it for a while, such as a scan (Linux: malloc_trim).
void releaseFreeMemory();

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

// The whole of a file, read to its end (so also a file whose size the
// system does not know, such as one under /proc), or the system's error when
// it cannot be opened or read: a missing file, a folder, no permission, an
// I/O error. Blocks on the disk.
boost::system::result<std::string> readWholeFile(const std::filesystem::path& path);

// A file open for writing, closed when it goes. Errors are the system's.
// Every call blocks on the disk: use it off the event loop.
class OutFile {
public:
    // Creates the file, or empties it when it exists, with the permission
    // bits `mode` less the process's umask (where the file system has them).
    static boost::system::result<OutFile> create(const std::filesystem::path& path, unsigned mode);
    // Opens the file for writing at its end, creating it as create does when
    // it does not exist.
    static boost::system::result<OutFile> append(const std::filesystem::path& path, unsigned mode);

    OutFile() = default; // no file
    OutFile(OutFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    OutFile& operator=(OutFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    ~OutFile() { close(); }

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

// Flushes a folder's entries (a rename in it, a file made in it) to the
// disk, where the system needs that step; a failure is not reported (some
// file systems refuse to sync a folder).
void syncFolder(const std::filesystem::path& dir);

} // namespace qm
