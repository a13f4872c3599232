// Helpers for groups of tasks: waiting for all of them, capping how many run
// at once, and running blocking work off the event loop.
#pragma once

#include "async/cancel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

// A cap on the threads of work that may outlive whoever waits for it (a name
// lookup that the system cannot interrupt): at most `most` run at once,
// those left behind included. Copies share one count. Thread safe.
class ThreadCap {
public:
    explicit ThreadCap(int most);

    // Takes one, waiting while all are taken; false (taking none) once the
    // signal is set.
    asio::awaitable<bool> take(const CancelSignal& sig) const;
    // Gives one back; from any thread.
    void give() const;

private:
    struct State {
        explicit State(int most) : most(most) {}
        std::mutex mu;
        const int most;
        int busy = 0;
        CancelSignal freed; // set when one is given back; renewed each time
    };
    std::shared_ptr<State> st_;
};

// Runs f() on a thread of its own, counted against `cap`, and returns what it
// returns; nothing when the signal is set first (while waiting for the cap
// too), when `limit` passes once the thread has started, or when f throws. A
// thread that is not waited for any more is left to end on its own, and its
// result dropped.
template <typename F>
auto runLeavable(ThreadCap cap, const CancelSignal& sig, std::chrono::steady_clock::duration limit, F f)
    -> asio::awaitable<std::optional<std::invoke_result_t<F>>> {
    using namespace asio::experimental::awaitable_operators;
    using R = std::invoke_result_t<F>;
    if (!(co_await cap.take(sig))) co_return std::nullopt;
    struct Outcome {
        std::mutex mu;
        std::optional<R> result;
    };
    auto out = std::make_shared<Outcome>();
    CancelSignal ready;
    try {
        std::thread([cap, out, ready, f = std::move(f)]() mutable {
            std::optional<R> r;
            try {
                r.emplace(f());
            } catch (...) {
            }
            {
                std::lock_guard lk(out->mu);
                out->result = std::move(r);
            }
            cap.give();
            ready.cancel();
        }).detach();
    } catch (const std::system_error&) { // no thread to be had
        cap.give();
        co_return std::nullopt;
    }
    const auto giveUp = CancelSignal::withDeadline(co_await asio::this_coro::executor, limit, &sig);
    const auto first = co_await (ready.wait() || giveUp.wait());
    if (first.index() != 0) co_return std::nullopt;
    std::lock_guard lk(out->mu);
    co_return std::move(out->result);
}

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
