// The program's memory of sites: the record of each site in a file of its
// own in the "sites" folder of the data folder, the current site, and the
// visit: the memory of the current site as it stood when this run of the
// program first saw it (the baseline), against which the state answer tells
// what is new, what moved and what is missing.
#pragma once

#include "base/json.hpp"
#include "base/lock_check.hpp"
#include "site/site_memory.hpp"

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
// the changes (Record and the forgets) and their files in one order: only a
// holder of `diskMu` changes the records, so it reads them without `mu`.
// `diskMu` is taken before `mu`, never while `mu` is held; the helpers
// called with it held check that it is, where lock checks are on. Record, the
// forgets and NameSite block on the disk: call them off the event loop;
// Changes and View do not touch the disk.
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

    // Counts every change of what View shows.
    std::uint64_t Changes() const;

    SiteView View(const std::vector<Device>& listed) const;

    // The file of a site's memory.
    std::filesystem::path fileOf(std::string_view key) const;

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
    };

    static visit firstSight(SiteRecord memory, WallTime since);
    static SiteFacts factsOf(const visit& v, const Device& d); // mu held
    visit& visitOf(const SitePlace& place, WallTime scanStart); // diskMu held
    SiteRecord load(const SitePlace& place) const;   // diskMu held
    boost::system::error_code save(const std::string& key, const std::string& text) const; // diskMu held
    void dropOldest(const std::filesystem::path& keep) const; // diskMu held
    void diskMuHeld() const; // ends the process where lock checks are on and diskMu is not held here

    const std::filesystem::path folder_;
    CheckedMutex diskMu;
    mutable std::mutex mu;
    std::uint64_t changes_ = 0;
    std::string current_; // empty before the first scan has ended
    std::map<std::string, visit> visits_;
};

} // namespace qm
