#include "site/presence.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

namespace qm {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const SteadyTime steady0 = SteadyTime{} + std::chrono::hours(1000);
// 2026-12-15 00:00:00 UTC.
const WallTime wall0 = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch());

Moment at(ms t) { return {steady0 + t, wall0 + t}; }

WatchedDevice dev(const std::string& key, bool watched, bool sleeps = false) {
    return {key, "ip-" + key, "name " + key, watched, sleeps};
}

std::vector<WatchedDevice> devices(const std::string& prefix, int n, bool watched) {
    std::vector<WatchedDevice> out;
    for (int i = 0; i < n; ++i) out.push_back(dev(prefix + std::to_string(i), watched));
    return out;
}

// ---- one device's step -----------------------------------------------------------

TEST(ApplyOutcome, MovesTheStateAndSaysWhenNext) {
    using S = PresenceState;
    const auto life = CheckOutcome::answered(7ms), untimed = CheckOutcome::answered(), miss = CheckOutcome::missed();
    const struct {
        const char* why;
        S state;
        int misses, retriesLeft, tries;
        bool watched, sleeps, retry;
        ms silence; // since its last sign of life, at the outcome
        CheckOutcome outcome;
        S after;
        std::optional<EventKind> event;
        int missesAfter, retriesAfter;
        ms nextDue; // after the try's round began (its try was sent then)
    } cases[] = {
        {"an answer keeps it online", S::online, 0, 0, 1, true, false, false, 10s, life, S::online, {}, 0, 0, 10s},
        {"late, then an answer", S::late, 2, 0, 1, true, false, false, 30s, untimed, S::online, EventKind::online, 0, 0, 10s},
        {"the first miss", S::online, 0, 0, 1, true, false, false, 10s, miss, S::late, EventKind::late, 1, 0, 10s},
        {"the second", S::late, 1, 0, 1, true, false, false, 20s, miss, S::late, {}, 2, 0, 10s},
        {"the third: a quick retry next", S::late, 2, 0, 1, true, false, false, 30s, miss, S::late, {}, 3, 2, 1s},
        {"the first retry misses", S::late, 3, 2, 2, true, false, true, 31s, miss, S::late, {}, 3, 1, 2s},
        {"the second retry misses: offline, its retries paid by skipped rounds", S::late, 3, 1, 3, true, false, true,
         32s, miss, S::offline, EventKind::offline, 3, 0, 30s},
        {"a retry answers", S::late, 3, 1, 3, true, false, true, 32s, life, S::online, EventKind::online, 0, 0, 30s},
        {"a sleeper silent for minutes is asleep", S::late, 3, 1, 3, true, true, true, 5min, miss, S::asleep,
         EventKind::asleep, 3, 0, 30s},
        {"a sleeper silent past the grace is offline", S::late, 3, 1, 3, true, true, true, 16min, miss, S::offline,
         EventKind::offline, 3, 0, 30s},
        {"asleep within the grace", S::asleep, 9, 0, 1, true, true, false, 10min, miss, S::asleep, {}, 10, 0, 10s},
        {"asleep at the end of the grace", S::asleep, 9, 0, 1, true, true, false, 15min, miss, S::offline,
         EventKind::offline, 10, 0, 10s},
        {"asleep, no longer a sleeper", S::asleep, 9, 0, 1, true, false, false, 2min, miss, S::offline,
         EventKind::offline, 10, 0, 10s},
        {"offline stays", S::offline, 5, 0, 1, true, false, false, 5min, miss, S::offline, {}, 6, 0, 10s},
        {"offline answers", S::offline, 5, 0, 1, true, false, false, 5min, life, S::online, EventKind::online, 0, 0, 10s},
        {"another device's cadence", S::online, 0, 0, 1, false, false, false, 60s, miss, S::late, EventKind::late, 1, 0,
         60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto sent = at(1000s), now = at(1000s + (c.retry ? ms(c.tries - 1) * 1000 : 0ms) + 500ms);
        PresenceRecord r;
        r.State = c.state;
        r.Since = wall0;
        r.Misses = c.misses;
        r.RetriesLeft = c.retriesLeft;
        r.Tries = c.tries;
        r.Watched = c.watched;
        r.Sleeps = c.sleeps;
        r.Slot = sent.steady;
        r.LastCheck = sent.steady + (c.retry ? ms(c.tries - 1) * 1000 : 0ms);
        r.SilentSince = now.steady - c.silence;
        r.Rtt = 5ms;
        EXPECT_EQ(applyOutcome(r, c.outcome, c.retry, now), c.event);
        EXPECT_EQ(r.State, c.after);
        EXPECT_EQ(r.Misses, c.missesAfter);
        EXPECT_EQ(r.RetriesLeft, c.retriesAfter);
        EXPECT_EQ(r.NextDue - sent.steady, c.nextDue);
        EXPECT_EQ(r.Since, c.event ? std::chrono::floor<ms>(now.wall) : wall0);
        EXPECT_EQ(r.Rtt, c.outcome.rtt ? c.outcome.rtt : 5ms) << "an untimed answer or a miss keeps the last rtt";
        if (c.outcome.life) {
            EXPECT_EQ(r.LastLife, now.steady);
        }
    }
}

TEST(ApplyHeard, LifeThatDropsTheRetriesAndSpendsNoTry) {
    using S = PresenceState;
    const struct {
        const char* why;
        S state;
        int misses, retriesLeft;
        std::optional<EventKind> event;
        ms nextDue;
    } cases[] = {
        {"online already", S::online, 0, 0, {}, 40s},
        {"late, between checks", S::late, 1, 0, EventKind::online, 40s},
        {"late, between quick retries: the cap's next regular check", S::late, 3, 1, EventKind::online, 20s},
        {"offline", S::offline, 4, 0, EventKind::online, 40s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PresenceRecord r;
        r.State = c.state;
        r.Misses = c.misses;
        r.RetriesLeft = c.retriesLeft;
        r.Watched = true;
        r.Slot = at(0ms).steady;
        r.Tries = 2;
        r.NextDue = at(40s).steady;
        const auto now = at(1500ms);
        EXPECT_EQ(applyHeard(r, now), c.event);
        EXPECT_EQ(r.State, S::online);
        EXPECT_EQ(r.Misses, 0);
        EXPECT_EQ(r.RetriesLeft, 0);
        EXPECT_EQ(r.LastLife, now.steady);
        EXPECT_EQ(r.NextDue - steady0, c.nextDue);
    }
}

TEST(LooksLikeOutage, MoreThanHalfAtLeastThreeAndNothingAnswered) {
    const struct {
        std::size_t misses, answering, answered;
        bool outage;
    } cases[] = {
        {0, 0, 0, false}, {2, 2, 0, false}, {2, 3, 0, false}, {3, 3, 0, true},  {3, 5, 0, true},
        {3, 6, 0, false}, {4, 7, 0, true},  {50, 100, 0, false}, {51, 100, 0, true},
        {3, 3, 1, false}, {8, 10, 2, false}, {51, 100, 49, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.misses) + " of " + std::to_string(c.answering) + ", " +
                     std::to_string(c.answered) + " answered");
        EXPECT_EQ(looksLikeOutage(c.misses, c.answering, c.answered), c.outage);
    }
}

TEST(IsClockJump, MoreThanTwoRoundsOnEitherClock) {
    const auto last = at(100s);
    const struct {
        const char* why;
        ms steady, wall;
        bool jump;
    } cases[] = {
        {"one round", 10s, 10s, false},
        {"two rounds", 20s, 20s, false},
        {"the loop held up", 21s, 21s, true},
        {"slept, the steady clock stopped (Linux)", 2s, 1h, true},
        {"slept, both clocks ran (Windows)", 1h, 1h, true},
        {"the wall clock set back", 10s, -1h, true},
        {"the wall clock corrected a little", 10s, 15s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isClockJump(last, {last.steady + c.steady, last.wall + c.wall}), c.jump);
    }
}

// ---- the watch, driven as its owner would -----------------------------------------

struct Sent {
    ms at;
    bool retry;
};

struct Seen {
    ms at;
    WatchEvent event;
};

// A simulated network: the watch's owner loop over simulated time, with
// devices that answer unless silenced. Time moves from one wake or outcome
// to the next. `now` is the world's time; the watch's clocks follow it
// unless the computer sleeps or its wall clock is set.
class Lab {
public:
    explicit Lab(const std::vector<WatchedDevice>& list) : watch_(moment(0ms)) { watch_.sync(list, moment(0ms)); }

    bool linkUp = true;    // whether anything gets through
    bool networkUp = true; // what the interfaces say
    ms lifeDelay = 2ms, missDelay = 1000ms;

    void silence(const std::string& key, ms from, ms to) { silent_[key].push_back({from, to}); }

    void runUntil(ms end) {
        for (;;) {
            auto next = wake_;
            if (!pending_.empty()) next = std::min(next, pending_.begin()->first);
            if (next > end) break;
            now_ = std::max(now_, next);
            step();
        }
        now_ = std::max(now_, end);
    }

    // The computer sleeps: the wall clock runs on, the steady one too or not.
    void sleep(ms d, bool steadyToo) {
        now_ += d;
        if (!steadyToo) steadyLag_ += d;
    }
    void setWallClock(ms by) { wallShift_ += by; }

    // A datagram from the device reaches the discovery sockets.
    void hear(const std::string& key) {
        record(watch_.heard(key, moment(now_)));
        sendDue();
    }

    Moment moment(ms t) const { return {steady0 + (t - steadyLag_), wall0 + (t + wallShift_)}; }
    Watch& watch() { return watch_; }
    ms now() const { return now_; }
    std::size_t mostInFlight() const { return mostInFlight_; }

    std::vector<Seen> events(std::optional<EventKind> kind = {}, std::string_view key = {}) const {
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if ((!kind || s.event.Kind == *kind) && (key.empty() || s.event.Key == key)) out.push_back(s);
        return out;
    }
    std::optional<ms> first(EventKind kind, std::string_view key, ms after) const {
        for (const auto& s : events(kind, key))
            if (s.at >= after) return s.at;
        return std::nullopt;
    }
    std::vector<Sent> tries(const std::string& key) const {
        const auto it = tries_.find(key);
        return it == tries_.end() ? std::vector<Sent>{} : it->second;
    }
    std::size_t triesBetween(const std::string& key, ms from, ms to) const {
        std::size_t n = 0;
        for (const auto& t : tries(key)) n += t.at > from && t.at <= to;
        return n;
    }

private:
    struct Pending {
        std::string key;
        CheckOutcome outcome;
    };

    void step() {
        while (!pending_.empty() && pending_.begin()->first <= now_) {
            const auto p = pending_.begin()->second;
            pending_.erase(pending_.begin());
            record(watch_.checked(p.key, p.outcome, moment(now_)));
        }
        if (now_ >= wake_) record(watch_.tick(moment(now_), networkUp));
        sendDue();
    }

    void sendDue() {
        for (const auto& order : watch_.due(moment(now_))) send(order);
        mostInFlight_ = std::max(mostInFlight_, pending_.size());
        wake_ = std::chrono::ceil<ms>(watch_.nextWake(moment(now_)) - steady0) + steadyLag_;
    }

    bool answers(const std::string& key) const {
        if (!linkUp) return false;
        if (const auto it = silent_.find(key); it != silent_.end())
            for (const auto& [from, to] : it->second)
                if (now_ >= from && now_ < to) return false;
        return true;
    }

    void send(const CheckOrder& order) {
        tries_[order.key].push_back({now_, order.retry});
        const bool life = answers(order.key);
        pending_.emplace(now_ + (life ? lifeDelay : missDelay),
                         Pending{order.key, life ? CheckOutcome::answered(3ms) : CheckOutcome::missed()});
    }

    void record(const std::vector<WatchEvent>& events) {
        for (const auto& e : events) seen_.push_back({now_, e});
    }

    ms now_{0}, wake_{0}, steadyLag_{0}, wallShift_{0};
    Watch watch_; // after the clocks' offsets, which its start reads
    std::multimap<ms, Pending> pending_;
    std::map<std::string, std::vector<std::pair<ms, ms>>> silent_;
    std::map<std::string, std::vector<Sent>> tries_;
    std::vector<Seen> seen_;
    std::size_t mostInFlight_ = 0;
};

TEST(WatchTiming, AWatchedDeviceIsLateWithin12sOfflineWithin35sOnlineAtItsNextCheck) {
    for (int phase = 0; phase < 20; ++phase) {
        const auto gone = 60s + phase * 500ms, back = gone + 2min;
        SCOPED_TRACE("silent from " + std::to_string(gone.count()) + " ms");
        Lab lab({dev("a", true), dev("b", true), dev("c", true), dev("d", false)});
        lab.silence("a", gone, back);
        lab.runUntil(back + 1min);

        const auto late = lab.first(EventKind::late, "a", 0ms), offline = lab.first(EventKind::offline, "a", 0ms);
        ASSERT_TRUE(late && offline);
        EXPECT_GE(*late, gone);
        EXPECT_LE(*late - gone, 12s);
        EXPECT_LE(*offline - gone, 35s);
        const auto online = lab.first(EventKind::online, "a", back);
        ASSERT_TRUE(online);
        EXPECT_EQ(lab.triesBetween("a", back - 1ms, *online), 1u) << "its first check after it is back";
        EXPECT_EQ(lab.events().size(), 3u) << "late, offline, online; nothing of the others";
    }
}

TEST(WatchTiming, AnotherDeviceIsOfflineWithinThreeAndAHalfMinutes) {
    for (int phase = 0; phase < 12; ++phase) {
        const auto gone = 2min + phase * 5s, back = gone + 5min;
        SCOPED_TRACE("silent from " + std::to_string(gone.count()) + " ms");
        Lab lab({dev("u", false), dev("v", false), dev("w", true)});
        lab.silence("u", gone, back);
        lab.runUntil(back + 2min);

        const auto offline = lab.first(EventKind::offline, "u", 0ms);
        ASSERT_TRUE(offline);
        EXPECT_LE(*offline - gone, 210s);
        const auto online = lab.first(EventKind::online, "u", back);
        ASSERT_TRUE(online);
        EXPECT_EQ(lab.triesBetween("u", back - 1ms, *online), 1u);
    }
}

// The most of `times` (ascending) that any span of `span` holds.
std::size_t busiest(const std::vector<ms>& times, ms span) {
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < times.size(); ++i) {
        while (j < times.size() && times[j] < times[i] + span) ++j;
        most = std::max(most, j - i);
    }
    return most;
}

