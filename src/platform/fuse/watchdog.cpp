#include "platform/fuse/watchdog.hpp"

#include "watchdog_script.hpp"

namespace halvo::platform::fuse {

Command watchdog_command(pid_t owner, const std::string& registry, std::string_view fsname, Env env) {
    // Everything the script reads comes in its environment; tools find an
    // owner's watchdog by the first two. What tells a dying owner is passed
    // in, so the script and the C++ check read the same flags.
    env.set("HALVO_MOUNT_OWNER", std::to_string(owner));
    env.set("HALVO_MOUNT_REGISTRY", registry);
    env.set("HALVO_MOUNT_FSNAME", fsname);
    env.set("HALVO_MOUNT_EXITING_FLAG", std::to_string(kTaskExitingFlag));
    env.set("HALVO_MOUNT_KILL_BIT", std::to_string(kKillPendingBit));
    Command cmd("/bin/sh", {"-c", std::string(kWatchdogScript), "halvo-mount-watchdog"});
    cmd.env = std::move(env);
    cmd.cwd.emplace("/");  // not operator=: GCC 12 warns falsely (-Wrestrict) under ASan
    return cmd;
}

}  // namespace halvo::platform::fuse
