#include "base/lock.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace halvo::inline base::lock {

namespace {
// Bit r: this thread holds a mutex of rank r.
thread_local std::uint32_t held = 0;
}  // namespace

void enter(unsigned rank) {
    std::uint32_t at_or_above = held >> rank;
    if (at_or_above != 0) {
        unsigned highest = rank + static_cast<unsigned>(std::bit_width(at_or_above)) - 1;
        std::fprintf(stderr, "halvo: lock of rank %u taken while holding one of rank %u\n", rank, highest);
        std::abort();
    }
    held |= std::uint32_t{1} << rank;
}

void leave(unsigned rank) { held &= ~(std::uint32_t{1} << rank); }

}  // namespace halvo::base::lock
