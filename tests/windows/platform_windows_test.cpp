// The Windows platform unit against the real system calls. Runs under Wine
// (tests/windows/run.sh) and on Windows.
#include "platform/data_dir.hpp"
#include "platform/platform.hpp"
#include "platform/platform_windows.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <shellapi.h>

#include <algorithm>
#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using tcp = ip::tcp;

fs::path systemProgram(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return fs::path(std::wstring(dir, n)) / name;
}

TEST(QuoteArgument, TheChildParsesEveryArgumentBackUnchanged) {
    const std::wstring rows[] = {
        L"",
        L"plain",
        L"url.dll,FileProtocolHandler",
        L"http://127.0.0.1:47615/#0123456789abcdef0123456789abcdef",
        L"two words",
        L"tab\there",
        L"a \"quoted\" word",
        L"C:\\Program Files\\Tarrowin Quillmap\\",
        L"trailing\\",
        L"trailing space\\\\",
        L"\\\"",
        L"a\\\\\"b",
        L"\\\\server\\share",
        L"\u03a9\u03bc\u03ad\u03b3\u03b1 \u6f22\u5b57",
    };
    for (const auto& arg : rows) {
        SCOPED_TRACE(utf8(arg));
        const std::wstring line = L"prog.exe " + quoteArgument(arg);
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        const std::vector<std::wstring> args(argv + 1, argv + argc);
        LocalFree(argv);
        EXPECT_EQ(args, std::vector<std::wstring>{arg});
    }
}

TEST(ArpCommand, RunsArpFromThePathHiddenAndWithoutAConsole) {
    const auto cmd = arpCommand();
    auto file = cmd.program.filename().wstring();
    std::transform(file.begin(), file.end(), file.begin(), ::towlower);
    EXPECT_EQ(file, L"arp.exe");
    EXPECT_EQ(cmd.args, std::vector<std::wstring>{L"-a"});
    EXPECT_EQ(cmd.creationFlags & 0x08000000, 0x08000000u);
    EXPECT_TRUE(cmd.startupFlags & STARTF_USESHOWWINDOW);
    EXPECT_EQ(cmd.showWindow, SW_HIDE);
}

TEST(ChildOutput, IsTheWholeOutputOfAChildThatSucceeds) {
    struct Row {
        const char* name;
        ChildCommand cmd;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {"echo", {systemProgram(L"cmd.exe"), {L"/c", L"echo 192.168.1.20 00-1b-2c-3d-4e-5f dynamic"}},
         "192.168.1.20 00-1b-2c-3d-4e-5f dynamic\r\n"},
        {"non-zero status", {systemProgram(L"cmd.exe"), {L"/c", L"echo partial& exit 3"}}, std::nullopt},
        {"missing program", {systemProgram(L"no-such-program.exe"), {}}, std::nullopt},
        {"no program", {fs::path(), {}}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(childOutput(r.cmd), r.want);
    }
}

TEST(StartChild, TheChildHoldsNoSocketOfOurs) {
    boost::asio::io_context io;
    tcp::acceptor held(io, tcp::endpoint(ip::address_v4::loopback(), 0));
    const auto port = held.local_endpoint().port();
    // Lives for about two seconds, longer than the rest of this test.
    ChildCommand pinger{systemProgram(L"ping.exe"), {L"-n", L"3", L"127.0.0.1"}};
    hideWindow(pinger);
    const auto child = startChild(pinger);
    ASSERT_TRUE(child);
    held.close();

    tcp::acceptor again(io);
    boost::system::error_code ec;
    again.open(tcp::v4(), ec);
    if (!ec) ec = setListenerAddressUse(again);
    if (!ec) again.bind({ip::address_v4::loopback(), port}, ec);
    EXPECT_FALSE(ec) << "the port stays taken while the child runs: " << ec.message();
    TerminateProcess(child.get(), 0);
    WaitForSingleObject(child.get(), 5000);
}

TEST(ListenerAddressUse, NoOtherSocketBindsOurPort) {
    boost::asio::io_context io;
    tcp::acceptor ours(io);
    ours.open(tcp::v4());
    ASSERT_FALSE(setListenerAddressUse(ours));
    ours.bind({ip::address_v4::loopback(), 0});
    ours.listen();

    tcp::acceptor other(io);
    other.open(tcp::v4());
    other.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    other.bind(ours.local_endpoint(), ec);
    EXPECT_TRUE(ec);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buf[32767];
        const DWORD n = GetEnvironmentVariableW(name, buf, 32767);
        if (n > 0) old_ = std::wstring(buf, n);
        SetEnvironmentVariableW(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tempDir() / (L"qm-test-" + std::to_wstring(GetCurrentProcessId()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(DataFolder, LiesInTheRoamingFolderWhateverItsName) {
    // Greek and Chinese letters: no single ANSI code page holds both.
    const fs::path roaming = root_ / L"\u03a9\u03bc\u03ad\u03b3\u03b1 \u6f22\u5b57" / L"Roaming";
    ScopedVariable appData(L"AppData", roaming.c_str());
    EXPECT_EQ(dataDir(), roaming / L"Tarrowin Quillmap");

    fs::create_directories(dataDir());
    std::ofstream(dataDir() / "instance.json") << "{}";
    const auto attributes = GetFileAttributesW((roaming / L"Tarrowin Quillmap\\instance.json").c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
}

TEST_F(DataFolder, LiesInTheTemporaryFolderWithoutARoamingFolder) {
    ScopedVariable appData(L"AppData", nullptr);
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_EQ(dataDir(), fs::path(std::wstring(temp, n)) / L"Tarrowin Quillmap");
}

TEST(OsInterfaces, ListTheLoopbackAdapterByItsFriendlyName) {
    const auto list = osInterfaces();
    const auto lo = std::find_if(list.begin(), list.end(), [](const OsInterface& i) { return i.loopback; });
    ASSERT_NE(lo, list.end());
    EXPECT_FALSE(lo->name.empty());
    EXPECT_TRUE(lo->up);
    const auto has127 = std::any_of(lo->addrs.begin(), lo->addrs.end(), [](const OsAddress& a) {
        return a.addr == ip::make_address("127.0.0.1") && a.hasMask && a.prefix == 8;
    });
    EXPECT_TRUE(has127);
}

TEST(TrustedRoots, ComeFromTheSystemStore) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    loadTrustedRoots(ctx);
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 0);
    SSL_CTX_free(ctx);
}

} // namespace
} // namespace qm
