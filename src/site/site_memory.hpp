// The memory of a site: the network this computer is on, known by the MAC
// of its default gateway or else by its subnets, and the devices heard
// there, each with when it was first and last seen. Pure: the records,
// their file form, the site's key, matching devices against a memory, and
// the bounds. Sites (sites.hpp) keeps them on disk and in the program.
#pragma once

#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

using WallTime = std::chrono::system_clock::time_point;

// One remembered device: known by its MAC where one is known, else by its
// address. Times are kept to the millisecond, as the file holds them.
struct SiteDevice {
    std::string MAC; // empty while unknown
    std::string IP;  // the last address it was heard at
    std::string Name;
    std::vector<std::string> Kinds;
    std::string Maker;
    std::string Model;
    WallTime FirstSeen{};
    WallTime LastSeen{};               // the last time a discovery method or a knock heard it
    std::vector<std::string> Via;      // every method that ever found it
    std::optional<WallTime> Announced; // the last time an announcing method heard it
    std::vector<std::string> AnnouncedBy; // the announcing methods that heard it then
    // The user's marks for the watch: check it every round; it may sleep.
    bool Watched = false;
    bool Sleeps = false;

    bool operator==(const SiteDevice&) const = default;
};

// A record found by nothing but the sweep's knocks: only a deep scan can hear
// it again.
bool deepOnly(const SiteDevice& d);

inline constexpr std::size_t maxSiteDevices = 4096;
inline constexpr std::size_t maxSites = 64;

struct SiteRecord {
    std::string Key;
    std::string Name;                  // the gateway's name, else the networks (siteName)
    std::optional<WallTime> LastVisit; // the end of the last scan at the site
    std::vector<SiteDevice> Devices;   // at most maxSiteDevices, in the order first kept
    std::string Given;                 // the name the user gave the site; empty while none
};

// ---- the site ----------------------------------------------------------------

struct SitePlace {
    std::string key;      // "gateway " and its MAC, or "networks " and the subnets
    std::string networks; // the subnets as a name: "10.0.0.0/24, 192.168.1.0/24"
    std::optional<boost::asio::ip::address_v4> gateway;
};

// The site of these networks: by the gateway's MAC when the neighbour table
// (address text to MAC) knows it, else by the networks. Self-assigned
// networks (169.254/16) count only when there is no other. Nothing without
// networks.
std::optional<SitePlace> siteOf(const std::vector<localNet>& nets, std::optional<boost::asio::ip::address_v4> gateway,
                                const std::map<std::string, std::string>& neighbours);

// The name of a site: the name of the device at the gateway's address among
// `listed`, when it has one; else the networks.
std::string siteName(const SitePlace& place, const std::vector<Device>& listed);

// A name that the user gives a site holds at most this many characters.
inline constexpr std::size_t maxGivenNameLength = 100;

// The name a user typed, as the site keeps it: white space and control
// characters folded to single blanks, and trimmed; empty for none. Nothing
// when it is longer than maxGivenNameLength characters.
std::optional<std::string> givenSiteName(std::string_view typed);

// The name of a site's file: 16 hexadecimal digits of the key's SHA-256, and
// ".json", so that any key makes a plain, short file name.
std::string siteFileName(std::string_view key);

// The site a scan's end is on, given the site it found and the current one:
// the current site when the found one is known by its networks only because
// the neighbour table does not (yet) know the gateway's MAC, while the
// current site is known by the MAC of a gateway at the same address, on the
// same networks. A pulled cable empties the neighbour table, and the scan
// after it must not make the network another site. Else the found site.
SitePlace settledSite(SitePlace found, const std::optional<SitePlace>& current);

// ---- the file ----------------------------------------------------------------

// Compact JSON: {"version":1,"key","name","given","lastVisit" (milliseconds
// since 1970, or null),"devices":[{"mac","ip","name","kinds","maker","model",
// "firstSeen","lastSeen","via","announced","announcedBy","watch"}]}; "given"
// while the user has given no name, empty texts and lists, "announced" when no
// announcing method ever heard the device, and "watch" (the marks,
// {"watched":true,"sleeps":true}, each left out when false) while it has no
// mark, are left out, so a file without them reads as one from before these
// members.
std::string encodeSiteFile(const SiteRecord& r);

