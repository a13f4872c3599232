#include "discovery/wsd.hpp"

#include "async/tasks.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/url_host.hpp"
#include "discovery/multicast.hpp"
#include "discovery/wsd_soap.hpp"
#include "http/http_client.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

namespace qm {

namespace urls = boost::urls;
using asio::ip::address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const udp::endpoint wsdGroup(asio::ip::make_address_v4("239.255.255.250"), 3702);
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// An endpoint address longer than this is not asked about: a Resolve that
// carries it would no longer fit one datagram on a usual network.
constexpr std::size_t wsdEndpointLimit = 512;

// A discovery message over UDP: the envelope declares the SOAP, addressing
// and discovery namespaces and then `moreNamespaces`; the header names the
// message, the discovery target and the action; `body` goes into e:Body.
std::string discoveryMessage(std::string_view moreNamespaces, std::string_view messageId, std::string_view action,
                             std::string_view body) {
    std::string m =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
        " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"";
    m += moreNamespaces;
    m += "><e:Header><w:MessageID>";
    m += messageId;
    m += "</w:MessageID>"
         "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
         "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/";
    m += action;
    m += "</w:Action></e:Header><e:Body>";
    m += body;
    m += "</e:Body></e:Envelope>";
    return m;
}

std::string probeBody(std::string_view types) {
    if (types.empty()) return "<d:Probe></d:Probe>";
    return "<d:Probe><d:Types>" + std::string(types) + "</d:Types></d:Probe>";
}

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

// onvif.org/KEY/VALUE scopes under the key in lower case (cameras write
// "Name" as well as "name"); the first non-empty value of a key counts.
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
        auto& kept = out[asciiLower(rest.substr(0, slash))];
        if (kept.empty()) kept = std::move(value);
    }
    return out;
}

// Every reply, ProbeMatch or ResolveMatch, is read the same way.
wsdReply readReply(std::string_view text) {
    static const RE2 typesRe("(?s)<[^>]*:Types[^>]*>(.*?)</[^>]*:Types>", byteOptions());
    static const RE2 scopesRe("(?s)<[^>]*Scopes[^>]*>(.*?)</[^>]*Scopes>", byteOptions());
    static const RE2 xaddrsRe("(?s)<[^>]*XAddrs[^>]*>(.*?)</[^>]*XAddrs>", byteOptions());
    static const RE2 endpointRe("(?s)<[^>]*EndpointReference[^>]*>.*?<[^>]*Address[^>]*>(.*?)</", byteOptions());
    static const RE2 relatesToRe("(?s)<[^>]*RelatesTo[^>]*>(.*?)</[^>]*RelatesTo>", byteOptions());
    wsdReply r;
    r.types = firstGroup(typesRe, text);
    r.camera = text.find("onvif") != std::string_view::npos ||
               r.types.find("NetworkVideoTransmitter") != std::string::npos;
    r.scopes = onvifScopes(firstGroup(scopesRe, text));
    r.xaddrs = fields(firstGroup(xaddrsRe, text));
    r.endpoint = trimSpace(firstGroup(endpointRe, text));
    r.relatesTo = trimSpace(firstGroup(relatesToRe, text));
    return r;
}

std::string scope(const wsdReply& r, const std::string& key) {
    auto it = r.scopes.find(key);
    return it == r.scopes.end() ? std::string() : it->second;
}

// One SOAP exchange with a device: the answer's body when it came with a
// success status, read up to the limit; nothing otherwise (a camera that asks
// for credentials answers 401, or 400 or 500 with a fault).
asio::awaitable<std::optional<std::string>> soapCall(std::string url, std::string request, const CancelSignal& sig) {
    HttpOptions opts;
    opts.timeout = wsdSoapTime;
    opts.bodyLimit = wsdSoapAnswerLimit;
    opts.verifyTls = false; // devices serve self-signed certificates
    // Named, not a temporary in the co_await: GCC 12 destroys an aggregate
    // temporary there twice.
    HttpPayload payload{std::string(soapContentType), std::move(request)};
    auto r = co_await httpPost(std::move(url), std::move(payload), std::move(opts), &sig);
    if (!r || r->status / 100 != 2) co_return std::nullopt;
    co_return std::move(r->body);
}