TEST(WatchTraffic, AtMostSixTriesAMinuteForAWatchedDeviceAndOneForAnotherWhateverTheRetries) {
    const struct {
        ms watchedPeriod, watchedSilent, otherPeriod, otherSilent;
    } cases[] = {
        {50s, 40s, 250s, 200s},
        {47s, 36s, 300s, 190s},
        {70s, 45s, 241s, 185s},
        {45s, 36s, 400s, 300s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.watchedPeriod.count()) + "/" + std::to_string(c.otherPeriod.count()));
        Lab lab({dev("w", true), dev("o", false)});
        const auto end = ms(2h);
        for (ms t = 30s; t < end; t += c.watchedPeriod) lab.silence("w", t, t + c.watchedSilent);
        for (ms t = 30s; t < end; t += c.otherPeriod) lab.silence("o", t, t + c.otherSilent);
        lab.runUntil(end);

        for (const auto& [key, perMinute] : {std::pair{"w", std::size_t(6)}, std::pair{"o", std::size_t(1)}}) {
            SCOPED_TRACE(key);
            std::vector<ms> all, regular;
            std::size_t retries = 0;
            for (const auto& t : lab.tries(key)) {
                all.push_back(t.at);
                if (!t.retry) regular.push_back(t.at);
                retries += t.retry;
            }
            ASSERT_GT(retries, 10u) << "the pattern makes it go offline again and again";
            EXPECT_LE(busiest(regular, 1min), perMinute);
            for (std::size_t n = 1; n <= 10; ++n) EXPECT_LE(busiest(all, n * 1min), n * perMinute + 2) << n << " minutes";
            EXPECT_LE(all.size(), 120 * perMinute + 2) << "two hours";
        }
    }
}

