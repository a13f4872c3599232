#include "discovery/mdns.hpp"

#include "base/text.hpp"
#include "base/url_host.hpp"
#include "discovery/heard.hpp"
#include "discovery/multicast.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qm {

namespace ip = boost::asio::ip;
using udp = ip::udp;

const std::vector<std::string_view> mdnsBrowsedTypes = {
    "_ndi._tcp",        "_netaudio-arc._udp", "_netaudio-cmc._udp", "_netaudio-dbc._udp", "_netaudio-chan._udp",
    "_rtsp._tcp",       "_axis-video._tcp",   "_onvif._tcp",        "_blackmagic._tcp",   "_http._tcp",
    "_https._tcp",      "_airplay._tcp",      "_raop._tcp",         "_googlecast._tcp",   "_ipp._tcp",
    "_printer._tcp",    "_pdl-datastream._tcp", "_smb._tcp",        "_ssh._tcp",          "_osc._udp",
    "_device-info._tcp", "_hap._tcp",         "_workstation._tcp",  "_nmos-node._tcp",    "_nmos-register._tcp",
    "_nmos-query._tcp",
};

namespace {

constexpr std::string_view localSuffix = ".local.";
constexpr std::string_view servicesName = "_services._dns-sd._udp.local.";
constexpr std::size_t maxQueryName = 255; // characters of the text form

// Sets m[key] = v, unless the key is new and the map is full.
template <typename Map, typename V>
void putCapped(Map& m, const std::string& key, V&& v) {
    if (auto it = m.find(key); it != m.end()) {
        it->second = std::forward<V>(v);
        return;
    }
    if (m.size() < mdnsCacheLimit) m.emplace(key, std::forward<V>(v));
}

std::shared_ptr<const TxtMap> txtMapOf(const std::vector<std::string>& strings) {
    auto m = std::make_shared<TxtMap>();
    for (const auto& s : strings) {
        if (s.empty()) continue;
        const auto eq = s.find('=');
        auto& value = (*m)[asciiLower(std::string_view(s).substr(0, eq))];
        value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    }
    return m;
}

std::string_view valueOf(const mdnsInstance& i, std::string_view key) {
    if (!i.txt) return {};
    auto it = i.txt->find(std::string(key));
    return it == i.txt->end() ? std::string_view() : std::string_view(it->second);
}

// The name an instance gives its device, and at what rank; rank 0 means none.
std::pair<std::string, int> nameOf(const mdnsInstance& i) {
    if (i.type == "_ndi._tcp") {
        // NDI names read "Computer (Source)"; the device is the computer.
        const auto cut = i.label.find(" (");
        if (cut == std::string::npos || cut == 0) return {"", 0};
        return {i.label.substr(0, cut), rankAnnounced};
    }
    if (i.type == "_netaudio-arc._udp") return {i.label, rankDante};
    if (i.type == "_device-info._tcp") return {"", 0};
    // Below the node's own label, which its Node API tells.
    if (i.type.starts_with("_nmos-")) return {i.label, rankNmosService};
    const auto kind = mdnsKind(i.type);
    if (kind == "Printer" || kind == "Media" || kind == "Camera" || kind == "AV") return {i.label, rankAnnounced};
    return {i.label, rankGeneric};
}

void addLink(Device& d, const mdnsInstance& i) {
    if (!i.hasSrv || !i.address || (i.type != "_http._tcp" && i.type != "_https._tcp")) return;
    const std::string scheme = i.type == "_http._tcp" ? "http" : "https";
    std::string path(valueOf(i, "path"));
    if (!path.starts_with('/')) path.insert(0, "/");
    d.AddLink("Web page", scheme + "://" + i.address->to_string() + portSuffix(scheme, i.port) + path);
}

// Appends one message per batch of at most `size` names.
void addBatches(std::vector<std::vector<std::byte>>& out, const std::vector<std::string>& names, std::size_t size,
                std::initializer_list<std::uint16_t> qtypes, mdnsAnswer answer) {
    for (std::size_t at = 0; at < names.size(); at += size) {
        const auto batch = std::span(names).subspan(at, std::min(size, names.size() - at));
        for (auto t : qtypes) out.push_back(mdnsQuery(batch, t, answer));
    }
}

} // namespace

