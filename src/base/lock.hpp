#pragma once
// How the file-system trees take their mutexes, and mutexes taken in a fixed
// order.
#include <mutex>

namespace halvo::inline base::lock {

// A guard on `m`. C++ mutexes have no poisoning: a holder that unwinds
// releases the lock, and the next holder finds the guarded value as it was
// left.
template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> lock(Mutex& m) {
    return std::unique_lock<Mutex>(m);
}

// Each ranked mutex has a rank, and a thread may take one only while every
// ranked mutex it already holds ranks lower: then no two threads can each
// hold what the other waits for. Checked builds (the sanitizer build defines
// HALVO_CHECK_LOCK_ORDER; so does any build without NDEBUG) abort on a breach
// before blocking; the others pay nothing over a plain std::mutex.
#if defined(HALVO_CHECK_LOCK_ORDER) || !defined(NDEBUG)
inline constexpr bool kOrderChecked = true;
#else
inline constexpr bool kOrderChecked = false;
#endif

inline constexpr unsigned kRanks = 32;

// The calling thread takes, or has let go of, a mutex of `rank`. `enter`
// aborts, naming both ranks, when the thread holds one of `rank` or above.
void enter(unsigned rank);
void leave(unsigned rank);

// Taken with `lock` above, or any standard guard.
template <unsigned Rank>
class Ranked {
    static_assert(Rank < kRanks);

public:
    void lock() {
        if constexpr (kOrderChecked) enter(Rank);
        m_.lock();
    }
    void unlock() {
        m_.unlock();
        if constexpr (kOrderChecked) leave(Rank);
    }

private:
    std::mutex m_;
};

}  // namespace halvo::base::lock
