/*
 * Implements the FUSE low-level callbacks. Each one takes the Filesystem from the request's
 * userdata (a Served), calls one of its methods and answers the kernel through the reply functions
 * in lib(). Failures become reply_err, with ENOSYS changed to EOPNOTSUPP. A read can send its
 * bytes through ReadReply, and a listing fills DirReply inside a buffer sized by the kernel. Lock
 * requests that must wait are retried on detached threads. These threads are counted in
 * Served::waiters and stop when Served::ending is set or the request is interrupted. kOps gathers
 * the callbacks, and operations() hands them out.
 */
#include "platform/fuse/requests.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fuse/library.hpp"
#include "platform/hostfs.hpp"

namespace halvo::platform::fuse {

// sent_ makes a second send do nothing, and ll_read checks sent() so it does not reply a second
// time.
void ReadReply::send(std::span<const std::uint8_t> bytes) {
    if (sent_) return;
    sent_ = true;
    lib().reply_buf(request_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The first call, with a null buffer, only measures the size of the entry. If the entry does not
// fit, false tells the lister to stop, and the kernel later resumes from the last next_offset it
// was given. Only the inode and mode of the stat are filled in.
bool DirReply::add(std::uint64_t inode, const char* name, std::uint32_t mode, std::int64_t next_offset) {
    std::size_t needed = lib().add_direntry(request_, nullptr, 0, name, nullptr, 0);
    if (used_ + needed > buffer_.size()) return false;
    struct stat st {};
    st.st_ino = inode;
    st.st_mode = mode;
    lib().add_direntry(request_, buffer_.data() + used_, buffer_.size() - used_, name, &st, next_offset);
    used_ += needed;
    return true;
}

namespace {

// The userdata is assumed to be a Served, and every callback reaches its Filesystem through it.
Served& served(fuse_req_t req) { return *static_cast<Served*>(lib().req_userdata(req)); }
Filesystem& fs_of(fuse_req_t req) { return served(req).fs; }

// ENOSYS would tell the kernel the operation does not exist: it then reports
// success for open and flush and never asks again.
void reply_error(fuse_req_t req, Errno e) { lib().reply_err(req, e.value == ENOSYS ? EOPNOTSUPP : e.value); }

// An error value of 0 is libfuse's success reply.
void reply_status(fuse_req_t req, const Answer<void>& a) {
    if (!a) return reply_error(req, a.error());
    lib().reply_err(req, 0);
}

// One timeout serves both the attributes and the name.
fuse_entry_param entry_of(const Attr& a) {
    fuse_entry_param e{};
    e.ino = a.st.st_ino;
    e.attr = a.st;
    e.attr_timeout = a.timeout;
    e.entry_timeout = a.timeout;
    return e;
}

void reply_entry(fuse_req_t req, const Answer<Attr>& a) {
    if (!a) return reply_error(req, a.error());
    fuse_entry_param e = entry_of(*a);
    lib().reply_entry(req, &e);
}

void reply_attr(fuse_req_t req, const Answer<Attr>& a) {
    if (!a) return reply_error(req, a.error());
    lib().reply_attr(req, &a->st, a->timeout);
}

// A missing name with a positive missing_timeout is answered with an entry whose inode is 0.
// Otherwise ENOENT goes back as an error.
void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto a = fs_of(req).lookup(parent, name);
    if (!a && a.error().value == ENOENT) {
        if (double timeout = fs_of(req).missing_timeout(parent, name); timeout > 0) {
            // Inode 0: the kernel remembers the name as missing.
            fuse_entry_param e{};
            e.entry_timeout = timeout;
            lib().reply_entry(req, &e);
            return;
        }
    }
    reply_entry(req, a);
}

// Forget takes no answer, so reply_none only ends the request.
void ll_forget(fuse_req_t req, fuse_ino_t ino, unsigned long nlookup) {
    fs_of(req).forget(ino, nlookup);
    lib().reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { reply_attr(req, fs_of(req).getattr(ino)); }

timespec now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Only fields whose bit is set are filled. The mode keeps permission bits only, and a *_NOW bit
// takes the current real time rather than the time in `attr`.
void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    AttrChange c;
    if (to_set & FUSE_SET_ATTR_UID) c.uid = static_cast<std::uint32_t>(attr->st_uid);
    if (to_set & FUSE_SET_ATTR_GID) c.gid = static_cast<std::uint32_t>(attr->st_gid);
    if (to_set & FUSE_SET_ATTR_SIZE) c.size = static_cast<std::uint64_t>(attr->st_size);
    if (to_set & FUSE_SET_ATTR_MODE) c.mode = static_cast<std::uint32_t>(attr->st_mode & platform::kPermissionBits);
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
        c.atime = now();
    else if (to_set & FUSE_SET_ATTR_ATIME)
        c.atime = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
        c.mtime = now();
    else if (to_set & FUSE_SET_ATTR_MTIME)
        c.mtime = attr->st_mtim;
    reply_attr(req, fs_of(req).setattr(ino, c));
}

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    reply_entry(req, fs_of(req).mkdir(parent, name, mode & platform::kPermissionBits));
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    reply_status(req, fs_of(req).unlink(parent, name));
}

void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { reply_status(req, fs_of(req).rmdir(parent, name)); }

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname) {
    reply_status(req, fs_of(req).rename(parent, name, newparent, newname));
}

// The handle stored in fi->fh comes back on every later read, write, flush and release of this
// open file.
void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto o = fs_of(req).open(ino, fi->flags);
    if (!o) return reply_error(req, o.error());
    fi->fh = o->handle;
    fi->keep_cache = o->keep_cache ? 1 : 0;
    lib().reply_open(req, fi);
}