TEST(WatchTraffic, NeverMoreThan64ChecksOut) {
    auto list = devices("w", 100, true);
    const auto others = devices("o", 300, false);
    list.insert(list.end(), others.begin(), others.end());
    Lab lab(list);
    lab.lifeDelay = 900ms;
    lab.runUntil(5min);
    EXPECT_EQ(lab.mostInFlight(), maxChecksInFlight);
    EXPECT_TRUE(lab.events().empty()) << "waiting for a free check is no miss";
    for (const auto& key : {"w0", "w99"}) EXPECT_GE(lab.tries(key).size(), 29u) << key << ": every round";
}

// ---- no false alarms ---------------------------------------------------------------

TEST(WatchPause, AFaultOfThisComputersNetworkPausesOnceAndTurnsNoDeviceOffline) {
    const struct {
        const char* why;
        int watched, others;
        bool interfaceDown;
    } cases[] = {
        {"most watched devices miss at once", 5, 10, false},
        {"the interface went down", 2, 5, true},
        {"the interface went down, watched devices too few to tell", 0, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto list = devices("w", c.watched, true);
        const auto others = devices("o", c.others, false);
        list.insert(list.end(), others.begin(), others.end());
        Lab lab(list);
        lab.runUntil(99500ms);
        lab.linkUp = false;
        lab.networkUp = !c.interfaceDown;
        lab.runUntil(10min);
        lab.linkUp = lab.networkUp = true;
        lab.runUntil(15min);

        const auto paused = lab.events(EventKind::paused), resumed = lab.events(EventKind::resumed);
        ASSERT_EQ(paused.size(), 1u);
        EXPECT_LE(paused[0].at, 112s);
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_GT(resumed[0].at, 10min);
        EXPECT_LE(resumed[0].at, 11min) << "within a minute of the network's return";
        EXPECT_EQ(lab.events().size(), 2u) << "no device changed";
        EXPECT_FALSE(paused[0].event.Muted);
    }
}

// A rack losing power takes most watched devices at once, while the others
// still answer: that is no fault of this computer's network, and the watch
// tells of each device that went.
TEST(WatchPause, MostWatchedDevicesGoneWhileOneAnswersIsNoPause) {
    Lab lab(devices("w", 5, true));
    lab.runUntil(99500ms);
    for (const auto* key : {"w0", "w1", "w2", "w3"}) lab.silence(key, 99500ms, 10min);
    lab.runUntil(5min);
    EXPECT_TRUE(lab.events(EventKind::paused).empty());
    EXPECT_EQ(lab.events(EventKind::offline).size(), 4u);
    EXPECT_TRUE(lab.events(EventKind::offline, "w4").empty());
}

TEST(WatchPause, OnlyWatchedDevicesAreCheckedWhilePausedAndNothingWhileTheNetworkIsDown) {
    Lab lab({dev("w0", true), dev("w1", true), dev("w2", true), dev("o", false)});
    lab.runUntil(99500ms);
    lab.linkUp = false;
    lab.runUntil(5min);
    ASSERT_TRUE(lab.watch().paused());
    const auto pausedAt = lab.events(EventKind::paused).at(0).at;
    EXPECT_EQ(lab.triesBetween("o", pausedAt, 5min), 0u);
    EXPECT_GE(lab.triesBetween("w0", pausedAt, 5min), 18u);
    lab.networkUp = false;
    lab.runUntil(10min);
    EXPECT_EQ(lab.triesBetween("w0", 5min + 10s, 10min), 0u);
}

TEST(WatchPause, TheCountsStartAgainAfterAResume) {
    Lab lab({dev("a", true), dev("b", true), dev("c", true), dev("d", true), dev("e", true)});
    lab.silence("a", 55s, 1h);
    lab.runUntil(75s); // a has missed twice
    ASSERT_EQ(lab.watch().find("a")->Misses, 2);
    lab.linkUp = false;
    lab.runUntil(200s);
    lab.linkUp = true;
    lab.runUntil(10min);

    const auto resumed = lab.events(EventKind::resumed);
    ASSERT_EQ(resumed.size(), 1u);
    const auto offline = lab.first(EventKind::offline, "a", 0ms);
    ASSERT_TRUE(offline);
    EXPECT_EQ(lab.triesBetween("a", resumed[0].at, *offline), 5u) << "three misses and two retries afresh";
    EXPECT_EQ(lab.events(EventKind::late, "a").size(), 1u) << "it stayed late";
}

TEST(WatchPause, TheCountsStartAgainAfterAClockJump) {
    const struct {
        const char* why;
        ms sleep;
        bool steadyToo;
        ms wallSet;
    } cases[] = {
        {"slept an hour, the steady clock stopped", 1h, false, 0ms},
        {"slept an hour, both clocks ran", 1h, true, 0ms},
        {"the wall clock set back", 0ms, false, -1h},
        {"the wall clock set forward", 0ms, false, 30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Lab lab({dev("a", true), dev("b", true), dev("c", true)});
        lab.silence("a", 55s, 100h);
        lab.runUntil(75s);
        ASSERT_EQ(lab.watch().find("a")->Misses, 2);
        lab.sleep(c.sleep, c.steadyToo);
        lab.setWallClock(c.wallSet);
        const auto woke = lab.now();
        lab.runUntil(woke + 5min);

        const auto offline = lab.first(EventKind::offline, "a", 0ms);
        ASSERT_TRUE(offline);
        EXPECT_EQ(lab.triesBetween("a", woke, *offline), 5u);
        EXPECT_TRUE(lab.events(EventKind::paused).empty());
    }
}

TEST(WatchHeard, ADatagramMakesADeviceOnlineAtOnceAndSendsNothing) {
    Lab lab({dev("u", false), dev("w", true), dev("x", true), dev("y", true)});
    lab.silence("u", 30s, 1h);
    lab.runUntil(5min);
    ASSERT_EQ(lab.watch().find("u")->State, PresenceState::offline);
    const auto tries = lab.tries("u").size();
    lab.hear("u");
    EXPECT_EQ(lab.watch().find("u")->State, PresenceState::online);
    EXPECT_EQ(lab.events().back().event.Kind, EventKind::online);
    EXPECT_EQ(lab.events().back().at, 5min);
    EXPECT_EQ(lab.tries("u").size(), tries);
    const auto before = lab.events().size();
    lab.hear("u");
    lab.hear("nobody");
    EXPECT_EQ(lab.events().size(), before) << "online already; unknown";

    // A check of w goes at 6 min and misses, but w is heard before its
    // outcome: the miss no longer counts.
    lab.silence("w", 6min, 1h);
    lab.runUntil(6min + 500ms);
    lab.hear("w");
    lab.runUntil(6min + 5s);
    EXPECT_TRUE(lab.events(EventKind::late, "w").empty());
    EXPECT_EQ(lab.watch().find("w")->Misses, 0);
    lab.runUntil(6min + 15s);
    EXPECT_EQ(lab.events(EventKind::late, "w").size(), 1u) << "the next miss counts";

    lab.linkUp = false;
    lab.runUntil(8min);
    ASSERT_TRUE(lab.watch().paused());
    const auto paused = lab.events().size();
    lab.hear("w");
    EXPECT_EQ(lab.events().size(), paused) << "nothing changes while paused";
}

// ---- sleepers, mutes, the device list -------------------------------------------------

TEST(WatchSleepers, AsleepForFifteenMinutesOfSilenceThenOffline) {
    using K = EventKind;
    const struct {
        const char* why;
        bool sleeps;
        ms silent;
        std::vector<EventKind> kinds;
    } cases[] = {
        {"a sleeper back after five minutes", true, 5min, {K::late, K::asleep, K::online}},
        {"a sleeper silent for half an hour", true, 30min, {K::late, K::asleep, K::offline, K::online}},
        {"any other device", false, 5min, {K::late, K::offline, K::online}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Lab lab({dev("s", true, c.sleeps), dev("b", true)});
        const auto gone = 100s;
        lab.silence("s", gone, gone + c.silent);
        lab.runUntil(gone + c.silent + 1min);
        std::vector<EventKind> kinds;
        for (const auto& s : lab.events()) kinds.push_back(s.event.Kind);
        EXPECT_EQ(kinds, c.kinds);
        if (const auto offline = lab.first(K::offline, "s", 0ms); offline && c.sleeps) {
            EXPECT_GE(*offline - gone, sleepGrace);
            EXPECT_LE(*offline - gone, sleepGrace + watchedInterval + 2s);
        }
    }
}

TEST(WatchMutes, EventsWhileMutedAreMarkedAndMutesEndByThemselves) {
    Lab lab({dev("a", true), dev("b", true), dev("c", true)});
    auto& w = lab.watch();
    EXPECT_FALSE(w.muteDevice("a", 30min, lab.moment(0ms).wall)) << "not one of the lengths";
    EXPECT_FALSE(w.muteDevice("zz", 15min, lab.moment(0ms).wall)) << "no such device";
    EXPECT_FALSE(w.muteSite(0min, lab.moment(0ms).wall));
    ASSERT_TRUE(w.muteDevice("a", 15min, lab.moment(0ms).wall));
    EXPECT_EQ(w.find("a")->MutedUntil, wall0 + 15min);

    lab.silence("a", 60s, 2min);
    lab.silence("b", 16min, 17min);
    lab.runUntil(18min);
    const auto a = lab.events({}, "a"), b = lab.events({}, "b");
    ASSERT_EQ(a.size(), 3u);
    for (const auto& s : a) EXPECT_TRUE(s.event.Muted);
    ASSERT_FALSE(b.empty());
    EXPECT_FALSE(b[0].event.Muted);
    EXPECT_FALSE(w.find("a")->MutedUntil) << "ended by itself";

    ASSERT_TRUE(w.muteSite(60min, lab.moment(lab.now()).wall));
    lab.linkUp = false;
    lab.runUntil(20min);
    ASSERT_EQ(lab.events(EventKind::paused).size(), 1u);
    EXPECT_TRUE(lab.events(EventKind::paused)[0].event.Muted);
    EXPECT_TRUE(w.unmuteDevice("a"));
    w.unmuteSite();
    EXPECT_FALSE(w.siteMutedUntil());
}

TEST(WatchMutes, AMuteEndsOnTime) {
    Watch w(at(500ms)); // rounds begin half a second after the whole seconds
    w.sync({dev("a", false)}, at(500ms));
    ASSERT_TRUE(w.muteDevice("a", 15min, (at(0ms).wall + 300ms)));
    ASSERT_TRUE(w.muteSite(240min, at(0ms).wall));
    const auto start = w.changes();
    w.tick(at(15min - 1s), true);
    EXPECT_TRUE(w.find("a")->MutedUntil);
    EXPECT_EQ(w.nextWake(at(15min - 1s)), at(15min).steady) << "wakes for the end";
    w.tick(at(15min), true);
    EXPECT_FALSE(w.find("a")->MutedUntil);
    EXPECT_GT(w.changes(), start);
    EXPECT_TRUE(w.siteMutedUntil());
}

TEST(WatchDevices, JoinOnlineLeaveAndFollowTheirMarks) {
    Watch w(at(0ms));
    w.sync({dev("a", false), dev("b", true)}, at(2s));
    const auto* a = w.find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State, PresenceState::online);
    EXPECT_EQ(a->Since, wall0 + 2s);
    EXPECT_EQ(a->IP, "ip-a");
    EXPECT_EQ(w.find("b")->NextDue, at(10s).steady) << "watched: the next round";
    EXPECT_GT(a->NextDue, at(10s).steady - 1ms);
    EXPECT_LE(a->NextDue, at(60s).steady);

    w.tick(at(10s), true);
    const auto orders = w.due(at(10s));
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].key, "b") << "watched devices first";
    EXPECT_EQ(orders[0].ip, "ip-b");
    EXPECT_FALSE(orders[0].since);
    EXPECT_FALSE(orders[0].retry);
    EXPECT_TRUE(w.checked("a", CheckOutcome::answered(), at(10100ms)).empty());
    EXPECT_EQ(w.find("a")->NextDue, at(70s).steady);

    // b leaves while its check is out: its outcome is ignored.
    w.sync({dev("a", true), dev("b2", true)}, at(10500ms));
    EXPECT_FALSE(w.find("b"));
    EXPECT_TRUE(w.checked("b", CheckOutcome::missed(), at(11s)).empty());
    EXPECT_TRUE(w.find("a")->Watched);
    EXPECT_EQ(w.find("a")->NextDue, at(20s).steady) << "marked: the next round";

    const auto c = w.counts();
    EXPECT_EQ(c.online, 2u);
    EXPECT_EQ(c.late + c.offline + c.asleep, 0u);
}

