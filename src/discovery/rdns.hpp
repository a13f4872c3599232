// Names looked up by address: through the system's resolver (a PTR question
// to the name servers it is set up with, or whatever else the system
// consults), and by multicast DNS (the PTR record of the reverse name, which
// hosts that run an mDNS responder answer for their own addresses even when
// they announce no service: avahi, macOS, Windows 10 and later).
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---- reverse names (pure) --------------------------------------------------

// "d.c.b.a.in-addr.arpa." for a.b.c.d.
std::string reverseName(const boost::asio::ip::address_v4& a);

// The address that a reverse name stands for (letters in any case, the
// trailing dot optional); nothing for any other name.
std::optional<boost::asio::ip::address_v4> reverseAddress(std::string_view name);

// The name in what the system's resolver answered for `addr`, without its
// trailing dot and control bytes; "" when the answer is no name: empty, the
// address itself (what the resolver gives when it found none) or a reverse
// name.
std::string resolverName(std::string_view answer, const boost::asio::ip::address_v4& addr);

// The largest mDNS message sent here: an Ethernet frame's payload less the
// IPv4 and UDP headers, as a multicast DNS message should fit one frame.
inline constexpr std::size_t mdnsFrameLimit = 1472;

// PTR questions for the reverse name of every address (class IN, answered by
// multicast), in as few messages of at most `limit` bytes as they fit with
// name compression, in the given order.
std::vector<std::vector<std::byte>> reverseQueries(std::span<const boost::asio::ip::address_v4> addrs,
                                                   std::size_t limit = mdnsFrameLimit);

struct ReverseAnswer {
    boost::asio::ip::address_v4 addr;
    std::string host; // without ".local." and control bytes; never empty

    bool operator==(const ReverseAnswer&) const = default;
};

// The PTR records (class IN) of an mDNS message whose owner is a reverse
// name, in order: the address and the host name they give. Goodbye records
// (time to live 0) are left out; reading stops at the first record that does
// not parse.
std::vector<ReverseAnswer> reverseAnswers(std::span<const std::byte> msg);

// ---- asking ----------------------------------------------------------------

// The system's resolver: at most this many lookups at once in the whole
// process, those left behind by earlier rounds included, each waited for at
// most reverseLookupLimit.
inline constexpr int reverseLookupsAtOnce = 16;
inline constexpr auto reverseLookupLimit = std::chrono::seconds(2);

// Contract of lookUpReverseNames.
// Executor: the caller's, which must be a strand or a single thread: its
//   workers take the addresses from one cursor without a lock. The lookups
//   themselves run on threads of their own (runLeavable).
// Lifetime: `sig` and `store` must outlive the call; a lookup left behind
//   holds neither.
// Cancellation: the signal ends the call at once; lookups still running are
//   left to end on their own, their answers dropped.
// Failures: never fails. Lookups that fail, find no name, outlast
//   reverseLookupLimit or find no thread are dropped.

// Looks each address up through the system's resolver, off the event loop,
// and records the names found at the reverse DNS rank; a name from a lookup
// proves nothing of the device's presence (Store::Annotate). A lookup cannot
// be interrupted: one still running when its time is up is left to end on
// its own, and its answer dropped. Returns once every lookup has ended or
// been left.
asio::awaitable<void> lookUpReverseNames(const CancelSignal& sig, Store& store,
                                         std::vector<boost::asio::ip::address_v4> addrs);

// The addresses to ask about on one network.
struct NetAddresses {
    localNet net;
    std::vector<boost::asio::ip::address_v4> addrs;
};

// How long answers to the mDNS reverse questions are waited for.
inline constexpr auto mdnsReverseWait = std::chrono::milliseconds(700);

// Contract of askMdnsReverse.
// Executor: the caller's, which must be a strand or a single thread: the
//   readers (DatagramReaders) and the asking share the addresses still
//   waiting without a lock.
// Lifetime: `sig` and `store` must outlive the call; nothing of it runs after
//   it returns.
// Cancellation: a signal set before the call asks nothing; one set later ends
//   the wait for answers at once, and the call returns.
// Failures: never fails. A network where port 5353 cannot be shared, or whose
//   socket cannot send by its interface, is not asked; failed sends, answers
//   for addresses not asked or named already, and goodbye records are
//   dropped.

// Asks each network once for the reverse names of its addresses, by multicast
// from port 5353 (a socket sharing the port with other mDNS software: a
// responder answers a question from any other port as a one-shot query), and
// records the host names that answer at the mDNS reverse rank, as a lookup
// that proves nothing of the device's presence (Store::Annotate). Returns
// once every address has answered or mdnsReverseWait after asking.
asio::awaitable<void> askMdnsReverse(const CancelSignal& sig, Store& store, std::vector<NetAddresses> perNet);

} // namespace qm
