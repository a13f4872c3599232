// Linux (and other POSIX systems with getifaddrs and /proc).
#include "platform/platform.hpp"
#include "platform/platform_linux.hpp"

#include <boost/process/child.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qm {

namespace ip = boost::asio::ip;
namespace bp = boost::process;

namespace {

ip::address addressOf(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
    return ip::address_v6(b);
}

// A datagram's source; the unspecified endpoint for a family other than IP.
ip::udp::endpoint endpointOf(const sockaddr_storage& ss) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    if (sa->sa_family == AF_INET)
        return {addressOf(sa), ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)};
    if (sa->sa_family == AF_INET6)
        return {addressOf(sa), ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)};
    return {};
}

// Mask length, or -1 when the mask is not a run of ones then zeros.
int prefixOf(std::uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    const std::uint32_t canonical = n == 0 ? 0 : ~std::uint32_t(0) << (32 - n);
    return mask == canonical ? n : -1;
}

OsInterface& interfaceNamed(std::vector<OsInterface>& list, const ifaddrs* ifa) {
    for (auto& i : list)
        if (i.name == ifa->ifa_name) return i;
    auto& i = list.emplace_back();
    i.name = ifa->ifa_name;
    i.index = if_nametoindex(ifa->ifa_name);
    i.up = ifa->ifa_flags & IFF_UP;
    i.running = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
    i.loopback = ifa->ifa_flags & IFF_LOOPBACK;
    return i;
}

// In the child, after its standard streams are in place and before exec:
// close every other descriptor (sockets, files and the copies of /dev/null
// alike), and undo what exec would carry over of our signal set-up (ignored
// SIGPIPE, blocked signals). Only async-signal-safe calls.
void prepareChild() {
    closefrom(3);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts a program found on PATH with no shell; a thread reaps it so no
// zombie is left. Failures are ignored. The child gets /dev/null for its
// standard streams and no other descriptor of ours: a browser started
// directly would otherwise hold the listening socket after we end, and the
// next start would lose the preferred port.
void spawnDetached(const std::string& program, const std::string& arg) {
    try {
        auto exe = bp::search_path(program);
        if (exe.empty()) return;
        bp::child c(exe, arg, bp::std_in < bp::null, bp::std_out > bp::null, bp::std_err > bp::null,
                    bp::extend::on_exec_setup([](auto&) { prepareChild(); }));
        std::thread([c = std::move(c)]() mutable {
            std::error_code ec;
            c.wait(ec);
        }).detach();
    } catch (...) {
    }
}

} // namespace

std::vector<OsInterface> osInterfaces() {
    std::vector<OsInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        auto& iface = interfaceNamed(out, ifa);
        const auto* sa = ifa->ifa_addr;
        if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
        OsAddress a;
        a.addr = addressOf(sa);
        if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == sa->sa_family) {
            a.hasMask = true;
            if (sa->sa_family == AF_INET) {
                a.mask = addressOf(ifa->ifa_netmask).to_v4();
                a.prefix = prefixOf(a.mask.to_uint());
            }
        }
        iface.addrs.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

std::filesystem::path userConfigDir() {
    // The XDG rule: a relative XDG_CONFIG_HOME is invalid and ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return {};
}

std::filesystem::path tempDir() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
    return "/tmp";
}

LocalTime localTime(std::time_t t) {
    LocalTime lt;
    localtime_r(&t, &lt.tm);
    lt.offsetSeconds = static_cast<int>(lt.tm.tm_gmtoff);
    return lt;
}

void openURL(const std::string& url) { spawnDetached("xdg-open", url); }

void openFolder(const std::filesystem::path& path) { spawnDetached("xdg-open", path.string()); }

// The kernel's neighbour table holds one line per entry with the address and
// the MAC address, which is all the table parser needs; no `arp` binary.
std::string neighbourTableText() {
    auto text = readWholeFile("/proc/net/arp");
    return text ? std::move(*text) : std::string();
}

namespace {

// A field of /proc/net/route: hexadecimal digits, whole.
std::optional<std::uint32_t> hexField(std::string_view f) {
    std::uint32_t v = 0;
    const auto r = std::from_chars(f.data(), f.data() + f.size(), v, 16);
    if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

} // namespace

std::optional<ip::address_v4> gatewayInRouteTable(std::string_view text) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    // Addresses are the kernel's network-order words printed as numbers.
    constexpr std::uint32_t up = 0x1, viaGateway = 0x2;
    std::optional<ip::address_v4> best;
    std::uint32_t bestMetric = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto f = fieldsOf(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (f.size() < 8) continue;
        const auto dest = hexField(f[1]), gateway = hexField(f[2]), flags = hexField(f[3]), mask = hexField(f[7]);
        std::uint32_t metric = 0;
        const auto m = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
        if (!dest || !gateway || !flags || !mask || m.ec != std::errc()) continue; // the heading, or garbage
        if (*dest != 0 || *mask != 0 || *gateway == 0 || (*flags & (up | viaGateway)) != (up | viaGateway)) continue;
        if (best && metric >= bestMetric) continue;
        best = ip::address_v4(ntohl(*gateway));
        bestMetric = metric;
    }
    return best;
}

std::optional<ip::address_v4> defaultGateway() {
    const auto table = readWholeFile("/proc/net/route");
    if (!table) return std::nullopt;
    return gatewayInRouteTable(*table);
}

