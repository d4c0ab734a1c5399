#pragma once
// One live FUSE mount of a Directory (the script's HostMount): the mount's
// set-up and tear-down, the list of this process's live mounts, and
// `Shared`, through which holders share one mount until the last lets go.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "fs/directory.hpp"
#include "fs/mount/claim.hpp"
#include "fs/mount/impl/handlers.hpp"
#include "fs/mount/mount.hpp"
#include "fs/mount/our_mounts.hpp"
#include "platform/fuse/session.hpp"
#include "platform/process.hpp"
#include "rt/fork.hpp"

namespace halvo::fs::mount::impl {

// Threads serving one mount's requests: independent programs on one mount
// do not queue behind each other.
inline constexpr int kServingThreads = 4;

// Mounted on, an empty path would cover the working folder unasked.
inline constexpr std::string_view kEmptyMountPoint = "cannot mount on an empty path";

// How long the set-up and the tear-down wait; tests shorten them.
struct MountTimings {
    std::chrono::milliseconds mount_wait{10000};
    std::chrono::milliseconds thread_wait{10000};
    std::chrono::milliseconds settle_wait{3000};
    std::chrono::milliseconds command_limit = our_mounts::kCommandLimit;
};

class HostMount {
public:
    // Takes the tree over; it is released with the mount, or at once when
    // mounting fails. `env` is the caller's environment, read for the
    // user's temporary folder (the registry) and the tools the mount and its
    // watchdog run.
    static IoResult<std::unique_ptr<HostMount>> mount(std::unique_ptr<Directory> tree, std::string mountpoint,
                                                      const platform::Env& env, MountTimings timings = {});
    // The same with this process's environment.
    static IoResult<std::unique_ptr<HostMount>> mount(std::unique_ptr<Directory> tree, std::string mountpoint,
                                                      MountTimings timings = {});

    HostMount(const HostMount&) = delete;
    HostMount& operator=(const HostMount&) = delete;
    // The tear-down: it never fails, and reports what it cannot finish on
    // standard error. A forked child's copy only lets go of itself: the
    // mount stays up and its parent's.
    ~HostMount();

    // As given, also when relative or a link.
    const std::string& mountpoint() const { return mountpoint_; }
    // Whether the mount point lies on another device than its parent yet;
    // notes the mount's device when it does.
    bool wait_until_mounted(std::chrono::milliseconds limit);

    // The tear-down, once; with `abort_first`, the connection is aborted
    // before anything else, so nothing blocked on it can hold it up. Nothing
    // in a forked child's copy.
    void tear_down(bool abort_first);

private:
    HostMount() = default;

    std::mutex tear_down_m_;
    std::unique_ptr<platform::fuse::Session> session_;
    std::vector<std::thread> threads_;
    std::shared_ptr<std::atomic<int>> finished_;  // serving threads that ended
    std::string mountpoint_;
    std::string resolved_;  // what is mounted, recorded and unmounted
    dev_t dev_ = 0;
    std::unique_ptr<handlers::Callbacks> callbacks_;  // the session's file system
    claim::Claim claim_;
    MountTimings timings_;
    rt::Origin origin_;
};

// Takes down every live mount of this process, each connection aborted
// first: for the end of the process, whatever threads still run, so that
// nothing of it waits on a mount it served itself.
void take_down_all();

// One live mount shared by its holders; the last to let go tears it down
// on its own thread.
class Shared : public Mount {
public:
    explicit Shared(std::unique_ptr<HostMount> mount);

    // As given when mounting, also after the mount came down.
    std::string mountpoint() const override { return mountpoint_; }
    // The live mount, taken out for tearing down now; empty on a repeat.
    std::unique_ptr<HostMount> take();

private:
    std::mutex m_;
    std::unique_ptr<HostMount> mount_;
    std::string mountpoint_;
};

}  // namespace halvo::fs::mount::impl