TEST(WatchDevices, ACheckNotReportedCountsAsAMissAtItsDeadline) {
    Watch w(at(0ms));
    w.sync({dev("a", true)}, at(0ms));
    w.tick(at(10s), true);
    ASSERT_EQ(w.due(at(10s)).size(), 1u);
    EXPECT_EQ(w.nextWake(at(10s)), at(15s).steady);
    const auto events = w.tick(at(15s), true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EventKind::late);
    EXPECT_EQ(events[0].Key, "a");
    EXPECT_EQ(events[0].Time, wall0 + 15s);
    EXPECT_TRUE(w.checked("a", CheckOutcome::answered(), at(16s)).empty()) << "too late";
    EXPECT_EQ(w.find("a")->State, PresenceState::late);
}

// ---- JSON ------------------------------------------------------------------------

class WatchJson : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(WatchJson, PresenceMembersInOrderOptionalOnesLeftOut) {
    PresenceRecord r;
    r.State = PresenceState::late;
    r.Since = wall0 + 1250ms;
    r.Watched = true;
    JsonOut out;
    writeJson(out, r);
    EXPECT_EQ(out.text(), R"({"state":"late","since":"2026-12-15T00:00:01.25Z","watched":true,"sleeps":false})");
    r.State = PresenceState::asleep;
    r.Sleeps = true;
    r.Rtt = 12ms;
    r.MutedUntil = wall0 + 15min;
    JsonOut more;
    writeJson(more, r);
    EXPECT_EQ(more.text(), R"({"state":"asleep","since":"2026-12-15T00:00:01.25Z","watched":true,"sleeps":true,)"
                           R"("rtt":12,"mutedUntil":"2026-12-15T00:15:00Z"})");
}

