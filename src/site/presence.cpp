#include "site/presence.hpp"

#include "devices/devices.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace qm {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

WallTime toMillis(WallTime t) { return std::chrono::floor<milliseconds>(t); }

constexpr EventKind eventOf(PresenceState s) {
    switch (s) {
    case PresenceState::online: return EventKind::online;
    case PresenceState::late: return EventKind::late;
    case PresenceState::offline: return EventKind::offline;
    case PresenceState::asleep: return EventKind::asleep;
    }
    return EventKind::online;
}

std::optional<EventKind> moveTo(PresenceRecord& r, PresenceState s, const Moment& now) {
    if (r.State == s) return std::nullopt;
    r.State = s;
    r.Since = toMillis(now.wall);
    return eventOf(s);
}

// Where a device that stopped answering ends: asleep while a sleeper's
// silence is young, else offline.
PresenceState silentState(const PresenceRecord& r, SteadyTime now) {
    return r.Sleeps && now - r.SilentSince < sleepGrace ? PresenceState::asleep : PresenceState::offline;
}

} // namespace

std::string_view stateText(PresenceState s) { return kindText(eventOf(s)); }

std::chrono::seconds intervalOf(const PresenceRecord& r) { return r.Watched ? watchedInterval : otherInterval; }

std::optional<SteadyTime> earliestRegular(const PresenceRecord& r) {
    if (!r.Slot) return std::nullopt;
    return *r.Slot + r.Tries * intervalOf(r);
}

