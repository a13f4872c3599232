#include "async/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qm {
namespace {

// The work runs off the caller's thread, takes its captures along by value,
// and the caller resumes on its own executor with the result.
TEST(Offload, RunsOffTheLoopWithItsCaptures) {
    asio::io_context io;
    const auto loop = std::this_thread::get_id();
    std::string text(100, 'x'); // past the small-string buffer
    std::string result;
    bool elsewhere = false, backHome = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // A named lambda: GCC 12 destroys a temporary with captures
            // that need destroying twice when it sits in a co_await.
            auto work = [text, &elsewhere, loop] {
                elsewhere = std::this_thread::get_id() != loop;
                return text + "!";
            };
            result = co_await offload(std::move(work));
            backHome = std::this_thread::get_id() == loop;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_EQ(result, text + "!");
    EXPECT_TRUE(elsewhere);
    EXPECT_TRUE(backHome);
}

// What the work throws reaches the caller, with or without a result.
TEST(Offload, ThrowsWhatTheWorkThrew) {
    asio::io_context io;
    int caught = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await offload([] { throw std::runtime_error("no value"); });
            } catch (const std::runtime_error&) {
                ++caught;
            }
            try {
                co_await offload([]() -> std::string { throw std::runtime_error("no text"); });
            } catch (const std::runtime_error&) {
                ++caught;
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_EQ(caught, 2);
}

asio::awaitable<void> waitThenFree(std::unique_ptr<WaitGroup> group) {
    co_await group->wait();
    group.reset();
}

// The last done() wakes the waiter, which may free the group at once on
// another thread (a sweep's group lives in its coroutine frame): done() must
// not touch the group once the waiter can run.
TEST(WaitGroup, TheWokenWaiterMayFreeTheGroupAtOnce) {
    asio::thread_pool waiters(1);
    for (int i = 0; i < 100; ++i) {
        auto group = std::make_unique<WaitGroup>();
        WaitGroup* last = group.get();
        last->add();
        auto freed = asio::co_spawn(waiters, waitThenFree(std::move(group)), asio::use_future);
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // the waiter is parked by now, mostly
        last->done();
        freed.get();
    }
}

// Work the caller stops waiting for (its time is up, or the signal is set) is
// left behind: the caller goes on at once with nothing, and the left thread
// keeps its place under the cap until it ends.
TEST(RunLeavable, LeavesWorkBehindWithinTheCap) {
    using namespace std::chrono_literals;
    asio::io_context io;
    const ThreadCap cap(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> waitingRan = false;
    std::optional<int> quick, stuck, waiting, thrown, stopped, later;
    std::chrono::steady_clock::duration stuckTook{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const CancelSignal never;
            quick = co_await runLeavable(cap, never, 1s, [] { return 1; });
            const auto t0 = std::chrono::steady_clock::now();
            // Named: GCC 12 destroys a temporary lambda in a co_await twice,
            // and this one's capture must be destroyed once.
            auto waitForRelease = [released] {
                released.wait();
                return 2;
            };
            stuck = co_await runLeavable(cap, never, 50ms, std::move(waitForRelease));
            stuckTook = std::chrono::steady_clock::now() - t0;
            const auto soon = CancelSignal::withDeadline(co_await asio::this_coro::executor, 50ms);
            waiting = co_await runLeavable(cap, soon, 1s, [&waitingRan] {
                waitingRan = true;
                return 3;
            });
            release.set_value();
            thrown = co_await runLeavable(cap, never, 1s, []() -> int { throw std::runtime_error("lookup failed"); });
            CancelSignal stop;
            stop.cancel();
            stopped = co_await runLeavable(cap, stop, 1s, [] { return 5; });
            later = co_await runLeavable(cap, never, 1s, [] { return 6; });
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_EQ(quick, 1);
    EXPECT_EQ(stuck, std::nullopt);
    EXPECT_LT(stuckTook, 1s);
    EXPECT_EQ(waiting, std::nullopt);
    EXPECT_FALSE(waitingRan);
    EXPECT_EQ(thrown, std::nullopt);
    EXPECT_EQ(stopped, std::nullopt);
    EXPECT_EQ(later, 6);
}

} // namespace
} // namespace qm
