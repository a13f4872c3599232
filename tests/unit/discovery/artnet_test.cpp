#include "discovery/artnet.hpp"

#include "support/hex.hpp"
#include "support/local_net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using test::hex;

std::vector<std::byte> testData(const std::string& file) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/artnet/" + file, std::ios::binary);
    EXPECT_TRUE(in) << "missing test data " << file;
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto view = std::as_bytes(std::span(bytes));
    return {view.begin(), view.end()};
}

// The fields of an ArtPollReply, placed where the Art-Net 4 layout puts them
// in a reply of `size` bytes (239 in Art-Net 4, 207 in every version).
struct ReplyFields {
    std::array<std::uint8_t, 4> ip{10, 0, 0, 5};
    std::uint16_t firmware = 0x0107;
    std::uint8_t netSwitch = 0, subSwitch = 0;
    std::uint16_t oem = 0x0431, esta = 0x7a70;
    std::uint8_t status1 = 0xd2;
    std::string shortName = "node", longName = "A node", report = "#0001 [2] OLA"; // raw bytes, cut to the field
    std::uint16_t numPorts = 1;
    std::array<std::uint8_t, 4> portTypes{0x80}, goodInput{}, goodOutput{0x80}, swIn{}, swOut{1};
    std::uint8_t style = 0;
    std::array<std::uint8_t, 6> mac{0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::uint8_t bindIndex = 1, status2 = 0x08;
    std::size_t size = 239;
};

std::vector<std::byte> replyBytes(const ReplyFields& f) {
    std::vector<std::uint8_t> b(std::max<std::size_t>(f.size, 239), 0);
    const std::string id("Art-Net\0", 8);
    std::copy(id.begin(), id.end(), b.begin());
    const auto put = [&](std::size_t at, auto first, auto last) { std::copy(first, last, b.begin() + at); };
    const auto putText = [&](std::size_t at, const std::string& s, std::size_t field) {
        put(at, s.begin(), s.begin() + std::min(s.size(), field));
    };
    b[8] = 0x00, b[9] = 0x21; // OpPollReply, low byte first
    put(10, f.ip.begin(), f.ip.end());
    b[14] = 0x36, b[15] = 0x19; // port 0x1936, low byte first
    b[16] = f.firmware >> 8, b[17] = f.firmware & 0xFF;
    b[18] = f.netSwitch, b[19] = f.subSwitch;
    b[20] = f.oem >> 8, b[21] = f.oem & 0xFF;
    b[23] = f.status1;
    b[24] = f.esta & 0xFF, b[25] = f.esta >> 8; // EstaManLo first
    putText(26, f.shortName, 18);
    putText(44, f.longName, 64);
    putText(108, f.report, 64);
    b[172] = f.numPorts >> 8, b[173] = f.numPorts & 0xFF;
    put(174, f.portTypes.begin(), f.portTypes.end());
    put(178, f.goodInput.begin(), f.goodInput.end());
    put(182, f.goodOutput.begin(), f.goodOutput.end());
    put(186, f.swIn.begin(), f.swIn.end());
    put(190, f.swOut.begin(), f.swOut.end());
    b[200] = f.style;
    put(201, f.mac.begin(), f.mac.end());
    put(207, f.ip.begin(), f.ip.end()); // BindIp
    b[211] = f.bindIndex;
    b[212] = f.status2;
    b.resize(f.size);
    const auto view = std::as_bytes(std::span(b));
    return {view.begin(), view.end()};
}

ArtNetPort output(std::uint16_t address, std::uint8_t goodOutput = 0x80) { return {0x80, 0, goodOutput, 0, address}; }

TEST(ArtPoll, Art4FormWithoutFlags) {
    EXPECT_EQ(artPollMessage(), hex("4172742d4e657400 0020 000e 00 00 0000 0000 0000 0000"));
}

TEST(ArtPollReply, DecodesOlasReply) {
    const auto r = parseArtPollReply(testData("ola-node-reply.bin"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, ip::make_address_v4("10.77.0.2"));
    EXPECT_EQ(r->firmware, 0x0000);
    EXPECT_EQ(r->net, 1);
    EXPECT_EQ(r->subNet, 2);
    EXPECT_EQ(r->oem, 0x0431);
    EXPECT_EQ(r->esta, 0x7a70); // "zp", Open Lighting
    EXPECT_EQ(r->status1, 0xd2);
    EXPECT_EQ(r->status2, 0x08);
    EXPECT_EQ(r->style, 0);
    EXPECT_EQ(r->shortName, "lab-ola");
    EXPECT_EQ(r->longName, "Quillmap lab OLA node");
    EXPECT_EQ(r->nodeReport, "#0001 [3] OLA");
    EXPECT_EQ(r->mac, "f6:d8:a7:27:21:df");
    EXPECT_EQ(r->bindIndex, 0);
    // OLA's outputs are Art-Net inputs (SwIn 0x21, 0x22; the rest disabled),
    // its input an Art-Net output (SwOut[2] 0x27, data going out).
    const std::vector<ArtNetPort> ports = {
        {0xc0, 0x00, 0x00, 0x121, 0x120},
        {0xc0, 0x00, 0x00, 0x122, 0x120},
        {0xc0, 0x08, 0x80, 0x120, 0x127},
        {0xc0, 0x08, 0x00, 0x120, 0x120},
    };
    EXPECT_EQ(r->ports, ports);
}

TEST(ArtPollReply, DecodesFieldsOfEveryLength) {
    ReplyFields art4;
    art4.netSwitch = 0x85, art4.subSwitch = 0xf3; // unused high bits
    art4.numPorts = 2;
    art4.portTypes = {0x80, 0x40};
    art4.swIn = {0x00, 0x0e};
    art4.swOut = {0x29, 0x00};
    art4.bindIndex = 3, art4.status2 = 0x0e;
    ReplyFields minimal = art4;
    minimal.size = 207;
    ReplyFields longer = art4;
    longer.size = 300;

    ArtPollReply want;
    want.address = ip::make_address_v4("10.0.0.5");
    want.firmware = 0x0107;
    want.net = 0x05, want.subNet = 0x03;
    want.oem = 0x0431, want.esta = 0x7a70;
    want.status1 = 0xd2, want.status2 = 0x0e;
    want.shortName = "node", want.longName = "A node", want.nodeReport = "#0001 [2] OLA";
    want.ports = {{0x80, 0x00, 0x80, 0x530, 0x539}, {0x40, 0x00, 0x00, 0x53e, 0x530}};
    want.mac = "00:1b:2c:3d:4e:5f";
    want.bindIndex = 3;
    ArtPollReply wantMinimal = want;
    wantMinimal.bindIndex = 0, wantMinimal.status2 = 0; // past its end

    const struct {
        const char* why;
        ReplyFields fields;
        ArtPollReply want;
    } cases[] = {
        {"Art-Net 4, 239 bytes", art4, want},
        {"the 207 bytes of every version", minimal, wantMinimal},
        {"longer than Art-Net 4", longer, want},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(parseArtPollReply(replyBytes(c.fields)), c.want);
    }
}

TEST(ArtPollReply, ReadsEachField) {
    const auto with = [](auto change) {
        ReplyFields f;
        change(f);
        const auto r = parseArtPollReply(replyBytes(f));
        EXPECT_TRUE(r);
        return r.value_or(ArtPollReply{});
    };
    const std::string full18 = "ABCDEFGHIJKLMNOPQR";
    EXPECT_EQ(with([&](ReplyFields& f) { f.shortName = full18 + "S"; }).shortName, full18) << "a name without NUL";
    EXPECT_EQ(with([](ReplyFields& f) { f.longName = std::string("Stage\0left", 10); }).longName, "Stage");
    EXPECT_EQ(with([](ReplyFields& f) { f.longName = "  B\xfchne\t1\r\n "; }).longName, "B\uFFFDhne1")
        << "Latin-1, controls and padding";
    EXPECT_EQ(with([](ReplyFields& f) { f.longName = "B\u00fchne \u2013 links"; }).longName, "B\u00fchne \u2013 links");
    EXPECT_EQ(with([](ReplyFields& f) { f.report = std::string(70, 'x'); }).nodeReport, std::string(64, 'x'));
    EXPECT_EQ(with([](ReplyFields& f) { f.numPorts = 7; }).ports.size(), 4u);
    EXPECT_EQ(with([](ReplyFields& f) { f.numPorts = 0x0101; }).ports.size(), 4u);
    EXPECT_EQ(with([](ReplyFields& f) { f.numPorts = 0; }).ports.size(), 0u);
    EXPECT_EQ(with([](ReplyFields& f) { f.mac = {}; }).mac, "") << "not known";
    EXPECT_EQ(with([](ReplyFields& f) { f.mac = {0x01, 0x00, 0x5e, 0, 0, 1}; }).mac, "") << "a group address";
    EXPECT_EQ(with([](ReplyFields& f) { f.mac = {0xf6, 0xd8, 0xa7, 0x27, 0x21, 0xdf}; }).mac, "f6:d8:a7:27:21:df")
        << "locally administered";
    EXPECT_EQ(with([](ReplyFields& f) { f.esta = 0x454e; }).esta, 0x454e);
    EXPECT_EQ(with([](ReplyFields& f) { f.style = 1; }).style, 1);
}

TEST(ArtPollReply, RefusesOtherPackets) {
    const auto good = replyBytes({});
    ASSERT_TRUE(parseArtPollReply(good));
    const auto changed = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = std::byte{v};
        return b;
    };
    const struct {
        const char* why;
        std::vector<std::byte> bytes;
    } cases[] = {
        {"an ID without its NUL", changed(7, '!')},
        {"an ID in other case", changed(6, 'T')},
        {"an ArtPoll's OpCode", changed(9, 0x20)},
        {"the OpCode high byte first", [&] {
             auto b = changed(8, 0x21);
             b[9] = std::byte{0};
             return b;
         }()},
        {"an ArtPoll", artPollMessage()},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(parseArtPollReply(c.bytes));
    }
}

TEST(ArtPollReply, TruncatedAtEveryLength) {
    const auto whole = replyBytes({});
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(parseArtPollReply(std::span(whole).first(n)).has_value(), n >= artPollReplyMinSize);
    }
}

