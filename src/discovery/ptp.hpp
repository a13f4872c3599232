// PTP (IEEE 1588) as media networks run it: who leads the clock in which
// domain, and who follows. Dante sends version 1 Sync messages (IEEE
// 1588-2002), which name the grandmaster; AES67 and SMPTE ST 2110 send version
// 2 Announce messages (IEEE 1588-2008). A follower shows itself by its
// Delay_Req messages.
//
// Pure code over the bytes of one datagram first: the decoders, the texts of
// identities and facts, the comparison of leaders, the record of what one
// listening phase heard (PtpHeard) and its JSON, the facts it puts on
// devices. Every message is untrusted: a short one, one whose length field
// disagrees with its size, one of another version or type, is nothing. Then
// the listener of a scan's listening phase.
#pragma once

#include "async/cancel.hpp"
#include "base/json.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// Version 1 Sync and every Delay_Req go to the event port, version 2
// Announce to the general port, all to this group.
inline constexpr unsigned short ptpEventPort = 319;
inline constexpr unsigned short ptpGeneralPort = 320;
inline constexpr std::string_view ptpGroup = "224.0.1.129";

// A version 1 clock's UUID (a MAC address on Ethernet) and a version 2 clock
// identity (EUI-64, most often a MAC with ff-fe in the middle).
using PtpUuid = std::array<std::uint8_t, 6>;
using PtpClockIdentity = std::array<std::uint8_t, 8>;

// A domain: a version 2 domain number, or a version 1 subdomain name. Ordered
// by version, then number, then name.
struct PtpDomain {
    int version = 2;
    std::uint8_t number = 0; // version 2
    std::string name;        // version 1: "_DFLT", "_ALT1", …

    auto operator<=>(const PtpDomain&) const = default;
};

// What a version 1 Sync tells of its grandmaster.
struct PtpV1Sync {
    std::string subdomain;  // up to the first zero byte, control bytes dropped
    PtpUuid grandmaster{};  // grandmasterClockUuid
    std::uint8_t stratum = 0;
    std::string identifier; // "ATOM", "GPS", "NTP", "HAND", "INIT", "DFLT"; as subdomain
    std::int16_t variance = 0;
    bool preferred = false;
    std::uint16_t stepsRemoved = 0; // of the sender (localStepsRemoved)

    bool operator==(const PtpV1Sync&) const = default;
};

// What a version 2 Announce tells of its grandmaster.
struct PtpV2Announce {
    std::uint8_t domain = 0;
    std::uint8_t priority1 = 0;
    std::uint8_t clockClass = 0;
    std::uint8_t clockAccuracy = 0;
    std::uint16_t variance = 0; // offsetScaledLogVariance
    std::uint8_t priority2 = 0;
    PtpClockIdentity grandmaster{};
    std::uint16_t stepsRemoved = 0;
    std::uint8_t timeSource = 0;

    bool operator==(const PtpV2Announce&) const = default;
};

// A Delay_Req of either version: its sender follows a leader of this domain.
struct PtpDelayRequest {
    PtpDomain domain;

    bool operator==(const PtpDelayRequest&) const = default;
};

using PtpMessage = std::variant<PtpV1Sync, PtpV2Announce, PtpDelayRequest>;

// ---- codec (pure) ----------------------------------------------------------

// A version 1 Sync: versionPTP 1, an event message with control 0, all 124
// bytes present (more are ignored). Nothing otherwise.
std::optional<PtpV1Sync> decodePtpV1Sync(std::span<const std::byte> msg);

// A version 2 Announce: versionPTP 2 in the low half of the second byte, type
// 0xB, a messageLength of at least the Announce's 64 bytes that the datagram
// holds (TLVs after the body are ignored). Nothing otherwise.
std::optional<PtpV2Announce> decodePtpV2Announce(std::span<const std::byte> msg);

// A Delay_Req of version 1 (all 124 bytes present) or version 2 (a
// messageLength of at least 44 that the datagram holds).
std::optional<PtpDelayRequest> decodePtpDelayRequest(std::span<const std::byte> msg);

