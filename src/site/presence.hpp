// The watch: while it is on, every live device is checked now and then for a
// sign of life, and the outcomes move each device between "online", "late",
// "offline" and "asleep". Pure: time comes in as arguments (steady time for
// the cadence, wall time for what is shown and for mutes), nothing is sent
// and nothing read. The Watch decides which device to check when, what each
// outcome does, when the whole watch pauses and resumes, and which events
// follow; its owner runs the checks, keeps the events in the site's EventLog
// (watch_events.hpp) and holds its own lock around every call.
//
// The cadence. Checks go in rounds of roundInterval, counted from when the
// watch was turned on: a watched device (marked by the user) is due every
// round, any other once every 6 rounds, the others spread over the rounds.
// One check that misses makes a device "late"; after missesToOffline misses
// in a row, quickRetries more tries follow, each retryGap after the one
// before, and when they miss too the device is "offline" ("asleep" instead
// for a device that may sleep, until sleepGrace after its first miss). Its
// first sign of life makes it "online": an answered check, or a datagram
// heard from it, which sends nothing. So a watched device is late at most one round
// and a check's time after it went silent and offline at most 3 rounds and 3
// tries later (under 35 s); any other device offline at most 3 minutes and 3
// tries later (under 3.5 minutes).
//
// The traffic cap. A device gets one try per interval of its cadence (6 a
// minute for a watched device, 1 for another): its regular checks are due
// at most once a round (or once every 6 rounds), and every quick retry takes
// the place of the device's next regular check, so the retries move tries
// earlier but never add any. Sent when due, no minute holds more than 6 (or
// 1) regular checks, and any n minutes hold at most 6n + 2 (or n + 2) tries,
// retries included. A device due while maxChecksInFlight checks are out
// waits for one of them to end.
//
// No false alarms. The regular checks that a round sends are judged
// together when the last of them has ended (or the next round begins):
// when more than half of the watched devices that were not offline
// missed, at least 3 did, and no check of the round answered, the round is
// taken for a fault of this computer's network (a device that answered
// proves the network works: most of a site's devices losing power at once,
// a rack, is an outage of theirs to tell). So is a tick that says the network is down. Either
// pauses the watch: one "paused" event, the round's misses forgotten and the
// quick retries under way dropped, so no device changes because of it. While
// paused only watched devices are checked, and only while the network is up,
// changing nothing; the first round after which the network is up and the
// rule no longer holds resumes the watch ("resumed"), at most 2 rounds after
// the network is back. Misses of a round are applied only once the round is
// judged; a quick retry is not part of a round and applies at once.
//
// Counts start again (misses, retries, silence; the states stay) on resume
// and when more than two rounds pass between ticks on either clock (the
// computer slept, or its wall clock was set): the devices are then checked
// afresh, watched ones in the next round, the others spread over a minute.
#pragma once

#include "base/json.hpp"
#include "site/watch_events.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using SteadyTime = std::chrono::steady_clock::time_point;

// One moment on both clocks: steady for the cadence, wall for what is shown.
struct Moment {
    SteadyTime steady;
    WallTime wall;
};

enum class PresenceState { online, late, offline, asleep };

// "online", "late", "offline", "asleep".
std::string_view stateText(PresenceState s);

inline constexpr std::chrono::seconds roundInterval{10};
inline constexpr std::chrono::seconds watchedInterval = roundInterval;
inline constexpr std::chrono::seconds otherInterval{60};
inline constexpr int missesToOffline = 3;
inline constexpr int quickRetries = 2;
inline constexpr std::chrono::seconds retryGap{1};
inline constexpr std::chrono::minutes sleepGrace{15};
inline constexpr std::size_t maxChecksInFlight = 64;
// A check not reported by then counts as a miss, so that a lost outcome
// cannot hold a round open or a device unchecked.
inline constexpr std::chrono::seconds presenceCheckDeadline{5};
inline constexpr std::array<std::chrono::minutes, 3> muteLengths{std::chrono::minutes(15), std::chrono::minutes(60),
                                                                 std::chrono::minutes(240)};

