#pragma once
// The one way this library tells the user something no caller can be
// handed: a line "halvo: TEXT" on standard error.
#include <string_view>

namespace halvo::inline base::diag {

// One write of the whole line, so lines of several threads never mix; it
// allocates nothing, so it serves when memory ran out too.
void line(std::string_view text) noexcept;

}  // namespace halvo::base::diag