// Whichever of the three the datagram is, told apart by its version field and
// type; nothing for anything else (Follow_Up, Delay_Resp, a version 2 Sync, …).
std::optional<PtpMessage> decodePtp(std::span<const std::byte> msg);

PtpDomain domainOf(const PtpV1Sync& s);
PtpDomain domainOf(const PtpV2Announce& a);

// Identities as PTP tools write them, lower-case hexadecimal:
// "00-1d-c1-12-34-56" and "00-1d-c1-ff-fe-12-34-56".
std::string ptpIdText(const PtpUuid& id);
std::string ptpIdText(const PtpClockIdentity& id);

// The MAC address a leader's identity stands for, as "00:1d:c1:12:34:56": a
// version 1 UUID is one; a version 2 identity is one with ff-fe in the middle
// (the ff-fe taken out). "" for any other identity, and for one that is all
// zero or has the group bit set, which name no network card.
std::string leaderMac(const PtpUuid& id);
std::string leaderMac(const PtpClockIdentity& id);

// Whether `a` describes the better grandmaster than `b`. Version 2: the data
// set comparison of IEEE 1588-2008, lower wins at each step: priority1, clock
// class, accuracy, variance, priority2, then the identity. Version 1: a
// preferred clock first (the administrator's choice, as priority1 is in
// version 2), then the lower stratum, the better identifier (ATOM, GPS, NTP,
// HAND, INIT, DFLT, then any other), the lower variance, then the lower UUID.
bool betterLeader(const PtpV2Announce& a, const PtpV2Announce& b);
bool betterLeader(const PtpV1Sync& a, const PtpV1Sync& b);

// ---- what one listening phase heard ----------------------------------------

// A grandmaster of one domain: the latest message of the sender nearest to
// it (the fewest steps removed, then the lower address), and that sender.
struct PtpLeader {
    boost::asio::ip::address_v4 sender;
    std::variant<PtpV1Sync, PtpV2Announce> heard;

    bool operator==(const PtpLeader&) const = default;
};

struct PtpDomainHeard {
    PtpDomain domain;
    std::vector<PtpLeader> leaders;                       // distinct grandmasters, the best first
    std::vector<boost::asio::ip::address_v4> followers; // ascending

    bool operator==(const PtpDomainHeard&) const = default;
};

// A flood cannot grow the record: new domains beyond the first
// ptpDomainLimit are dropped, and so are followers beyond ptpFollowerLimit
// per domain; a domain keeps its ptpLeaderLimit best grandmasters.
inline constexpr std::size_t ptpDomainLimit = 64;
inline constexpr std::size_t ptpFollowerLimit = 256;
inline constexpr std::size_t ptpLeaderLimit = 16;

// Takes each decoded message with the address it came from and answers the
// domains heard. Not thread safe: one owner feeds and reads it.
class PtpHeard {
public:
    void add(const PtpMessage& m, const boost::asio::ip::address_v4& sender);

    // Every domain heard, in ascending order (PtpDomain's). A domain heard
    // only from followers has no leaders.
    std::vector<PtpDomainHeard> domains() const;

private:
    struct Domain {
        std::vector<PtpLeader> leaders; // the best first
        std::set<std::uint32_t> followers;
    };

    Domain* domainFor(const PtpDomain& d);
    void addLeader(const PtpDomain& d, const PtpLeader& l);

    std::map<PtpDomain, Domain> domains_;
};

// ---- state and texts -------------------------------------------------------

// Why the program does not listen.
enum class PtpListenFailure : std::uint8_t { none, permission, portsHeld };

// "needs permission to listen on ports 319 and 320", "ports 319 and 320 are
// held by another program"; "" for none.
std::string_view ptpListenReason(PtpListenFailure f);

struct PtpClocks {
    PtpListenFailure failure = PtpListenFailure::none;
    std::vector<PtpDomainHeard> domains; // as PtpHeard::domains gives them

    bool operator==(const PtpClocks&) const = default;
};