std::unique_ptr<mdnsCache> newMdnsCache() {
    auto c = std::make_unique<mdnsCache>();
    for (auto t : mdnsBrowsedTypes) c->types.insert(std::string(t) + std::string(localSuffix));
    return c;
}

void mdnsCache::absorb(std::span<const std::byte> msg, ip::address_v4 source, std::string_view iface) {
    auto p = dns::Reader::open(msg);
    if (!p || p->skipQuestions()) return;
    std::lock_guard lk(mu);
    if (!iface.empty() && heardOn.size() < mdnsCacheLimit) heardOn.try_emplace(source.to_uint(), iface);
    for (;;) {
        auto h = p->next();
        if (!h || !*h || !record(**h, *p, source)) return;
    }
}

bool mdnsCache::record(const dns::RecordHeader& h, const dns::Reader& p, ip::address_v4 source) {
    const auto n = asciiLower(h.name);
    switch (h.type) {
    case dns::typeA: {
        auto a = p.a();
        if (!a) return false;
        putCapped(addr, n, *a);
        return true;
    }
    case dns::typePTR: {
        auto target = p.ptr();
        if (!target) return false;
        if (n == servicesName) {
            if (types.size() < mdnsCacheLimit) types.insert(asciiLower(*target));
        } else if (n.starts_with('_') && n.ends_with(localSuffix)) {
            auto it = ptr.find(n);
            if (it == ptr.end() && ptr.size() < mdnsCacheLimit) it = ptr.try_emplace(n).first;
            if (it != ptr.end() && instances < mdnsCacheLimit && it->second.insert(*target).second) ++instances;
            const auto t = asciiLower(*target);
            if (!from.contains(t)) putCapped(from, t, source);
        }
        return true;
    }
    case dns::typeTXT: {
        auto strings = p.txt();
        if (!strings) return false;
        auto m = txtMapOf(*strings);
        if (!m->empty()) putCapped(txt, n, std::move(m));
        return true;
    }
    case dns::typeSRV: {
        auto s = p.srv();
        if (!s) return false;
        putCapped(srv, n, std::move(*s));
        putCapped(from, n, source);
        return true;
    }
    default:
        return true; // the reader has already checked that its data fit
    }
}

std::vector<std::byte> mdnsQuery(std::span<const std::string> names, std::uint16_t qtype, mdnsAnswer answer) {
    const auto qclass = answer == mdnsAnswer::unicast ? dns::classINTopBit : dns::classIN;
    dns::Builder b;
    for (const auto& n : names) {
        if (n.size() > maxQueryName) continue;
        (void)b.question(n, qtype, qclass); // a name that cannot be encoded is left out
    }
    return b.bytes();
}

mdnsWave toAsk(const mdnsCache& c, mdnsAsked& asked, std::chrono::steady_clock::time_point now) {
    mdnsWave w;
    for (const auto& t : c.types) {
        auto [last, first] = asked.types.try_emplace(t, now);
        if (first || (!c.ptr.contains(t) && now - last->second >= mdnsAskAgainAfter)) {
            last->second = now;
            w.types.push_back(t);
        }
    }
    for (const auto& [key, names] : c.ptr) {
        for (const auto& name : names) {
            const auto l = asciiLower(name);
            if (!c.srv.contains(l) && asked.once.insert("srv:" + l).second) w.instances.push_back(name);
        }
    }
    for (const auto& [key, s] : c.srv) {
        const auto t = asciiLower(s.target);
        if (!c.addr.contains(t) && asked.once.insert("a:" + t).second) w.hosts.push_back(s.target);
    }
    return w;
}

