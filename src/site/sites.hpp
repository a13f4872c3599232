// The program's memory of sites: the record of each site in a file of its
// own in the "sites" folder of the data folder, the current site, and the
// visit: the memory of the current site as it stood when this run of the
// program first saw it (the baseline), against which the state answer tells
// what is new, what moved and what is missing.
#pragma once

#include "base/json.hpp"
#include "base/lock_check.hpp"
#include "site/site_memory.hpp"
#include "site/watch_events.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// When an announcing method last heard a device, and which.
struct Announcement {
    WallTime at;
    std::vector<std::string> by;
};

// What the memory says of one listed device. Only a device heard on this
// visit gets a change (against the baseline; none on a first visit) or a
// remembered identity (rememberedFor); only one not heard gets lastHeard,
// when the memory last heard it at its address.
struct SiteFacts {
    std::optional<WallTime> firstSeen; // when the site's memory first kept it
    DeviceChange change;
    std::optional<WallTime> lastHeard;
    std::optional<Announcement> remembered;
};

// The current site as the state answer shows it.
struct SiteSummary {
    std::string name; // the name the user gave it, else the gateway's name, else the networks
    std::optional<WallTime> lastVisit; // the end of the last scan here before this run; nothing on a first visit
    std::vector<SiteDevice> missing;   // baseline devices not heard in this run, in address order
    // Baseline devices that only a deep scan ever found, while no deep scan
    // has ended here in this run: not heard, and not missing either. In
    // address order.
    std::vector<SiteDevice> unchecked;
    std::string given; // the name the user gave it; empty while none
};

struct SiteView {
    std::vector<SiteFacts> devices;  // one per listed device, in its order
    std::optional<SiteSummary> site; // nothing before a scan has ended
};

// The user's marks of one device for the watch.
struct DeviceMarks {
    bool watched = false; // checked every round
    bool sleeps = false;  // may sleep: asleep rather than offline for a while

    bool operator==(const DeviceMarks&) const = default;
};

// The events of this visit for the handover report: the newest first, and
// how many older ones did not fit.
struct VisitEvents {
    std::vector<WatchEvent> newest;
    std::size_t more = 0;
};

// "firstSeen" and "lastHeard" (RFC 3339 as "seen"), "change", "was" and
// "remembered" ({"announced","by"}), each left out when there is nothing to
// say.
void writeSiteMembers(JsonOut& out, const SiteFacts& f);
// {"name","lastVisit","missing","unchecked","given"} ("given" left out while
// empty), or null for nothing.
void writeJson(JsonOut& out, const std::optional<SiteSummary>& s);
// A missing or unchecked device: {"ip","mac","name","kinds","maker","model","lastSeen"}.
void writeJson(JsonOut& out, const SiteDevice& d);

// Thread safety: every member may be called from any thread. `mu` guards the
// records in memory and is held only to read them or to put new ones in
// place, never across the disk or the work of making them. `diskMu` puts
// the changes (Record, the forgets, the marks and the events) and their files
// in one order: only a holder of `diskMu` changes the records, so it reads
// them without `mu`. `diskMu` is taken before `mu`, never while `mu` is held;
// the helpers called with it held check that it is, where lock checks are on.
// Record, the forgets, NameSite, MarkDevice and AddEvents block on the disk:
// call them off the event loop; the others do not touch the disk.
//
// Each site's events (the watch's, watch_events.hpp) are kept beside its
// file, in one of the same name ending ".events": read with the site's file,
// appended to and flushed with every batch, and written whole again once it
// holds more than eventsFileSlack events the log no longer keeps.
class Sites {
public:
    // The memory in `folder` (created on the first save).
    explicit Sites(std::filesystem::path folder);

    // The first half of the scan-end step: the records of the memory of
    // `place` whose identities devices of `listed` take on (rememberedFor),
    // each at its device's address, for the caller to write into the store
    // before Record. On the run's first scan at a site its file is read, as
    // Record describes.
    std::vector<SiteDevice> Recall(const SitePlace& place, const std::vector<Device>& listed, WallTime scanStart);

    // The scan-end step: `place` becomes the current site, the devices of
    // `listed` heard since `scanStart` go into its memory, and its file is
    // saved; `deep` tells that it was a deep scan whose sweep ran to its
    // end. On the run's first scan at a site its file is read (one that
    // cannot be read is set aside as ".unreadable" and a new memory starts),
    // and what it holds becomes the visit's baseline. A save that fails
    // leaves the memory in the program and the file as it was.
    void Record(const SitePlace& place, const std::vector<Device>& listed, WallTime scanStart, WallTime now,
                bool deep);