// If the Filesystem already sent the bytes, nothing more is sent. Otherwise an error is returned,
// or, when no bytes were sent, an empty buffer.
void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    ReadReply reply(req);
    auto r = fs_of(req).read(fi->fh, static_cast<std::uint64_t>(off), static_cast<std::uint32_t>(size), reply);
    if (reply.sent()) return;
    if (!r) return reply_error(req, r.error());
    lib().reply_buf(req, nullptr, 0);
}

void ll_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
    auto n = fs_of(req).write(fi->fh, static_cast<std::uint64_t>(off),
                              std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    if (!n) return reply_error(req, n.error());
    lib().reply_write(req, *n);
}

void ll_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // Every close(2) flushes: the closing owner's POSIX locks on the file go.
    fs_of(req).release_locks(fi->fh, fi->lock_owner);
    reply_status(req, fs_of(req).flush(fi->fh));
}

void ll_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    reply_entry(req, fs_of(req).symlink(parent, name, target));
}

// A target of PATH_MAX bytes or more is refused with ENAMETOOLONG.
void ll_readlink(fuse_req_t req, fuse_ino_t ino) {
    auto target = fs_of(req).readlink(ino);
    if (!target) return reply_error(req, target.error());
    if (target->size() >= PATH_MAX) return reply_error(req, Errno{ENAMETOOLONG});
    lib().reply_readlink(req, target->c_str());
}

void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    reply_entry(req, fs_of(req).link(ino, newparent, newname));
}

// The mode is passed whole, so file type bits reach mknod. The device number is not passed.
void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    reply_entry(req, fs_of(req).mknod(parent, name, static_cast<std::uint32_t>(mode)));
}

RangeLock range_of(const struct flock& fl) { return RangeLock{fl.l_type, fl.l_start, fl.l_len, fl.l_pid}; }

// The conflicting lock is reported with l_whence SEEK_SET, so its start is an absolute offset.
void ll_getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
    auto l = fs_of(req).getlk(fi->fh, fi->lock_owner, range_of(*lock));
    if (!l) return reply_error(req, l.error());
    struct flock out {};
    out.l_type = static_cast<short>(l->type);
    out.l_whence = SEEK_SET;
    out.l_start = l->start;
    out.l_len = l->len;
    out.l_pid = l->pid;
    lib().reply_lock(req, &out);
}

bool held_elsewhere(const Answer<void>& a) { return !a && a.error().value == EAGAIN; }

// A lock held elsewhere is waited for on a thread of its own, never on a
// serving thread: `attempt` is tried again, at first every millisecond and
// then at most every 20, until it no longer answers EAGAIN, the caller is
// interrupted (a signal; EINTR) or the mount comes down. Trying again
// rather than waiting in the host's own blocking call keeps each waiter
// interruptible without signals of ours, at the cost of up to 20 ms
// before a freed lock is noticed.
template <class Attempt>
void answer_lock(fuse_req_t req, bool wait, Attempt attempt) {
    // The first try runs on the serving thread. A result other than EAGAIN, or a request that must
    // not wait, is answered at once.
    Answer<void> first = attempt();
    if (!held_elsewhere(first) || !wait) return reply_status(req, first);
    Served& s = served(req);
    // The count is raised before the thread exists and lowered only after its reply, so it covers
    // the whole wait.
    s.waiters.fetch_add(1);
    try {
        std::thread([req, &s, attempt] {
            Answer<void> a = fail(Errno{EAGAIN});
            // The pause goes 1, 2, 4, 8 and 16 ms, then stays at 20 ms.
            for (int pause_us = 1000; held_elsewhere(a); pause_us = std::min(pause_us * 2, 20000)) {
                if (s.ending.load() || lib().req_interrupted(req)) {
                    a = fail(Errno{EINTR});
                    break;
                }
                ::usleep(static_cast<useconds_t>(pause_us));
                a = attempt();
            }
            reply_status(req, a);
            s.waiters.fetch_sub(1);
        }).detach();
    } catch (...) {
        s.waiters.fetch_sub(1);
        reply_error(req, Errno{ENOLCK});
    }
}