std::optional<EventKind> applyOutcome(PresenceRecord& r, const CheckOutcome& outcome, bool retry, const Moment& now) {
    const auto sent = r.LastCheck.value_or(now.steady);
    r.NextDue = earliestRegular(r).value_or(now.steady);
    if (outcome.life) {
        if (outcome.rtt) r.Rtt = outcome.rtt;
        r.Misses = 0;
        r.RetriesLeft = 0;
        r.LastLife = now.steady;
        return moveTo(r, PresenceState::online, now);
    }
    if (retry) {
        if (--r.RetriesLeft > 0) {
            r.NextDue = sent + retryGap;
            return std::nullopt;
        }
        r.RetriesLeft = 0;
        return moveTo(r, silentState(r, now.steady), now);
    }
    if (r.Misses++ == 0) r.SilentSince = sent;
    switch (r.State) {
    case PresenceState::online: return moveTo(r, PresenceState::late, now);
    case PresenceState::late:
        if (r.Misses >= missesToOffline) {
            r.RetriesLeft = quickRetries;
            r.NextDue = sent + retryGap;
        }
        return std::nullopt;
    case PresenceState::asleep: return moveTo(r, silentState(r, now.steady), now);
    case PresenceState::offline: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<EventKind> applyHeard(PresenceRecord& r, const Moment& now) {
    r.Misses = 0;
    r.LastLife = now.steady;
    if (r.RetriesLeft > 0) {
        r.RetriesLeft = 0;
        r.NextDue = earliestRegular(r).value_or(now.steady);
    }
    return moveTo(r, PresenceState::online, now);
}

bool looksLikeOutage(std::size_t watchedMisses, std::size_t answering, std::size_t answered) {
    return answered == 0 && watchedMisses >= 3 && 2 * watchedMisses > answering;
}

bool isClockJump(const Moment& last, const Moment& now) {
    const auto most = 2 * roundInterval;
    const auto wall = now.wall - last.wall;
    return now.steady - last.steady > most || wall > most || wall < -most;
}

// ---- the watch -----------------------------------------------------------------

Watch::Watch(Moment on) : on_(on), lastTick_(on) {}

std::uint64_t Watch::roundAt(SteadyTime t) const {
    if (t <= on_.steady) return 0;
    return static_cast<std::uint64_t>((t - on_.steady) / roundInterval);
}

SteadyTime Watch::roundStart(std::uint64_t round) const {
    return on_.steady + static_cast<SteadyTime::rep>(round) * std::chrono::duration_cast<SteadyTime::duration>(roundInterval);
}

bool Watch::eligible(const PresenceRecord& r) const { return networkUp_ && (!paused_ || r.Watched); }

bool Watch::isOut(std::string_view key) const { return inFlight_.find(key) != inFlight_.end(); }

// Whether a sign of life came after a try sent at `sent`.
bool Watch::heardSince(const PresenceRecord& r, SteadyTime sent) { return r.LastLife > sent; }

// A round is complete when none of its checks is out and none of its devices
// still waits to be checked.
bool Watch::roundComplete(SteadyTime now) const {
    for (const auto& [key, f] : inFlight_)
        if (!f.orphan && f.epoch == epoch_ && f.round == round_) return false;
    for (const auto& [key, r] : records_)
        if (r.RetriesLeft == 0 && r.NextDue <= now && eligible(r) && !isOut(key)) return false;
    return true;
}

// The round after now, with the fewest of the other devices due in it of
// the rounds of one interval; counted into `load`.
SteadyTime Watch::spread(Load& load, SteadyTime now) const {
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    ++load[static_cast<std::size_t>(least)];
    return roundStart(roundAt(now) + 1 + static_cast<std::uint64_t>(least));
}

Watch::Load Watch::loadAfter(SteadyTime now) const {
    Load load{};
    const auto next = roundAt(now) + 1;
    for (const auto& [key, r] : records_) {
        if (r.Watched || r.RetriesLeft > 0 || r.NextDue < roundStart(next)) continue;
        if (const auto k = roundAt(r.NextDue) - next; k < load.size()) ++load[k];
    }
    return load;
}

// When a device is next due once it starts afresh: watched ones next round,
// the others spread, neither before the cap allows.
SteadyTime Watch::freshDue(const PresenceRecord& r, Load& load, SteadyTime now) const {
    const auto wanted = r.Watched ? roundStart(roundAt(now) + 1) : spread(load, now);
    return std::max(wanted, earliestRegular(r).value_or(wanted));
}

void Watch::sync(const std::vector<WatchedDevice>& live, Moment now) {
    auto load = loadAfter(now.steady);
    std::set<std::string_view> listed;
    for (const auto& d : live) {
        listed.insert(d.key);
        auto [it, fresh] = records_.try_emplace(d.key);
        auto& r = it->second;
        r.IP = d.ip;
        r.Name = d.name;
        if (fresh) {
            r.Watched = d.watched;
            r.Sleeps = d.sleeps;
            r.Since = toMillis(now.wall);
            r.LastLife = now.steady;
            r.NextDue = freshDue(r, load, now.steady);
            ++changes_;
            continue;
        }
        if (r.Watched == d.watched && r.Sleeps == d.sleeps) continue;
        const bool cadence = r.Watched != d.watched;
        r.Watched = d.watched;
        r.Sleeps = d.sleeps;
        ++changes_;
        if (cadence && r.RetriesLeft == 0 && !isOut(it->first)) r.NextDue = freshDue(r, load, now.steady);
    }
    for (auto it = records_.begin(); it != records_.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        if (const auto out = inFlight_.find(it->first); out != inFlight_.end()) out->second.orphan = true;
        std::erase(held_, it->first);
        it = records_.erase(it);
        ++changes_;
    }
}

std::vector<WatchEvent> Watch::tick(Moment now, bool networkUp) {
    std::vector<WatchEvent> events;
    if (isClockJump(lastTick_, now)) restartCounts(now);
    lastTick_ = now;
    networkUp_ = networkUp;
    if (!networkUp && !paused_) pause(now, events);

    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        if (now.steady - it->second.sent < presenceCheckDeadline) {
            ++it;
            continue;
        }
        const auto key = it->first;
        const auto f = it->second;
        it = inFlight_.erase(it);
        outcome(key, f, CheckOutcome::missed(), now, events);
    }

    for (auto& [key, r] : records_)
        if (r.MutedUntil && *r.MutedUntil <= now.wall) {
            r.MutedUntil.reset();
            ++changes_;
        }
    if (siteMutedUntil_ && *siteMutedUntil_ <= now.wall) unmuteSite();

    if (const auto round = roundAt(now.steady); round != round_) {
        if (!judged_) judgeRound(now, events);
        round_ = round;
        judged_ = false;
        roundMisses_ = 0;
        roundAnswers_ = 0;
        held_.clear();
    }
    if (!judged_ && roundComplete(now.steady)) judgeRound(now, events);
    return events;
}

std::vector<CheckOrder> Watch::due(Moment now) {
    if (inFlight_.size() >= maxChecksInFlight) return {};
    // Quick retries first, as their timing makes the promise; then watched
    // devices; then the longest waiting.
    std::vector<std::tuple<int, SteadyTime, const std::string*>> ready;
    for (const auto& [key, r] : records_)
        if (r.NextDue <= now.steady && eligible(r) && !isOut(key))
            ready.emplace_back(r.RetriesLeft > 0 ? 0 : r.Watched ? 1 : 2, r.NextDue, &key);
    const auto count = std::min(ready.size(), maxChecksInFlight - inFlight_.size());
    std::partial_sort(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(count), ready.end(),
                      [](const auto& a, const auto& b) {
                          return std::tie(std::get<0>(a), std::get<1>(a), *std::get<2>(a)) <
                                 std::tie(std::get<0>(b), std::get<1>(b), *std::get<2>(b));
                      });

    std::vector<CheckOrder> orders;
    orders.reserve(count);
    const auto round = roundAt(now.steady);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& key = *std::get<2>(ready[i]);
        auto& r = records_.find(key)->second;
        const bool retry = r.RetriesLeft > 0;
        orders.push_back({key, r.IP, r.LastCheck, retry});
        r.LastCheck = now.steady;
        Flight f{now.steady, epoch_, std::nullopt, retry, false};
        if (retry) {
            ++r.Tries;
        } else {
            r.Slot = roundStart(round);
            r.Tries = 1;
            if (round == round_ && !judged_) f.round = round;
        }
        inFlight_.emplace(key, f);
    }
    return orders;
}

