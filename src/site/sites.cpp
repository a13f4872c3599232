#include "site/sites.hpp"

#include "base/durable_file.hpp"
#include "platform/platform.hpp"

#include <algorithm>

namespace qm {

namespace fs = std::filesystem;

// ---- JSON ------------------------------------------------------------------

void writeSiteMembers(JsonOut& out, const SiteFacts& f) {
    if (f.firstSeen) out.member("firstSeen", rfc3339Nano(*f.firstSeen));
    if (f.lastHeard) out.member("lastHeard", rfc3339Nano(*f.lastHeard));
    if (!f.change.change.empty()) out.member("change", f.change.change);
    if (!f.change.was.empty()) out.member("was", f.change.was);
    if (!f.remembered) return;
    out.key("remembered").beginObject().member("announced", rfc3339Nano(f.remembered->at)).key("by");
    writeStringsOrNull(out, f.remembered->by);
    out.endObject();
}

void writeJson(JsonOut& out, const SiteDevice& d) {
    out.beginObject().member("ip", d.IP).member("mac", d.MAC).member("name", d.Name);
    out.key("kinds");
    writeStringsOrNull(out, d.Kinds);
    out.member("maker", d.Maker).member("model", d.Model).member("lastSeen", rfc3339Nano(d.LastSeen));
    out.endObject();
}

void writeJson(JsonOut& out, const std::optional<SiteSummary>& s) {
    if (!s) {
        out.null();
        return;
    }
    out.beginObject().member("name", s->name).key("lastVisit");
    if (s->lastVisit) out.value(rfc3339Seconds(*s->lastVisit));
    else out.null();
    out.key("missing").beginArray();
    for (const auto& d : s->missing) writeJson(out, d);
    out.endArray().key("unchecked").beginArray();
    for (const auto& d : s->unchecked) writeJson(out, d);
    out.endArray();
    if (!s->given.empty()) out.member("given", s->given);
    out.endObject();
}

// ---- the live memory ---------------------------------------------------------

namespace {

constexpr std::string_view setAsideSuffix = ".unreadable";

fs::path withSuffix(fs::path p, std::string_view suffix) {
    p += std::string(suffix);
    return p;
}

// Takes the baseline devices of `key` out, with their heard marks.
std::size_t forgetInBaseline(std::vector<SiteDevice>& baseline, std::vector<bool>& heard, std::string_view key) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < baseline.size(); ++from) {
        const auto& d = baseline[from];
        if (isRecordOf(d, key)) continue;
        if (to != from) {
            baseline[to] = std::move(baseline[from]);
            heard[to] = heard[from];
        }
        ++to;
    }
    const auto gone = baseline.size() - to;
    baseline.resize(to);
    heard.resize(to);
    return gone;
}

} // namespace

Sites::Sites(fs::path folder) : folder_(std::move(folder)) {}

void Sites::diskMuHeld() const {
    QM_CHECK_LOCK_RULE(diskMu.heldHere(), "Sites: the site files and the visits are changed with diskMu held");
}

fs::path Sites::fileOf(std::string_view key) const { return folder_ / siteFileName(key); }

fs::path Sites::eventsFileOf(std::string_view key) const { return fileOf(key).replace_extension(".events"); }

SiteRecord Sites::load(const SitePlace& place) const {
    diskMuHeld();
    const auto file = fileOf(place.key);
    std::error_code ec;
    if (fs::exists(file, ec)) {
        const auto text = readWholeFile(file);
        auto read = text ? decodeSiteFile(*text) : std::nullopt;
        if (read && read->Key == place.key) return std::move(*read);
        // Kept for whoever wants to look, out of the way of the new memory.
        (void)replaceFile(file, withSuffix(file, setAsideSuffix));
    }
    SiteRecord fresh;
    fresh.Key = place.key;
    return fresh;
}

boost::system::error_code Sites::save(const std::string& key, const std::string& text) const {
    diskMuHeld();
    std::error_code made;
    fs::create_directories(folder_, made);
    const auto file = fileOf(key);
    const auto ec = replaceFileDurably(file, text, 0644);
    if (!ec) dropOldest(file);
    return ec;
}

// The sites beyond the newest maxSites go, the least recently saved first.
void Sites::dropOldest(const fs::path& keep) const {
    diskMuHeld();
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& e : fs::directory_iterator(folder_, ec)) {
        if (e.path().extension() != ".json" || e.path() == keep) continue;
        files.emplace_back(e.last_write_time(ec), e.path());
    }
    if (files.size() < maxSites) return;
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i + maxSites <= files.size(); ++i) {
        fs::remove(files[i].second, ec);
        fs::remove(withSuffix(files[i].second, setAsideSuffix), ec);
        fs::remove(fs::path(files[i].second).replace_extension(".events"), ec);
    }
}

