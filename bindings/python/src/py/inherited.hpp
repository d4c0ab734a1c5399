#pragma once
// A script object that stands for a server or a mount its process started.
// A forked child holds a copy of it, but what it stands for stays the
// parent's: the parent's pipes, request count and runtime. So the child's
// calls on it are refused at the call, before anything is written, waited
// for or handed to a runtime.
#include "py/errors.hpp"
#include "rt/fork.hpp"

namespace halvo::py {

// Raises HalvoError `text` in a forked child of the process that made `origin`.
inline void refuse_inherited(const rt::Origin& origin, const char* text) {
    if (!origin.here()) ScriptError::halvo(text).raise();
}

}  // namespace halvo::py
