// Windows: the system the program is first meant for.
#include "platform/platform_windows.hpp"

#include "platform/platform.hpp"

#include <boost/asio/ip/multicast.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// After OpenSSL's headers: wincrypt.h defines names (X509_NAME and others)
// that OpenSSL's own declarations use.
#include <iphlpapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <thread>

namespace qm {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;

void HandleCloser::operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view utf8Text) {
    if (utf8Text.empty()) return {};
    const int size = static_cast<int>(utf8Text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), size, out.data(), n);
    return out;
}

namespace {

// Calls a function that fills a wide buffer and returns the length written,
// or the size it needs (terminator included) when the buffer is too small,
// or 0 on failure; grows the buffer until the text fits.
template <typename Fill>
std::wstring filledBuffer(Fill fill) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
        const bool fits = n < buf.size();
        buf.resize(n);
        if (fits) return buf;
    }
}

std::wstring environmentVariable(const wchar_t* name) {
    return filledBuffer([name](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(name, b, n); });
}

fs::path systemFolder() {
    return filledBuffer([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); });
}

fs::path windowsFolder() {
    return filledBuffer([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); });
}

// The first folder of PATH that holds `file`, joined with it; empty when none
// does. Unlike the search of CreateProcess, the current folder is not tried.
fs::path onSearchPath(const wchar_t* file) {
    const auto path = environmentVariable(L"PATH");
    if (path.empty()) return {};
    return filledBuffer([&](wchar_t* b, DWORD n) { return SearchPathW(path.c_str(), file, nullptr, n, b, nullptr); });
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

OsAddress osAddressOf(const IP_ADAPTER_UNICAST_ADDRESS& u) {
    const auto* sa = u.Address.lpSockaddr;
    OsAddress a;
    a.addr = addressOf(sa);
    a.hasMask = true;
    a.prefix = u.OnLinkPrefixLength;
    if (sa->sa_family == AF_INET && a.prefix <= 32)
        a.mask = ip::address_v4(a.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - a.prefix));
    return a;
}

// An attribute list that lets a child inherit exactly the given handles.
// Handles of ours that are inheritable for other reasons (Winsock makes every
// socket so) stay out of the child, which could otherwise hold a listening
// port or a connection open after we close it.
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            storage_.clear();
            return;
        }
        ok_ = UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                        handles.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritOnly() {
        if (!storage_.empty()) DeleteProcThreadAttributeList(list());
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<unsigned char> storage_;
    bool ok_ = false;
};

UniqueHandle inheritableCopy(HANDLE h) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, h, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
    return UniqueHandle(copy);
}

UniqueHandle openNul() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);
    return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// SO_EXCLUSIVEADDRUSE as an Asio socket option.
struct ExclusiveAddressUse {
    int value = 1;
    template <typename Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <typename Protocol> int name(const Protocol&) const { return SO_EXCLUSIVEADDRUSE; }
    template <typename Protocol> const int* data(const Protocol&) const { return &value; }
    template <typename Protocol> std::size_t size(const Protocol&) const { return sizeof value; }
};

} // namespace

void hideWindow(ChildCommand& cmd) {
    cmd.startupFlags |= STARTF_USESHOWWINDOW;
    cmd.showWindow = SW_HIDE;
    cmd.creationFlags |= CREATE_NO_WINDOW;
}

std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows; then each is doubled
        // and one more escapes the quote itself.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, L'\\'); // they stand before the closing quote
    out += L'"';
    return out;
}

std::wstring commandLine(const ChildCommand& cmd) {
    std::wstring line = quoteArgument(cmd.program.native());
    for (const auto& a : cmd.args) line += L' ' + quoteArgument(a);
    return line;
}

UniqueHandle startChild(const ChildCommand& cmd, HANDLE output) {
    if (cmd.program.empty()) return {};
    const auto nul = openNul();
    const auto out = output ? inheritableCopy(output) : UniqueHandle();
    if (!nul || (output && !out)) return {};
    std::vector<HANDLE> inherited{nul.get()};
    if (out) inherited.push_back(out.get());
    InheritOnly attributes(inherited);
    if (!attributes.ok()) return {};

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = cmd.startupFlags | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = cmd.showWindow;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out ? out.get() : nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attributes.list();
    auto line = commandLine(cmd);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(cmd.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        cmd.creationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
        return {};
    CloseHandle(pi.hThread);
    return UniqueHandle(pi.hProcess);
}

std::optional<std::string> childOutput(const ChildCommand& cmd) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return std::nullopt;
    UniqueHandle readEnd(r), writeEnd(w);
    const auto process = startChild(cmd, writeEnd.get());
    writeEnd.reset(); // the child's copy is then the only writer: reading ends when the child does
    if (!process) return std::nullopt;
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD status = 1;
    if (!GetExitCodeProcess(process.get(), &status) || status != 0) return std::nullopt;
    return text;
}

ChildCommand arpCommand() {
    ChildCommand cmd{onSearchPath(L"arp.exe"), {L"-a"}};
    hideWindow(cmd);
    return cmd;
}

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
        i.name = utf8(a->FriendlyName ? a->FriendlyName : L"");
        i.index = a->IfIndex;
        i.up = a->OperStatus == IfOperStatusUp;
        i.running = i.up;
        i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const auto* sa = u->Address.lpSockaddr;
            if (sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) i.addrs.push_back(osAddressOf(*u));
        }
    }
    return out;
}

// The roaming application-data folder, read wide: a profile folder may hold
// characters that the ANSI code page lacks.
fs::path userConfigDir() { return environmentVariable(L"AppData"); }

fs::path tempDir() {
    const auto t = filledBuffer([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); });
    return t.empty() ? windowsFolder() / L"Temp" : fs::path(t);
}

