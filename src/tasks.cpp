#include "tasks.hpp"

namespace qm {

void WaitGroup::add(int n) {
    std::lock_guard lk(mu_);
    if (count_ == 0 && n > 0) zero_ = CancelSignal();
    count_ += n;
}

void WaitGroup::done() {
    CancelSignal zero;
    {
        std::lock_guard lk(mu_);
        if (--count_ != 0) return;
        zero = zero_;
    }
    // Outside the lock: the woken waiter may free this group at once.
    zero.cancel();
}

asio::awaitable<void> WaitGroup::wait() {
    CancelSignal zero;
    {
        std::lock_guard lk(mu_);
        if (count_ == 0) co_return;
        zero = zero_;
    }
    co_await zero.wait();
}

asio::thread_pool& blockingPool() {
    static asio::thread_pool pool(blockingThreads);
    return pool;
}

} // namespace qm
