#include "async/cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(CancelSignal, DeadlineWithParent) {
    asio::io_context io;
    const struct {
        const char* why;
        bool parentFirst;
        bool parentAlreadySet;
    } rows[] = {{"parent set before", false, true}, {"parent set during", true, false}, {"deadline", false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        CancelSignal parent;
        if (r.parentAlreadySet) parent.cancel();
        const auto t0 = std::chrono::steady_clock::now(); // the deadline counts from before the child is made
        const auto child = CancelSignal::withDeadline(io.get_executor(), 200ms, &parent);
        if (r.parentFirst) parent.cancel();
        std::chrono::steady_clock::duration waited{};
        asio::co_spawn(io, child.wait(), [&](std::exception_ptr) { waited = std::chrono::steady_clock::now() - t0; });
        io.run();
        io.restart();
        EXPECT_TRUE(child.cancelled());
        if (r.parentFirst || r.parentAlreadySet)
            EXPECT_LT(waited, 100ms);
        else
            EXPECT_GE(waited, 190ms);
    }
}

// A child ends with its parent, or alone; its parent lives on.
TEST(CancelSignal, ChildOfAParent) {
    asio::io_context io;
    const struct {
        const char* why;
        bool parentAlreadySet, parentSet, childSet;
    } rows[] = {{"parent set before", true, false, false},
                {"parent set after", false, true, false},
                {"child set alone", false, false, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        CancelSignal parent;
        if (r.parentAlreadySet) parent.cancel();
        const auto child = CancelSignal::childOf(io.get_executor(), parent);
        bool woken = false;
        asio::co_spawn(io, child.wait(), [&](std::exception_ptr) { woken = true; });
        if (r.parentSet) parent.cancel();
        if (r.childSet) child.cancel();
        io.run();
        io.restart();
        EXPECT_TRUE(woken);
        EXPECT_TRUE(child.cancelled());
        EXPECT_EQ(parent.cancelled(), !r.childSet);
    }
}

// A stop cancels while it holds the scan record's lock, which a waking task
// may take: a waiter runs after cancel() has returned, also when cancel() is
// called on the waiter's own loop.
TEST(CancelSignal, WaiterNeverRunsInsideCancel) {
    asio::io_context io;
    CancelSignal sig;
    bool cancelling = false, woke = false, wokeInsideCancel = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sig.wait();
            woke = true;
            wokeInsideCancel = cancelling;
        },
        asio::detached);
    asio::post(io, [&] {
        cancelling = true;
        sig.cancel();
        cancelling = false;
    });
    io.run();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(wokeInsideCancel);
}

} // namespace
} // namespace qm
