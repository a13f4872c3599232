#include "async/bell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace qm {
namespace {

// A ring wakes the waits that took their signal before it, and only those:
// news that comes between looking and waiting is not lost, and a ring does
// not count for the waits after it.
TEST(Bell, ARingWakesTheWaitsTakenBeforeIt) {
    asio::io_context io;
    Bell bell;
    const auto early = bell.next();
    const auto alsoEarly = bell.next();
    bell.ring();
    const auto late = bell.next();
    EXPECT_TRUE(early.cancelled());
    EXPECT_TRUE(alsoEarly.cancelled());
    EXPECT_FALSE(late.cancelled());

    bool woke = false;
    asio::co_spawn(io, late.wait(), [&](std::exception_ptr) { woke = true; });
    io.poll();
    EXPECT_FALSE(woke);
    bell.ring();
    io.run();
    EXPECT_TRUE(woke);
}

} // namespace
} // namespace qm
