#include "async/tasks.hpp"

#include <openssl/crypto.h>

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

ThreadCap::ThreadCap(int most) : st_(std::make_shared<State>(most)) {}

asio::awaitable<bool> ThreadCap::take(const CancelSignal& sig) const {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (sig.cancelled()) co_return false;
        bool taken = false;
        CancelSignal freed;
        {
            std::lock_guard lk(st_->mu);
            taken = st_->busy < st_->most;
            if (taken)
                ++st_->busy;
            else
                freed = st_->freed;
        }
        if (taken) co_return true;
        co_await (freed.wait() || sig.wait());
    }
}

void ThreadCap::give() const {
    CancelSignal freed;
    {
        std::lock_guard lk(st_->mu);
        --st_->busy;
        freed = std::exchange(st_->freed, CancelSignal());
    }
    freed.cancel(); // outside the lock: a woken taker takes it again
}

// Work on the pool may use OpenSSL (a site's file name is a SHA-256). Set up
// here, configuration included, on the thread that first asks for the pool.
// Else a pool thread loads the configuration, keeping state that is never
// freed; and OpenSSL's exit-time cleanup, registered after the pool's, runs
// before the pool's threads end, so theirs is never freed either.
asio::thread_pool& blockingPool() {
    static asio::thread_pool pool([] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        return blockingThreads;
    }());
    return pool;
}

} // namespace qm
