#include "base/dns_wire.hpp"

#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <variant>

namespace qm::dns {
namespace {

using test::hex;

// Everything a message holds, read in order, with the data of the four
// record types decoded; the error that stopped reading, if any.
struct Walk {
    std::vector<Question> questions;
    std::vector<RecordHeader> records;
    std::vector<std::variant<std::monostate, address_v4, std::string, Srv, std::vector<std::string>>> data;
    error_code stop;
};

Walk walk(std::span<const std::byte> msg) {
    Walk w;
    auto r = Reader::open(msg);
    if (!r) {
        w.stop = r.error();
        return w;
    }
    for (;;) {
        auto q = r->question();
        if (!q) {
            w.stop = q.error();
            return w;
        }
        if (!*q) break;
        w.questions.push_back(std::move(**q));
    }
    for (;;) {
        auto h = r->next();
        if (!h) {
            w.stop = h.error();
            return w;
        }
        if (!*h) return w;
        w.records.push_back(**h);
        auto keep = [&](auto res) {
            if (!res) {
                w.stop = res.error();
                return false;
            }
            w.data.emplace_back(std::move(*res));
            return true;
        };
        bool ok = true;
        switch ((*h)->type) {
        case typeA: ok = keep(r->a()); break;
        case typePTR: ok = keep(r->ptr()); break;
        case typeSRV: ok = keep(r->srv()); break;
        case typeTXT: ok = keep(r->txt()); break;
        default: w.data.emplace_back(std::monostate{});
        }
        if (!ok) return w;
    }
}

TEST(DnsNames, LabelsOfText) {
    struct Row {
        std::string text;
        std::vector<std::string> labels;
        error_code err;
    };
    const std::string label63(63, 'x');
    const Row rows[] = {
        {".", {}, {}},
        {"printer.local.", {"printer", "local"}, {}},
        {"a\\.b.local.", {"a.b", "local"}, {}},
        {"back\\\\slash.", {"back\\slash"}, {}},
        {"Studio\\032PC.", {"Studio PC"}, {}},
        {"raw space.", {"raw space"}, {}},
        {"\\(x\\).", {"(x)"}, {}},
        {"\\000\\255.", {std::string("\0\xFF", 2)}, {}},
        {"Caf\xC3\xA9.local.", {"Caf\xC3\xA9", "local"}, {}},
        {label63 + ".", {label63}, {}},
        {"", {}, error::badName},
        {"local", {}, error::badName},
        {"a..local.", {}, error::badName},
        {".local.", {}, error::badName},
        {"..", {}, error::badName},
        {std::string(64, 'x') + ".", {}, error::badName},
        {"trailing\\", {}, error::badName},
        {"\\256.", {}, error::badName},
        {"\\12.", {}, error::badName},
        {"a.\\", {}, error::badName},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = labelsOf(row.text);
        if (row.err) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), row.err);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, row.labels);
        }
    }
}

TEST(DnsNames, WireLimitIs255Bytes) {
    // Four labels of 62 bytes: 4 * 63 + 1 = 253 bytes; one more label of one
    // byte makes 255, of two bytes 256.
    std::string base;
    for (int i = 0; i < 4; ++i) base += std::string(62, 'a' + i) + ".";
    EXPECT_TRUE(labelsOf("x." + base));
    auto over = labelsOf("xy." + base);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), error::nameTooLong);
}

// Names survive a build and a read unchanged, in questions and inside records.
TEST(DnsNames, RoundTrip) {
    const std::string names[] = {
        ".",
        "printer.local.",
        "Front\\032Desk._ipp._tcp.local.",
        "a\\.b\\.c._http._tcp.local.",
        "back\\\\slash\\\\032.local.",
        "Studio\\032PC\\032(Camera\\0321)._ndi._tcp.local.",
        "K\xC3\xBC" "che\\032\xE2\x80\x94\\032Beamer._airplay._tcp.local.",
        "\\000\\001\\031\\127\\\\.local.",
        std::string(63, 'z') + "." + std::string(63, 'Y') + ".local.",
        "MiXeD.CaSe.LOCAL.",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Builder b;
        ASSERT_FALSE(b.question(name, typePTR, classINTopBit));
        ASSERT_FALSE(b.ptr(Section::answer, {"_x._tcp.local."}, name));
        ASSERT_FALSE(b.srv(Section::additional, {name}, {1, 2, 3, name}));
        const auto msg = b.bytes();
        auto w = walk(msg);
        ASSERT_FALSE(w.stop) << w.stop.message();
        ASSERT_EQ(w.questions.size(), 1u);
        EXPECT_EQ(w.questions[0], (Question{name, typePTR, classINTopBit}));
        ASSERT_EQ(w.records.size(), 2u);
        EXPECT_EQ(std::get<std::string>(w.data[0]), name);
        EXPECT_EQ(w.records[1].name, name);
        EXPECT_EQ(w.records[1].section, Section::additional);
        EXPECT_EQ(std::get<Srv>(w.data[1]), (Srv{1, 2, 3, name}));
    }
}