// What can be read of a file: nothing when it is not a JSON object with a
// text "key" (the file cannot be read as a memory); otherwise members of the
// wrong type are skipped, and so are times the clock cannot hold (more than
// about 292 years from 1970), a device without an address is dropped, and
// only the newest maxSiteDevices devices are kept.
std::optional<SiteRecord> decodeSiteFile(std::string_view text);

// ---- matching ----------------------------------------------------------------

// Finds the records of a list that stand for a device. A device with a MAC is
// the record of that MAC, else the record kept by its address alone (first
// kept before its MAC was known). A device without a MAC is the record kept
// by its address alone, else the record with a MAC last heard at its address.
// Holds positions into the list it was built from: rebuild it, or keep it up
// with add and remove, when the list changes.
class SiteIndex {
public:
    SiteIndex() = default;
    explicit SiteIndex(const std::vector<SiteDevice>& list);

    std::optional<std::size_t> find(std::string_view mac, std::string_view ip) const;
    std::optional<std::size_t> byMAC(std::string_view mac) const;
    std::optional<std::size_t> addressOnly(std::string_view ip) const;

    // Files list[i] as it is now; takes it out again before it changes.
    void add(const std::vector<SiteDevice>& list, std::size_t i);
    void remove(const std::vector<SiteDevice>& list, std::size_t i);

private:
    std::unordered_map<std::string, std::size_t> mac_;         // records with a MAC
    std::unordered_map<std::string, std::size_t> addressOnly_; // records without one, by address
    std::unordered_map<std::string, std::size_t> address_;     // records with a MAC, by their last address
};

// ---- updates -----------------------------------------------------------------

// Whether nothing heard the device since `since`: a zero Heard (nothing in
// this run), or one from before, such as at an earlier site of this run.
bool unheardSince(const Device& d, WallTime since);

// Folds the devices of `listed` heard since `since` (their Heard; a device
// that nothing heard in this run proves nothing of its presence) into the
// list: a known device gets its new address, its name, kinds, maker and
// model where it has them, its methods, and its last time heard (and
// announced, when an announcing method heard it); a new one is appended,
// first seen then. A record kept by address takes the device's MAC once
// known, and merges into the record of that MAC when there is one (one
// record, never two). Then only the newest maxSiteDevices are kept.
void recordHeard(std::vector<SiteDevice>& list, const std::vector<Device>& listed, WallTime since = {});

// Keeps the `most` records last seen latest, in their order.
void keepNewest(std::vector<SiteDevice>& list, std::size_t most);

// Takes out the records of a device key: the record of that MAC, or the
// records kept by that address alone. How many went.
std::size_t forgetDevice(std::vector<SiteDevice>& list, std::string_view key);

// Whether a record stands for the device key (its MAC, or the address of a
// record kept without one).
bool isRecordOf(const SiteDevice& d, std::string_view key);

// The key a record is known by: its MAC, else its address.
const std::string& keyOf(const SiteDevice& d);

// How a listed device stands against a visit's baseline: "new" when the
// baseline has no record of it, "moved" (with the baseline's address in
// `was`) when the baseline has its MAC at another address, else nothing.
struct DeviceChange {
    std::string_view change; // "", "new" or "moved"
    std::string was;
};
DeviceChange changeOf(const std::vector<SiteDevice>& baseline, const SiteIndex& index, const Device& d);

// ---- remembered identities -----------------------------------------------------

// The record of a memory whose identity a listed device takes on: heard
// since `since`, at the record's address with the record's MAC, by no
// announcing method in this run, while one did announce it before (the
// record has AnnouncedBy). A device that answers a knock, but whose responder
// fell silent, keeps the name it was announced by. Nothing otherwise.
std::optional<std::size_t> rememberedFor(const std::vector<SiteDevice>& memory, const SiteIndex& index,
                                         const Device& d, WallTime since);

// The device step of a remembered identity: the record's name at the site
// memory's rank (below every name heard in this run), its kinds, and its
// maker and model where the device has none.
void rememberIdentity(Device& d, const SiteDevice& r);

// A point in time as the file keeps it, to the millisecond.
WallTime toMillis(WallTime t);

} // namespace qm
