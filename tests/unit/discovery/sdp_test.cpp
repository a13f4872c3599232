#include "discovery/sdp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

// An AES67 sender's description in the form AES67 (annex) and SMPTE ST
// 2110-30 give: the clock at the media level, a session-level group.
const std::string aes67 = "v=0\r\n"
                          "o=- 1311738121 1311738122 IN IP4 10.0.0.24\r\n"
                          "s=Stage box 1 : 32\r\n"
                          "i=2 channels: Left, Right\r\n"
                          "c=IN IP4 239.69.83.171/32\r\n"
                          "t=0 0\r\n"
                          "a=keywds:Dante\r\n"
                          "m=audio 5004 RTP/AVP 97\r\n"
                          "i=Channels 1-2\r\n"
                          "a=recvonly\r\n"
                          "a=rtpmap:97 L24/48000/2\r\n"
                          "a=ptime:1\r\n"
                          "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
                          "a=mediaclk:direct=0\r\n";

SdpMedia media(std::string type, int port, std::string payload, std::string address, int ttl, std::string format,
               std::string encoding, int rate, int channels) {
    SdpMedia m;
    m.type = std::move(type);
    m.port = port;
    m.protocol = "RTP/AVP";
    m.payload = std::move(payload);
    m.address = std::move(address);
    m.ttl = ttl;
    m.format = std::move(format);
    m.encoding = std::move(encoding);
    m.rate = rate;
    m.channels = channels;
    return m;
}

