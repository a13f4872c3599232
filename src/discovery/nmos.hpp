// NMOS IS-04: what a node announced by "_nmos-node._tcp" tells of itself
// over its Node API (plain HTTP): its label, its PTP clock, the switch port
// each interface is plugged into, and how many devices and senders it has.
//
// Pure code: the choice of API version from the TXT record, whether a node
// may be read, the request paths, decoders of the three answers and the fact
// texts. Answers are untrusted JSON: the caller reads at most
// nmosAnswerLimit bytes of each (and follows a 301 between the paths with
// and without a trailing slash, which IS-04 allows servers); a decoder gives
// nothing for a longer text or one that is not the JSON type it expects, and
// skips members and array items of the wrong type.
#pragma once

#include "devices/devices.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view nmosNodeService = "_nmos-node._tcp";
inline constexpr std::size_t nmosAnswerLimit = 65536;

// The highest of the versions this program reads (v1.0 to v1.3) in an
// "api_ver" value ("v1.0,v1.1,v1.2,v1.3"): "v1.3". "v1.0" for an empty value,
// as IS-04 has a client assume without one; "" when it lists none of them.
std::string nmosVersion(std::string_view apiVer);

// Whether a node may be read: not when its "api_proto" is "https" or its
// "api_auth" is "true" (TXT keys as mdns keeps them, in lower case; values
// compared without regard to case).
enum class NmosAccess : std::uint8_t { open, https, authorization };
NmosAccess nmosAccess(const TxtMap& txt);

struct NmosPaths {
    std::string self;    // "/x-nmos/node/v1.3/self"
    std::string devices; // "/x-nmos/node/v1.3/devices"
    std::string senders; // "/x-nmos/node/v1.3/senders"
};
NmosPaths nmosPaths(std::string_view version);

// The node's PTP clock: the first of its "clocks" whose "ref_type" is "ptp".
struct NmosPtpClock {
    std::string gmid; // lower case: "00-1d-c1-ff-fe-12-34-56"; "" when not given
    bool locked = false;

    bool operator==(const NmosPtpClock&) const = default;
};

// One of the node's "interfaces", with the switch port it reports
// ("attached_network_device", IS-04 v1.3).
struct NmosInterface {
    std::string name;
    std::string chassisId;     // the node's own, as LLDP sends it
    std::string portId;
    std::string switchChassis; // "" when the node reports no attached device
    std::string switchPort;

    bool operator==(const NmosInterface&) const = default;
};

struct NmosSelf {
    std::string id;
    std::string label;
    std::string description;
    std::optional<NmosPtpClock> ptpClock;
    std::vector<NmosInterface> interfaces;

    bool operator==(const NmosSelf&) const = default;
};

struct NmosDevice {
    std::string id;
    std::string label;
    std::string type; // "urn:x-nmos:device:generic"

    bool operator==(const NmosDevice&) const = default;
};

struct NmosSender {
    std::string id;
    std::string label;
    std::string deviceId;
    std::string transport;    // "urn:x-nmos:transport:rtp.mcast"
    std::string manifestHref; // where its SDP file is

    bool operator==(const NmosSender&) const = default;
};

// The answers of /self (an object), /devices and /senders (arrays of
// objects). Texts are kept without control bytes or surrounding blanks.
std::optional<NmosSelf> decodeNmosSelf(std::string_view json);
std::optional<std::vector<NmosDevice>> decodeNmosDevices(std::string_view json);
std::optional<std::vector<NmosSender>> decodeNmosSenders(std::string_view json);

// The facts a node's device gets. The node's label names its row.
inline constexpr std::string_view nmosFact = "NMOS";
inline constexpr std::string_view ptpClockFact = "PTP clock";
inline constexpr std::string_view switchPortFact = "Switch port";

// "2 devices · 4 senders", "1 device · 1 sender".
std::string nmosCountText(std::size_t devices, std::size_t senders);
// "gmid 00-1d-c1-ff-fe-12-34-56 · locked", "… · not locked"; "locked" or
// "not locked" alone when the clock names no grandmaster.
std::string ptpClockText(const NmosPtpClock& c);
// "chassis 00-11-22-33-44-55 · port ge-0/0/12" (either part left out when
// not given); "" for an interface that reports no attached device.
std::string switchPortText(const NmosInterface& i);
// The "NMOS" fact of a node that is not read: "served over HTTPS: not read",
// "needs authorization: not read"; "" for an open one.
std::string_view nmosNotReadText(NmosAccess a);

} // namespace qm
