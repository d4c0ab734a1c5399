#pragma once
// The watchdog that takes a dead owner's mounts down: a shell process per
// owner, which waits for its input pipe to end (the owner holds the only
// write end) or for the owner to be stuck in its own exit, then takes down
// each mount the owner recorded, only when the topmost mount at the point is
// that very mount, its connection aborted first. A record holds the mount
// point and, once mounted, a line with the mount's "major:minor".
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace halvo::platform::fuse {

// The watchdog of `owner`'s records in `registry`, which acts only on FUSE
// mounts named `fsname`: "sh -c SCRIPT halvo-mount-watchdog", its
// environment `env` (PATH finds its tools) with HALVO_MOUNT_OWNER and
// HALVO_MOUNT_REGISTRY naming the owner and the registry, and the script's
// other settings besides. Its standard streams are the caller's to set.
Command watchdog_command(pid_t owner, const std::string& registry, std::string_view fsname, Env env);

}  // namespace halvo::platform::fuse
