// One-shot cancellation signal shared by every task of a scan or a check.
//
// Thread safety: every member may be called from any thread. Once set, the
// signal stays set. Waiters complete on their own associated executor, so a
// coroutine resumes where it was running.
#pragma once

#include "platform/asio_alias.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace qm {

class CancelSignal {
public:
    CancelSignal() : st_(std::make_shared<State>()) {}

    // Sets the signal and wakes every waiter. Harmless when already set.
    void cancel() const;
    bool cancelled() const;

    // Completes (with no error) once the signal is set; at once if it already
    // is. Supports per-operation cancellation, so it can lose a race
    // (`op || signal.wait()`) cleanly; it then completes with operation_aborted.
    template <typename Token>
    auto asyncWait(Token&& token) const {
        return asio::async_initiate<Token, void(error_code)>(
            [st = st_](auto handler) {
                // Taken before the handler's type is erased: an erased
                // handler's executor cannot be asked never to run it inline.
                asio::any_io_executor home = asio::get_associated_executor(handler);
                st->addWaiter(st, Waiter{std::move(handler), std::move(home)});
            },
            token);
    }

    asio::awaitable<void> wait() const {
        co_await asyncWait(asio::as_tuple(asio::use_awaitable));
    }

    // A signal that is also set after `after` has passed (and when `parent`,
    // if given, is set). The timer lives as long as the returned signal's
    // state, so dropping every copy releases it.
    static CancelSignal withDeadline(asio::any_io_executor ex, std::chrono::steady_clock::duration after,
                                     const CancelSignal* parent = nullptr);

    // A signal that is also set when `parent` is set, and may be set alone:
    // the end of one phase of a task that a stop ends too. The parent holds
    // it weakly, so dropping every copy releases it.
    static CancelSignal childOf(asio::any_io_executor ex, const CancelSignal& parent);

private:
    struct Waiter {
        asio::any_completion_handler<void(error_code)> handler;
        asio::any_io_executor home; // the handler's own executor
    };
    struct State {
        std::mutex mu;
        bool set = false;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, Waiter> waiters;
        std::shared_ptr<asio::steady_timer> deadline;

        void addWaiter(const std::shared_ptr<State>& self, Waiter w);
        void fire();
        static void complete(Waiter w, error_code ec);
    };
    // Sets the signal, if it still exists, when an operation ends without an
    // error.
    static void fireIfAlive(const std::weak_ptr<State>& weak, error_code ec);
    std::shared_ptr<State> st_;
};

// Runs `op` unless the signal fires first. Returns the operation's result, or
// nothing when the signal won (the operation was then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> unlessCancelled(const CancelSignal& sig, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (sig.cancelled()) co_return std::nullopt;
    auto r = co_await (std::move(op) || sig.wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Waits for `d` or until the signal is set, whichever comes first. Returns
// true when the full time passed.
asio::awaitable<bool> sleepUnlessCancelled(const CancelSignal& sig, std::chrono::steady_clock::duration d);

// Waits for `d` regardless of any signal.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

} // namespace qm
