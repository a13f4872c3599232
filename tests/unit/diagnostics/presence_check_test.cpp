#include "diagnostics/presence_check.hpp"

#include "support/device_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PresenceCheck, KnocksOnAPortKnownOpen) {
    Device bare;
    Device announced;
    announced.Services = {{"_dante._udp", "Amp", 4440, {}}, {"_http._tcp", "Amp", 8080, {}}};
    Device swept = announced;
    swept.Ports = {554, 80};
    EXPECT_EQ(knockPort(bare), 80);
    EXPECT_EQ(knockPort(announced), 8080) << "a TCP service's port, not a UDP one's";
    EXPECT_EQ(knockPort(swept), 554) << "what a sweep found open comes first";
}

const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);

NeighbourEntry entry(NeighbourState s, std::optional<milliseconds> confirmed = std::nullopt,
                     std::optional<milliseconds> updated = std::nullopt) {
    return {s, confirmed, updated};
}

// Before anything is sent: an entry the link proved since the last check is
// life for free; one the system has to resolve gets the nudge; any other
// tells nothing and leaves it to the knock.
TEST(PresenceCheck, TheEntryBeforeTheNudge) {
    const auto lastEnd = t0 - seconds(10);
    const struct {
        const char* name;
        std::optional<NeighbourEntry> e;
        LinkWord word;
    } cases[] = {
        {"proved since the last check", entry(NeighbourState::reachable, milliseconds(3000)), LinkWord::life},
        {"proved before it", entry(NeighbourState::reachable, milliseconds(12000)), LinkWord::nothing},
        {"reachable, no time given", entry(NeighbourState::reachable), LinkWord::nothing},
        {"no entry", std::nullopt, LinkWord::ask},
        {"resolving", entry(NeighbourState::incomplete), LinkWord::ask},
        {"failed", entry(NeighbourState::failed), LinkWord::ask},
        {"stale", entry(NeighbourState::stale, milliseconds(1000)), LinkWord::nothing},
        {"delay", entry(NeighbourState::delay), LinkWord::nothing},
        {"probe", entry(NeighbourState::probe), LinkWord::nothing},
        {"set by hand", entry(NeighbourState::permanent), LinkWord::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entryBeforeNudge(c.e, t0, lastEnd), c.word);
    }
}

// After the nudge: proved since it is life, failed since it (or still
// resolving once neighbourWait has passed) a miss; the failure of before
// waits for the system to take the nudge up.
TEST(PresenceCheck, TheEntryAfterTheNudge) {
    const auto nudged = t0 - milliseconds(200);
    const auto late = nudged + neighbourWait;
    const struct {
        const char* name;
        std::optional<NeighbourEntry> e;
        SteadyClock::time_point readAt;
        LinkWord word;
    } cases[] = {
        {"answered", entry(NeighbourState::reachable, milliseconds(50)), t0, LinkWord::life},
        {"reachable from before", entry(NeighbourState::reachable, milliseconds(5000)), t0, LinkWord::nothing},
        {"resolving", entry(NeighbourState::incomplete), t0, LinkWord::ask},
        {"still resolving at the end", entry(NeighbourState::incomplete), late, LinkWord::miss},
        {"failed since", entry(NeighbourState::failed, std::nullopt, milliseconds(20)), t0, LinkWord::miss},
        {"the failure of before", entry(NeighbourState::failed, std::nullopt, milliseconds(4000)), t0, LinkWord::ask},
        {"the failure of before, at the end", entry(NeighbourState::failed, std::nullopt, milliseconds(4000)), late,
         LinkWord::miss},
        {"stale", entry(NeighbourState::stale), t0, LinkWord::nothing},
        {"gone", std::nullopt, t0, LinkWord::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entryAfterNudge(c.e, c.readAt, nudged), c.word);
    }
}

// Between checks: the link knowing the device's MAC again after it had lost
// it, or proving it reachable since its last check, shows it back.
TEST(PresenceCheck, TheLinkSaysADeviceIsBack) {
    const auto lastEnd = t0 - seconds(10);
    const struct {
        const char* name;
        std::optional<NeighbourEntry> e;
        bool wasLost;
        bool back;
    } cases[] = {
        {"announced itself after it failed", entry(NeighbourState::stale), true, true},
        {"proved reachable since", entry(NeighbourState::reachable, milliseconds(2000)), false, true},
        {"reachable from before", entry(NeighbourState::reachable, milliseconds(20000)), false, false},
        {"stale all along", entry(NeighbourState::stale), false, false},
        {"still failed", entry(NeighbourState::failed), true, false},
        {"still no entry", std::nullopt, true, false},
        {"set by hand", entry(NeighbourState::permanent), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linkSaysBack(c.e, c.wasLost, t0, lastEnd), c.back);
    }
    EXPECT_TRUE(linkLost(std::nullopt));
    EXPECT_TRUE(linkLost(entry(NeighbourState::failed)));
    EXPECT_TRUE(linkLost(entry(NeighbourState::incomplete)));
    EXPECT_FALSE(linkLost(entry(NeighbourState::stale)));
}

PresenceSign run(asio::io_context& io, const HeardBook* book, PresenceTarget t) {
    PresenceSign sign;
    CancelSignal sig;
    asio::co_spawn(io, checkPresence(sig, book, t), [&](std::exception_ptr e, PresenceSign s) {
        ASSERT_FALSE(e);
        sign = s;
    });
    io.run();
    io.restart();
    return sign;
}

// What the discovery sockets heard since the last check answers without a
// word sent; what they heard before it does not, and the knock goes: a
// refusal is life, timed (on loopback, in the test's namespace).
TEST(PresenceCheck, HeardFirstThenTheKnock) {
    asio::io_context io;
    auto& book = HeardBook::of(io);
    book.listen(true);
    const auto lo = ip::address_v4::loopback();
    const auto closed = [&] {
        ip::tcp::acceptor a(io, {lo, 0});
        return a.local_endpoint().port();
    }();
    const auto now = SteadyClock::now();
    book.note(lo, now);

    const auto heard = run(io, &book, {lo, std::nullopt, closed, now - seconds(1), now - seconds(1), 1});
    EXPECT_TRUE(heard.life);
    EXPECT_EQ(heard.step, PresenceStep::heard);
    EXPECT_FALSE(heard.sent);
    EXPECT_FALSE(heard.rtt);

    const auto knocked = run(io, &book, {lo, std::nullopt, closed, now, now, 2});
    EXPECT_TRUE(knocked.life);
    EXPECT_EQ(knocked.step, PresenceStep::knock);
    EXPECT_TRUE(knocked.sent);
    ASSERT_TRUE(knocked.rtt);
    EXPECT_LT(*knocked.rtt, knockWait);
}

} // namespace
} // namespace qm