// One scan's questions to the devices that answered: a computer's metadata,
// after a Resolve where its answer gave no address to ask at, and a camera's
// device information. Each device is asked at most once per kind and scan,
// only at the address it answered from and only on a local network; every
// question ends with the scan's listening time (`listening`, set when the
// sockets close).
//
// Threading: lives on the scan's strand, like the readers that feed it; the
// scan waits for finished() before it lets go of the asker, its sockets and
// its networks.
class wsdAsker {
public:
    wsdAsker(asio::any_io_executor ex, const std::vector<localNet>& nets, const CancelSignal& listening, Store& store)
        : ex_(std::move(ex)), nets_(nets), listening_(listening), store_(store) {}

    // After a reply was filed; `sock` received it.
    void follow(const wsdFiled& f, const asio::ip::address& source, udp::socket& sock) {
        if (!source.is_v4() || f.at != source) return;
        const auto from = source.to_v4();
        if (f.computer) {
            if (f.reply.endpoint.empty() || f.reply.endpoint.size() > wsdEndpointLimit || !claim(true, from)) return;
            start(askComputer(f.reply.endpoint, from, wsdAskUrl(f.reply.xaddrs, from), sock));
        } else if (f.reply.camera) {
            auto url = wsdAskUrl(f.reply.xaddrs, from);
            if (url && claim(false, from)) start(askCamera(std::move(*url), from));
        }
    }

    // A ResolveMatch: the address to ask at, for the Resolve that waits for it.
    void resolved(const wsdReply& match, const asio::ip::address& source) {
        if (!source.is_v4()) return;
        auto it = resolving_.find({match.endpoint, source.to_v4()});
        if (it == resolving_.end() || it->second.url) return;
        it->second.url = wsdAskUrl(match.xaddrs, source.to_v4());
        if (it->second.url) it->second.answered.cancel();
    }

    asio::awaitable<void> finished() { co_await running_.wait(); }

private:
    struct Resolving {
        CancelSignal answered; // also set when the wait is over
        std::optional<std::string> url;
    };

    bool claim(bool computer, const address_v4& at) {
        if (listening_.cancelled() || asked_.size() >= wsdAskLimit) return false;
        if (std::none_of(nets_.begin(), nets_.end(), [&](const localNet& n) { return n.contains(at); })) return false;
        return asked_.emplace(computer, at).second;
    }

    void start(asio::awaitable<void> task) {
        running_.add();
        asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) { running_.done(); });
    }

    asio::awaitable<void> askComputer(std::string endpoint, address_v4 at, std::optional<std::string> url,
                                      udp::socket& sock) {
        const auto sig = CancelSignal::withDeadline(ex_, wsdAskTime, &listening_);
        if (!url) url = co_await resolve(endpoint, at, sock, sig);
        if (!url) co_return;
        auto answer = co_await soapCall(std::move(*url), wsdMetadataRequest(endpoint, "uuid:" + uuid4()), sig);
        if (!answer) co_return;
        if (auto m = decodeWsdMetadata(*answer)) store_.Update(at, [&](Device& d) { wsdMetadataStep(d, *m); });
    }

    // Multicasts a Resolve for the endpoint and waits for a match from `at`.
    asio::awaitable<std::optional<std::string>> resolve(const std::string& endpoint, address_v4 at, udp::socket& sock,
                                                        const CancelSignal& sig) {
        if (sig.cancelled()) co_return std::nullopt;
        const std::pair key{endpoint, at};
        auto& waiting =
            resolving_.emplace(key, Resolving{CancelSignal::withDeadline(ex_, wsdResolveWait, &sig), std::nullopt})
                .first->second;
        const std::string message = wsdResolve(endpoint);
        co_await sock.async_send_to(asio::buffer(message), wsdGroup, tok);
        co_await waiting.answered.wait();
        auto url = std::move(waiting.url);
        resolving_.erase(key);
        co_return url;
    }

    asio::awaitable<void> askCamera(std::string url, address_v4 at) {
        const auto sig = CancelSignal::withDeadline(ex_, wsdAskTime, &listening_);
        auto answer = co_await soapCall(std::move(url), onvifDeviceInfoRequest(), sig);
        if (!answer) co_return;
        auto info = decodeOnvifDeviceInfo(*answer);
        if (info) store_.Update(at, [&](Device& d) { onvifDeviceInfoStep(d, *info); });
    }

    asio::any_io_executor ex_;
    const std::vector<localNet>& nets_;
    const CancelSignal& listening_;
    Store& store_;
    std::set<std::pair<bool, address_v4>> asked_; // (computer?, address)
    std::map<std::pair<std::string, address_v4>, Resolving> resolving_; // (endpoint, address)
    WaitGroup running_;
};

