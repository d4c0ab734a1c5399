/*
 * Turns each kernel request reaching the FUSE callbacks into a call on the Posix adapter, and its
 * result into the answer the kernel expects. Every callback body runs inside guarded, so running
 * out of memory becomes an EIO answer, a zero or nothing, and any other exception aborts. Failures
 * pass through code, which maps an IoError to a host errno. Attributes go through to_halvo_stat,
 * which fills the gaps in the tree's Stat with defaults. Handles made by open, create and opendir
 * belong to the adapter and are passed back to it by the later read, write, flush, release and
 * lock calls.
 */
#include "fs/mount/impl/handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <span>

#include "fs/mount/impl/guard.hpp"
#include "platform/hostfs.hpp"

namespace halvo::fs::mount::impl::handlers {

using filesystem::OpenFlags;
using filesystem::Posix;
using platform::fuse::Errno;

// Only the access mode, O_TRUNC, O_CREAT and O_EXCL are read, and any other bit is ignored. For
// example O_WRONLY|O_CREAT|O_TRUNC gives write, create and truncate, with create_new false.
// create_new follows O_EXCL on its own, whether or not O_CREAT is set.
std::optional<OpenFlags> decode_flags(int flags) {
    OpenFlags f;
    switch (flags & O_ACCMODE) {
        case O_RDONLY: f.read = true; break;
        case O_WRONLY: f.write = true; break;
        case O_RDWR: f.read = f.write = true; break;
        // Access mode 3 is neither read nor write, so open and create answer EINVAL for it.
        default: return std::nullopt;
    }
    f.truncate = (flags & O_TRUNC) != 0;
    f.create = (flags & O_CREAT) != 0;
    f.create_new = (flags & O_EXCL) != 0;
    return f;
}

// Each optional field the tree leaves empty gets a default here, so the kernel always receives a
// complete stat.
struct stat to_halvo_stat(std::uint64_t inode, const filesystem::Stat& st) {
    auto time = [](const filesystem::WallTime& t) -> timespec {
        // A time before the epoch is sent as the zero timespec.
        if (t.sec < 0) return {};
        return {t.sec, static_cast<long>(t.nsec)};
    };
    struct stat a {};
    a.st_ino = inode;
    a.st_size = static_cast<off_t>(st.size);
    // Without a block count, the size is rounded up to 512-byte units, so 1000 bytes gives
    // (1000+511)/512 = 2.
    a.st_blocks = static_cast<blkcnt_t>(st.blocks.value_or((st.size + 511) / 512));
    // The type bits come only from st.type, and only the permission bits are kept from st.mode.
    a.st_mode = filesystem::type_bits(st.type) | (st.mode & platform::kPermissionBits);
    a.st_nlink = st.nlink;
    a.st_blksize = st.blksize.value_or(512);
    // An owner the tree does not know is reported as this process's user and group.
    a.st_uid = st.uid.value_or(::getuid());
    a.st_gid = st.gid.value_or(::getgid());
    filesystem::WallTime mtime = st.modified.value_or(filesystem::WallTime{});
    a.st_mtim = time(mtime);
    // The access and change times fall back to the modification time, which itself falls back to a
    // default WallTime.
    a.st_atim = time(st.accessed.value_or(mtime));
    a.st_ctim = time(st.changed.value_or(mtime));
    return a;
}

Errno code(const IoError& error) { return Errno{filesystem::posix::host_errno(error)}; }

namespace {

template <class T>
using Answer = platform::fuse::Answer<T>;
using platform::fuse::Attr;

// Keeps only success or the errno, and drops the value.
template <class T>
Answer<void> status(const IoResult<T>& r) {
    return r ? Answer<void>() : Answer<void>(fail(code(r.error())));
}

// Used for calls that find or make a node: the timeout comes from the entry the adapter returned.
Answer<Attr> entry(const IoResult<Posix::Entry>& r) {
    if (!r) return fail(code(r.error()));
    return Attr{to_halvo_stat(r->inode, r->stat), r->timeout};
}

// Attributes after a stat or a change, with how long they hold.
Answer<Attr> attributes(Posix& a, std::uint64_t inode, const IoResult<filesystem::Stat>& r) {
    if (!r) return fail(code(r.error()));
    return Attr{to_halvo_stat(inode, *r), a.timeout_of(inode)};
}

filesystem::WallTime wall(const timespec& t) { return {t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec)}; }

}  // namespace

