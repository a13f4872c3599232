#include "base/lock_check.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qm {
namespace {

// Where the checks are on, the mutex knows its holder: the locking thread
// while it holds it, no other thread, nobody once it is let go.
TEST(CheckedMutex, KnowsWhichThreadHoldsIt) {
    if (!lockChecks) GTEST_SKIP() << "lock checks are off in this build";
    CheckedMutex mu;
    EXPECT_FALSE(mu.heldHere());
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(mu.heldHere());
        bool elsewhere = true;
        std::thread([&] { elsewhere = mu.heldHere(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(mu.heldHere());
    ASSERT_TRUE(mu.try_lock());
    EXPECT_TRUE(mu.heldHere());
    bool taken = true;
    std::thread([&] { taken = mu.try_lock(); }).join();
    EXPECT_FALSE(taken);
    mu.unlock();
    EXPECT_FALSE(mu.heldHere());
}

TEST(LockCheckDeathTest, ABrokenRuleEndsTheProcessWithItsText) {
    if (!lockChecks) GTEST_SKIP() << "lock checks are off in this build";
    EXPECT_DEATH(QM_CHECK_LOCK_RULE(1 + 1 == 3, "the rule of the test"), "lock rule broken: the rule of the test");
    QM_CHECK_LOCK_RULE(1 + 1 == 2, "kept");
}

// Where the checks are off, a rule's condition is not even evaluated.
TEST(LockCheck, OffMeansNothingIsEvaluated) {
    if (lockChecks) GTEST_SKIP() << "lock checks are on in this build";
    int evaluated = 0;
    QM_CHECK_LOCK_RULE(++evaluated == 0, "never checked");
    EXPECT_EQ(evaluated, 0);
}

} // namespace
} // namespace qm
