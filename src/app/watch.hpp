// The watch of the current site, the shell around the pure Watch
// (site/presence.hpp): while it is on, a normal scan every watchScanEvery,
// and between scans the presence check of every live device of the store
// (diagnostics/presence_check.hpp asks; the Watch decides who and when).
// Its events go into the current site's log (Sites::AddEvents) in the order
// they were made, and ring `watchState::events`.
//
// The loop runs on a strand of its own: at the Watch's next wake it syncs the
// Watch with the store and the site's marks (when either changed), tells it
// what the discovery sockets heard (discovery/heard.hpp), ticks it with
// whether the site's networks are up (networksUp), and starts the checks it
// orders; each check's end reports back on that strand and starts the next
// ones. Turning the watch off sets its one signal, which ends the loop and
// every check at once; a scan in progress goes on.
#pragma once

#include "async/bell.hpp"
#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"
#include "site/presence.hpp"
#include "site/sites.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct app;

inline constexpr std::chrono::minutes watchScanEvery{2};
// How often the neighbour entries of watched devices that are not online are
// read (which sends nothing), for a device back on its own.
inline constexpr std::chrono::seconds linkLookEvery{2};
// The timed answers kept per device for the page's timeline.
inline constexpr std::size_t historyLength = 360;

struct TimedAnswer {
    WallTime time;
    std::chrono::milliseconds rtt;
};

// The watch's shared record. Every field but `events` is guarded by mu, which
// is held for short reads and writes only, never across a co_await, and with
// no other lock taken under it.
struct watchState {
    std::mutex mu;
    std::optional<Watch> watch;       // while it is on
    std::optional<CancelSignal> stop; // the watch's one signal, set when it is turned off
    std::uint64_t turns = 0;          // how often it was turned on or off
    // The last timed answers of each device, oldest first, kept in memory
    // only and across turns of the watch.
    std::map<std::string, std::deque<TimedAnswer>, std::less<>> history;
    // The "new" and "moved" events told in this turn, by device key: the
    // change and the address, so that each is told once.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> told;
    Bell events; // rung when events have gone into the log; a lock of its own
};

// Goes up with every change of what the state answer shows of the watch.
std::uint64_t watchChanges(watchState& w);

// Turns the watch on (nothing when it is on already) or off (nothing when
// it is off). Turning it off gives the idle end back from that moment.
void startWatch(app& a);
void stopWatch(app& a);

bool watching(app& a);
bool watchPaused(app& a);

// The Watch as it is now, for the state answer; nothing while it is off.
std::optional<Watch> watchCopy(app& a);

// Syncs the Watch with the store and the site's marks at once, after a mark
// changed, so the next answer shows it.
void refreshWatch(app& a);

// The scan-end step of the watch, after the site memory is updated: a "new"
// or "moved" event for each listed device that the memory calls so and that
// this turn has not told of. Nothing while the watch is off or paused.
// Blocks on the disk (Sites::AddEvents): call it off the event loop.
void tellScanChanges(app& a, const std::vector<Device>& listed);

// The key by which the watch knows a device: its MAC, else its address.
std::string watchKey(const Device& d);

// ---- the networks rule ---------------------------------------------------------

// The site's networks: of the networks with a working link, those that hold
// a listed address (or all of them when none does), as "interface network"
// texts. What the watch must keep to be up.
std::vector<std::string> siteNetworks(const std::vector<localNet>& running, const std::vector<std::string>& listed);

// Whether the watch's networks are up: this computer has a network with a
// working link, and every one of the site's networks is still among them
// (a pulled cable, or an interface turned off, takes its networks out).
bool networksUp(const std::vector<localNet>& running, const std::vector<std::string>& site);

} // namespace qm