std::vector<WatchEvent> Watch::heard(std::string_view key, Moment now) {
    const auto it = records_.find(key);
    if (paused_ || it == records_.end()) return {};
    const auto kind = applyHeard(it->second, now);
    if (!kind) return {};
    ++changes_;
    return {event(*kind, &it->first, &it->second, now.wall)};
}

std::vector<WatchEvent> Watch::checked(std::string_view key, const CheckOutcome& o, Moment now) {
    const auto it = inFlight_.find(key);
    if (it == inFlight_.end()) return {};
    const auto device = it->first;
    const auto f = it->second;
    inFlight_.erase(it);
    std::vector<WatchEvent> events;
    outcome(device, f, o, now, events);
    if (!judged_ && roundComplete(now.steady)) judgeRound(now, events);
    return events;
}

void Watch::outcome(const std::string& key, const Flight& f, const CheckOutcome& o, Moment now,
                    std::vector<WatchEvent>& events) {
    if (f.orphan || f.epoch != epoch_) return;
    const auto it = records_.find(key);
    if (it == records_.end()) return;
    auto& r = it->second;
    // Heard from since the check went: its miss says nothing.
    if (!o.life && heardSince(r, f.sent)) {
        r.NextDue = earliestRegular(r).value_or(now.steady);
        return;
    }
    const bool member = f.round == round_ && !judged_;
    if (member && !o.life && r.Watched && r.State != PresenceState::offline) ++roundMisses_;
    if (member && o.life) ++roundAnswers_;
    // While paused, and for a round's misses until it is judged, nothing
    // changes but when the device is due next.
    if (paused_ || (member && !o.life)) {
        r.NextDue = earliestRegular(r).value_or(now.steady);
        if (!paused_) held_.push_back(key);
        return;
    }
    apply(key, r, o, f.retry, now, events);
}

void Watch::apply(const std::string& key, PresenceRecord& r, const CheckOutcome& o, bool retry, Moment now,
                  std::vector<WatchEvent>& events) {
    const auto rtt = r.Rtt;
    if (const auto kind = applyOutcome(r, o, retry, now)) {
        events.push_back(event(*kind, &key, &r, now.wall));
        ++changes_;
    } else if (r.Rtt != rtt) {
        ++changes_;
    }
}

void Watch::judgeRound(Moment now, std::vector<WatchEvent>& events) {
    judged_ = true;
    std::size_t answering = 0;
    for (const auto& [key, r] : records_)
        if (r.Watched && r.State != PresenceState::offline) ++answering;
    const bool outage = looksLikeOutage(roundMisses_, answering, roundAnswers_);
    if (paused_) {
        if (outage || !networkUp_) return;
        paused_ = false;
        ++changes_;
        events.push_back(event(EventKind::resumed, nullptr, nullptr, now.wall));
        restartCounts(now);
        return;
    }
    if (outage) {
        pause(now, events);
        return;
    }
    for (const auto& key : held_)
        if (const auto it = records_.find(key); it != records_.end() && !heardSince(it->second, *it->second.LastCheck))
            apply(key, it->second, CheckOutcome::missed(), false, now, events);
    held_.clear();
}

void Watch::pause(Moment now, std::vector<WatchEvent>& events) {
    paused_ = true;
    judged_ = true;
    held_.clear();
    ++epoch_;
    ++changes_;
    for (auto& [key, r] : records_)
        if (r.RetriesLeft > 0) {
            r.RetriesLeft = 0;
            r.NextDue = earliestRegular(r).value_or(now.steady);
        }
    events.push_back(event(EventKind::paused, nullptr, nullptr, now.wall));
}

