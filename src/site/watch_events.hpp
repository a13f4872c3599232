// The watch's events of one site: what changed when (a device online, late,
// offline, asleep, new or moved; the watch paused or resumed), kept in a
// bounded log with ids that keep ascending across restarts. Pure: the record,
// the log and its bound, its file form, its JSON and its CSV. Not locked: the
// owner keeps one log per site under its own lock.
#pragma once

#include "base/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using WallTime = std::chrono::system_clock::time_point;

enum class EventKind { online, late, offline, asleep, added, moved, paused, resumed };

// "online", "late", "offline", "asleep", "new", "moved", "paused", "resumed".
std::string_view kindText(EventKind k);
std::optional<EventKind> kindOf(std::string_view text);

// Whether events of this kind are about one device (all but "paused" and
// "resumed", which are about the watch).
bool isDeviceEvent(EventKind k);

struct WatchEvent {
    std::uint64_t Id = 0; // given by the log
    WallTime Time{};      // kept to the millisecond, as the file holds it
    EventKind Kind = EventKind::online;
    std::string IP;   // device events only
    std::string Key;  // the device's MAC, else its address
    std::string Name; // the device's name at the time; may be empty
    bool Muted = false;

    bool operator==(const WatchEvent&) const = default;
};

// The bound: an event is kept while it is one of the newest maxEvents and no
// older than eventsKeptFor. So the log holds the last 90 days, or the newest
// 10,000 events when those 90 days hold more; the oldest go first.
inline constexpr std::size_t maxEvents = 10000;
inline constexpr auto eventsKeptFor = std::chrono::days(90);

// The most events one answer of `after` holds.
inline constexpr std::size_t eventsPerAnswer = 500;

class EventLog {
public:
    EventLog() = default;

    // An empty log whose first event takes the id `nextId`: a log started
    // over keeps its ids ascending.
    static EventLog startingAt(std::uint64_t nextId);

    // Takes the next id, the time to the millisecond, then applies the bound
    // at `now`. Returns the event as kept.
    WatchEvent add(WatchEvent e, WallTime now);

    // Drops what the bound no longer keeps at `now`.
    void prune(WallTime now);

    // The first `limit` events with an id above `id`, in ascending id: a
    // reader that asks again with the last id it got, while an answer comes
    // full, misses none.
    std::vector<WatchEvent> after(std::uint64_t id, std::size_t limit = eventsPerAnswer) const;

    const std::deque<WatchEvent>& events() const { return events_; }
    std::uint64_t nextId() const { return nextId_; }

    // ---- the file ----
    // JSON lines: a first line {"version":1,"nextId":N}, then one compact
    // event per line in ascending id, {"id","time" (milliseconds since 1970),
    // "kind","ip","key","name","muted"}, empty texts and a false "muted" left
    // out. A writer may append eventLine(e) for each new event and rewrite the
    // whole file (fileText) now and then.
    std::string fileText() const;

    // What can be read of a file: every line that is an event, whatever
    // lines around it are broken (a file cut short loses only its last line).
    // A line is an event when it has a positive integer "id" below 2^53 (the
    // page's numbers hold those exactly), a "time" in milliseconds since 1970
    // and a known "kind"; other members of the wrong type are skipped. Events are put in id order, a repeated id read once, and the
    // bound applied at `now`. The next id follows the highest id read and the
    // first line's "nextId", so ids never go back even when every event aged
    // out.
    static EventLog read(std::string_view text, WallTime now);

private:
    std::deque<WatchEvent> events_; // ascending id
    std::uint64_t nextId_ = 1;
};

// One line of the file: the event as compact JSON, and "\n".
std::string eventLine(const WatchEvent& e);

// {"id","time","kind","ip","key","name","muted"}, with "ip", "key" and "name"
// left out for "paused" and "resumed"; "time" as rfc3339Nano.
void writeJson(JsonOut& out, const WatchEvent& e);

// The answer of the events route: {"events":[...]}.
std::string eventsAnswer(const std::vector<WatchEvent>& events);

// The log as CSV the way the page writes its device list: a byte order mark,
// the header row "Time","Event","Name","IP","MAC or address","Muted", rows
// joined by CRLF with none after the last; a cell that starts with = + - @,
// a tab or CR gets a leading apostrophe, one that holds a quote, comma or
// line break is quoted with its quotes doubled. "Time" as in the JSON,
// "Muted" "yes" or empty.
std::string eventsCsv(const EventLog& log);

} // namespace qm
