// The fast path's pacing rules, without Python.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "py/pace.hpp"

using namespace halvo::py;
using std::chrono::microseconds;

namespace {

// How many calls in a row the record keeps from waiting, counting the
// first that may wait again.
uint32_t skipped(SpinRecord& r) {
    uint32_t n = 0;
    while (!r.may_spin()) ++n;
    return n;
}

}  // namespace

TEST(SpinRecord, LateKindsSkipForLongerEachMissUntilAHit) {
    // Each case: misses in a row (from a fresh record, or after a hit),
    // then how many calls may not wait.
    struct Case {
        uint32_t misses;
        uint32_t skipped;
    } cases[] = {
        {0, 0},
        {kMissesBeforeSkip - 1, 0},
        {kMissesBeforeSkip, 1u << kMissesBeforeSkip},
        {kMissesBeforeSkip + 1, 1u << (kMissesBeforeSkip + 1)},
        {kMaxMisses, 1u << kMaxMisses},
        {kMaxMisses + 5, 1u << kMaxMisses},
    };
    for (bool after_hit : {false, true}) {
        for (const auto& c : cases) {
            SpinRecord r;
            if (after_hit) {
                for (uint32_t i = 0; i < kMaxMisses; ++i) r.miss();
                r.hit();
            }
            for (uint32_t i = 0; i < c.misses; ++i) r.miss();
            EXPECT_EQ(skipped(r), c.skipped) << c.misses << " misses, after a hit: " << after_hit;
            // Waiting again, the record goes on as it was: one more miss
            // past the threshold skips again, for longer up to the cap.
            r.miss();
            const uint32_t next = std::min(c.misses + 1, kMaxMisses);
            EXPECT_EQ(skipped(r), next >= kMissesBeforeSkip ? 1u << next : 0) << c.misses << " misses and one more";
        }
    }
}

TEST(SpinRecord, AMissBetweenHitsNeverSkips) {
    SpinRecord r;
    for (int i = 0; i < 20; ++i) {
        for (uint32_t m = 0; m + 1 < kMissesBeforeSkip; ++m) r.miss();
        EXPECT_TRUE(r.may_spin());
        r.hit();
    }
}

TEST(HoldBudget, DueOnceCallsHeldTheGilPastTheBudget) {
    using Clock = HoldBudget::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto step = kHoldBudget / 4;
    HoldBudget b;
    // Back to back, the streak runs until the budget is spent.
    Clock::time_point t = t0;
    for (; t - t0 < kHoldBudget; t += step) EXPECT_FALSE(b.due(t)) << (t - t0).count();
    EXPECT_TRUE(b.due(t));
    EXPECT_TRUE(b.due(t + step)) << "still due until it looks";

    // A gap longer than the budget starts a new streak.
    HoldBudget gapped;
    EXPECT_FALSE(gapped.due(t0));
    EXPECT_FALSE(gapped.due(t0 + step));
    EXPECT_FALSE(gapped.due(t0 + step + kHoldBudget + microseconds(1)));
    EXPECT_TRUE(gapped.due(t0 + step + kHoldBudget + microseconds(1) + kHoldBudget));
}

TEST(HoldBudget, LendsOnlyWhenOtherThreadsRanAndStartsAgainAfter) {
    using Clock = HoldBudget::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto step = kHoldBudget / 4;
    // The process's other threads' CPU time at each look, and whether the
    // look lends.
    struct Look {
        std::chrono::nanoseconds others;
        bool lends;
    } looks[] = {
        {microseconds(40), true},                 // what the threads used before the first look
        {microseconds(40), false},                // nothing since
        {microseconds(40) + kOthersRan, false},   // no more than the threshold
        {microseconds(45) + kOthersRan, true},    // a thread woke
        {microseconds(45) + kOthersRan, false},   // and sleeps again
    };
    HoldBudget b;
    Clock::time_point t = t0;
    for (const auto& look : looks) {
        while (!b.due(t)) t += step;
        EXPECT_EQ(b.lends(t, look.others), look.lends) << look.others.count();
        // Whether or not it lent, the thread holds the GIL from here on
        // for a whole budget again.
        if (look.lends) {
            t += microseconds(60);
            b.lent(t);
        }
        EXPECT_FALSE(b.due(t + step));
        EXPECT_FALSE(b.due(t + kHoldBudget - step / 2));
        t += kHoldBudget;
    }
}
