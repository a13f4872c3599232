#include "discovery/sdp.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <span>

namespace qm {

namespace {

// Without control bytes and surrounding blanks, at most sdpTextLimit bytes,
// cut before a UTF-8 sequence rather than inside one.
std::string cleanText(std::string_view raw) {
    auto s = trimSpace(withoutControls(raw));
    if (s.size() <= sdpTextLimit) return s;
    std::size_t end = sdpTextLimit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    return s;
}

std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const auto next = s.find(by, at);
        out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

// The words of a line, separated by one or more blanks.
std::vector<std::string_view> words(std::string_view s) {
    auto out = split(s, ' ');
    std::erase_if(out, [](std::string_view w) { return w.empty(); });
    return out;
}

// A whole decimal number from `low` to `high`, or nothing.
std::optional<int> number(std::string_view s, int low, int high) {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < low || v > high) return std::nullopt;
    return v;
}

bool isDecimal(std::string_view s) {
    const auto dot = s.find('.');
    const auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dot == std::string_view::npos ? digits(s) : digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

// RFC 3551's static payload types that streams announce without an rtpmap.
struct StaticPayload {
    std::string_view type;
    std::string_view encoding;
    int rate;
    int channels;
};

constexpr StaticPayload staticPayloads[] = {
    {"0", "PCMU", 8000, 1},   {"3", "GSM", 8000, 1},   {"4", "G723", 8000, 1}, {"8", "PCMA", 8000, 1},
    {"9", "G722", 8000, 1},   {"10", "L16", 44100, 2}, {"11", "L16", 44100, 1}, {"14", "MPA", 90000, 1},
    {"26", "JPEG", 90000, 1}, {"32", "MPV", 90000, 1}, {"33", "MP2T", 90000, 1}, {"34", "H263", 90000, 1},
};

// What the session level gives every media section that does not say.
struct SessionDefaults {
    std::string address;
    int ttl = 0;
    std::string ptime;
    std::string refclk;
    std::string mediaclk;
};

// c=IN IP4 239.69.1.1/32[/count]; an IPv6 address carries a count, no TTL.
void readConnection(std::string_view value, std::string& address, int& ttl) {
    const auto w = words(value);
    if (w.size() < 3) return;
    const auto parts = split(w[2], '/');
    address = cleanText(parts[0]);
    ttl = 0;
    if (w[1] == "IP4" && parts.size() > 1) ttl = number(parts[1], 0, 255).value_or(0);
}

SdpMedia readMediaLine(std::string_view value) {
    SdpMedia m;
    const auto w = words(value);
    if (!w.empty()) m.type = cleanText(w[0]);
    if (w.size() > 1) m.port = number(split(w[1], '/')[0], 0, 65535).value_or(0);
    if (w.size() > 2) m.protocol = cleanText(w[2]);
    if (w.size() > 3) m.payload = cleanText(w[3]);
    return m;
}

// a=rtpmap:96 L24/48000/2, for the section's first format only.
void readRtpmap(std::string_view value, SdpMedia& m) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos || value.substr(0, space) != m.payload || !m.format.empty()) return;
    const auto format = cleanText(value.substr(space + 1));
    const auto parts = split(format, '/');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return;
    const auto rate = number(parts[1], 1, 1 << 30);
    const auto channels = parts.size() == 3 ? number(parts[2], 1, 1 << 16) : 1;
    if (!rate || !channels) return;
    m.format = format;
    m.encoding = std::string(parts[0]);
    m.rate = *rate;
    m.channels = *channels;
}

void readStaticPayload(SdpMedia& m) {
    if (!m.format.empty() || !startsWith(m.protocol, "RTP/")) return;
    const auto it = std::find_if(std::begin(staticPayloads), std::end(staticPayloads),
                                 [&](const StaticPayload& p) { return p.type == m.payload; });
    if (it == std::end(staticPayloads)) return;
    m.encoding = std::string(it->encoding);
    m.rate = it->rate;
    m.channels = it->channels;
    m.format = m.encoding + "/" + std::to_string(m.rate) + (m.channels > 1 ? "/" + std::to_string(m.channels) : "");
}

void keepFirst(std::string& into, std::string_view value) {
    if (into.empty()) into = cleanText(value);
}

