#include "discovery/sacn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;

std::vector<std::byte> testData(const std::string& file) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/sacn/" + file, std::ios::binary);
    EXPECT_TRUE(in) << "missing test data " << file;
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto view = std::as_bytes(std::span(bytes));
    return {view.begin(), view.end()};
}

const SacnCid someCid = {0x5a, 0x3c, 0x11, 0x02, 0xde, 0xad, 0x4b, 0xef,
                         0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

// A universe discovery packet as the layout of its form places the fields,
// every flags-and-length field matching the datagram.
struct PacketFields {
    DiscoveryForm form = DiscoveryForm::e131_2016;
    SacnCid cid = someCid;
    std::string sourceName = "Console"; // raw bytes, cut to the field
    std::uint8_t page = 0, lastPage = 0;
    std::vector<std::uint16_t> universes{1, 2, 5};
};

void putFlagsAndLength(std::vector<std::byte>& b, std::size_t at, std::size_t length) {
    b[at] = std::byte(0x70 | length >> 8);
    b[at + 1] = std::byte(length & 0xFF);
}

std::size_t lengthAt(const std::vector<std::byte>& b, std::size_t at) {
    return (std::to_integer<std::size_t>(b[at]) & 0x0F) << 8 | std::to_integer<std::size_t>(b[at + 1]);
}

std::vector<std::byte> packetBytes(const PacketFields& f) {
    const bool draft = f.form == DiscoveryForm::draft;
    const std::size_t listAt = draft ? 117 : 120;
    std::vector<std::byte> b(listAt + 2 * f.universes.size());
    const auto put = [&](std::size_t at, std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) b[at + i] = std::byte(s[i]);
    };
    put(0, std::string_view("\x00\x10\x00\x00" "ASC-E1.17\0\0\0", 16));
    putFlagsAndLength(b, 16, b.size() - 16);
    b[21] = std::byte(draft ? 0x04 : 0x08);
    for (std::size_t i = 0; i < f.cid.size(); ++i) b[22 + i] = std::byte(f.cid[i]);
    putFlagsAndLength(b, 38, b.size() - 38);
    b[43] = std::byte(draft ? 0x04 : 0x02);
    put(44, std::string_view(f.sourceName).substr(0, 64));
    if (draft) {
        b[113] = std::byte{0xfa}, b[114] = std::byte{0xd6}; // universe 64214
    } else {
        putFlagsAndLength(b, 112, b.size() - 112);
        b[117] = std::byte{0x01};
    }
    b[listAt - 2] = std::byte(f.page);
    b[listAt - 1] = std::byte(f.lastPage);
    for (std::size_t i = 0; i < f.universes.size(); ++i) {
        b[listAt + 2 * i] = std::byte(f.universes[i] >> 8);
        b[listAt + 2 * i + 1] = std::byte(f.universes[i] & 0xFF);
    }
    return b;
}

UniverseDiscovery discovery(DiscoveryForm form, std::vector<std::uint16_t> universes, std::uint8_t page = 0,
                            std::uint8_t lastPage = 0) {
    return {form, someCid, "Console", page, lastPage, std::move(universes)};
}

