#include "discovery/rdns.hpp"

#include "async/tasks.hpp"
#include "base/dns_wire.hpp"
#include "base/text.hpp"
#include "discovery/multicast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

namespace qm {

namespace ip = boost::asio::ip;
using udp = ip::udp;

// ---- reverse names ---------------------------------------------------------

namespace {

constexpr std::string_view arpaSuffix = ".in-addr.arpa";

// One decimal byte as a reverse name writes it: 1 to 3 digits, no leading
// zero, at most 255.
std::optional<std::uint8_t> decimalByte(std::string_view s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

// A PTR target as a display name: its labels, escapes undone, without a last
// "local" label and without control bytes.
std::string hostOfTarget(std::string_view target) {
    auto labels = dns::labelsOf(target);
    if (!labels || labels->empty()) return {};
    if (asciiLower(labels->back()) == "local") labels->pop_back();
    std::string host;
    for (const auto& l : *labels) {
        if (!host.empty()) host += '.';
        host += l;
    }
    return trimSpace(withoutControls(host));
}

} // namespace

std::string reverseName(const ip::address_v4& a) {
    const auto b = a.to_bytes();
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
           std::to_string(b[0]) + std::string(arpaSuffix) + ".";
}

std::optional<ip::address_v4> reverseAddress(std::string_view name) {
    auto lower = asciiLower(name);
    if (lower.ends_with('.')) lower.pop_back();
    if (!lower.ends_with(arpaSuffix)) return std::nullopt;
    std::string_view rest = std::string_view(lower).substr(0, lower.size() - arpaSuffix.size());
    ip::address_v4::bytes_type bytes{};
    for (int i = 3; i >= 0; --i) {
        const auto dot = rest.find('.');
        if ((i == 0) != (dot == std::string_view::npos)) return std::nullopt;
        const auto b = decimalByte(rest.substr(0, dot));
        if (!b) return std::nullopt;
        bytes[static_cast<std::size_t>(i)] = *b;
        rest = i == 0 ? std::string_view() : rest.substr(dot + 1);
    }
    return ip::address_v4(bytes);
}

std::string resolverName(std::string_view answer, const ip::address_v4& addr) {
    auto name = withoutControls(answer);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty() || name == addr.to_string() || asciiLower(name).ends_with(arpaSuffix.substr(1))) return {};
    return name;
}

std::vector<std::vector<std::byte>> reverseQueries(std::span<const ip::address_v4> addrs, std::size_t limit) {
    std::vector<std::vector<std::byte>> out;
    dns::Builder b;
    for (const auto& a : addrs) {
        const auto name = reverseName(a);
        // A question takes at most its name uncompressed (the text form and
        // one byte) and four bytes; only near the limit is it worth trying
        // whether compression makes it fit.
        const bool surelyFits = b.size() + name.size() + 1 + 4 <= limit;
        if (surelyFits || b.count(dns::Section::question) == 0) {
            (void)b.question(name, dns::typePTR, dns::classIN);
            continue;
        }
        auto tried = b;
        if (!tried.question(name, dns::typePTR, dns::classIN) && tried.size() <= limit) {
            b = std::move(tried);
            continue;
        }
        out.push_back(b.bytes());
        b = dns::Builder();
        (void)b.question(name, dns::typePTR, dns::classIN);
    }
    if (b.count(dns::Section::question) > 0) out.push_back(b.bytes());
    return out;
}

std::vector<ReverseAnswer> reverseAnswers(std::span<const std::byte> msg) {
    std::vector<ReverseAnswer> out;
    auto r = dns::Reader::open(msg);
    if (!r || r->skipQuestions()) return out;
    for (;;) {
        const auto h = r->next();
        if (!h || !*h) break;
        const auto& rec = **h;
        // The top bit of an answer's class is mDNS's cache-flush bit.
        if (rec.type != dns::typePTR || (rec.cls & 0x7FFF) != dns::classIN || rec.ttl == 0) continue;
        const auto addr = reverseAddress(rec.name);
        if (!addr) continue;
        const auto target = r->ptr();
        if (!target) break;
        if (auto host = hostOfTarget(*target); !host.empty()) out.push_back({*addr, std::move(host)});
    }
    return out;
}

// ---- the system's resolver -------------------------------------------------

namespace {

// Blocks for as long as the system takes: with a name server that never
// answers, glibc's defaults make that 10 seconds.
std::string systemReverseLookup(const ip::address_v4& addr) {
    asio::io_context unused; // a blocking lookup runs no handlers, but a resolver needs a context
    udp::resolver resolver(unused);
    error_code ec;
    const auto results = resolver.resolve(udp::endpoint(addr, 0), ec);
    if (ec || results.empty()) return {};
    return resolverName(results.begin()->host_name(), addr);
}

// The addresses that the lookup workers share, and the next one to take.
struct lookupQueue {
    std::vector<ip::address_v4> addrs;
    std::size_t next = 0;
};

asio::awaitable<void> lookUpWorker(const CancelSignal& sig, Store& store, std::shared_ptr<lookupQueue> q) {
    static const ThreadCap lookupThreads(reverseLookupsAtOnce);
    while (q->next < q->addrs.size() && !sig.cancelled()) {
        const auto addr = q->addrs[q->next++];
        const auto name =
            co_await runLeavable(lookupThreads, sig, reverseLookupLimit, [addr] { return systemReverseLookup(addr); });
        if (name && !name->empty())
            store.Annotate(addr, [&](Device& d) { d.SetName(*name, rankReverseDNS, NameSource::reverseDNS); });
    }
}

} // namespace

asio::awaitable<void> lookUpReverseNames(const CancelSignal& sig, Store& store, std::vector<ip::address_v4> addrs) {
    const auto ex = co_await asio::this_coro::executor;
    const auto workers = std::min<std::size_t>(addrs.size(), reverseLookupsAtOnce);
    auto q = std::make_shared<lookupQueue>(lookupQueue{std::move(addrs)});
    auto running = std::make_shared<WaitGroup>();
    for (std::size_t i = 0; i < workers; ++i) {
        running->add();
        asio::co_spawn(ex, lookUpWorker(sig, store, q), [running](std::exception_ptr) { running->done(); });
    }
    co_await running->wait();
}

// ---- mDNS reverse lookup ---------------------------------------------------

namespace {

const ip::address_v4 mdnsGroup({224, 0, 0, 251});
constexpr unsigned short mdnsPort = 5353;
constexpr int mdnsTTL = 255;
constexpr std::size_t receiveBufferSize = 9000;

// What the asking task shares with its readers, which run on its strand.
struct reverseRun {
    explicit reverseRun(Store& store) : store(store) {}

