#include "async/run_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {
namespace {

// Gives the other tasks a turn `times` times, then notes that it ended.
asio::awaitable<void> yielding(int times, std::string name, std::vector<std::string>& ended) {
    for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ended.push_back(std::move(name));
}

asio::awaitable<void> throwing(int yieldsFirst) {
    for (int i = 0; i < yieldsFirst; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("task failed");
}

// Runs runAll(tasks) on one thread; true when it returned without throwing.
bool runToItsEnd(asio::io_context& io, std::vector<asio::awaitable<void>> tasks, std::vector<std::string>& ended) {
    bool returned = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await runAll(std::move(tasks));
            ended.push_back("runAll");
        },
        [&](std::exception_ptr e) { returned = !e; });
    io.run();
    return returned;
}

// The tasks run side by side (the one with fewest turns ends first) and
// runAll returns after the last of them.
TEST(RunAll, EveryTaskRunsToItsEnd) {
    asio::io_context io;
    std::vector<std::string> ended;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(yielding(5, "five", ended));
    tasks.push_back(yielding(0, "none", ended));
    tasks.push_back(yielding(2, "two", ended));
    EXPECT_TRUE(runToItsEnd(io, std::move(tasks), ended));
    EXPECT_EQ(ended, (std::vector<std::string>{"none", "two", "five", "runAll"}));
}

TEST(RunAll, AnEmptyBatchReturnsAtOnce) {
    asio::io_context io;
    std::vector<std::string> ended;
    EXPECT_TRUE(runToItsEnd(io, {}, ended));
    EXPECT_EQ(ended, std::vector<std::string>{"runAll"});
}

// A task that throws, at once or after the others had turns, ends alone:
// the others run to their ends and runAll returns as usual.
TEST(RunAll, OneThatThrowsEndsAlone) {
    asio::io_context io;
    std::vector<std::string> ended;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(throwing(0));
    tasks.push_back(yielding(3, "three", ended));
    tasks.push_back(throwing(1));
    tasks.push_back(yielding(1, "one", ended));
    EXPECT_TRUE(runToItsEnd(io, std::move(tasks), ended));
    EXPECT_EQ(ended, (std::vector<std::string>{"one", "three", "runAll"}));
}

// Started from a strand, every task stays on it, however many threads run
// the pool.
TEST(RunAll, TasksRunOnTheCallersStrand) {
    asio::thread_pool pool(4);
    auto strand = asio::make_strand(pool);
    std::atomic<int> offStrand = 0, turns = 0;
    auto task = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            if (!strand.running_in_this_thread()) ++offStrand;
            ++turns;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    auto done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            std::vector<asio::awaitable<void>> tasks;
            for (int i = 0; i < 8; ++i) tasks.push_back(task());
            co_await runAll(std::move(tasks));
        },
        asio::use_future);
    done.get();
    pool.join();
    EXPECT_EQ(turns, 8 * 50);
    EXPECT_EQ(offStrand, 0);
}

} // namespace
} // namespace qm