Sites::visit Sites::firstSight(SiteRecord memory, WallTime since) {
    visit v;
    v.baseline = memory.Devices;
    v.baselineIndex = SiteIndex(v.baseline);
    v.heard.assign(v.baseline.size(), false);
    v.lastVisit = memory.LastVisit;
    v.since = since;
    v.memoryIndex = SiteIndex(memory.Devices);
    v.memory = std::move(memory);
    return v;
}

// The visit of a site, its file read on the run's first sight of it. A new
// visit shows nowhere before Record makes its site the current one.
Sites::visit& Sites::visitOf(const SitePlace& place, WallTime scanStart) {
    diskMuHeld();
    if (const auto known = visits_.find(place.key); known != visits_.end()) return known->second;
    auto fresh = firstSight(load(place), scanStart);
    loadEvents(place.key, fresh, scanStart);
    std::lock_guard lk(mu);
    return visits_.emplace(place.key, std::move(fresh)).first->second;
}

void Sites::loadEvents(const std::string& key, visit& v, WallTime now) const {
    diskMuHeld();
    const auto text = readWholeFile(eventsFileOf(key));
    if (!text) return;
    v.events = EventLog::read(*text, now);
    v.eventsInFile = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
}

// Appends what was added, flushed; the whole log instead when there is no
// file yet, or the file holds too much that the log no longer keeps.
boost::system::error_code Sites::saveEvents(const std::string& key, visit& v, const std::vector<WatchEvent>& added) {
    diskMuHeld();
    std::error_code made;
    fs::create_directories(folder_, made);
    const auto file = eventsFileOf(key);
    const bool whole = v.eventsInFile == 0 || v.eventsInFile + added.size() > v.events.events().size() + eventsFileSlack;
    if (whole) {
        const auto text = v.events.fileText(); // read without mu: only holders of diskMu change the log
        const auto ec = replaceFileDurably(file, text, 0644);
        if (!ec) v.eventsInFile = v.events.events().size() + 1; // and the first line
        return ec;
    }
    std::string lines;
    for (const auto& e : added) lines += eventLine(e);
    auto out = OutFile::append(file, 0644);
    if (!out) return out.error();
    if (auto ec = out->write(lines)) return ec;
    if (auto ec = out->sync()) return ec;
    v.eventsInFile += added.size();
    return out->close();
}

void Sites::applyPendingMarks(SiteRecord& memory) {
    diskMuHeld();
    for (auto& d : memory.Devices) {
        auto it = pendingMarks_.find(keyOf(d));
        if (it == pendingMarks_.end()) it = pendingMarks_.find(d.IP);
        if (it == pendingMarks_.end()) continue;
        d.Watched = it->second.watched;
        d.Sleeps = it->second.sleeps;
        std::lock_guard lk(mu);
        pendingMarks_.erase(it);
    }
}

std::vector<SiteDevice> Sites::Recall(const SitePlace& found, const std::vector<Device>& listed, WallTime scanStart) {
    std::lock_guard disk(diskMu);
    const auto place = settledSite(found, currentPlace_);
    const auto& v = visitOf(place, scanStart);
    std::vector<SiteDevice> out;
    for (const auto& d : listed)
        if (const auto at = rememberedFor(v.memory.Devices, v.memoryIndex, d, v.since))
            out.push_back(v.memory.Devices[*at]);
    return out;
}

