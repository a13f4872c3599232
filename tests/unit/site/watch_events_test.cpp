#include "site/watch_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qm {

// How a failed comparison shows an event (found by argument lookup in qm).
void PrintTo(const WatchEvent& e, std::ostream* os) {
    *os << "#" << e.Id << " " << kindText(e.Kind) << " at " << e.Time.time_since_epoch().count() << " " << e.Key << "@"
        << e.IP << " '" << e.Name << "'" << (e.Muted ? " muted" : "");
}

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-15 00:00:00 UTC.
const WallTime t0 = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch());

class WatchEvents : public ::testing::Test {
protected:
    // Times are written in local time: read them as UTC.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

WatchEvent device(EventKind kind, WallTime at, std::string name = "Amp") {
    return {0, at, kind, "10.0.0.5", "00:1b:2c:3d:4e:5f", std::move(name), false};
}

WatchEvent watchEvent(EventKind kind, WallTime at) { return {0, at, kind, "", "", "", false}; }

EventLog logOf(std::size_t n, WallTime first, std::chrono::system_clock::duration step, WallTime now) {
    EventLog log;
    for (std::size_t i = 0; i < n; ++i) log.add(device(EventKind::late, first + static_cast<int>(i) * step), now);
    return log;
}

std::vector<std::uint64_t> idsOf(const std::vector<WatchEvent>& events) {
    std::vector<std::uint64_t> ids;
    for (const auto& e : events) ids.push_back(e.Id);
    return ids;
}

std::vector<std::uint64_t> idsOf(const EventLog& log) { return idsOf({log.events().begin(), log.events().end()}); }

TEST_F(WatchEvents, KindsByTheirWords) {
    const struct {
        EventKind kind;
        const char* text;
        bool device;
    } cases[] = {
        {EventKind::online, "online", true},   {EventKind::late, "late", true},     {EventKind::offline, "offline", true},
        {EventKind::asleep, "asleep", true},   {EventKind::added, "new", true},     {EventKind::moved, "moved", true},
        {EventKind::paused, "paused", false},  {EventKind::resumed, "resumed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kindText(c.kind), c.text);
        EXPECT_EQ(kindOf(c.text), c.kind);
        EXPECT_EQ(isDeviceEvent(c.kind), c.device);
    }
    EXPECT_FALSE(kindOf("added"));
    EXPECT_FALSE(kindOf("Online"));
}

TEST_F(WatchEvents, AddGivesAscendingIdsAndTimesToTheMillisecond) {
    EventLog log;
    const auto a = log.add(device(EventKind::offline, t0 + std::chrono::microseconds(1500)), t0);
    auto paused = watchEvent(EventKind::paused, t0 + seconds(1));
    paused.IP = "10.0.0.9"; // an event of the watch names no device
    const auto b = log.add(paused, t0);
    EXPECT_EQ(a.Id, 1u);
    EXPECT_EQ(a.Time, t0 + milliseconds(1));
    EXPECT_EQ(b.Id, 2u);
    EXPECT_EQ(b.IP, "");
    EXPECT_EQ(log.nextId(), 3u);
    EXPECT_EQ(idsOf(log), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(WatchEvents, AfterPagesInAscendingIds) {
    const auto log = logOf(1200, t0, seconds(1), t0 + hours(1));
    const struct {
        std::uint64_t after;
        std::size_t limit, count;
        std::uint64_t first;
    } cases[] = {
        {0, eventsPerAnswer, 500, 1}, {500, eventsPerAnswer, 500, 501}, {1000, eventsPerAnswer, 200, 1001},
        {1200, eventsPerAnswer, 0, 0}, {99999, eventsPerAnswer, 0, 0},  {10, 3, 3, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        const auto page = log.after(c.after, c.limit);
        ASSERT_EQ(page.size(), c.count);
        if (page.empty()) continue;
        EXPECT_EQ(page.front().Id, c.first);
        EXPECT_TRUE(std::is_sorted(page.begin(), page.end(), [](auto& x, auto& y) { return x.Id < y.Id; }));
        EXPECT_EQ(page.back().Id, c.first + c.count - 1) << "no id skipped";
    }
}

TEST_F(WatchEvents, KeepsNinetyDaysOrTheNewestTenThousand) {
    const auto now = t0 + days(200);
    const struct {
        const char* why;
        std::size_t added;
        WallTime first;
        std::chrono::system_clock::duration step;
        std::size_t kept;
        std::uint64_t oldest;
    } cases[] = {
        {"a few, all young", 5, now - days(3), hours(1), 5, 1},
        {"more than the bound in one day: the newest", maxEvents + 7, now - hours(20), seconds(1), maxEvents, 8},
        {"a few, the older than 90 days gone", 10, now - days(95), days(1), 5, 6},
        {"exactly 90 days old stays", 1, now - eventsKeptFor, {}, 1, 1},
        {"all too old", 3, now - days(120), hours(1), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto log = logOf(c.added, c.first, c.step, now);
        ASSERT_EQ(log.events().size(), c.kept);
        if (c.kept) {
            EXPECT_EQ(log.events().front().Id, c.oldest);
        }
        EXPECT_EQ(log.nextId(), c.added + 1);
    }
}

TEST_F(WatchEvents, AnOldTimeBehindNewerOnesAgesOutToo) {
    EventLog log;
    log.add(device(EventKind::online, t0), t0);
    log.add(device(EventKind::late, t0 - days(100)), t0 - days(100)); // the clock was set back
    log.add(device(EventKind::offline, t0 + seconds(1)), t0);
    log.prune(t0 + days(1));
    EXPECT_EQ(idsOf(log), (std::vector<std::uint64_t>{1, 3}));
}

// ---- the file ------------------------------------------------------------------

TEST_F(WatchEvents, FileExactTextAndBackAgain) {
    EventLog log;
    auto muted = device(EventKind::offline, t0 + milliseconds(1500), "Amp \"1\" <a>");
    muted.Muted = true;
    log.add(muted, t0);
    log.add(watchEvent(EventKind::paused, t0 + seconds(2)), t0);
    auto unnamed = device(EventKind::added, t0 + seconds(3), "");
    unnamed.Key = unnamed.IP;
    log.add(unnamed, t0);
    const auto text = log.fileText();
    EXPECT_EQ(text, "{\"version\":1,\"nextId\":4}\n"
                    R"({"id":1,"time":1797292801500,"kind":"offline","ip":"10.0.0.5","key":"00:1b:2c:3d:4e:5f",)"
                    R"("name":"Amp \"1\" \u003ca\u003e","muted":true})"
                    "\n"
                    R"({"id":2,"time":1797292802000,"kind":"paused"})"
                    "\n"
                    R"({"id":3,"time":1797292803000,"kind":"new","ip":"10.0.0.5","key":"10.0.0.5"})"
                    "\n");
    const auto back = EventLog::read(text, t0);
    EXPECT_EQ(back.fileText(), text);
    EXPECT_EQ(back.events(), log.events());
    EXPECT_EQ(text.substr(text.find('\n') + 1), eventLine(log.events()[0]) + eventLine(log.events()[1]) +
                                                   eventLine(log.events()[2]));
}

TEST_F(WatchEvents, IdsGoOnAfterARestart) {
    const struct {
        const char* why;
        std::string text;
        std::uint64_t next;
    } cases[] = {
        {"an empty file", "", 1},
        {"the highest id read", "{\"version\":1,\"nextId\":2}\n{\"id\":7,\"time\":1797292800000,\"kind\":\"late\"}\n", 8},
        {"every event aged out: the first line's", "{\"version\":1,\"nextId\":41}\n", 41},
        {"after the highest id there can be", "{\"id\":9007199254740991,\"time\":1797292800000,\"kind\":\"late\"}\n",
         9007199254740992},
        {"and that next id read back", "{\"version\":1,\"nextId\":9007199254740992}\n", 9007199254740992},
        {"a first line of the wrong type", "{\"nextId\":\"41\"}\n{\"id\":3,\"time\":1797292800000,\"kind\":\"late\"}\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto log = EventLog::read(c.text, t0);
        EXPECT_EQ(log.nextId(), c.next);
        EXPECT_EQ(log.add(device(EventKind::online, t0), t0).Id, c.next);
    }
}

TEST_F(WatchEvents, ReadsWhatCanBeRead) {
    const std::string good = R"({"id":1,"time":1797292800000,"kind":"online","ip":"10.0.0.5","key":"k","name":"A"})";
    const struct {
        const char* why;
        std::string text;
        std::vector<std::uint64_t> ids;
    } cases[] = {
        {"cut short in the last line", good + "\n" + R"({"id":2,"time":1797292800000,"ki)", {1}},
        {"a broken line between good ones",
         good + "\n%%%\n" + R"({"id":3,"time":1797292800000,"kind":"late"})" + "\n", {1, 3}},
        {"CRLF line ends", good + "\r\n" + R"({"id":2,"time":1797292800000,"kind":"late"})" + "\r\n", {1, 2}},
        {"no header and no final line end", good, {1}},
        {"an event needs an id, a time and a known kind",
         R"({"time":1797292800000,"kind":"late"})"
         "\n"
         R"({"id":2,"kind":"late"})"
         "\n"
         R"({"id":3,"time":1797292800000})"
         "\n"
         R"({"id":4,"time":1797292800000,"kind":"gone"})"
         "\n"
         R"({"id":5,"time":1797292800000,"kind":"late"})",
         {5}},
        {"ids and times of the wrong kind",
         R"({"id":0,"time":1797292800000,"kind":"late"})"
         "\n"
         R"({"id":-2,"time":1797292800000,"kind":"late"})"
         "\n"
         R"({"id":3.5,"time":1797292800000,"kind":"late"})"
         "\n"
         R"({"id":"4","time":1797292800000,"kind":"late"})"
         "\n"
         R"({"id":9007199254740992,"time":1797292800000,"kind":"late"})"
         "\n"
         R"({"id":6,"time":-1,"kind":"late"})"
         "\n"
         R"({"id":7,"time":18446744073709551615,"kind":"late"})"
         "\n"
         R"({"id":8,"time":"soon","kind":"late"})"
         "\n"
         R"({"id":9007199254740991,"time":1797292800000,"kind":"late"})",
         {9007199254740991}},
        {"out of order and repeated ids: in order, each once",
         R"({"id":5,"time":1797292800000,"kind":"late"})"
         "\n" +
             good + "\n" + R"({"id":5,"time":1797292800000,"kind":"offline"})" + "\n" + R"([1,2])" + "\n",
         {1, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto log = EventLog::read(c.text, t0);
        EXPECT_EQ(idsOf(log), c.ids);
    }
    EXPECT_EQ(EventLog::read(cases[6].text, t0).events()[1].Kind, EventKind::late) << "the first of a repeated id";
}

TEST_F(WatchEvents, MembersOfTheWrongTypeAreSkipped) {
    const auto log = EventLog::read(
        R"({"id":1,"time":1797292800000,"kind":"offline","ip":5,"key":["k"],"name":null,"muted":"yes"})"
        "\n"
        R"({"id":2,"time":1797292800000,"kind":"resumed","ip":"10.0.0.1","key":"k","name":"n","muted":true})",
        t0);
    ASSERT_EQ(log.events().size(), 2u);
    EXPECT_EQ(log.events()[0], (WatchEvent{1, t0, EventKind::offline, "", "", "", false}));
    EXPECT_EQ(log.events()[1], (WatchEvent{2, t0, EventKind::resumed, "", "", "", true}));
}

TEST_F(WatchEvents, ReadAppliesTheBound) {
    const auto old = logOf(3, t0 - days(100), days(1), t0 - days(100));
    const auto log = EventLog::read(old.fileText(), t0);
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(log.nextId(), 4u);

    const auto many = logOf(maxEvents, t0, milliseconds(1), t0);
    const auto text = many.fileText() + eventLine({maxEvents + 1, t0 + seconds(20), EventKind::late, "", "", "", false});
    const auto read = EventLog::read(text, t0);
    ASSERT_EQ(read.events().size(), maxEvents);
    EXPECT_EQ(read.events().front().Id, 2u);
}

// ---- JSON and CSV --------------------------------------------------------------

TEST_F(WatchEvents, AnswerExactBytes) {
    EventLog log;
    auto e = device(EventKind::late, t0 + milliseconds(250), "Cam <1>");
    e.Muted = true;
    log.add(e, t0);
    log.add(watchEvent(EventKind::resumed, t0 + seconds(5)), t0);
    EXPECT_EQ(eventsAnswer(log.after(0)),
              R"({"events":[{"id":1,"time":"2026-12-15T00:00:00.25Z","kind":"late","ip":"10.0.0.5",)"
              R"("key":"00:1b:2c:3d:4e:5f","name":"Cam \u003c1\u003e","muted":true},)"
              R"({"id":2,"time":"2026-12-15T00:00:05Z","kind":"resumed","muted":false}]})");
    EXPECT_EQ(eventsAnswer({}), R"({"events":[]})");
}

TEST_F(WatchEvents, CsvAsThePageWritesIt) {
    EventLog log;
    auto e = device(EventKind::offline, t0 + milliseconds(250), "Stage left");
    e.Muted = true;
    log.add(e, t0);
    log.add(watchEvent(EventKind::paused, t0 + seconds(5)), t0);
    EXPECT_EQ(eventsCsv(log), "\xEF\xBB\xBF"
                              "Time,Event,Name,IP,MAC or address,Muted\r\n"
                              "2026-12-15T00:00:00.25Z,offline,Stage left,10.0.0.5,00:1b:2c:3d:4e:5f,yes\r\n"
                              "2026-12-15T00:00:05Z,paused,,,,");
    EXPECT_EQ(eventsCsv(EventLog{}), "\xEF\xBB\xBF"
                                     "Time,Event,Name,IP,MAC or address,Muted");
}

TEST_F(WatchEvents, CsvCellsCannotStartFormulasOrRows) {
    const struct {
        const char* name;
        const char* cell;
    } cases[] = {
        {"Amp", "Amp"},
        {"=HYPERLINK(1)", "'=HYPERLINK(1)"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@x", "'@x"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a, b", "\"a, b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=a,b", "\"'=a,b\""},
        {"a=b", "a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        log.add(device(EventKind::online, t0, c.name), t0);
        const auto csv = eventsCsv(log);
        const auto row = csv.substr(csv.find("\r\n") + 2);
        EXPECT_EQ(row, std::string("2026-12-15T00:00:00Z,online,") + c.cell + ",10.0.0.5,00:1b:2c:3d:4e:5f,");
    }
}

} // namespace
} // namespace qm
