#pragma once
// The fast path's pacing rules, apart from Python so that they can be tested
// on their own: which calls wait for their answers on the script's thread,
// and when that thread lets the process's other threads have the GIL.
#include <chrono>
#include <cstdint>

namespace halvo::py {

// After this many missed waits in a row a kind of call stops waiting, for
// 2^misses calls; the count stops at kMaxMisses.
inline constexpr uint32_t kMissesBeforeSkip = 2;
inline constexpr uint32_t kMaxMisses = 6;

// Whether the answers of one kind of call come back quickly enough to be
// waited for on the script's thread.
class SpinRecord {
public:
    // Whether this call may wait; a call that may not counts down.
    bool may_spin() {
        if (skip_ == 0) return true;
        --skip_;
        return false;
    }
    void hit() { misses_ = skip_ = 0; }
    void miss() {
        misses_ = misses_ < kMaxMisses ? misses_ + 1 : kMaxMisses;
        skip_ = misses_ >= kMissesBeforeSkip ? 1u << misses_ : 0;
    }

private:
    uint32_t misses_ = 0;  // in a row
    uint32_t skip_ = 0;    // calls left that do not wait
};

// How long the script's thread may keep the GIL across the calls it serves
// back to back. With answers in hand it never sleeps, and its releases while
// it polls for an answer hand nothing over: it takes the GIL back before a
// waiting thread wakes, and each release restarts that thread's wait for the
// interpreter's forced switch. So, once per budget, a call lends the GIL: it
// lets go and sleeps long enough for a waiting thread to wake and take it.
// A thread that wakes then waits less than the budget and the lend, about
// as long as beside a plain asyncio loop.
// Short, since a waking thread waits up to a budget: at 150 µs its p99
// lateness was up to twice the baseline's; a look costs two clock reads.
inline constexpr auto kHoldBudget = std::chrono::microseconds(50);
// What the lend asks of the kernel; the sleep lasts the thread's timer
// slack more (50 µs by default), well past the 20 µs or less a waiting
// thread takes to wake on an idle machine.
inline constexpr auto kLendSleep = std::chrono::microseconds(10);
// A thread that waits for the GIL ran to get there: the process's other
// threads used more CPU time than this since the last look.
inline constexpr auto kOthersRan = std::chrono::microseconds(1);

class HoldBudget {
public:
    using Clock = std::chrono::steady_clock;

    // At a call served at `now`: whether the thread has held the GIL past
    // the budget. A call more than kHoldBudget after the one before starts
    // a new streak: the thread was elsewhere meanwhile, in the loop's sleep
    // most likely.
    bool due(Clock::time_point now) {
        if (now - last_ > kHoldBudget) since_ = now;
        last_ = now;
        return now - since_ >= kHoldBudget;
    }
    // At a call that is due, `others` being the CPU time the process's other
    // threads have used so far: whether it lends the GIL. Only when they ran
    // since the last look, so that a thread alone never pays for a lend. The
    // streak starts again at `now` either way.
    bool lends(Clock::time_point now, std::chrono::nanoseconds others) {
        const bool ran = others - others_seen_ > kOthersRan;
        others_seen_ = others;
        since_ = last_ = now;
        return ran;
    }
    // The lend ended at `now`.
    void lent(Clock::time_point now) { since_ = last_ = now; }

private:
    Clock::time_point since_{};  // the streak's start, or the last look
    Clock::time_point last_{};   // the last call served
    std::chrono::nanoseconds others_seen_{0};  // at the last look
};

}  // namespace halvo::py
