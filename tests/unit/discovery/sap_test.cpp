#include "discovery/sap.hpp"

#include "support/hex.hpp"
#include "support/local_net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using test::hex;

ip::address_v4 addr(const char* text) { return ip::make_address_v4(text); }

// A datagram: the SAP header (and authentication data) in hex, then the
// payload type with its zero byte unless it is empty, then the payload.
std::vector<std::byte> sap(std::string_view header, std::string_view type, std::string_view payload) {
    auto out = hex(header);
    std::string tail(type);
    if (!type.empty()) tail += '\0';
    tail += payload;
    for (char c : tail) out.push_back(std::byte(c));
    return out;
}

// ffmpeg 5.1's SAP announcements and deletions (Debian 12), captured in a
// lab byte for byte: L24 audio from 10.77.0.13 and MPEG-2 video (its static
// payload type only) from 10.77.0.11, each with a loopback SDP origin.
const std::string ffmpegAudio = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 239.69.83.1/2\r\nt=0 0\r\n"
                                "a=tool:libavformat LIBAVFORMAT_VERSION\r\nm=audio 5004 RTP/AVP 96\r\nb=AS:2304\r\n"
                                "a=rtpmap:96 L24/48000/2\r\n";
const std::string ffmpegVideo = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 239.10.0.7/255\r\nt=0 0\r\n"
                                "a=tool:libavformat LIBAVFORMAT_VERSION\r\nm=video 5004 RTP/AVP 32\r\nb=AS:200\r\n";
const auto audioAnnounce = sap("200062ce 0a4d000d", "application/sdp", ffmpegAudio);
const auto audioDeletion = sap("240062ce 0a4d000d", "application/sdp", ffmpegAudio);
const auto videoAnnounce = sap("20006208 0a4d000b", "application/sdp", ffmpegVideo);
const auto videoDeletion = sap("24006208 0a4d000b", "application/sdp", ffmpegVideo);

const std::string aes67 = "v=0\r\no=- 1 1 IN IP4 10.0.0.24\r\ns=Stage box\r\ni=Left, Right\r\nc=IN IP4 239.69.83.171/32\r\n"
                          "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:0.25\r\n"
                          "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n";

TEST(Sap, DecodesTheHeader) {
    const auto origin = addr("10.0.0.24");
    const struct {
        const char* what;
        std::vector<std::byte> msg;
        std::optional<SapMessage> want;
    } rows[] = {
        {"ffmpeg's announcement", audioAnnounce, SapMessage{false, 0x62ce, addr("10.77.0.13"), ffmpegAudio}},
        {"ffmpeg's deletion", videoDeletion, SapMessage{true, 0x6208, addr("10.77.0.11"), ffmpegVideo}},
        {"no payload type", sap("2000 1234 0a000018", "", aes67), SapMessage{false, 0x1234, origin, aes67}},
        {"a payload type in capitals, with a parameter", sap("2000 1234 0a000018", " Application/SDP; charset=utf-8", aes67),
         SapMessage{false, 0x1234, origin, aes67}},
        {"authentication data skipped", sap("2002 1234 0a000018 0102030405060708", "application/sdp", aes67),
         SapMessage{false, 0x1234, origin, aes67}},
        {"a deletion with the o= line only", sap("2400 1234 0a000018", "application/sdp", "o=- 1 1 IN IP4 10.0.0.24\r\n"),
         SapMessage{true, 0x1234, origin, "o=- 1 1 IN IP4 10.0.0.24\r\n"}},
        {"version 0", sap("0000 1234 0a000018", "", aes67), std::nullopt},
        {"version 2", sap("4000 1234 0a000018", "", aes67), std::nullopt},
        {"an IPv6 origin", sap("3000 1234 20010db8000000000000000000000001", "", aes67), std::nullopt},
        {"encrypted", sap("2200 1234 0a000018", "", aes67), std::nullopt},
        {"compressed", sap("2100 1234 0a000018", "", aes67), std::nullopt},
        {"authentication past the end", sap("2004 1234 0a000018 01020304", "", ""), std::nullopt},
        {"another payload type", sap("2000 1234 0a000018", "text/plain", aes67), std::nullopt},
        {"a payload type without its zero byte", sap("2000 1234 0a000018", "", "application/sdp"), std::nullopt},
        {"an announcement that is not SDP", sap("2000 1234 0a000018", "application/sdp", "hello"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodeSap(row.msg), row.want);
    }
}

TEST(Sap, ATruncatedHeaderIsDroppedAtEveryLength) {
    // Up to the first bytes of the SDP text: header, type and its zero byte.
    const std::size_t upToPayload = 8 + sizeof("application/sdp");
    for (std::size_t n = 0; n < upToPayload + 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(decodeSap(std::span(audioAnnounce).first(n)));
    }
    EXPECT_TRUE(decodeSap(std::span(audioAnnounce).first(upToPayload + 3)));
}

SapStream stream(const char* sender, std::string group, std::string format, int channels, int rate) {
    return {addr(sender), "No Name", std::move(group), 5004, std::move(format), channels, rate, "", "", ""};
}

TEST(SapHeard, AnnouncementsAndDeletionsOfALabRound) {
    SapHeard heard;
    const auto audio = stream("10.77.0.13", "239.69.83.1", "L24/48000/2", 2, 48000);
    const auto video = stream("10.77.0.11", "239.10.0.7", "MPV/90000", 1, 90000);
    EXPECT_TRUE(heard.take(audioAnnounce, addr("10.77.0.13")));
    EXPECT_TRUE(heard.take(videoAnnounce, addr("10.77.0.11")));
    EXPECT_FALSE(heard.take(audioAnnounce, addr("10.77.0.13"))); // repeated: no change
    EXPECT_EQ(heard.streams(), (std::vector<SapStream>{video, audio}));
    EXPECT_TRUE(heard.take(videoDeletion, addr("10.77.0.11")));
    EXPECT_FALSE(heard.take(videoDeletion, addr("10.77.0.11")));
    EXPECT_EQ(heard.streams(), std::vector<SapStream>{audio});
    EXPECT_TRUE(heard.take(audioDeletion, addr("10.77.0.13")));
    EXPECT_TRUE(heard.streams().empty());
}

TEST(SapHeard, StreamsByOriginAndHash) {
    const auto described = [](std::string name) {
        return "v=0\r\ns=" + name + "\r\nc=IN IP4 239.1.1.1/32\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/8\r\n";
    };
    SapHeard heard;
    heard.take(sap("2000 0001 0a000009", "", described("Desk")), addr("10.0.0.9"));
    heard.take(sap("2000 0002 0a000009", "", described("Band")), addr("10.0.0.9"));
    EXPECT_TRUE(heard.take(sap("2000 0001 0a000009", "", described("Desk B")), addr("10.0.0.9"))); // replaced
    heard.take(sap("2000 0001 0a00000a", "", described("Desk")), addr("10.0.0.10"));
    // An origin that is no address: the datagram's source stands for it.
    heard.take(sap("2000 0001 00000000", "", described("Zero")), addr("10.0.0.2"));
    heard.take(sap("2000 0001 7f000001", "", described("Loop")), addr("10.0.0.1"));
    heard.take(sap("2000 0001 0a000003", "", "v=0\r\ns=No media\r\n"), addr("10.0.0.3"));

    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : heard.streams()) got.emplace_back(s.sender.to_string(), s.name);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"10.0.0.1", "Loop"}, {"10.0.0.2", "Zero"}, {"10.0.0.9", "Band"}, {"10.0.0.9", "Desk B"}, {"10.0.0.10", "Desk"},
    };
    EXPECT_EQ(got, want);
}