TEST(ArtNetPort, WhichPortsCarryAUniverse) {
    const struct {
        std::uint8_t type, goodInput, goodOutput;
        bool input, output;
    } cases[] = {
        {0x80, 0x00, 0x80, false, true},  // an output sending data
        {0x80, 0x00, 0x00, false, false}, // an output sending nothing
        {0x40, 0x00, 0x00, true, false},  // an input
        {0x40, 0x08, 0x00, false, false}, // a disabled input
        {0x40, 0x80, 0x80, true, false},  // an input receiving; GoodOutput of no output
        {0xc0, 0x00, 0x80, true, true},   // both ways
        {0x00, 0x00, 0x80, false, false}, // neither way
        {0x05, 0x00, 0x80, false, false}, // an Art-Net port type that can do neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << " " << int(c.goodInput) << " "
                                        << int(c.goodOutput));
        const ArtNetPort p{c.type, c.goodInput, c.goodOutput, 1, 2};
        EXPECT_EQ(p.carriesInput(), c.input);
        EXPECT_EQ(p.carriesOutput(), c.output);
    }
}

ArtPollReply replyOf(std::string_view address, std::uint8_t bind, std::vector<ArtNetPort> ports) {
    ArtPollReply r;
    r.address = ip::make_address_v4(address);
    r.bindIndex = bind;
    r.ports = std::move(ports);
    return r;
}