// An attribute of the session (m is null) or of a media section.
void readAttribute(std::string_view attribute, SdpSession& s, SessionDefaults& def, SdpMedia* m) {
    const auto colon = attribute.find(':');
    const auto name = attribute.substr(0, colon);
    const auto value = colon == std::string_view::npos ? std::string_view{} : attribute.substr(colon + 1);
    if (name == "rtpmap" && m) readRtpmap(value, *m);
    else if (name == "ptime" && isDecimal(trimSpace(value))) keepFirst(m ? m->ptime : def.ptime, value);
    else if (name == "ts-refclk") keepFirst(m ? m->refclk : def.refclk, value);
    else if (name == "mediaclk") keepFirst(m ? m->mediaclk : def.mediaclk, value);
    else if (name == "keywds" && !m) keepFirst(s.keywords, value);
}

void applyDefaults(SdpMedia& m, const SessionDefaults& def) {
    if (m.address.empty()) {
        m.address = def.address;
        m.ttl = def.ttl;
    }
    if (m.ptime.empty()) m.ptime = def.ptime;
    if (m.refclk.empty()) m.refclk = def.refclk;
    if (m.mediaclk.empty()) m.mediaclk = def.mediaclk;
    readStaticPayload(m);
}

} // namespace

std::optional<SdpSession> parseSdp(std::string_view text) {
    auto lines = split(text, '\n');
    if (lines.empty() || trimSpace(lines[0]) != "v=0") return std::nullopt;
    SdpSession s;
    SessionDefaults def;
    for (auto line : std::span(lines).subspan(1)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 2 || line[1] != '=') continue;
        const auto value = line.substr(2);
        SdpMedia* m = s.media.empty() ? nullptr : &s.media.back();
        switch (line[0]) {
        case 'm': s.media.push_back(readMediaLine(value)); break;
        case 'o':
            if (const auto w = words(value); !m && w.size() >= 6) s.origin = cleanText(w[5]);
            break;
        case 's':
            if (!m) s.name = cleanText(value);
            break;
        case 'i':
            if (!m) s.info = cleanText(value);
            break;
        case 'c':
            if (m) readConnection(value, m->address, m->ttl);
            else readConnection(value, def.address, def.ttl);
            break;
        case 'a': readAttribute(value, s, def, m); break;
        default: break;
        }
    }
    for (auto& m : s.media) applyDefaults(m, def);
    return s;
}

namespace {

bool isHexPair(std::string_view p) {
    return p.size() == 2 && hexValue(p[0]) >= 0 && hexValue(p[1]) >= 0;
}

// An EUI-64 (or a version 1 UUID, EUI-48) as hexadecimal pairs joined by "-".
bool isGrandmasterId(std::string_view id) {
    const auto pairs = split(id, '-');
    return (pairs.size() == 8 || pairs.size() == 6) && std::all_of(pairs.begin(), pairs.end(), isHexPair);
}

// 1 to 16 printable ASCII bytes: a PTP version's name, or a domain's.
bool isShortToken(std::string_view n) {
    return !n.empty() && n.size() <= 16 && std::all_of(n.begin(), n.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// The domain after the grandmaster: a bare number (as AES67 writes it),
// "domain-nmbr=N" or "domain-name=NAME".
bool readDomain(std::string_view d, PtpRefclk& r) {
    constexpr std::string_view numbered = "domain-nmbr=", named = "domain-name=";
    if (startsWith(d, named)) {
        r.domainName = std::string(d.substr(named.size()));
        return isShortToken(r.domainName);
    }
    if (startsWith(d, numbered)) d.remove_prefix(numbered.size());
    const auto n = number(d, 0, 255);
    if (n) r.domain = *n;
    return n.has_value();
}

} // namespace

std::optional<PtpRefclk> parsePtpRefclk(std::string_view value) {
    const auto trimmed = trimSpace(value);
    if (!startsWith(trimmed, "ptp=")) return std::nullopt;
    const auto parts = split(std::string_view(trimmed).substr(4), ':');
    if (parts.size() < 2 || parts.size() > 3 || !isShortToken(parts[0])) return std::nullopt;
    PtpRefclk r;
    r.version = std::string(parts[0]);
    if (parts[1] == "traceable") {
        r.traceable = true;
        return parts.size() == 2 ? std::optional(r) : std::nullopt;
    }
    if (!isGrandmasterId(parts[1])) return std::nullopt;
    r.grandmaster = asciiLower(parts[1]);
    if (parts.size() == 3 && !readDomain(parts[2], r)) return std::nullopt;
    return r;
}

} // namespace qm
