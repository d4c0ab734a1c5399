#include "base/diag.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace halvo::inline base::diag {

void line(std::string_view text) noexcept {
    constexpr std::string_view kPrefix = "halvo: ";
    iovec parts[] = {{const_cast<char*>(kPrefix.data()), kPrefix.size()},
                     {const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>("\n"), 1}};
    // Nothing is left to tell of a failure here.
    while (::writev(STDERR_FILENO, parts, 3) < 0 && errno == EINTR) {
    }
}

}  // namespace halvo::base::diag
