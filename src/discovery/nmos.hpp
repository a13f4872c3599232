// NMOS IS-04: what a node announced by "_nmos-node._tcp" tells of itself
// over its Node API (plain HTTP): its label, its PTP clock, the switch port
// each interface is plugged into, and how many devices and senders it has.
//
// Pure code first: the choice of API version from the TXT record, whether a
// node may be read, the request paths, decoders of the three answers, the
// fact texts, the redirect that is followed and what a node puts on its
// device. Answers are untrusted JSON: the caller reads at most
// nmosAnswerLimit bytes of each (and follows a 301 between the paths with
// and without a trailing slash, which IS-04 allows servers); a decoder gives
// nothing for a longer text or one that is not the JSON type it expects, and
// skips members and array items of the wrong type. Then the reader of the
// nodes that one scan's mDNS browsing found.
#pragma once

#include "async/cancel.hpp"
#include "async/tasks.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr std::string_view nmosNodeService = "_nmos-node._tcp";
// The registry's and the query service's: they show as services of their hosts.
inline constexpr std::string_view nmosRegisterService = "_nmos-register._tcp";
inline constexpr std::string_view nmosQueryService = "_nmos-query._tcp";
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

// Where to ask once more after an answer to `asked`: a 301 whose Location,
// resolved against `asked`, is `asked` with a trailing slash added or taken
// away (same scheme, host and port, no query). IS-04 lets a server redirect
// so between the two spellings of a path, and it costs one request; any
// other redirect would lead away from the address that announced the node,
// where nothing was announced, so it is not followed. Nothing for any other
// answer.
std::optional<std::string> nmosSlashRedirect(std::string_view asked, unsigned status, std::string_view location);

// ---- devices ----------------------------------------------------------------

inline constexpr std::string_view nmosVia = "NMOS";

// What the reads of one node gave: each answer decoded, nothing where it
// failed.
struct NmosRead {
    std::optional<NmosSelf> self;
    std::optional<std::vector<NmosDevice>> devices;
    std::optional<std::vector<NmosSender>> senders;
};

// What a node that was read puts on its device, with its /self answer: the
// label as its name (rankNmos), the kind "AV", nmosVia, and the facts "NMOS"
// (its counts, when both lists were read), "PTP clock" and "Switch port"
// (each interface's that reports one, "; " between them). Nothing without
// the /self answer.
void nmosStep(Device& d, const NmosRead& r);

// What a node that is not read puts on its device: the kind "AV" and the
// "NMOS" fact that says why.
void nmosNotReadStep(Device& d, NmosAccess a);

// ---- the reader -------------------------------------------------------------

// A node that mDNS browsing found: the address that announced it, which is
// also the one its service names, the Node API's port and the TXT record.
struct NmosNode {
    boost::asio::ip::address_v4 at;
    unsigned short port = 0;
    std::shared_ptr<const TxtMap> txt; // may be null
};

// One scan reads at most nmosNodeLimit nodes, each answer within
// nmosReadTime (a redirect it follows included) or the scan's listening
// time, whichever ends first.
inline constexpr std::size_t nmosNodeLimit = 64;
inline constexpr auto nmosReadTime = std::chrono::seconds(2);

// The reads of one scan's nodes: /self, /devices and /senders of each node
// on a local network, at once, at its own address and port, once per scan;
// a node served over HTTPS or behind authorization, or with no version this
// program reads, is not read. Each read ends with the scan's listening time
// (`listening`, set when its sockets close).
//
// Contract of NmosReader.
// Executor: the scan's strand (`ex`), on which follow is called and every
//   read runs; the set of nodes asked has no lock.
// Lifetime: `nets`, `listening` and `store` must outlive the reader; the scan
//   awaits finished() before it lets go of it.
// Cancellation: `listening` ends every read under way; no read starts after.
// Failures: none reported. A read that fails, times out, is redirected away
//   from its node or does not parse adds nothing to the node's row.
class NmosReader {
public:
    NmosReader(boost::asio::any_io_executor ex, const std::vector<localNet>& nets, const CancelSignal& listening,
               Store& store)
        : ex_(std::move(ex)), nets_(nets), listening_(listening), store_(store) {}

    // A node that the browsing found; a known one again changes nothing.
    void follow(const NmosNode& node);

    asio::awaitable<void> finished();

private:
    bool claim(const NmosNode& node);
    asio::awaitable<void> read(NmosNode node, std::string version);

    boost::asio::any_io_executor ex_;
    const std::vector<localNet>& nets_;
    const CancelSignal& listening_;
    Store& store_;
    std::set<std::pair<std::uint32_t, unsigned short>> asked_; // address and port
    WaitGroup running_;
};

} // namespace qm
