#include "async/bell.hpp"

#include <utility>

namespace qm {

CancelSignal Bell::next() const {
    std::lock_guard lk(mu_);
    return next_;
}

void Bell::ring() {
    CancelSignal rung;
    {
        std::lock_guard lk(mu_);
        rung = std::exchange(next_, CancelSignal());
    }
    rung.cancel(); // outside the lock: its waiters may take the next one at once
}

} // namespace qm
