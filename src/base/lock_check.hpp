// Checks of the written lock rules where they are cheap: a mutex that knows
// which thread holds it, and a check that ends the process, with the rule's
// text, when a rule is broken.
//
// The checks are on where assertions are (NDEBUG not set) and in the
// sanitized builds (QUILLMAP_LOCK_CHECKS, set by CMake), which keep NDEBUG:
// those are the builds that run the end-to-end tests with every thread busy,
// where a broken rule shows, and an atomic store per lock costs nothing
// beside a sanitizer. Elsewhere a check compiles to nothing.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#if !defined(NDEBUG) || defined(QUILLMAP_LOCK_CHECKS)
#define QM_LOCK_CHECKS 1
#endif

namespace qm {

#ifdef QM_LOCK_CHECKS
inline constexpr bool lockChecks = true;
#else
inline constexpr bool lockChecks = false;
#endif

// Writes "lock rule broken: " and the rule to standard error and aborts.
[[noreturn]] void lockRuleBroken(const char* rule);

// Ends the process when `kept` is false; where the checks are off, `kept` is
// not even evaluated.
#ifdef QM_LOCK_CHECKS
#define QM_CHECK_LOCK_RULE(kept, rule) ((kept) ? void() : ::qm::lockRuleBroken(rule))
#else
#define QM_CHECK_LOCK_RULE(kept, rule) void()
#endif

// A std::mutex that, where the checks are on, records which thread holds it,
// so that a function documented as "called with the lock held" can check it,
// and one that must never be called under the lock (it would deadlock)
// can refuse before it locks.
class CheckedMutex {
public:
    void lock() {
        mu_.lock();
        own();
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        own();
        return true;
    }
    void unlock() {
        if constexpr (lockChecks) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mu_.unlock();
    }

    // Whether the calling thread holds it. Only the thread itself writes its
    // own id, so a relaxed read cannot mistake another holder for it. Always
    // false where the checks are off.
    bool heldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    void own() {
        if constexpr (lockChecks) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

} // namespace qm