struct PresenceRecord {
    std::string IP;
    std::string Name;
    bool Watched = false; // marked by the user: checked every round
    bool Sleeps = false;  // marked "may sleep"
    PresenceState State = PresenceState::online;
    WallTime Since{};                          // the last change of State, to the millisecond
    int Misses = 0;                            // regular checks missed in a row
    int RetriesLeft = 0;                       // quick retries to go; while above 0, NextDue is the next one's
    std::optional<SteadyTime> LastCheck;       // when its last try was sent
    SteadyTime NextDue{};                      // when its next try is due
    SteadyTime SilentSince{};                  // with misses: when the first of them was sent
    SteadyTime LastLife{};                     // its last sign of life
    std::optional<std::chrono::milliseconds> Rtt; // of its last answer that was timed
    std::optional<WallTime> MutedUntil;        // to the second
    std::optional<SteadyTime> Slot;            // the start of the round its last regular check went in
    int Tries = 0;                             // tries sent since, that check included
};

// A check's outcome: a sign of life, timed or not, or a miss.
struct CheckOutcome {
    bool life = false;
    std::optional<std::chrono::milliseconds> rtt; // with a life that was timed

    static CheckOutcome answered(std::optional<std::chrono::milliseconds> rtt = std::nullopt) { return {true, rtt}; }
    static CheckOutcome missed() { return {}; }
};

// The interval of a device's cadence.
std::chrono::seconds intervalOf(const PresenceRecord& r);

// The earliest time the traffic cap lets the device's next regular check
// go: one interval per try since its last regular check's round. Nothing
// before its first check.
std::optional<SteadyTime> earliestRegular(const PresenceRecord& r);

// What one outcome does to a device, and the event it makes, if any (with
// Since moved to now). `retry` says whether the try was a quick retry; the
// try was sent at r.LastCheck. Sets the next due time: the next quick retry,
// or the next regular check the cap allows.
std::optional<EventKind> applyOutcome(PresenceRecord& r, const CheckOutcome& outcome, bool retry, const Moment& now);

// What a datagram heard from the device does to it (Watch::heard).
std::optional<EventKind> applyHeard(PresenceRecord& r, const Moment& now);

// The round rule: whether the misses of a round's watched devices point at
// this computer's network rather than at the devices. `answering` counts
// the watched devices that were not offline, `answered` the round's checks
// that found life, of any device.
bool looksLikeOutage(std::size_t watchedMisses, std::size_t answering, std::size_t answered);

// Whether the time between two ticks means the counts must start again.
bool isClockJump(const Moment& last, const Moment& now);

// A device as the store and the site's marks have it.
struct WatchedDevice {
    std::string key; // its MAC, else its address
    std::string ip;
    std::string name;
    bool watched = false;
    bool sleeps = false;
};

// A check to start: `since` is when the device's last try was sent, for
// "anything heard from it since".
struct CheckOrder {
    std::string key;
    std::string ip;
    std::optional<SteadyTime> since;
    bool retry = false;
};

struct PresenceCounts {
    std::size_t online = 0, late = 0, offline = 0, asleep = 0;
};

// The watch while it is on: made when it is turned on, dropped when it is
// turned off. The owner's loop: at nextWake, tick and then due; start each
// order's check; when one ends, checked and then due. Every event returned
// goes into the site's log. Not thread-safe.
class Watch {
public:
    explicit Watch(Moment on);

    // The live devices as they are now: new ones join, "online" from now,
    // the watched ones due next round, the others spread over a minute;
    // those no longer listed leave. Addresses, names and marks follow; a
    // device whose mark changed is due again by its new cadence.
    void sync(const std::vector<WatchedDevice>& live, Moment now);

    // Everything that time does: a clock jump, the network gone or back, a
    // new round (judging the one before), checks overdue, mutes ending.
    std::vector<WatchEvent> tick(Moment now, bool networkUp);

    // The checks to start now: quick retries first, then watched devices,
    // then the others, so that at most maxChecksInFlight are out. Each is
    // out until checked() or presenceCheckDeadline.
    std::vector<CheckOrder> due(Moment now);

    // A check's outcome; one the watch no longer waits for (the device left,
    // the counts started again, the deadline passed) is ignored.
    std::vector<WatchEvent> checked(std::string_view key, const CheckOutcome& outcome, Moment now);

