// Helpers for groups of tasks: waiting for all of them, capping how many run
// at once, and running blocking work off the event loop.
#pragma once

#include "cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <type_traits>

namespace qm {

// Counts running tasks; wait() completes once the count is back at zero.
// Thread safe.
class WaitGroup {
public:
    void add(int n = 1);
    void done();
    asio::awaitable<void> wait();

private:
    std::mutex mu_;
    int count_ = 0;
    CancelSignal zero_; // set while the count is zero; renewed when it rises again
};

// At most N holders at once: acquire() waits while all slots are taken.
class Slots {
public:
    Slots(asio::any_io_executor ex, std::size_t n) : ch_(ex, n) {}
    asio::awaitable<void> acquire() { co_await ch_.async_send(error_code{}, asio::use_awaitable); }
    void release() { ch_.try_receive([](error_code) {}); }

private:
    asio::experimental::concurrent_channel<void(error_code)> ch_;
};

// The pool for work that blocks (reading a slow file, waiting for a child).
asio::thread_pool& blockingPool();

namespace detail {
// A plain coroutine whose frame owns f. (A lambda coroutine that captures f
// by value is miscompiled by GCC 12: the captures are freed twice.)
template <typename F>
asio::awaitable<std::invoke_result_t<F>> callIn(F f) {
    co_return f();
}
} // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor
// with the result.
template <typename F>
auto offload(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    co_return co_await asio::co_spawn(blockingPool().get_executor(), detail::callIn(std::move(f)),
                                      asio::use_awaitable);
}

} // namespace qm
