// Reads any datagram as a DNS message, builds a copy of everything it could
// read, and checks that reading the copy gives the same questions, record
// headers and record data back.
#include "base/dns_wire.hpp"

#include <cstdlib>
#include <variant>

using namespace qm::dns;

namespace {

using Data = std::variant<std::monostate, address_v4, std::string, Srv, std::vector<std::string>>;

struct Content {
    std::vector<Question> questions;
    std::vector<RecordHeader> records;
    std::vector<Data> data;
};

Data dataOf(const Reader& r, std::uint16_t type, bool& ok) {
    auto keep = [&](auto res) -> Data {
        ok = res.has_value();
        if (!ok) return {};
        return std::move(*res);
    };
    switch (type) {
    case typeA: return keep(r.a());
    case typePTR: return keep(r.ptr());
    case typeSRV: return keep(r.srv());
    case typeTXT: return keep(r.txt());
    default: ok = true; return {};
    }
}

// What a message holds up to the first thing that does not parse; only
// records of the four decoded types are kept.
Content read(std::span<const std::byte> msg) {
    Content c;
    auto r = Reader::open(msg);
    if (!r) return c;
    for (;;) {
        auto q = r->question();
        if (!q || !*q) break;
        c.questions.push_back(std::move(**q));
    }
    for (;;) {
        auto h = r->next();
        if (!h || !*h) break;
        bool ok = false;
        auto d = dataOf(*r, (*h)->type, ok);
        if (!ok) break;
        if (std::holds_alternative<std::monostate>(d)) continue;
        (*h)->length = 0; // compression may differ in the copy
        c.records.push_back(std::move(**h));
        c.data.push_back(std::move(d));
    }
    return c;
}

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::byte> build(const Content& c) {
    Builder b;
    for (const auto& q : c.questions) check(!b.question(q.name, q.type, q.cls));
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        const auto& h = c.records[i];
        const Owner o{h.name, h.cls, h.ttl};
        std::visit(
            [&](const auto& d) {
                using T = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<T, address_v4>) check(!b.a(h.section, o, d));
                else if constexpr (std::is_same_v<T, std::string>) check(!b.ptr(h.section, o, d));
                else if constexpr (std::is_same_v<T, Srv>) check(!b.srv(h.section, o, d));
                else if constexpr (std::is_same_v<T, std::vector<std::string>>) check(!b.txt(h.section, o, d));
            },
            c.data[i]);
    }
    return b.bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = read(std::as_bytes(std::span(data, size)));
    const auto copy = build(first);
    const auto second = read(copy);
    check(second.questions == first.questions);
    check(second.records == first.records);
    check(second.data == first.data);
    return 0;
}