Answer<Attr> Callbacks::lookup(std::uint64_t parent, const char* name) {
    // A null or failed lookup comes back from lookup_child as an errno answer.
    return guarded([&] { return entry(adapter_.lookup_child(parent, name)); });
}

double Callbacks::missing_timeout(std::uint64_t parent, const char* name) {
    // On bad_alloc, guarded returns 0.0 here, because the result is arithmetic.
    return guarded([&] { return adapter_.missing_timeout(parent, name); });
}

Answer<Attr> Callbacks::getattr(std::uint64_t inode) {
    return guarded([&] { return attributes(adapter_, inode, adapter_.stat_inode(inode)); });
}

// The size goes to setattr_inode on its own argument, and the times are converted only when the
// kernel sent them.
Answer<Attr> Callbacks::setattr(std::uint64_t inode, const platform::fuse::AttrChange& c) {
    return guarded([&] {
        filesystem::SetAttr change;
        change.uid = c.uid;
        change.gid = c.gid;
        change.mode = c.mode;
        if (c.atime) change.accessed = wall(*c.atime);
        if (c.mtime) change.modified = wall(*c.mtime);
        return attributes(adapter_, inode, adapter_.setattr_inode(inode, c.size, change));
    });
}

Answer<platform::fuse::Opened> Callbacks::open(std::uint64_t inode, int flags) {
    return guarded([&]() -> Answer<Opened> {
        auto f = decode_flags(flags);
        if (!f) return fail(Errno{EINVAL});
        auto r = adapter_.open_inode(inode, *f);
        if (!r) return fail(code(r.error()));
        // The second field of Opened is what keeps_cache reports for the new handle.
        return Opened{*r, adapter_.keeps_cache(*r)};
    });
}

Answer<platform::fuse::Created> Callbacks::create(std::uint64_t parent, const char* name, int flags,
                                                  std::uint32_t mode) {
    return guarded([&]() -> Answer<platform::fuse::Created> {
        auto f = decode_flags(flags);
        if (!f) return fail(Errno{EINVAL});
        // create always creates, even when the kernel's flags lack O_CREAT.
        f->create = true;
        auto r = adapter_.create_child(parent, name, *f, mode);
        if (!r) return fail(code(r.error()));
        return platform::fuse::Created{Attr{to_halvo_stat(r->inode, r->stat), r->timeout},
                                       Opened{r->handle, adapter_.keeps_cache(r->handle)}};
    });
}

Answer<void> Callbacks::read(std::uint64_t handle, std::uint64_t offset, std::uint32_t size,
                             platform::fuse::ReadReply& reply) {
    return guarded([&] {
        // The bytes reach the kernel through reply inside the adapter's visitor, and the return
        // value carries only the status.
        return status(adapter_.read_handle_with(handle, offset, size,
                                                [&](std::span<const std::uint8_t> bytes) { reply.send(bytes); }));
    });
}

Answer<std::size_t> Callbacks::write(std::uint64_t handle, std::uint64_t offset,
                                     std::span<const std::uint8_t> data) {
    return guarded([&]() -> Answer<std::size_t> {
        auto r = adapter_.write_handle(handle, offset, data);
        if (!r) return fail(code(r.error()));
        return *r;
    });
}

Answer<void> Callbacks::flush(std::uint64_t handle) {
    return guarded([&] { return status(adapter_.flush_handle(handle)); });
}

Answer<void> Callbacks::release(std::uint64_t handle) {
    return guarded([&] { return status(adapter_.release_handle(handle)); });
}

Answer<Attr> Callbacks::mkdir(std::uint64_t parent, const char* name, std::uint32_t mode) {
    return guarded([&] { return entry(adapter_.mkdir_child(parent, name, mode)); });
}

Answer<void> Callbacks::unlink(std::uint64_t parent, const char* name) {
    return guarded([&] { return status(adapter_.unlink_child(parent, name)); });
}

Answer<void> Callbacks::rmdir(std::uint64_t parent, const char* name) {
    return guarded([&] { return status(adapter_.rmdir_child(parent, name)); });
}

Answer<void> Callbacks::rename(std::uint64_t parent, const char* name, std::uint64_t new_parent,
                               const char* new_name) {
    return guarded([&] { return status(adapter_.rename_child(parent, name, new_parent, new_name)); });
}

Answer<void> Callbacks::access(std::uint64_t inode, int mask) {
    return guarded([&] { return status(adapter_.access_inode(inode, mask)); });
}