    // Takes the device `key` (its MAC, or the address of a device kept
    // without one) out of the current site's memory and baseline, and saves.
    // Whether there was such a device, or the failed save's text (the device
    // is forgotten in the program all the same).
    boost::system::result<bool, std::string> ForgetDevice(std::string_view key);

    // Forgets the current site: its file goes, with the name the user gave
    // it, and the visit starts over as a first visit. The removal's failure
    // text, if any.
    std::optional<std::string> ForgetSite();

    // Gives the current site the name `given` (as givenSiteName makes it;
    // empty: none, so the site goes by its gateway's name again), and saves.
    // Whether there is a current site, or the failed save's text (the site
    // keeps the name in the program all the same).
    boost::system::result<bool, std::string> NameSite(std::string given);

    // Gives the device `key` (its MAC, or the address of a device known
    // without one) of the current site the marks given; a mark not given
    // stays as it was. Kept in the device's record and saved; a `live` device
    // that the memory has no record of yet (no scan has ended since it was
    // heard, or only the neighbour table told of it) keeps its marks in the
    // program until a scan's end makes its record. Whether such a device is
    // known, or the failed save's text (the marks are kept all the same).
    boost::system::result<bool, std::string> MarkDevice(std::string_view key, std::optional<bool> watched,
                                                        std::optional<bool> sleeps, bool live);

    // The marks of the current site's devices, by key; devices without a
    // mark are left out.
    std::map<std::string, DeviceMarks, std::less<>> Marks() const;

    // Adds the events (which take the next ids) to the current site's log,
    // its bound applied at `now`, and saves them; before a scan has ended
    // they wait in the program and go to the first site a scan ends on.
    // Returns them as kept. A save that fails keeps them in the program.
    std::vector<WatchEvent> AddEvents(std::vector<WatchEvent> events, WallTime now);

    // The current site's events after `id` (EventLog::after).
    std::vector<WatchEvent> EventsAfter(std::uint64_t id, std::size_t limit = eventsPerAnswer) const;

    // The id the current site's next event takes.
    std::uint64_t NextEventId() const;

    // The current site's events as CSV (eventsCsv), and the site's name.
    std::pair<std::string, std::string> EventsCsv() const;

    // The events since this visit began (its first scan), newest first, at
    // most `most`.
    VisitEvents EventsOfVisit(std::size_t most) const;

    // Counts every change of what View shows.
    std::uint64_t Changes() const;

    SiteView View(const std::vector<Device>& listed) const;

    // The file of a site's memory, and of its events.
    std::filesystem::path fileOf(std::string_view key) const;
    std::filesystem::path eventsFileOf(std::string_view key) const;

    // Events the file may hold beyond those the log keeps.
    static constexpr std::size_t eventsFileSlack = 1000;

private:
    friend struct SitesTestAccess; // the test of the lock checks calls a helper without diskMu

    struct visit {
        SiteRecord memory;
        SiteIndex memoryIndex;
        std::vector<SiteDevice> baseline;
        SiteIndex baselineIndex;
        std::vector<bool> heard;           // per baseline device: heard in this run
        std::optional<WallTime> lastVisit; // the baseline's; nothing on a first visit
        WallTime since{};                  // the start of this run's first scan here
        bool deepScanned = false;          // whether a deep scan has ended here in this run
        EventLog events;
        std::size_t eventsInFile = 0;      // event lines the events file holds
    };

    static visit firstSight(SiteRecord memory, WallTime since);
    static SiteFacts factsOf(const visit& v, const Device& d); // mu held
    visit& visitOf(const SitePlace& place, WallTime scanStart); // diskMu held
    SiteRecord load(const SitePlace& place) const;   // diskMu held
    void loadEvents(const std::string& key, visit& v, WallTime now) const; // diskMu held
    boost::system::error_code saveEvents(const std::string& key, visit& v, const std::vector<WatchEvent>& added); // diskMu held
    void applyPendingMarks(SiteRecord& memory); // diskMu held
    boost::system::error_code save(const std::string& key, const std::string& text) const; // diskMu held
    void dropOldest(const std::filesystem::path& keep) const; // diskMu held
    void diskMuHeld() const; // ends the process where lock checks are on and diskMu is not held here

    const std::filesystem::path folder_;
    CheckedMutex diskMu;
    mutable std::mutex mu;
    std::uint64_t changes_ = 0;
    std::string current_; // empty before the first scan has ended
    std::optional<SitePlace> currentPlace_; // as it was found; diskMu only
    std::map<std::string, visit> visits_;
    std::map<std::string, DeviceMarks, std::less<>> pendingMarks_; // of devices without a record yet
    EventLog unplaced_; // events before the first scan has ended
};

} // namespace qm
