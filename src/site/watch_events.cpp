#include "site/watch_events.hpp"

#include "base/json_read.hpp"
#include "devices/devices.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qm {

namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr std::array<std::pair<EventKind, std::string_view>, 8> kindTexts{{
    {EventKind::online, "online"},
    {EventKind::late, "late"},
    {EventKind::offline, "offline"},
    {EventKind::asleep, "asleep"},
    {EventKind::added, "new"},
    {EventKind::moved, "moved"},
    {EventKind::paused, "paused"},
    {EventKind::resumed, "resumed"},
}};

// Ids stay below 2^53, the largest integer that the page's numbers hold
// exactly.
constexpr std::uint64_t maxEventId = (std::uint64_t(1) << 53) - 1;

// The latest time the clock's own unit can hold, in the file's unit.
constexpr std::int64_t maxMillis = std::chrono::duration_cast<milliseconds>(WallTime::duration::max()).count();

WallTime toMillis(WallTime t) { return std::chrono::floor<milliseconds>(t); }
std::int64_t millisOf(WallTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

} // namespace

std::string_view kindText(EventKind k) {
    for (const auto& [kind, text] : kindTexts)
        if (kind == k) return text;
    return {};
}

std::optional<EventKind> kindOf(std::string_view text) {
    for (const auto& [kind, name] : kindTexts)
        if (name == text) return kind;
    return std::nullopt;
}

bool isDeviceEvent(EventKind k) { return k != EventKind::paused && k != EventKind::resumed; }

// ---- the log -------------------------------------------------------------------

namespace {

// An event of the watch names no device, whatever it was given.
WatchEvent normalised(WatchEvent e) {
    e.Time = toMillis(e.Time);
    if (!isDeviceEvent(e.Kind)) {
        e.IP.clear();
        e.Key.clear();
        e.Name.clear();
    }
    return e;
}

} // namespace

EventLog EventLog::startingAt(std::uint64_t nextId) {
    EventLog log;
    log.nextId_ = std::clamp<std::uint64_t>(nextId, 1, maxEventId + 1);
    return log;
}

WatchEvent EventLog::add(WatchEvent e, WallTime now) {
    e = normalised(std::move(e));
    e.Id = nextId_++;
    events_.push_back(e);
    prune(now);
    return e;
}

void EventLog::prune(WallTime now) {
    // Times follow the wall clock, which may have been set back: an old time
    // can stand behind newer ones, so every event is looked at.
    const auto oldest = now - eventsKeptFor;
    std::erase_if(events_, [&](const WatchEvent& e) { return e.Time < oldest; });
    while (events_.size() > maxEvents) events_.pop_front();
}

std::vector<WatchEvent> EventLog::after(std::uint64_t id, std::size_t limit) const {
    auto from = std::upper_bound(events_.begin(), events_.end(), id,
                                 [](std::uint64_t v, const WatchEvent& e) { return v < e.Id; });
    const auto count = std::min<std::size_t>(limit, static_cast<std::size_t>(events_.end() - from));
    return {from, from + static_cast<std::ptrdiff_t>(count)};
}

// ---- the file ------------------------------------------------------------------

namespace {

// A positive integer up to `most`.
std::optional<std::uint64_t> readCount(const json::object& o, std::string_view key, std::uint64_t most) {
    const auto* v = o.if_contains(key);
    if (v && v->is_int64() && v->get_int64() > 0 && std::uint64_t(v->get_int64()) <= most)
        return std::uint64_t(v->get_int64());
    if (v && v->is_uint64() && v->get_uint64() > 0 && v->get_uint64() <= most) return v->get_uint64();
    return std::nullopt;
}

std::optional<WallTime> readTime(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v && v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= maxMillis)
        return WallTime(milliseconds(v->get_int64()));
    return std::nullopt;
}

