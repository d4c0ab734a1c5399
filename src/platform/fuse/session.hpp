#pragma once
// One FUSE mount's session: made mounted, served by our own loop on as many
// threads as the caller runs it on, stopped, and freed without unmounting
// (taking the mount down is the mount table's work).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/epoll.hpp"
#include "platform/fuse/requests.hpp"

struct fuse_chan;
struct fuse_session;

namespace halvo::platform::fuse {

class Session {
public:
    // Mounts `fs` at `mountpoint` under the name `fsname`. As root the mount
    // is made here with /dev/fuse opened close-on-exec; otherwise through
    // libfuse's helper. Only after load_status() answered Usable. A failure
    // names the step that failed (and its errno), with everything undone and
    // nothing written to standard error. `fs` must outlive the session.
    static IoResult<std::unique_ptr<Session>> mount(std::string mountpoint, std::string_view fsname,
                                                    Filesystem& fs);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Stops if needed and frees the session; a mount still present answers
    // ENOTCONN from then on. It never unmounts.
    ~Session();

    // Serves requests on the calling thread until the session ends, is
    // stopped or its connection goes. Several threads may serve at once.
    IoResult<void> serve();
    // Ends every serve, also while still mounted; a second call does nothing.
    void stop();

    // The kernel drops the attributes it cached of `inode` (not its data).
    // It takes no lock a request may hold, so a thread serving the mount may
    // send it, also inside a request. ENOENT when the kernel holds nothing of
    // it; unsupported without can_notify().
    IoResult<void> invalidate(std::uint64_t inode);

private:
    Session(std::string mountpoint, Filesystem& fs, EventFd wake)
        : mountpoint_(std::move(mountpoint)), served_(fs), wake_(std::move(wake)) {}

    std::string mountpoint_;
    Served served_;
    EventFd wake_;  // stop signals it: every serving thread wakes and ends
    fuse_chan* channel_ = nullptr;
    fuse_session* session_ = nullptr;  // owns the channel once made
    std::atomic<bool> stopped_{false};
};

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(std::string_view name);

}  // namespace halvo::platform::fuse