void Watch::restartCounts(Moment now) {
    ++epoch_;
    judged_ = true;
    held_.clear();
    Load load{};
    for (auto& [key, r] : records_) {
        r.Misses = 0;
        r.RetriesLeft = 0;
        r.NextDue = freshDue(r, load, now.steady);
    }
}

WatchEvent Watch::event(EventKind kind, const std::string* key, const PresenceRecord* r, WallTime now) const {
    WatchEvent e{0, toMillis(now), kind, "", "", "", siteMuted(now)};
    if (key && r) {
        e.IP = r->IP;
        e.Key = *key;
        e.Name = r->Name;
        e.Muted = e.Muted || (r->MutedUntil && now < *r->MutedUntil);
    }
    return e;
}

bool Watch::siteMuted(WallTime now) const { return siteMutedUntil_ && now < *siteMutedUntil_; }

SteadyTime Watch::nextWake(const Moment& now) const {
    auto wake = roundStart(roundAt(now.steady) + 1);
    for (const auto& [key, r] : records_)
        if (r.NextDue > now.steady && eligible(r) && !isOut(key)) wake = std::min(wake, r.NextDue);
    for (const auto& [key, f] : inFlight_) wake = std::min(wake, f.sent + presenceCheckDeadline);
    const auto muteEnd = [&](const std::optional<WallTime>& until) {
        if (until && *until > now.wall)
            wake = std::min(wake, now.steady + std::chrono::duration_cast<SteadyTime::duration>(*until - now.wall));
    };
    muteEnd(siteMutedUntil_);
    for (const auto& [key, r] : records_) muteEnd(r.MutedUntil);
    return wake;
}

// ---- mutes ---------------------------------------------------------------------

namespace {

bool isMuteLength(std::chrono::minutes length) {
    return std::find(muteLengths.begin(), muteLengths.end(), length) != muteLengths.end();
}

WallTime muteEnd(WallTime now, std::chrono::minutes length) { return std::chrono::floor<seconds>(now + length); }

} // namespace

bool Watch::muteDevice(std::string_view key, std::chrono::minutes length, WallTime now) {
    const auto it = records_.find(key);
    if (it == records_.end() || !isMuteLength(length)) return false;
    it->second.MutedUntil = muteEnd(now, length);
    ++changes_;
    return true;
}

bool Watch::unmuteDevice(std::string_view key) {
    const auto it = records_.find(key);
    if (it == records_.end()) return false;
    if (it->second.MutedUntil) ++changes_;
    it->second.MutedUntil.reset();
    return true;
}

bool Watch::muteSite(std::chrono::minutes length, WallTime now) {
    if (!isMuteLength(length)) return false;
    siteMutedUntil_ = muteEnd(now, length);
    ++changes_;
    return true;
}

void Watch::unmuteSite() {
    if (siteMutedUntil_) ++changes_;
    siteMutedUntil_.reset();
}

// ---- reading it ----------------------------------------------------------------

const PresenceRecord* Watch::find(std::string_view key) const {
    const auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

PresenceCounts Watch::counts() const {
    PresenceCounts c;
    for (const auto& [key, r] : records_) {
        switch (r.State) {
        case PresenceState::online: ++c.online; break;
        case PresenceState::late: ++c.late; break;
        case PresenceState::offline: ++c.offline; break;
        case PresenceState::asleep: ++c.asleep; break;
        }
    }
    return c;
}

void writeJson(JsonOut& out, const PresenceRecord& r) {
    out.beginObject().member("state", stateText(r.State)).member("since", rfc3339Nano(r.Since));
    out.member("watched", r.Watched).member("sleeps", r.Sleeps);
    if (r.Rtt) out.member("rtt", static_cast<std::int64_t>(r.Rtt->count()));
    if (r.MutedUntil) out.member("mutedUntil", rfc3339Seconds(*r.MutedUntil));
    out.endObject();
}

void writeJson(JsonOut& out, const Watch& w) {
    const auto c = w.counts();
    out.beginObject().member("on", true).member("paused", w.paused()).member("since", rfc3339Seconds(w.since()));
    out.member("online", static_cast<std::int64_t>(c.online)).member("late", static_cast<std::int64_t>(c.late));
    out.member("offline", static_cast<std::int64_t>(c.offline)).member("asleep", static_cast<std::int64_t>(c.asleep));
    out.key("mutedUntil");
    if (const auto until = w.siteMutedUntil()) out.value(rfc3339Seconds(*until));
    else out.null();
    out.endObject();
}

} // namespace qm