// What the readers of one scan share.
struct wsdRun {
    Store& store;
    std::string computerProbeId;
    const std::vector<localNet>& nets;
    wsdAsker asker;
};

// What a reader does with a reply that came to `sock`.
DatagramHandler replyReader(wsdRun& run, udp::socket& sock) {
    return [&run, &sock](std::span<const std::byte> datagram, const udp::endpoint& from) {
        const auto text = datagramText(datagram);
        if (auto filed = wsdAbsorb(run.store, text, from.address(), run.computerProbeId, run.nets)) {
            run.asker.follow(*filed, from.address(), sock);
        } else if (auto match = parseWsdResolveMatch(text)) {
            run.asker.resolved(*match, from.address());
        }
    };
}

// Waits of 0, 800 and 1600 ms before the three waves, then 2 s of listening;
// `listening` is set when the sockets close. A set signal only shortens the
// waits: every wave still goes out.
asio::awaitable<void> probeWaves(DatagramReaders& readers, const std::vector<std::string>& probes,
                                 const CancelSignal& sig, const CancelSignal& listening) {
    const std::vector<std::string_view> messages(probes.begin(), probes.end());
    for (auto before : {0ms, 800ms, 1600ms}) {
        if (before > 0ms) co_await sleepUnlessCancelled(sig, before);
        co_await readers.sendFromEach(messages, wsdGroup);
    }
    co_await sleepUnlessCancelled(sig, 2000ms);
    listening.cancel();
    co_await readers.close();
}

} // namespace

std::string wsdProbe(std::string_view types) {
    return discoveryMessage(" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
                            " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"",
                            "uuid:" + uuid4(), "Probe", probeBody(types));
}

std::string wsdComputerProbe(std::string_view messageId) {
    return discoveryMessage(" xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\"", messageId, "Probe",
                            probeBody("wsdp:Device"));
}

std::string wsdResolve(std::string_view endpoint) {
    return discoveryMessage("", "uuid:" + uuid4(), "Resolve",
                            "<d:Resolve><w:EndpointReference><w:Address>" + xmlEscape(endpoint) +
                                "</w:Address></w:EndpointReference></d:Resolve>");
}

std::optional<wsdReply> parseWsdReply(std::string_view text) {
    if (text.find("ProbeMatch") == std::string_view::npos) return std::nullopt;
    return readReply(text);
}

std::optional<wsdReply> parseWsdResolveMatch(std::string_view text) {
    if (text.find("ResolveMatch") == std::string_view::npos) return std::nullopt;
    return readReply(text);
}

bool wsdIsComputer(const wsdReply& r) {
    for (const auto& type : fields(r.types)) {
        auto colon = type.rfind(':');
        if (std::string_view(type).substr(colon == std::string::npos ? 0 : colon + 1) == "Computer") return true;
    }
    return false;
}

asio::ip::address wsdDeviceAddress(const std::vector<std::string>& xaddrs, const asio::ip::address& source,
                                   std::span<const localNet> nets) {
    std::vector<address_v4> hosts;
    for (const auto& x : xaddrs) {
        auto u = urls::parse_uri_reference(x);
        if (!u) continue;
        if (auto v4 = urlHostV4(*u)) hosts.push_back(*v4);
    }
    const auto onLocalNet = [&](const address_v4& h) {
        return std::any_of(nets.begin(), nets.end(), [&](const localNet& n) { return n.contains(h); });
    };
    if (std::find(hosts.begin(), hosts.end(), source) != hosts.end()) return source;
    if (auto local = std::find_if(hosts.begin(), hosts.end(), onLocalNet); local != hosts.end()) return *local;
    return hosts.empty() ? source : hosts.front();
}