// The new records are made from the old ones without `mu`, which is held
// only to put them in place: only holders of diskMu change the records.
void Sites::Record(const SitePlace& found, const std::vector<Device>& listed, WallTime scanStart, WallTime now,
                   bool deep) {
    std::lock_guard disk(diskMu);
    const auto place = settledSite(found, currentPlace_);
    auto& v = visitOf(place, scanStart);

    SiteRecord memory{place.key, siteName(place, listed), toMillis(now), v.memory.Devices, v.memory.Given};
    recordHeard(memory.Devices, listed, scanStart);
    applyPendingMarks(memory);
    SiteIndex index(memory.Devices);
    const auto text = encodeSiteFile(memory);
    std::vector<std::size_t> answered; // baseline devices heard
    for (const auto& d : listed)
        if (const auto i = v.baselineIndex.find(d.MAC, d.IP); i && !unheardSince(d, scanStart)) answered.push_back(*i);
    {
        std::lock_guard lk(mu);
        v.memory = std::move(memory);
        v.memoryIndex = std::move(index);
        for (const auto i : answered) v.heard[i] = true;
        v.deepScanned = v.deepScanned || deep;
        current_ = place.key;
        ++changes_;
    }
    currentPlace_ = place;
    (void)save(place.key, text); // a scan reports no failure; the next scan's save tries again
    if (unplaced_.events().empty()) return;
    std::vector<WatchEvent> added;
    {
        std::lock_guard lk(mu);
        for (const auto& e : unplaced_.events()) added.push_back(v.events.add(e, now));
        unplaced_ = EventLog();
    }
    (void)saveEvents(place.key, v, added); // kept in the program when it fails; the next save writes them
}

boost::system::result<bool, std::string> Sites::ForgetDevice(std::string_view key) {
    std::lock_guard disk(diskMu);
    const auto it = visits_.find(current_);
    if (it == visits_.end()) return false;
    auto memory = it->second.memory;
    auto baseline = it->second.baseline;
    auto heard = it->second.heard;
    if (forgetDevice(memory.Devices, key) + forgetInBaseline(baseline, heard, key) == 0) return false;
    SiteIndex memoryIndex(memory.Devices), baselineIndex(baseline);
    const auto text = encodeSiteFile(memory);
    {
        std::lock_guard lk(mu);
        auto& v = it->second;
        v.memory = std::move(memory);
        v.memoryIndex = std::move(memoryIndex);
        v.baseline = std::move(baseline);
        v.baselineIndex = std::move(baselineIndex);
        v.heard = std::move(heard);
        ++changes_;
    }
    if (const auto ec = save(current_, text)) return {boost::system::in_place_error, ec.message()};
    return true;
}

std::optional<std::string> Sites::ForgetSite() {
    std::lock_guard disk(diskMu);
    std::string site;
    {
        std::lock_guard lk(mu);
        const auto it = visits_.find(current_);
        if (it == visits_.end()) return std::nullopt; // nothing known yet: nothing to forget
        auto& v = it->second;
        v.memory.Devices.clear();
        v.memory.LastVisit.reset();
        v.memory.Given.clear();
        v.memoryIndex = {};
        v.baseline.clear();
        v.baselineIndex = {};
        v.heard.clear();
        v.lastVisit.reset();
        v.events = EventLog::startingAt(v.events.nextId());
        v.eventsInFile = 0;
        ++changes_;
        site = current_;
    }
    std::error_code ec;
    const auto file = fileOf(site);
    fs::remove(withSuffix(file, setAsideSuffix), ec);
    fs::remove(eventsFileOf(site), ec);
    if (fs::remove(file, ec); ec) return ec.message();
    syncFolder(folder_);
    return std::nullopt;
}

boost::system::result<bool, std::string> Sites::NameSite(std::string given) {
    std::lock_guard disk(diskMu);
    const auto it = visits_.find(current_);
    if (it == visits_.end()) return false;
    {
        std::lock_guard lk(mu);
        it->second.memory.Given = std::move(given);
        ++changes_;
    }
    // Read without mu: only holders of diskMu change the records.
    if (const auto ec = save(current_, encodeSiteFile(it->second.memory)))
        return {boost::system::in_place_error, ec.message()};
    return true;
}

boost::system::result<bool, std::string> Sites::MarkDevice(std::string_view key, std::optional<bool> watched,
                                                           std::optional<bool> sleeps, bool live) {
    std::lock_guard disk(diskMu);
    const auto it = visits_.find(current_);
    SiteDevice* record = nullptr;
    if (it != visits_.end())
        for (auto& d : it->second.memory.Devices)
            if (isRecordOf(d, key)) record = &d;
    if (!record) {
        if (!live) return false;
        std::lock_guard lk(mu);
        auto& marks = pendingMarks_[std::string(key)];
        marks.watched = watched.value_or(marks.watched);
        marks.sleeps = sleeps.value_or(marks.sleeps);
        ++changes_;
        return true;
    }
    {
        std::lock_guard lk(mu);
        record->Watched = watched.value_or(record->Watched);
        record->Sleeps = sleeps.value_or(record->Sleeps);
        ++changes_;
    }
    // Read without mu: only holders of diskMu change the records.
    if (const auto ec = save(current_, encodeSiteFile(it->second.memory)))
        return {boost::system::in_place_error, ec.message()};
    return true;
}