    Store& store;
    std::set<std::uint32_t> waiting; // asked, not answered yet
    CancelSignal allAnswered;

    void take(std::span<const std::byte> msg) {
        for (const auto& a : reverseAnswers(msg)) {
            if (waiting.erase(a.addr.to_uint()) == 0) continue; // not asked, or named already
            store.Annotate(a.addr, [&](Device& d) { d.SetName(a.host, rankMdnsReverse, NameSource::bonjour); });
            if (waiting.empty()) allAnswered.cancel();
        }
    }
};

} // namespace

asio::awaitable<void> askMdnsReverse(const CancelSignal& sig, Store& store, std::vector<NetAddresses> perNet) {
    using namespace asio::experimental::awaitable_operators;
    if (sig.cancelled()) co_return;
    const auto ex = co_await asio::this_coro::executor;
    reverseRun run(store);
    DatagramReaders readers(ex);
    // Every address waits for its answer before the first question goes out.
    std::vector<std::pair<udp::socket*, const NetAddresses*>> askers;
    for (const auto& n : perNet) {
        if (n.addrs.empty()) continue;
        auto s = openGroupListener(ex, n.net, mdnsGroup, mdnsPort);
        if (!s || !sendMulticastOn(*s, n.net, mdnsTTL)) continue;
        auto* socket = readers.read(std::move(s), receiveBufferSize,
                                    [&run](std::span<const std::byte> datagram, const udp::endpoint&) { run.take(datagram); });
        for (const auto& a : n.addrs) run.waiting.insert(a.to_uint());
        askers.emplace_back(socket, &n);
    }
    const udp::endpoint group(mdnsGroup, mdnsPort);
    for (const auto& [socket, n] : askers)
        for (const auto& msg : reverseQueries(n->addrs))
            co_await socket->async_send_to(asio::buffer(msg), group, asio::as_tuple(asio::use_awaitable));
    if (!run.waiting.empty()) {
        const auto timeUp = CancelSignal::withDeadline(ex, mdnsReverseWait, &sig);
        co_await (run.allAnswered.wait() || timeUp.wait());
    }
    co_await readers.close();
}

} // namespace qm
