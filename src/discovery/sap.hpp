// SAP (RFC 2974): the announcements of the streams on a media network, each
// an SDP description (sdp.hpp) that senders repeat every few seconds and
// withdraw with a deletion. AES67 devices and many encoders announce this way.
//
// Pure code over the bytes of one datagram first: the header decoder, the
// stream row made of an announcement, the record of the streams one
// listening phase heard (SapHeard), its JSON and what a stream puts on its
// sender's device. Then the listener of a scan's listening phase.
#pragma once

#include "async/cancel.hpp"
#include "base/json.hpp"
#include "devices/devices.hpp"
#include "discovery/sdp.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr unsigned short sapPort = 9875;
// The groups announcements go to: administratively scoped, global scope, and
// the link-local group some AES67 devices use.
inline constexpr std::array<std::string_view, 3> sapGroups = {"239.255.255.255", "224.2.127.254", "224.0.0.56"};

inline constexpr std::string_view sdpPayloadType = "application/sdp";

struct SapMessage {
    bool deletion = false;
    std::uint16_t hash = 0; // the message identifier hash
    boost::asio::ip::address_v4 origin;
    std::string payload; // the SDP text

    bool operator==(const SapMessage&) const = default;
};

// Decodes a SAP datagram, untrusted: version 1 only; an IPv6 origin, an
// encrypted or compressed payload, and a payload type other than
// "application/sdp" (compared without regard to case, parameters after ";"
// ignored) are nothing. The authentication data are skipped by their length.
// Without a payload type the payload must begin "v=0" (RFC 2974, 6). A
// deletion's payload may be anything, an announcement's must be SDP text.
std::optional<SapMessage> decodeSap(std::span<const std::byte> datagram);

// One stream as the "streams" list shows it.
struct SapStream {
    boost::asio::ip::address_v4 sender;
    std::string name;   // s=
    std::string group;  // the first media section's connection address
    int port = 0;
    std::string format; // "L24/48000/2"
    int channels = 1;
    int rate = 0;
    std::string ptime;  // "" when none
    std::string clock;  // the ts-refclk value, "" when none
    std::string info;   // i=, "" when none

    bool operator==(const SapStream&) const = default;
};

// The row of an announcement from `sender`: the session's name and
// information, the first media section's group, port, format and clock.
// Nothing for a description without media.
std::optional<SapStream> streamOf(const SdpSession& s, const boost::asio::ip::address_v4& sender);

// A flood of announcements cannot grow the record past this many streams.
inline constexpr std::size_t sapStreamLimit = 1024;

// The streams one listening phase heard: an announcement adds its stream or
// replaces the one of the same sender and message hash; a deletion removes
// it. Not thread safe: one owner feeds and reads it.
class SapHeard {
public:
    // Takes one datagram that came from `from`. The sender is the SAP
    // origin, or `from` where the origin is no address (0.0.0.0, loopback, a
    // group). Returns whether the streams changed.
    bool take(std::span<const std::byte> datagram, const boost::asio::ip::address_v4& from);

    // In ascending sender (numerically), then name.
    std::vector<SapStream> streams() const;

private:
    std::map<std::pair<std::uint32_t, std::uint16_t>, SapStream> streams_; // by sender and hash
};

// The "streams" array: [{"name", "sender", "group", "port", "format",
// "channels", "rate", "ptime", "clock", "info"}], the last three left out
// when empty. "ptime" is text as the description writes it ("0.125").
void writeJson(JsonOut& out, const std::vector<SapStream>& streams);

// ---- devices ----------------------------------------------------------------

inline constexpr std::string_view sapVia = "SAP";
inline constexpr std::string_view sapServiceType = "sap";

// What a stream puts on its sender's device: a service of type "sap" named
// after the stream, the kind "AV" where the device has no kind yet, and
// sapVia.
void sapStreamStep(Device& d, const SapStream& s);

// ---- the listener -----------------------------------------------------------

// Contract of sapListenNets and sapListen.
// Executor: the caller's, which must be a strand or a single thread: the
//   readers (DatagramReaders) share what was heard without a lock.
// Lifetime: `listening` and `store` must outlive the call; nothing of it runs
//   after it returns.
// Cancellation: `listening` (the end of the scan's listening phase, early
//   when the scan is stopped) closes the sockets; what came is kept.
// Failures: never fails. Where the port cannot be shared it hears nothing;
//   announcements that do not decode are dropped.

// Listens to every one of sapGroups on sapPort on every one of `nets` until
// `listening` is set, sharing the port with other programs of this computer
// (DatagramReaders::openShared); then puts each stream on its sender's device
// and answers the streams that SapHeard kept.
asio::awaitable<std::vector<SapStream>> sapListenNets(std::vector<localNet> nets, const CancelSignal& listening,
                                                      Store& store);

// The same over this computer's networks right now.
asio::awaitable<std::vector<SapStream>> sapListen(const CancelSignal& listening, Store& store);

} // namespace qm