// SO_REUSEADDR passes the TIME_WAIT connections of a copy that just ended;
// it never lets two sockets listen on one port here.
boost::system::error_code setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    return ec;
}

void enlargeReceiveBuffer(ip::udp::socket& s, int bytes) {
    const int fd = s.native_handle();
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
    // Without the privilege the system caps the size at net.core.rmem_max
    // itself rather than refusing.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void receiveJoinedInterfaceOnly(ip::udp::socket& s) {
    const int off = 0;
    setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

boost::system::error_code sendOutOfInterface(ip::udp::socket& s, unsigned index) {
    const std::uint32_t value = htonl(index); // the option takes the index in network order
    if (setsockopt(s.native_handle(), IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value) == 0) return {};
    return {errno, boost::system::system_category()};
}

boost::system::error_code sharePort(ip::udp::socket& s) {
    // A program sharing the port with either option alone is met by the one
    // it set.
    const int on = 1;
    for (const int option : {SO_REUSEADDR, SO_REUSEPORT})
        if (setsockopt(s.native_handle(), SOL_SOCKET, option, &on, sizeof on) != 0)
            return {errno, boost::system::system_category()};
    return {};
}

boost::system::result<std::vector<std::unique_ptr<ip::udp::socket>>>
openSharedGroupPort(const boost::asio::any_io_executor& ex, std::span<const ip::address_v4> groups,
                    unsigned short port, std::span<const ip::address_v4> on) {
    std::vector<std::unique_ptr<ip::udp::socket>> out;
    for (const auto& group : groups) {
        auto s = std::make_unique<ip::udp::socket>(ex);
        boost::system::error_code ec;
        s->open(ip::udp::v4(), ec);
        // Bound to the group, the socket shares the port with a daemon bound
        // to the wildcard address (ptp4l, an mDNS responder) that allows
        // address reuse or port reuse, and the system hands each of the
        // group's datagrams to both, while the daemon's unicast stays the
        // daemon's: no datagram to this computer's address matches the
        // group's.
        if (!ec) ec = sharePort(*s);
        if (!ec) s->bind(ip::udp::endpoint(group, port), ec);
        if (ec) return ec;
        for (const auto& addr : on) {
            boost::system::error_code ignored; // another network may still join
            s->set_option(boost::asio::ip::multicast::join_group(group, addr), ignored);
        }
        receiveJoinedInterfaceOnly(*s);
        out.push_back(std::move(s));
    }
    return out;
}

bool refusedForPermission(const boost::system::error_code& ec) {
    return ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted;
}

std::string shellWord(std::string_view s) {
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@%,").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(s);
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string portPermissionCommand() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return "sudo setcap cap_net_bind_service=+ep " + shellWord(ec ? std::string("quillmap") : self.string());
}

std::size_t receiveWaiting(ip::udp::socket& s, DatagramBatch& batch) {
    constexpr std::size_t most = 64;
    const auto count = std::min(batch.capacity(), most);
    mmsghdr headers[most] = {};
    iovec slots[most];
    sockaddr_storage sources[most];
    for (std::size_t i = 0; i < count; ++i) {
        const auto slot = batch.slot(i);
        slots[i] = {slot.data(), slot.size()};
        headers[i].msg_hdr.msg_iov = &slots[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &sources[i];
        headers[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    const int n = recvmmsg(s.native_handle(), headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) batch.set(static_cast<std::size_t>(i), headers[i].msg_len, endpointOf(sources[i]));
    return static_cast<std::size_t>(n);
}

bool secureRandom(std::span<unsigned char> out) {
    while (!out.empty()) {
        const auto n = getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void setAllocatorHabits() {
    // One arena: the few threads here rarely allocate at the same moment,
    // and an arena of each thread's own would keep its peak after a scan.
    mallopt(M_ARENA_MAX, 1);
    // Large blocks (a state answer, a copy of the device list, read
    // buffers) are mapped on their own and unmapped when freed, rather than
    // left in an arena at their peak; a fixed threshold keeps the allocator
    // from raising it after the first such block is freed.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

void releaseFreeMemory() { malloc_trim(0); }

void loadTrustedRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

void raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

std::size_t descriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(rl.rlim_cur);
}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

// ---- files ----------------------------------------------------------------

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

} // namespace

boost::system::result<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::string text;
    char piece[64 * 1024];
    boost::system::error_code failed;
    for (;;) {
        const auto n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = lastError(); // a folder opens, and fails here
        if (n <= 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return failed;
    return text;
}

boost::system::result<OutFile> OutFile::create(const std::filesystem::path& path, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return lastError();
    return OutFile(fd);
}

boost::system::result<OutFile> OutFile::append(const std::filesystem::path& path, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return lastError();
    return OutFile(fd);
}

boost::system::error_code OutFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

boost::system::error_code OutFile::sync() { return ::fsync(static_cast<int>(handle_)) == 0 ? boost::system::error_code() : lastError(); }

boost::system::error_code OutFile::close() {
    if (handle_ < 0) return {};
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    const int rc = ::close(static_cast<int>(std::exchange(handle_, -1)));
    return rc == 0 ? boost::system::error_code() : lastError();
}

boost::system::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? boost::system::error_code() : lastError();
}

void syncFolder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace qm
