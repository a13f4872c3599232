// The handover report: one self-contained HTML page about the site, to print
// (A4 or Letter) or to save as a single file. No script, nothing loaded from
// anywhere, every text escaped. Pure.
#pragma once

#include "devices/devices.hpp"
#include "discovery/sap.hpp"
#include "manuals/library_json.hpp"
#include "platform/local_nets.hpp"
#include "site/sites.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ReportInput {
    WallTime made{};                  // when the report was asked for
    std::string version;              // the program's
    std::optional<SiteSummary> site;  // the current site, with its missing devices
    std::vector<localNet> nets;       // this computer's addresses
    std::vector<Device> devices;      // as the state lists them
    std::vector<SiteFacts> facts;     // per device, as the state gives them
    library lib;                      // manuals and notes
    VisitEvents events;               // the watch's events of this visit
    std::vector<SapStream> streams;   // announced in the last scan's listening phase
};

// The most events the report lists; it counts the older ones.
inline constexpr std::size_t reportEvents = 200;

// The page, headed by the site's name (the one the user gave it, else its
// gateway's): the date; on a later visit what changed since the last one
// (new, missing, moved, no longer announcing, not checked, each by name and
// address); every device (name, marked "Not confirmed" when nothing heard it
// on this visit; address, MAC and network card maker; kinds; maker and
// model; found by; first seen; serial number and firmware when some device
// tells them; its notes in full under it); the streams announced on the
// network, when there are any (name, sender, group and port, format, clock);
// the missing devices, those not
// checked yet and those no longer announcing, each under a heading of its
// own; the manuals that belong to a listed model or device, a web link as a
// link and a stored file by its title (a link to it would carry the page's
// access token into a saved report, and die with the program); this
// computer's addresses. When the watch made events on this visit, an
// "Events" section after the devices that no longer announce: the newest
// first (time to the second, what happened, the device's name and address,
// and whether it was muted), and how many older ones there are.
std::string handoverReport(const ReportInput& in);

// Text made safe for HTML content and quoted attributes: & < > " and '
// become character references.
std::string htmlEscape(std::string_view s);

// Escaped text that a line may break only at its blanks: each word that
// holds a hyphen, a slash, a bracket or a character beyond ASCII (where a
// line breaker may break it) is kept whole by a span of class "nw".
std::string wrappingAtBlanks(std::string_view text);

// Whether a manual belongs to a device of this key (MAC, else address),
// address, maker and model: a device manual by its key or address, any other
// by a model equal to the device's (trimmed, letter case aside) and a maker
// that is equal too, or missing on either side.
bool manualFits(const Manual& m, std::string_view key, std::string_view ip, std::string_view maker,
                std::string_view model);

} // namespace qm
