/*
 * Keeps, per thread, one bit per ranked mutex rank it holds, and aborts with a message when a
 * thread takes a rank at or below one already held.
 */
#include "base/lock.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/diag.hpp"

namespace halvo::inline base::lock {

namespace {
// Bit r: this thread holds a mutex of rank r.
thread_local std::uint32_t held = 0;
}  // namespace

void enter(unsigned rank) {
    std::uint32_t at_or_above = held >> rank;
    if (at_or_above != 0) {
        // The highest set bit gives the highest rank held: holding ranks 2 and 4 and entering 2,
        // held >> 2 is 0b101, bit_width is 3, so 2 + 3 - 1 = 4.
        unsigned highest = rank + static_cast<unsigned>(std::bit_width(at_or_above)) - 1;
        diag::line("lock of rank " + std::to_string(rank) + " taken while holding one of rank " +
                   std::to_string(highest));
        std::abort();
    }
    held |= std::uint32_t{1} << rank;
}

void leave(unsigned rank) { held &= ~(std::uint32_t{1} << rank); }

}  // namespace halvo::base::lock