TEST(DnsReader, EscapesLabelBytes) {
    struct Row {
        std::string wire; // one name in hex
        std::string text;
    };
    const Row rows[] = {
        {"03 61 2e 62 00", "a\\.b."},
        {"05 61 20 28 31 29 00", "a\\032(1)."},
        {"02 5c 5c 00", "\\\\\\\\."},
        {"03 00 09 7f 00", "\\000\\009\\127."},
        {"05 43 61 66 c3 a9 00", "Caf\xC3\xA9."},
        {"00", "."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wire);
        // One question whose name is the row's name.
        auto msg = hex("0000 0000 0001 0000 0000 0000");
        auto name = hex(row.wire);
        msg.insert(msg.end(), name.begin(), name.end());
        auto tail = hex("000c 0001");
        msg.insert(msg.end(), tail.begin(), tail.end());
        auto w = walk(msg);
        ASSERT_FALSE(w.stop) << w.stop.message();
        ASSERT_EQ(w.questions.size(), 1u);
        EXPECT_EQ(w.questions[0].name, row.text);
    }
}

TEST(DnsBuilder, QueryHasZeroHeaderAndCompressedNames) {
    Builder b;
    ASSERT_FALSE(b.question("_ipp._tcp.local.", typePTR, classINTopBit));
    ASSERT_FALSE(b.question("_http._tcp.local.", typePTR, classINTopBit));
    ASSERT_FALSE(b.question("_HTTP._tcp.local.", typePTR, classINTopBit));
    const auto msg = b.bytes();
    const auto want = hex(
        "0000 0000 0003 0000 0000 0000"
        "04 5f697070 04 5f746370 05 6c6f63616c 00 000c 8001" // _ipp._tcp.local. at 12
        "05 5f68747470 c0 11 000c 8001"                      // _http + ._tcp.local. (at 17)
        "05 5f48545450 c0 11 000c 8001");                    // case kept: no match on _http
    EXPECT_EQ(msg, want);
}

TEST(DnsBuilder, FailedCallLeavesMessageAlone) {
    Builder b;
    ASSERT_FALSE(b.question("ok.local.", typeA, classIN));
    const auto before = b.bytes();
    EXPECT_EQ(b.question(std::string(300, 'a'), typeA, classIN), error::badName);
    EXPECT_EQ(b.ptr(Section::answer, {"x.local."}, "bad..name."), error::badName);
    const std::string longString(256, 's');
    EXPECT_EQ(b.txt(Section::answer, {"x.local."}, std::span(&longString, 1)), error::tooLong);
    EXPECT_EQ(b.bytes(), before);
    ASSERT_FALSE(b.a(Section::additional, {"x.local."}, address_v4({10, 0, 0, 1})));
    EXPECT_EQ(b.ptr(Section::answer, {"x.local."}, "y.local."), error::sectionOrder);
    EXPECT_EQ(b.question("x.local.", typeA, classIN), error::sectionOrder);
    EXPECT_EQ(b.count(Section::question), 1u);
    EXPECT_EQ(b.count(Section::additional), 1u);
}

// A typical DNS-SD answer: PTR, then SRV, TXT and A as additional records,
// with every name after the first compressed.
std::vector<std::byte> sampleAnswer() {
    Builder b(0, 0x8400);
    const std::string txt[] = {"txtvers=1", "ty=Laser 9", "", "note"};
    b.ptr(Section::answer, {"_ipp._tcp.local.", classIN, 4500}, "Front\\032Desk._ipp._tcp.local.");
    b.srv(Section::additional, {"Front\\032Desk._ipp._tcp.local.", classINTopBit}, {0, 0, 631, "printer.local."});
    b.txt(Section::additional, {"Front\\032Desk._ipp._tcp.local.", classINTopBit}, txt);
    b.a(Section::additional, {"printer.local.", classINTopBit}, address_v4({192, 168, 1, 20}));
    const std::byte aaaa[16] = {std::byte{0xfe}, std::byte{0x80}};
    b.other(Section::additional, {"printer.local.", classINTopBit}, typeAAAA, aaaa);
    return b.bytes();
}

