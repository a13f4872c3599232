// The watch's presence check of one device: the least that proves it is
// there, asked in this order, stopping at the first sign of life:
//
// 1. a datagram that the discovery sockets heard from its address since its
//    last check (the HeardBook): nothing is sent;
// 2. on a local subnet, the neighbour table: an entry that the link proved
//    reachable since the last check is life, and nothing is sent; an address
//    the system has to resolve (no entry, one resolving, one that failed)
//    gets a datagram to its discard port, which makes the system ask the link
//    who holds it, and the entry then tells: proved reachable is life, failed
//    (or still unanswered after neighbourWait) is a miss, and the check ends
//    there, since a knock would wait for the same answer. A refusal of that
//    datagram (ICMP port unreachable) is life too. An entry that is only not
//    proved of late (stale, or proved before the last check) tells nothing,
//    and a nudge would not make the system ask again at once: on to 3;
// 3. a TCP connection to a port the device is known to have open, else 80:
//    accepted or refused are both life, timed, within knockWait;
// 4. an ICMP echo where the system allows it without privilege (platform's
//    echoOnce), within echoWait.
//
// The decisions are pure functions (below); checkPresence is the shell that
// asks the system. Steps 2 to 4 take at most neighbourWait, or knockWait and
// echoWait, so a check ends within 1.5 s, well inside the watch's rounds.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "discovery/heard.hpp"
#include "platform/local_nets.hpp"
#include "platform/reach.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qm {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds neighbourWait{1000};
inline constexpr std::chrono::milliseconds neighbourPoll{50};
inline constexpr std::chrono::milliseconds knockWait{1000};
inline constexpr std::chrono::milliseconds echoWait{500};
inline constexpr unsigned short discardPort = 9;

// ---- the decisions -----------------------------------------------------------

// The port a knock tries: the first open port a sweep found, else the first
// port of a TCP service the device announced, else 80.
int knockPort(const Device& d);

// What a neighbour entry says: life; a miss; ask (the system must resolve the
// address: nudge it, or wait for the resolution under way); or nothing.
enum class LinkWord { life, miss, ask, nothing };

// Before anything is sent, of an entry read at `readAt`: life when the link
// proved the device reachable after `after`; ask for no entry, one resolving
// or one that failed; nothing else.
LinkWord entryBeforeNudge(const std::optional<NeighbourEntry>& e, SteadyClock::time_point readAt,
                          SteadyClock::time_point after);

// After the nudge sent at `nudged`, of an entry read at `readAt`: life when
// proved reachable since the nudge; a miss when it failed since, or still
// resolves once neighbourWait has passed; ask while it resolves; nothing for
// any other entry, or none.
LinkWord entryAfterNudge(const std::optional<NeighbourEntry>& e, SteadyClock::time_point readAt,
                         SteadyClock::time_point nudged);

// Whether the link has lost the device: no entry, one resolving, one that
// failed.
bool linkLost(const std::optional<NeighbourEntry>& e);

// Between checks, of an entry read without asking anything: whether it shows
// the device back. The link knows its MAC again after it had lost it (what
// the device sent of itself, such as the gratuitous ARP that most devices
// send when their link comes up, updates an entry that failed), or it proved
// the device reachable after `after`.
bool linkSaysBack(const std::optional<NeighbourEntry>& e, bool wasLost, SteadyClock::time_point readAt,
                  SteadyClock::time_point after);

// ---- the check -----------------------------------------------------------------

struct PresenceTarget {
    boost::asio::ip::address_v4 ip;
    std::optional<localNet> net; // the local network that holds it (step 2); nothing when it is on none
    int port = 80;               // the knock's (knockPort)
    // Signs of life from before these say nothing: a datagram heard before
    // the last check was sent, a link proof from before it ended (the last
    // check's own knock proves the link too).
    SteadyClock::time_point heardAfter;
    SteadyClock::time_point provedAfter;
    std::uint16_t echoSequence = 0;
};

enum class PresenceStep { heard, neighbour, knock, echo };

// What a check found: life or not, its round trip when timed (knock, echo),
// the step that decided, and whether it sent anything on the network.
struct PresenceSign {
    bool life = false;
    std::optional<std::chrono::milliseconds> rtt;
    PresenceStep step = PresenceStep::heard;
    bool sent = false;
    bool linkLost = false; // the last neighbour entry it read said so (linkLost)
};

// Runs the steps for one device; `book` may be null (nothing heard). Ends
// early, as a miss, when the signal is set.
asio::awaitable<PresenceSign> checkPresence(const CancelSignal& sig, const HeardBook* book, PresenceTarget t);

} // namespace qm
