// Windows: the system the program is first meant for.
#include "platform.hpp"
#include "platform_windows.hpp"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <thread>

namespace qm {

namespace ip = boost::asio::ip;
namespace bp = boost::process;

namespace {

std::string narrow(const wchar_t* w) {
    if (!w) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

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

void spawnDetached(const std::string& program, std::vector<std::string> args) {
    try {
        auto exe = bp::search_path(program);
        if (exe.empty()) return;
        bp::child c(exe, bp::args(std::move(args)), bp::std_in < bp::null, bp::std_out > bp::null,
                    bp::std_err > bp::null);
        c.detach();
    } catch (...) {
    }
}

} // namespace

std::vector<OsInterface> osInterfaces() {
    std::vector<OsInterface> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        OsInterface& i = out.emplace_back();
        i.name = narrow(a->FriendlyName);
        i.index = a->IfIndex;
        i.up = a->OperStatus == IfOperStatusUp;
        i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const auto* sa = u->Address.lpSockaddr;
            if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            OsAddress oa;
            oa.addr = addressOf(sa);
            oa.hasMask = true;
            oa.prefix = u->OnLinkPrefixLength;
            if (sa->sa_family == AF_INET && oa.prefix <= 32)
                oa.mask = ip::address_v4(oa.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - oa.prefix));
            i.addrs.push_back(oa);
        }
    }
    return out;
}

std::string userConfigDir() {
    if (const char* x = std::getenv("AppData"); x && *x) return x;
    return {};
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
    std::string s = narrow(buf);
    if (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

LocalTime localTime(std::time_t t) {
    LocalTime lt;
    localtime_s(&lt.tm, &t);
    std::tm copy = lt.tm;
    lt.offsetSeconds = static_cast<int>(_mkgmtime(&copy) - t);
    return lt;
}

void openURL(const std::string& url) { spawnDetached("rundll32", {"url.dll,FileProtocolHandler", url}); }

void openFolder(const std::string& path) { spawnDetached("explorer", {path}); }

std::string neighbourTableText() {
    try {
        bp::ipstream out;
        auto c = hideWindow(bp::search_path("arp"), "-a", bp::std_in < bp::null, bp::std_out > out,
                            bp::std_err > bp::null);
        std::string text{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
        c.wait();
        return c.exit_code() == 0 ? text : std::string();
    } catch (...) {
        return {};
    }
}

void raiseDescriptorLimit() {
    // Sockets are not limited by a per-process descriptor count on Windows.
}

std::size_t descriptorLimit() { return SIZE_MAX; }

void ignoreBrokenPipe() {
    // Windows has no SIGPIPE: a write to a closed pipe fails with an error.
}

// ---- files ----------------------------------------------------------------

namespace {

boost::system::error_code lastError() {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

boost::system::result<OutFile> OutFile::create(const std::filesystem::path& path, unsigned) {
    // Windows files have no permission bits of this kind; the folder's
    // access list applies.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return OutFile(reinterpret_cast<std::intptr_t>(h));
}

OutFile::OutFile(OutFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutFile::~OutFile() { close(); }

boost::system::error_code OutFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(handleOf(handle_), bytes.data(), want, &done, nullptr)) return lastError();
        bytes.remove_prefix(done);
    }
    return {};
}

boost::system::error_code OutFile::sync() {
    return FlushFileBuffers(handleOf(handle_)) ? boost::system::error_code() : lastError();
}

boost::system::error_code OutFile::close() {
    if (handle_ == -1) return {};
    return CloseHandle(handleOf(std::exchange(handle_, -1))) ? boost::system::error_code() : lastError();
}

boost::system::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns once the rename is on the disk.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? boost::system::error_code()
               : lastError();
}

void syncFolder(const std::filesystem::path&) {
    // MoveFileExW with MOVEFILE_WRITE_THROUGH has flushed the rename already.
}

} // namespace qm