TEST(ArtNetNodes, OneNodeOfEveryBind) {
    // A gateway with four outputs, two in the root's reply and two in the next
    // bind's, as Art-Net 4 describes more than four ports.
    ReplyFields root;
    root.firmware = 0x0107, root.oem = 0x1234, root.esta = 0x454e;
    root.shortName = "gw", root.longName = "Gateway 8", root.report = "#0001 [5] Power On";
    root.numPorts = 2, root.portTypes = {0x80, 0x80}, root.goodOutput = {0x80, 0x80}, root.swOut = {2, 1};
    root.mac = {};
    ReplyFields second = root;
    second.bindIndex = 2, second.firmware = 0x0200, second.report = "#0001 [6] Power On";
    second.swOut = {3, 1};
    second.mac = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    ReplyFields quiet; // an output that sends nothing, in a reply of every version
    quiet.ip = {10, 0, 0, 9}, quiet.size = 207;
    quiet.shortName = "quiet", quiet.longName = "", quiet.report = "", quiet.mac = {};
    quiet.goodOutput = {0x00};

    ArtNetNodes nodes;
    for (const auto& f : {second, root, quiet}) { // in any order
        const auto r = parseArtPollReply(replyBytes(f));
        ASSERT_TRUE(r);
        ASSERT_TRUE(nodes.absorb(*r));
    }

    ArtNetNode gateway;
    gateway.address = ip::make_address_v4("10.0.0.5");
    gateway.name = "Gateway 8";
    gateway.shortName = "gw";
    gateway.firmware = 0x0107, gateway.oem = 0x1234, gateway.esta = 0x454e;
    gateway.mac = "00:1b:2c:3d:4e:5f";
    gateway.ports = 4;
    gateway.universes = {0x0001, 0x0002, 0x0003};
    gateway.nodeReport = "#0001 [5] Power On";
    ArtNetNode silent;
    silent.address = ip::make_address_v4("10.0.0.9");
    silent.name = "quiet";
    silent.shortName = "quiet";
    silent.firmware = 0x0107, silent.oem = 0x0431, silent.esta = 0x7a70;
    silent.ports = 1;
    EXPECT_EQ(nodes.nodes(), (std::vector<ArtNetNode>{gateway, silent}));
    EXPECT_EQ(artNetFact(gateway), "4 ports \u00B7 universes 0:0:1, 0:0:2, 0:0:3 \u00B7 #0001 [5] Power On");
}