Answer<platform::fuse::Opened> Callbacks::opendir(std::uint64_t inode) {
    return guarded([&]() -> Answer<Opened> {
        auto r = adapter_.open_dir(inode);
        if (!r) return fail(code(r.error()));
        return Opened{*r, adapter_.keeps_listing(inode)};
    });
}

// The visitor returns the negation of reply.add, so the adapter stops as soon as add reports
// false; next is the offset to resume from.
Answer<void> Callbacks::readdir(std::uint64_t dir_handle, std::uint64_t offset, platform::fuse::DirReply& reply) {
    return guarded([&] {
        return status(adapter_.for_each_dirent(
            dir_handle, offset, [&](std::uint64_t ino, const char* name, std::uint32_t mode, std::int64_t next) {
                return !reply.add(ino, name, mode, next);
            }));
    });
}

// With no answer to give, running out of memory here is passed over silently.
void Callbacks::releasedir(std::uint64_t dir_handle) {
    guarded([&] { adapter_.release_dir(dir_handle); });
}

void Callbacks::forget(std::uint64_t inode, std::uint64_t count) {
    guarded([&] { adapter_.forget_inode(inode, count); });
}

Answer<Attr> Callbacks::symlink(std::uint64_t parent, const char* name, const char* target) {
    return guarded([&] { return entry(adapter_.symlink_child(parent, name, target)); });
}

Answer<std::string> Callbacks::readlink(std::uint64_t inode) {
    return guarded([&]() -> Answer<std::string> {
        auto r = adapter_.readlink_inode(inode);
        if (!r) return fail(code(r.error()));
        return std::move(r).value();
    });
}

Answer<Attr> Callbacks::link(std::uint64_t inode, std::uint64_t new_parent, const char* new_name) {
    return guarded([&] { return entry(adapter_.link_child(inode, new_parent, new_name)); });
}

// FIFOs and sockets go to mknod_child. A regular file, or a mode with no type bits, is made
// through create_child. Every other type gets EPERM.
Answer<Attr> Callbacks::mknod(std::uint64_t parent, const char* name, std::uint32_t mode) {
    return guarded([&]() -> Answer<Attr> {
        filesystem::FileType type;
        switch (mode & S_IFMT) {
            case S_IFIFO: type = filesystem::FileType::Fifo; break;
            case S_IFSOCK: type = filesystem::FileType::Socket; break;
            case S_IFREG:
            case 0: {
                // A plain file made by mknod(2): created, and closed at once.
                auto r = adapter_.create_child(parent, name, OpenFlags{.write = true, .create = true, .create_new = true},
                                               mode & platform::kPermissionBits);
                if (!r) return fail(code(r.error()));
                (void)adapter_.release_handle(r->handle);
                // The attributes are answered even if releasing the fresh handle failed, since
                // that result is ignored.
                return Attr{to_halvo_stat(r->inode, r->stat), r->timeout};
            }
            default: return fail(Errno{EPERM});  // devices: the mount is nodev
        }
        return entry(adapter_.mknod_child(parent, name, type, mode & platform::kPermissionBits));
    });
}

// When test_lock succeeds, the lock the kernel sent is answered as it was given.
Answer<platform::RangeLock> Callbacks::getlk(std::uint64_t handle, std::uint64_t owner, platform::RangeLock lock) {
    return guarded([&]() -> Answer<platform::RangeLock> {
        auto r = adapter_.test_lock(handle, owner, lock);
        if (!r) return fail(code(r.error()));
        return lock;
    });
}

Answer<void> Callbacks::setlk(std::uint64_t handle, std::uint64_t owner, const platform::RangeLock& lock) {
    return guarded([&] { return status(adapter_.set_lock(handle, owner, lock)); });
}

Answer<void> Callbacks::flock(std::uint64_t handle, int op) {
    return guarded([&] { return status(adapter_.flock_handle(handle, op)); });
}

// Called without an answer, so its failures are not reported back.
void Callbacks::release_locks(std::uint64_t handle, std::uint64_t owner) {
    guarded([&] { adapter_.release_owner_locks(handle, owner); });
}

// Fixed figures: 2^31 blocks of 512 bytes is 2^40 bytes, or 1 TiB, with room for 2^32 files and
// names of up to 255 bytes.
platform::fuse::Capacity Callbacks::capacity() const {
    return {
        .blocks = std::uint64_t{1} << 31,
        .files = std::uint64_t{1} << 32,
        .block_size = 512,
        .name_max = 255,
    };
}

}  // namespace halvo::fs::mount::impl::handlers