// The "clocks" object: {"listening", "reason" (left out when listening),
// "domains": [{"version", "domain" (the number, or the subdomain's text),
// "leader" (null when none was heard), "leaders" (their count), "followers",
// "warning" (leadersWarning, left out for a domain of fewer than two)}]}.
// A version 2 leader is {"ip", "id", "priority1", "priority2", "class",
// "accuracy", "variance", "source", "stepsRemoved"}, a version 1 leader
// {"ip", "id", "stratum", "identifier", "preferred", "stepsRemoved"}.
void writeJson(JsonOut& out, const PtpClocks& c);

// The facts a leader's and a follower's device get.
inline constexpr std::string_view clockLeaderFact = "Clock leader";
inline constexpr std::string_view clockFollowerFact = "Clock follower";

// "PTPv2 · domain 0 · priority 128/128 · class 248",
// "PTPv1 · subdomain _DFLT · stratum 1".
std::string leaderFactText(const PtpLeader& l);
// "PTPv2 · domain 0", "PTPv1 · subdomain _DFLT".
std::string followerFactText(const PtpDomain& d);

// The MAC address of the leader's identity (leaderMac); "" when the device
// must be found by the sender's address instead.
std::string leaderMac(const PtpLeader& l);

// "Two clock leaders in domain 44: 10.0.0.5 and 10.0.0.9" (the leaders'
// senders, the better first; "3 clock leaders in subdomain _DFLT: A, B and C"
// for more); "" for a domain with fewer than two.
std::string leadersWarning(const PtpDomainHeard& d);

// ---- devices ----------------------------------------------------------------

// One fact that what a listening phase heard puts on a device.
struct ClockFact {
    boost::asio::ip::address_v4 at;
    std::string_view label; // clockLeaderFact or clockFollowerFact
    std::string text;

    bool operator==(const ClockFact&) const = default;
};

// The facts of every leader and follower heard. A leader's device is the one
// among `known` with the MAC that its identity stands for (leaderMac);
// without one, the sender's, where the identity stands for no MAC or the
// sender is the grandmaster itself (no steps removed; a boundary clock that
// passes a grandmaster on is not it). A follower's device is its sender's.
// Each device gets the first fact of each label: domains in ascending order,
// the best leader first.
std::vector<ClockFact> clockFacts(const std::vector<PtpDomainHeard>& domains, const std::vector<Device>& known);

// The method that found a device by its clock messages, for "Found by".
inline constexpr std::string_view ptpVia = "PTP";

// What a clock fact puts on its device: the fact, and ptpVia.
void clockFactStep(Device& d, const ClockFact& f);

// ---- the listener -----------------------------------------------------------

// Why a port could not be opened: a permission the program lacks
// (refusedForPermission), else another program that holds it.
PtpListenFailure ptpListenFailure(const boost::system::error_code& ec);

// Contract of ptpListenNets and ptpListen.
// Executor: the caller's, which must be a strand or a single thread: the
//   readers (DatagramReaders) share what was heard without a lock.
// Lifetime: `listening` and `store` must outlive the call; nothing of it runs
//   after it returns.
// Cancellation: `listening` (the end of the scan's listening phase, early
//   when the scan is stopped) closes the sockets; what came is kept.
// Failures: a port that cannot be opened is answered as the PtpClocks'
//   failure, and nothing is heard; datagrams that do not decode are dropped.

// Listens to ptpGroup on both ports on every one of `nets` until
// `listening` is set, sharing the ports with the PTP daemons and virtual
// sound cards of this computer so that they keep receiving all they receive
// now (DatagramReaders::openShared); then puts the clock facts on their
// devices and answers what it heard. Where either port cannot be opened it
// listens to neither, and says why.
asio::awaitable<PtpClocks> ptpListenNets(std::vector<localNet> nets, const CancelSignal& listening, Store& store);

// The same over this computer's networks right now.
asio::awaitable<PtpClocks> ptpListen(const CancelSignal& listening, Store& store);

} // namespace qm
