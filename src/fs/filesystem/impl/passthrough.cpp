/*
 * Maps each tree operation onto a folder on the host, resolving every relative path beneath one
 * cached descriptor for that folder. entry() splits a path into its parent's descriptor and final
 * name for calls that act on a name (stat, create, unlink, rename), while node() opens the whole
 * path for calls that need the object itself (read, write, list). Both go through normalize() and
 * root_fd() first. Errors from a path that leaves the folder or loops through links become
 * NotFound. The root descriptor is opened lazily under root_m_ and dropped once rmdir removes the
 * folder itself.
 */
#include "fs/filesystem/impl/passthrough.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/lock.hpp"
#include "platform/hostfs.hpp"

namespace halvo::fs::filesystem::impl {

namespace {

using platform::Fd;

Unexpected<IoError> kind(ErrorKind k) { return fail(IoError(k)); }
Unexpected<IoError> last_os() { return fail(IoError::last_os()); }

// Deleter for list()'s unique_ptr, so the directory stream closes on every early return.
struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// A path that leaves the folder, or a chain of links too long to follow,
// is not found: nothing out there belongs to the tree.
IoError resolution(IoError e) {
    // For example, "../x", which leaves the folder, fails with EXDEV and is reported as NotFound;
    // every other error passes through unchanged.
    if (e.os_errno == EXDEV || e.os_errno == ELOOP) return IoError(ErrorKind::NotFound);
    return e;
}

// Block and character devices fall to the default case along with regular files, so they also
// report as File.
FileType type_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return FileType::Dir;
        case S_IFLNK: return FileType::Symlink;
        case S_IFIFO: return FileType::Fifo;
        case S_IFSOCK: return FileType::Socket;
        default: return FileType::File;
    }
}

}  // namespace

PassthroughFs::PassthroughFs(std::string root) : root_(std::move(root)) {}