// A nonzero sleep means the caller waits for the lock.
void ll_setlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock, int sleep) {
    Filesystem& fs = fs_of(req);
    RangeLock l = range_of(*lock);
    std::uint64_t fh = fi->fh, owner = fi->lock_owner;
    answer_lock(req, sleep != 0, [&fs, fh, owner, l] { return fs.setlk(fh, owner, l); });
}

// LOCK_NB is stripped from the operation given to the Filesystem, and its presence alone decides
// whether to wait.
void ll_flock(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, int op) {
    Filesystem& fs = fs_of(req);
    std::uint64_t fh = fi->fh;
    int bare = op & ~LOCK_NB;
    answer_lock(req, (op & LOCK_NB) == 0, [&fs, fh, bare] { return fs.flock(fh, bare); });
}

// Locks are ours to answer, so they reach the host file.
void ll_init(void*, fuse_conn_info* conn) {
    conn->want |= conn->capable & (FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
}

void ll_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { reply_status(req, fs_of(req).release(fi->fh)); }

// fsync is answered by the same flush call, and its datasync argument is not used.
void ll_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) { reply_status(req, fs_of(req).flush(fi->fh)); }

void ll_access(fuse_req_t req, fuse_ino_t ino, int mask) { reply_status(req, fs_of(req).access(ino, mask)); }

void ll_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto o = fs_of(req).opendir(ino);
    if (!o) return reply_error(req, o.error());
    // libfuse 2.9's open reply cannot ask the kernel to cache a listing
    // (kernels from 4.20; older ones ignore the flag), so the reply is
    // built here. Without the keep flag the kernel drops what it cached.
    fuse_open_out out{};
    out.fh = o->handle;
    // FOPEN_CACHE_DIR is always set, and FOPEN_KEEP_CACHE is added when the Filesystem asks for
    // it.
    out.open_flags = FOPEN_CACHE_DIR | (o->keep_cache ? FOPEN_KEEP_CACHE : 0);
    iovec iov{&out, sizeof out};
    lib().reply_iov(req, &iov, 1);
}

// The buffer has the size the kernel asked for, and a failed allocation answers ENOMEM. Only the
// filled part is sent, so an empty reply ends the listing.
void ll_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    std::vector<char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return reply_error(req, Errno{ENOMEM});
    }
    DirReply reply(req, buffer);
    auto r = fs_of(req).readdir(fi->fh, static_cast<std::uint64_t>(off), reply);
    if (!r) return reply_error(req, r.error());
    lib().reply_buf(req, reply.filled().data(), reply.filled().size());
}

// releasedir returns nothing here, and the reply is always success.
void ll_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fs_of(req).releasedir(fi->fh);
    lib().reply_err(req, 0);
}

// The free and available counts equal the totals.
void ll_statfs(fuse_req_t req, fuse_ino_t) {
    Capacity c = fs_of(req).capacity();
    struct statvfs st {};
    st.f_bsize = st.f_frsize = c.block_size;
    st.f_blocks = st.f_bfree = st.f_bavail = c.blocks;
    st.f_files = st.f_ffree = st.f_favail = c.files;
    st.f_namemax = c.name_max;
    lib().reply_statfs(req, &st);
}

// The new file's entry and its open handle go back together in one reply.
void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    auto c = fs_of(req).create(parent, name, fi->flags, mode & platform::kPermissionBits);
    if (!c) return reply_error(req, c.error());
    fi->fh = c->opened.handle;
    fi->keep_cache = c->opened.keep_cache ? 1 : 0;
    fuse_entry_param e = entry_of(c->attr);
    lib().reply_create(req, &e, fi);
}

// Operations not set here stay null.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.lookup = ll_lookup;
    o.forget = ll_forget;
    o.getattr = ll_getattr;
    o.setattr = ll_setattr;
    o.mkdir = ll_mkdir;
    o.unlink = ll_unlink;
    o.rmdir = ll_rmdir;
    o.rename = ll_rename;
    o.open = ll_open;
    o.read = ll_read;
    o.write = ll_write;
    o.flush = ll_flush;
    o.release = ll_release;
    o.fsync = ll_fsync;
    o.opendir = ll_opendir;
    o.readdir = ll_readdir;
    o.releasedir = ll_releasedir;
    o.statfs = ll_statfs;
    o.access = ll_access;
    o.create = ll_create;
    o.symlink = ll_symlink;
    o.readlink = ll_readlink;
    o.link = ll_link;
    o.mknod = ll_mknod;
    o.getlk = ll_getlk;
    o.setlk = ll_setlk;
    o.flock = ll_flock;
    o.init = ll_init;
    return o;
}();

}  // namespace

const fuse_lowlevel_ops& operations() { return kOps; }

}  // namespace halvo::platform::fuse
