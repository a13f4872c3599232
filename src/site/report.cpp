#include "site/report.hpp"

#include "base/text.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cstdio>

namespace qm {

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

bool same(std::string_view a, std::string_view b) { return asciiLower(trimSpace(a)) == asciiLower(trimSpace(b)); }

// Whether the line breaker may break inside a word that holds this byte: at
// a hyphen, a slash, a bracket and the like, and at dashes and ideographs
// beyond ASCII.
bool mayBreakAt(char c) {
    return static_cast<unsigned char>(c) >= 0x80 || std::string_view("-/!?|()[]{}%+~").find(c) != std::string_view::npos;
}

} // namespace

std::string wrappingAtBlanks(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i <= text.size();) {
        const auto blank = std::min(text.find(' ', i), text.size());
        const auto word = text.substr(i, blank - i);
        if (word.size() > 1 && std::any_of(word.begin(), word.end(), mayBreakAt))
            out += "<span class=\"nw\">" + htmlEscape(word) + "</span>";
        else
            out += htmlEscape(word);
        if (blank < text.size()) out += ' ';
        i = blank + 1;
    }
    return out;
}

bool manualFits(const Manual& m, std::string_view key, std::string_view ip, std::string_view maker,
                std::string_view model) {
    if (m.Scope == "device") return m.Device == key || m.Device == ip;
    return !m.Model.empty() && same(m.Model, model) && (m.Maker.empty() || maker.empty() || same(m.Maker, maker));
}

namespace {

// "2026-12-15 14:05", in local time.
std::string localMinute(WallTime t) {
    const auto lt = localTime(std::chrono::system_clock::to_time_t(t));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                  lt.tm.tm_hour, lt.tm.tm_min);
    return buf;
}

// The same in the page, where its hyphens are no place for a line break.
std::string dateHTML(WallTime t) { return wrappingAtBlanks(localMinute(t)); }

// "2026-12-15 14:05:09", in local time.
std::string localSecond(WallTime t) {
    const auto lt = localTime(std::chrono::system_clock::to_time_t(t));
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%02d", lt.tm.tm_sec);
    return localMinute(t) + buf;
}

std::string joined(const std::vector<std::string>& list, std::string_view between) {
    std::string out;
    for (const auto& s : list) {
        if (!out.empty()) out += between;
        out += s;
    }
    return out;
}

std::string keyOf(const std::string& mac, const std::string& ip) { return mac.empty() ? ip : mac; }

// An address or a MAC, never broken.
std::string token(std::string_view text, std::string_view tag = "span") {
    if (text.empty()) return {};
    return "<" + std::string(tag) + " class=\"mono\">" + htmlEscape(text) + "</" + std::string(tag) + ">";
}

std::string td(std::string_view html) { return "<td>" + std::string(html) + "</td>"; }

// A line of its own in a cell, when there is something to say.
std::string line(std::string_view text, std::string_view tag = "span") {
    if (text.empty()) return {};
    return "<" + std::string(tag) + " class=\"line\">" + wrappingAtBlanks(text) + "</" + std::string(tag) + ">";
}

// The address, under it the MAC, under that the network card's maker.
std::string addressCell(const std::string& ip, const std::string& mac, const std::string& vendor) {
    return td(token(ip, "div") + token(mac, "div") + line(vendor, "small"));
}

std::string makerModelCell(const std::string& maker, const std::string& model) {
    return td(line(maker) + line(model));
}

std::string headings(const std::vector<std::string_view>& names) {
    std::string out = "<thead><tr>";
    for (auto n : names) out += "<th>" + std::string(n) + "</th>";
    return out + "</tr></thead>";
}