// Opened at most once while cached, under root_m_. It is handed out as a shared_ptr, so a caller
// keeps its descriptor valid even if rmdir drops the cache meanwhile. An empty root means the
// current directory. O_PATH makes it a handle for resolving names only.
IoResult<std::shared_ptr<const Fd>> PassthroughFs::root_fd() const {
    auto g = lock::lock(root_m_);
    if (!root_fd_) {
        int fd = ::open(root_.empty() ? "." : root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return last_os();
        root_fd_ = std::make_shared<const Fd>(fd);
    }
    return root_fd_;
}

// "" gives the root itself, named "." with is_root set. "b" opens no parent, so its name is looked
// up in the root. "a/b/c" has its last slash at 3, so it opens parent "a/b" beneath the root and
// names "c".
IoResult<PassthroughFs::Entry> PassthroughFs::entry(std::string_view rel) const {
    HALVO_TRY(std::string p, normalize(rel));
    HALVO_TRY(auto root, root_fd());
    if (p.empty()) return Entry{std::move(root), {}, ".", true};
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return Entry{std::move(root), {}, p, false};
    auto dir = platform::open_beneath(root->get(), std::string_view(p).substr(0, slash), O_PATH | O_DIRECTORY);
    if (!dir) return fail(resolution(std::move(dir).error()));
    return Entry{std::move(root), std::move(*dir), p.substr(slash + 1), false};
}

// Opens the full normalized path with the caller's flags, mapping errors the same way entry()
// does.
IoResult<Fd> PassthroughFs::node(std::string_view rel, int flags, mode_t mode) const {
    HALVO_TRY(std::string p, normalize(rel));
    HALVO_TRY(auto root, root_fd());
    auto fd = platform::open_beneath(root->get(), p, flags, mode);
    if (!fd) return fail(resolution(std::move(fd).error()));
    return std::move(*fd);
}

Stat PassthroughFs::stat_of(const platform::HostStat& st) {
    // Times the host does not supply stay absent rather than becoming zero.
    auto wall = [](const std::optional<timespec>& t) -> std::optional<WallTime> {
        if (!t) return std::nullopt;
        return WallTime{static_cast<std::int64_t>(t->tv_sec), static_cast<std::uint32_t>(t->tv_nsec)};
    };
    Stat s;
    s.modified = wall(st.modified);
    s.accessed = wall(st.accessed);
    s.changed = wall(st.changed);
    s.created = wall(st.created);
    s.size = st.size;
    s.type = type_of(st.mode);
    // The type bits go to s.type and only the permission bits stay in mode. The id pairs device
    // with inode, so it differs across mounts.
    s.mode = st.mode & platform::kPermissionBits;
    s.uid = st.uid;
    s.gid = st.gid;
    s.nlink = st.nlink;
    s.blocks = st.blocks;
    s.blksize = st.blksize;
    s.id = NodeId{st.dev, st.ino};
    return s;
}

IoResult<Stat> PassthroughFs::stat_entry(const Entry& e) const {
    HALVO_TRY(auto st, platform::stat_at(e.dir(), e.name.c_str(), false));
    return stat_of(st);
}

IoResult<Stat> PassthroughFs::stat(std::string_view path) {
    HALVO_TRY(auto e, entry(path));
    return stat_entry(e);
}

IoResult<std::vector<Dirent>> PassthroughFs::list(std::string_view path) {
    HALVO_TRY(Fd fd, node(path, O_RDONLY | O_DIRECTORY));
    // fdopendir takes the descriptor only on success. It is released after that check, so on
    // failure Fd's destructor still closes it.
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
    if (!dir) return last_os();
    fd.release();

    std::vector<Dirent> out;
    for (;;) {
        // readdir returns null both at the end and on error, and only a changed errno tells the
        // two apart.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return last_os();
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        mode_t type = DTTOIF(e->d_type);
        // Some host filesystems leave d_type unknown, so the entry's mode is fetched by name
        // instead.
        if (e->d_type == DT_UNKNOWN) {
            HALVO_TRY(auto lst, platform::stat_at(::dirfd(dir.get()), e->d_name, false));
            type = lst.mode;
        }
        // The host's own bytes: a listed name must open as listed.
        out.push_back(Dirent{std::string(name), type_of(type), std::nullopt});
    }
    // Names are compared bytewise, which gives every listing the same order whatever order the
    // host returns.
    std::stable_sort(out.begin(), out.end(), [](const Dirent& a, const Dirent& b) { return a.name < b.name; });
    return out;
}

IoResult<std::size_t> PassthroughFs::read_at(std::string_view path, std::span<std::uint8_t> buf,
                                             std::uint64_t offset) {
    // O_NONBLOCK keeps an open of a FIFO with no writer from blocking the serving thread.
    HALVO_TRY(Fd fd, node(path, O_RDONLY | O_NONBLOCK));
    return platform::read_at(fd.get(), buf, offset);
}

// One positioned write; a short count is the caller's to repeat.
IoResult<std::size_t> PassthroughFs::write_at(std::string_view path, std::span<const std::uint8_t> data,
                                              std::uint64_t offset) {
    // A FIFO with no reader fails here with ENXIO rather than waiting.
    HALVO_TRY(Fd fd, node(path, O_WRONLY | O_NONBLOCK));
    return platform::write_at(fd.get(), data, offset);
}

IoResult<void> PassthroughFs::truncate(std::string_view path, std::uint64_t size) {
    HALVO_TRY(Fd fd, node(path, O_WRONLY | O_NONBLOCK));
    // size is cast to off_t; the host rejects values it cannot represent.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return last_os();
    return {};
}

IoResult<void> PassthroughFs::flush(std::string_view path) {
    HALVO_TRY(Fd fd, node(path, O_WRONLY | O_NONBLOCK));
    return platform::full_sync(fd.get());
}

IoResult<std::optional<Fd>> PassthroughFs::open_fd(std::string_view path, int flags) {
    // The node is pinned and looked at before anything opens it for real:
    // opening a FIFO or a device has effects of its own, and their reads
    // could hold up a serving thread. The kernel opens such nodes itself;
    // only one swapped in behind its cache gets here.
    HALVO_TRY(Fd pinned, node(path, O_PATH));
    HALVO_TRY(auto st, platform::stat_fd(pinned.get()));
    if (S_ISDIR(st.mode)) return kind(ErrorKind::IsADirectory);
    // Anything other than a regular file or directory is refused with ENXIO without ever being
    // opened for real.
    if (!S_ISREG(st.mode)) return fail(IoError::os(ENXIO));
    // Only the access-mode bits are kept, so flags such as O_CREAT or O_TRUNC never reach the
    // reopen.
    HALVO_TRY(Fd fd, platform::reopen(pinned.get(), (flags & O_ACCMODE) | O_NONBLOCK));
    return std::optional<Fd>(std::move(fd));
}

IoResult<Stat> PassthroughFs::create(std::string_view path) {
    HALVO_TRY(auto e, entry(path));
    // O_EXCL fails with EEXIST if the name is taken, and O_NOFOLLOW stops a link at the name being
    // followed. 0666 is reduced by the umask. The stat comes from the new descriptor, not by
    // looking the name up again.
    int fd = ::openat(e.dir(), e.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return last_os();
    Fd made(fd);
    HALVO_TRY(auto st, platform::stat_fd(made.get()));
    return stat_of(st);
}

IoResult<Stat> PassthroughFs::mkdir(std::string_view path) {
    HALVO_TRY(auto e, entry(path));
    // 0777 is reduced by the umask, as for create.
    if (::mkdirat(e.dir(), e.name.c_str(), 0777) != 0) return last_os();
    return stat_entry(e);
}

IoResult<Stat> PassthroughFs::symlink(std::string_view path, std::string_view target) {
    HALVO_TRY(auto e, entry(path));
    // The target is copied into a std::string to get the terminating NUL that symlinkat needs.
    if (::symlinkat(std::string(target).c_str(), e.dir(), e.name.c_str()) != 0) return last_os();
    return stat_entry(e);
}

IoResult<std::string> PassthroughFs::readlink(std::string_view path) {
    HALVO_TRY(auto e, entry(path));
    return platform::read_link(e.dir(), e.name.c_str());
}

IoResult<Stat> PassthroughFs::link(std::string_view existing, std::string_view path) {
    HALVO_TRY(auto from, entry(existing));
    HALVO_TRY(auto to, entry(path));
    // With flags 0, linkat does not follow a link at `existing`; the new name refers to the link
    // itself.
    if (::linkat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str(), 0) != 0) return last_os();
    return stat_entry(to);
}

IoResult<Stat> PassthroughFs::mknod(std::string_view path, FileType type, std::uint32_t mode) {
    // Only FIFO and socket are accepted. FileType::File yields 0 and fails with EPERM before the
    // path is even resolved.
    mode_t kind_bits = type == FileType::Fifo ? S_IFIFO : type == FileType::Socket ? S_IFSOCK : 0;
    if (!kind_bits) return fail(IoError::os(EPERM));
    HALVO_TRY(auto e, entry(path));
    if (::mknodat(e.dir(), e.name.c_str(), kind_bits | (mode & platform::kPermissionBits), 0) != 0) return last_os();
    return stat_entry(e);
}

IoResult<void> PassthroughFs::unlink(std::string_view path) {
    HALVO_TRY(auto e, entry(path));
    // Checked first so that unlinking a directory reports IsADirectory rather than the host's own
    // error code.
    HALVO_TRY(auto st, platform::stat_at(e.dir(), e.name.c_str(), false));
    if (S_ISDIR(st.mode)) return kind(ErrorKind::IsADirectory);
    if (::unlinkat(e.dir(), e.name.c_str(), 0) != 0) return last_os();
    return {};
}

IoResult<void> PassthroughFs::rmdir(std::string_view path) {
    HALVO_TRY(auto e, entry(path));
    HALVO_TRY(auto st, platform::stat_at(e.dir(), e.name.c_str(), false));
    if (!S_ISDIR(st.mode)) return kind(ErrorKind::NotADirectory);
    // The folder itself has no name in itself: the host removes it by its own.
    int rc = e.is_root ? ::unlinkat(AT_FDCWD, root_.empty() ? "." : root_.c_str(), AT_REMOVEDIR)
                       : ::unlinkat(e.dir(), e.name.c_str(), AT_REMOVEDIR);
    if (rc != 0) return last_os();
    if (e.is_root) {
        // What a later call finds by the name, if anything, is another folder.
        auto g = lock::lock(root_m_);
        // The cache is dropped only if it still holds the descriptor this call used; one reopened
        // meanwhile is left alone.
        if (root_fd_ == e.root) root_fd_.reset();
    }
    return {};
}

IoResult<void> PassthroughFs::rename(std::string_view from, std::string_view to) {
    HALVO_TRY(auto src, entry(from));
    HALVO_TRY(auto dst, entry(to));
    // renameat replaces an existing destination, unlike rename_noreplace below.
    if (::renameat(src.dir(), src.name.c_str(), dst.dir(), dst.name.c_str()) != 0) return last_os();
    return {};
}

IoResult<void> PassthroughFs::rename_noreplace(std::string_view from, std::string_view to) {
    HALVO_TRY(auto src, entry(from));
    HALVO_TRY(auto dst, entry(to));
    return platform::rename_noreplace(src.dir(), src.name.c_str(), dst.dir(), dst.name.c_str());
}

IoResult<void> PassthroughFs::set_attr(std::string_view path, const SetAttr& attr) {
    HALVO_TRY(auto e, entry(path));
    // The owner first: the host clears set-id bits on a change of owner, and
    // a mode given with it must win.
    if (attr.uid || attr.gid) {
        // Either id may be absent, and both optionals are passed on as given.
        HALVO_CHECK(platform::set_owner(e.dir(), e.name.c_str(), attr.uid, attr.gid));
    }
    if (attr.mode) {
        HALVO_CHECK(platform::set_mode(e.dir(), e.name.c_str(), *attr.mode));
    }
    auto as_timespec = [](const std::optional<WallTime>& t) -> std::optional<timespec> {
        if (!t) return std::nullopt;
        return timespec{static_cast<time_t>(t->sec), static_cast<long>(t->nsec)};
    };
    // An absent time is passed as nullopt, so set_times gets both fields even when only one was
    // given.
    if (attr.accessed || attr.modified) {
        HALVO_CHECK(platform::set_times(e.dir(), e.name.c_str(), as_timespec(attr.accessed),
                                        as_timespec(attr.modified)));
    }
    return {};
}

}  // namespace halvo::fs::filesystem::impl
