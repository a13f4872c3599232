#include "async/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

namespace qm {

// Completion is always posted to the handler's own executor, never run
// inline, so a waiter never runs inside cancel() (whose caller may hold a
// lock the waiter takes) or inside the call that registered it. The
// handler's cancellation slot is cleared there too: a slot may only be
// touched where its owner emits on it, and cancel() runs on any thread.
void CancelSignal::State::complete(Waiter w, error_code ec) {
    asio::post(w.home, [h = std::move(w.handler), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear(); // its handler refers to a waiter that is gone
        std::move(h)(ec);
    });
}

void CancelSignal::State::addWaiter(const std::shared_ptr<State>& self, Waiter w) {
    std::unique_lock lk(mu);
    if (set) {
        lk.unlock();
        complete(std::move(w), {});
        return;
    }
    auto slot = asio::get_associated_cancellation_slot(w.handler);
    const auto id = nextId++;
    if (slot.is_connected()) {
        // Holds the state weakly: a cancelled wait must not keep it alive.
        slot.assign([weak = std::weak_ptr<State>(self), id](asio::cancellation_type) {
            auto st = weak.lock();
            if (!st) return;
            std::unique_lock lk(st->mu);
            auto it = st->waiters.find(id);
            if (it == st->waiters.end()) return;
            auto h = std::move(it->second);
            st->waiters.erase(it);
            lk.unlock();
            complete(std::move(h), asio::error::operation_aborted);
        });
    }
    waiters.emplace(id, std::move(w));
}

void CancelSignal::State::fire() {
    std::vector<Waiter> woken;
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lk(mu);
        if (set) return;
        set = true;
        for (auto& [id, h] : waiters) woken.push_back(std::move(h));
        waiters.clear();
        timer = std::move(deadline);
    }
    for (auto& h : woken) complete(std::move(h), {});
    if (timer) timer->cancel();
}

void CancelSignal::cancel() const { st_->fire(); }

bool CancelSignal::cancelled() const {
    std::lock_guard lk(st_->mu);
    return st_->set;
}

void CancelSignal::fireIfAlive(const std::weak_ptr<State>& weak, error_code ec) {
    if (ec) return;
    if (auto st = weak.lock()) st->fire();
}

CancelSignal CancelSignal::withDeadline(asio::any_io_executor ex, std::chrono::steady_clock::duration after,
                                       const CancelSignal* parent) {
    CancelSignal sig = parent ? childOf(ex, *parent) : CancelSignal();
    auto timer = std::make_shared<asio::steady_timer>(ex, after);
    {
        // The parent may set it on another thread by now.
        std::lock_guard lk(sig.st_->mu);
        if (sig.st_->set) return sig;
        sig.st_->deadline = timer;
    }
    timer->async_wait([weak = std::weak_ptr<State>(sig.st_)](error_code ec) { fireIfAlive(weak, ec); });
    return sig;
}

CancelSignal CancelSignal::childOf(asio::any_io_executor ex, const CancelSignal& parent) {
    CancelSignal sig;
    if (parent.cancelled()) sig.cancel();
    // Holds the new signal weakly, so a long-lived parent keeps nothing alive.
    parent.asyncWait(asio::bind_executor(
        ex, [weak = std::weak_ptr<State>(sig.st_)](error_code ec) { fireIfAlive(weak, ec); }));
    return sig;
}

asio::awaitable<bool> sleepUnlessCancelled(const CancelSignal& sig, std::chrono::steady_clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    if (sig.cancelled()) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || sig.wait());
    co_return r.index() == 0;
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace qm
