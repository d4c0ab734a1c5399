/*
 * Logs why a guarded request failed past recovery, using a fixed text if building that message
 * throws, then aborts the process.
 */
#include "fs/mount/impl/guard.hpp"

#include <cstdlib>
#include <string>

#include "base/diag.hpp"

namespace halvo::fs::mount::impl {

void fatal(std::string_view what) noexcept {
    try {
        diag::line("a file-system request failed past recovery: " + std::string(what));
    } catch (...) {
        diag::line("a file-system request failed past recovery");
    }
    std::abort();
}

}  // namespace halvo::fs::mount::impl