TEST(ArtNetNodes, ALaterReplyOfOneBindReplacesTheEarlier) {
    ArtNetNodes nodes;
    nodes.absorb(replyOf("10.0.0.5", 0, {output(0x0001)}));
    nodes.absorb(replyOf("10.0.0.5", 1, {output(0x0002)})); // 0 and 1 both the root
    nodes.absorb(replyOf("10.0.0.5", 2, {output(0x0003)}));
    nodes.absorb(replyOf("10.0.0.5", 2, {output(0x0004)}));
    const auto all = nodes.nodes();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ports, 2u);
    EXPECT_EQ(all[0].universes, (std::vector<std::uint16_t>{0x0002, 0x0004}));
}

TEST(ArtNetNodes, NameFromTheLongNameElseTheShort) {
    const struct {
        const char *shortName, *longName, *want;
    } cases[] = {
        {"short", "Long name", "Long name"},
        {"short", "", "short"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ArtNetNodes nodes;
        auto r = replyOf("10.0.0.5", 1, {});
        r.shortName = c.shortName, r.longName = c.longName;
        nodes.absorb(r);
        EXPECT_EQ(nodes.nodes().at(0).name, c.want);
    }
}

TEST(ArtNetNodes, Bounded) {
    ArtNetNodes nodes;
    for (std::uint32_t i = 0; i < ArtNetNodes::maxNodes; ++i)
        ASSERT_TRUE(nodes.absorb(replyOf(ip::address_v4(0x0a000000 + i).to_string(), 1, {})));
    EXPECT_FALSE(nodes.absorb(replyOf("10.1.0.0", 1, {}))) << "a new address past the bound";
    for (unsigned bind = 0; bind < ArtNetNodes::maxRepliesPerNode; ++bind)
        EXPECT_TRUE(nodes.absorb(replyOf("10.0.0.0", static_cast<std::uint8_t>(bind), {output(0x0001)})));
    const auto all = nodes.nodes();
    EXPECT_EQ(all.size(), ArtNetNodes::maxNodes);
    EXPECT_EQ(all.front().ports, ArtNetNodes::maxRepliesPerNode - 1) << "BindIndex 0 and 1 are one reply";
}

TEST(ArtNetTexts, Firmware) {
    const struct {
        std::uint16_t version;
        const char* want;
    } cases[] = {{0x0107, "1.7"}, {0x0000, "0.0"}, {0x0a00, "10.0"}, {0x0010, "0.16"}, {0xffff, "255.255"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(firmwareText(c.version), c.want);
    }
}

TEST(ArtNetTexts, PortAddresses) {
    const struct {
        std::uint16_t address;
        const char* want;
    } cases[] = {{0x0001, "0:0:1"}, {0x0127, "1:2:7"}, {0x7fff, "127:15:15"}, {0x0000, "0:0:0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(portAddressText(c.address), c.want);
    }
}

TEST(ArtNetTexts, Fact) {
    const auto node = [](std::size_t ports, std::vector<std::uint16_t> universes, std::string report) {
        ArtNetNode n;
        n.ports = ports;
        n.universes = std::move(universes);
        n.nodeReport = std::move(report);
        return n;
    };
    const struct {
        ArtNetNode node;
        const char* want;
    } cases[] = {
        {node(4, {0x0001, 0x0002}, "#0001 [2] OLA"), "4 ports \u00B7 universes 0:0:1, 0:0:2 \u00B7 #0001 [2] OLA"},
        {node(1, {0x0127}, ""), "1 port \u00B7 universe 1:2:7"},
        {node(2, {}, "#0001 [9999] Ready"), "2 ports \u00B7 #0001 [9999] Ready"},
        {node(0, {}, "#0000 [0] Console"), "#0000 [0] Console"},
        {node(0, {}, ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(artNetFact(c.node), c.want);
    }
}

TEST(ArtNetNodes, OlasNodeAsItsFactShowsIt) {
    ArtNetNodes nodes;
    nodes.absorb(*parseArtPollReply(testData("ola-node-reply.bin")));
    const auto n = nodes.nodes().at(0);
    EXPECT_EQ(n.name, "Quillmap lab OLA node");
    EXPECT_EQ(firmwareText(n.firmware), "0.0");
    EXPECT_EQ(artNetFact(n), "4 ports \u00B7 universes 1:2:1, 1:2:2, 1:2:7 \u00B7 #0001 [3] OLA");
}

// The device is the reply's sender, whatever address the reply states;
// other Art-Net packets (ArtPoll, ArtDmx) are no replies.
TEST(ArtNetDevice, TheSenderOfEachReply) {
    ReplyFields stale;
    stale.ip = {192, 168, 0, 50}; // the address before DHCP gave it another
    ReplyFields unset;
    unset.ip = {0, 0, 0, 0};
    const auto dmx = hex("4172742d4e657400 0050 000e 00 00 0100 0002 ff00");
    const struct {
        const char* why;
        std::vector<std::byte> datagram;
        bool kept;
    } cases[] = {
        {"the address it states", replyBytes(ReplyFields{}), true},
        {"a stale address", replyBytes(stale), true},
        {"no address", replyBytes(unset), true},
        {"an ArtPoll", artPollMessage(), false},
        {"an ArtDmx", dmx, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ArtNetNodes nodes;
        EXPECT_EQ(absorbArtNetDatagram(nodes, c.datagram, ip::make_address_v4("10.0.0.5")), c.kept);
        const auto all = nodes.nodes();
        ASSERT_EQ(all.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(all[0].address, ip::make_address_v4("10.0.0.5"));
        }
    }
}

TEST(ArtNetDevice, WhatANodePutsOnItsDevice) {
    ArtNetNodes nodes;
    absorbArtNetDatagram(nodes, testData("ola-node-reply.bin"), ip::make_address_v4("10.77.0.2"));
    Device d;
    artNetStep(d, nodes.nodes().at(0));
    EXPECT_EQ(d.Via, (std::vector<std::string>{"Art-Net"}));
    EXPECT_EQ(d.Kinds, (std::vector<std::string>{"Lighting"}));
    EXPECT_EQ(d.Name, "Quillmap lab OLA node");
    EXPECT_EQ(d.nameRank, rankArtNet);
    EXPECT_EQ(d.NameFrom, NameSource::artNet);
    EXPECT_EQ(d.Maker, "Open Lighting");
    EXPECT_EQ(d.MAC, "f6:d8:a7:27:21:df");
    EXPECT_EQ(d.Firmware, "0.0");
    EXPECT_EQ(d.Facts, (std::vector<Fact>{
                           {"Art-Net", "4 ports \u00B7 universes 1:2:1, 1:2:2, 1:2:7 \u00B7 #0001 [3] OLA"},
                           {"Short name", "lab-ola"},
                       }));
}

// What a node leaves out leaves its device's fields as they were; a MAC that
// the neighbour table gave stays.
TEST(ArtNetDevice, WhatANodeLeavesOut) {
    const struct {
        const char *shortName, *longName;
        std::uint16_t esta;
        const char *name, *maker, *shortFact;
    } cases[] = {
        {"node", "A node", 0x454e, "A node", "ENTTEC Pty Ltd", "node"},
        {"same", "same", 0x7a70, "same", "Open Lighting", ""},
        {"short only", "", 0x0000, "short only", "", ""},
        {"", "", 0x4144, "", "", ""}, // a code the table does not know
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtNetNode node;
        node.shortName = c.shortName;
        node.name = *c.longName ? c.longName : c.shortName;
        node.esta = c.esta;
        node.firmware = 0x0107;
        Device d;
        d.SetMAC("00:1d:c1:12:34:56");
        artNetStep(d, node);
        node.mac = "00:1b:2c:3d:4e:5f";
        artNetStep(d, node);
        EXPECT_EQ(d.Name, c.name);
        EXPECT_EQ(d.Maker, c.maker);
        EXPECT_EQ(d.MAC, "00:1d:c1:12:34:56");
        EXPECT_EQ(d.Firmware, "1.7");
        const auto fact = std::find_if(d.Facts.begin(), d.Facts.end(), [](const Fact& f) { return f.Label == "Short name"; });
        EXPECT_EQ(fact == d.Facts.end() ? "" : fact->Text, c.shortFact);
    }
}

// Several nodes, one of several replies, each one device.
TEST(ArtNetDevice, EveryNodeIntoTheStore) {
    ReplyFields root;
    root.numPorts = 4, root.portTypes = {0x80, 0x80, 0x80, 0x80}, root.goodOutput = {0x80, 0x80, 0x80, 0x80};
    root.swOut = {1, 2, 3, 4};
    ReplyFields second = root;
    second.bindIndex = 2, second.swOut = {5, 6, 7, 8};
    ReplyFields other;
    other.longName = "Other node";
    ArtNetNodes nodes;
    absorbArtNetDatagram(nodes, replyBytes(root), ip::make_address_v4("10.0.0.5"));
    absorbArtNetDatagram(nodes, replyBytes(second), ip::make_address_v4("10.0.0.5"));
    absorbArtNetDatagram(nodes, replyBytes(other), ip::make_address_v4("10.0.0.9"));
    Store store;
    publishArtNet(nodes, store);
    const auto all = store.List();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].IP, "10.0.0.5");
    EXPECT_EQ(all[0].Facts.at(0).Text,
              "8 ports \u00B7 universes 0:0:1, 0:0:2, 0:0:3, 0:0:4, 0:0:5, 0:0:6, 0:0:7, 0:0:8 \u00B7 #0001 [2] OLA");
    EXPECT_EQ(all[1].IP, "10.0.0.9");
    EXPECT_EQ(all[1].Name, "Other node");
    EXPECT_NE(all[1].Heard, std::chrono::system_clock::time_point{});
}

TEST(ArtPollTargets, TheBroadcastAddressOfEachNetworkOnce) {
    using test::net;
    const struct {
        const char* why;
        std::vector<localNet> nets;
        std::vector<const char*> want;
    } cases[] = {
        {"none", {}, {}},
        {"the default networks", {net("eth0", "2.0.0.1", 8), net("eth1", "10.1.2.3", 8)}, {"2.255.255.255", "10.255.255.255"}},
        {"a /24 and a /30", {net("eth0", "192.168.1.20", 24), net("eth0", "192.168.7.9", 30)}, {"192.168.1.255", "192.168.7.11"}},
        {"two addresses of one subnet", {net("eth0", "10.77.0.2", 24), net("eth0", "10.77.0.3", 24)}, {"10.77.0.255"}},
        {"no broadcast address", {net("eth0", "10.0.0.1", 31), net("eth0", "10.0.0.9", 32)}, {}},
        {"a mask that is not contiguous", {{nullptr, ip::make_address_v4("10.0.0.1"), ip::make_address_v4("255.0.255.0"), -1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> got, want(c.want.begin(), c.want.end());
        for (const auto& t : artPollTargets(c.nets)) got.push_back(t.to_string());
        EXPECT_EQ(got, want);
    }
}

} // namespace
} // namespace qm
