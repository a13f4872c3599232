#include "site/report.hpp"

#include "base/text.hpp"
#include "platform/platform.hpp"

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

} // namespace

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

std::string joined(const std::vector<std::string>& list, std::string_view between) {
    std::string out;
    for (const auto& s : list) {
        if (!out.empty()) out += between;
        out += s;
    }
    return out;
}

// One table cell of escaped text; `mono` for addresses.
std::string cell(std::string_view text, bool mono = false) {
    return std::string(mono ? "<td class=\"mono\">" : "<td>") + htmlEscape(text) + "</td>";
}

std::string headings(std::initializer_list<std::string_view> names) {
    std::string out = "<thead><tr>";
    for (auto n : names) out += "<th>" + std::string(n) + "</th>";
    return out + "</tr></thead>";
}

// The notes of a device, in a row of their own under it.
std::string notesRow(const library& lib, const std::string& key, const std::string& ip, int columns) {
    auto it = lib.Notes.find(key);
    if (it == lib.Notes.end()) it = lib.Notes.find(ip);
    if (it == lib.Notes.end() || it->second.empty()) return {};
    return "<tr class=\"notes\"><td colspan=\"" + std::to_string(columns) + "\"><span>Notes</span> " +
           htmlEscape(it->second) + "</td></tr>";
}

std::string keyOf(const std::string& mac, const std::string& ip) { return mac.empty() ? ip : mac; }