// The notes of a device, in a row of their own under it.
std::string notesRow(const library& lib, const std::string& key, const std::string& ip, std::size_t columns) {
    auto it = lib.Notes.find(key);
    if (it == lib.Notes.end()) it = lib.Notes.find(ip);
    if (it == lib.Notes.end() || it->second.empty()) return {};
    return "<tr class=\"notes\"><td colspan=\"" + std::to_string(columns) + "\"><span>Notes</span> " +
           htmlEscape(it->second) + "</td></tr>\n";
}

// A row and, under it, its notes.
std::string withNotes(const std::string& cells, const std::string& notes) {
    return (notes.empty() ? "<tr>" : "<tr class=\"has-notes\">") + cells + "</tr>\n" + notes;
}

// Addresses and MACs are never broken and long names wrap only at blanks,
// so the table is kept narrow otherwise: the MAC under the address, the
// model under the maker, small type, and the serial number and firmware
// columns only when some device has one.
constexpr std::string_view style = R"(<style>
:root { color-scheme: light; }
body { margin: 0 auto; max-width: 190mm; padding: 10mm 0; color: #111; background: #fff;
  font: 10pt/1.35 system-ui, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
h1 { margin: 0; font-size: 18pt; }
h2 { margin: 7mm 0 2mm; font-size: 12pt; break-after: avoid; }
h3 { margin: 3mm 0 1mm; font-size: 10pt; break-after: avoid; }
p { margin: 1mm 0; }
.sub, .muted, small, .notes span { color: #555; }
ul { margin: 1mm 0; padding-left: 5mm; }
table { width: 100%; border-collapse: collapse; font-size: 8pt; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
th, td { padding: 1mm; border-bottom: 0.5pt solid #aaa; text-align: left; vertical-align: top; }
th { border-bottom: 1pt solid #111; font-weight: 600; }
tr.has-notes td { border-bottom: 0; }
.notes td { padding-top: 0; white-space: pre-wrap; }
.notes span { font-weight: 600; }
.mono { font-family: ui-monospace, Consolas, "DejaVu Sans Mono", monospace; font-size: 0.94em; }
.mono, .nw { white-space: nowrap; }
.line, small, .mark { display: block; }
small { font-size: 7pt; }
.mark { font-size: 7pt; font-weight: 600; color: #8a4b00; }
a { color: #0645ad; }
@page { margin: 14mm 12mm; }
@media print { body { max-width: none; padding: 0; } }
</style>
)";

const SiteFacts& factsAt(const ReportInput& in, std::size_t i) {
    static const SiteFacts none;
    return i < in.facts.size() ? in.facts[i] : none;
}

bool heard(const Device& d) { return d.Heard != WallTime{}; }

std::string foundLine(const std::vector<Device>& devices) {
    const auto found = std::count_if(devices.begin(), devices.end(), heard);
    const auto unsure = static_cast<std::ptrdiff_t>(devices.size()) - found;
    std::string out = "<p>" + std::to_string(found) + (found == 1 ? " device" : " devices") + " found on this visit";
    if (!unsure) return out + "</p>\n";
    return out + " · " + std::to_string(unsure) +
           " not confirmed</p>\n<p class=\"muted\">Not confirmed: only this computer's neighbour table lists the "
           "address; no device answered there on this visit.</p>\n";
}

std::string devicesTable(const ReportInput& in) {
    if (in.devices.empty()) return "<p class=\"muted\">No devices were found.</p>\n";
    const auto any = [&](auto member) {
        return std::any_of(in.devices.begin(), in.devices.end(), [&](const Device& d) { return !(d.*member).empty(); });
    };
    const bool serials = any(&Device::Serial), firmwares = any(&Device::Firmware);
    std::vector<std::string_view> heads{"Name", "Address / MAC", "Kinds", "Maker / model", "Found by", "First seen"};
    if (serials) heads.push_back("Serial number");
    if (firmwares) heads.push_back("Firmware");
    std::string out = foundLine(in.devices) + "<table>" + headings(heads) + "<tbody>\n";
    for (std::size_t i = 0; i < in.devices.size(); ++i) {
        const auto& d = in.devices[i];
        const auto& first = factsAt(in, i).firstSeen;
        auto cells = td(wrappingAtBlanks(d.Name) + (heard(d) ? "" : "<span class=\"mark\">Not confirmed</span>")) +
                     addressCell(d.IP, d.MAC, d.Vendor) + td(wrappingAtBlanks(joined(d.Kinds, ", "))) +
                     makerModelCell(d.Maker, d.Model) + td(wrappingAtBlanks(joined(d.Via, ", "))) +
                     td(first ? dateHTML(*first) : "");
        if (serials) cells += td(wrappingAtBlanks(d.Serial));
        if (firmwares) cells += td(wrappingAtBlanks(d.Firmware));
        out += withNotes(cells, notesRow(in.lib, keyOf(d.MAC, d.IP), d.IP, heads.size()));
    }
    return out + "</tbody></table>\n";
}

// A stream's clock: a PTP reference by its domain and grandmaster, any
// other as the description writes it.
std::string clockCell(const std::string& clock) {
    const auto ptp = parsePtpRefclk(clock);
    if (!ptp) return td(wrappingAtBlanks(clock));
    std::string what = "PTP";
    if (ptp->traceable) what += ", traceable";
    else if (ptp->domain >= 0) what += " domain " + std::to_string(ptp->domain);
    else if (!ptp->domainName.empty()) what += " subdomain " + ptp->domainName;
    return td(line(what) + token(ptp->grandmaster, "div"));
}

// The streams announced on this visit, each with its sender's name.
std::string streamsSection(const ReportInput& in) {
    if (in.streams.empty()) return {};
    const std::vector<std::string_view> heads{"Stream", "Sender", "Group / port", "Format", "Clock"};
    std::string out = "<h2>Streams</h2>\n<table>" + headings(heads) + "<tbody>\n";
    for (const auto& s : in.streams) {
        const auto ip = s.sender.to_string();
        const auto sender = std::find_if(in.devices.begin(), in.devices.end(), [&](const Device& d) { return d.IP == ip; });
        const auto group = s.group.empty() ? std::string() : s.group + ":" + std::to_string(s.port);
        out += "<tr>" + td(line(s.name) + line(s.info, "small")) +
               td(line(sender == in.devices.end() ? std::string() : sender->Name) + token(ip, "div")) +
               td(token(group)) + td(line(s.format) + line(s.ptime.empty() ? "" : "packet time " + s.ptime + " ms", "small")) +
               clockCell(s.clock) + "</tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Devices of the last visit that this one did not hear, with their notes.
std::string goneTable(const std::vector<SiteDevice>& list, const library& lib) {
    const std::vector<std::string_view> heads{"Name", "Address / MAC", "Kinds", "Maker / model", "Last seen"};
    std::string out = "<table>" + headings(heads) + "<tbody>\n";
    for (const auto& d : list) {
        const auto cells = td(wrappingAtBlanks(d.Name)) + addressCell(d.IP, d.MAC, "") +
                           td(wrappingAtBlanks(joined(d.Kinds, ", "))) + makerModelCell(d.Maker, d.Model) +
                           td(dateHTML(d.LastSeen));
        out += withNotes(cells, notesRow(lib, keyOf(d.MAC, d.IP), d.IP, heads.size()));
    }
    return out + "</tbody></table>\n";
}

// One device of "What changed": its name and address, and where it was.
std::string changeItem(std::string_view name, std::string_view ip, std::string_view was = {}) {
    std::string out = "<li>";
    if (!name.empty()) out += wrappingAtBlanks(name) + " ";
    out += token(ip);
    if (!was.empty()) out += ", was at " + token(was);
    return out + "</li>\n";
}

std::string goneItems(const std::vector<SiteDevice>& list) {
    std::string out;
    for (const auto& d : list) out += changeItem(d.Name, d.IP);
    return out;
}

// What changed since the last visit, by kind; nothing on a first visit.
std::string changesSection(const ReportInput& in) {
    if (!in.site || !in.site->lastVisit) return {};
    std::string fresh, moved, quiet;
    for (std::size_t i = 0; i < in.devices.size(); ++i) {
        const auto& d = in.devices[i];
        const auto& f = factsAt(in, i);
        if (f.change.change == "new") fresh += changeItem(d.Name, d.IP);
        if (f.change.change == "moved") moved += changeItem(d.Name, d.IP, f.change.was);
        if (f.remembered) quiet += changeItem(d.Name, d.IP);
    }
    const std::pair<std::string_view, std::string> kinds[] = {{"New", fresh},
                                                              {"Missing", goneItems(in.site->missing)},
                                                              {"Moved", moved},
                                                              {"No longer announcing", quiet},
                                                              {"Not checked", goneItems(in.site->unchecked)}};
    std::string out = "<h2>What changed since " + dateHTML(*in.site->lastVisit) + "</h2>\n";
    bool any = false;
    for (const auto& [kind, items] : kinds) {
        if (items.empty()) continue;
        out += "<h3>" + std::string(kind) + "</h3>\n<ul>\n" + items + "</ul>\n";
        any = true;
    }
    return any ? out : out + "<p>Nothing changed.</p>\n";
}

std::string missingSection(const ReportInput& in) {
    std::string out = "<h2>Missing devices</h2>\n";
    if (!in.site || !in.site->lastVisit) return out + "<p class=\"muted\">This is the first visit to this site.</p>\n";
    if (in.site->missing.empty()) {
        return out + (in.site->unchecked.empty()
                          ? "<p class=\"muted\">Every device of the last visit answered.</p>\n"
                          : "<p class=\"muted\">None of the devices that this visit could check is missing; the "
                            "others are not checked yet.</p>\n");
    }
    return out + "<p class=\"muted\">Known here from earlier visits, not heard on this one.</p>\n" +
           goneTable(in.site->missing, in.lib);
}

std::string uncheckedSection(const ReportInput& in) {
    if (!in.site || in.site->unchecked.empty()) return {};
    return "<h2>Not checked yet: found only by a deep scan, and none has run on this visit</h2>\n" +
           goneTable(in.site->unchecked, in.lib);
}

// Devices heard on this visit that no longer announce themselves, shown by
// what they announced before.
std::string quietSection(const ReportInput& in) {
    std::string items;
    for (std::size_t i = 0; i < in.devices.size(); ++i) {
        const auto& r = factsAt(in, i).remembered;
        if (!r) continue;
        const auto& d = in.devices[i];
        items += "<li>" + (d.Name.empty() ? "" : wrappingAtBlanks(d.Name) + " ") + token(d.IP) +
                 ": last announced by " + wrappingAtBlanks(joined(r->by, ", ")) + " on " + dateHTML(r->at) +
                 "</li>\n";
    }
    if (items.empty()) return {};
    return "<h2>No longer announcing</h2>\n<p class=\"muted\">They answered on this visit, but no longer announce "
           "themselves: each is shown by what it announced before.</p>\n<ul>\n" +
           items + "</ul>\n";
}

std::string_view eventWords(EventKind k) {
    switch (k) {
    case EventKind::online: return "Online";
    case EventKind::late: return "Late";
    case EventKind::offline: return "Offline";
    case EventKind::asleep: return "Asleep";
    case EventKind::added: return "New";
    case EventKind::moved: return "Moved";
    case EventKind::paused: return "Watch paused: this computer lost the network";
    case EventKind::resumed: return "Watch resumed";
    }
    return {};
}

std::string eventsSection(const VisitEvents& events) {
    if (events.newest.empty()) return {};
    std::string out = "<h2>Events</h2>\n<ul>\n";
    for (const auto& e : events.newest) {
        out += "<li>" + wrappingAtBlanks(localSecond(e.Time)) + " · " + std::string(eventWords(e.Kind));
        if (isDeviceEvent(e.Kind))
            out += ": " + (e.Name.empty() ? "" : wrappingAtBlanks(e.Name) + " ") + token(e.IP);
        if (e.Muted) out += " <span class=\"muted\">(muted)</span>";
        out += "</li>\n";
    }
    out += "</ul>\n";
    if (events.more > 0)
        out += "<p class=\"muted\">And " + std::to_string(events.more) + " earlier event" +
               (events.more == 1 ? "" : "s") + " of this visit.</p>\n";
    return out;
}

// A manual's line: its title and subject, then its link, or the note that
// the file is kept with the program (a link to it would carry the page's
// access token into a saved report, and die with the program).
std::string manualItem(const Manual& m) {
    const auto subject = m.Scope == "model" ? foldSpace(m.Maker + " " + m.Model) : (m.Label.empty() ? m.Device : m.Label);
    std::string out = "<li><b>" + wrappingAtBlanks(m.Title) + "</b> <span class=\"muted\">(" +
                      wrappingAtBlanks(subject) + ")</span>: ";
    if (!m.URL.empty())
        out += "<a href=\"" + htmlEscape(m.URL) + "\" rel=\"noreferrer\">" + htmlEscape(m.URL) + "</a>";
    else
        out += "a file kept with Tarrowin Quillmap on this computer";
    return out + "</li>\n";
}

std::string manualsList(const ReportInput& in) {
    const auto fitsAny = [](const Manual& m, const auto& list) {
        return std::any_of(list.begin(), list.end(), [&](const auto& d) {
            return manualFits(m, keyOf(d.MAC, d.IP), d.IP, d.Maker, d.Model);
        });
    };
    std::string items;
    if (in.lib.Manuals) {
        for (const auto& m : *in.lib.Manuals) {
            const bool fits = fitsAny(m, in.devices) ||
                              (in.site && (fitsAny(m, in.site->missing) || fitsAny(m, in.site->unchecked)));
            if (fits) items += manualItem(m);
        }
    }
    if (items.empty()) return "<h2>Manuals</h2>\n<p class=\"muted\">No manuals are attached to these devices.</p>\n";
    return "<h2>Manuals</h2>\n<ul>\n" + items + "</ul>\n";
}

std::string computerList(const std::vector<localNet>& nets) {
    if (nets.empty()) return "<p class=\"muted\">This computer has no network address.</p>\n";
    std::string out = "<ul>\n";
    for (const auto& n : nets)
        out += "<li>" + htmlEscape(n.Iface ? n.Iface->name : "") + ": " + token(n.netText()) + "</li>\n";
    return out + "</ul>\n";
}

} // namespace

std::string handoverReport(const ReportInput& in) {
    const auto siteName = in.site ? in.site->name : std::string();
    const auto date = localMinute(in.made);
    std::string out = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
    if (!siteName.empty()) out += htmlEscape(siteName) + " · ";
    out += "Handover report · " + date + "</title>\n" + std::string(style) + "</head>\n<body>\n";
    out += "<h1>" + (siteName.empty() ? std::string("Handover report") : wrappingAtBlanks(siteName)) + "</h1>\n";
    out += "<p class=\"sub\">" + std::string(siteName.empty() ? "" : "Handover report · ") + dateHTML(in.made) +
           " · Tarrowin Quillmap " + htmlEscape(in.version) + "</p>\n";
    out += changesSection(in);
    out += "<h2>Devices</h2>\n" + devicesTable(in);
    out += streamsSection(in);
    out += missingSection(in);
    out += uncheckedSection(in);
    out += quietSection(in);
    out += eventsSection(in.events);
    out += manualsList(in);
    out += "<h2>This computer</h2>\n" + computerList(in.nets);
    return out + "</body>\n</html>\n";
}

} // namespace qm
