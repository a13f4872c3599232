// A bell for whoever waits for news (the watch's events): each ring wakes
// every wait that began before it.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include "async/cancel.hpp"

#include <mutex>

namespace qm {

class Bell {
public:
    // A signal that the next ring sets. Take it before looking for news, and
    // wait on it when there is none: news that comes in between has rung it.
    CancelSignal next() const;

    void ring();

private:
    mutable std::mutex mu_;
    CancelSignal next_;
};

} // namespace qm
