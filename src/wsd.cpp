#include "wsd.hpp"

#include "multicast.hpp"
#include "platform.hpp"
#include "run_all.hpp"
#include "text.hpp"
#include "url_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace qm {

namespace urls = boost::urls;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const udp::endpoint wsdGroup(asio::ip::make_address_v4("239.255.255.250"), 3702);

// Replies are matched byte by byte: in Latin-1 mode "." and "[^>]" take any
// byte, so text that is not valid UTF-8 is searched like any other.
RE2::Options byteOptions() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

// The first group of `re` in `text`, or empty text.
std::string firstGroup(const RE2& re, std::string_view text) {
    std::string group;
    RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group);
    return group;
}

// The pieces of `s` between runs of white space.
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    const std::string folded = foldSpace(s);
    std::size_t start = 0;
    while (start < folded.size()) {
        auto blank = folded.find(' ', start);
        if (blank == std::string::npos) blank = folded.size();
        out.push_back(folded.substr(start, blank - start));
        start = blank + 1;
    }
    return out;
}

// onvif.org/KEY/VALUE scopes; the first non-empty value of a key counts.
std::map<std::string, std::string> onvifScopes(std::string_view scopesText) {
    constexpr std::string_view marker = "onvif.org/";
    std::map<std::string, std::string> out;
    for (const auto& piece : fields(scopesText)) {
        auto at = piece.find(marker);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(piece).substr(at + marker.size());
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        std::string_view raw = rest.substr(slash + 1);
        std::string value = pathUnescape(raw).value_or(std::string(raw));
        std::replace(value.begin(), value.end(), '_', ' ');
        auto& kept = out[std::string(rest.substr(0, slash))];
        if (kept.empty()) kept = std::move(value);
    }
    return out;
}

std::string scope(const wsdReply& r, const std::string& key) {
    auto it = r.scopes.find(key);
    return it == r.scopes.end() ? std::string() : it->second;
}

asio::awaitable<void> readReplies(udp::socket& sock, Store& store) {
    std::vector<char> buf(wsdDatagramSize); // reused for every datagram
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return; // closed at the end of the scan
        wsdAbsorb(store, std::string_view(buf.data(), n), from.address());
    }
}

// Waits of 0, 800 and 1600 ms before the three waves, then 2 s of listening.
// A set signal only shortens the waits: every wave still goes out.
asio::awaitable<void> probeWaves(SearchSockets& socks, const std::vector<std::string>& probes,
                                 const CancelSignal& sig) {
    const std::vector<std::string_view> messages(probes.begin(), probes.end());
    for (auto before : {0ms, 800ms, 1600ms}) {
        if (before > 0ms) co_await sleepUnlessCancelled(sig, before);
        co_await sendFromEach(socks, messages, wsdGroup);
    }
    co_await sleepUnlessCancelled(sig, 2000ms);
    closeAll(socks);
}

} // namespace

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    (void)secureRandom(b); // as before: a failing source leaves zeros
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::string wsdProbe(std::string_view types) {
    std::string m =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
        " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
        " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
        " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
        "<e:Header><w:MessageID>uuid:";
    m += uuid4();
    m += "</w:MessageID>"
         "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
         "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
         "</e:Header><e:Body><d:Probe>";
    if (!types.empty()) {
        m += "<d:Types>";
        m += types;
        m += "</d:Types>";
    }
    m += "</d:Probe></e:Body></e:Envelope>";
    return m;
}

std::optional<wsdReply> parseWsdReply(std::string_view text) {
    static const RE2 typesRe("(?s)<[^>]*:Types[^>]*>(.*?)</[^>]*:Types>", byteOptions());
    static const RE2 scopesRe("(?s)<[^>]*Scopes[^>]*>(.*?)</[^>]*Scopes>", byteOptions());
    static const RE2 xaddrsRe("(?s)<[^>]*XAddrs[^>]*>(.*?)</[^>]*XAddrs>", byteOptions());
    if (text.find("ProbeMatch") == std::string_view::npos) return std::nullopt;
    wsdReply r;
    r.types = firstGroup(typesRe, text);
    r.camera = text.find("onvif") != std::string_view::npos ||
               r.types.find("NetworkVideoTransmitter") != std::string::npos;
    r.scopes = onvifScopes(firstGroup(scopesRe, text));
    r.xaddrs = fields(firstGroup(xaddrsRe, text));
    return r;
}

asio::ip::address wsdDeviceAddress(const std::vector<std::string>& xaddrs, const asio::ip::address& source) {
    for (const auto& x : xaddrs) {
        auto u = urls::parse_uri_reference(x);
        if (!u) continue;
        if (auto v4 = urlHostV4(*u)) return *v4;
    }
    return source;
}

std::optional<std::string> wsdLink(const std::vector<std::string>& xaddrs) {
    for (const auto& x : xaddrs) {
        auto u = urls::parse_uri(x);
        if (!u || u->encoded_host().empty()) continue;
        return asciiLower(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + "/";
    }
    return std::nullopt;
}

void wsdStep(Device& d, const wsdReply& r) {
    d.AddVia("ONVIF");
    if (r.camera) {
        d.AddKind("Camera");
        d.AddService(Service{"onvif", "ONVIF device service", 0, nullptr});
    } else {
        d.AddService(Service{"ws-discovery", stripTags(r.types), 0, nullptr});
    }
    d.SetName(scope(r, "name"), rankDante, NameSource::onvif);
    d.SetMaker(scope(r, "mfr"));
    d.SetModel(scope(r, "hardware"));
    if (auto link = wsdLink(r.xaddrs)) d.AddLink("Web page", *link);
}

void wsdAbsorb(Store& store, std::string_view text, const asio::ip::address& source) {
    auto r = parseWsdReply(text);
    if (!r) return;
    store.Update(wsdDeviceAddress(r->xaddrs, source), [&](Device& d) { wsdStep(d, *r); });
}

std::string stripTags(std::string_view s) {
    static const RE2 tagRe("<[^>]+>", byteOptions());
    std::string out(s);
    RE2::GlobalReplace(&out, tagRe, " ");
    return trimSpace(out);
}

std::optional<std::string> pathUnescape(std::string_view s) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

asio::awaitable<void> wsdScanNets(std::vector<localNet> nets, const CancelSignal& sig, Store& store) {
    auto socks = openSearchSockets(co_await asio::this_coro::executor, nets);
    const std::vector<std::string> probes{wsdProbe("dn:NetworkVideoTransmitter"), wsdProbe("tds:Device"),
                                          wsdProbe("")};
    std::vector<asio::awaitable<void>> tasks;
    for (auto& s : socks) tasks.push_back(readReplies(*s, store));
    tasks.push_back(probeWaves(socks, probes, sig));
    co_await runAll(std::move(tasks));
}

asio::awaitable<void> wsdScan(const CancelSignal& sig, Store& store) {
    co_await wsdScanNets(localNets(), sig, store);
}

} // namespace qm