constexpr std::string_view style = R"(<style>
:root { color-scheme: light; }
body { margin: 0 auto; max-width: 190mm; padding: 10mm 0; color: #111; background: #fff;
  font: 10pt/1.35 system-ui, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
h1 { margin: 0; font-size: 17pt; }
h2 { margin: 7mm 0 2mm; font-size: 12pt; break-after: avoid; }
p { margin: 1mm 0; }
.site { font-size: 13pt; font-weight: 600; }
.muted, .notes span { color: #555; }
ul { margin: 1mm 0; padding-left: 5mm; }
table { width: 100%; border-collapse: collapse; table-layout: fixed; font-size: 8.5pt; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
th, td { padding: 1.2mm 1mm; border-bottom: 0.5pt solid #aaa; text-align: left; vertical-align: top; overflow-wrap: anywhere; }
th { border-bottom: 1pt solid #111; font-weight: 600; }
tr.has-notes td { border-bottom: 0; }
.notes td { padding-top: 0; white-space: pre-wrap; }
.notes span { font-weight: 600; }
.mono { font-family: ui-monospace, Consolas, "DejaVu Sans Mono", monospace; font-size: 8pt; }
a { color: #0645ad; overflow-wrap: anywhere; }
@page { margin: 14mm 12mm; }
@media print { body { max-width: none; padding: 0; } }
</style>
)";

constexpr std::string_view deviceColumns = R"(<colgroup><col style="width:15%"><col style="width:10%"><col style="width:12%">)"
                                           R"(<col style="width:11%"><col style="width:9%"><col style="width:10%">)"
                                           R"(<col style="width:11%"><col style="width:10%"><col style="width:12%"></colgroup>)";

std::string devicesTable(const ReportInput& in) {
    if (in.devices.empty()) return "<p class=\"muted\">No devices were found.</p>\n";
    std::string out = "<table>" + std::string(deviceColumns) +
                      headings({"Name", "Address", "MAC", "Network card maker", "Kinds", "Maker", "Model", "Found by",
                                "First seen"}) +
                      "<tbody>\n";
    for (std::size_t i = 0; i < in.devices.size(); ++i) {
        const auto& d = in.devices[i];
        const auto notes = notesRow(in.lib, keyOf(d.MAC, d.IP), d.IP, 9);
        const auto& first = i < in.facts.size() ? in.facts[i].firstSeen : std::nullopt;
        out += notes.empty() ? "<tr>" : "<tr class=\"has-notes\">";
        out += cell(d.Name) + cell(d.IP, true) + cell(d.MAC, true) + cell(d.Vendor) + cell(joined(d.Kinds, ", ")) +
               cell(d.Maker) + cell(d.Model) + cell(joined(d.Via, ", ")) + cell(first ? localMinute(*first) : "");
        out += "</tr>\n" + notes;
    }
    return out + "</tbody></table>\n";
}

std::string missingTable(const ReportInput& in) {
    std::string out = "<h2>Missing devices</h2>\n";
    if (!in.site || in.site->missing.empty()) {
        out += in.site && in.site->lastVisit ? "<p class=\"muted\">Every device of the last visit answered.</p>\n"
                                             : "<p class=\"muted\">This is the first visit to this site.</p>\n";
        return out;
    }
    out += "<p class=\"muted\">Known here from earlier visits, not heard on this one.</p>\n<table>" +
           headings({"Name", "Address", "MAC", "Kinds", "Maker", "Model", "Last seen"}) + "<tbody>\n";
    for (const auto& d : in.site->missing) {
        const auto notes = notesRow(in.lib, keyOf(d.MAC, d.IP), d.IP, 7);
        out += notes.empty() ? "<tr>" : "<tr class=\"has-notes\">";
        out += cell(d.Name) + cell(d.IP, true) + cell(d.MAC, true) + cell(joined(d.Kinds, ", ")) + cell(d.Maker) +
               cell(d.Model) + cell(localMinute(d.LastSeen)) + "</tr>\n" + notes;
    }
    return out + "</tbody></table>\n";
}

// A manual's line: its subject, its title, and its link or its file's name.
std::string manualItem(const Manual& m) {
    const auto subject = m.Scope == "model" ? trimSpace(m.Maker + " " + m.Model) : (m.Label.empty() ? m.Device : m.Label);
    std::string out = "<li><b>" + htmlEscape(m.Title) + "</b> <span class=\"muted\">(" + htmlEscape(subject) + ")</span>: ";
    if (!m.URL.empty())
        out += "<a href=\"" + htmlEscape(m.URL) + "\" rel=\"noreferrer\">" + htmlEscape(m.URL) + "</a>";
    else
        out += "file <span class=\"mono\">" + htmlEscape(m.Orig) + "</span> in the manuals folder";
    return out + "</li>\n";
}

std::string manualsList(const ReportInput& in) {
    std::string items;
    if (in.lib.Manuals) {
        for (const auto& m : *in.lib.Manuals) {
            bool fits = false;
            for (const auto& d : in.devices) fits = fits || manualFits(m, keyOf(d.MAC, d.IP), d.IP, d.Maker, d.Model);
            if (in.site)
                for (const auto& d : in.site->missing)
                    fits = fits || manualFits(m, keyOf(d.MAC, d.IP), d.IP, d.Maker, d.Model);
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
        out += "<li>" + htmlEscape(n.Iface ? n.Iface->name : "") + ": <span class=\"mono\">" + htmlEscape(n.netText()) +
               "</span></li>\n";
    return out + "</ul>\n";
}

} // namespace

std::string handoverReport(const ReportInput& in) {
    const auto siteName = in.site ? in.site->name : std::string();
    const auto date = localMinute(in.made);
    std::string out = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Handover report";
    if (!siteName.empty()) out += " · " + htmlEscape(siteName);
    out += " · " + date + "</title>\n" + std::string(style) + "</head>\n<body>\n<h1>Handover report</h1>\n";
    if (!siteName.empty()) out += "<p class=\"site\">" + htmlEscape(siteName) + "</p>\n";
    out += "<p>" + date + " · Tarrowin Quillmap " + htmlEscape(in.version) + "</p>\n";
    out += "<h2>This computer</h2>\n" + computerList(in.nets);
    out += "<h2>Devices</h2>\n" + devicesTable(in);
    out += missingTable(in);
    out += manualsList(in);
    return out + "</body>\n</html>\n";
}

} // namespace qm