TEST(DnsReader, ReadsAnswerRecordByRecord) {
    auto w = walk(sampleAnswer());
    ASSERT_FALSE(w.stop) << w.stop.message();
    ASSERT_EQ(w.records.size(), 5u);
    EXPECT_EQ(w.records[0],
              (RecordHeader{"_ipp._tcp.local.", typePTR, classIN, 4500, w.records[0].length, Section::answer}));
    EXPECT_EQ(std::get<std::string>(w.data[0]), "Front\\032Desk._ipp._tcp.local.");
    EXPECT_EQ(w.records[1].section, Section::additional);
    EXPECT_EQ(w.records[1].cls, classINTopBit);
    EXPECT_EQ(std::get<Srv>(w.data[1]), (Srv{0, 0, 631, "printer.local."}));
    EXPECT_EQ(std::get<std::vector<std::string>>(w.data[2]),
              (std::vector<std::string>{"txtvers=1", "ty=Laser 9", "", "note"}));
    EXPECT_EQ(std::get<address_v4>(w.data[3]), address_v4({192, 168, 1, 20}));
    EXPECT_EQ(w.records[4].type, typeAAAA);
    EXPECT_EQ(w.records[4].length, 16);
}

// Every prefix of a good message reads as a prefix of its records and then
// stops with an error; nothing is read past the cut.
void checkEveryCut(const std::vector<std::byte>& msg) {
    const auto full = walk(msg);
    ASSERT_FALSE(full.stop) << full.stop.message();
    for (std::size_t n = 0; n < msg.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        std::vector<std::byte> cut(msg.begin(), msg.begin() + n); // its own buffer, for the sanitizers
        const auto w = walk(cut);
        EXPECT_TRUE(w.stop);
        ASSERT_LE(w.records.size(), full.records.size());
        for (std::size_t i = 0; i < w.records.size(); ++i) EXPECT_EQ(w.records[i], full.records[i]);
        for (std::size_t i = 0; i < w.data.size(); ++i) EXPECT_EQ(w.data[i], full.data[i]);
    }
}

TEST(DnsReader, TruncatedAtEveryByte) { checkEveryCut(sampleAnswer()); }

// Answers captured from real responders (avahi-daemon, python-zeroconf) and
// real devices (tests/data/mdns/README.md), one datagram per file; an Android
// TV's compression pointers point forward.
TEST(DnsReader, CapturedAnswersTruncatedAtEveryByte) {
    for (const char* file : {"mdns/avahi-ipp-answer.bin", "mdns/zeroconf-ndi-answer.bin", "mdns/androidtv_beneden.mdns.bin",
                             "mdns/eufy_homebase2.mdns.bin", "mdns/otbr_myhome54.mdns.bin", "mdns/shelly_pro4pm.mdns.bin",
                             "mdns/sonos_542A1BC9220E.mdns.bin"}) {
        SCOPED_TRACE(file);
        std::ifstream in(std::string(QM_TEST_DATA) + "/" + file, std::ios::binary);
        ASSERT_TRUE(in) << "missing test data";
        std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::byte> msg(raw.size());
        std::transform(raw.begin(), raw.end(), msg.begin(), [](char c) { return std::byte(c); });
        ASSERT_GT(walk(msg).records.size(), 1u);
        checkEveryCut(msg);
    }
}

