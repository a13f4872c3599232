#include "platform/data_dir.hpp"
#include "platform/platform.hpp"
#include "platform/platform_linux.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, FollowsTheXdgRules) {
    const struct {
        std::optional<std::string> xdg, home;
        std::string want;
    } cases[] = {
        {"/x/conf", "/home/u", "/x/conf/Tarrowin Quillmap"},
        {std::nullopt, "/home/u", "/home/u/.config/Tarrowin Quillmap"},
        {"", "/home/u", "/home/u/.config/Tarrowin Quillmap"},
        {"relative/conf", "/home/u", "/home/u/.config/Tarrowin Quillmap"}, // relative: ignored
        {std::nullopt, std::nullopt, "/tmp/q/Tarrowin Quillmap"},
    };
    ScopedEnv tmp("TMPDIR", "/tmp/q");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(dataDir(), c.want);
    }
}

namespace ip = boost::asio::ip;

// Two UDP sockets on the loopback address: a sender and a reader.
struct LoopbackPair {
    boost::asio::io_context io;
    ip::udp::socket reader{io, ip::udp::endpoint(ip::address_v4::loopback(), 0)};
    ip::udp::socket sender{io, ip::udp::endpoint(ip::address_v4::loopback(), 0)};

    void send(std::size_t size, char fill) {
        const std::string d(size, fill);
        sender.send_to(boost::asio::buffer(d), reader.local_endpoint());
    }
};

TEST(ReceiveWaiting, ReadsWhatWaitsInBatchesWithoutWaiting) {
    LoopbackPair p;
    DatagramBatch batch(8, 100);
    EXPECT_EQ(receiveWaiting(p.reader, batch), 0u) << "nothing waits yet";
    for (int i = 0; i < 20; ++i) p.send(i == 3 ? 150 : 10 + i, static_cast<char>('a' + i));
    const struct {
        std::size_t got;
        int first; // the first datagram's number
    } rounds[] = {{8, 0}, {8, 8}, {4, 16}, {0, 20}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.first);
        ASSERT_EQ(receiveWaiting(p.reader, batch), r.got);
        for (std::size_t i = 0; i < r.got; ++i) {
            const int n = r.first + static_cast<int>(i);
            const auto d = batch.datagram(i);
            EXPECT_EQ(d.size(), n == 3 ? 100u : static_cast<std::size_t>(10 + n)) << "cut at the slot's size";
            EXPECT_EQ(static_cast<char>(d[0]), 'a' + n);
            EXPECT_EQ(batch.source(i), p.sender.local_endpoint());
        }
    }
}

// Another program's socket on the port, sharing it one way, both or not at
// all: a socket made to share binds beside it, unless it shares in no way.
TEST(SharePort, BindsBesideAnotherProgramsSocketThatShares) {
    const struct {
        const char* why;
        std::vector<int> options;
        bool binds;
    } rows[] = {{"address reuse", {SO_REUSEADDR}, true},
                {"port reuse", {SO_REUSEPORT}, true},
                {"both", {SO_REUSEADDR, SO_REUSEPORT}, true},
                {"neither", {}, false}};
    boost::asio::io_context io;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        ip::udp::socket other(io, ip::udp::v4());
        const int on = 1;
        for (const int option : r.options)
            ASSERT_EQ(setsockopt(other.native_handle(), SOL_SOCKET, option, &on, sizeof on), 0);
        other.bind(ip::udp::endpoint(ip::address_v4::any(), 0));
        ip::udp::socket ours(io, ip::udp::v4());
        ASSERT_FALSE(sharePort(ours));
        boost::system::error_code ec;
        ours.bind(ip::udp::endpoint(ip::address_v4::any(), other.local_endpoint().port()), ec);
        EXPECT_EQ(!ec, r.binds) << ec.message();
    }
}

TEST(ReceiveBuffer, AsLargeAsTheSystemAllows) {
    LoopbackPair p;
    constexpr int wanted = 1 << 20;
    int cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    enlargeReceiveBuffer(p.reader, wanted);
    ip::udp::socket::receive_buffer_size size;
    p.reader.get_option(size);
    // Without the privilege to pass it, the system's cap is the limit.
    EXPECT_GE(size.value(), std::min(wanted, cap));
}

TEST(ReadWholeFile, TheWholeContentOrTheSystemsError) {
    test::TempDir dir;
    const std::string big(200000, 'q'); // more than one read
    std::ofstream(dir.path() / "big", std::ios::binary) << big;
    std::ofstream(dir.path() / "empty", std::ios::binary);
    fs::create_symlink("loop", dir.path() / "loop");
    const struct {
        fs::path path;
        std::optional<std::string> text;
        int error; // when there is no text
    } cases[] = {
        {dir.path() / "big", big, 0},
        {dir.path() / "empty", "", 0},
        {dir.path(), std::nullopt, EISDIR},
        {dir.path() / "missing", std::nullopt, ENOENT},
        {dir.path() / "loop", std::nullopt, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto read = readWholeFile(c.path);
        if (c.text) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *c.text);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().value(), c.error);
        }
    }
    const auto status = readWholeFile("/proc/self/status"); // the system reports its size as 0
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
}