TEST(Sdp, ReadsStreamDescriptions) {
    auto aes67Media = media("audio", 5004, "97", "239.69.83.171", 32, "L24/48000/2", "L24", 48000, 2);
    aes67Media.ptime = "1";
    aes67Media.refclk = "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0";
    aes67Media.mediaclk = "direct=0";

    // The clock, ptime and group at the session level, one section of its
    // own; lines ending in LF only.
    const std::string sessionLevel = "v=0\n"
                                     "o=- 7 7 IN IP4 10.0.0.30\n"
                                     "s=Two\n"
                                     "c=IN IP4 239.1.1.1/16\n"
                                     "a=ts-refclk:ptp=IEEE1588-2008:traceable\n"
                                     "a=ptime:0.125\n"
                                     "m=audio 5004 RTP/AVP 98\n"
                                     "a=rtpmap:98 L16/96000/8\n"
                                     "m=audio 5006/2 RTP/AVP 99\n"
                                     "c=IN IP4 239.1.1.2/8\n"
                                     "a=ptime:4\n"
                                     "a=ts-refclk:ptp=IEEE1588-2008:00-1d-c1-ff-fe-00-00-01:44\n"
                                     "a=ts-refclk:ptp=IEEE1588-2008:00-1d-c1-ff-fe-00-00-02:44\n"
                                     "a=rtpmap:99 AM824/48000\n";
    auto first = media("audio", 5004, "98", "239.1.1.1", 16, "L16/96000/8", "L16", 96000, 8);
    first.ptime = "0.125";
    first.refclk = "ptp=IEEE1588-2008:traceable";
    auto second = media("audio", 5006, "99", "239.1.1.2", 8, "AM824/48000", "AM824", 48000, 1);
    second.ptime = "4";
    second.refclk = "ptp=IEEE1588-2008:00-1d-c1-ff-fe-00-00-01:44";

    const struct {
        const char* what;
        std::string text;
        SdpSession want;
    } rows[] = {
        {"AES67", aes67, {"10.0.0.24", "Stage box 1 : 32", "2 channels: Left, Right", "Dante", {aes67Media}}},
        {"a static payload type", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=TS\r\nc=IN IP4 239.10.0.7/255\r\nm=video 5004 RTP/AVP 33\r\n",
         {"127.0.0.1", "TS", "", "", {media("video", 5004, "33", "239.10.0.7", 255, "MP2T/90000", "MP2T", 90000, 1)}}},
        {"session-level defaults, two sections", sessionLevel, {"10.0.0.30", "Two", "", "", {first, second}}},
        {"no media", "v=0\r\ns=Empty\r\n", {"", "Empty", "", "", {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(parseSdp(row.text), row.want);
    }
}

TEST(Sdp, OddFieldsKeepTheirDefaults) {
    const auto one = [](std::string lines) {
        const auto s = parseSdp("v=0\r\ns=x\r\n" + lines);
        return s && !s->media.empty() ? s->media.front() : SdpMedia{};
    };
    const auto ipv6 = one("c=IN IP6 ff15::1/3\r\nm=audio 5004 RTP/AVP 96\r\n");
    EXPECT_EQ(ipv6.address, "ff15::1");
    EXPECT_EQ(ipv6.ttl, 0);

    const struct {
        const char* what;
        std::string lines;
        int port;
        std::string format;
        int channels;
        std::string ptime;
    } rows[] = {
        {"an rtpmap of another payload type", "m=audio 5004 RTP/AVP 96 97\r\na=rtpmap:97 L24/48000/2\r\n", 5004, "", 1,
         ""},
        {"the first rtpmap of the payload type", "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000\r\na=rtpmap:96 L16/8000/2\r\n",
         5004, "L24/48000", 1, ""},
        {"an rtpmap without a rate", "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24\r\n", 5004, "", 1, ""},
        {"channels that are no number", "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/x\r\n", 5004, "", 1, ""},
        {"a port that is no number", "m=audio 50x4 RTP/AVP 96\r\n", 0, "", 1, ""},
        {"a port past 65535", "m=audio 65536 RTP/AVP 96\r\n", 0, "", 1, ""},
        {"a ptime that is no number", "m=audio 5004 RTP/AVP 96\r\na=ptime:soon\r\n", 5004, "", 1, ""},
        {"a static type outside RTP", "m=audio 5004 udp 0\r\n", 5004, "", 1, ""},
        {"a static stereo type", "m=audio 5004 RTP/AVP 10\r\n", 5004, "L16/44100/2", 2, ""},
        {"blank runs between words", "m=audio  5004   RTP/AVP  96\r\na=rtpmap:96 L24/48000/2\r\n", 5004, "L24/48000/2", 2,
         ""},
        {"lines that are no field", "m=audio 5004 RTP/AVP 96\r\n\r\nhello\r\n=x\r\na=ptime:2\r\n", 5004, "", 1, "2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto m = one(row.lines);
        EXPECT_EQ(m.port, row.port);
        EXPECT_EQ(m.format, row.format);
        EXPECT_EQ(m.channels, row.channels);
        EXPECT_EQ(m.ptime, row.ptime);
    }
}

TEST(Sdp, TextsAreCleanAndCut) {
    const auto name = [](std::string value) {
        const auto s = parseSdp("v=0\r\ns=" + value + "\r\n");
        return s ? s->name : "(none)";
    };
    EXPECT_EQ(name("Stage\x1b[2J box\r"), "Stage[2J box");
    EXPECT_EQ(name("  padded  "), "padded");
    EXPECT_EQ(name(std::string(300, 'a')), std::string(sdpTextLimit, 'a'));
    // "é" (two bytes) across the limit is left out whole.
    EXPECT_EQ(name(std::string(sdpTextLimit - 1, 'a') + "\xc3\xa9"), std::string(sdpTextLimit - 1, 'a'));
}

TEST(Sdp, OnlyVersionZeroIsADescription) {
    for (const char* text : {"", "v=1\r\ns=x\r\n", "s=x\r\nv=0\r\n", "\r\nv=0\r\n", "hello", "v=01\r\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseSdp(text));
    }
    EXPECT_TRUE(parseSdp("v=0"));
}

TEST(Sdp, PtpReferenceClocks) {
    const auto gm = "00-1d-c1-ff-fe-12-34-56";
    const struct {
        const char* value;
        std::optional<PtpRefclk> want;
    } rows[] = {
        {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0", PtpRefclk{"IEEE1588-2008", gm, 0, "", false}},
        {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56", PtpRefclk{"IEEE1588-2008", gm, -1, "", false}},
        {"ptp=IEEE1588-2008:00-1d-c1-ff-fe-12-34-56:domain-nmbr=127", PtpRefclk{"IEEE1588-2008", gm, 127, "", false}},
        {"ptp=IEEE1588-2002:00-1D-C1-12-34-56:domain-name=_DFLT",
         PtpRefclk{"IEEE1588-2002", "00-1d-c1-12-34-56", -1, "_DFLT", false}},
        {"ptp=IEEE802.1AS-2011:00-1D-C1-FF-FE-12-34-56", PtpRefclk{"IEEE802.1AS-2011", gm, -1, "", false}},
        {"ptp=IEEE1588-2008:traceable", PtpRefclk{"IEEE1588-2008", "", -1, "", true}},
        {" ptp=IEEE1588-2008:traceable ", PtpRefclk{"IEEE1588-2008", "", -1, "", true}},
        {"ntp=/traceable/", std::nullopt},
        {"localmac=7C-E9-D3-1B-9A-AF", std::nullopt},
        {"ptp=IEEE1588-2008:traceable:0", std::nullopt},
        {"ptp=IEEE1588-2008:00-1D-C1:0", std::nullopt},
        {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-5G:0", std::nullopt},
        {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:256", std::nullopt},
        {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:", std::nullopt},
        {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0:1", std::nullopt},
        {"ptp=IEEE1588-2002:00-1D-C1-12-34-56:domain-name=", std::nullopt},
        {"ptp=:00-1D-C1-FF-FE-12-34-56:0", std::nullopt},
        {"ptp=IEEE1588-2008", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(parsePtpRefclk(row.value), row.want);
    }
}

} // namespace
} // namespace qm
