// WS-Discovery probe (April 2005 draft, SOAP 1.2 over UDP multicast).
//
// The scan multicasts three Probes per local network in three waves (ONVIF
// video transmitters, ONVIF devices, anything) and files every ProbeMatch
// reply: ONVIF cameras with their name, maker, model and web address, other
// devices with the types they announce.
#pragma once

#include "cancel.hpp"
#include "devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::size_t wsdDatagramSize = 65536;

// A random (version 4) UUID in its 36-character text form, from the
// system's cryptographically secure random source.
std::string uuid4();

// One Probe message with a fresh message identifier; a "d:Types" element
// only when `types` is not empty.
std::string wsdProbe(std::string_view types);

// What one reply says, read with regular expressions rather than as XML
// (replies in the field are often not well-formed).
struct wsdReply {
    std::string types;                         // the Types element's content, tags included
    bool camera = false;                       // mentions onvif, or is a NetworkVideoTransmitter
    std::map<std::string, std::string> scopes; // onvif.org/KEY/VALUE scopes, value decoded
    std::vector<std::string> xaddrs;           // transport addresses, in order
};

// Nothing when the text is not a ProbeMatch.
std::optional<wsdReply> parseWsdReply(std::string_view text);

// The address to file the reply under: the host of the first transport address
// that is an IPv4 address (or IPv4-mapped), else the sender.
boost::asio::ip::address wsdDeviceAddress(const std::vector<std::string>& xaddrs,
                                          const boost::asio::ip::address& source);

// The device's web page from the first transport address with a host:
// scheme, "://", host and port as written, and "/".
std::optional<std::string> wsdLink(const std::vector<std::string>& xaddrs);

// What a reply puts on its device.
void wsdStep(Device& d, const wsdReply& r);

// Folds one received datagram into the store.
void wsdAbsorb(Store& store, std::string_view text, const boost::asio::ip::address& source);

// `s` with every tag replaced by a blank, trimmed of white space.
std::string stripTags(std::string_view s);

// "%" and two hexadecimal digits give one byte; "+" stays. Nothing when an
// escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s);

// The whole scan over the given networks: waves at 0, 0.8 and 2.4 s, then 2 s
// of listening. A set signal sends the waves still due at once and skips the
// final wait.
asio::awaitable<void> wsdScanNets(std::vector<localNet> nets, const CancelSignal& sig, Store& store);

// The scan over this computer's networks right now.
asio::awaitable<void> wsdScan(const CancelSignal& sig, Store& store);

} // namespace qm