std::optional<WatchEvent> readEvent(const json::object& o) {
    const auto id = readCount(o, "id", maxEventId);
    const auto time = readTime(o, "time");
    const auto* kind = o.if_contains("kind");
    if (!id || !time || !kind || !kind->is_string()) return std::nullopt;
    const auto k = kindOf(kind->get_string());
    if (!k) return std::nullopt;
    WatchEvent e{*id, *time, *k, "", "", "", false};
    readText(o, "ip", e.IP);
    readText(o, "key", e.Key);
    readText(o, "name", e.Name);
    if (const auto* muted = o.if_contains("muted"); muted && muted->is_bool()) e.Muted = muted->get_bool();
    return normalised(std::move(e));
}

} // namespace

std::string eventLine(const WatchEvent& e) {
    JsonOut out;
    out.beginObject().member("id", static_cast<std::int64_t>(e.Id)).member("time", millisOf(e.Time));
    out.member("kind", kindText(e.Kind));
    optionalMember(out, "ip", e.IP);
    optionalMember(out, "key", e.Key);
    optionalMember(out, "name", e.Name);
    if (e.Muted) out.member("muted", true);
    out.endObject();
    return out.take() + '\n';
}

std::string EventLog::fileText() const {
    JsonOut head;
    head.beginObject().member("version", 1).member("nextId", static_cast<std::int64_t>(nextId_)).endObject();
    std::string text = head.take() + '\n';
    text.reserve(text.size() + events_.size() * 120);
    for (const auto& e : events_) text += eventLine(e);
    return text;
}

EventLog EventLog::read(std::string_view text, WallTime now) {
    EventLog log;
    std::vector<WatchEvent> read;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto v = readJsonLeniently(line);
        if (!v || !v->is_object()) continue;
        if (const auto next = readCount(v->get_object(), "nextId", maxEventId + 1))
            log.nextId_ = std::max(log.nextId_, *next);
        if (auto e = readEvent(v->get_object())) read.push_back(std::move(*e));
    }
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    const auto repeated = std::unique(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.Id == b.Id; });
    read.erase(repeated, read.end());
    if (!read.empty()) log.nextId_ = std::max(log.nextId_, read.back().Id + 1);
    log.events_.assign(std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    log.prune(now);
    return log;
}

// ---- JSON and CSV --------------------------------------------------------------

void writeJson(JsonOut& out, const WatchEvent& e) {
    out.beginObject().member("id", static_cast<std::int64_t>(e.Id)).member("time", rfc3339Nano(e.Time));
    out.member("kind", kindText(e.Kind));
    if (isDeviceEvent(e.Kind)) out.member("ip", e.IP).member("key", e.Key).member("name", e.Name);
    out.member("muted", e.Muted).endObject();
}

std::string eventsAnswer(const std::vector<WatchEvent>& events) {
    JsonOut out;
    out.reserve(32 + events.size() * 160);
    out.beginObject().key("events").beginArray();
    for (const auto& e : events) writeJson(out, e);
    out.endArray().endObject();
    return out.take();
}

namespace {

// A formula character first would make a spreadsheet run the cell, and a
// separator, quote or line break would end it.
void appendCsvCell(std::string& out, std::string_view v) {
    std::string cell;
    if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) cell = "'";
    cell += v;
    if (cell.find_first_of("\",\n\r") == std::string::npos) {
        out += cell;
        return;
    }
    out += '"';
    for (const char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void appendCsvRow(std::string& out, std::initializer_list<std::string_view> cells) {
    bool first = true;
    for (const auto cell : cells) {
        if (!first) out += ',';
        first = false;
        appendCsvCell(out, cell);
    }
}

} // namespace

std::string eventsCsv(const EventLog& log) {
    std::string out = "\xEF\xBB\xBF";
    out.reserve(64 + log.events().size() * 100);
    appendCsvRow(out, {"Time", "Event", "Name", "IP", "MAC or address", "Muted"});
    for (const auto& e : log.events()) {
        out += "\r\n";
        appendCsvRow(out, {rfc3339Nano(e.Time), kindText(e.Kind), e.Name, e.IP, e.Key, e.Muted ? "yes" : ""});
    }
    return out;
}

} // namespace qm