std::map<std::string, DeviceMarks, std::less<>> Sites::Marks() const {
    std::lock_guard lk(mu);
    auto marks = pendingMarks_;
    if (const auto it = visits_.find(current_); it != visits_.end())
        for (const auto& d : it->second.memory.Devices)
            if (d.Watched || d.Sleeps) marks[keyOf(d)] = {d.Watched, d.Sleeps};
    return marks;
}

std::vector<WatchEvent> Sites::AddEvents(std::vector<WatchEvent> events, WallTime now) {
    std::lock_guard disk(diskMu);
    const auto it = visits_.find(current_);
    std::vector<WatchEvent> added;
    {
        std::lock_guard lk(mu);
        auto& log = it == visits_.end() ? unplaced_ : it->second.events;
        for (auto& e : events) added.push_back(log.add(std::move(e), now));
    }
    if (it != visits_.end()) (void)saveEvents(current_, it->second, added); // kept in the program; the next save tries again
    return added;
}

std::vector<WatchEvent> Sites::EventsAfter(std::uint64_t id, std::size_t limit) const {
    std::lock_guard lk(mu);
    const auto it = visits_.find(current_);
    return (it == visits_.end() ? unplaced_ : it->second.events).after(id, limit);
}

std::uint64_t Sites::NextEventId() const {
    std::lock_guard lk(mu);
    const auto it = visits_.find(current_);
    return (it == visits_.end() ? unplaced_ : it->second.events).nextId();
}

std::pair<std::string, std::string> Sites::EventsCsv() const {
    std::lock_guard lk(mu);
    const auto it = visits_.find(current_);
    if (it == visits_.end()) return {eventsCsv(unplaced_), ""};
    const auto& m = it->second.memory;
    return {eventsCsv(it->second.events), m.Given.empty() ? m.Name : m.Given};
}

VisitEvents Sites::EventsOfVisit(std::size_t most) const {
    std::lock_guard lk(mu);
    VisitEvents out;
    const auto it = visits_.find(current_);
    if (it == visits_.end()) return out;
    const auto& events = it->second.events.events();
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->Time < it->second.since) continue;
        if (out.newest.size() < most) out.newest.push_back(*e);
        else ++out.more;
    }
    return out;
}

std::uint64_t Sites::Changes() const {
    std::lock_guard lk(mu);
    return changes_;
}

// Only a device heard on this visit is news, and only one not heard is told
// by when the memory last heard it at its address (a neighbour-table entry
// left at an address that its device has left tells nothing of it). Devices
// of an earlier site of this run count as not heard.
SiteFacts Sites::factsOf(const visit& v, const Device& d) {
    SiteFacts facts;
    const auto kept = v.memoryIndex.find(d.MAC, d.IP);
    if (kept) facts.firstSeen = v.memory.Devices[*kept].FirstSeen;
    if (unheardSince(d, v.since)) {
        if (kept && v.memory.Devices[*kept].IP == d.IP) facts.lastHeard = v.memory.Devices[*kept].LastSeen;
        return facts;
    }
    if (v.lastVisit) facts.change = changeOf(v.baseline, v.baselineIndex, d);
    if (const auto at = rememberedFor(v.memory.Devices, v.memoryIndex, d, v.since)) {
        const auto& r = v.memory.Devices[*at];
        facts.remembered = Announcement{*r.Announced, r.AnnouncedBy};
    }
    return facts;
}

SiteView Sites::View(const std::vector<Device>& listed) const {
    SiteView view;
    view.devices.resize(listed.size());
    std::lock_guard lk(mu);
    const auto it = visits_.find(current_);
    if (it == visits_.end()) return view;
    const auto& v = it->second;
    for (std::size_t i = 0; i < listed.size(); ++i) view.devices[i] = factsOf(v, listed[i]);
    SiteSummary s{v.memory.Given.empty() ? v.memory.Name : v.memory.Given, v.lastVisit, {}, {}, v.memory.Given};
    for (std::size_t i = 0; i < v.baseline.size(); ++i) {
        if (v.heard[i]) continue;
        auto& list = !v.deepScanned && deepOnly(v.baseline[i]) ? s.unchecked : s.missing;
        list.push_back(v.baseline[i]);
    }
    for (auto* list : {&s.missing, &s.unchecked})
        std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return ipLess(a.IP, b.IP); });
    view.site = std::move(s);
    return view;
}

} // namespace qm