std::vector<std::vector<std::byte>> waveMessages(const mdnsWave& w, mdnsAnswer answer) {
    std::vector<std::vector<std::byte>> out;
    const std::string services(servicesName);
    out.push_back(mdnsQuery(std::span(&services, 1), dns::typePTR, answer));
    addBatches(out, w.types, 12, {dns::typePTR}, answer);
    addBatches(out, w.instances, 8, {dns::typeSRV, dns::typeTXT}, answer);
    addBatches(out, w.hosts, 12, {dns::typeA}, answer);
    return out;
}

mdnsInstance instanceOf(const mdnsCache& c, const std::string& key, const std::string& name) {
    mdnsInstance i;
    i.type = key.ends_with(localSuffix) ? key.substr(0, key.size() - localSuffix.size()) : key;
    i.label = instanceLabel(name, key);
    const auto l = asciiLower(name);
    if (auto s = c.srv.find(l); s != c.srv.end()) {
        i.hasSrv = true;
        i.host = s->second.target;
        if (i.host.ends_with('.')) i.host.pop_back();
        i.port = s->second.port;
        if (auto a = c.addr.find(asciiLower(s->second.target)); a != c.addr.end()) i.address = a->second;
    }
    if (auto f = c.from.find(l); f != c.from.end()) {
        i.source = f->second;
        if (!i.address) i.address = f->second;
        if (auto h = c.heardOn.find(f->second.to_uint()); h != c.heardOn.end()) i.heardOn = h->second;
    }
    if (auto t = c.txt.find(l); t != c.txt.end()) i.txt = t->second;
    return i;
}

std::vector<NmosNode> announcedNodes(const mdnsCache& c) {
    std::vector<NmosNode> out;
    const auto names = c.ptr.find(std::string(nmosNodeService) + std::string(localSuffix));
    if (names == c.ptr.end()) return out;
    for (const auto& name : names->second) {
        const auto i = instanceOf(c, names->first, name);
        if (i.hasSrv && i.port > 0 && i.address && i.address == i.source)
            out.push_back({*i.address, static_cast<unsigned short>(i.port), i.txt});
    }
    return out;
}

void applyInstance(Device& d, const mdnsInstance& i) {
    d.AddVia("Bonjour");
    if (!i.host.empty() && d.Host.empty()) {
        std::string_view host = i.host;
        if (host.ends_with(".local")) host.remove_suffix(6);
        d.Host = host;
    }
    d.AddService({i.type, i.label, i.port, i.txt});
    d.AddKind(mdnsKind(i.type));
    if (auto [name, rank] = nameOf(i); rank > 0) d.SetName(name, rank, NameSource::bonjour);
    static constexpr std::string_view makerKeys[] = {"mf", "manufacturer", "usb_mfg", "vendor"};
    static constexpr std::string_view modelKeys[] = {"model", "md", "usb_mdl", "ty"};
    for (auto key : makerKeys)
        if (auto v = valueOf(i, key); !v.empty()) d.SetMaker(v);
    // Device information names the model alone: its other keys mean other things.
    for (auto key : std::span(modelKeys).first(i.type == "_device-info._tcp" ? 1 : std::size(modelKeys)))
        if (auto v = valueOf(i, key); !v.empty()) d.SetModel(v);
    addLink(d, i);
    if (!i.heardOn.empty()) d.HeardOn = i.heardOn;
}

void mdnsCache::publish(Store& store) {
    std::lock_guard lk(mu);
    for (const auto& [key, names] : ptr) {
        for (const auto& name : names) {
            const auto i = instanceOf(*this, key, name);
            if (i.address) store.Update(*i.address, [&](Device& d) { applyInstance(d, i); });
        }
    }
}

std::string instanceLabel(std::string_view instance, std::string_view type) {
    if (instance.ends_with('.')) instance.remove_suffix(1);
    if (type.ends_with('.')) type.remove_suffix(1);
    const auto at = asciiLower(instance).find("." + asciiLower(type));
    if (at != std::string::npos && at > 0) instance = instance.substr(0, at);

    static constexpr Replacement escapes[] = {
        {"\\032", " "}, {"\\.", "."}, {"\\(", "("}, {"\\)", ")"}, {"\\\\", "\\"}, {"\\040", "("}, {"\\041", ")"},
    };
    return replaceOnePass(instance, escapes);
}