TEST(DefaultGateway, FromTheRouteTable) {
    const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const auto line = [](const char* iface, const char* dest, const char* gw, const char* flags, const char* metric,
                         const char* mask) {
        return std::string(iface) + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t" + metric + "\t" + mask +
               "\t0\t0\t0                                                                               \n";
    };
    // The kernel prints each address as its network-order word read as a
    // number: 10.0.0.1 reads 0100000A on this machine.
    const auto word = [](const char* a) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08X", htonl(ip::make_address_v4(a).to_uint()));
        return std::string(buf);
    };
    const auto g1 = word("10.0.0.1"), g2 = word("10.0.0.254"), net = word("10.0.0.0"), zero = word("0.0.0.0");
    const auto mask = word("255.255.255.0");
    const struct {
        const char* why;
        std::string table;
        std::optional<std::string> gateway;
    } cases[] = {
        {"the default route", head + line("eth0", zero.c_str(), g1.c_str(), "0003", "100", zero.c_str()) +
                                  line("eth0", net.c_str(), zero.c_str(), "0001", "100", mask.c_str()),
         "10.0.0.1"},
        {"the lowest metric wins", head + line("wlan0", zero.c_str(), g2.c_str(), "0003", "600", zero.c_str()) +
                                       line("eth0", zero.c_str(), g1.c_str(), "0003", "100", zero.c_str()),
         "10.0.0.1"},
        {"a default route without a gateway (on-link)", head + line("eth0", zero.c_str(), zero.c_str(), "0001", "0", zero.c_str()),
         std::nullopt},
        {"a route that is down", head + line("eth0", zero.c_str(), g1.c_str(), "0002", "0", zero.c_str()), std::nullopt},
        {"only the local network", head + line("eth0", net.c_str(), zero.c_str(), "0001", "0", mask.c_str()), std::nullopt},
        {"nothing but the heading", head, std::nullopt},
        {"garbage", "eth0 zz 0100000A 0003 0 0 0 00000000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = gatewayInRouteTable(c.table);
        ASSERT_EQ(got.has_value(), c.gateway.has_value());
        if (got) {
            EXPECT_EQ(got->to_string(), *c.gateway);
        }
    }
}

// The next datagram that reaches the socket within ten seconds; "" when none
// does.
std::string nextDatagram(ip::udp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return {};
    char buf[256];
    const auto n = s.receive(boost::asio::buffer(buf));
    return {buf, n};
}

// The other program's socket shares the port with these options.
void theOtherProgramKeepsAllItReceives(const std::vector<int>& options) {
    namespace mc = boost::asio::ip::multicast;
    boost::asio::io_context io;
    const auto lo = ip::address_v4::loopback();
    const std::array groups{ip::make_address_v4("239.255.72.1"), ip::make_address_v4("239.255.72.2")};
    ip::udp::socket other(io, ip::udp::v4());
    const int yes = 1;
    for (const int option : options)
        ASSERT_EQ(setsockopt(other.native_handle(), SOL_SOCKET, option, &yes, sizeof yes), 0);
    other.bind(ip::udp::endpoint(ip::address_v4::any(), 0));
    other.set_option(mc::join_group(groups[0], lo));
    const auto port = other.local_endpoint().port();

    const std::array on{lo};
    auto shared = openSharedGroupPort(io.get_executor(), groups, port, on);
    ASSERT_TRUE(shared) << shared.error().message();
    ASSERT_EQ(shared->size(), 2u);

    ip::udp::socket sender(io, ip::udp::endpoint(lo, 0));
    sender.set_option(mc::outbound_interface(lo));
    sender.set_option(mc::enable_loopback(true));
    for (const auto& [text, to] : {std::pair{"to this computer", lo}, {"to the first group", groups[0]},
                                   {"to the second group", groups[1]}})
        sender.send_to(boost::asio::buffer(std::string_view(text)), ip::udp::endpoint(to, port));
    EXPECT_EQ(nextDatagram(other), "to this computer");
    EXPECT_EQ(nextDatagram(other), "to the first group");
    EXPECT_EQ(nextDatagram(*(*shared)[0]), "to the first group") << "nothing sent to this computer reaches it";
    EXPECT_EQ(nextDatagram(*(*shared)[1]), "to the second group");
}

// The other program binds the wildcard address with address reuse (as
// ptp4l does), port reuse or both. It keeps receiving what is sent to this
// computer's address, and the group's datagrams reach it and the shared
// sockets alike, one socket per group.
TEST(SharedGroupPort, TheOtherProgramKeepsAllItReceives) {
    const std::vector<std::vector<int>> rows = {{SO_REUSEADDR}, {SO_REUSEPORT}, {SO_REUSEADDR, SO_REUSEPORT}};
    for (const auto& options : rows) {
        SCOPED_TRACE(options.size() == 2 ? "both" : options[0] == SO_REUSEADDR ? "address reuse" : "port reuse");
        theOtherProgramKeepsAllItReceives(options);
    }
}

TEST(SharedGroupPort, APortHeldWithoutSharingIsRefused) {
    boost::asio::io_context io;
    ip::udp::socket holder(io, ip::udp::endpoint(ip::address_v4::any(), 0));
    const std::array groups{ip::make_address_v4("239.255.72.1")};
    const std::array on{ip::address_v4::loopback()};
    const auto shared = openSharedGroupPort(io.get_executor(), groups, holder.local_endpoint().port(), on);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), boost::system::errc::address_in_use);
    EXPECT_FALSE(refusedForPermission(shared.error()));
    EXPECT_TRUE(refusedForPermission(make_error_code(boost::system::errc::permission_denied)));
}

TEST(PortPermission, TheCommandNamesTheProgramsOwnFile) {
    const struct {
        std::string_view word, shell;
    } rows[] = {
        {"/usr/bin/quillmap", "/usr/bin/quillmap"},
        {"/opt/Quill map/quillmap", "'/opt/Quill map/quillmap'"},
        {"/home/o'neil/quillmap", "'/home/o'\\''neil/quillmap'"},
        {"/tmp/$HOME;x", "'/tmp/$HOME;x'"},
        {"", "''"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(shellWord(row.word), row.shell);
    }
    const auto self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(portPermissionCommand(), "sudo setcap cap_net_bind_service=+ep " + shellWord(self));
}

} // namespace
} // namespace qm
