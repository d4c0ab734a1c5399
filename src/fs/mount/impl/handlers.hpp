#pragma once
// The request callbacks of a host mount: what the kernel asks of the mount,
// answered through the inode adapter over the mounted tree.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "fs/filesystem/posix.hpp"
#include "platform/fuse/requests.hpp"

namespace halvo::fs::mount::impl::handlers {

// The kernel's open flags as the adapter's; none for access mode 3.
std::optional<filesystem::OpenFlags> decode_flags(int flags);
// A node's attributes as the kernel is told of them.
struct stat to_halvo_stat(std::uint64_t inode, const filesystem::Stat& stat);
// The errno of a failure, as the kernel is answered.
platform::fuse::Errno code(const IoError& error);

// The adapter over a tree, serving a mount. Every call runs in the request
// guard.
class Callbacks final : public platform::fuse::Filesystem {
public:
    explicit Callbacks(std::unique_ptr<filesystem::FileSystem> tree) : adapter_(std::move(tree)) {}

    filesystem::Posix& adapter() { return adapter_; }

    template <class T>
    using Answer = platform::fuse::Answer<T>;
    using Attr = platform::fuse::Attr;
    using Opened = platform::fuse::Opened;

    Answer<Attr> lookup(std::uint64_t parent, const char* name) override;
    double missing_timeout(std::uint64_t parent, const char* name) override;
    Answer<Attr> getattr(std::uint64_t inode) override;
    Answer<Attr> setattr(std::uint64_t inode, const platform::fuse::AttrChange& change) override;
    Answer<Opened> open(std::uint64_t inode, int flags) override;
    Answer<platform::fuse::Created> create(std::uint64_t parent, const char* name, int flags,
                                           std::uint32_t mode) override;
    Answer<void> read(std::uint64_t handle, std::uint64_t offset, std::uint32_t size,
                      platform::fuse::ReadReply& reply) override;
    Answer<std::size_t> write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> data) override;
    Answer<void> flush(std::uint64_t handle) override;
    Answer<void> release(std::uint64_t handle) override;
    Answer<Attr> mkdir(std::uint64_t parent, const char* name, std::uint32_t mode) override;
    Answer<void> unlink(std::uint64_t parent, const char* name) override;
    Answer<void> rmdir(std::uint64_t parent, const char* name) override;
    Answer<void> rename(std::uint64_t parent, const char* name, std::uint64_t new_parent,
                        const char* new_name) override;
    Answer<void> access(std::uint64_t inode, int mask) override;
    Answer<Opened> opendir(std::uint64_t inode) override;
    Answer<void> readdir(std::uint64_t dir_handle, std::uint64_t offset, platform::fuse::DirReply& reply) override;
    void releasedir(std::uint64_t dir_handle) override;
    void forget(std::uint64_t inode, std::uint64_t count) override;
    Answer<Attr> symlink(std::uint64_t parent, const char* name, const char* target) override;
    Answer<std::string> readlink(std::uint64_t inode) override;
    Answer<Attr> link(std::uint64_t inode, std::uint64_t new_parent, const char* new_name) override;
    Answer<Attr> mknod(std::uint64_t parent, const char* name, std::uint32_t mode) override;
    Answer<platform::RangeLock> getlk(std::uint64_t handle, std::uint64_t owner, platform::RangeLock lock) override;
    Answer<void> setlk(std::uint64_t handle, std::uint64_t owner, const platform::RangeLock& lock) override;
    Answer<void> flock(std::uint64_t handle, int op) override;
    void release_locks(std::uint64_t handle, std::uint64_t owner) override;
    // The same figures for every mount.
    platform::fuse::Capacity capacity() const override;

private:
    filesystem::Posix adapter_;
};

}  // namespace halvo::fs::mount::impl::handlers