TEST(UniverseDiscovery, DecodesOlasDraftPacket) {
    const auto d = parseUniverseDiscovery(testData("ola-draft-discovery.bin"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->form, DiscoveryForm::draft);
    EXPECT_EQ(cidText(d->cid), "a803df4d-57c6-482d-87fd-c19cba43e522");
    EXPECT_EQ(d->sourceName, "vm-OLA Server");
    EXPECT_EQ(d->page, 0);
    EXPECT_EQ(d->lastPage, 0);
    EXPECT_EQ(d->universes, (std::vector<std::uint16_t>{1, 2, 5}));
}

TEST(UniverseDiscovery, DecodesBothForms) {
    std::vector<std::uint16_t> full(maxUniversesPerPage);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint16_t>(1000 + i);
    const auto with = [](PacketFields f, auto change) {
        change(f);
        return packetBytes(f);
    };
    const auto trailing = [](std::vector<std::byte> b) {
        b.resize(b.size() + 3, std::byte{0xee});
        return b;
    };
    using enum DiscoveryForm;
    const PacketFields draftFields{.form = draft};
    const struct {
        const char* why;
        std::vector<std::byte> bytes;
        UniverseDiscovery want;
    } cases[] = {
        {"E1.31-2016", packetBytes({}), discovery(e131_2016, {1, 2, 5})},
        {"the draft", packetBytes(draftFields), discovery(draft, {1, 2, 5})},
        {"page 2 of 3", with({}, [](auto& f) { f.page = 1, f.lastPage = 2; }), discovery(e131_2016, {1, 2, 5}, 1, 2)},
        {"a full page", with({}, [&](auto& f) { f.universes = full; }), discovery(e131_2016, full)},
        {"a full draft page", with(draftFields, [&](auto& f) { f.universes = full; }), discovery(draft, full)},
        {"no universes", with({}, [](auto& f) { f.universes = {}; }), discovery(e131_2016, {})},
        {"numbers that are no universe", with({}, [](auto& f) { f.universes = {0, 1, 63999, 64000, 64214, 65535}; }),
         discovery(e131_2016, {1, 63999})},
        {"bytes after the root layer", trailing(packetBytes({})), discovery(e131_2016, {1, 2, 5})},
        {"bytes after the draft's root layer", trailing(packetBytes(draftFields)), discovery(draft, {1, 2, 5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(parseUniverseDiscovery(c.bytes), c.want);
    }
}

TEST(UniverseDiscovery, ReadsTheSourceName) {
    const struct {
        std::string raw;
        const char* want;
    } cases[] = {
        {std::string(70, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}, // no NUL: 64 bytes
        {"Licht\xe4 Pult\n", "Licht\uFFFD Pult"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        PacketFields f;
        f.sourceName = c.raw;
        const auto d = parseUniverseDiscovery(packetBytes(f));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->sourceName, c.want);
    }
}

TEST(UniverseDiscovery, RefusesWhatIsNoDiscoveryPacket) {
    const auto changed = [](PacketFields f, std::function<void(std::vector<std::byte>&)> change) {
        auto b = packetBytes(f);
        change(b);
        return b;
    };
    // An inner layer that reaches past the layer around it, into bytes that
    // follow the root layer in the datagram.
    const auto pastItsLayer = [&](PacketFields f, std::size_t at) {
        return changed(f, [=](auto& b) {
            b.push_back(std::byte{0});
            putFlagsAndLength(b, at, lengthAt(b, at) + 1);
        });
    };
    const auto set = [](std::size_t at, std::uint8_t v) {
        return [=](std::vector<std::byte>& b) { b[at] = std::byte{v}; };
    };
    const auto length = [](std::size_t at, int delta) {
        return [=](std::vector<std::byte>& b) { putFlagsAndLength(b, at, lengthAt(b, at) + delta); };
    };
    const PacketFields draftFields{.form = DiscoveryForm::draft};
    std::vector<std::uint16_t> tooMany(maxUniversesPerPage + 1, 7);
    const struct {
        const char* why;
        std::vector<std::byte> bytes;
    } cases[] = {
        {"another preamble size", changed({}, set(1, 0x11))},
        {"a postamble", changed({}, set(3, 0x01))},
        {"another ACN identifier", changed({}, set(4, 'a'))},
        {"root flags other than 0x7", changed({}, set(16, 0x60))},
        {"a root layer longer than the datagram", changed({}, length(16, 1))},
        {"a root layer too short for its header", [] {
             auto b = packetBytes({});
             putFlagsAndLength(b, 16, 21);
             return b;
         }()},
        {"a framing layer longer than the root layer", pastItsLayer({}, 38)},
        {"framing flags other than 0x7", changed({}, set(38, 0xf0))},
        {"a discovery layer longer than the framing layer", pastItsLayer({}, 112)},
        {"discovery flags other than 0x7", changed({}, set(112, 0x00))},
        {"a draft framing layer longer than the root layer", pastItsLayer(draftFields, 38)},
        {"a data packet", changed({}, [](auto& b) { b[21] = std::byte{0x04}, b[43] = std::byte{0x02}; })},
        {"a synchronization packet", changed({}, set(43, 0x01))},
        {"another discovery vector", changed({}, set(117, 0x02))},
        {"a draft data packet's vectors", changed(draftFields, set(43, 0x02))},
        {"an unknown root vector", changed({}, set(21, 0x03))},
        {"a universe cut in half", [] {
             auto b = packetBytes({});
             b.push_back(std::byte{0x01});
             for (std::size_t at : {16, 38, 112}) putFlagsAndLength(b, at, lengthAt(b, at) + 1);
             return b;
         }()},
        {"more universes than a page holds", packetBytes({.universes = tooMany})},
        {"more universes than a draft page holds", packetBytes({.form = DiscoveryForm::draft, .universes = tooMany})},
        {"a page after the last page", packetBytes({.page = 2, .lastPage = 1})},
        {"a draft page after the last page", packetBytes({.form = DiscoveryForm::draft, .page = 1})},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(parseUniverseDiscovery(c.bytes));
    }
}

TEST(UniverseDiscovery, TruncatedAtEveryLength) {
    for (const auto form : {DiscoveryForm::e131_2016, DiscoveryForm::draft}) {
        const auto whole = packetBytes({.form = form});
        ASSERT_TRUE(parseUniverseDiscovery(whole));
        for (std::size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(testing::Message() << int(form) << " cut at " << n);
            EXPECT_FALSE(parseUniverseDiscovery(std::span(whole).first(n)));
        }
    }
}

TEST(SacnSources, EveryPageOfASource) {
    const auto from = ip::make_address_v4("10.0.0.7");
    SacnSources sources;
    ASSERT_TRUE(sources.absorb(from, discovery(DiscoveryForm::e131_2016, {5, 9}, 1, 1)));
    ASSERT_TRUE(sources.absorb(from, discovery(DiscoveryForm::e131_2016, {2, 1, 5}, 0, 1)));
    auto other = discovery(DiscoveryForm::draft, {3});
    other.cid[0] = 0x01;
    other.sourceName = "Desk";
    ASSERT_TRUE(sources.absorb(ip::make_address_v4("10.0.0.8"), other));
    const std::vector<SacnSource> want = {
        {other.cid, ip::make_address_v4("10.0.0.8"), "Desk", {3}},
        {someCid, from, "Console", {1, 2, 5, 9}},
    };
    EXPECT_EQ(sources.sources(), want);
    EXPECT_EQ(sacnUniversesFact(want[1].universes), "1, 2, 5, 9");
}

TEST(SacnSources, ALaterPageReplacesTheEarlier) {
    SacnSources sources;
    const auto from = ip::make_address_v4("10.0.0.7");
    sources.absorb(from, discovery(DiscoveryForm::e131_2016, {1, 2}, 0, 2));
    sources.absorb(from, discovery(DiscoveryForm::e131_2016, {3}, 1, 2));
    sources.absorb(from, discovery(DiscoveryForm::e131_2016, {4}, 2, 2));
    sources.absorb(from, discovery(DiscoveryForm::e131_2016, {1, 6}, 0, 2));
    EXPECT_EQ(sources.sources().at(0).universes, (std::vector<std::uint16_t>{1, 3, 4, 6}));
    // The source now sends fewer universes: one page, the others gone.
    auto renamed = discovery(DiscoveryForm::e131_2016, {1}, 0, 0);
    renamed.sourceName = "Console B";
    sources.absorb(ip::make_address_v4("10.0.0.17"), renamed);
    const std::vector<SacnSource> want = {{someCid, ip::make_address_v4("10.0.0.17"), "Console B", {1}}};
    EXPECT_EQ(sources.sources(), want);
}

TEST(SacnSources, Bounded) {
    SacnSources sources;
    const auto from = ip::make_address_v4("10.0.0.7");
    auto d = discovery(DiscoveryForm::e131_2016, {1});
    for (std::size_t i = 0; i < SacnSources::maxSources; ++i) {
        d.cid[0] = static_cast<std::uint8_t>(i >> 8), d.cid[1] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(sources.absorb(from, d));
    }
    d.cid[0] = 0xff;
    EXPECT_FALSE(sources.absorb(from, d)) << "a new CID past the bound";
    d.cid[0] = 0x00;
    EXPECT_TRUE(sources.absorb(from, d)) << "a CID already kept";
    EXPECT_EQ(sources.sources().size(), SacnSources::maxSources);
}

TEST(SacnTexts, UniversesFact) {
    const struct {
        std::vector<std::uint16_t> universes;
        const char* want;
    } cases[] = {
        {{1, 2, 5}, "1, 2, 5"},
        {{5, 2, 1, 2}, "1, 2, 5"},
        {{63999}, "63999"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(sacnUniversesFact(c.universes), c.want);
    }
}

TEST(SacnTexts, Cid) {
    EXPECT_EQ(cidText(someCid), "5a3c1102-dead-4bef-8001-020304050607");
    EXPECT_EQ(cidText({}), "00000000-0000-0000-0000-000000000000");
}

TEST(SacnDevice, TakesDiscoveryOfEitherFormOnly) {
    const struct {
        const char* why;
        std::vector<std::byte> datagram;
        bool kept;
    } cases[] = {
        {"E1.31-2016", packetBytes({}), true},
        {"OLA's draft", testData("ola-draft-discovery.bin"), true},
        {"no discovery packet", std::vector<std::byte>(120), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SacnSources sources;
        EXPECT_EQ(absorbSacnDatagram(sources, c.datagram, ip::make_address_v4("10.0.0.7")), c.kept);
        EXPECT_EQ(sources.sources().size(), c.kept ? 1u : 0u);
    }
}

TEST(SacnDevice, WhatTheSourcesOfASenderPutOnItsDevice) {
    SacnSource unnamed{someCid, ip::make_address_v4("10.0.0.7"), "", {5, 9}};
    SacnSource console = unnamed;
    console.cid[0] = 0xff, console.sourceName = "Console", console.universes = {1, 2, 5};
    const std::vector<SacnSource> both = {unnamed, console};
    Device d;
    sacnStep(d, both);
    EXPECT_EQ(d.Via, (std::vector<std::string>{"sACN"}));
    EXPECT_EQ(d.Kinds, (std::vector<std::string>{"Lighting"}));
    EXPECT_EQ(d.Name, "Console");
    EXPECT_EQ(d.nameRank, rankSacn);
    EXPECT_EQ(d.NameFrom, NameSource::sacn);
    ASSERT_EQ(d.Services.size(), 2u);
    EXPECT_EQ((std::pair(d.Services[0].Type, d.Services[0].Name)), (std::pair<std::string, std::string>("sacn", "")));
    EXPECT_EQ((std::pair(d.Services[1].Type, d.Services[1].Name)), (std::pair<std::string, std::string>("sacn", "Console")));
    EXPECT_EQ(d.Facts, (std::vector<Fact>{{"sACN universes", "1, 2, 5, 9"}}));
    JsonOut out;
    writeJson(out, d.Services[1]);
    EXPECT_EQ(out.text(), R"({"type":"sacn","name":"Console"})");

    // An Art-Net node's name stays, the facts of both side by side.
    Device node;
    node.SetName("Node", rankArtNet, NameSource::artNet);
    node.SetFact("Art-Net", "1 port");
    sacnStep(node, both);
    EXPECT_EQ(node.Name, "Node");
    EXPECT_EQ(node.Facts, (std::vector<Fact>{{"Art-Net", "1 port"}, {"sACN universes", "1, 2, 5, 9"}}));
}

TEST(SacnDevice, OneDevicePerSender) {
    SacnSources sources;
    auto desk = discovery(DiscoveryForm::e131_2016, {3});
    desk.cid[0] = 0x01, desk.sourceName = "Desk";
    sources.absorb(ip::make_address_v4("10.0.0.7"), discovery(DiscoveryForm::e131_2016, {1, 2}));
    sources.absorb(ip::make_address_v4("10.0.0.7"), desk);
    auto backup = desk;
    backup.cid[0] = 0x02, backup.sourceName = "Backup", backup.universes = {7};
    sources.absorb(ip::make_address_v4("10.0.0.9"), backup);
    Store store;
    publishSacn(sources, {{ip::make_address_v4("10.0.0.7").to_uint(), "eth1"}}, store);
    const auto all = store.List();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Name, "Desk") << "the first named source in CID order";
    EXPECT_EQ(all[0].Services.size(), 2u);
    EXPECT_EQ(all[0].Facts, (std::vector<Fact>{{"sACN universes", "1, 2, 3"}}));
    EXPECT_EQ(all[0].HeardOn, "eth1");
    EXPECT_EQ(all[1].Name, "Backup");
    EXPECT_EQ(all[1].HeardOn, "");
    EXPECT_NE(all[1].Heard, std::chrono::system_clock::time_point{});
}

} // namespace
} // namespace qm
