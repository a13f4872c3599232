// Helpers for groups of tasks: waiting for all of them, capping how many run
// at once, and running blocking work off the event loop.
#pragma once

#include "cancel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>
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
inline constexpr int blockingThreads = 2;
asio::thread_pool& blockingPool();

namespace detail {

// Runs f on the blocking pool and hands its result, or what it threw, to the
// handler on the handler's own executor. The handler's loop keeps a unit of
// work until the result is on its way, and the pool holds nothing of that
// loop once the task that ran f has ended.
struct RunOnPool {
    template <typename Handler, typename F>
    void operator()(Handler handler, F f) const {
        auto home = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blockingPool(), [handler = std::move(handler), home = std::move(home), f = std::move(f)]() mutable {
            using R = std::invoke_result_t<F>;
            std::exception_ptr failed;
            if constexpr (std::is_void_v<R>) {
                try {
                    f();
                } catch (...) {
                    failed = std::current_exception();
                }
                asio::dispatch(home.get_executor(), [h = std::move(handler), failed]() mutable { std::move(h)(failed); });
            } else {
                std::optional<R> result;
                try {
                    result.emplace(f());
                } catch (...) {
                    failed = std::current_exception();
                }
                asio::dispatch(home.get_executor(), [h = std::move(handler), failed, r = std::move(result)]() mutable {
                    std::move(h)(failed, std::move(r));
                });
            }
            home.reset();
        });
    }
};

} // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor
// with the result; what f throws is thrown here.
template <typename F>
auto offload(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            detail::RunOnPool{}, asio::use_awaitable, std::move(f));
    } else {
        co_return std::move(*co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, std::optional<R>)>(
            detail::RunOnPool{}, asio::use_awaitable, std::move(f)));
    }
}

} // namespace qm