std::optional<std::string> wsdLink(const std::vector<std::string>& xaddrs, const asio::ip::address& at) {
    std::optional<urls::url_view> chosen;
    for (const auto& x : xaddrs) {
        auto u = urls::parse_uri(x);
        if (!u || u->encoded_host().empty()) continue;
        const auto host = urlHostV4(*u);
        if (host && *host == at) {
            chosen = *u;
            break;
        }
        if (!chosen) chosen = *u;
    }
    if (!chosen) return std::nullopt;
    return asciiLower(chosen->scheme()) + "://" + std::string(chosen->encoded_host_and_port()) + "/";
}

std::optional<std::string> wsdAskUrl(const std::vector<std::string>& xaddrs, const address_v4& source) {
    for (const auto& x : xaddrs) {
        auto u = urls::parse_uri(x);
        if (!u) continue;
        const auto scheme = asciiLower(u->scheme());
        if ((scheme == "http" || scheme == "https") && urlHostV4(*u) == source) return x;
    }
    return std::nullopt;
}

void wsdStep(Device& d, const wsdReply& r, const asio::ip::address& at) {
    d.AddVia("ONVIF");
    if (r.camera) {
        d.AddKind("Camera");
        d.AddService(Service{"onvif", "ONVIF device service", 0, nullptr});
    } else {
        d.AddService(Service{"ws-discovery", stripTags(r.types), 0, nullptr});
    }
    d.SetName(scope(r, "name"), rankDante, NameSource::onvif);
    d.SetMaker(scope(r, "mfr"));
    // Where no hardware scope names the model, some cameras name it in a model scope.
    const auto hardware = scope(r, "hardware");
    d.SetScopeModel(trimSpace(hardware).empty() ? scope(r, "model") : hardware);
    if (auto link = wsdLink(r.xaddrs, at)) d.AddLink("Web page", *link);
}

void wsdComputerStep(Device& d) {
    d.AddVia("WS-Discovery");
    d.AddKind("Computer");
}

std::optional<wsdFiled> wsdAbsorb(Store& store, std::string_view text, const asio::ip::address& source,
                                  std::string_view computerProbeId, std::span<const localNet> nets) {
    auto r = parseWsdReply(text);
    if (!r) return std::nullopt;
    const bool computerProbe = !computerProbeId.empty() && r->relatesTo == computerProbeId;
    if (computerProbe && !wsdIsComputer(*r)) return std::nullopt;
    const auto at = wsdDeviceAddress(r->xaddrs, source, nets);
    wsdFiled f{std::move(*r), computerProbe, at};
    store.Update(at, [&](Device& d) { f.computer ? wsdComputerStep(d) : wsdStep(d, f.reply, at); });
    return f;
}

std::string stripTags(std::string_view s) {
    static const RE2 tagRe("<[^>]+>", byteOptions());
    std::string out(s);
    RE2::GlobalReplace(&out, tagRe, " ");
    return trimSpace(out);
}

std::optional<std::string> pathUnescape(std::string_view s) {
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
    const auto ex = co_await asio::this_coro::executor;
    const std::string computerProbeId = "uuid:" + uuid4();
    const std::vector<std::string> probes{wsdProbe("dn:NetworkVideoTransmitter"), wsdProbe("tds:Device"),
                                          wsdProbe(""), wsdComputerProbe(computerProbeId)};
    const CancelSignal listening;
    wsdRun run{store, computerProbeId, nets, wsdAsker(ex, nets, listening, store)};
    DatagramReaders readers(ex);
    readers.openSearch(nets, wsdDatagramSize, [&run](udp::socket& sock) { return replyReader(run, sock); });
    co_await probeWaves(readers, probes, sig, listening);
    co_await run.asker.finished();
}

asio::awaitable<void> wsdScan(const CancelSignal& sig, Store& store) {
    co_await wsdScanNets(localNets(), sig, store);
}

} // namespace qm
