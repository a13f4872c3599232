// Knocks that go out on a network. They run only inside a lab namespace, where
// tests/e2e/test_knock.py starts this binary with the lab's addresses in
// QM_LAB_OPEN (address:port of a listener), QM_LAB_REFUSING (a host without
// listeners) and QM_LAB_SILENT (the first of 30 addresses nobody holds).
#include "discovery/sweep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LabAddresses {
    ip::address_v4 open;
    int openPort = 0;
    ip::address_v4 refusing;
    ip::address_v4 silent;
};

std::optional<LabAddresses> labAddresses() {
    const char* open = std::getenv("QM_LAB_OPEN");
    const char* refusing = std::getenv("QM_LAB_REFUSING");
    const char* silent = std::getenv("QM_LAB_SILENT");
    if (!open || !refusing || !silent) return std::nullopt;
    const std::string o = open;
    const auto colon = o.find(':');
    return LabAddresses{ip::make_address_v4(o.substr(0, colon)), std::stoi(o.substr(colon + 1)),
                        ip::make_address_v4(refusing), ip::make_address_v4(silent)};
}

#define NEEDS_LAB()                                                                                                    \
    const auto lab = labAddresses();                                                                                   \
    if (!lab) GTEST_SKIP() << "runs inside a lab namespace (tests/e2e/test_knock.py)"

int openDescriptors() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it)(); it.increment(ec))
        ++n;
    return n;
}

// A signal to set after a while, as a scan's Stop would be.
struct StopAfter {
    CancelSignal sig;
    Clock::duration after;
};

asio::awaitable<void> setAfter(CancelSignal sig, Clock::duration after) {
    co_await sleepFor(after);
    sig.cancel();
}

// Runs `op` on a strand of a two-thread pool, as the program runs a scan.
// `stop`, if given, is set by a timer on a strand of its own in the same
// pool, so it is set while the pool still runs (a thread of the test's own
// could still be waking the pool as the pool is torn down).
template <typename T>
T runOnPool(asio::awaitable<T> op, const std::optional<StopAfter>& stop = std::nullopt) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(asio::make_strand(io), std::move(op), [&](std::exception_ptr e, T v) {
        if (!e) out.emplace(std::move(v));
    });
    if (stop) asio::co_spawn(asio::make_strand(io), setAfter(stop->sig, stop->after), asio::detached);
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    EXPECT_TRUE(out);
    return out ? std::move(*out) : T{};
}

TEST(KnockLab, Outcomes) {
    NEEDS_LAB();
    const struct {
        const char* why;
        ip::address addr;
        int port;
        bool open, answered;
        Clock::duration atLeast, below;
    } rows[] = {
        {"listener", lab->open, lab->openPort, true, true, 0ms, 200ms},
        {"IPv4-mapped form of the listener", ip::make_address_v6(ip::v4_mapped, lab->open), lab->openPort, true, true,
         0ms, 200ms},
        {"no listener on the port", lab->open, 9, false, true, 0ms, 200ms},
        {"host without listeners", lab->refusing, 80, false, true, 0ms, 200ms},
        {"nobody at the address", lab->silent, 80, false, false, 700ms, 900ms},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const auto k = runOnPool(knock(CancelSignal(), r.addr, r.port, 700ms));
        EXPECT_EQ(k.open, r.open);
        EXPECT_EQ(k.answered, r.answered);
        EXPECT_GE(k.elapsed, r.atLeast);
        EXPECT_LT(k.elapsed, r.below);
    }
}

TEST(KnockLab, StopEndsAKnockAtOnce) {
    NEEDS_LAB();
    const StopAfter stop{CancelSignal(), 100ms};
    const auto k = runOnPool(knock(stop.sig, ip::address(lab->silent), 80, 10s), stop);
    EXPECT_FALSE(k.answered);
    EXPECT_LT(k.elapsed, 300ms);
}

// The silent addresses first, so that the devices are knocked while the
// silent knocks hold their sockets.
std::vector<ip::address_v4> sweepTargetsOf(const LabAddresses& lab) {
    std::vector<ip::address_v4> t;
    for (unsigned i = 0; i < 30; ++i) t.emplace_back(lab.silent.to_uint() + i);
    t.push_back(lab.open);
    t.push_back(lab.refusing);
    return t;
}

struct SweepRecord {
    std::vector<int> reports;
    int total = 0;
    int peakDescriptors = 0;
    Clock::duration took{};
};

SweepRecord sweep(const LabAddresses& lab, Store& store, const std::optional<StopAfter>& stop = std::nullopt) {
    const CancelSignal sig = stop ? stop->sig : CancelSignal();
    SweepRecord rec;
    const auto t0 = Clock::now();
    runOnPool([&]() -> asio::awaitable<bool> {
        co_await knockAll(sig, store, sweepTargetsOf(lab), [&](int done, int total) {
            rec.reports.push_back(done);
            rec.total = total;
            rec.peakDescriptors = std::max(rec.peakDescriptors, openDescriptors());
        });
        co_return true;
    }(), stop);
    rec.took = Clock::now() - t0;
    return rec;
}

TEST(KnockLab, SweepWaitsForEveryKnockAndClosesItsSockets) {
    NEEDS_LAB();
    auto store = NewStore();
    const int before = openDescriptors();
    const auto rec = sweep(*lab, *store);
    EXPECT_EQ(rec.total, 32 * 8);
    EXPECT_EQ(rec.reports, (std::vector<int>{50, 100, 150, 200, 250, 256}));
    EXPECT_LT(rec.took, 2500ms); // two rounds of 200 slots, 700 ms each
    EXPECT_LE(rec.peakDescriptors, before + int(sweepSlots) + 8);
    EXPECT_EQ(openDescriptors(), before);

    const auto devices = store->List();
    ASSERT_EQ(devices.size(), 2u);
    const auto& open = devices[0].IP == lab->open.to_string() ? devices[0] : devices[1];
    const auto& refusing = &open == &devices[0] ? devices[1] : devices[0];
    EXPECT_EQ(open.Ports, std::vector<int>{lab->openPort});
    EXPECT_EQ(open.Via, std::vector<std::string>{"Port scan"});
    EXPECT_EQ(refusing.IP, lab->refusing.to_string());
    EXPECT_TRUE(refusing.Ports.empty());
    EXPECT_EQ(refusing.Via, std::vector<std::string>{"Port scan"});
}

// Sets the soft descriptor limit for one test and puts it back.
struct DescriptorLimit {
    rlimit saved{};
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(KnockLab, LowDescriptorLimitLosesNoDevice) {
    NEEDS_LAB();
    const DescriptorLimit low(openDescriptors() + 100);
    auto store = NewStore();
    const auto rec = sweep(*lab, *store);
    EXPECT_EQ(rec.reports.back(), 256);
    const auto devices = store->List();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Ports.size() + devices[1].Ports.size(), 1u);
}

TEST(KnockLab, StopMidSweep) {
    NEEDS_LAB();
    auto store = NewStore();
    const int before = openDescriptors();
    const auto rec = sweep(*lab, *store, StopAfter{CancelSignal(), 300ms});
    EXPECT_LT(rec.took, 500ms);
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_LT(rec.reports.back(), 256);
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace qm
