#include "platform/reach_linux.hpp"

#include <gtest/gtest.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

// An RTM_NEWNEIGH answer (or, with `error`, an NLMSG_ERROR) as the kernel
// writes it: the header, the ndmsg, then NDA_DST and NDA_CACHEINFO.
std::vector<std::byte> kernelAnswer(const char* dst, std::uint16_t nud, std::uint32_t seq, bool error = false,
                                    std::uint32_t confirmed = 250, std::uint32_t updated = 30) {
    std::vector<std::byte> out;
    const auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::byte*>(p);
        out.insert(out.end(), b, b + n);
        while (out.size() % 4) out.push_back(std::byte{0});
    };
    nlmsghdr h{};
    h.nlmsg_type = error ? NLMSG_ERROR : RTM_NEWNEIGH;
    h.nlmsg_seq = seq;
    put(&h, sizeof h);
    if (error) {
        const int code = -2; // ENOENT, as for an address with no entry
        put(&code, sizeof code);
    } else {
        ndmsg ndm{};
        ndm.ndm_family = AF_INET;
        ndm.ndm_state = nud;
        put(&ndm, sizeof ndm);
        rtattr a{};
        a.rta_type = NDA_DST;
        a.rta_len = sizeof(rtattr) + 4;
        const auto addr = htonl(ip::make_address_v4(dst).to_uint());
        put(&a, sizeof a);
        put(&addr, 4);
        nda_cacheinfo ci{confirmed, 0, updated, 1};
        a.rta_type = NDA_CACHEINFO;
        a.rta_len = sizeof(rtattr) + sizeof ci;
        put(&a, sizeof a);
        put(&ci, sizeof ci);
    }
    const auto length = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &length, sizeof length);
    return out;
}

TEST(NeighbourReader, ReadsTheStateAndTheTimesOfTheAskedEntry) {
    const auto cam = ip::make_address_v4("10.0.0.20");
    const struct {
        const char* name;
        std::vector<std::byte> answer;
        std::optional<NeighbourState> state;
    } cases[] = {
        {"reachable", kernelAnswer("10.0.0.20", NUD_REACHABLE, 7), NeighbourState::reachable},
        {"stale", kernelAnswer("10.0.0.20", NUD_STALE, 7), NeighbourState::stale},
        {"delay", kernelAnswer("10.0.0.20", NUD_DELAY, 7), NeighbourState::delay},
        {"probe", kernelAnswer("10.0.0.20", NUD_PROBE, 7), NeighbourState::probe},
        {"failed", kernelAnswer("10.0.0.20", NUD_FAILED, 7), NeighbourState::failed},
        {"incomplete", kernelAnswer("10.0.0.20", NUD_INCOMPLETE, 7), NeighbourState::incomplete},
        {"set by hand", kernelAnswer("10.0.0.20", NUD_PERMANENT, 7), NeighbourState::permanent},
        {"no resolution", kernelAnswer("10.0.0.20", NUD_NOARP, 7), NeighbourState::permanent},
        {"no such entry", kernelAnswer("10.0.0.20", 0, 7, true), std::nullopt},
        {"another question's", kernelAnswer("10.0.0.20", NUD_REACHABLE, 8), std::nullopt},
        {"another address", kernelAnswer("10.0.0.21", NUD_REACHABLE, 7), std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = neighbourReply(c.answer, cam, 7, 100);
        ASSERT_EQ(e.has_value(), c.state.has_value());
        if (!e) continue;
        EXPECT_EQ(e->state, *c.state);
        EXPECT_EQ(e->confirmedAgo, milliseconds(2500)); // 250 ticks of 100 a second
        EXPECT_EQ(e->updatedAgo, milliseconds(300));
    }
}

// Every length short of the whole answer is refused: the message's own
// length is more than the bytes hold.
TEST(NeighbourReader, AnAnswerCutShortIsNone) {
    const auto whole = kernelAnswer("10.0.0.20", NUD_REACHABLE, 7);
    const auto cam = ip::make_address_v4("10.0.0.20");
    ASSERT_TRUE(neighbourReply(whole, cam, 7, 100));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(neighbourReply(std::span(whole).first(n), cam, 7, 100));
    }
}

TEST(NeighbourReader, AsksForOneEntryOfOneInterface) {
    const auto request = neighbourRequest(ip::make_address_v4("10.0.0.20"), 3, 42);
    nlmsghdr h;
    ndmsg ndm;
    ASSERT_EQ(request.size(), sizeof h + sizeof ndm + sizeof(rtattr) + 4);
    std::memcpy(&h, request.data(), sizeof h);
    std::memcpy(&ndm, request.data() + sizeof h, sizeof ndm);
    EXPECT_EQ(h.nlmsg_len, request.size());
    EXPECT_EQ(h.nlmsg_type, RTM_GETNEIGH);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST); // one entry, not the table
    EXPECT_EQ(h.nlmsg_seq, 42u);
    EXPECT_EQ(ndm.ndm_family, AF_INET);
    EXPECT_EQ(ndm.ndm_ifindex, 3);
    const unsigned char dst[] = {10, 0, 0, 20};
    EXPECT_EQ(std::memcmp(request.data() + request.size() - 4, dst, 4), 0);
}

TEST(EchoCodec, RequestAndReply) {
    const auto request = echoRequest(0x1234);
    EXPECT_EQ(request[0], std::byte{8});
    EXPECT_EQ(request[6], std::byte{0x12});
    EXPECT_EQ(request[7], std::byte{0x34});
    auto reply = request;
    reply[0] = std::byte{0};
    reply[4] = std::byte{0xAB}; // the identifier the kernel chose
    EXPECT_TRUE(isEchoReply(reply, 0x1234));
    EXPECT_FALSE(isEchoReply(reply, 0x1235));
    EXPECT_FALSE(isEchoReply(request, 0x1234)) << "a request is no reply";
    EXPECT_FALSE(isEchoReply(std::span(reply).first(7), 0x1234));
}

} // namespace
} // namespace qm