std::string mdnsKind(std::string_view type) {
    static const std::unordered_map<std::string_view, std::string_view> kinds = {
        {"_ndi._tcp", "NDI"},
        {"_rtsp._tcp", "Camera"},        {"_axis-video._tcp", "Camera"}, {"_onvif._tcp", "Camera"},
        {"_blackmagic._tcp", "AV"},      {"_osc._udp", "AV"},
        {"_ipp._tcp", "Printer"},        {"_printer._tcp", "Printer"},   {"_pdl-datastream._tcp", "Printer"},
        {"_airplay._tcp", "Media"},      {"_raop._tcp", "Media"},        {"_googlecast._tcp", "Media"},
        {"_sonos._tcp", "Media"},        {"_androidtvremote._tcp", "Media"}, {"_androidtvremote2._tcp", "Media"},
        {"_smb._tcp", "Computer"},       {"_ssh._tcp", "Computer"},      {"_workstation._tcp", "Computer"},
    };
    if (type.starts_with("_netaudio")) return "Dante";
    auto it = kinds.find(type);
    return it == kinds.end() ? std::string() : std::string(it->second);
}

// The scan: sockets, waves and reader tasks

namespace {

const ip::address_v4 mdnsGroup({224, 0, 0, 251});
constexpr unsigned short mdnsPort = 5353;
constexpr int mdnsTTL = 255;
constexpr std::size_t receiveBufferSize = 9000; // per datagram
constexpr std::size_t receiveBatch = 16;         // datagrams per system call

// The socket that asks a network's questions, and how it asks them.
struct asker {
    udp::socket* socket;
    mdnsAnswer answer;
};

// A network's query socket, which greets the responders heard there.
struct greeter {
    udp::socket* socket;
    localNet net;
};

// What a scan's shell shares with its readers: the readers run on the scan's
// strand and the scan awaits their end, so they refer to it without owning it.
struct scanShared {
    explicit scanShared(const asio::any_io_executor& ex) : readers(ex) {}

