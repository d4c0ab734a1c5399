#pragma once
// What a mount serves, as a C++ interface, and the FUSE request handlers
// that turn each request into one call of it and its answer into a reply.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/hostfs.hpp"

struct fuse_req;
struct fuse_lowlevel_ops;

namespace halvo::platform::fuse {

// A failed request: the errno the kernel is answered with (positive).
struct Errno {
    int value = 0;
};
template <class T>
using Answer = Result<T, Errno>;

// A node as the kernel is told of it.
struct Attr {
    struct stat st {};  // st_ino is the node's inode number
    // Seconds the kernel may trust these attributes and the entry naming them.
    double timeout = 1.0;
};

struct Opened {
    std::uint64_t handle = 0;
    // What the kernel cached of the file (or, for a folder, the listing it
    // holds from an earlier open) stays true.
    bool keep_cache = false;
};

struct Created {
    Attr attr;
    Opened opened;
};

// What a setattr asks for; "now" times are filled in already.
struct AttrChange {
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> mode;  // permission bits
    std::optional<timespec> atime, mtime;
};

// The figures statfs reports.
struct Capacity {
    std::uint64_t blocks = 0;
    std::uint64_t files = 0;
    std::uint32_t block_size = 0;
    std::uint32_t name_max = 0;
};

// One read request being answered: the bytes are handed over once, and sent
// before send returns, so they need to live only that long.
class ReadReply {
public:
    explicit ReadReply(fuse_req* request) : request_(request) {}
    void send(std::span<const std::uint8_t> bytes);
    bool sent() const { return sent_; }

private:
    fuse_req* request_;
    bool sent_ = false;
};

// One readdir reply being filled, in a buffer of the size the kernel asked.
class DirReply {
public:
    DirReply(fuse_req* request, std::span<char> buffer) : request_(request), buffer_(buffer) {}
    // False when the entry does not fit (nothing added).
    bool add(std::uint64_t inode, const char* name, std::uint32_t mode, std::int64_t next_offset);
    std::span<const char> filled() const { return buffer_.first(used_); }

private:
    fuse_req* request_;
    std::span<char> buffer_;
    std::size_t used_ = 0;
};

// What a mount serves. Names are raw bytes up to their NUL. Called on the
// mount's serving threads, several at once; nothing may throw out of it
// into the C library (the implementation guards every call).
class Filesystem {
public:
    virtual ~Filesystem() = default;

    virtual Answer<Attr> lookup(std::uint64_t parent, const char* name) = 0;
    // After a lookup answered ENOENT: how long the kernel may take the name
    // as missing (0: not at all).
    virtual double missing_timeout(std::uint64_t parent, const char* name) = 0;
    virtual Answer<Attr> getattr(std::uint64_t inode) = 0;
    virtual Answer<Attr> setattr(std::uint64_t inode, const AttrChange& change) = 0;
    virtual Answer<Opened> open(std::uint64_t inode, int flags) = 0;
    // `mode`: the permission bits asked for, the caller's umask applied.
    virtual Answer<Created> create(std::uint64_t parent, const char* name, int flags, std::uint32_t mode) = 0;
    // Sends at most `size` bytes through `reply`; none sent means end of file.
    virtual Answer<void> read(std::uint64_t handle, std::uint64_t offset, std::uint32_t size, ReadReply& reply) = 0;
    // Bytes written.
    virtual Answer<std::size_t> write(std::uint64_t handle, std::uint64_t offset,
                                      std::span<const std::uint8_t> data) = 0;
    virtual Answer<void> flush(std::uint64_t handle) = 0;
    virtual Answer<void> release(std::uint64_t handle) = 0;
    virtual Answer<Attr> mkdir(std::uint64_t parent, const char* name, std::uint32_t mode) = 0;
    virtual Answer<void> unlink(std::uint64_t parent, const char* name) = 0;
    virtual Answer<void> rmdir(std::uint64_t parent, const char* name) = 0;
    virtual Answer<void> rename(std::uint64_t parent, const char* name, std::uint64_t new_parent,
                                const char* new_name) = 0;
    // Whether the caller may access the node as `mask` (access(2)'s) asks.
    virtual Answer<void> access(std::uint64_t inode, int mask) = 0;
    // The kernel caches every listing; keep_cache: it may keep the one it
    // holds from an earlier open.
    virtual Answer<Opened> opendir(std::uint64_t inode) = 0;
    virtual Answer<void> readdir(std::uint64_t dir_handle, std::uint64_t offset, DirReply& reply) = 0;
    virtual void releasedir(std::uint64_t dir_handle) = 0;
    virtual void forget(std::uint64_t inode, std::uint64_t count) = 0;
    virtual Answer<Attr> symlink(std::uint64_t parent, const char* name, const char* target) = 0;
    virtual Answer<std::string> readlink(std::uint64_t inode) = 0;
    virtual Answer<Attr> link(std::uint64_t inode, std::uint64_t new_parent, const char* new_name) = 0;
    // `mode`: type and permission bits, the caller's umask applied.
    virtual Answer<Attr> mknod(std::uint64_t parent, const char* name, std::uint32_t mode) = 0;
    // Locks never wait here: EAGAIN when held elsewhere, and the shim waits.
    // getlk: what stands in the way of `lock` (type F_UNLCK when nothing).
    virtual Answer<RangeLock> getlk(std::uint64_t handle, std::uint64_t owner, RangeLock lock) = 0;
    virtual Answer<void> setlk(std::uint64_t handle, std::uint64_t owner, const RangeLock& lock) = 0;
    // LOCK_SH, LOCK_EX or LOCK_UN.
    virtual Answer<void> flock(std::uint64_t handle, int op) = 0;
    // The owner closed a descriptor of the handle's file.
    virtual void release_locks(std::uint64_t handle, std::uint64_t owner) = 0;
    virtual Capacity capacity() const = 0;
};

// What the handlers of one session share: the session's user data.
struct Served {
    explicit Served(Filesystem& fs) : fs(fs) {}
    Filesystem& fs;
    std::atomic<bool> ending{false};  // lock waiters give up
    std::atomic<int> waiters{0};      // lock waiters still running
};

// Every session's handlers; their user data is a `Served`.
const fuse_lowlevel_ops& operations();

}  // namespace halvo::platform::fuse
