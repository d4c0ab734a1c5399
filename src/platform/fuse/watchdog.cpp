#include "platform/fuse/watchdog.hpp"

#include "watchdog_script.hpp"

namespace halvo::platform::fuse {

Command watchdog_command(pid_t owner, const std::string& registry, std::string_view fsname, Env env) {
    // What tells a dying owner is passed in, so the script and the C++
    // check read the same flags.
    std::vector<std::string> args;
    args.emplace_back("-c");
    args.emplace_back(kWatchdogScript);
    args.emplace_back("halvo-mount-watchdog");
    args.push_back(std::to_string(owner));
    args.push_back(registry);
    args.emplace_back(fsname);
    args.push_back(std::to_string(kTaskExitingFlag));
    args.push_back(std::to_string(kKillPendingBit));
    Command cmd("/bin/sh", std::move(args));
    cmd.env = std::move(env);
    cmd.cwd.emplace("/");  // not operator=: GCC 12 warns falsely (-Wrestrict) under ASan
    return cmd;
}

}  // namespace halvo::platform::fuse