TEST(DnsReader, HostileNames) {
    struct Row {
        const char* what;
        std::string msg; // hex; one question
        error_code err;
    };
    const Row rows[] = {
        {"pointer to itself", "0000 0000 0001 0000 0000 0000 c00c 000c 0001", error::pointerLoop},
        {"two pointers in a ring", "0000 0000 0001 0000 0000 0000 c00e c00c 000c 0001", error::pointerLoop},
        {"label loop grows the name", "0000 0000 0001 0000 0000 0000 0161 c00c 000c 0001", error::nameTooLong},
        {"pointer into the header", "0000 0000 0001 0000 0000 0000 c002 000c 0001", error::badPointer},
        {"pointer past the end", "0000 0000 0001 0000 0000 0000 c0ff 000c 0001", error::badPointer},
        {"pointer cut in half", "0000 0000 0001 0000 0000 0000 c0", error::truncated},
        {"extended label type", "0000 0000 0001 0000 0000 0000 4100 000c 0001", error::badLabel},
        {"label past the end", "0000 0000 0001 0000 0000 0000 3f61 62", error::truncated},
        {"no root label", "0000 0000 0001 0000 0000 0000 0161", error::truncated},
        {"header cut short", "0000 0000 0001", error::truncated},
        {"counts with nothing behind them", "0000 0000 ffff ffff ffff ffff", error::truncated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = walk(hex(row.msg));
        EXPECT_EQ(w.stop, row.err) << w.stop.message();
        EXPECT_TRUE(w.questions.empty());
    }
}

TEST(DnsReader, ForwardPointersAndLongChainsThatEnd) {
    // Question name points forward to a name in the answer's data.
    auto fwd = walk(hex("0000 8400 0001 0001 0000 0000"
                        "c01e 000c 0001"                // question: -> 30
                        "c01e 000c 0001 00000078 0009"  // answer header, owner -> 30
                        "01 61 05 6c6f63616c 00"));     // data at 30: a.local.
    ASSERT_FALSE(fwd.stop) << fwd.stop.message();
    EXPECT_EQ(fwd.questions[0].name, "a.local.");
    EXPECT_EQ(std::get<std::string>(fwd.data[0]), "a.local.");

    // A chain of pointers, each to the next, ends in a name: 100 hops read,
    // 200 are cut off.
    for (int hops : {100, 200}) {
        SCOPED_TRACE(hops);
        auto msg = hex("0000 0000 0001 0000 0000 0000");
        for (int i = 0; i < hops; ++i) {
            const int next = 12 + 2 * (i + 1);
            msg.push_back(std::byte(0xC0 | next >> 8));
            msg.push_back(std::byte(next & 0xFF));
        }
        auto tail = hex("01 61 00 000c 0001");
        msg.insert(msg.end(), tail.begin(), tail.end());
        auto w = walk(msg);
        if (hops == 100) {
            ASSERT_FALSE(w.stop) << w.stop.message();
            EXPECT_EQ(w.questions[0].name, "a.");
        } else {
            EXPECT_EQ(w.stop, error::pointerLoop);
        }
    }
}

TEST(DnsReader, RecordDataMustFitTheRecord) {
    struct Row {
        const char* what;
        std::string record; // hex: owner "a." then type, class, TTL, length, data
        error_code err;
    };
    const Row rows[] = {
        {"A of five bytes", "0161 00 0001 0001 00000078 0005 0a000001 ff", error::badRecord},
        {"A of three bytes", "0161 00 0001 0001 00000078 0003 0a0000", error::badRecord},
        {"TXT string past the data", "0161 00 0010 0001 00000078 0003 05 6162", error::badRecord},
        {"SRV without a target", "0161 00 0021 0001 00000078 0006 0000 0000 0050", error::truncated},
        {"SRV of four bytes", "0161 00 0021 0001 00000078 0004 0000 0000", error::badRecord},
        {"PTR target past the data", "0161 00 000c 0001 00000078 0002 0162 00", error::truncated},
        {"data past the message", "0161 00 0001 0001 00000078 0010 0a000001", error::truncated},
        {"header cut short", "0161 00 0001 0001 0000", error::truncated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // One good A record first: it is read before the bad one stops the walk.
        auto w = walk(hex(std::string("0000 8400 0000 0002 0000 0000 0162 00 0001 0001 00000078 0004 0a000002") +
                          row.record));
        EXPECT_EQ(w.stop, row.err) << w.stop.message();
        ASSERT_GE(w.data.size(), 1u);
        EXPECT_EQ(std::get<address_v4>(w.data[0]), address_v4({10, 0, 0, 2}));
    }
}

TEST(DnsReader, EmptyTxtAndUnknownTypes) {
    auto w = walk(hex("0000 8400 0000 0002 0000 0000"
                      "0161 00 0010 0001 00000078 0000"        // TXT with no strings
                      "0161 00 00ff 0001 00000078 0002 abcd")); // unknown type, skipped
    ASSERT_FALSE(w.stop) << w.stop.message();
    EXPECT_TRUE(std::get<std::vector<std::string>>(w.data[0]).empty());
    EXPECT_EQ(w.records[1].type, 0xff);
}

TEST(DnsReader, DataNeedsARecordAndTheReaderStaysSpent) {
    auto msg = hex("0000 0000 0000 0002 0000 0000 c00c");
    auto r = Reader::open(msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->a().error(), error::noRecord);
    EXPECT_EQ(r->next().error(), error::pointerLoop);
    EXPECT_EQ(r->next().error(), error::noRecord);
    EXPECT_EQ(r->ptr().error(), error::noRecord);
}

TEST(DnsErrors, HaveTheirOwnCategory) {
    error_code ec = error::pointerLoop;
    EXPECT_EQ(std::string(ec.category().name()), "dns");
    EXPECT_EQ(ec.message(), "compression pointers loop");
}

} // namespace
} // namespace qm::dns