LocalTime localTime(std::time_t t) {
    LocalTime lt;
    localtime_s(&lt.tm, &t);
    std::tm copy = lt.tm;
    lt.offsetSeconds = static_cast<int>(_mkgmtime(&copy) - t);
    return lt;
}

// Both programs come from the Windows folders, never from the current folder.
void openURL(const std::string& url) {
    startChild({systemFolder() / L"rundll32.exe", {L"url.dll,FileProtocolHandler", wide(url)}});
}

void openFolder(const fs::path& path) { startChild({windowsFolder() / L"explorer.exe", {path.native()}}); }

std::string neighbourTableText() { return childOutput(arpCommand()).value_or(""); }

// The route the system would take to 0.0.0.0 is the default route; its next
// hop is the gateway, unless the route is on-link (next hop 0.0.0.0).
std::optional<ip::address_v4> defaultGateway() {
    MIB_IPFORWARDROW row{};
    if (GetBestRoute(0, 0, &row) != NO_ERROR || row.dwForwardDest != 0 || row.dwForwardMask != 0) return std::nullopt;
    const auto hop = ip::address_v4(ntohl(row.dwForwardNextHop));
    if (hop.is_unspecified()) return std::nullopt;
    return hop;
}

// SO_REUSEADDR on Windows would let a second socket bind a port that we
// listen on, and split the connections between two programs. A plain bind
// there already passes the TIME_WAIT connections of a copy that just ended.
boost::system::error_code setListenerAddressUse(ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(ExclusiveAddressUse{}, ec);
    return ec;
}

void enlargeReceiveBuffer(ip::udp::socket& s, int bytes) {
    boost::system::error_code ignored; // a refusal keeps the system's size
    s.set_option(ip::udp::socket::receive_buffer_size(bytes), ignored);
}

// A socket receives a group's datagrams only from the interfaces on which it
// joined the group: nothing to set.
void receiveJoinedInterfaceOnly(ip::udp::socket&) {}

boost::system::error_code sendOutOfInterface(ip::udp::socket& s, unsigned index) {
    const DWORD value = htonl(index); // the option takes the index in network order
    const auto* bytes = reinterpret_cast<const char*>(&value);
    if (setsockopt(s.native_handle(), IPPROTO_IP, IP_UNICAST_IF, bytes, sizeof value) == 0) return {};
    return {WSAGetLastError(), boost::system::system_category()};
}

boost::system::error_code sharePort(ip::udp::socket& s) {
    boost::system::error_code ec;
    s.set_option(ip::udp::socket::reuse_address(true), ec);
    return ec;
}

// One socket binds the port for every group, with exclusive use: a shared
// bind here would let either program take the other's datagrams, and an
// exclusive one fails while another program holds the port on any address.
boost::system::result<std::vector<std::unique_ptr<ip::udp::socket>>>
openSharedGroupPort(const boost::asio::any_io_executor& ex, std::span<const ip::address_v4> groups,
                    unsigned short port, std::span<const ip::address_v4> on) {
    auto s = std::make_unique<ip::udp::socket>(ex);
    boost::system::error_code ec;
    s->open(ip::udp::v4(), ec);
    if (!ec) s->set_option(ExclusiveAddressUse{}, ec);
    if (!ec) s->bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
    if (ec) return ec;
    for (const auto& group : groups)
        for (const auto& addr : on) {
            boost::system::error_code ignored; // another network may still join
            s->set_option(boost::asio::ip::multicast::join_group(group, addr), ignored);
        }
    std::vector<std::unique_ptr<ip::udp::socket>> out;
    out.push_back(std::move(s));
    return out;
}

// No port needs a permission here; an access error means that another
// program holds the port with exclusive use.
bool refusedForPermission(const boost::system::error_code&) { return false; }

std::string portPermissionCommand() { return {}; }

// Each reader takes one datagram per asynchronous read: nothing in batches.
std::size_t receiveWaiting(ip::udp::socket&, DatagramBatch&) { return 0; }

bool secureRandom(std::span<unsigned char> out) {
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// The Windows heap needs no settings and gives free memory back by itself.
void setAllocatorHabits() {}
void releaseFreeMemory() {}

// OpenSSL does not read the Windows certificate stores: copy the trusted
// roots of the user's ROOT store (which holds the machine's too) into the
// context's store.
void loadTrustedRoots(SSL_CTX* ctx) {
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (!roots) return;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(roots, c));) {
        const unsigned char* der = c->pbCertEncoded;
        if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
            X509_STORE_add_cert(store, x);
            X509_free(x);
        }
    }
    CertCloseStore(roots, 0);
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

boost::system::result<std::string> readWholeFile(const std::filesystem::path& path) {
    // Shared for every use, so a file another program writes, renames or
    // removes still reads; a folder fails to open here.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return lastError();
    std::string text;
    char piece[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), piece, sizeof piece, &n, nullptr)) return lastError();
        if (n == 0) return text;
        text.append(piece, n);
    }
}

boost::system::result<OutFile> OutFile::create(const std::filesystem::path& path, unsigned) {
    // Windows files have no permission bits of this kind; the folder's
    // access list applies.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return OutFile(reinterpret_cast<std::intptr_t>(h));
}

boost::system::result<OutFile> OutFile::append(const std::filesystem::path& path, unsigned) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return OutFile(reinterpret_cast<std::intptr_t>(h));
}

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
    // NTFS journals a folder's entries: MoveFileExW with MOVEFILE_WRITE_THROUGH
    // has flushed a rename already, and FlushFileBuffers of a new file (its
    // sync) flushes the journal that holds its entry.
}

} // namespace qm
