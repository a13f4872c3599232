// WS-Discovery probe (April 2005 draft, SOAP 1.2 over UDP multicast).
//
// The scan multicasts four Probes per local network in three waves (ONVIF
// video transmitters, ONVIF devices, anything, and computers) and files every
// ProbeMatch reply: ONVIF cameras with their name, maker, model and web
// address, computers as such, other devices with the types they announce.
// Within the scan's listening time it then asks, once per scan, each camera
// on a local network for its device information and each computer there for
// its metadata (its name above all).
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::size_t wsdDatagramSize = 65536;

// One Probe message with a fresh message identifier; a "d:Types" element
// only when `types` is not empty.
std::string wsdProbe(std::string_view types);

// The Probe for computers: typed "wsdp:Device" of the Devices Profile, which
// is all that their WS-Discovery hosts answer, with no Scopes.
std::string wsdComputerProbe(std::string_view messageId);

// A Resolve for the endpoint (the Address of a reply's EndpointReference),
// with a fresh message identifier.
std::string wsdResolve(std::string_view endpoint);

// What one reply says, read with regular expressions rather than as XML
// (replies in the field are often not well-formed).
struct wsdReply {
    std::string types;                         // the Types element's content, tags included
    bool camera = false;                       // mentions onvif, or is a NetworkVideoTransmitter
    std::map<std::string, std::string> scopes; // onvif.org/KEY/VALUE scopes, key in lower case, value decoded
    std::vector<std::string> xaddrs;           // transport addresses, in order
    std::string endpoint;                      // the EndpointReference's Address
    std::string relatesTo;                     // the message this one answers
};

// Nothing when the text is not a ProbeMatch.
std::optional<wsdReply> parseWsdReply(std::string_view text);

// The same reading of a ResolveMatch; nothing when the text is not one.
std::optional<wsdReply> parseWsdResolveMatch(std::string_view text);

// Whether the reply's types name a computer (a type whose local name is
// "Computer", as "pub:Computer").
bool wsdIsComputer(const wsdReply& r);

// The address to file the reply under. A reply describes the device at the
// address it came from, though a camera may list other addresses of its own
// first (a self-assigned one, say): the host of the transport address whose
// host is the sender, else of the first one on one of `nets`, else of the
// first one with an IPv4 host (or IPv4-mapped); the sender when none has one.
boost::asio::ip::address wsdDeviceAddress(const std::vector<std::string>& xaddrs,
                                          const boost::asio::ip::address& source, std::span<const localNet> nets);

// The device's web page from the transport address whose host is `at` (the
// address the reply is filed under), else from the first one with a host:
// scheme, "://", host and port as written, and "/".
std::optional<std::string> wsdLink(const std::vector<std::string>& xaddrs, const boost::asio::ip::address& at);

// The address to ask a device at: the first transport address that is an
// http or https URL whose host is the address that sent the reply. Nothing
// when there is none (the device is never asked at another address).
std::optional<std::string> wsdAskUrl(const std::vector<std::string>& xaddrs, const boost::asio::ip::address_v4& source);

// What a reply puts on its device, filed under `at`.
void wsdStep(Device& d, const wsdReply& r, const boost::asio::ip::address& at);

// What a computer's answer to the computer probe puts on it.
void wsdComputerStep(Device& d);

// How a reply was filed.
struct wsdFiled {
    wsdReply reply;
    bool computer = false; // a computer's answer to the computer probe
    boost::asio::ip::address at;
};

// Folds one received datagram into the store: a computer's answer to the
// computer probe (the reply relates to `computerProbeId`) with
// wsdComputerStep, other answers to that probe not at all (the other probes
// find those devices), and every other ProbeMatch with wsdStep, each under
// wsdDeviceAddress over this computer's networks `nets`. Returns what was
// filed, and under which address.
std::optional<wsdFiled> wsdAbsorb(Store& store, std::string_view text, const boost::asio::ip::address& source,
                                  std::string_view computerProbeId = {}, std::span<const localNet> nets = {});

// `s` with every tag replaced by a blank, trimmed of white space.
std::string stripTags(std::string_view s);

// "%" and two hexadecimal digits give one byte; "+" stays. Nothing when an
// escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s);

// Questions to a device that answered: at most wsdAskLimit per scan, each
// ending after wsdAskTime or with the scan's listening time, whichever comes
// first; a Resolve waits wsdResolveWait for its match, and the SOAP exchange
// takes at most wsdSoapTime.
inline constexpr std::size_t wsdAskLimit = 64;
inline constexpr auto wsdAskTime = std::chrono::seconds(3);
inline constexpr auto wsdResolveWait = std::chrono::seconds(1);
inline constexpr auto wsdSoapTime = std::chrono::seconds(2);

// ---- the scan --------------------------------------------------------------
//
// Contract of wsdScanNets and wsdScan.
// Executor: the caller's, which must be a strand or a single thread: the
//   readers (DatagramReaders), the questions to the answerers and the waves
//   share what was asked and the sockets without a lock.
// Lifetime: `sig` and `store` must outlive the call; nothing of the scan runs
//   after it returns (every question has ended).
// Cancellation: the signal sends the waves still due at once, skips the
//   final wait and so ends the questions, which end with the listening time.
// Failures: never fails. Datagrams that are neither a ProbeMatch nor an
//   awaited ResolveMatch, questions past wsdAskLimit or to another network,
//   and answers that fail or do not parse are dropped.

// The whole scan over the given networks: waves at 0, 0.8 and 2.4 s, then 2 s
// of listening, during which the questions to the answerers run too.
asio::awaitable<void> wsdScanNets(std::vector<localNet> nets, const CancelSignal& sig, Store& store);

// The scan over this computer's networks right now.
asio::awaitable<void> wsdScan(const CancelSignal& sig, Store& store);

} // namespace qm