TEST(SapHeard, AFloodIsBounded) {
    SapHeard heard;
    for (std::uint32_t i = 0; i < sapStreamLimit + 100; ++i) {
        auto msg = sap("2000 0000 0a000009", "", aes67);
        msg[2] = std::byte(i >> 8);
        msg[3] = std::byte(i & 0xFF);
        heard.take(msg, addr("10.0.0.9"));
    }
    EXPECT_EQ(heard.streams().size(), sapStreamLimit);
    // Replacing and deleting still work when full.
    auto first = sap("2000 0000 0a000009", "", "v=0\r\ns=Renamed\r\nm=audio 5004 RTP/AVP 96\r\n");
    EXPECT_TRUE(heard.take(first, addr("10.0.0.9")));
    first[0] = std::byte(0x24);
    EXPECT_TRUE(heard.take(first, addr("10.0.0.9")));
    EXPECT_EQ(heard.streams().size(), sapStreamLimit - 1);
}

TEST(SapState, StreamsJson) {
    SapHeard heard;
    heard.take(sap("2000 1234 0a000018", "application/sdp", aes67), addr("10.0.0.24"));
    heard.take(audioAnnounce, addr("10.77.0.13"));
    JsonOut out;
    writeJson(out, heard.streams());
    EXPECT_EQ(out.text(), R"([{"name":"Stage box","sender":"10.0.0.24","group":"239.69.83.171","port":5004,)"
                          R"("format":"L24/48000/2","channels":2,"rate":48000,"ptime":"0.25",)"
                          R"("clock":"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0","info":"Left, Right"},)"
                          R"({"name":"No Name","sender":"10.77.0.13","group":"239.69.83.1","port":5004,)"
                          R"("format":"L24/48000/2","channels":2,"rate":48000}])");
}

TEST(SapDevice, AStreamOnItsSendersDevice) {
    const SapStream stream{addr("10.0.0.24"), "Stage box", "239.69.83.171", 5004, "L24/48000/2", 2, 48000, "", "", ""};
    const struct {
        const char* what;
        std::vector<std::string> kinds, want;
    } rows[] = {
        {"a device of no kind becomes AV", {}, {"AV"}},
        {"a kind it has stays its only one", {"Dante"}, {"Dante"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Device d;
        d.Kinds = row.kinds;
        sapStreamStep(d, stream);
        sapStreamStep(d, stream);
        EXPECT_EQ(d.Kinds, row.want);
        EXPECT_EQ(d.Via, std::vector<std::string>{"SAP"});
        ASSERT_EQ(d.Services.size(), 1u);
        EXPECT_EQ(d.Services[0].Type, "sap");
        EXPECT_EQ(d.Services[0].Name, "Stage box");
        EXPECT_EQ(d.Services[0].Port, 0);
    }
}

// A port that another program holds without sharing it: nothing is heard,
// at once.
TEST(SapListener, HearsNothingWhereThePortCannotBeShared) {
    asio::io_context io;
    ip::udp::socket holder(io, ip::udp::endpoint(ip::address_v4::any(), sapPort));
    Store store;
    const CancelSignal neverSet;
    const std::vector<localNet> nets{test::net("lo", "127.0.0.1", 8)};
    std::optional<std::vector<SapStream>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await sapListenNets(nets, neverSet, store); }, asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

} // namespace
} // namespace qm
