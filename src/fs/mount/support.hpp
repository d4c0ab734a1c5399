#pragma once
// Whether this host can mount, and if not, what to install.
#include "base/error.hpp"
#include "platform/process.hpp"

namespace halvo::fs::mount::support {

// Nothing when mounting can work; else the kind unsupported with advice,
// or the error of opening the FUSE device (permission denied, say).
// The first call loads the FUSE library, once per process; `env` is
// searched for the mount helper.
IoResult<void> mount_support(const platform::Env& env);

}  // namespace halvo::fs::mount::support
