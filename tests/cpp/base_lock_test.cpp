/*
 * Checks the lock-rank rule: lock::enter dies with a message naming both ranks when a rank is
 * taken while one of equal or higher rank is held, and Ranked mutexes apply the same check, but
 * only in checking builds.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/lock.hpp"

using namespace halvo;

TEST(LockOrder, OnlyLaterRanksNest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lock::enter(1);
    lock::enter(3);
    lock::leave(3);
    lock::leave(1);
    // Let go of, a rank no longer counts.
    lock::enter(3);
    lock::leave(3);
    // Rank 3 was left before rank 1 is entered, so this order passes too.
    lock::enter(1);
    lock::leave(1);

    // Each case enters `held` in order, then `taken`. An equal rank is refused as well. With {0,
    // 4, 31}, the message names 31, the last rank entered, though 4 is also above 2.
    struct Case {
        std::vector<unsigned> held;
        unsigned taken;
        const char* message;
    } cases[] = {
        {{3}, 1, "rank 1 taken while holding one of rank 3"},
        {{2}, 2, "rank 2 taken while holding one of rank 2"},
        {{0, 4, 31}, 2, "rank 2 taken while holding one of rank 31"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                for (unsigned r : c.held) lock::enter(r);
                lock::enter(c.taken);
            },
            c.message);
    }
}

TEST(LockOrder, RankedMutexesCheckIt) {
    if (!lock::kOrderChecked) GTEST_SKIP() << "mutexes check their order only in checking builds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lock::Ranked<1> first;
    lock::Ranked<3> second;
    {
        std::scoped_lock a(first);
        std::scoped_lock b(second);
    }
    EXPECT_DEATH(
        {
            std::scoped_lock b(second);
            std::scoped_lock a(first);
        },
        "rank 1 taken while holding one of rank 3");
}