    // A sign of life that cost nothing: a datagram the discovery sockets
    // heard from the device. A device that is not online is online at once,
    // its retries are dropped, and a miss of a check sent before it no longer
    // counts; no try is spent. Ignored while paused.
    std::vector<WatchEvent> heard(std::string_view key, Moment now);

    // When tick and due next have work, at the latest the next round.
    SteadyTime nextWake(const Moment& now) const;

    // Mutes for one of muteLengths: false for another length or an unknown
    // device. A mute ends by itself; events made while the device or the
    // site is muted are marked "muted".
    bool muteDevice(std::string_view key, std::chrono::minutes length, WallTime now);
    bool unmuteDevice(std::string_view key);
    bool muteSite(std::chrono::minutes length, WallTime now);
    void unmuteSite();

    const PresenceRecord* find(std::string_view key) const;
    const std::map<std::string, PresenceRecord, std::less<>>& devices() const { return records_; }
    bool paused() const { return paused_; }
    WallTime since() const { return on_.wall; }
    std::optional<WallTime> siteMutedUntil() const { return siteMutedUntil_; }
    PresenceCounts counts() const;

    // Goes up with every change of what writeJson shows.
    std::uint64_t changes() const { return changes_; }

private:
    struct Flight {
        SteadyTime sent;
        std::uint64_t epoch;
        std::optional<std::uint64_t> round; // a regular check's round
        bool retry;
        bool orphan; // its device left while it was out
    };

    // How many of the other devices are due in each of the rounds of their interval.
    using Load = std::array<std::size_t, static_cast<std::size_t>(otherInterval / roundInterval)>;

    std::uint64_t roundAt(SteadyTime t) const;
    SteadyTime roundStart(std::uint64_t round) const;
    bool eligible(const PresenceRecord& r) const;
    bool isOut(std::string_view key) const;
    static bool heardSince(const PresenceRecord& r, SteadyTime sent);
    bool roundComplete(SteadyTime now) const;
    Load loadAfter(SteadyTime now) const;
    SteadyTime spread(Load& load, SteadyTime now) const;
    SteadyTime freshDue(const PresenceRecord& r, Load& load, SteadyTime now) const;
    void outcome(const std::string& key, const Flight& f, const CheckOutcome& o, Moment now,
                 std::vector<WatchEvent>& events);
    void apply(const std::string& key, PresenceRecord& r, const CheckOutcome& o, bool retry, Moment now,
               std::vector<WatchEvent>& events);
    void judgeRound(Moment now, std::vector<WatchEvent>& events);
    void pause(Moment now, std::vector<WatchEvent>& events);
    void restartCounts(Moment now);
    WatchEvent event(EventKind kind, const std::string* key, const PresenceRecord* r, WallTime now) const;
    bool siteMuted(WallTime now) const;

    Moment on_;
    Moment lastTick_;
    std::map<std::string, PresenceRecord, std::less<>> records_;
    std::map<std::string, Flight, std::less<>> inFlight_;
    std::uint64_t epoch_ = 0;  // goes up at a pause and when the counts start again: older outcomes no longer count
    std::uint64_t round_ = 0;  // the current round
    bool judged_ = false;      // whether the current round has been judged
    std::size_t roundMisses_ = 0;  // its watched devices' misses
    std::size_t roundAnswers_ = 0; // its checks that found life
    std::vector<std::string> held_; // its misses, applied when it is judged
    bool paused_ = false;
    bool networkUp_ = true;
    std::optional<WallTime> siteMutedUntil_;
    std::uint64_t changes_ = 0;
};

// The "presence" member of a device: {"state","since","watched","sleeps",
// "rtt","mutedUntil"}, "rtt" (milliseconds) left out when no answer was
// timed and "mutedUntil" when the device is not muted. "since" as
// rfc3339Nano, "mutedUntil" as rfc3339Seconds.
void writeJson(JsonOut& out, const PresenceRecord& r);

// The top-level "watch" while it is on: {"on":true,"paused","since","online",
// "late","offline","asleep","mutedUntil"}, "since" (when it was turned on)
// and the site's "mutedUntil" (null when not muted) as rfc3339Seconds.
void writeJson(JsonOut& out, const Watch& w);

} // namespace qm
