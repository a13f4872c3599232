#include "discovery/sweep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// The lookup, not the table again: a few rows of each sort, among them the
// table's first and last, and ports it does not hold, some beside known ones.
TEST(PortKind, Table) {
    const struct {
        int port;
        const char* service; // nullptr: not in the table
        const char* kind;
        bool web;
    } rows[] = {
        {80, "Web (HTTP)", "", true}, // the first row
        {443, "Web (HTTPS)", "", true},
        {8080, "Web (HTTP)", "", true}, // the same service as port 80
        {22, "SSH", "", false},
        {554, "RTSP video", "Camera", false},
        {9100, "Raw printing", "Printer", false}, // the last row
        {0, nullptr, nullptr, false},
        {-1, nullptr, nullptr, false},
        {21, nullptr, nullptr, false},
        {79, nullptr, nullptr, false},
        {81, nullptr, nullptr, false},
        {8443, nullptr, nullptr, false},
        {9101, nullptr, nullptr, false},
        {65535, nullptr, nullptr, false},
        {65536 + 80, nullptr, nullptr, false}, // port 80 in its low 16 bits
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.port);
        EXPECT_EQ(isWebPort(r.port), r.web);
        const auto info = portKind(r.port);
        if (!r.service) {
            EXPECT_FALSE(info);
            continue;
        }
        ASSERT_TRUE(info);
        EXPECT_EQ(info->port, r.port);
        EXPECT_EQ(info->service, r.service);
        EXPECT_EQ(info->kind, r.kind);
    }
}

struct Knocked {
    int port;
    bool open;
};

Device afterKnocks(std::initializer_list<Knocked> knocks) {
    Device d;
    for (const auto& k : knocks) recordKnock(d, k.port, k.open);
    return d;
}

TEST(RecordKnock, DeviceStep) {
    {
        SCOPED_TRACE("refused everywhere");
        const auto d = afterKnocks({{80, false}, {443, false}, {9100, false}});
        EXPECT_EQ(d.Via, std::vector<std::string>{"Port scan"});
        EXPECT_TRUE(d.Ports.empty());
        EXPECT_TRUE(d.Services.empty());
        EXPECT_TRUE(d.Kinds.empty());
    }
    {
        SCOPED_TRACE("RTSP");
        const auto d = afterKnocks({{554, true}});
        EXPECT_EQ(d.Ports, std::vector<int>{554});
        EXPECT_EQ(d.Kinds, std::vector<std::string>{"Camera"});
        ASSERT_EQ(d.Services.size(), 1u);
        EXPECT_EQ(d.Services[0].Type, "tcp/554");
        EXPECT_EQ(d.Services[0].Name, "RTSP video");
        EXPECT_EQ(d.Services[0].Port, 554);
        EXPECT_FALSE(d.Services[0].TXT);
    }
    {
        SCOPED_TRACE("two web ports, found twice");
        const auto d = afterKnocks({{8080, true}, {80, true}, {80, true}, {8080, true}, {22, false}});
        EXPECT_EQ(d.Ports, (std::vector<int>{80, 8080}));
        EXPECT_TRUE(d.Kinds.empty());
        ASSERT_EQ(d.Services.size(), 2u);
        EXPECT_EQ(d.Services[0].Type, "tcp/8080");
        EXPECT_EQ(d.Services[1].Type, "tcp/80");
        EXPECT_EQ(d.Services[0].Name, "Web (HTTP)");
        EXPECT_EQ(d.Services[1].Name, "Web (HTTP)");
        EXPECT_EQ(d.Via, std::vector<std::string>{"Port scan"});
    }
}

TEST(KnockState, Texts) {
    EXPECT_EQ(knockState({true, true, {}}), "open");
    EXPECT_EQ(knockState({false, true, {}}), "closed");
    EXPECT_EQ(knockState({false, false, {}}), "no answer");
    EXPECT_TRUE(isRefusal(boost::asio::error::connection_refused));
    EXPECT_FALSE(isRefusal(boost::asio::error::host_unreachable));
    EXPECT_FALSE(isRefusal(boost::asio::error::timed_out));
}

KnockResult runKnock(const CancelSignal& sig, const ip::address& addr, int port) {
    boost::asio::io_context io;
    KnockResult out;
    boost::asio::co_spawn(io, knock(sig, addr, port, 700ms), [&](std::exception_ptr e, KnockResult r) {
        ASSERT_FALSE(e);
        out = r;
    });
    io.run();
    return out;
}

// Knocks that end before any packet is sent; the ones that reach the network
// run in a namespace (tests/e2e/test_knock.py).
TEST(Knock, NoAnswerWithoutTrying) {
    CancelSignal stopped;
    stopped.cancel();
    const struct {
        const char* why;
        CancelSignal sig;
        const char* addr;
        int port;
    } rows[] = {
        {"IPv6 address", CancelSignal(), "2001:db8::1", 80},
        {"stopped scan", stopped, "192.0.2.1", 80},
        {"port out of range", CancelSignal(), "192.0.2.1", 70000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const auto k = runKnock(r.sig, ip::make_address(r.addr), r.port);
        EXPECT_FALSE(k.open);
        EXPECT_FALSE(k.answered);
        EXPECT_LT(k.elapsed, 100ms);
    }
}

} // namespace
} // namespace qm