TEST_F(WatchJson, TheWatchWithItsCounts) {
    Watch w(at(1500ms));
    w.sync({dev("a", true), dev("b", true), dev("c", false)}, at(2s));
    w.tick(at(11500ms), true);
    ASSERT_EQ(w.due(at(11500ms)).size(), 3u);
    w.checked("b", CheckOutcome::answered(2ms), at(11502ms));
    w.checked("c", CheckOutcome::answered(), at(11503ms));
    w.checked("a", CheckOutcome::missed(), at(12500ms));
    JsonOut out;
    writeJson(out, w);
    EXPECT_EQ(out.text(), R"({"on":true,"paused":false,"since":"2026-12-15T00:00:01Z","online":2,"late":1,)"
                          R"("offline":0,"asleep":0,"mutedUntil":null})");
    ASSERT_TRUE(w.muteSite(60min, wall0 + 20s + 700ms));
    JsonOut muted;
    writeJson(muted, w);
    EXPECT_NE(muted.text().find(R"("mutedUntil":"2026-12-15T01:00:20Z"})"), std::string::npos);
    JsonOut rtt;
    writeJson(rtt, *w.find("b"));
    EXPECT_NE(rtt.text().find(R"("rtt":2})"), std::string::npos);
}

} // namespace
} // namespace qm
