// Linux-only parts of the reach unit, pure, declared here so that the Linux
// tests and the fuzz targets reach them: the rtnetlink question for one
// neighbour entry and the reading of its answer, and the ICMP echo of a ping
// socket.
#pragma once

#include "platform/reach.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm {

// An RTM_GETNEIGH request for the IPv4 entry of `ip` on the interface
// `ifIndex` (the kernel asks for one), with sequence number `seq`.
std::vector<std::byte> neighbourRequest(const boost::asio::ip::address_v4& ip, unsigned ifIndex, std::uint32_t seq);

// The entry in the kernel's answer to that request: the first RTM_NEWNEIGH
// message of sequence `seq` for `ip`, its times (nda_cacheinfo, counted in
// clock ticks of `ticksPerSecond`) in milliseconds. Nothing for an error
// message ("no such entry"), another sequence or address, or bytes cut
// short; a message's length is trusted only as far as the bytes reach.
std::optional<NeighbourEntry> neighbourReply(std::span<const std::byte> bytes, const boost::asio::ip::address_v4& ip,
                                             std::uint32_t seq, long ticksPerSecond);

// The state of an ndm_state value (the NUD_ flags).
NeighbourState neighbourStateOf(std::uint16_t nud);

// An echo request as a ping socket sends it: type 8, code 0, the sequence
// number, and eight bytes of payload; the kernel fills in the identifier and
// the checksum.
std::array<std::byte, 16> echoRequest(std::uint16_t sequence);

// Whether a datagram read from a ping socket (the ICMP message, without the
// IP header) is the echo reply of `sequence`.
bool isEchoReply(std::span<const std::byte> message, std::uint16_t sequence);

} // namespace qm