    std::unique_ptr<mdnsCache> cache = newMdnsCache();
    std::vector<asker> askers;     // one per network
    std::vector<greeter> greeters; // one per network
    DatagramReaders readers;       // query and group sockets alike
};

void absorbFrom(mdnsCache& cache, std::span<const std::byte> msg, const udp::endpoint& from, std::string_view iface) {
    if (from.address().is_v4()) cache.absorb(msg, from.address().to_v4(), iface);
}

// What reads a socket into the cache: one datagram the usual way, waiting for
// it, then whatever else already waits, many per system call, so that a
// burst of answers leaves the system's buffer as fast as it came; each is cut
// at receiveBufferSize. A group socket also reads the scan's own questions
// looped back; they carry no records, so absorbing them changes nothing.
// `iface` names the interface of the socket's network. The batches' sources
// are noted for the watch here, as the shared reader sees only the first.
DatagramReaders::HandlerFor batchReader(mdnsCache& cache, std::string iface) {
    return [&cache, iface = std::move(iface)](udp::socket& s) -> DatagramHandler {
        auto batch = std::make_shared<DatagramBatch>(receiveBatch, receiveBufferSize);
        auto heard = std::make_shared<HeardTally>(s.get_executor());
        return [&cache, &s, iface, batch, heard](std::span<const std::byte> first, const udp::endpoint& from) {
            absorbFrom(cache, first, from, iface);
            for (std::size_t got = batch->capacity(); got == batch->capacity();) {
                got = receiveWaiting(s, *batch);
                for (std::size_t i = 0; i < got; ++i) {
                    heard->note(batch->source(i));
                    absorbFrom(cache, batch->datagram(i), batch->source(i), iface);
                }
            }
        };
    };
}

// Opens a network's sockets and picks the one that asks: the group socket
// when it opens and can send by the network's interface, else the query
// socket. A network whose query socket cannot be bound is left out.
void openNetwork(scanShared& sh, const localNet& net) {
    const auto& ex = sh.readers.executor();
    const auto reader = batchReader(*sh.cache, net.Iface ? net.Iface->name : std::string());
    auto* query = sh.readers.read(openSearchSocket(ex, net, mdnsTTL), receiveBufferSize, reader);
    if (!query) return;
    sh.greeters.push_back({query, net});
    asker a{query, mdnsAnswer::unicast};
    if (auto g = openGroupListener(ex, net, mdnsGroup, mdnsPort)) {
        const bool sends = sendMulticastOn(*g, net, mdnsTTL);
        auto* group = sh.readers.read(std::move(g), receiveBufferSize, reader);
        if (sends) a = {group, mdnsAnswer::multicast};
    }
    sh.askers.push_back(a);
}

asio::awaitable<void> ask(scanShared& sh, mdnsAsked& asked) {
    const auto now = std::chrono::steady_clock::now();
    mdnsWave w;
    {
        std::lock_guard lk(sh.cache->mu);
        w = toAsk(*sh.cache, asked, now);
    }
    const auto multicast = waveMessages(w, mdnsAnswer::multicast);
    const auto unicast = waveMessages(w, mdnsAnswer::unicast);
    const udp::endpoint to(mdnsGroup, mdnsPort);
    for (const auto& a : sh.askers) {
        for (const auto& msg : a.answer == mdnsAnswer::multicast ? multicast : unicast) {
            if (msg.size() <= dns::headerSize) continue; // no question in it
            co_await a.socket->async_send_to(asio::buffer(msg), to, asio::as_tuple(asio::use_awaitable));
        }
    }
}

// Multicast answers reach us without the responder ever learning our
// hardware address or we its, so the neighbour table read at the end of the
// scan would lack it. One unicast question (the services question) to each
// new responder on a local network makes both sides resolve each other; its
// one-shot answer is absorbed like any other. Each address once per scan.
asio::awaitable<void> greetResponders(scanShared& sh, mdnsAsked& asked) {
    std::vector<ip::address_v4> sources;
    {
        std::lock_guard lk(sh.cache->mu);
        for (const auto& [instance, source] : sh.cache->from)
            if (asked.once.insert("u:" + source.to_string()).second) sources.push_back(source);
    }
    static const std::string services[] = {"_services._dns-sd._udp.local."};
    const auto msg = mdnsQuery(services, dns::typePTR, mdnsAnswer::unicast);
    for (const auto& source : sources)
        for (const auto& g : sh.greeters)
            if (g.net.contains(source) && source != g.net.IP) {
                co_await g.socket->async_send_to(asio::buffer(msg), udp::endpoint(source, mdnsPort),
                                                 asio::as_tuple(asio::use_awaitable));
                break;
            }
}

// Hands the NMOS nodes that the cache knows now to the reader.
void followNodes(mdnsCache& cache, NmosReader& reader) {
    std::vector<NmosNode> nodes;
    {
        std::lock_guard lk(cache.mu);
        nodes = announcedNodes(cache);
    }
    for (const auto& n : nodes) reader.follow(n);
}

} // namespace

asio::awaitable<void> mdnsScan(const CancelSignal& sig, Store& store) {
    co_await mdnsScan(sig, store, localNets());
}

asio::awaitable<void> mdnsScan(const CancelSignal& sig, Store& store, const std::vector<localNet>& nets) {
    scanShared sh(co_await asio::this_coro::executor);
    for (const auto& net : nets) openNetwork(sh, net);

    const CancelSignal listening; // set when the sockets close
    NmosReader nodes(sh.readers.executor(), nets, listening, store);
    mdnsAsked asked; // only this task touches it
    for (auto delay : mdnsWaveDelays) {
        if (!co_await sleepUnlessCancelled(sig, delay)) break;
        co_await ask(sh, asked);
        co_await greetResponders(sh, asked);
        sh.cache->publish(store);
        followNodes(*sh.cache, nodes);
    }

    co_await sleepFor(mdnsFinalPause);
    listening.cancel();
    co_await sh.readers.close();
    sh.cache->publish(store);
    co_await nodes.finished();
}

} // namespace qm
