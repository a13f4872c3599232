#include "diagnostics/presence_check.hpp"

#include "discovery/sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qm {

namespace ip = boost::asio::ip;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// ---- the decisions -----------------------------------------------------------

int knockPort(const Device& d) {
    if (!d.Ports.empty()) return d.Ports.front();
    for (const auto& s : d.Services)
        if (s.Port > 0 && s.Port <= 65535 && s.Type.ends_with("._tcp")) return s.Port;
    return 80;
}

namespace {

// Whether a time the entry gives as an age lies after `after`.
bool agoAfter(const std::optional<milliseconds>& ago, SteadyClock::time_point readAt, SteadyClock::time_point after) {
    return ago && readAt - *ago > after;
}

} // namespace

LinkWord entryBeforeNudge(const std::optional<NeighbourEntry>& e, SteadyClock::time_point readAt,
                          SteadyClock::time_point after) {
    if (!e) return LinkWord::ask;
    switch (e->state) {
    case NeighbourState::reachable: return agoAfter(e->confirmedAgo, readAt, after) ? LinkWord::life : LinkWord::nothing;
    case NeighbourState::incomplete:
    case NeighbourState::failed: return LinkWord::ask;
    default: return LinkWord::nothing;
    }
}

LinkWord entryAfterNudge(const std::optional<NeighbourEntry>& e, SteadyClock::time_point readAt,
                         SteadyClock::time_point nudged) {
    if (!e) return LinkWord::nothing;
    const bool waitedEnough = readAt - nudged >= neighbourWait;
    switch (e->state) {
    case NeighbourState::reachable: return agoAfter(e->confirmedAgo, readAt, nudged) ? LinkWord::life : LinkWord::nothing;
    case NeighbourState::failed:
        if (agoAfter(e->updatedAgo, readAt, nudged) || waitedEnough) return LinkWord::miss;
        return LinkWord::ask; // the failure of before, until the system takes up the nudge
    case NeighbourState::incomplete: return waitedEnough ? LinkWord::miss : LinkWord::ask;
    default: return LinkWord::nothing;
    }
}

bool linkLost(const std::optional<NeighbourEntry>& e) {
    return !e || e->state == NeighbourState::failed || e->state == NeighbourState::incomplete;
}

bool linkSaysBack(const std::optional<NeighbourEntry>& e, bool wasLost, SteadyClock::time_point readAt,
                  SteadyClock::time_point after) {
    if (!e || e->state == NeighbourState::permanent || e->state == NeighbourState::other) return false;
    if (e->state == NeighbourState::reachable && agoAfter(e->confirmedAgo, readAt, after)) return true;
    return wasLost && !linkLost(e);
}

// ---- the check -----------------------------------------------------------------

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

struct LinkAnswer {
    LinkWord word = LinkWord::nothing;
    bool sent = false;
    bool lost = false;
};

std::optional<NeighbourEntry> entryOf(const PresenceTarget& t) {
    return neighbourEntry(t.ip, t.net->Iface ? t.net->Iface->index : 0);
}

// Step 2: the neighbour table, and the nudge where the system must resolve
// the address.
asio::awaitable<LinkAnswer> askLink(const CancelSignal& sig, const PresenceTarget& t) {
    using namespace asio::experimental::awaitable_operators;
    const auto entry = entryOf(t);
    const auto first = entryBeforeNudge(entry, SteadyClock::now(), t.provedAfter);
    if (first != LinkWord::ask) co_return LinkAnswer{first, false, linkLost(entry)};

    auto ex = co_await asio::this_coro::executor;
    ip::udp::socket nudge(ex);
    error_code ec;
    nudge.open(ip::udp::v4(), ec);
    // Connected, so that an ICMP refusal comes back as this socket's error.
    if (!ec) nudge.connect({t.ip, discardPort}, ec);
    if (ec) co_return LinkAnswer{LinkWord::nothing, false, true};
    const std::byte none{0};
    const auto nudged = SteadyClock::now();
    auto [sendEc, n] = co_await nudge.async_send(asio::buffer(&none, 1), tok);
    if (sendEc) co_return LinkAnswer{LinkWord::nothing, false, true};
    std::byte reply;
    asio::steady_timer poll(ex);
    for (;;) {
        poll.expires_after(neighbourPoll);
        auto r = co_await (nudge.async_receive(asio::buffer(&reply, 1), tok) || poll.async_wait(tok) || sig.wait());
        if (r.index() == 2) co_return LinkAnswer{LinkWord::miss, true, true};
        if (r.index() == 0) {
            const auto [readEc, got] = std::get<0>(r);
            // A refusal, or a discard server that answered after all: the
            // device is there. Any other error says nothing; the table will.
            if (!readEc || readEc == asio::error::connection_refused) co_return LinkAnswer{LinkWord::life, true, false};
            co_await poll.async_wait(tok);
        }
        const auto now = entryOf(t);
        const auto word = entryAfterNudge(now, SteadyClock::now(), nudged);
        if (word != LinkWord::ask) co_return LinkAnswer{word, true, linkLost(now)};
    }
}

milliseconds wholeMillis(SteadyClock::duration d) { return duration_cast<milliseconds>(d); }

} // namespace

asio::awaitable<PresenceSign> checkPresence(const CancelSignal& sig, const HeardBook* book, PresenceTarget t) {
    if (book)
        if (const auto at = book->lastHeard(t.ip); at && *at > t.heardAfter)
            co_return PresenceSign{true, std::nullopt, PresenceStep::heard, false};
    LinkAnswer link;
    if (t.net) {
        link = co_await askLink(sig, t);
        if (link.word == LinkWord::life || link.word == LinkWord::miss)
            co_return PresenceSign{link.word == LinkWord::life, std::nullopt, PresenceStep::neighbour, link.sent, link.lost};
    }
    if (sig.cancelled()) co_return PresenceSign{false, std::nullopt, PresenceStep::neighbour, link.sent, link.lost};
    const auto k = co_await knock(sig, ip::address(t.ip), t.port, knockWait);
    if (k.answered) co_return PresenceSign{true, wholeMillis(k.elapsed), PresenceStep::knock, true, false};
    if (sig.cancelled()) co_return PresenceSign{false, std::nullopt, PresenceStep::knock, true, link.lost};
    // Not raced against the signal: a system's echo call may still write
    // into its buffers until its own wait, which is short, has passed.
    const auto echo = co_await echoOnce(co_await asio::this_coro::executor, t.ip, echoWait, t.echoSequence);
    if (echo.outcome == EchoOutcome::answered)
        co_return PresenceSign{true, duration_cast<milliseconds>(echo.rtt), PresenceStep::echo, true, false};
    co_return PresenceSign{false, std::nullopt, PresenceStep::echo, true, link.lost};
}

} // namespace qm
